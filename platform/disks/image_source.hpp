// Reads a gateway image as the bytes that go onto the card: a raw file as it is, a gzip file
// (one or more members) inflated.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform::disks {

class ImageSource {
 public:
  static Result<std::unique_ptr<ImageSource>> open(const std::filesystem::path& path, bool compressed);
  ~ImageSource();
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;

  // Fills `out` as far as the image goes; answers the count (short only at the image's end, 0
  // after it) or the reason the image cannot be read.
  Result<std::size_t> read(char* out, std::size_t n);
  // Bytes of the file consumed so far (compressed bytes for gzip).
  std::uint64_t consumed() const { return consumed_; }

 private:
  ImageSource() = default;
  Result<std::size_t> read_raw(char* out, std::size_t n);
  Result<std::size_t> read_gzip(char* out, std::size_t n);
  bool refill();

  int fd_ = -1;
  bool compressed_ = false;
  std::uint64_t consumed_ = 0;
  z_stream zs_{};
  bool z_ready_ = false;
  bool member_done_ = false;  // the last member ended; more input starts another
  bool eof_ = false;
  std::vector<unsigned char> in_;
};

}  // namespace halvora::platform::disks
