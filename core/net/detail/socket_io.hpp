// Non-blocking reads and writes on a connection's socket, plain or through an OpenSSL object that
// reads and writes the socket itself. Used by the HTTP client once a TLS handshake is done.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"

namespace halvora::net::detail {

// What one attempt came to: bytes moved, or none and a wait for the socket before the next
// attempt, or an error (asio::error::eof when the peer ended the stream cleanly). The errors are
// those Asio's streams give for the same event, so that callers see the same texts either way.
struct IoStep {
  std::size_t bytes = 0;
  bool wait = false;
  boost::asio::socket_base::wait_type wait_for = boost::asio::socket_base::wait_read;
  boost::system::error_code ec;

  static IoStep moved(std::size_t n) { return {n, false, boost::asio::socket_base::wait_read, {}}; }
  static IoStep wait_until(boost::asio::socket_base::wait_type what) { return {0, true, what, {}}; }
  static IoStep failed(boost::system::error_code e) { return {0, false, boost::asio::socket_base::wait_read, e}; }
};

// Moves an SSL object whose handshake Asio's stream has done onto the socket `fd` itself: from here
// on its reads take whole bursts of records straight from the kernel, instead of a record at a time
// through Asio's memory buffers and its event loop. Ciphertext Asio had read but OpenSSL not yet
// taken is read first (Asio never holds more: it hands OpenSSL everything it reads while the
// handshake needs input). The Asio stream must not be used for reading or writing afterwards.
Status read_socket_directly(SSL* ssl, int fd);

IoStep tls_read(SSL* ssl, void* into, std::size_t size);
IoStep tls_write(SSL* ssl, const void* from, std::size_t size);
IoStep plain_read(int fd, void* into, std::size_t size);
IoStep plain_write(int fd, const void* from, std::size_t size);

// The loops over a connection's steps. `Conn` has `read_some(into, size)` and `write_some(from,
// size)` giving IoSteps, `wait(what)` giving an awaitable error code, and `read_error`, the failure
// met by a read that had already brought bytes (handed to the next read).

// Reads into `b` as many bytes as the socket (through TLS, as many records) has now, up to `want`,
// waiting only when it has none.
template <class Conn>
boost::asio::awaitable<boost::system::error_code> fill(Conn& conn, boost::beast::flat_buffer& b, std::size_t want) {
  if (conn.read_error) co_return conn.read_error;
  const auto space = b.prepare(want);
  auto* at = static_cast<char*>(space.data());
  std::size_t got = 0;
  while (got < space.size()) {
    const auto step = conn.read_some(at + got, space.size() - got);
    got += step.bytes;
    if (step.ec) {
      if (got == 0) co_return step.ec;
      conn.read_error = step.ec;  // the bytes first
      break;
    }
    if (!step.wait) continue;
    if (got > 0) break;
    if (auto ec = co_await conn.wait(step.wait_for)) co_return ec;
  }
  b.commit(got);
  co_return boost::system::error_code{};
}

// Writes all of `bytes`.
template <class Conn>
boost::asio::awaitable<boost::system::error_code> write_all(Conn& conn, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto step = conn.write_some(bytes.data() + sent, bytes.size() - sent);
    sent += step.bytes;
    if (step.ec) co_return step.ec;
    if (step.wait)
      if (auto ec = co_await conn.wait(step.wait_for)) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace halvora::net::detail
