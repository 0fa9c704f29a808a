// Text holder for secrets (keys, tokens, passwords): its memory is wiped before it is freed,
// including the spare capacity that an earlier, longer content used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

void secure_wipe(void* data, std::size_t size);

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString();

  void assign(std::string_view text);
  void clear();
  std::string_view view() const { return {buf_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Capacity of the reserved buffer (tests look at the released bytes through it).
  const char* data() const { return buf_.data(); }
  std::size_t capacity() const { return buf_.size(); }

 private:
  void release();
  std::vector<char> buf_;  // exact storage under our control, so the whole reserve can be wiped
  std::size_t size_ = 0;
};

// Byte buffer for key material with the same wiping rule.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : buf_(n, 0) {}
  SecretBytes(const unsigned char* p, std::size_t n) : buf_(p, p + n) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : buf_(std::move(o.buf_)) {}
  SecretBytes& operator=(const SecretBytes& o) { if (this != &o) { wipe(); buf_ = o.buf_; } return *this; }
  SecretBytes& operator=(SecretBytes&& o) noexcept { if (this != &o) { wipe(); buf_ = std::move(o.buf_); } return *this; }
  ~SecretBytes() { wipe(); }

  unsigned char* data() { return buf_.data(); }
  const unsigned char* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  void wipe() { if (!buf_.empty()) secure_wipe(buf_.data(), buf_.size()); }

 private:
  std::vector<unsigned char> buf_;
};

}  // namespace halvora
