// The termios port: raw 8N1, exclusive, non-blocking descriptor with every wait bounded by poll.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/serial/serial_port.hpp"

namespace halvora::platform::serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// Maps the supported rates to termios constants. The 0 for other rates equals B0, which termios
// reads as "hang up", so open_port must reject it before configuring anything.
speed_t speed_of(std::uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

// Rounds up, so 0.3 ms left becomes a 1 ms poll and not a 0 ms one that would report the time-out
// early. Past the deadline it gives 0, which makes poll look once without waiting. The cap keeps
// the value within int.
int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// Owns the descriptor. The unread input is buf_[pos_, len_), refilled by read_byte and emptied by
// clear_input; nothing here locks, so callers must not share a port between threads without their
// own ordering.
class LinuxPort final : public Port {
 public:
  LinuxPort(int fd, std::chrono::nanoseconds timeout) : fd_(fd), timeout_(timeout) {}
  ~LinuxPort() override {
    // The exclusive flag belongs to the tty, not to this descriptor: give it back for the next opener.
    ::ioctl(fd_, TIOCNXCL);
    // Unlocking explicitly frees the lock even if a forked child still holds a copy of the
    // descriptor; closing ours alone would not.
    flock(fd_, LOCK_UN);
    ::close(fd_);
  }

  Result<std::uint8_t> read_byte() override {
    if (pos_ < len_) return buf_[pos_++];
    // Fixed once before the loop, so interrupted or empty rounds do not extend the wait. Buffered
    // bytes are returned above without any wait.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, poll_ms(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
      }
      if (r == 0) return fail(std::string("Operation timed out"));
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        len_ = std::size_t(n);
        // The first byte is returned right away, so after a read of 10 bytes the next nine calls
        // are served from the buffer.
        pos_ = 1;
        return buf_[0];
      }
      if (n == 0) return fail(std::string("end of stream"));
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_text(errno));
    }
  }

  Status write_all(std::span<const std::uint8_t> bytes) override {
    // One deadline covers the whole span, not each chunk. After a time-out or an error some bytes
    // may already have been sent, and the result does not say how many.
    const auto deadline = Clock::now() + timeout_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += std::size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(errno_text(errno));
      // Reached when the write took nothing; wait for room in the output queue, then retry from
      // done.
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, poll_ms(deadline));
      if (r == 0) return fail(std::string("Operation timed out"));
      if (r < 0 && errno != EINTR) return fail(errno_text(errno));
    }
    return {};
  }

  Status flush() override {
    // tcdrain cannot be bounded; watching the output queue can.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return fail(errno_text(errno));
      if (queued <= 0) return {};
      if (Clock::now() >= deadline) return fail(std::string("Operation timed out"));
      // One 8N1 byte is 10 bits, about 87 µs at 115200 baud, so this pause is shorter than a byte
      // there and still avoids a busy loop.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  Status clear_input() override {
    // Input waits in two places, this buffer and the kernel's queue; dropping only one would leave
    // stale bytes for the next read_byte.
    pos_ = len_ = 0;
    if (::tcflush(fd_, TCIFLUSH) != 0) return fail(errno_text(errno));
    return {};
  }

  Status set_timeout(std::chrono::nanoseconds timeout) override {
    // A refused value leaves the old time-out in place. An accepted one counts from the next call,
    // as each call computes its deadline at its start.
    if (timeout.count() <= 0) return fail(std::string("Invalid argument"));
    timeout_ = timeout;
    return {};
  }
  std::chrono::nanoseconds timeout() const override { return timeout_; }

 private:
  int fd_;
  std::chrono::nanoseconds timeout_;
  std::array<std::uint8_t, 256> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

Result<std::unique_ptr<Port>> open_port(const std::string& name, const PortSettings& settings) {
  const speed_t speed = speed_of(settings.baud_rate);
  if (speed == 0) return fail(std::string("unsupported baud rate ") + std::to_string(settings.baud_rate));
  // O_NONBLOCK keeps the open from waiting for a carrier and lets reads and writes return EAGAIN;
  // O_NOCTTY keeps the port from becoming the controlling terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  // Until LinuxPort takes the descriptor at the end, each failure has to leave through here or it
  // leaks. The error text is built as the argument, before close can change errno.
  auto close_with = [fd](std::string text) -> Result<std::unique_ptr<Port>> {
    ::close(fd);
    return fail(std::move(text));
  };
  if (!isatty(fd)) return close_with("Not a serial port");
  // TIOCEXCL keeps other openers out, except root; the advisory lock covers that case between
  // programs that ask for it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    return close_with(e == EWOULDBLOCK ? std::string("the port is in use by another program") : errno_text(e));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return close_with(errno_text(errno));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return close_with(errno_text(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  // CLOCAL ignores the modem control lines, and CREAD enables the receiver.
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at 0 a read never waits inside the driver, leaving the waiting to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return close_with(errno_text(errno));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return close_with(errno_text(errno));
  return std::unique_ptr<Port>(new LinuxPort(fd, settings.timeout));
}

}  // namespace halvora::platform::serial
