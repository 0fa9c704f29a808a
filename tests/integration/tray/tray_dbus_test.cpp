// The tray as a tray host sees it: a private session bus, the tray built by the application's own
// code, and a Python host (sni_peer.py) that reads the menu, clicks and listens for changes.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "desktop/app_events.hpp"
#include "desktop/setup.hpp"
#include "desktop/tray.hpp"
#include "platform/ble/bluez_central.hpp"
#include "tests/support/ble/ble_sim.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/unit/tray/fakes.hpp"

namespace halvora::desktop {
namespace {

using nlohmann::json;
using test::RecordingShell;
using test::RecordingSink;
using Strings = std::vector<std::string>;

std::string read_line(FILE* f) {
  std::string line;
  char buf[4096];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      break;
    }
  }
  return line;
}

// A dbus-daemon of our own, stopped when the test ends.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* p = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
    if (p == nullptr) return;
    address_ = read_line(p);
    pid_ = std::atoi(read_line(p).c_str());
    pclose(p);
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0 && !address_.empty(); }

 private:
  std::string address_;
  int pid_ = 0;
};

std::string peer_command(const std::string& args) {
  const char* src = std::getenv("HALVORA_SOURCE_DIR");
  return std::string("/usr/bin/python3 ") + (src ? src : ".") + "/tests/integration/tray/sni_peer.py " + args;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// One answer of the host.
json peer(const std::string& args) {
  FILE* p = popen((peer_command(args) + " 2>&1").c_str(), "r");
  std::string out, line;
  while (!(line = read_line(p)).empty()) out += line;
  pclose(p);
  auto parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << args << ": " << out;
  return parsed;
}

// A host that keeps running and reports line by line; stopped when the test is done with it.
class PeerStream {
 public:
  explicit PeerStream(std::vector<std::string> args) {
    const char* src = std::getenv("HALVORA_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tests/integration/tray/sni_peer.py";
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    f_ = fdopen(fds[0], "r");
  }
  ~PeerStream() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (f_ != nullptr) fclose(f_);
  }
  json next() { return f_ ? json::parse(read_line(f_), nullptr, false) : json(); }

 private:
  pid_t pid_ = -1;
  FILE* f_ = nullptr;
};

EdgeDaemonOps running_daemon() {
  EdgeDaemonOps ops;
  ops.read_status = [] {
    edge::daemon::EdgeDaemonStatus s;
    s.installed = s.running = s.supported = true;
    s.platform = "linux";
    s.detail = "The app-owned edge daemon is running";
    return s;
  };
  ops.disable = [] {
    edge::daemon::EdgeDaemonStatus s;
    s.supported = true;
    s.platform = "linux";
    s.detail = "Not installed";
    return Result<edge::daemon::EdgeDaemonStatus>(s);
  };
  return ops;
}

class TrayOverDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running()) << "dbus-daemon did not start";
    hub_ = std::make_shared<AppEventHub>(web_);
    hub_->listen(kScanRequestedEvent, [this](const Json&) { ++scans_; });
    app_.events = hub_;
    app_.runtime = &runtime_;
  }
  void TearDown() override { runtime_.shutdown(); }

  TrayStatusItem build(EdgeDaemonOps ops = {}) {
    auto item = build_tray(app_, shell_, std::move(ops));
    EXPECT_TRUE(item) << (item ? "" : item.error());
    name_ = peer("find").get<std::string>();
    return item ? *item : TrayStatusItem();
  }

  // The menu's children as "label|enabled" or "separator", in menu order, with their ids.
  std::vector<std::pair<int, std::string>> menu() {
    auto layout = peer("layout " + name_);
    std::vector<std::pair<int, std::string>> out;
    for (const auto& c : layout["root"]["children"]) {
      const auto& p = c["props"];
      if (p.value("type", "") == "separator") {
        out.emplace_back(c["id"].get<int>(), "separator");
      } else {
        out.emplace_back(c["id"].get<int>(),
                         p["label"].get<std::string>() + (p["enabled"].get<bool>() ? "|on" : "|off"));
      }
    }
    return out;
  }

  PrivateBus bus_;
  async::Runtime runtime_{1, 2};
  std::shared_ptr<RecordingSink> web_ = std::make_shared<RecordingSink>();
  std::shared_ptr<AppEventHub> hub_;
  std::atomic<int> scans_{0};
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  App app_;
  std::string name_;
};

TEST_F(TrayOverDbus, HostReadsTheMenuAndTheItem) {
  shell_->icon = platform::tray::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0x80)};
  auto item = build();  // no Edge daemon installed: the item offers to install it
  ASSERT_TRUE(item);

  const std::vector<std::pair<int, std::string>> expected = {
      {1, "Status: Starting...|off"}, {2, "separator"},
      {3, "Scan Now|on"},             {4, "Install Edge Daemon|on"},
      {5, "Manage Edge Server...|on"}, {6, "Show Window|on"},
      {7, "separator"},               {8, "Quit Halvora|on"},
  };
  EXPECT_EQ(menu(), expected);
  EXPECT_EQ(peer("layout " + name_)["version"], 3);

  auto props = peer("item " + name_);
  EXPECT_EQ(props["Id"], "app.halvora.desktop");
  EXPECT_EQ(props["Title"], "Halvora");
  EXPECT_EQ(props["ToolTip"][2], "Halvora");
  EXPECT_EQ(props["ItemIsMenu"], false);  // the host opens the menu on the secondary click only
  EXPECT_EQ(props["Menu"], "/MenuBar");
  EXPECT_EQ(props["IconPixmap"], json::parse("[[2,2,16]]"));

  // What gdbus, as a stand-in for any other host, reads of the same menu.
  FILE* p = popen(("gdbus call --session --dest " + name_ +
                   " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'")
                      .c_str(),
                  "r");
  const std::string text = read_line(p);
  pclose(p);
  std::size_t at = 0;
  for (const char* label : {"'Status: Starting...'", "'Scan Now'", "'Install Edge Daemon'", "'Manage Edge Server...'",
                            "'Show Window'", "'Quit Halvora'"}) {
    auto found = text.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << " in " << text;
    at = found;
  }
}

TEST_F(TrayOverDbus, ClicksReachTheApplication) {
  auto item = build();
  ASSERT_TRUE(item);

  EXPECT_EQ(peer("activate " + name_), "ok");
  EXPECT_EQ(peer("secondary " + name_), "ok");
  EXPECT_EQ(shell_->calls(), Strings{"show"});

  EXPECT_EQ(peer("click " + name_ + " " + quoted("Scan Now")), 3);
  EXPECT_TRUE(test::eventually([&] { return scans_.load() == 1; }));
  ASSERT_EQ(web_->events().size(), 1u);
  EXPECT_EQ(web_->events()[0].first, "ble-scan-requested");
  EXPECT_EQ(shell_->calls(), Strings{"show"});  // scanning does not bring the window back

  EXPECT_EQ(peer("event " + name_ + " 1 clicked"), "ok");  // the status line does nothing
  EXPECT_EQ(peer("event " + name_ + " 99 clicked"), "org.freedesktop.DBus.Error.InvalidArgs");

  EXPECT_EQ(peer("click " + name_ + " " + quoted("Quit Halvora")), 8);
  EXPECT_TRUE(test::eventually([&] { return shell_->calls() == Strings{"show", "exit 0"}; }));
}

TEST_F(TrayOverDbus, StatusChangesAreAnnouncedToHosts) {
  auto item = build();
  ASSERT_TRUE(item);
  const int revision = peer("layout " + name_)["revision"];

  {
    PeerStream host({"wait-label", name_, "Status: Idle", "10"});
    ASSERT_EQ(host.next(), "ready");
    set_tray_status(item, "idle");  // returns at once; the tray's thread tells the hosts
    auto signal = host.next();
    EXPECT_EQ(signal["id"], 1) << signal.dump();
    EXPECT_EQ(signal["props"]["label"], "Status: Idle");
  }
  EXPECT_EQ(menu()[0].second, "Status: Idle|off");
  EXPECT_GT(peer("layout " + name_)["revision"].get<int>(), revision);  // LayoutUpdated went out too

  // An underscore would read as an access key; it is doubled so the host shows it as it is.
  PeerStream host({"wait-label", name_, "Status: low__power", "10"});
  ASSERT_EQ(host.next(), "ready");
  set_tray_status(item, "low_power");
  EXPECT_EQ(host.next()["props"]["label"], "Status: low__power");
}

TEST_F(TrayOverDbus, StatusChangesNeverWaitForABusyTrayThread) {
  auto item = build();
  ASSERT_TRUE(item);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto let_go = [&] {
    {
      std::lock_guard lk(m);
      release = true;
    }
    cv.notify_all();
  };
  // Lets the tray's thread go also when an assertion below ends the test early.
  std::shared_ptr<void> guard(nullptr, [&](void*) { let_go(); });
  shell_->on_exit = [&] {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
  };
  PeerStream host({"wait-label", name_, "Status: Busy", "20"});
  ASSERT_EQ(host.next(), "ready");
  // The quit handler now holds the tray's thread until released.
  PeerStream click({"click", name_, "Quit Halvora"});
  ASSERT_TRUE(test::eventually([&] { return shell_->calls() == Strings{"exit 0"}; }));

  set_tray_status(item, "busy");  // returns although the tray's thread is held
  set_tray_status(item, "syncing");
  set_tray_status(item, "busy");
  let_go();
  EXPECT_EQ(host.next()["props"]["label"], "Status: Busy");
  EXPECT_TRUE(test::eventually([&] { return menu()[0].second == "Status: Busy|off"; }));
}

TEST_F(TrayOverDbus, EdgeDaemonItemRelabelsAfterItsAction) {
  auto item = build(running_daemon());
  ASSERT_TRUE(item);
  EXPECT_EQ(menu()[3].second, "Uninstall Edge Daemon|on");

  EXPECT_EQ(peer("click " + name_ + " " + quoted("Uninstall Edge Daemon")), 4);
  EXPECT_TRUE(test::eventually([&] { return menu()[3].second == "Install Edge Daemon|on"; }));
  EXPECT_TRUE(test::eventually([&] { return shell_->calls() == Strings{"dialog Edge Server daemon | Not installed"}; }));
}

TEST_F(TrayOverDbus, ShownOnceAWatcherTakesIt) {
  auto first = build();  // no watcher yet: built all the same, just not shown
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.tray()->shown());

  PeerStream watcher({"watcher", "30"});
  ASSERT_EQ(watcher.next(), "ready");
  EXPECT_EQ(watcher.next(), json({{"registered", name_}}));  // the tray saw the watcher appear
  EXPECT_TRUE(test::eventually([&] { return first.tray()->shown(); }));

  auto second = build_tray(app_, shell_, {});
  ASSERT_TRUE(second);
  auto registered = watcher.next()["registered"].get<std::string>();
  EXPECT_NE(registered, name_);
  EXPECT_TRUE(test::eventually([&] { return second->tray()->shown(); }));
}

TEST_F(TrayOverDbus, LastHandleTakesTheIconOffTheBus) {
  auto item = build();
  ASSERT_TRUE(item);
  ASSERT_FALSE(name_.empty());
  item = TrayStatusItem();
  EXPECT_TRUE(test::eventually([] { return peer("find").is_null(); }));
}

// The whole road of "Scan Now": the set-up builds the tray and the listener, a host clicks, the
// background refresh scans the simulated sensors, the page hears the list, and the status line
// follows ("Scanning...", then "Idle").
TEST_F(TrayOverDbus, ScanNowRefreshesTheDeviceList) {
  const halvora::test::TempFolder data_dir("tray-scan");
  setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
  core::ble::set_time_scale_for_tests(0.25);
  auto sensor = [](const char* address, const char* serial) {
    return json{{"kind", "sensor"}, {"address", address}, {"advert", {{"serial", serial}}}};
  };
  const json scenario{{"devices", {sensor("C0:12:34:56:78:01", "0xA1000001"), sensor("C0:12:34:56:78:02", "0xE2000001")}}};
  test::BleSim sim(scenario);
  core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });

  app_.state = ServiceState::create();
  SetupOptions options;
  const std::vector<std::string> args{"halvora"};
  auto result = setup_app(app_, shell_, args, true, options);
  ASSERT_TRUE(result.status_item);
  name_ = peer("find").get<std::string>();
  auto status_label = [&] { return menu().front().second; };
  EXPECT_TRUE(test::eventually([&] { return status_label() == "Status: Idle|off"; })) << status_label();

  EXPECT_EQ(peer("click " + name_ + " " + quoted("Scan Now")), 3);
  auto seen = [&](const std::string& name) {
    std::vector<std::string> payloads;
    for (auto& [n, p] : web_->events())
      if (n == name) payloads.push_back(p);
    return payloads;
  };
  ASSERT_TRUE(test::eventually([&] { return seen("ble-devices-refreshed").size() == 1; }));
  const auto list = json::parse(seen("ble-devices-refreshed")[0]);
  std::set<std::string> serials;
  for (const auto& d : list) serials.insert(d["hex_serial_number"].get<std::string>());
  EXPECT_EQ(serials, (std::set<std::string>{"A1000001", "E2000001"}));
  EXPECT_TRUE(test::eventually([&] { return seen("ble-device-discovered").size() == 2; }));
  EXPECT_TRUE(test::eventually([&] {
    auto words = seen("ble-status-changed");
    return words.size() == 3 && words[1] == R"({"status":"scanning","syncing_serial":null})" &&
           words[2] == R"({"status":"idle","syncing_serial":null})";
  }));
  EXPECT_EQ(status_label(), "Status: Idle|off");
  EXPECT_EQ(shell_->calls(), Strings{"show"});  // the set-up showed the window; the scan did not

  // Ending the set-up takes the icon off the bus and ends the tray's thread, although the poller
  // and the service's tasks still hold the status item; their changes now go nowhere.
  const TrayStatusItem still_held = *result.status_item;
  result.shutdown();
  EXPECT_FALSE(result.scan_listener);
  EXPECT_TRUE(test::eventually([] { return peer("find").is_null(); }));
  set_tray_status(still_held, "scanning");

  core::ble::set_central_manager_factory([] { return platform::ble::create_bluez_manager(); });
  core::ble::set_time_scale_for_tests(1.0);
}

TEST(TrayWithoutBus, BuildFailsWithAReason) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvora-test-bus", 1);
  auto item = build_tray(App{}, std::make_shared<RecordingShell>(), {});
  ASSERT_FALSE(item);
  EXPECT_NE(item.error().find("session bus"), std::string::npos) << item.error();
}

}  // namespace
}  // namespace halvora::desktop
