/*
 * Delivers a configuration body to a controller as a BEGIN, DATA, COMMIT session and repeats it in
 * passes until it is acknowledged, rejected for good or out of passes. transfer_frames_check turns
 * encoded frames into a validated plan, Engine decides what to send and how to recover, and the
 * link interface does the I/O, so the engine itself knows no Bluetooth. Delivery marks and the
 * time of the last write decide whether a pass resumes or starts over. Engine times are nominal
 * milliseconds; BleTransferLink converts them to real waits.
 */
#include "core/controller/config_transfer.hpp"

#include <algorithm>
#include <memory>

#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/controller/command_refusal.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"
#include "proto/cursor.hpp"

namespace halvora::core::controller {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "halvora_core::ble::controller_config_push";

CoreError ble_text(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }
CoreError plan_error(const std::string& text) {
  return CoreError(CoreError::InvalidPacket{"config transfer plan: " + text});
}

// [0x14, id, opcode, u32 tag, u16 total_len]
proto::WireResult<std::uint16_t> check_begin(std::span<const std::uint8_t> f) {
  using namespace proto::wire;
  if (f.size() < 9) return fail(proto::WireError(InvalidLength{9, f.size()}));
  if (f[0] != protocol::kFrameBegin) return fail(proto::WireError(InvalidFrameType{protocol::kFrameBegin, f[0]}));
  if (f[2] >= 49 || !protocol::is_begin_opcode(f[2])) return fail(proto::WireError(InvalidOpcode{f[2]}));
  if (f.size() > 9) return fail(proto::WireError(TrailingBytes{f.size() - 9}));
  // total_len follows three single bytes and the 4-byte tag, hence offset 7. The exact length of 9
  // has been established by now.
  const std::uint16_t total = proto::load_u16(&f[7]);
  if (total < 1 || total > protocol::kMaxTransferBody) return fail(proto::WireError(InvalidValue{}));
  return total;
}

// [0x16, id, u16 total_len, u32 CRC-32]
proto::WireResult<std::uint16_t> check_commit(std::span<const std::uint8_t> f) {
  using namespace proto::wire;
  if (f.size() < 8) return fail(proto::WireError(InvalidLength{8, f.size()}));
  if (f[0] != protocol::kFrameCommit) return fail(proto::WireError(InvalidFrameType{protocol::kFrameCommit, f[0]}));
  if (f.size() > 8) return fail(proto::WireError(TrailingBytes{f.size() - 8}));
  const std::uint16_t total = proto::load_u16(&f[2]);
  if (total < 1 || total > protocol::kMaxTransferBody) return fail(proto::WireError(InvalidValue{}));
  return total;
}

// Tells answers that repeating the same body cannot change from those worth another pass. Apply
// with detail 13 is retried because the body was applied but not stored. Ok also gives false, so
// callers waiting for the final answer test for it first.
bool is_terminal(const protocol::TransferAck& ack) {
  using S = protocol::AckStatus;
  switch (ack.status) {
    case S::StaleVersion: case S::Length: case S::Opcode: return true;
    case S::Apply: return ack.detail != 13;
    default: return false;
  }
}

// Why a pass ended without the body applied, and what that says about the controller's state.
struct PassFailure {
  std::string text;
  bool slow = false;     // the link or the controller cannot be trusted to hold the partial body
  bool expired = false;  // the controller said it no longer holds this transfer id
};

// Runs one session over a link. run sends the frames chosen by start_pass, and a pass that fails
// goes through recover, which either prepares the next one or ends the transfer. The link, tuning
// and sink are held by reference and must outlive the engine.
class Engine {
 public:
  // delivered_ is sized from plan_, not from the parameter, which has been moved from by then.
  // This depends on plan_ being declared before delivered_.
  Engine(ConfigTransferLink& link, TransferPlan plan, const TransferTuning& tuning, TransferSink& sink)
      : link_(link), plan_(std::move(plan)), tuning_(tuning), sink_(sink), delivered_(plan_.frames.size(), 0),
        backoff_(tuning.initial_backoff) {}

  async::Task<Result<TransferOutcome, CoreError>> run() {
    auto log = ble::ble_log(kTarget);
    for (;;) {
      start_pass();
      std::optional<PassFailure> failed;
      bool committed = false;
      for (std::size_t k = 0; k < indices_.size(); ++k) {
        const std::size_t idx = indices_[k];
        if (k > 0) co_await link_.sleep(tuning_.inter_frame_delay);
        const std::uint64_t t0 = link_.elapsed_ms();
        const PlannedFrame& frame = plan_.frames[idx];
        auto written = co_await link_.write_frame(frame.bytes);
        if (!written) {
          // Timed even on failure, because how long the write took helps decide below whether the
          // link can still be used.
          const std::uint64_t took = sat_sub(link_.elapsed_ms(), t0);
          const std::string reason = written.error().error.message();
          emit(transfer_event::WriteFailed{reason, idx, plan_.frames.size(), took, delivered_bytes(), plan_.total_len});
          // A slow failure or a lost link forces a reconnect and a full restart. A quick failure
          // on a live link keeps the delivery marks, so the next pass may send just what is
          // missing.
          failed = PassFailure{reason, took >= kSlowWriteMs || written.error().link_lost, false};
          break;
        }
        // Set after the write succeeded, so a frame whose write failed counts as missing and is
        // sent again on a resume.
        delivered_[idx] = 1;
        last_write_ = link_.elapsed_ms();
        ++writes_;
        emit(transfer_event::FrameSent{idx, plan_.frames.size(), frame.bytes.size(), delivered_bytes(),
                                       plan_.total_len});
        if (frame.kind == kFrameKindCommit) {
          emit(transfer_event::Committed{plan_.transfer_id});
          committed = true;
          break;
        }
        // A brief look between frames catches an early rejection, which saves sending the rest of
        // a body the controller has already turned down. No answer is the normal case here.
        auto ack = co_await link_.poll_ack();
        if (!ack) continue;
        // After a restart under a new id, an answer to the earlier session can still be queued.
        // Acting on it would fail a healthy pass.
        if (ack->transfer_id != plan_.transfer_id) {
          log->debug("ignoring an ACK from an abandoned session{}{}", ble::field("ack_transfer_id", ack->transfer_id),
                     ble::field("transfer_id", plan_.transfer_id));
          continue;
        }
        const std::string text = transfer_ack_text(ack->status, ack->detail);
        if (is_terminal(*ack)) co_return fail(ble_text("controller rejected the transfer mid-session: " + text));
        // Not final, so the pass is given up and recover takes over. A TransferId status also
        // marks the session as expired, which rules out a resume.
        failed = PassFailure{text, false, ack->status == protocol::AckStatus::TransferId};
        break;
      }
      (void)committed;
      // Reached without a failure just after COMMIT, since that is the last frame of the plan. The
      // answer awaited now is the verdict on the whole body.
      if (!failed) {
        auto ack = co_await link_.wait_ack(tuning_.ack_timeout);
        if (!ack) {
          // Silence after COMMIT leaves the controller's state unknown, so it is marked slow and
          // leads to a reconnect and a full session.
          failed = PassFailure{ack.error().message(), true, false};
        } else if (ack->transfer_id != plan_.transfer_id) {
          // Between frames a foreign id is skipped, but here it takes the place of the verdict, so
          // the pass fails and the link is set up again.
          failed = PassFailure{"the controller answered for transfer " + std::to_string(ack->transfer_id) +
                                   " while this session is " + std::to_string(plan_.transfer_id),
                               true, false};
        } else if (ack->status == protocol::AckStatus::Ok) {
          // writes_ runs across passes and includes repeats: with ten frames, a pass that stops
          // after four and a resume of six give 10, while a full restart would give 14.
          co_return TransferOutcome{writes_, *ack, pass_, plan_.transfer_id, mode_.resume};
        } else {
          const std::string text = transfer_ack_text(ack->status, ack->detail);
          if (is_terminal(*ack))
            co_return fail(ble_text("controller rejected the transfer: " + text +
                                    ". The body reached it intact, so retrying changes nothing — fix the payload."));
          failed = PassFailure{text, false, ack->status == protocol::AckStatus::TransferId};
        }
      }
      // An empty result means another pass is due; an error means the passes are used up.
      if (auto gave_up = co_await recover(*failed)) co_return fail(std::move(*gave_up));
    }
  }

 private:
  // Stops at 0 because an unsigned difference would wrap to a huge value, which would pass for a
  // very long idle time or a slow write.
  static std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

  void emit(TransferEvent event) {
    if (sink_) sink_(event);
  }

  // BEGIN and COMMIT carry no body bytes, so progress stays at 0 after BEGIN and does not move on
  // COMMIT.
  std::uint32_t delivered_bytes() const {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < plan_.frames.size(); ++i)
      if (delivered_[i] && plan_.frames[i].kind == kFrameKindData) sum += plan_.frames[i].length;
    return sum;
  }

  std::size_t delivered_frames() const { return static_cast<std::size_t>(std::count(delivered_.begin(), delivered_.end(), 1)); }

  bool all_delivered() const { return delivered_frames() == plan_.frames.size(); }

  // Chooses between resuming and starting over, then lists the frame indices to send in ascending
  // order. BEGIN therefore leads a full pass and COMMIT closes either kind.
  void start_pass() {
    ++pass_;
    idle_at_start_.reset();
    if (last_write_) idle_at_start_ = sat_sub(link_.elapsed_ms(), *last_write_);
    // Resuming needs a delivered BEGIN, a missing frame and a recent last write, since the
    // controller drops a partial body after some silence. With a window of 5000 ms, an idle time
    // of 4999 resumes and 5000 starts over. last_write_ is tested before the idle time is read
    // because the two are set together.
    const bool resume = !force_full_ && delivered_[0] && !all_delivered() && last_write_ &&
                        *idle_at_start_ < static_cast<std::uint64_t>(tuning_.resume_window.count());
    indices_.clear();
    if (resume) {
      mode_ = ResumeMode{true, delivered_bytes()};
      // COMMIT is written after the other frames, so whenever anything is missing COMMIT is
      // missing too, and a resumed pass still ends with it.
      for (std::size_t i = 0; i < plan_.frames.size(); ++i)
        if (!delivered_[i]) indices_.push_back(i);
    } else {
      mode_ = ResumeMode{false, 0};
      if (pass_ >= 2) {
        // A restart gets the next id so that late answers to the old session can be told apart.
        // Byte 1 of the planned frames is rewritten to match; the first pass keeps the id that was
        // planned.
        plan_.transfer_id = static_cast<std::uint8_t>(plan_.transfer_id + 1);
        for (auto& f : plan_.frames) f.bytes[1] = plan_.transfer_id;
      }
      std::fill(delivered_.begin(), delivered_.end(), 0);
      for (std::size_t i = 0; i < plan_.frames.size(); ++i) indices_.push_back(i);
    }
    // The demand for a full session holds for one pass. The next failure has to raise it again.
    force_full_ = false;
    emit(transfer_event::PassStarted{pass_, tuning_.max_passes, plan_.transfer_id, mode_, indices_.size()});
  }

  // Records the failure and gets ready for the next pass; the give-up error once the passes are spent.
  async::Task<std::optional<CoreError>> recover(const PassFailure& failure) {
    auto log = ble::ble_log(kTarget);
    last_failure_ = failure.text;
    if (failure.expired) {
      emit(transfer_event::DeviceDroppedTransfer{idle_at_start_.value_or(0), delivered_bytes(), plan_.total_len});
      // The controller holds nothing to continue, so sending just the missing frames would go to a
      // session it does not know.
      force_full_ = true;
    }
    if (failure.slow) force_full_ = true;
    // Tested before any reconnect or delay, so the last failure is reported without further
    // waiting. Passes count from 1: with a limit of 3, the third failure ends the transfer.
    if (pass_ >= tuning_.max_passes) {
      const std::size_t n = plan_.frames.size();
      co_return ble_text("config transfer " + std::to_string(plan_.transfer_id) + " gave up after " +
                         std::to_string(pass_) + " passes: " + last_failure_ + ". " +
                         std::to_string(delivered_frames()) + "/" + std::to_string(n) + " frames (" +
                         std::to_string(delivered_bytes()) + "/" + std::to_string(plan_.total_len) +
                         " body bytes) reached the controller. It discards a partial body after " +
                         std::to_string(kPartialBodyLifetimeMs) +
                         " ms of silence, so a fresh attempt restarts from BEGIN and costs all " + std::to_string(n) +
                         " frames.");
    }
    // Follows the same conditions as start_pass, so that the action reported fits the pass that
    // comes next. An immediate resume has no delay, as waiting would use up the resume window.
    RecoveryAction action = RecoveryAction::ResumeNow;
    if (force_full_) {
      action = RecoveryAction::Reconnect;
    } else if (!delivered_[0] || all_delivered() || !last_write_ ||
               sat_sub(link_.elapsed_ms(), *last_write_) >= static_cast<std::uint64_t>(tuning_.resume_window.count())) {
      action = RecoveryAction::Backoff;
    }
    const auto delay = action == RecoveryAction::ResumeNow ? std::chrono::milliseconds(0) : backoff_;
    emit(transfer_event::Recovering{delay, tuning_.max_passes - pass_, action});
    if (action == RecoveryAction::Reconnect) {
      // A failed reconnect is not fatal. If the link is really down, the next pass fails on its
      // first write and comes back here, using up one pass.
      if (auto e = co_await link_.reconnect())
        log->warn("config transfer reconnect failed; retrying the pass anyway{}", ble::field("error", e->message()));
    }
    if (delay.count() > 0) {
      co_await link_.sleep(delay);
      // Grows after a real delay, so immediate resumes leave it alone. Starting at 200 ms with a
      // cap of 1000, the waits are 200, 400, 800, 1000.
      backoff_ = std::min(backoff_ * 2, tuning_.max_backoff);
    }
    co_return std::nullopt;
  }

  ConfigTransferLink& link_;
  TransferPlan plan_;
  const TransferTuning& tuning_;
  TransferSink& sink_;
  // One mark per planned frame, 1 once its write succeeded. A full pass clears them and a resume
  // builds on them.
  std::vector<std::uint8_t> delivered_;
  std::uint32_t pass_ = 0;
  // Link time of the latest successful write, empty until there is one. It survives the change of
  // passes, because the idle time is measured from it.
  std::optional<std::uint64_t> last_write_;
  std::optional<std::uint64_t> idle_at_start_;
  std::uint32_t writes_ = 0;
  bool force_full_ = false;
  std::chrono::milliseconds backoff_;
  std::string last_failure_;
  std::vector<std::size_t> indices_;
  ResumeMode mode_;
};

// --- the BLE link ------------------------------------------------------------------------------------

const ble::Uuid& service_uuid() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kVendorServiceIndex);
  return u;
}
const ble::Uuid& transfer_uuid() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kConfigTransferIndex);
  return u;
}

std::optional<platform::ble::Characteristic> find_char(const platform::ble::Peripheral& p, const ble::Uuid& service,
                                                       const ble::Uuid& uuid) {
  for (const auto& c : p.characteristics())
    if (c.service == service && c.uuid == uuid) return c;
  return std::nullopt;
}

// The test clock shrinks real waits; the engine keeps reasoning in nominal milliseconds.
double time_scale() {
  // 1000 seconds are 1e12 nanoseconds, so this is the ratio of scaled to nominal time: if the
  // clock shrinks them to 10 seconds, the result is 0.01. The long span keeps rounding small.
  return static_cast<double>(ble::scaled(std::chrono::seconds(1000)).count()) / 1e12;
}

// Implements the link over one peripheral and its notification stream. The stream can be empty,
// after the link ended or a reconnect failed; waiting for an answer then reports none at once, and
// a successful reconnect puts a new stream in place.
class BleTransferLink final : public ConfigTransferLink {
 public:
  BleTransferLink(ble::PeripheralHandle peripheral, platform::ble::Characteristic characteristic,
                  std::unique_ptr<platform::ble::NotificationStream> stream)
      : start_(std::chrono::steady_clock::now()), peripheral_(std::move(peripheral)), char_(std::move(characteristic)),
        stream_(std::move(stream)), scale_(time_scale()) {}

  async::Task<Result<void, FrameWriteFailure>> write_frame(std::span<const std::uint8_t> bytes) override {
    // The write takes ownership of its bytes, while the plan must keep the frame for a possible
    // later pass, hence the copy.
    std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
    auto r = co_await async::with_timeout(
        peripheral_->write(char_, std::move(value), platform::ble::WriteType::WithResponse),
        ble::scaled(kTransferWriteTimeout));
    // A timed-out write is reported as a lost link without asking the peripheral, which might not
    // answer either.
    if (!r)
      co_return fail(FrameWriteFailure{
          ble_text("write timed out after " + std::to_string(kTransferWriteTimeout.count()) + "ms"), true});
    if (*r) co_return Result<void, FrameWriteFailure>{};
    FrameWriteFailure failure{ble_text("write failed: " + r->error().text()), false};
    auto connected = co_await async::with_timeout(peripheral_->is_connected(), ble::scaled(ble::kConnectedCheckTimeout));
    // A check that times out, fails or says no counts as lost. Just a clear yes leaves the link
    // usable for a resume.
    failure.link_lost = !connected || !*connected || !**connected;
    co_return fail(std::move(failure));
  }

  async::Task<std::optional<protocol::TransferAck>> poll_ack() override {
    // Long enough to pick up an answer that is already queued without slowing the frames down. It
    // is a real millisecond, not a scaled one.
    auto ack = co_await next_ack(std::chrono::milliseconds(1));
    co_return ack;
  }

  async::Task<Result<protocol::TransferAck, CoreError>> wait_ack(std::chrono::milliseconds limit) override {
    auto ack = co_await next_ack(std::chrono::duration_cast<std::chrono::milliseconds>(ble::scaled(limit)));
    // The message names the nominal limit, not the scaled time that was really waited.
    if (!ack) co_return fail(no_ack_error(limit));
    co_return *ack;
  }

  // Rebuilds what a new connection loses, in order: connection, settle time, security claim,
  // characteristic, subscription. An error part way leaves the stream empty.
  async::Task<std::optional<CoreError>> reconnect() override {
    auto log = ble::ble_log(kTarget);
    stream_.reset();
    co_await ble::disconnect_peripheral(peripheral_);
    if (auto e = co_await ble::connect_peripheral(peripheral_, kReconnectAttempts)) co_return e;
    co_await sleep_real(ble::scaled(kReconnectSettle));
    log->debug("claim: writing 'S' to Controller security control");
    std::vector<std::uint8_t> claim(1, std::uint8_t('S'));
    auto claimed = co_await ble::security_control_write(peripheral_, std::move(claim));
    // In spite of its name, a set value here is the error of the security write; success leaves it
    // empty.
    if (claimed) {
      std::string text = claimed->message();
      text += ". Open the controller's pairing window (button or `linkopen`) and try again";
      co_return CoreError(CoreError::Pairing{std::move(text)});
    }
    co_await sleep_real(ble::scaled(kClaimSettle));
    log->debug("claim: the controller answered the security write with ATT success");
    // Looked up again because the stored characteristic belongs to the previous connection.
    auto c = find_char(*peripheral_, service_uuid(), transfer_uuid());
    if (!c) co_return ble_text("Controller config-transfer characteristic not found");
    char_ = *c;
    auto sub = co_await async::with_timeout(peripheral_->subscribe(char_), ble::scaled(ble::kGattTimeout));
    if (!sub) co_return ble_text("notification stream failed: subscribe timed out");
    if (!*sub) co_return ble_text("re-subscribe failed: " + sub->error().text());
    stream_ = std::move(sub->value());
    co_return std::nullopt;
  }

  async::Task<void> sleep(std::chrono::milliseconds duration) override { co_await sleep_real(ble::scaled(duration)); }

  std::uint64_t elapsed_ms() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    // Dividing by the scale gives nominal time: at 0.01, 50 real milliseconds count as 5000. The
    // engine can then compare it directly with its tuning values.
    return static_cast<std::uint64_t>(std::chrono::duration<double, std::milli>(real).count() / scale_);
  }

 private:
  static async::Task<void> sleep_real(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // The first notification within `limit` that decodes as an acknowledgement.
  async::Task<std::optional<protocol::TransferAck>> next_ack(std::chrono::steady_clock::duration limit) {
    if (!stream_) co_return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      // Keeps the timeout positive when the limit is tiny or has just run out, so a queued
      // notification still gets a chance to be read.
      if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
      auto next = co_await async::with_timeout(stream_->next(), left);
      if (!next) co_return std::nullopt;
      if (!*next) {
        stream_.reset();  // the link ended
        co_return std::nullopt;
      }
      if (auto ack = protocol::decode_transfer_ack(**next)) co_return *ack;
      // Needed because of the minimum wait above: a steady run of notifications that are not
      // acknowledgements would otherwise hold the loop past its limit.
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    }
  }

  std::chrono::steady_clock::time_point start_;
  ble::PeripheralHandle peripheral_;
  platform::ble::Characteristic char_;
  std::unique_ptr<platform::ble::NotificationStream> stream_;
  double scale_;
};

}  // namespace

CoreError no_ack_error(std::chrono::milliseconds limit) {
  // Whole seconds, with the rest cut off: 1500 ms reads as "1s".
  return ble_text("no config-transfer ACK within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
}

// Proves that the frames form one complete session before anything is sent: BEGIN first, COMMIT
// last, one id, one total length, and DATA that fills the body. The plan it returns keeps the
// frame order, which the engine relies on when it treats index 0 as BEGIN.
Result<TransferPlan, CoreError> transfer_frames_check(const protocol::FrameList& frames) {
  if (frames.size() < 2) return fail(plan_error("a session needs at least a BEGIN and a COMMIT"));
  auto total = check_begin(frames.front());
  if (!total) return fail(plan_error("first frame is not a BEGIN: " + total.error().debug()));
  auto commit_total = check_commit(frames.back());
  if (!commit_total) return fail(plan_error("last frame is not a COMMIT: " + commit_total.error().debug()));
  const std::uint8_t id = frames.front()[1];
  if (frames.back()[1] != id)
    return fail(plan_error("COMMIT carries transfer id " + std::to_string(frames.back()[1]) + " but BEGIN carries " +
                           std::to_string(id)));
  if (*commit_total != *total)
    return fail(plan_error("COMMIT total_len " + std::to_string(*commit_total) + " disagrees with BEGIN total_len " +
                           std::to_string(*total)));
  TransferPlan plan;
  plan.total_len = *total;
  plan.transfer_id = id;
  plan.frames.push_back(PlannedFrame{frames.front(), kFrameKindBegin, 0, 0});
  std::vector<bool> covered(*total, false);
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    // Frames are numbered from 1 in the messages, so the first DATA frame is frame 2.
    const std::string number = std::to_string(i + 1);
    auto data = protocol::decode_transfer_data(frames[i]);
    if (!data) return fail(plan_error("frame " + number + " is not a DATA frame: " + data.error().debug()));
    if (data->transfer_id != id)
      return fail(plan_error("frame " + number + " carries transfer id " + std::to_string(data->transfer_id) +
                             " but the session is " + std::to_string(id)));
    // `end` is exclusive: with a total of 100, 20 bytes at offset 80 end at 100 and fit, while 21
    // do not. The check also keeps the marking below inside `covered`.
    const std::size_t end = std::size_t(data->offset) + data->piece.size();
    if (end > *total)
      return fail(plan_error("frame " + number + " writes bytes " + std::to_string(data->offset) + ".." +
                             std::to_string(end) + ", past total_len " + std::to_string(*total)));
    for (std::size_t b = data->offset; b < end; ++b) covered[b] = true;
    plan.frames.push_back(PlannedFrame{frames[i], kFrameKindData, data->offset,
                                       static_cast<std::uint16_t>(data->piece.size())});
  }
  // DATA frames may come in any order, so gaps are looked for once they have all been marked. The
  // first uncovered byte is named; a BEGIN and COMMIT without DATA fail at byte 0.
  for (std::size_t b = 0; b < covered.size(); ++b)
    if (!covered[b])
      return fail(plan_error("DATA frames leave body byte " + std::to_string(b) + " uncovered; COMMIT would be rejected"));
  plan.frames.push_back(PlannedFrame{frames.back(), kFrameKindCommit, 0, 0});
  return plan;
}

async::Task<Result<TransferOutcome, CoreError>> run_config_transfer(ConfigTransferLink& link, TransferPlan plan,
                                                                    const TransferTuning& tuning, TransferSink& sink) {
  // The engine lives in this coroutine's frame and is awaited here, so the caller's link, tuning
  // and sink need to last just as long as this call.
  Engine engine(link, std::move(plan), tuning, sink);
  co_return co_await engine.run();
}

async::Task<Result<TransferOutcome, CoreError>> transfer_controller_config(ble::PeripheralHandle peripheral,
                                                                           TransferPlan plan,
                                                                           const TransferTuning& tuning,
                                                                           TransferSink& sink) {
  auto c = find_char(*peripheral, service_uuid(), transfer_uuid());
  if (!c) co_return fail(ble_text("Controller config-transfer characteristic not found"));
  // Subscribed before the engine writes BEGIN, so that answers to the first frames are not missed.
  auto sub = co_await async::with_timeout(peripheral->subscribe(*c), ble::scaled(ble::kGattTimeout));
  if (!sub) co_return fail(ble_text("notification stream failed: subscribe timed out"));
  if (!*sub) co_return fail(ble_text("subscribe to config-transfer failed: " + sub->error().text()));
  BleTransferLink link(peripheral, *c, std::move(sub->value()));
  auto result = co_await run_config_transfer(link, std::move(plan), tuning, sink);
  co_return result;  // the link (and with it the subscription) ends here
}

}  // namespace halvora::core::controller
