// The tray's rules without a bus: status line texts, the Edge daemon label and action, the menu and
// icon handlers, the poller's memory and the event payloads.
#include <atomic>
#include <condition_variable>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "core/async/runtime.hpp"
#include "desktop/app_events.hpp"
#include "desktop/tray.hpp"
#include "edge/daemon/daemon.hpp"
#include "platform/tray/sni_detail.hpp"
#include "tests/unit/tray/fakes.hpp"

namespace halvora::desktop {
namespace {

using edge::daemon::EdgeDaemonStatus;
using platform::tray::IconEvent;
using platform::tray::TrayMenuItem;
using test::RecordingShell;
using test::RecordingSink;
using test::RecordingTray;

using Strings = std::vector<std::string>;

// Captures the tray's WARN lines (the level the log keeps).
class TrayLog {
 public:
  // log::target hands back the logger the tray code writes to under this name. The capture is
  // added beside its existing sinks, so a TrayLog must exist before the code under test runs, or
  // its warnings are missed.
  TrayLog() : logger_(log::target("halvora_desktop_lib::tray")) {
    // The ring keeps the last 32 messages and drops the oldest beyond that, far more than the
    // single warning a case here expects.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Only level and text are formatted. With no time or logger name in front, a line such as
    // "warning tray: edge daemon ..." can be compared as a whole.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Takes off the last sink, not this object's sink by identity. Captures must therefore end in
  // reverse order of creation, with no other sink added in between. Without the removal, each case
  // would leave one more sink on the logger.
  ~TrayLog() { logger_->sinks().pop_back(); }
  Strings lines() const {
    // The ring's formatted messages still carry spdlog's end of line, which is "\n" or "\r\n"
    // depending on the platform, so both characters are stripped before the expected texts are
    // compared.
    Strings out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(TrayStatusText, TableAndFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"idle", "Status: Idle"},
      {"busy", "Status: Busy"},
      {"syncing", "Status: Syncing..."},
      {"stopped", "Status: Stopped"},
      {"starting", "Status: Starting..."},
      {"scanning", "Status: Scanning..."},
      {"disabled", "Status: Disabled"},
      {"no-adapter", "Status: No Bluetooth adapter"},
      // Matched exactly: other letter case and unknown words go through the fallback unchanged.
      {"Idle", "Status: Idle"},
      {"SYNCING", "Status: SYNCING"},
      {"idle ", "Status: idle "},
      {"paused", "Status: paused"},
      {"", "Status: "},
  };
  // The word is quoted in the failure text so that the trailing blank in 'idle ' and the empty
  // word can be seen.
  for (const auto& [word, text] : cases) EXPECT_EQ(tray_status_text(word), text) << "word '" << word << "'";
}

// The rows fix the order of the rules: legacy cleanup first, then either kind of approval, then
// installed with running, then installed alone. Whatever is left gets the install label, so a
// daemon that runs without being installed is still offered installation.
TEST(EdgeDaemonMenuLabel, FirstRuleThatHolds) {
  struct Case {
    const char* name;
    EdgeDaemonStatus s;
    const char* label;
  };
  // The five flags are positional: installed, running, approval, login item approval, cleanup. For
  // example st(true, false, false, false, true) is an installed, stopped daemon with a legacy app
  // to remove.
  auto st = [](bool installed, bool running, bool approval, bool login_approval, bool cleanup) {
    EdgeDaemonStatus s;
    s.installed = installed;
    s.running = running;
    s.approval_required = approval;
    s.login_item_approval_required = login_approval;
    s.admin_cleanup_required = cleanup;
    return s;
  };
  const std::vector<Case> cases = {
      {"cleanup beats everything", st(true, true, true, true, true), "Remove Legacy Edge Server..."},
      {"cleanup with installed", st(true, false, false, false, true), "Remove Legacy Edge Server..."},
      {"approval", st(true, true, true, false, false), "Open Autostart Settings..."},
      {"login item approval", st(false, false, false, true, false), "Open Autostart Settings..."},
      {"installed and running", st(true, true, false, false, false), "Uninstall Edge Daemon"},
      {"installed, stopped", st(true, false, false, false, false), "Repair Edge Daemon"},
      {"running but not installed", st(false, true, false, false, false), "Install Edge Daemon"},
      {"nothing", st(false, false, false, false, false), "Install Edge Daemon"},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_daemon_menu_label(c.s), c.label) << c.name;
}

// The Edge daemon action against scripted operations.
struct DaemonCase {
  const char* name;
  EdgeDaemonStatus current;
  // The scripted answer to the confirm dialog. It matters just for the legacy removal, the one
  // path here that asks first.
  bool confirm = false;
  // When false, ensure, disable and cleanup all fail with op_error, and op_status goes unused.
  bool op_ok = true;
  EdgeDaemonStatus op_status;
  std::string op_error;
  // When false, opening the autostart settings fails with "no settings app", independently of
  // op_ok.
  bool open_ok = true;
  // From here on the fields are expectations: operations called, shell calls, label changes and
  // log lines. A case that leaves one out expects it to be empty, so unwanted dialogs or warnings
  // fail the test too.
  Strings ops;
  Strings shell;
  Strings labels;
  Strings warnings;
};

// Builds a supported Linux status with the approval and cleanup flags at their defaults; callers
// set those afterwards. The detail is the text a successful operation shows in its dialog.
EdgeDaemonStatus daemon_status(bool installed, bool running, std::string detail = {}) {
  EdgeDaemonStatus s;
  s.installed = installed;
  s.running = running;
  s.supported = true;
  s.platform = "linux";
  s.detail = std::move(detail);
  return s;
}

// Each case follows one path: read the status, choose an operation from it, run it, then report.
// Success changes the menu label from the returned status and shows its detail. Failure shows the
// error in a dialog, logs it and leaves the label alone.
TEST(EdgeDaemonAction, ChoosesTheOperationAndReports) {
  // The confirm call as RecordingShell writes it down: title, message and the accepting button,
  // separated by bars. The three legacy cases share it, since the question comes before the answer
  // matters.
  const std::string legacy_ask =
      "confirm Remove Legacy Edge Server | Remove the old Edge Server app, bootstrap, and shared binaries? Halvora "
      "configuration, credentials, Compose data, and logs will be preserved. | Remove Legacy App";
  // Installed and running, which would mean uninstall if the cleanup flag did not take precedence.
  auto legacy = daemon_status(true, true);
  legacy.admin_cleanup_required = true;
  // Without the approval flag this stopped daemon would be repaired.
  auto approval = daemon_status(true, false);
  approval.approval_required = true;
  // Without its flag this status would lead to an installation, so the case shows that login item
  // approval alone is enough to open the settings.
  auto login_approval = daemon_status(false, false);
  login_approval.login_item_approval_required = true;
  // Returned by ensure rather than read at the start. It is installed and running, so the label it
  // leads to shows that approval also outranks uninstall after an operation.
  auto installed_needing_approval = daemon_status(true, true, "Approve the daemon in the settings");
  installed_needing_approval.approval_required = true;

  std::vector<DaemonCase> cases;
  // Declining ends the action after the read: no cleanup, no second dialog and no label change.
  cases.push_back({.name = "legacy removal declined", .current = legacy, .confirm = false,
                   .ops = {"read"}, .shell = {legacy_ask}});
  cases.push_back({.name = "legacy removal accepted, fails", .current = legacy, .confirm = true, .op_ok = false,
                   .op_error = "still in use", .ops = {"read", "cleanup"},
                   .shell = {legacy_ask, "dialog Edge Server daemon | Could not remove the legacy Edge Server app the "
                                         "edge daemon:\nstill in use"},
                   .warnings = {"warning tray: edge daemon remove the legacy Edge Server app failed: still in use"}});
  // The new label comes from the status that cleanup returned, not from the one read first. That
  // status is not installed, so the item now offers installation.
  cases.push_back({.name = "legacy removal accepted, succeeds", .current = legacy, .confirm = true,
                   .op_status = daemon_status(false, false, "Not installed"), .ops = {"read", "cleanup"},
                   .shell = {legacy_ask, "dialog Edge Server daemon | Not installed"},
                   .labels = {"edge-daemon = Install Edge Daemon"}});
  // Opening the settings is the whole action here. When it works, nothing is shown, relabelled or
  // logged.
  cases.push_back({.name = "approval: settings open", .current = approval, .ops = {"read", "open"}});
  // The user asked for the settings, so a failure to open them is shown in a dialog. It is not
  // logged as a warning, unlike a failed daemon operation.
  cases.push_back({.name = "login item approval: settings fail", .current = login_approval, .open_ok = false,
                   .ops = {"read", "open"},
                   .shell = {"dialog Halvora at login | Could not open the desktop's autostart settings:\nno settings app"}});
  cases.push_back({.name = "uninstall", .current = daemon_status(true, true),
                   .op_status = daemon_status(false, false, "Not installed"), .ops = {"read", "disable"},
                   .shell = {"dialog Edge Server daemon | Not installed"},
                   .labels = {"edge-daemon = Install Edge Daemon"}});
  cases.push_back({.name = "repair fails", .current = daemon_status(true, false), .op_ok = false,
                   .op_error = "cannot stage", .ops = {"read", "ensure"},
                   .shell = {"dialog Edge Server daemon | Could not install or repair the edge daemon:\ncannot stage"},
                   .warnings = {"warning tray: edge daemon install or repair failed: cannot stage"}});
  // Here the settings are opened as a follow-up to a successful install. Their failure adds
  // neither a dialog nor a warning, in contrast to the case above where opening them was the
  // action itself.
  cases.push_back({.name = "install, then approval asked, opening fails quietly", .current = daemon_status(false, false),
                   .op_status = installed_needing_approval, .open_ok = false, .ops = {"read", "ensure", "open"},
                   .shell = {"dialog Edge Server daemon | Approve the daemon in the settings"},
                   .labels = {"edge-daemon = Open Autostart Settings..."}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayLog log;
    Strings ops;
    // One result serves the three changing operations; the ops list tells which of them was
    // called. Capturing the case by reference is fine because the action finishes within this
    // iteration.
    auto op_result = [&c]() -> Result<EdgeDaemonStatus> {
      if (!c.op_ok) return fail(c.op_error);
      return c.op_status;
    };
    TrayContext ctx;
    auto shell = std::make_shared<RecordingShell>();
    shell->confirm_answer = c.confirm;
    ctx.shell = shell;
    // Returns the starting status however often it is called. A second read would show up as an
    // extra "read" in ops and fail the comparison.
    ctx.daemon.read_status = [&] { ops.push_back("read"); return c.current; };
    ctx.daemon.ensure = [&] { ops.push_back("ensure"); return op_result(); };
    ctx.daemon.disable = [&] { ops.push_back("disable"); return op_result(); };
    ctx.daemon.cleanup_legacy_admin = [&] { ops.push_back("cleanup"); return op_result(); };
    ctx.daemon.open_startup_apps_settings = [&]() -> Status {
      ops.push_back("open");
      if (!c.open_ok) return fail("no settings app");
      return {};
    };
    auto tray = std::make_shared<RecordingTray>();

    // Called directly, the action runs on this thread to its end, dialogs included, so the records
    // below are complete without waiting.
    run_edge_daemon_action(ctx, TrayMenuItem(tray, "edge-daemon"));

    EXPECT_EQ(ops, c.ops);
    EXPECT_EQ(shell->calls(), c.shell);
    EXPECT_EQ(tray->changes(), c.labels);
    EXPECT_EQ(log.lines(), c.warnings);
  }
}

// An App whose events go to a recording web sink and to one native listener.
struct EventFixture {
  // The default member initializers run before this body, so web already holds the sink when the
  // hub is built with it.
  EventFixture() {
    hub = std::make_shared<AppEventHub>(web);
    app.events = hub;
    // The one native listener hears scan requests, so heard stays empty for other events even when
    // the web sink gets them. It captures this, so a fixture must stay where it was built and not
    // be copied or moved.
    hub->listen(kScanRequestedEvent, [this](const Json& payload) { heard.push_back(payload.dump()); });
  }
  std::shared_ptr<RecordingSink> web = std::make_shared<RecordingSink>();
  std::shared_ptr<AppEventHub> hub;
  Strings heard;
  App app;
};

TEST(TrayMenuEvent, RoutesEachItem) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Expected effects per menu id: shell calls, events sent to the web sink as name and payload
  // text, and payloads heard natively. An unknown id and the plain status line must leave all
  // three empty.
  struct Case {
    std::string id;
    Strings shell;
    Events events;
    Strings heard;
  };
  const std::vector<Case> cases = {
      {"quit", {"exit 0"}, {}, {}},
      {"show", {"show"}, {}, {}},
      {"scan", {}, {{"ble-scan-requested", "null"}}, {"null"}},  // the window is not shown
      {"edge-server", {"show"}, {{"edge-server-settings-requested", "null"}}, {}},
      {"status", {}, {}, {}},
      {"no-such-item", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EventFixture f;
    auto shell = std::make_shared<RecordingShell>();
    // The daemon operations stay unset, since no row uses the edge-daemon id. A row with that id
    // would need them and a runtime.
    TrayContext ctx{f.app, shell, {}};
    on_tray_menu_event(ctx, c.id, TrayMenuItem());
    EXPECT_EQ(shell->calls(), c.shell);
    EXPECT_EQ(f.web->events(), c.events);
    EXPECT_EQ(f.heard, c.heard);
  }
}

// The dialog is used as a gate: the first action is held inside it while a second click arrives,
// then it is let go and a third click is made. Counting status reads shows how many of the three
// clicks really acted.
TEST(TrayMenuEvent, EdgeDaemonActionRunsOffTheCallingThreadOneAtATime) {
  async::Runtime runtime(1, 2);
  App app;
  app.runtime = &runtime;
  auto shell = std::make_shared<RecordingShell>();
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. It stays true once set, so the dialog of the later action passes straight
  // through.
  bool release = false;
  std::atomic<std::thread::id> action_thread{};
  // Runs inside the action, on the action's thread, and blocks it there until the test sets
  // release.
  shell->on_dialog = [&] {
    action_thread = std::this_thread::get_id();
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return release; });
  };
  std::atomic<int> reads{0};
  TrayContext ctx{app, shell, {}};
  // Installed and running selects uninstall, so disable is the one changing operation this test
  // has to supply.
  ctx.daemon.read_status = [&] { ++reads; return daemon_status(true, true); };
  ctx.daemon.disable = [] { return Result<EdgeDaemonStatus>(daemon_status(false, false, "Not installed")); };
  auto tray = std::make_shared<RecordingTray>();
  TrayMenuItem item(tray, "edge-daemon");

  on_tray_menu_event(ctx, "edge-daemon", item);  // returns while the dialog is still open
  ASSERT_TRUE(test::eventually([&] { return shell->calls().size() == 1; }));
  EXPECT_NE(action_thread.load(), std::this_thread::get_id());
  // The dialog is still open at this point, so the label must have been changed before the dialog
  // was shown. The menu does not wait for the user to close it.
  EXPECT_EQ(tray->changes(), Strings{"edge-daemon = Install Edge Daemon"});

  on_tray_menu_event(ctx, "edge-daemon", item);  // ignored: the first action still waits
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be lost.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  // The busy flag falls once the first action has ended. One read at that moment proves that the
  // second click was dropped, not queued for later.
  ASSERT_TRUE(test::eventually([&] { return !ctx.daemon_action_running->load(); }));
  EXPECT_EQ(reads.load(), 1);

  on_tray_menu_event(ctx, "edge-daemon", item);  // the next click acts again
  // Both conditions are needed: two reads show that the new action started, and the lowered flag
  // shows that it is over.
  ASSERT_TRUE(test::eventually([&] { return reads.load() == 2 && !ctx.daemon_action_running->load(); }));
  // The runtime is declared first and so destroyed last. Shutting it down here comes before the
  // mutex, the condition variable and the counters that its work uses by reference go out of
  // scope.
  runtime.shutdown();
}

TEST(TrayIconEvent, OnlyThePrimaryClickShowsTheWindow) {
  const std::vector<std::pair<IconEvent, Strings>> cases = {
      {IconEvent::Activate, {"show"}},
      {IconEvent::SecondaryActivate, {}},
      {IconEvent::ContextMenu, {}},
      {IconEvent::Scroll, {}},
  };
  for (const auto& [event, calls] : cases) {
    auto shell = std::make_shared<RecordingShell>();
    // An App without runtime or event hub is enough, because an icon click reaches nothing but the
    // shell.
    on_tray_icon_event(TrayContext{App{}, shell, {}}, event);
    EXPECT_EQ(shell->calls(), calls) << static_cast<int>(event);
  }
}

TEST(TrayStatusPoller, AppliesOnlyChanges) {
  auto tray = std::make_shared<RecordingTray>();
  TrayStatusItem item(tray, "status");
  TrayStatusPoller poller;
  // Seven words give four changes: disabled, idle, busy, disabled. Repeats are dropped, but the
  // final "disabled" is applied again because the comparison is with the last word, not with every
  // word seen.
  for (const char* word : {"disabled", "disabled", "idle", "idle", "idle", "busy", "disabled"}) poller.apply(item, word);
  EXPECT_EQ(tray->changes(),
            (Strings{"status = Status: Disabled", "status = Status: Idle", "status = Status: Busy",
                     "status = Status: Disabled"}));
}

TEST(TrayStatusPoller, FirstReadIsImmediateAndDisabledWithoutService) {
  async::Runtime runtime(1, 1);
  auto tray = std::make_shared<RecordingTray>();
  // Freshly created, with no service started in it, which the poller reports as "disabled".
  auto state = ServiceState::create();
  runtime.spawn(poll_tray_status(TrayStatusItem(tray, "status"), state), "tray poller");
  // Well before the 2 s sleep ends: the first word is applied at once.
  ASSERT_TRUE(test::eventually([&] { return !tray->changes().empty(); }));
  EXPECT_EQ(tray->changes(), Strings{"status = Status: Disabled"});
  // Nothing else in the test ends the poller, so the runtime is shut down before the tray and
  // state go.
  runtime.shutdown();
}

// The serial 0xE2000001 must come out as 3791650817. It is above 2147483647, so passing it through
// a signed 32-bit integer would print a negative number. Without a serial the key stays and holds
// null, so readers find the same two keys in each row.
TEST(EmitBleStatus, PayloadKeysInOrder) {
  struct Case {
    core::BleStatus status;
    const char* payload;
  };
  const std::vector<Case> cases = {
      {{"syncing", 0xE2000001ULL}, R"({"status":"syncing","syncing_serial":3791650817})"},
      {{"idle", std::nullopt}, R"({"status":"idle","syncing_serial":null})"},
      {{"disabled", std::nullopt}, R"({"status":"disabled","syncing_serial":null})"},
  };
  for (const auto& c : cases) {
    EventFixture f;
    ASSERT_TRUE(emit_ble_status(f.app, c.status));
    // Asserted, not just expected, since the next lines index the first event and would read past
    // the end of an empty list.
    ASSERT_EQ(f.web->events().size(), 1u);
    EXPECT_EQ(f.web->events()[0].first, "ble-status-changed");
    EXPECT_EQ(f.web->events()[0].second, c.payload);
  }
}

TEST(EmitBleStatus, PayloadThatCannotBeWrittenIsAnErrorAndNotSent) {
  EventFixture f;
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this status word cannot be written as
  // JSON text. The failure has to come back as a result, before anything reaches the sink.
  auto r = emit_ble_status(f.app, {"\xff\xfe", std::nullopt});
  EXPECT_FALSE(r);
  EXPECT_TRUE(f.web->events().empty());
}

TEST(AppEventHub, WebInterfaceThenListenersInOrderUntilUnlisten) {
  auto web = std::make_shared<RecordingSink>();
  AppEventHub hub(web);
  Strings order;
  // Just this id is kept, because it is the one registration removed later; the other two last as
  // long as the hub.
  auto first = hub.listen("e", [&](const Json&) { order.push_back("first"); });
  hub.listen("e", [&](const Json& p) { order.push_back("second " + p.dump()); });
  hub.listen("other", [&](const Json&) { order.push_back("other"); });
  hub.emit("e", Json(7));
  hub.unlisten(first);
  // After unlisten the second listener still hears the event, and a null payload is delivered like
  // any other value.
  hub.emit("e", Json(nullptr));
  EXPECT_EQ(order, (Strings{"first", "second 7", "second null"}));
  // The web sink gets both events once each; removing a native listener does not affect it.
  EXPECT_EQ(web->events().size(), 2u);
}

TEST(AppEventHub, SubscriptionEndsWhenDroppedAndNeverKeepsTheHub) {
  // Built without a web sink: native listeners must still be served.
  auto hub = std::make_shared<AppEventHub>();
  Strings heard;
  {
    auto sub = hub->subscribe("e", [&](const Json& p) { heard.push_back(p.dump()); });
    hub->emit("e", Json(1));
    // Payload 2 is heard exactly once after the move, so the registration was neither dropped nor
    // doubled. It ends with this block, which is why payload 3 is not heard.
    auto moved = std::move(sub);  // the registration moves; the listener stays
    EXPECT_FALSE(sub);
    EXPECT_TRUE(moved);
    hub->emit("e", Json(2));
  }
  hub->emit("e", Json(3));
  EXPECT_EQ(heard, (Strings{"1", "2"}));

  // A registration that outlives its hub neither keeps it nor fails when it goes.
  auto late = hub->subscribe("e", [](const Json&) {});
  std::weak_ptr<AppEventHub> weak = hub;
  hub.reset();
  EXPECT_TRUE(weak.expired());
  // The hub is already gone, so ending the registration must cope with finding nothing to remove
  // itself from.
  late.reset();
  EXPECT_FALSE(late);
}

TEST(TrayMenuModel, LabelsPixelsAndIds) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Scan Now", "Scan Now"}, {"Status: odd_word", "Status: odd__word"}, {"__", "____"}, {"", ""}};
  // In dbusmenu labels a single underscore marks the access key, so a literal one is doubled. Each
  // underscore counts by itself: "__" becomes four.
  for (const auto& [in, out] : labels) EXPECT_EQ(platform::tray::detail::dbusmenu_label(in), out);

  using platform::tray::RgbaImage;
  using Bytes = std::vector<std::uint8_t>;
  // Alpha moves from last to first in each pixel: 1, 2, 3, 4 becomes 4, 1, 2, 3.
  EXPECT_EQ(platform::tray::detail::argb32_from_rgba(RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}),
            (Bytes{4, 1, 2, 3, 8, 5, 6, 7}));
  // A 2 by 2 image needs 16 bytes and has 4 here. A size that does not fit gives an empty result
  // instead of a partly filled icon.
  EXPECT_TRUE(platform::tray::detail::argb32_from_rgba(RgbaImage{2, 2, {1, 2, 3, 4}}).empty());
  EXPECT_TRUE(platform::tray::detail::argb32_from_rgba(RgbaImage{0, 0, {}}).empty());

  using platform::tray::MenuEntry;
  // Separators may repeat. Items may not share an id or have an empty one, because a click is
  // routed by id alone and could not be told apart.
  EXPECT_TRUE(platform::tray::detail::check_menu(
      {MenuEntry::item("a", "A"), MenuEntry::separator_line(), MenuEntry::separator_line(), MenuEntry::item("b", "B")}));
  EXPECT_FALSE(platform::tray::detail::check_menu({MenuEntry::item("a", "A"), MenuEntry::item("a", "again")}));
  EXPECT_FALSE(platform::tray::detail::check_menu({MenuEntry::item("", "no id")}));
}

TEST(HeadlessShellControl, MainThreadWorkInOrderNobodyToAskExitForwarded) {
  // Starts at -1 so that the forwarded code 3 cannot be mistaken for the initial value.
  std::atomic<int> exit_code{-1};
  HeadlessShellControl shell([&](int code) { exit_code = code; });
  std::mutex m;
  Strings order;
  std::thread::id main_thread;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop may have moved on before the work runs.
    ASSERT_TRUE(shell.dispatch_to_main([&, i] {
      std::lock_guard lk(m);
      main_thread = std::this_thread::get_id();
      order.push_back(std::to_string(i));
    }));
  }
  // Queued last and run on the main thread itself, so exit must work from there. Once code 3 is
  // seen, the three earlier pieces of work have run as well, given that order is kept.
  shell.dispatch_to_main([&] { shell.exit(3); });
  ASSERT_TRUE(test::eventually([&] { return exit_code.load() == 3; }));
  {
    std::lock_guard lk(m);
    EXPECT_EQ(order, (Strings{"0", "1", "2"}));
    EXPECT_NE(main_thread, std::this_thread::get_id());
  }
  // With nobody to ask, the answer is no, so an action that needs consent, such as the legacy
  // removal, does not go ahead.
  EXPECT_FALSE(shell.confirm_dialog({"Remove Legacy Edge Server", "Remove?", "Remove Legacy App"}));
  EXPECT_FALSE(shell.default_window_icon());
}

}  // namespace
}  // namespace halvora::desktop
