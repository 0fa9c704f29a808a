// The raw card writer: the image goes to the block device in aligned 4 MiB blocks through a small
// pipeline (read or inflate, hash, write run side by side), then the card is read back with
// O_DIRECT and each block's hash compared; the settings file goes into the image's FAT partition
// through mtools, without mounting anything. The block hash is XXH3-128: it finds any damage a card
// does to the data at many times the speed of a cryptographic hash, which would be slower than the
// card's own read-back.
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/disks/disks.hpp"
#include "platform/disks/image_source.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

// POSIX leaves this declaration to the program; run_program builds the child's environment from
// it.
extern char** environ;

namespace halvora::platform::disks {

namespace fs = std::filesystem;

namespace {

std::mutex g_flip_mutex;
std::optional<std::uint64_t> g_flip;

// O_DIRECT transfers need memory, offset and length aligned to the device's sectors. Buffers
// aligned to 4096 suit 512-byte and 4096-byte sectors alike.
constexpr std::size_t kAlign = 4096;
// Limits the write pipeline to 4 * 4 MiB = 16 MiB of image data and makes a fast reader wait for a
// slow card.
constexpr int kBuffers = 4;

struct Digest {
  XXH128_hash_t h{};
  bool operator!=(const Digest& o) const { return !XXH128_isEqual(h, o.h); }
};

struct AlignedBuffer {
  char* data = nullptr;
  explicit AlignedBuffer(std::size_t n) {
    void* p = nullptr;
    if (::posix_memalign(&p, kAlign, n) != 0) throw std::bad_alloc();
    data = static_cast<char*>(p);
  }
  ~AlignedBuffer() { std::free(data); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

Digest block_hash(const char* p, std::size_t n) { return Digest{XXH3_128bits(p, n)}; }

std::string errno_text(int e) { return std::strerror(e); }

// A queue of block numbers between two pipeline stages; closing it wakes everyone.
class Lane {
 public:
  // A block pushed after close is still queued and handed out, so closing loses nothing.
  void push(int v) {
    {
      std::lock_guard lk(m_);
      q_.push_back(v);
    }
    cv_.notify_one();
  }
  std::optional<int> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    // None comes only when the lane is closed and drained. The last blocks of an image depend on
    // this, because their lane is closed right after they are pushed.
    if (q_.empty()) return std::nullopt;
    int v = q_.front();
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> q_;
  bool closed_ = false;
};

// Thins progress out to rising whole percents. Of 200000000 bytes, 5000000 reports 2 percent and
// 5500000 is dropped because it is still 2. It has no lock: both users call it from the thread
// that runs the writer. The callback is held by reference and must outlive it.
class Percent {
 public:
  Percent(const ProgressFn& fn, Phase phase, std::uint64_t total) : fn_(fn), phase_(phase), total_(total) {}
  void update(std::uint64_t done) {
    if (!fn_) return;
    const std::uint64_t pct = total_ == 0 ? 100 : std::min<std::uint64_t>(100, done * 100 / total_);
    if (last_ && pct <= *last_) return;
    last_ = pct;
    fn_(phase_, done, total_);
  }

 private:
  const ProgressFn& fn_;
  Phase phase_;
  std::uint64_t total_;
  std::optional<std::uint64_t> last_;
};

// One buffer and its place on the card. Only slot numbers travel through the lanes, and a stage
// may touch a slot only between popping its number and pushing it on; that is what makes the
// unlocked fields work across threads.
struct Slot {
  std::unique_ptr<AlignedBuffer> buf;
  std::size_t len = 0;
  std::uint64_t offset = 0;
  std::size_t block = 0;
};

std::string write_error(const std::string& dev, std::uint64_t at, int e) {
  return "Cannot write " + dev + " at byte " + std::to_string(at) + " (" + errno_text(e) +
         "). The card may be damaged or was removed: try another card.";
}
std::string read_error(const std::string& dev, std::uint64_t at, int e) {
  return "Cannot read " + dev + " back at byte " + std::to_string(at) + " (" + errno_text(e) +
         "). The card may be damaged or was removed: try another card.";
}

// Continues after short writes and interruptions until all bytes are out. err is set only on
// failure; a write of zero bytes sets no errno, so it is reported as no space.
bool pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t off, int& err) {
  std::size_t done = 0;
  while (done < n) {
    const auto r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (r == 0) {
      err = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool pread_all(int fd, char* p, std::size_t n, std::uint64_t off, int& err) {
  std::size_t done = 0;
  while (done < n) {
    const auto r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // Zero bytes mean the end of the device. The caller asked for data that should be there, so
    // this becomes an input/output error.
    if (r == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Runs a program without a shell, feeds `input` to it and collects its standard output and error.
struct RunResult {
  // The exit code, or 128 plus the signal number. It stays -1 when the program never started, in
  // which case spawn_error holds the reason.
  int status = -1;
  std::string out;
  std::string err;
  std::string spawn_error;
};

// Serves the three pipes at the same time, two by threads and standard output here. Served one
// after another, a child blocked on a full pipe and a parent waiting on a different one could hang
// each other.
RunResult run_program(const std::vector<std::string>& argv, const std::string& input) {
  RunResult r;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec removes the original pipe ends from the child, while the copies on 0, 1 and 2
  // stay. If the child kept the writing end of its own input, it would never see the end of that
  // input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.spawn_error = errno_text(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Inherited MTOOLS settings and LC_ALL are left out below so that these values hold: mtools
  // skips its geometry checks and messages come untranslated.
  std::vector<std::string> env_store{"MTOOLS_SKIP_CHECK=1", "LC_ALL=C"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MTOOLS", 6) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0) env_store.emplace_back(*e);
  // Pointers are taken only once env_store is complete, because a growing vector moves its
  // strings.
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // posix_spawnp returns its error number and does not report it through errno.
    r.spawn_error = errno_text(rc);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  // The input is captured by reference, which holds because the thread is joined before this
  // function returns. Closing the pipe at the end tells the child that the input is complete.
  std::thread feeder([fd = in_pipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const auto w = ::write(fd, input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(fd);
  });
  std::thread err_reader([fd = err_pipe[0], &r] {
    char b[4096];
    for (;;) {
      const auto n = ::read(fd, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Beyond the limit the text is dropped but still read, so a talkative child does not block
      // on a full pipe.
      if (r.err.size() < 65536) r.err.append(b, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  char b[4096];
  for (;;) {
    const auto n = ::read(out_pipe[0], b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.out.size() < (1u << 20)) r.out.append(b, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  feeder.join();
  err_reader.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Strips line ends and spaces from the end only; a message of several lines keeps its inner ones.
std::string first_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void wipe(std::string& s) {
  // Writing through volatile keeps the compiler from dropping the stores as useless. clear() alone
  // would only reset the length and leave the text in memory.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Carries one write from opening the device to letting it go. write_image records a hash per block
// in hashes_, and verify compares the card with them. It keeps references to the disk, the request
// and the callback, so these must outlive it.
class Writer {
 public:
  Writer(const DiskInfo& disk, const WriteRequest& req, const ProgressFn& progress)
      : disk_(disk), req_(req), progress_(progress), dev_(disk.device_path) {}

  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<FlashResult> run(const DiskRoots& roots) {
    for (const auto& p : disk_.partitions)
      if (p.mount_point)
        return fail(dev_ + " has a partition mounted at " + *p.mount_point + ". Unmount it, then try again.");
    // O_EXCL makes the kernel refuse a block device that is mounted or otherwise claimed, even if
    // the listing is out of date. O_DIRECT bypasses the page cache, so the read-back comes from
    // the card and not from memory. Reading is needed for verify and for a last partial sector.
    fd_ = ::open(dev_.c_str(), O_RDWR | O_EXCL | O_DIRECT | O_CLOEXEC);
    if (fd_ < 0) {
      const int e = errno;
      if (e == EACCES || e == EPERM)
        return fail("No permission to write " + dev_ +
                    ". Add your account to the \"disk\" group (sudo usermod -aG disk $USER), log in again, then try again.");
      if (e == EBUSY) return fail(dev_ + " is in use: a partition of it is mounted. Unmount it, then try again.");
      if (e == ENOENT || e == ENXIO || e == ENOMEDIUM)
        return fail(dev_ + " is gone. Insert the card, refresh the list, then try again.");
      return fail("Cannot open " + dev_ + " for writing (" + errno_text(e) + ").");
    }
    std::uint64_t size = 0;
    // The kernel's present size is preferred; the listed size is used only when the query fails.
    if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) size = disk_.size_bytes;
    int sector = 512;
    if (::ioctl(fd_, BLKSSZGET, &sector) != 0 || sector <= 0 || sector > static_cast<int>(kAlign)) sector = 512;
    sector_ = static_cast<std::size_t>(sector);
    disk_size_ = size;

    auto written = write_image();
    if (!written) return fail(std::move(written).error());
    if (::fsync(fd_) != 0)
      return fail("Cannot write " + dev_ + ": the card did not confirm the data (" + errno_text(errno) +
                  "). Try another card.");
    flip_for_tests();
    // Must come before the settings: those change blocks inside the FAT partition, whose hashes
    // would then no longer match the image.
    if (auto ok = verify(*written); !ok) return fail(std::move(ok).error());
    if (auto ok = write_settings(); !ok) return fail(std::move(ok).error());
    // mcopy wrote through its own descriptor. Syncing this one still flushes that data, since both
    // refer to the same block device.
    if (::fsync(fd_) != 0)
      return fail("Cannot write " + dev_ + ": the card did not confirm the settings (" + errno_text(errno) +
                  "). Try another card.");
    ::ioctl(fd_, BLKRRPART);  // the kernel learns the new partitions; failure is harmless
    ::close(fd_);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // file.
    fd_ = -1;
    FlashResult result;
    result.device_path = dev_;
    result.bytes_written = *written;
    // Whether the card could be let go of is only reported; a false here does not fail the write.
    result.ejected = eject(roots);
    if (progress_) progress_(Phase::Done, *written, *written);
    return result;
  }

 private:
  Result<std::uint64_t> write_image() {
    auto src = ImageSource::open(req_.image_path, req_.compressed);
    if (!src) return fail(std::move(src).error());
    ImageSource& source = **src;
    // Measured in bytes of the image file, because for gzip the inflated size is not known in
    // advance.
    Percent pct(progress_, Phase::Writing, req_.image_size);
    pct.update(0);

    std::array<Slot, kBuffers> slots;
    for (auto& s : slots) s.buf = std::make_unique<AlignedBuffer>(kBlockBytes);
    Lane free_lane, hash_lane, write_lane;
    for (int i = 0; i < kBuffers; ++i) free_lane.push(i);
    std::mutex err_mutex;
    std::optional<std::string> error;
    // Keeps the first error, then closes all lanes so that no stage stays blocked in pop and the
    // joins below can finish.
    auto set_error = [&](std::string text) {
      {
        std::lock_guard lk(err_mutex);
        if (!error) error = std::move(text);
      }
      free_lane.close();
      hash_lane.close();
      write_lane.close();
    };
    std::mutex hashes_mutex;
    std::atomic<std::uint64_t> consumed_written{0};

    std::thread hasher([&] {
      while (auto i = hash_lane.pop()) {
        auto& s = slots[static_cast<std::size_t>(*i)];
        auto d = block_hash(s.buf->data, s.len);
        {
          std::lock_guard lk(hashes_mutex);
          // Grows to fit the block number, so each hash is found at its block's index.
          if (hashes_.size() <= s.block) hashes_.resize(s.block + 1);
          hashes_[s.block] = d;
        }
        write_lane.push(*i);
      }
      // Passes the end of the data downstream: once the hash lane is drained, the writer finishes
      // what is queued and stops too.
      write_lane.close();
    });
    std::thread writer([&] {
      AlignedBuffer tail(kAlign);
      while (auto i = write_lane.pop()) {
        auto& s = slots[static_cast<std::size_t>(*i)];
        std::size_t len = s.len;
        if (len % sector_ != 0) {
          // The image ends inside a sector: the rest of that sector keeps what the card holds.
          const std::size_t whole = len / sector_ * sector_;
          int e = 0;
          if (!pread_all(fd_, tail.data, sector_, s.offset + whole, e)) {
            set_error(write_error(dev_, s.offset + whole, e));
            return;
          }
          // With 512-byte sectors and a last block of 1000 bytes, whole is 512 and 488 image bytes
          // lie in the last sector. The other 24 come from the card and 1024 bytes are written.
          // The hash was taken over the 1000 image bytes before this, so the filling does not
          // enter it.
          std::memcpy(s.buf->data + len, tail.data + (len - whole), sector_ - (len - whole));
          len = whole + sector_;
        }
        int e = 0;
        if (!pwrite_all(fd_, s.buf->data, len, s.offset, e)) {
          set_error(write_error(dev_, s.offset, e));
          return;
        }
        free_lane.push(*i);
      }
    });

    std::uint64_t offset = 0;
    std::size_t block = 0;
    for (;;) {
      // Waits here until the writer gives a buffer back. None means that an error closed the lane.
      auto i = free_lane.pop();
      if (!i) break;
      auto& s = slots[static_cast<std::size_t>(*i)];
      auto got = source.read(s.buf->data, kBlockBytes);
      if (!got) {
        set_error(std::move(got).error());
        break;
      }
      if (*got == 0) break;
      // Tested before the block is queued, so nothing goes past the end of the card. The blocks
      // before it may already be written.
      if (offset + *got > disk_size_) {
        set_error("The image is larger than the SD card.");
        break;
      }
      s.len = *got;
      s.offset = offset;
      s.block = block++;
      offset += *got;
      hash_lane.push(*i);
      pct.update(source.consumed());
      // A short block is the last one. This also keeps each block's offset at its number times 4
      // MiB, which verify relies on.
      if (*got < kBlockBytes) break;
    }
    hash_lane.close();
    hasher.join();
    writer.join();
    consumed_written = offset;
    // Read without the lock because both threads have been joined.
    if (error) return fail(*error);
    if (offset == 0) return fail("The image is empty.");
    pct.update(req_.image_size);
    return offset;
  }

  void flip_for_tests() {
    std::optional<std::uint64_t> at;
    {
      std::lock_guard lk(g_flip_mutex);
      at = g_flip;
    }
    if (!at) return;
    AlignedBuffer b(kAlign);
    // Direct access works in whole sectors, so the sector around the byte is read, changed and
    // written back. Offset 5000 with 512-byte sectors gives base 4608 and index 392.
    const std::uint64_t base = *at / sector_ * sector_;
    int e = 0;
    if (!pread_all(fd_, b.data, sector_, base, e)) return;
    b.data[*at - base] ^= 0x01;
    pwrite_all(fd_, b.data, sector_, base, e);
    ::fsync(fd_);
  }

  // The first byte at which block `block` of the card differs from the image.
  std::uint64_t first_difference(std::size_t block, const char* card, std::size_t len) {
    // A source only moves forward, so the image is opened again and read from its start up to the
    // block. This cost arises only after a mismatch. If the image cannot be read, or no byte
    // differs, the start of the block is the answer.
    auto src = ImageSource::open(req_.image_path, req_.compressed);
    const std::uint64_t start = static_cast<std::uint64_t>(block) * kBlockBytes;
    if (!src) return start;
    std::vector<char> image(kBlockBytes);
    for (std::size_t k = 0; k <= block; ++k) {
      auto got = (*src)->read(image.data(), kBlockBytes);
      if (!got) return start;
    }
    for (std::size_t j = 0; j < len; ++j)
      if (image[j] != card[j]) return start + j;
    return start;
  }

  // Needs the hashes of write_image and the byte count it returned. A thread reads blocks into two
  // buffers in turn while this thread hashes and compares them.
  Status verify(std::uint64_t total) {
    Percent pct(progress_, Phase::Verifying, total);
    pct.update(0);
    std::array<Slot, 2> slots;
    for (auto& s : slots) s.buf = std::make_unique<AlignedBuffer>(kBlockBytes);
    // Rounded up so that a partial last block counts: 10000000 bytes make 3 blocks, the last one
    // 1611392 bytes long.
    const std::size_t blocks = static_cast<std::size_t>((total + kBlockBytes - 1) / kBlockBytes);
    Lane ready, free_lane;
    free_lane.push(0);
    free_lane.push(1);
    std::optional<std::string> error;
    std::mutex em;
    // The reader runs one block ahead of the compare.
    std::thread reader([&] {
      for (std::size_t k = 0; k < blocks; ++k) {
        auto i = free_lane.pop();
        if (!i) return;
        auto& s = slots[static_cast<std::size_t>(*i)];
        s.offset = static_cast<std::uint64_t>(k) * kBlockBytes;
        s.len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, total - s.offset));
        // The read covers whole sectors while the compare uses only s.len. With 512-byte sectors a
        // last block of 1611392 bytes is read as 1611776.
        const std::size_t aligned = (s.len + sector_ - 1) / sector_ * sector_;
        s.block = k;
        int e = 0;
        if (!pread_all(fd_, s.buf->data, aligned, s.offset, e)) {
          {
            std::lock_guard lk(em);
            error = read_error(dev_, s.offset, e);
          }
          ready.close();
          return;
        }
        ready.push(*i);
      }
      ready.close();
    });
    std::optional<std::string> mismatch;
    for (std::size_t k = 0; k < blocks; ++k) {
      auto i = ready.pop();
      if (!i) break;
      auto& s = slots[static_cast<std::size_t>(*i)];
      if (block_hash(s.buf->data, s.len) != hashes_[s.block]) {
        mismatch = "The card does not hold what was written: byte " +
                   std::to_string(first_difference(s.block, s.buf->data, s.len)) +
                   " reads back differently. The card may be failing: try another card.";
        break;
      }
      pct.update(s.offset + s.len);
      free_lane.push(*i);
    }
    // After a mismatch the reader may be waiting for a buffer that is not coming back. Closing the
    // lane releases it; otherwise the join would hang.
    free_lane.close();
    reader.join();
    if (mismatch) return fail(*mismatch);
    if (error) return fail(*error);
    return {};
  }

  Status write_settings() {
    if (progress_) progress_(Phase::Settings, 0, req_.settings.size());
    // mtools takes the byte offset of a file system after "@@", as in "/dev/sdb@@4194304", so the
    // partition needs no device node of its own. The "::" below names the drive given with -i.
    const std::string target = dev_ + "@@" + std::to_string(req_.fat.offset);
    const std::string file = std::string("::") + kSettingsFileName;
    // "-o" overwrites an existing file without asking and "-" reads from standard input, so the
    // settings do not appear on the command line.
    auto put = run_program({"mcopy", "-i", target, "-o", "-", file}, req_.settings);
    if (!put.spawn_error.empty())
      return fail("Cannot write the gateway settings: mcopy cannot be started (" + put.spawn_error +
                  "). Install mtools, then try again.");
    if (put.status != 0)
      return fail("Cannot write the gateway settings to the card's boot partition: " + first_line(put.err));
    auto back = run_program({"mtype", "-i", target, file}, "");
    const bool same = back.spawn_error.empty() && back.status == 0 && back.out == req_.settings;
    // Done before the result is judged, so the copy is cleared on failure as well.
    wipe(back.out);
    if (!same)
      return fail("The gateway settings did not read back as written. The card may be failing: try another card.");
    if (progress_) progress_(Phase::Settings, req_.settings.size(), req_.settings.size());
    return {};
  }

  // A card reader on USB is a SCSI device that can be let go of, as an eject does.
  bool eject(const DiskRoots& roots) {
    if (disk_.bus != "usb") return false;
    const fs::path del = roots.sys / "block" / disk_.id / "device" / "delete";
    std::error_code ec;
    // Disks without this file, such as loop devices listed as test cards, are simply not ejected.
    if (!fs::exists(del, ec)) return false;
    std::ofstream out(del);
    out << "1\n";
    // Flushed so that the kernel's answer to the write shows in the stream state returned next.
    out.flush();
    return out.good();
  }

  const DiskInfo& disk_;
  const WriteRequest& req_;
  const ProgressFn& progress_;
  std::string dev_;
  int fd_ = -1;
  std::size_t sector_ = 512;
  std::uint64_t disk_size_ = 0;
  // Indexed by block number. Filled by the hasher thread and read by verify after that thread has
  // ended.
  std::vector<Digest> hashes_;
};

// Put together byte by byte because the table is little-endian and its fields are unaligned: the
// first start field lies at 446 + 8 = 454. The bytes 00 20 00 00 give 8192.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Writing: return "writing";
    case Phase::Verifying: return "verifying";
    case Phase::Settings: return "settings";
    case Phase::Done: return "done";
  }
  return "";
}

// Stays in force for later writes in the process until it is set to none.
void set_flip_before_verify_for_tests(std::optional<std::uint64_t> offset) {
  std::lock_guard lk(g_flip_mutex);
  g_flip = offset;
}

Result<FatPartition> read_image_fat_partition(const fs::path& image, bool compressed) {
  auto src = ImageSource::open(image, compressed);
  if (!src) return fail(std::move(src).error());
  std::array<unsigned char, 512> mbr{};
  auto got = (*src)->read(reinterpret_cast<char*>(mbr.data()), mbr.size());
  if (!got) return fail(std::move(got).error());
  // An image shorter than one sector or without the boot signature has no partition table to
  // search.
  if (*got < mbr.size() || mbr[510] != 0x55 || mbr[511] != 0xAA) return fail(kNoFatPartition);
  for (int i = 0; i < 4; ++i) {
    // The table is four entries of 16 bytes from byte 446, ending at 510 where the signature
    // starts.
    const unsigned char* e = mbr.data() + 446 + 16 * i;
    const unsigned type = e[4];
    const std::uint64_t start = le32(e + 8), count = le32(e + 12);
    const bool fat = type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0b || type == 0x0c || type == 0x0e ||
                     type == 0xef;
    // The first entry with a FAT type and a non-empty range wins. Its numbers count 512-byte
    // sectors, so a start of 8192 becomes offset 4194304. Only the type byte is consulted, not the
    // file system itself.
    if (fat && start > 0 && count > 0) return FatPartition{start * 512, count * 512};
  }
  return fail(kNoFatPartition);
}

Result<FlashResult> write_disk(const DiskInfo& disk, const WriteRequest& request, const ProgressFn& progress,
                               const DiskRoots& roots) {
  // A local object, so the device is closed on each early return of run as well.
  Writer w(disk, request, progress);
  return w.run(roots);
}

}  // namespace halvora::platform::disks
