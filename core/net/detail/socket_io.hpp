// Non-blocking reads and writes on a connection's socket, plain or through an OpenSSL object that
// reads and writes the socket itself. Used by the HTTP client once a TLS handshake is done.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include <boost/asio/socket_base.hpp>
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

}  // namespace halvora::net::detail
