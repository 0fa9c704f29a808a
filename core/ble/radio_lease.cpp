// The radio lease: in-process permit, then the process-shared lock file.
#include "core/ble/radio_lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

#include "base/files.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/timing.hpp"  // kLeasePollInterval
#include "platform/paths/data_dir.hpp"

namespace halvora::core::ble {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int err) { return std::strerror(err); }

// Runs `job` on `pool` and awaits its value. Cancelling the awaiting task resumes it at once with
// operation_aborted; the job then runs to its end on its thread and its value is dropped there.
template <class T>
async::Task<T> run_abandonable(async::Executor pool, std::function<T()> job) {
  struct Completion {
    virtual ~Completion() = default;
    virtual void post(boost::system::error_code ec, std::optional<T> v) = 0;
  };
  struct State {
    std::mutex m;
    std::unique_ptr<Completion> handler;
  };
  auto state = std::make_shared<State>();
  auto take = [state] {
    std::lock_guard lk(state->m);
    return std::move(state->handler);
  };
  auto value = co_await async::asio::async_initiate<const async::asio::use_awaitable_t<>&,
                                                    void(boost::system::error_code, std::optional<T>)>(
      [&](auto handler) {
        using H = decltype(handler);
        struct For final : Completion {
          explicit For(H h) : h(std::move(h)) {}
          void post(boost::system::error_code ec, std::optional<T> v) override {
            auto ex = async::asio::get_associated_executor(h);
            async::asio::post(ex, [h = std::move(h), ec, v = std::move(v)]() mutable { std::move(h)(ec, std::move(v)); });
          }
          H h;
        };
        auto slot = async::asio::get_associated_cancellation_slot(handler);
        {
          std::lock_guard lk(state->m);
          state->handler = std::make_unique<For>(std::move(handler));
        }
        if (slot.is_connected()) {
          slot.assign([take](async::asio::cancellation_type type) {
            if ((type & (async::asio::cancellation_type::terminal | async::asio::cancellation_type::partial |
                         async::asio::cancellation_type::total)) == async::asio::cancellation_type::none)
              return;
            if (auto h = take()) h->post(async::asio::error::operation_aborted, std::nullopt);
          });
        }
        async::asio::post(pool, [take, job = std::move(job)]() mutable {
          std::optional<T> v(job());
          if (auto h = take()) h->post({}, std::move(v));
          // otherwise the waiter left; `v` is dropped here, which releases what it holds
        });
      },
      async::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace

LeaseFile& LeaseFile::operator=(LeaseFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void LeaseFile::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);  // a failure to unlock is of no consequence: closing drops the lock too
  ::close(fd_);
  fd_ = -1;
}

Result<LeaseFile, CoreError> lock_lease_file(const std::filesystem::path& path,
                                             std::optional<std::chrono::nanoseconds> wait) {
  const auto start = Clock::now();
  const auto ec = create_private_directories(path.parent_path());
  if (ec) {
    return fail(CoreError(CoreError::Ble{"cannot open process-shared BLE lease " + path.string() + ": " +
                                         ec.message()}));
  }
  // Never through a link: one planted in the file's place would make us create a file outside.
  int fd = open_no_follow(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail(CoreError(CoreError::Ble{"cannot open process-shared BLE lease " + path.string() + ": " +
                                         (failed_on_link(path, err) ? symbolic_link_text() : os_error(err))}));
  }
  LeaseFile file(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return fail(CoreError(CoreError::Ble{"cannot acquire process-shared BLE lease: " + os_error(err)}));
    }
    // The time test comes after a failed attempt, so a zero wait still makes one attempt.
    if (wait && Clock::now() - start >= *wait) {
      return fail(CoreError(CoreError::Ble{kLeaseContendedText}));
    }
    std::this_thread::sleep_for(kLeasePollInterval);
  }
}

bool lease_file_held_elsewhere() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return false;
  const auto path = *dir / kLeaseFileName;
  const int fd = open_no_follow(path, O_RDONLY);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

async::Task<Result<RadioLease>> acquire_ble_radio_lease(std::shared_ptr<async::AsyncSemaphore> permits,
                                                        std::chrono::nanoseconds wait, async::Executor blocking) {
  auto dir = platform::desktop_data_dir();
  if (!dir) co_return fail(dir.error());
  const auto path = *dir / kLeaseFileName;
  const auto deadline = Clock::now() + wait;

  std::optional<async::AsyncSemaphore::Permit> permit;
  try {
    permit = permits->try_acquire();
    if (!permit) {
      const auto left = deadline - Clock::now();
      if (left > Clock::duration::zero()) permit = co_await async::with_timeout(permits->acquire(), left);
      // A permit that is free when the deadline passes is still taken.
      if (!permit) permit = permits->try_acquire();
    }
  } catch (const async::AsyncSemaphore::Closed&) {
    co_return fail(kRadioUnavailableText);
  }
  if (!permit) co_return fail(kRadioBusyText);

  using LockResult = Result<LeaseFile, CoreError>;
  // A free lock file, as it nearly always is, is taken here at once (one attempt that never sleeps):
  // only a lock held by another process, or one that failed, is waited for on the blocking pool,
  // which costs two hand-offs between threads before every device command.
  std::optional<LeaseFile> quick;
  try {
    if (LockResult r = lock_lease_file(path, std::chrono::nanoseconds::zero()); r) quick.emplace(std::move(r).value());
  } catch (const std::exception&) {
    // the pool's attempt below reports it
  }
  if (quick) co_return RadioLease(std::move(*permit), std::move(*quick));

  const auto remaining = std::max(Clock::duration::zero(), deadline - Clock::now());
  // Named rather than a temporary of the co_await: GCC 12 may destroy such temporaries twice.
  std::function<LockResult()> job = [path, remaining]() -> LockResult {
    try {
      return lock_lease_file(path, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
    } catch (const std::exception& e) {
      return fail(CoreError(CoreError::Ble{std::string("BLE lease task failed: ") + e.what()}));
    }
  };
  LockResult locked = co_await run_abandonable<LockResult>(blocking, std::move(job));
  if (!locked) {
    permit.reset();  // the permit goes back before the failure is reported
    co_return fail(std::move(locked).error().message());
  }
  co_return RadioLease(std::move(*permit), std::move(locked).value());
}

async::Task<Result<RadioLease>> acquire_ble_radio_lease(std::shared_ptr<async::AsyncSemaphore> permits,
                                                        std::chrono::nanoseconds wait, async::Runtime& runtime) {
  return acquire_ble_radio_lease(std::move(permits), wait, runtime.blocking_pool().get_executor());
}

}  // namespace halvora::core::ble
