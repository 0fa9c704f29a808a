// A server on 127.0.0.1 for fuzz targets that drive the product's network readers: each connection
// gets its request head read, then the bytes the current input chose, then the end of the stream
// (with a TLS close when the server speaks TLS, under a fixed throw-away certificate). One
// connection at a time, on a thread of its own. Linking it also lowers ASan's quarantine (see the
// source).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvora::fuzz {

class LoopbackServer {
 public:
  enum class Kind { Plain, Tls };
  explicit LoopbackServer(Kind kind);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // What every following connection is answered with.
  void set_answer(std::string bytes);
  // The request head of the last connection.
  std::string last_request() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fingerprint text (SHA-256 of the DER form, lower-case hex) of the TLS server's certificate.
std::string_view loopback_certificate_fingerprint();

// Set-up for a network target, from its LLVMFuzzerInitialize:
// - libFuzzer's leak check after single inputs is turned off: other threads (the server, the
//   client's I/O thread) allocate while an input runs, so it would run after nearly every input;
//   the leak check at exit stays;
// - OpenSSL's system certificate authorities (SSL_CERT_FILE, SSL_CERT_DIR) become a file holding
//   only the loopback certificate: every HTTP client the product makes loads them, and the
//   system's whole bundle would cost more than the input it reads.
void prepare_network_target(int* argc, char*** argv);

// "HTTP/1.1 200 OK" with Content-Length, Connection: close and `body`.
std::string http_answer(std::string_view body, std::string_view content_type = "application/json");

}  // namespace halvora::fuzz
