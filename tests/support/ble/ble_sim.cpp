// Private bus and BlueZ look-alike for tests; log capture.
#include "tests/support/ble/ble_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/spdlog.h>

#include "core/ble/log.hpp"

// Starts helper processes for BLE tests, talks to the simulator over D-Bus and records the BLE
// loggers' messages. Both helpers are spawned with pipes on their standard input and output, and a
// constructor returns only after the child has printed its first line. Holding the write end of
// the child's input keeps the simulator running, and closing it is the signal to stop. Control
// calls then go to the simulator's private bus, with structured values sent and returned as JSON
// text.
extern char** environ;

namespace halvora::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);  // only reached when the simulator is broken

// Starts argv with a pipe on its standard output (returned in *out_fd) and, when in_fd is given, a
// pipe on its standard input (the write end returned in *in_fd).
pid_t spawn(const std::vector<std::string>& argv, int* out_fd, int* in_fd) {
  int out[2], in[2];
  // Close-on-exec keeps these descriptors out of every child; only the dup2 copies on 0 and 1
  // survive the exec. If a child inherited a write end of an input pipe, closing ours would no
  // longer produce end of file there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // posix_spawnp returns the error number itself. On failure neither output parameter is written,
  // so the callers' initial -1 still means "nothing to close".
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  *out_fd = out[0];
  *in_fd = in[1];
  return pid;
}

// Reads one byte at a time, so nothing after the newline is consumed. The deadline covers the
// whole line, not each byte.
std::string read_line(int fd, const std::string& what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + " did not start in time");
    pollfd p{fd, POLLIN, 0};
    // A time-out and an interrupted poll both come back here; the loop works out the remaining
    // time again and decides. A closed pipe counts as ready, and the read below then returns 0.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error(what + " exited during start-up");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

BleSim::BleSim(const nlohmann::json& scenario) {
  static int counter = 0;
  scenario_path_ = (std::filesystem::temp_directory_path() /
                    ("halvora-ble-scenario-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json"))
                       .string();
  // The temporary stream is closed at the end of this statement, so the scenario is written out
  // before the child is started.
  std::ofstream(scenario_path_) << scenario.dump(2);
  // with-ble-sim runs a command that prints the bus address and then waits for our end of its
  // standard input to close: when this process ends, even by a crash, the bus and simulator stop.
  int out_fd = -1;
  try {
    pid_ = spawn({std::string(HALVORA_SOURCE_ROOT) + "/tools/with-ble-sim", scenario_path_, "--", "/bin/sh", "-c",
                  "echo \"$DBUS_SYSTEM_BUS_ADDRESS\"; exec cat >/dev/null"},
                 &out_fd, &stdin_fd_);
    address_ = read_line(out_fd, "the BlueZ simulator");
  } catch (...) {
    if (out_fd >= 0) ::close(out_fd);
    shut_down();
    std::error_code ec;
    std::filesystem::remove(scenario_path_, ec);  // no destructor runs after a throwing constructor
    throw;
  }
  ::close(out_fd);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

// The input must be closed before the wait: the child runs until it sees end of file, so waiting
// first would block forever. Resetting both members makes a second call harmless.
void BleSim::shut_down() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

BleSim::~BleSim() {
  shut_down();
  std::filesystem::remove(scenario_path_);
}

ScanningClient::ScanningClient(const BleSim& sim) {
  int out_fd = -1;
  // Outside the try block because a failed spawn leaves no process or descriptor to release.
  pid_ = spawn({"/usr/bin/python3", std::string(HALVORA_SOURCE_ROOT) + "/sim/bluez/scanning_client.py", "--bus",
                sim.address()},
               &out_fd, &stdin_fd_);
  std::string line;
  try {
    line = read_line(out_fd, "the other scanning client");
  } catch (...) {
    ::close(out_fd);
    stop();
    throw;
  }
  ::close(out_fd);
  if (line != "scanning") {
    stop();
    throw std::runtime_error("the other scanning client did not start discovery");
  }
}

ScanningClient::~ScanningClient() { stop(); }

void ScanningClient::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  // Clearing the pid afterwards matters: once reaped, the number may belong to another process,
  // which a second call would signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Opens a new connection for each call. Strings are appended first and the byte array last, so
// Notify sends two strings followed by bytes.
std::string BleSim::control(const std::string& method, const std::vector<std::string>& args,
                            const std::vector<std::uint8_t>* bytes) {
  auto conn = sdbus::createSessionBusConnectionWithAddress(address_);
  auto proxy = sdbus::createProxy(*conn, "app.halvora.BleSim", "/app/halvora/BleSim");
  auto call = proxy->createMethodCall("app.halvora.BleSim1", method);
  for (auto& a : args) call << a;
  if (bytes) call << *bytes;
  auto reply = proxy->callMethod(call);
  std::string out;
  // Only these two replies are read; other methods return an empty string. A new method with a
  // result must be added here.
  if (method == "Stats" || method == "DeviceState") reply >> out;
  return out;
}

nlohmann::json BleSim::stats() { return nlohmann::json::parse(control("Stats", {})); }

void BleSim::set_faults(const std::string& address, const nlohmann::json& faults) {
  control("SetFaults", {address, faults.dump()});
}

void BleSim::set_adapter_faults(const nlohmann::json& faults) { control("SetAdapterFaults", {faults.dump()}); }

void BleSim::add_device(const nlohmann::json& device) { control("AddDevice", {device.dump()}); }

void BleSim::remove_device(const std::string& address) { control("RemoveDevice", {address}); }

void BleSim::notify(const std::string& address, const std::string& characteristic,
                    const std::vector<std::uint8_t>& value) {
  control("Notify", {address, characteristic}, &value);
}

nlohmann::json BleSim::device_state(const std::string& address) {
  return nlohmann::json::parse(control("DeviceState", {address}));
}

void BleSim::set_device_state(const std::string& address, const nlohmann::json& changes) {
  control("SetDeviceState", {address, changes.dump()});
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() const {
    std::lock_guard lk(m);
    return lines;
  }

 protected:
  // Stores the bare message without the logger's pattern, copied because the payload is only a
  // view.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(m);
    lines.emplace_back(msg.payload.begin(), msg.payload.end());
  }

 private:
  // Separate from the base class's lock, which snapshot() does not take.
  mutable std::mutex m;
  std::vector<std::string> lines;

 public:
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  for (const char* target : {core::ble::kScannerTarget, core::ble::kConnectionTarget, core::ble::kCommandsTarget}) {
    auto log = core::ble::ble_log(target);
    log->sinks().push_back(sink_);
    // Saved in target order, which the destructor's index relies on. Overlapping captures must end
    // in reverse order: if the outer saved info and the inner debug, ending the outer first leaves
    // the logger at debug.
    levels_.push_back(log->level());
    log->set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  std::size_t i = 0;
  for (const char* target : {core::ble::kScannerTarget, core::ble::kConnectionTarget, core::ble::kCommandsTarget}) {
    auto log = core::ble::ble_log(target);
    std::erase(log->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    log->set_level(static_cast<spdlog::level::level_enum>(levels_[i++]));
  }
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

// Counts lines, not occurrences: a line holding the text twice adds one, and an empty text matches
// every line.
std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

nlohmann::json sensor(const std::string& address, std::uint32_t serial, nlohmann::json advert) {
  // The argument replaces a "serial" already in the advert.
  advert["serial"] = serial;
  return {{"address", address}, {"name", "Halvora sensor"}, {"advert", advert}};
}

nlohmann::json controller(const std::string& address, std::uint32_t serial, nlohmann::json extra) {
  nlohmann::json spec = {{"kind", "controller"}, {"address", address}, {"serial", serial}};
  // Here the extra keys win: serial 5 with {"serial": 7} gives 7. Nested objects are replaced
  // whole, not merged.
  spec.update(extra);
  return spec;
}

}  // namespace halvora::test
