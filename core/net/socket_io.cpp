// Socket reads and writes without the event loop in between: an OpenSSL BIO on the descriptor, and
// the mapping of OpenSSL's outcomes onto the error codes of Asio's SSL stream.
#include "core/net/detail/socket_io.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace halvora::net::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records read from the socket in one go when OpenSSL reads ahead: a few records per system call.
constexpr long kReadAheadBytes = 64 * 1024;

struct SocketBio {
  int fd = -1;
  std::string carried;     // ciphertext taken over from the handshake's buffers, read first
  std::size_t taken = 0;
  bool eof = false;        // the peer closed its side
  int error = 0;           // errno of the failed system call
};

SocketBio* socket_bio(BIO* bio) { return static_cast<SocketBio*>(BIO_get_data(bio)); }

// What a plain read or write came to, as OpenSSL wants it from a BIO.
int bio_result(BIO* bio, const IoStep& step) {
  auto* s = socket_bio(bio);
  if (step.bytes > 0) return static_cast<int>(step.bytes);
  if (step.wait) {
    BIO_set_flags(bio, (step.wait_for == asio::socket_base::wait_read ? BIO_FLAGS_READ : BIO_FLAGS_WRITE) |
                           BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  if (step.ec == asio::error::eof) {
    s->eof = true;
    return 0;
  }
  s->error = step.ec.value();
  return -1;
}

int bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  auto* s = socket_bio(bio);
  if (size <= 0) return 0;
  if (s->taken < s->carried.size()) {
    const auto n = std::min(static_cast<std::size_t>(size), s->carried.size() - s->taken);
    std::memcpy(out, s->carried.data() + s->taken, n);
    s->taken += n;
    if (s->taken == s->carried.size()) {
      std::string().swap(s->carried);
      s->taken = 0;
    }
    return static_cast<int>(n);
  }
  return bio_result(bio, plain_read(s->fd, out, static_cast<std::size_t>(size)));
}

int bio_write(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  return bio_result(bio, plain_write(socket_bio(bio)->fd, in, static_cast<std::size_t>(size)));
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* s = socket_bio(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return s->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(std::min<std::size_t>(s->carried.size() - s->taken, LONG_MAX));
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete socket_bio(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvora socket");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// The error of a failed SSL call, as Asio's stream reports the same event: a transport that ends
// without the peer's close_notify is a truncated stream, a failed system call its errno.
error_code ssl_failure(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const auto* s = socket_bio(SSL_get_rbio(ssl));
      if (s != nullptr && s->error != 0) return {s->error, boost::system::system_category()};
      if (const unsigned long e = ERR_get_error(); e != 0)
        return {static_cast<int>(e), asio::error::get_ssl_category()};
      if (s != nullptr && s->eof) return asio::ssl::error::stream_truncated;
      return asio::ssl::error::unspecified_system_error;
    }
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      return {static_cast<int>(e), asio::error::get_ssl_category()};
    }
    default: return asio::ssl::error::unexpected_result;
  }
}

IoStep ssl_step(SSL* ssl, int result, std::size_t moved) {
  if (result == 1) return IoStep::moved(moved);
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return IoStep::wait_until(asio::socket_base::wait_read);
    case SSL_ERROR_WANT_WRITE: return IoStep::wait_until(asio::socket_base::wait_write);
    default: return IoStep::failed(ssl_failure(ssl, result));
  }
}

error_code errno_code(int e) { return {e, boost::system::system_category()}; }

}  // namespace

Status read_socket_directly(SSL* ssl, int fd) {
  const BIO_METHOD* method = socket_bio_method();
  BIO* old = SSL_get_rbio(ssl);
  if (method == nullptr || old == nullptr || BIO_ctrl_wpending(old) != 0 || SSL_get_wbio(ssl) != old)
    return fail("the TLS connection is not in a state to be taken over");
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return fail("out of memory");
  auto* s = new SocketBio;
  s->fd = fd;
  BIO_set_data(bio, s);
  char chunk[4096];
  for (int n; (n = BIO_read(old, chunk, sizeof chunk)) > 0;) s->carried.append(chunk, static_cast<std::size_t>(n));
  SSL_set_bio(ssl, bio, bio);  // frees the old one
  // Read buffers are kept from one read to the next (OpenSSL would free and allocate one per
  // burst), and large enough that a burst of records comes in one system call.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  SSL_set_read_ahead(ssl, 1);
  return {};
}

IoStep tls_read(SSL* ssl, void* into, std::size_t size) {
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl, into, size, &n);
  return ssl_step(ssl, r, n);
}

IoStep tls_write(SSL* ssl, const void* from, std::size_t size) {
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl, from, size, &n);
  return ssl_step(ssl, r, n);
}

IoStep plain_read(int fd, void* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
    if (n > 0) return IoStep::moved(static_cast<std::size_t>(n));
    if (n == 0) return IoStep::failed(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::wait_until(asio::socket_base::wait_read);
    return IoStep::failed(errno_code(errno));
  }
}

IoStep plain_write(int fd, const void* from, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return IoStep::moved(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::wait_until(asio::socket_base::wait_write);
    return IoStep::failed(errno_code(errno));
  }
}

}  // namespace halvora::net::detail
