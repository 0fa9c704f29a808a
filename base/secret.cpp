// Wiping relies on OpenSSL's cleanse, which the compiler cannot drop as a dead store.
#include "base/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace halvora {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretString::SecretString(std::string_view text) { assign(text); }
SecretString::SecretString(const SecretString& other) { assign(other.view()); }
SecretString::SecretString(SecretString&& other) noexcept
    : buf_(std::move(other.buf_)), size_(other.size_) {
  other.size_ = 0;
}
SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) assign(other.view());
  return *this;
}
SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    release();
    buf_ = std::move(other.buf_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}
SecretString::~SecretString() { release(); }

void SecretString::assign(std::string_view text) {
  if (text.size() > buf_.size()) {
    // Grow into a fresh buffer; the old one is wiped before it goes.
    std::vector<char> next(text.size());
    release();
    buf_ = std::move(next);
  } else {
    secure_wipe(buf_.data(), buf_.size());
  }
  if (!text.empty()) std::memcpy(buf_.data(), text.data(), text.size());
  size_ = text.size();
}

void SecretString::clear() {
  secure_wipe(buf_.data(), size_);
  size_ = 0;
  secure_wipe(buf_.data(), buf_.size());
}

void SecretString::release() {
  clear();
  std::vector<char>().swap(buf_);
}

}  // namespace halvora
