// The desktop's side of the BLE service and the set-up: the status rule, event forwarding with its
// lag report, the device list's JSON, the pairing key setting, the hidden-launch rule and the
// background-service reconciliation.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/async/timeout.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/service.hpp"
#include "desktop/app_events.hpp"
#include "desktop/ble_devices.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/ble_status.hpp"
#include "desktop/confirm.hpp"
#include "desktop/history_guard.hpp"
#include "desktop/pairing_key.hpp"
#include "desktop/setup.hpp"
#include "platform/ble/bluez_central.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/unit/async/test_support.hpp"
#include "tests/unit/desktop/invoke_fixture.hpp"

namespace halvora::desktop {
// An empty type is enough because the status rule asks only whether the slot is filled. It sits
// outside the unnamed namespace so that it is the same type the service state's live_monitor
// points to.
struct LiveMonitorSlot {};
}  // namespace halvora::desktop

namespace halvora::desktop {
namespace {

namespace ble = core::ble;

// A data folder of its own for the test, pointed at by XDG_DATA_HOME.
class TempHome {
 public:
  // The folder member is constructed before this body runs, so its path is valid here. Create a
  // TempHome before anything that looks up the data folder and before runtime threads start, since
  // changing the environment while another thread reads it is a race.
  TempHome() { ::setenv("XDG_DATA_HOME", folder_.c_str(), 1); }
  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  halvora::test::TempFolder folder_{"ble-setup"};
};

// A Bluetooth stack with one adapter that nothing here uses, and one with none.
class IdleAdapter final : public platform::ble::Adapter {
 public:
  std::string id() const override { return "hci0"; }
  // Fails instead of returning a silent stream, so code that subscribes gets an answer at once.
  // Scans succeed and find no peripherals.
  platform::ble::Task<platform::ble::BleResult<std::unique_ptr<platform::ble::EventStream>>> events() override {
    co_return fail(platform::ble::BleError{"test", "no events"});
  }
  platform::ble::Task<platform::ble::BleStatus> start_scan(const platform::ble::ScanFilter&) override { co_return platform::ble::BleStatus{}; }
  platform::ble::Task<platform::ble::BleStatus> stop_scan() override { co_return platform::ble::BleStatus{}; }
  platform::ble::Task<platform::ble::BleResult<std::vector<std::shared_ptr<platform::ble::Peripheral>>>> peripherals()
      override {
    co_return std::vector<std::shared_ptr<platform::ble::Peripheral>>{};
  }
};

class OneAdapter final : public platform::ble::Manager {
 public:
  // Builds a new adapter per call; what the tests rely on is that the list is not empty, which the
  // probe reports as Present.
  platform::ble::Task<platform::ble::BleResult<std::vector<std::shared_ptr<platform::ble::Adapter>>>> adapters()
      override {
    co_return std::vector<std::shared_ptr<platform::ble::Adapter>>{std::make_shared<IdleAdapter>()};
  }
};

class NoAdapters final : public platform::ble::Manager {
 public:
  // Success with an empty list, not an error: this is how a computer without an adapter answers,
  // and the probe turns it into Absent.
  platform::ble::Task<platform::ble::BleResult<std::vector<std::shared_ptr<platform::ble::Adapter>>>> adapters()
      override {
    co_return std::vector<std::shared_ptr<platform::ble::Adapter>>{};
  }
};

// Puts a Bluetooth stack in place for one test, and BlueZ and an unknown adapter back after it.
class StackInPlace {
 public:
  // The factory is process-wide, so it affects any service or probe in the test until the
  // destructor runs. A test may set another factory meanwhile; the destructor puts BlueZ back all
  // the same.
  explicit StackInPlace(core::ble::ManagerFactory factory) { core::ble::set_central_manager_factory(std::move(factory)); }
  // Both have to be reset. A remembered "absent" left behind would turn the "idle" that later
  // tests expect into "no-adapter".
  ~StackInPlace() {
    core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });
    note_adapter_presence(AdapterPresence::Unknown);
  }
};

// --- status rule ----------------------------------------------------------------------------------

class StatusRule : public ::testing::Test {
 protected:
  // Runs the status coroutine to its end on the runtime and hands back its result, so the tests
  // can read it like a plain call.
  core::BleStatus status() { return async::test::run(rt_, scanner_status(state_)); }
  // Puts a real service's handle into the state by hand, without the start-up path and its
  // announcements. The first dereference of try_lock opens the guard and the second reaches the
  // value; this relies on nothing else holding the lock, which is true between status calls.
  void start_service(ble::ScanState scan) {
    auto service = ble::create_ble_service(core::BleServiceConfig{});
    **service.handle.scan_state->try_lock() = scan;
    // The fixture and the state share one handle, so a later change to its scan state or syncing
    // set is seen by the next status call.
    handle_ = std::make_shared<ble::BleServiceHandle>(service.handle);
    **state_.ble_service->try_lock() = handle_;
  }
  // Needs start_service first, since handle_ is null until then.
  void syncing(std::uint64_t serial) { (*handle_->syncing_serials->try_lock())->insert(serial); }
  void live_monitor() { **state_.live_monitor->try_lock() = std::make_shared<LiveMonitorSlot>(); }

  // Declared first so that the data folder is set before the runtime and the state are created,
  // and destroyed last, after both have gone.
  TempHome home_;
  async::Runtime rt_{2, 2};
  ServiceState state_ = ServiceState::create();
  std::shared_ptr<ble::BleServiceHandle> handle_;
};

// With no handle in the state the word is "disabled"; afterwards the scan state supplies the word
// and, for syncing, the serial 42.
TEST_F(StatusRule, DisabledBeforeStartThenTheScannerWord) {
  EXPECT_EQ(status(), (core::BleStatus{"disabled", std::nullopt}));
  start_service({ble::ScanState::Kind::Idle});
  EXPECT_EQ(status(), (core::BleStatus{"idle", std::nullopt}));
  **handle_->scan_state->try_lock() = ble::ScanState{ble::ScanState::Kind::Syncing, 42};
  EXPECT_EQ(status(), (core::BleStatus{"syncing", 42}));
}

// The scan state stays Idle, so the serial set alone yields "syncing", ahead of two conditions
// that would each give "busy". 3791650817 is 0xE2000001 in decimal.
TEST_F(StatusRule, SyncingWinsOverTheLiveMonitorAndAHeldRadio) {
  start_service({ble::ScanState::Kind::Idle});
  syncing(0xE2000001);
  live_monitor();
  // The permit needs a name: a discarded temporary would give the radio back before status looks.
  auto permit = state_.radio_permits->try_acquire();
  EXPECT_EQ(status(), (core::BleStatus{"syncing", 3791650817}));
}

TEST_F(StatusRule, LiveMonitorIsBusyEvenWithTheRadioFree) {
  start_service({ble::ScanState::Kind::Idle});
  live_monitor();
  EXPECT_EQ(status(), (core::BleStatus{"busy", std::nullopt}));
}

TEST_F(StatusRule, HeldRadioIsBusyUnlessScanning) {
  start_service({ble::ScanState::Kind::Idle});
  {
    // The inner scope ends the hold, and the next check sees "idle" again, so "busy" comes from
    // the permit itself and is not remembered.
    auto permit = state_.radio_permits->try_acquire();
    EXPECT_EQ(status(), (core::BleStatus{"busy", std::nullopt}));
  }
  EXPECT_EQ(status().status, "idle");
  // The lock file held by someone else (another process) counts the same.
  auto file = ble::lock_lease_file(home_.dir() / "app.halvora.desktop" / ble::kLeaseFileName, std::nullopt);
  // Without this lock the next check would see a free radio. The lease is held while file lives,
  // so the last check shows "scanning" winning over a radio that is still held.
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(status().status, "busy");
  **handle_->scan_state->try_lock() = ble::ScanState{ble::ScanState::Kind::Scanning};
  EXPECT_EQ(status().status, "scanning");
}

TEST_F(StatusRule, NoAdapterOnlyWhenTheRadioIsFreeAndNothingRuns) {
  StackInPlace stack([] { return std::make_shared<NoAdapters>(); });
  start_service({ble::ScanState::Kind::Idle});
  EXPECT_EQ(status().status, "idle");  // not looked at yet: not claimed missing
  // Status reads the remembered presence and does not look for itself, so the probe has to run
  // before "no-adapter" can appear.
  EXPECT_EQ(async::test::run(rt_, probe_adapter_presence()), AdapterPresence::Absent);
  EXPECT_EQ(status(), (core::BleStatus{"no-adapter", std::nullopt}));
  {
    // From here on each stronger condition is laid over the known absence in turn: held radio,
    // scanning, then a syncing serial. The scan state goes back to Idle before the serial is
    // added, so that the serial is what decides.
    auto permit = state_.radio_permits->try_acquire();
    EXPECT_EQ(status().status, "busy");
  }
  **handle_->scan_state->try_lock() = ble::ScanState{ble::ScanState::Kind::Scanning};
  EXPECT_EQ(status().status, "scanning");
  **handle_->scan_state->try_lock() = ble::ScanState{ble::ScanState::Kind::Idle};
  syncing(0xE2000001);
  EXPECT_EQ(status().status, "syncing");
  (*handle_->syncing_serials->try_lock())->clear();
  // Replacing the factory changes nothing by itself; the second probe updates the remembered
  // presence, and then "idle" returns.
  core::ble::set_central_manager_factory([] { return std::make_shared<OneAdapter>(); });
  EXPECT_EQ(async::test::run(rt_, probe_adapter_presence()), AdapterPresence::Present);
  EXPECT_EQ(status().status, "idle");
}

TEST_F(StatusRule, HistoryGuardRefusesOnlyTheSyncingSerial) {
  // Before the service starts nothing can be syncing.
  EXPECT_EQ(async::test::run(rt_, ensure_history_not_persisting(state_, 0xE2000001)), std::nullopt);
  start_service({ble::ScanState::Kind::Idle});
  // nullopt means maintenance may go ahead. With E2000001 syncing, that serial is refused while
  // E2000002 still passes.
  syncing(0xE2000001);
  EXPECT_EQ(async::test::run(rt_, ensure_history_not_persisting(state_, 0xE2000001)),
            std::optional<std::string>("device maintenance is unavailable until historical data persistence finishes"));
  EXPECT_EQ(async::test::run(rt_, ensure_history_not_persisting(state_, 0xE2000002)), std::nullopt);
}

// --- forwarding -------------------------------------------------------------------------------------

TEST(ForwardedEvents, NamesPayloadsAndStatusRefreshes) {
  // Fields left unset here do not appear in the payload: the discovery event carries five keys in
  // alphabetical order, with the serial as the decimal 2701131777.
  ble::DiscoveredDevice d;
  d.serial_number = 0xA1000001;
  d.hex_serial_number = "A1000001";
  d.firmware_version = "3.1.2";
  d.battery_level = 91;
  d.point_count = 42;
  struct Case {
    ble::BleEvent event;
    const char* name;  // nullptr: not forwarded
    const char* payload;
    bool refresh;
  };
  // Forwarding and refreshing are independent. Progress is forwarded without a refresh,
  // StatusChanged refreshes without being forwarded, and the start, completion or failure of a
  // sync does both.
  const Case cases[] = {
      {ble::event::Heartbeat{}, nullptr, "", false},
      {ble::event::DeviceDiscovered{d}, "ble-device-discovered",
       R"({"batteryLevel":91,"firmwareVersion":"3.1.2","hexSerialNumber":"A1000001","pointCount":42,"serialNumber":2701131777})",
       false},
      {ble::event::ScanWindowDone{3}, nullptr, "", false},
      {ble::event::SyncStarted{7}, "sync-started", R"({"serialNumber":7})", true},
      {ble::event::SyncProgress{7, 10, 20}, "sync-progress", R"({"received":10,"serialNumber":7,"total":20})", false},
      {ble::event::SyncComplete{7, 20}, "sync-complete", R"({"pointsSynced":20,"serialNumber":7})", true},
      {ble::event::SyncFailed{"link lost", 7}, "sync-failed", R"({"error":"link lost","serialNumber":7})", true},
      {ble::event::PersistenceDone{7, 20}, nullptr, "", false},
      {ble::event::StatusChanged{{ble::ScanState::Kind::Stopped}}, nullptr, "", true},
  };
  for (const auto& c : cases) {
    // The result is empty for events the page does not get; those rows are reported by variant
    // index because they have no name. The refresh flag is checked for both sorts.
    auto f = forwarded_event(c.event);
    if (c.name == nullptr) {
      EXPECT_FALSE(f) << c.event.index();
    } else {
      ASSERT_TRUE(f) << c.name;
      EXPECT_EQ(f->first, c.name);
      EXPECT_EQ(f->second.dump(), c.payload);
    }
    EXPECT_EQ(refreshes_status(c.event), c.refresh) << c.event.index();
  }
}

TEST(ForwardBleEvents, LaggingReceiverReportsTheLostAndForwardsTheRest) {
  TempHome home;
  async::Runtime rt(2, 2);
  auto sink = std::make_shared<testing::RecordingSink>();
  App app;
  app.runtime = &rt;
  app.state = ServiceState::create();
  app.events = sink;
  auto service = ble::create_ble_service(core::BleServiceConfig{});
  auto sender = service.handle.event_sender;
  // Subscribed before the events are sent, so that the receiver counts the overwritten ones as
  // lost to it.
  auto receiver = sender.subscribe();
  // 300 events before the forwarder reads any: the oldest 44 are gone.
  for (std::uint32_t i = 0; i < 300; ++i) sender.send(ble::event::SyncProgress{1, i, 300});
  { auto drop = std::move(service); }
  { auto drop = std::move(sender); }
  // Both sender handles were moved into temporaries and dropped, so the channel is closed. The
  // forwarder drains what is left and returns; a sender still alive would keep this call waiting.
  async::test::run(rt, forward_ble_events(app, std::move(receiver), std::nullopt));
  std::lock_guard lk(sink->m);
  // 300 sent less 44 lost leaves 256, numbered 44 to 299. The exact count also shows that neither
  // the lag nor the progress events put anything extra, such as a status announcement, into the
  // sink.
  ASSERT_EQ(sink->events.size(), 256u);
  EXPECT_EQ(sink->events.front().second["received"], 44);
  EXPECT_EQ(sink->events.back().second["received"], 299);
}

TEST(InitForegroundBle, PublishesTheServiceAndAnnouncesIdle) {
  TempHome home;
  StackInPlace stack([] { return std::make_shared<OneAdapter>(); });
  async::Runtime rt(2, 2);
  auto sink = std::make_shared<testing::RecordingSink>();
  App app;
  app.runtime = &rt;
  app.state = ServiceState::create();
  app.events = sink;
  async::test::run(rt, init_foreground_ble(app, std::nullopt));
  // The first dereference opens the lock's guard and the second gives the published handle, which
  // must not be null.
  ASSERT_TRUE(**app.state.ble_service->try_lock());
  auto config = app.state.service_config->try_lock();
  ASSERT_TRUE((**config).has_value());
  EXPECT_EQ((**config)->ingest->source, "ble-desktop");
  EXPECT_EQ((**config)->ingest->stall_timeout_secs, 8u);
  // Differs from default_ble_ingest_settings, where persisting is on; source and stall timeout
  // match those defaults.
  EXPECT_FALSE((**config)->ingest->persist_enabled);
  std::lock_guard lk(sink->m);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].first, "ble-status-changed");
  // The serial is written as an explicit null instead of being left out.
  EXPECT_EQ(sink->events[0].second.dump(), R"({"status":"idle","syncing_serial":null})");
}

// The started foreground service on a given Bluetooth stack, and the status words it announced.
class StartedService {
 public:
  // Members are initialised before this body runs, including sink_, although it is declared last.
  // The stack has to be in place before init_foreground_ble, whose first announcement depends on
  // the adapters it finds.
  explicit StartedService(core::ble::ManagerFactory stack) : stack_(std::move(stack)) {
    app.runtime = &rt;
    app.state = ServiceState::create();
    app.events = sink_;
    async::test::run(rt, init_foreground_ble(app, std::nullopt));
  }
  // Returns a copy made under the sink's lock, so a test can keep snapshots from different moments
  // while runtime threads go on adding. It expects each recorded event to carry a status word.
  std::vector<std::string> words() const {
    std::lock_guard lk(sink_->m);
    std::vector<std::string> out;
    for (auto& e : sink_->events) out.push_back(e.second["status"]);
    return out;
  }

  TempHome home;
  StackInPlace stack_;
  async::Runtime rt{2, 2};
  App app;

 private:
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

// A dialog that notes what was announced while its question was open, then answers as SCRIPTED.
class AskingDialog : public ConfirmationDialog {
 public:
  AskingDialog(std::shared_ptr<testing::ScriptedDialog> scripted, std::function<void()> while_open)
      : scripted_(std::move(scripted)), while_open_(std::move(while_open)) {}
  bool ask(const ConfirmRequest& r) override {
    // Called before the scripted answer is given, so a snapshot taken here shows what the page saw
    // while the question was open.
    while_open_();
    return scripted_->ask(r);
  }

 private:
  std::shared_ptr<testing::ScriptedDialog> scripted_;
  std::function<void()> while_open_;
};

// Radio work that the page starts is announced before it runs and the status as it stands after it:
// the page does not go on saying "idle" while its own pairing runs.
TEST(InitForegroundBle, PageStartedWorkIsAnnouncedBeforeAndAfter) {
  StartedService s([] { return std::make_shared<OneAdapter>(); });
  std::vector<std::string> seen_by_work;
  // The closure is a named local because a coroutine lambda reaches its captures through the
  // closure object, which must outlive the run. The snapshot inside shows what was announced
  // before the work began.
  auto work = [&]() -> async::Task<int> {
    seen_by_work = s.words();
    co_return 7;
  };
  // The work's own result, 7, passes through the wrapper unchanged.
  EXPECT_EQ(async::test::run(s.rt, with_status_announced(s.app, "busy", work())), 7);
  EXPECT_EQ(seen_by_work, (std::vector<std::string>{"idle", "busy"}));
  EXPECT_EQ(s.words(), (std::vector<std::string>{"idle", "busy", "idle"}));
}

// Radio work behind a question announces "busy" only once the person said yes: while the question is
// open, and after a cancel, the status stays as it stood; the page takes the yes's "busy" as the sign
// that the work began.
TEST(InitForegroundBle, QuestionedWorkIsAnnouncedOnlyAfterYes) {
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "answered yes" : "cancelled");
    StartedService s([] { return std::make_shared<OneAdapter>(); });
    auto dialog = std::make_shared<testing::ScriptedDialog>(yes);
    std::vector<std::string> before_answer;
    auto asking = std::make_shared<AskingDialog>(dialog, [&] { before_answer = s.words(); });
    // confirm_radio_work finds its dialog through the app, so it has to be set before the work
    // runs.
    s.app.dialogs = asking;
    std::vector<std::string> seen_by_work;
    auto work = [&]() -> async::Task<int> {
      // On yes this call itself announces "busy" before it returns, which is why the snapshot on
      // the next line already has the word.
      auto answer = co_await confirm_radio_work(s.app, "Reset Halvora sensor", "Reset?", "Reset sensor");
      seen_by_work = s.words();
      co_return answer ? 1 : 0;
    };
    // Unlike with_status_announced, this wrapper says nothing before the work and announces the
    // status after it. A cancel therefore gives "idle" twice: the start-up word and this closing
    // one.
    EXPECT_EQ(async::test::run(s.rt, with_status_refreshed(s.app, work())), yes ? 1 : 0);
    EXPECT_EQ(before_answer, (std::vector<std::string>{"idle"}));
    EXPECT_EQ(seen_by_work, yes ? (std::vector<std::string>{"idle", "busy"}) : (std::vector<std::string>{"idle"}));
    EXPECT_EQ(s.words(), yes ? (std::vector<std::string>{"idle", "busy", "idle"}) : (std::vector<std::string>{"idle", "idle"}));
  }
}

// A computer without an adapter says so from the first announcement on, and says "idle" once an
// adapter appears, without anyone asking.
TEST(InitForegroundBle, AnnouncesNoAdapterUntilOneAppears) {
  StartedService s([] { return std::make_shared<NoAdapters>(); });
  EXPECT_EQ(s.words(), (std::vector<std::string>{"no-adapter"}));
  core::ble::set_central_manager_factory([] { return std::make_shared<OneAdapter>(); });
  // Nothing here probes or asks for the status, so the second word has to come from the service's
  // own watching. The poll ends as soon as it arrives; after 30 seconds it gives up and the
  // comparison below fails with the words seen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.words().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.words(), (std::vector<std::string>{"no-adapter", "idle"}));
}

// --- device list ------------------------------------------------------------------------------------

TEST(DeviceList, EntryKeysAndNumberForms) {
  // Readings left unset are written as zeros, not omitted, and pair_status and co2 are among them.
  // vpd is written 0.0 while air_temp and humidity are 0, so the number forms differ by field.
  ble::DiscoveredDevice d;
  d.serial_number = 0xA1000001;
  d.hex_serial_number = "A1000001";
  d.firmware_version = "3.1.2";
  d.vpd = 0;
  d.lora_network_name = "CHIRPSTACK";
  d.lora_region_name = "EU868";
  d.peripheral_id = "C0:12:34:56:78:01";  // never reaches the page
  // The text fixes the key order, which is not alphabetical here, unlike the payload of the
  // forwarded discovery event.
  EXPECT_EQ(write_device_list_json(device_list_entries({d})),
            R"([{"serial_number":2701131777,"hex_serial_number":"A1000001","firmware_version":"3.1.2",)"
            R"("battery_level":0,"air_temp":0,"humidity":0,"vpd":0.0,"point_count":0,"pair_status":0,)"
            R"("lora_network_name":"CHIRPSTACK","lora_region_name":"EU868","lora_interval":0,"co2":0}])");
  EXPECT_EQ(write_device_list_json({}), "[]");
}

// --- pairing key ------------------------------------------------------------------------------------

TEST(PairingKey, FromTheConfiguredHexText) {
  // Mixed upper and lower case is accepted. Two digits make one byte, so 32 digits give 16 bytes:
  // the eleventh pair, 0A, is byte 10 and the last pair, 0F, is byte 15.
  auto key = parse_pairing_key("000102030405060708090A0b0c0d0e0F");
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 16u);
  EXPECT_EQ(key->data()[10], 0x0A);
  EXPECT_EQ(key->data()[15], 0x0F);
  struct Case {
    const char* text;
    const char* error;
  };
  // An empty setting has its own text, apart from a wrong length. The last row has the full 32
  // characters and differs only in its final g, so it passes the length check and fails on the
  // digit.
  for (const Case& c : {Case{"", kNoPairingKeyText},
                        Case{"0001", "the configured sensor pairing key must be 32 hexadecimal digits"},
                        Case{"000102030405060708090a0b0c0d0e0g", "the configured sensor pairing key must be hexadecimal digits only"}}) {
    auto r = parse_pairing_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

// --- hidden launch ------------------------------------------------------------------------------------

TEST(HiddenLaunch, ArgumentAndEnvironmentRules) {
  struct Case {
    std::vector<std::string> args;
    const char* launch_hidden;  // nullptr: unset
    const char* xpc;
    bool hidden;
  };
  // Matches are exact: the argument with a value or in another case does not count, nor does "1"
  // with a trailing space. The first row shows that the argument wins even when the environment
  // says "0".
  const Case cases[] = {
      {{"halvora", "--background"}, "0", nullptr, true},
      {{"halvora", "--background=1"}, nullptr, nullptr, false},
      {{"halvora", "--Background"}, nullptr, nullptr, false},
      {{"halvora"}, "1", nullptr, true},
      {{"halvora"}, "1 ", nullptr, false},
      {{"halvora"}, "01", nullptr, false},
      {{"halvora"}, "yes", nullptr, false},
      {{"halvora"}, nullptr, "app.halvora.desktop.login", true},
      {{"halvora"}, nullptr, "app.halvora.desktop.login2", false},
      {{"halvora"}, nullptr, "APP.HALVORA.DESKTOP.LOGIN", false},
      {{"halvora"}, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each row, so a value from the row before, or from the
    // shell that started the tests, cannot decide the outcome.
    if (c.launch_hidden) ::setenv(kLaunchHiddenEnv, c.launch_hidden, 1); else ::unsetenv(kLaunchHiddenEnv);
    if (c.xpc) ::setenv(kXpcServiceNameEnv, c.xpc, 1); else ::unsetenv(kXpcServiceNameEnv);
    EXPECT_EQ(is_hidden_launch(c.args), c.hidden) << c.args.back() << " " << (c.launch_hidden ? c.launch_hidden : "-")
                                                  << " " << (c.xpc ? c.xpc : "-");
  }
  ::unsetenv(kLaunchHiddenEnv);
  ::unsetenv(kXpcServiceNameEnv);
}

// --- reconciliation -----------------------------------------------------------------------------------

struct FakeBackground {
  explicit FakeBackground(std::filesystem::path d, bool login_fails_ = false)
      : dir(std::move(d)), login_fails(login_fails_) {}

  std::filesystem::path dir;
  bool login_fails = false;
  // The defaults describe a healthy daemon, registered and running; staging in these tests is
  // brought about through the files instead.
  bool run_value = true;
  bool running = true;
  // Actions and daemon queries are noted here in call order, while the path getters are not. A
  // comparison with this list therefore checks order and absence too.
  std::vector<std::string> calls;

  // The operations capture this, so the fake has to stay in place for as long as they are used.
  BackgroundServiceOps ops() {
    BackgroundServiceOps o;
    o.cleanup_legacy_daemon = [this] { calls.push_back("cleanup"); };
    o.register_login_item = [this]() -> Status {
      // Noted before the failure is returned, so a failed registration still appears in calls.
      calls.push_back("login");
      if (login_fails) return fail(std::string("cannot write the autostart entry"));
      return {};
    };
    o.daemon_disabled_marker_path = [this] { return Result<std::filesystem::path>(dir / "edge-daemon-disabled"); };
    o.edge_daemon_exe_path = [this] { return Result<std::filesystem::path>(dir / "bin" / "halvora-edge-daemon"); };
    o.background_services_version_path = [this] {
      return Result<std::filesystem::path>(dir / "background-services-version");
    };
    // Notes the call without writing the version file, so a test that wants a recorded version
    // must write it.
    o.record_background_services_version = [this]() -> Status {
      calls.push_back("record");
      return {};
    };
    o.run_value_exists = [this](const std::string& name) {
      // The queried name is kept in the entry, so asking for the wrong registration or process
      // fails the test.
      calls.push_back("run_value " + name);
      return run_value;
    };
    o.process_running = [this](const std::string& name) {
      calls.push_back("running " + name);
      return running;
    };
    o.stage_edge_daemon = [this]() -> Status {
      calls.push_back("stage");
      return {};
    };
    return o;
  }
  void write(const std::string& name, const std::string& text) {
    // Creates the parent first because names such as bin/halvora-edge-daemon lie in a subfolder.
    // Binary mode keeps "\r\n" and a stray 0xFF byte as given, and the temporary stream closes at
    // the end of its statement, before the reconciliation reads.
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
  }
};

TEST(Reconcile, DisabledDaemonOnlyKeepsTheVersionCurrent) {
  TempHome home;
  FakeBackground f(home.dir());
  f.write("edge-daemon-disabled", "disabled by user\n");
  // The line end is ignored when versions are compared, so this counts as current and nothing is
  // recorded. The marker file also keeps the daemon queries out of the list.
  f.write("background-services-version", "5.5.2\r\n");
  EXPECT_TRUE(reconcile_background_services(f.ops()).ok());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "login"}));

  // With the version missing but the marker still there, the version is recorded and nothing is
  // staged.
  std::filesystem::remove(home.dir() / "background-services-version");
  f.calls.clear();
  EXPECT_TRUE(reconcile_background_services(f.ops()).ok());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "login", "record"}));
}

TEST(Reconcile, HealthyDaemonChangesNothingAndAnOldVersionStages) {
  TempHome home;
  FakeBackground f(home.dir());
  // Two bytes are enough: the check wants the file to exist, and the fake never runs it.
  f.write("bin/halvora-edge-daemon", "#!");
  f.write("background-services-version", "5.5.2");
  EXPECT_TRUE(reconcile_background_services(f.ops()).ok());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "login", "run_value app.halvora.desktop.edge-daemon",
                                               "running halvora-edge-daemon"}));

  // A differing version leads to staging although the file is present and the daemon is registered
  // and running.
  f.write("background-services-version", "5.5.1");
  f.calls.clear();
  EXPECT_TRUE(reconcile_background_services(f.ops()).ok());
  EXPECT_EQ(f.calls.back(), "stage");
  // Invalid UTF-8 counts as no recorded version.
  f.write("background-services-version", "5.5.2\xff");
  EXPECT_EQ(read_background_services_version(f.ops()), std::nullopt);
}

TEST(Reconcile, LoginItemFailureStopsBeforeTheDaemonChecks) {
  TempHome home;
  FakeBackground f(home.dir(), /*login_fails=*/true);
  // The error text arrives unchanged, and the list ends at "login": no daemon query, recording or
  // staging follows.
  auto r = reconcile_background_services(f.ops());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot write the autostart entry");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "login"}));
}

// --- set-up ----------------------------------------------------------------------------------------------

// A shell that runs what the set-up hands to the main thread at once, and counts shows and hides.
class CountingShell : public ShellControl {
 public:
  // Runs the task on whichever thread calls, which may be a runtime thread; the show and hide
  // counters are atomic for that reason.
  bool dispatch_to_main(std::function<void()> task) override {
    task();
    return true;
  }
  void show_main_window() override { ++shown; }
  void hide_main_window() override { ++hidden; }
  void exit(int) override {}
  void message_dialog(const std::string&, const std::string&) override {}
  bool confirm_dialog(const ConfirmRequest&) override { return false; }
  std::optional<platform::tray::RgbaImage> default_window_icon() override { return std::nullopt; }
  std::atomic<int> shown{0}, hidden{0};
};

TEST(SetupApp, WindowStartsTheServiceAndTheScanListenerWithoutATray) {
  TempHome home;
  ::unsetenv(kLaunchHiddenEnv);
  ::unsetenv(kXpcServiceNameEnv);
  async::Runtime rt(2, 2);
  auto sink = std::make_shared<testing::RecordingSink>();
  // The hub passes events on to the sink, which the test reads. The app must hold the hub and not
  // the bare sink, because the scan listener is registered on the hub.
  auto hub = std::make_shared<AppEventHub>(sink);
  App app;
  app.runtime = &rt;
  app.state = ServiceState::create();
  app.events = hub;
  auto shell = std::make_shared<CountingShell>();
  StackInPlace stack([] { return std::make_shared<OneAdapter>(); });
  SetupOptions options;
  options.with_tray = false;
  // The --background argument asks for a hidden launch, hence one hide and no show.
  const std::vector<std::string> hidden_args{"halvora", "--background"};
  auto result = setup_app(app, shell, hidden_args, true, options);
  EXPECT_EQ(shell->hidden, 1);
  EXPECT_EQ(shell->shown, 0);
  EXPECT_FALSE(result.status_item);
  EXPECT_TRUE(result.scan_listener);

  // Polls for up to 30 seconds (3000 rounds of 10 ms) and accepts more events than asked for. The
  // inner scope releases the sink's lock before sleeping; otherwise the threads being waited for
  // could not record anything.
  auto wait_for = [&](const std::string& name, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lk(sink->m);
        std::size_t n = 0;
        for (auto& e : sink->events) n += e.first == name;
        if (n >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The first announcement has to be in before the adapter is taken away below, or start-up itself
  // could report "no-adapter" instead of "idle".
  ASSERT_TRUE(wait_for("ble-status-changed", 1));
  // The scan request reaches the listener; the adapter is gone, so the refresh fails and the status
  // is announced again: "scanning", then that there is no adapter.
  core::ble::set_central_manager_factory([] { return std::make_shared<NoAdapters>(); });
  hub->emit(kScanRequestedEvent, nullptr);
  // Three in total: the "idle" from start-up and the two that the scan request causes.
  ASSERT_TRUE(wait_for("ble-status-changed", 3));
  // Locked only after the last wait_for, which takes the same non-recursive mutex.
  std::lock_guard lk(sink->m);
  std::vector<std::string> words;
  for (auto& e : sink->events)
    if (e.first == "ble-status-changed") words.push_back(e.second["status"]);
  EXPECT_EQ(words, (std::vector<std::string>{"idle", "scanning", "no-adapter"}));
}

// A shell whose main thread is the test's own: what the set-up hands to the main thread waits in a
// queue until the test runs it.
class QueuedShell final : public CountingShell {
 public:
  // May be called from a runtime thread while the test waits, so the queue is guarded and the
  // waiter is woken.
  bool dispatch_to_main(std::function<void()> task) override {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }

  // Reports whether work is queued, without taking it. A limit of zero makes it a plain look at
  // the queue.
  bool wait_for_work(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return !queue_.empty(); });
  }
  void run_work() {
    // The queue is swapped out under the lock and run outside it, so a task may dispatch again
    // without deadlock; what it adds waits for the next run_work.
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lk(m_);
      work.swap(queue_);
    }
    for (auto& task : work) task();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
};

// The shell's set-up shows the window and returns while the reconciliation still runs (a slow one
// must not hold the window or the page back); the tray, the listener and the BLE start-up follow on
// the main thread once it has ended, after the same reconciliation steps as before.
TEST(SetupApp, StartSetupShowsTheWindowFirstAndFinishesOnTheMainThreadAfterTheReconciliation) {
  TempHome home;
  ::unsetenv(kLaunchHiddenEnv);
  ::unsetenv(kXpcServiceNameEnv);
  async::Runtime rt(2, 2);
  App app;
  app.runtime = &rt;
  app.state = ServiceState::create();
  app.events = std::make_shared<AppEventHub>(std::make_shared<testing::RecordingSink>());
  StackInPlace stack([] { return std::make_shared<OneAdapter>(); });

  FakeBackground f(home.dir());
  f.write("bin/halvora-edge-daemon", "#!");
  f.write("background-services-version", "5.5.2");
  // Two gates between the test and the reconciliation: entered says that the login step was
  // reached, release lets it go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  SetupOptions options;
  options.with_tray = false;
  options.reconcile = true;
  options.background = f.ops();
  // The original operation is captured before the assignment replaces it, so the wrapper can still
  // call it and "login" is noted as usual. entered may be set only once, so this step must run a
  // single time.
  options.background.register_login_item = [login = options.background.register_login_item, released, &entered] {
    entered.set_value();
    // The wait is bounded so that a test which fails before releasing does not leave the
    // reconciliation blocked for good.
    released.wait_for(std::chrono::seconds(10));  // the login item takes its time
    return login();
  };
  auto shell = std::make_shared<QueuedShell>();
  std::optional<SetupResult> result;
  const std::vector<std::string> args{"halvora"};
  start_setup(app, shell, args, true, std::move(options), [&](SetupResult r) { result.emplace(std::move(r)); });

  // Checked before the reconciliation is released, so the window cannot have waited for it.
  EXPECT_EQ(shell->shown, 1);
  // Makes the next check mean something: an empty queue proves nothing unless the reconciliation
  // is known to have started and to be held.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(shell->wait_for_work(std::chrono::milliseconds(0))) << "the set-up went on before the reconciliation ended";
  release.set_value();
  ASSERT_TRUE(shell->wait_for_work(std::chrono::seconds(10)));
  EXPECT_FALSE(result) << "the tray and the listener are set up on the main thread only";
  // Runs the rest of the set-up on this thread, which plays the main thread; the completion
  // callback fills result here.
  shell->run_work();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->scan_listener);
  EXPECT_FALSE(result->status_item);
  // The same four entries as for a healthy daemon when the reconciliation is called directly.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cleanup", "login", "run_value app.halvora.desktop.edge-daemon",
                                               "running halvora-edge-daemon"}));
  EXPECT_EQ(shell->hidden, 0);
}

// The listener of the set-up is held by the hub; it must not hold the hub in turn (through the App
// it keeps), or neither would ever go and what they hold (the tray and its thread) would outlive
// the application. Once the runtime's tasks are gone, dropping the last outside handle ends the hub
// although the listener is still registered.
TEST(SetupApp, TheScanListenerKeepsNoHubAlive) {
  TempHome home;
  ::unsetenv(kLaunchHiddenEnv);
  ::unsetenv(kXpcServiceNameEnv);
  auto sink = std::make_shared<testing::RecordingSink>();
  auto hub = std::make_shared<AppEventHub>(sink);
  // Watches the hub without keeping it alive.
  std::weak_ptr<AppEventHub> weak_hub = hub;
  // Declared outside the block so that the registered listener outlives the runtime and the App.
  SetupResult result;
  {
    async::Runtime rt(2, 2);
    App app;
    app.runtime = &rt;
    app.state = ServiceState::create();
    app.events = hub;
    SetupOptions options;
    options.with_tray = false;
    const std::vector<std::string> args{"halvora"};
    result = setup_app(app, std::make_shared<CountingShell>(), args, true, options);
    // Without a registered listener the expiry check below would pass without showing anything.
    ASSERT_TRUE(result.scan_listener);
    // Ends the tasks first, since they can hold copies of the App and through them the hub.
    rt.shutdown();
  }  // the runtime with its tasks, and the App, are gone
  // Drops the test's own handle, the last one outside; a hub still alive after this would be held
  // by the listener.
  hub.reset();
  EXPECT_TRUE(weak_hub.expired()) << "the scan listener keeps its own hub alive";
  // Shutting down has to work after the hub is gone, and it clears the listener.
  result.shutdown();
  EXPECT_FALSE(result.scan_listener);
}

}  // namespace
}  // namespace halvora::desktop
