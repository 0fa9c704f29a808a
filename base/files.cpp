/*
 * Reads whole regular files under a byte limit, checks text for valid UTF-8 and creates private
 * folders. A read opens the path without blocking, then examines the open descriptor rather than
 * the path, so replacing the path after the open cannot change which file was checked. The UTF-8
 * read goes through the same limited read and passes its errors on unchanged. Error numbers are
 * saved before a later call, such as close, can overwrite errno.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halvora {

std::string symbolic_link_text() { return std::string("the file ") + kSymbolicLinkWords; }

std::string symbolic_link_text(const std::filesystem::path& path) {
  return path.string() + " " + kSymbolicLinkWords;
}

int open_no_follow(const std::filesystem::path& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool failed_on_link(const std::filesystem::path& path, int error) {
  if (error != ELOOP) return false;
  struct stat st{};
  // lstat examines the link itself, not its target, as the path stands now: a link removed since
  // the failed open gives false, and the caller falls back to the system's text.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  // Without O_NONBLOCK, opening a named pipe put in place of the file waits for a writer forever.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = links == Links::Refuse ? open_no_follow(path, flags) : ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved before failed_on_link runs, since its lstat may change errno.
    const int err = errno;
    if (links == Links::Refuse && failed_on_link(path, err)) return fail(symbolic_link_text());
    return fail(std::string(std::strerror(err)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::string(std::strerror(e)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(std::string(std::strerror(EISDIR)));
  }
  // A pipe, socket or device has no end that the size limit could be checked against.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kNotRegularFileText));
  }
  // The sign test comes first because a negative size would turn into a huge unsigned one. A file
  // of exactly max_bytes passes.
  if (st.st_size >= 0 && static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    // The limit is tested after each append, so a growing file can take the text at most one
    // buffer (65536 bytes) past max_bytes before it is refused.
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {  // the file grew after the size check
      ::close(fd);
      return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // Here n counts the bytes after the first, so i + n is the index of the last one. A three-byte
    // form at i = 0 in a text of 2 bytes gives 2 >= 2 and is refused before s is read past its
    // end.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

std::error_code create_private_directories(const std::filesystem::path& path) {
  // Ends the recursion for a relative path: the parent of "a" is the empty path.
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  const auto parent = path.parent_path();
  // The root is its own parent, so without this test the recursion would never end there.
  if (parent != path) {
    if (auto ec = create_private_directories(parent)) return ec;
  }
  // EEXIST counts as success because another process may create the folder after the stat. It also
  // covers a trailing slash: the parent of "a/b/" is "a/b", so the recursion has already made the
  // folder.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes, Links links) {
  auto r = read_file_limited(path, max_bytes, links);
  if (!r) return r;
  if (!is_valid_utf8(*r)) return fail("stream did not contain valid UTF-8");
  return r;
}

}  // namespace halvora
