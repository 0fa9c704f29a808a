/*
 * Delivers the bytes of an image in order, whether the file holds them plainly or as gzip. Opening
 * prepares the descriptor and, for gzip, the inflate state; each read then goes to a plain read
 * loop or to an inflate loop fed by refill. Position, zlib stream and end flags live in the
 * object, so reading only moves forward and starting over takes a new source.
 */
#include "platform/disks/image_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvora::platform::disks {

namespace {
constexpr std::size_t kInputBytes = std::size_t{1} << 20;
}

Result<std::unique_ptr<ImageSource>> ImageSource::open(const std::filesystem::path& path, bool compressed) {
  std::unique_ptr<ImageSource> s(new ImageSource());
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) return fail("Cannot read the image: " + std::string(std::strerror(errno)));
  ::posix_fadvise(s->fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  s->compressed_ = compressed;
  if (compressed) {
    s->in_.resize(kInputBytes);
    // 15 + 16: gzip only, no zlib or raw deflate streams.
    if (inflateInit2(&s->zs_, 15 + 16) != Z_OK) return fail("Cannot read the image: cannot start the decompressor");
    s->z_ready_ = true;
  }
  return s;
}

ImageSource::~ImageSource() {
  // inflateEnd may run only after a successful inflateInit2, and open can fail before that.
  if (z_ready_) inflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ImageSource::read(char* out, std::size_t n) {
  return compressed_ ? read_gzip(out, n) : read_raw(out, n);
}

Result<std::size_t> ImageSource::read_raw(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::read(fd_, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot read the image: " + std::string(std::strerror(errno)));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  consumed_ += got;
  return got;
}

// Call only with no input left, since it overwrites the buffer. True means new input or the end of
// the file, with eof_ telling which; false leaves the reason in errno.
bool ImageSource::refill() {
  for (;;) {
    const auto r = ::read(fd_, in_.data(), in_.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) eof_ = true;
      return r == 0;
    }
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(r);
    consumed_ += static_cast<std::uint64_t>(r);
    return true;
  }
}

Result<std::size_t> ImageSource::read_gzip(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (zs_.avail_in == 0 && !eof_) {
      if (!refill()) return fail("Cannot read the image: " + std::string(std::strerror(errno)));
    }
    if (member_done_) {
      if (zs_.avail_in == 0 && eof_) break;  // the image ends after a whole member
      if (zs_.avail_in == 0) continue;
      // Another gzip member follows (pigz and concatenated files write several).
      inflateReset(&zs_);
      member_done_ = false;
    }
    if (zs_.avail_in == 0 && eof_) return fail("Cannot read the image: the compressed image ends early.");
    zs_.next_out = reinterpret_cast<Bytef*>(out + got);
    // zlib counts in unsigned int, so larger requests are inflated in pieces.
    const std::size_t room = std::min<std::size_t>(n - got, 1u << 30);
    zs_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    got += room - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      member_done_ = true;
    } else if (rc == Z_BUF_ERROR) {
      // This code only means that inflate could make no progress. It is an error at the end of the
      // file; otherwise the loop fetches more input and carries on.
      if (zs_.avail_in == 0 && eof_) return fail("Cannot read the image: the compressed image ends early.");
    } else if (rc != Z_OK) {
      return fail(std::string("Cannot read the image: it is not valid gzip data (") + (zs_.msg ? zs_.msg : "inflate error") +
                  ").");
    }
  }
  return got;
}

}  // namespace halvora::platform::disks
