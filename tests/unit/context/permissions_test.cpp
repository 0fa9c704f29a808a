#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "desktop/context/permissions.hpp"

namespace halvora::desktop::context {
namespace {

const CallSite kMain{"main", true, true};

TEST(Permissions, TableHoldsTheGrantedDefaultSets) {
  const auto& t = permission_table();
  EXPECT_EQ(t.allowed.size(), 113u);
  ASSERT_EQ(t.denied.size(), 1u);
  EXPECT_EQ(t.denied[0].first, "plugin:webview|internal_toggle_devtools");
}

TEST(Permissions, CommandsFromTheApplicationPage) {
  struct Case {
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"read_edge_config", true},               // the application's own commands
      {"no_such_command", true},                // unknown names are the dispatcher's business
      {"plugin:window|inner_size", true},
      {"plugin:window|title", true},
      {"plugin:window|set_title", false},       // the page cannot change the window
      {"plugin:window|close", false},
      {"plugin:webview|internal_toggle_devtools", false},  // denied although in the default set
      {"plugin:shell|open", true},
      {"plugin:shell|execute", false},
      {"plugin:dialog|message", false},
      {"plugin:dialog|open", false},
      {"plugin:updater|check", true},
      {"plugin:notification|notify", true},
      {"plugin:app|version", true},
      {"plugin:app|app_hide", false},
      {"plugin:", false},
  };
  for (const auto& c : cases) {
    auto r = check_command(c.command, kMain);
    EXPECT_EQ(r.ok(), c.allowed) << c.command;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(Permissions, ForeignPagesFramesAndWindowsAreRefusedEverything) {
  const CallSite sites[] = {
      {"main", false, true},   // another origin (or data:) in the main frame
      {"main", true, false},   // a frame that does not hold the bridge's secret
      {"other", true, true},   // a window with another label
      {"mainx", true, true},
  };
  for (const auto& site : sites) {
    for (const char* cmd : {"read_edge_config", "lan_ipv4_addresses", "plugin:app|version", "plugin:shell|open"}) {
      auto r = check_command(cmd, site);
      ASSERT_FALSE(r.ok()) << cmd << " from " << site.window_label;
      EXPECT_EQ(r.error(), "Command " + std::string(cmd) + " not allowed by ACL");
    }
  }
}

TEST(Permissions, ShellOpenPattern) {
  for (const char* ok : {"https://halvora.app/docs", "http://x.y", "mailto:ops@example.com", "tel:4930123"}) {
    EXPECT_TRUE(shell_open_target_allowed(ok)) << ok;
  }
  for (const char* bad : {"/etc/passwd", "file:///etc/passwd", "halvora://localhost/", "ftp://x.y/z", "https://", "javascript:alert(1)",
                          "mailto:", "tel:+4930123", "smb://host/share"}) {
    EXPECT_FALSE(shell_open_target_allowed(bad)) << bad;
  }
}

// The check is one look at the start of the address. It accepts exactly what the expression that
// checked it before accepted: compared here on every address of a start and up to three characters
// that matter after it (the expression recursed once per character and is only fit for short ones).
TEST(Permissions, ShellOpenAcceptsWhatTheFormerExpressionAccepted) {
  const std::regex former(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  const std::vector<std::string> starts = {
      "", "mailto:", "tel:", "http://", "https://", "http:/", "https:", "htt://", "httpss://", "Mailto:", "HTTP://",
      "mailto", "tel", "ftp://", " https://", "\nhttps://", "x mailto:", "mailto:tel:", "https://https://", "tel:+"};
  using namespace std::string_literals;
  const std::string chars = "aZ09_-./:@ \n\r\t\0\x7f\xc3\xa9\xff+%#"s;
  std::size_t accepted = 0, tried = 0;
  std::vector<std::string> suffixes = {""};
  for (std::size_t length = 0, from = 0; length < 3; ++length) {
    const std::size_t to = suffixes.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : chars) suffixes.push_back(suffixes[i] + c);
    }
    from = to;
  }
  for (const auto& start : starts) {
    for (const auto& suffix : suffixes) {
      const std::string target = start + suffix;
      const bool before = std::regex_search(target, former);
      ASSERT_EQ(shell_open_target_allowed(target), before) << testing::PrintToString(target);
      accepted += before;
      ++tried;
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, tried);
}

// Long addresses are looked at in no more time or stack than short ones; past 8 KiB they are refused.
TEST(Permissions, ShellOpenRefusesLinksOverEightKilobytes) {
  const auto link = [](std::size_t length) {
    std::string s = "https://halvora.app/";
    s.resize(length, 'a');
    return s;
  };
  EXPECT_TRUE(shell_open_target_allowed(link(kShellOpenMaxBytes)));
  EXPECT_FALSE(shell_open_target_allowed(link(kShellOpenMaxBytes + 1)));
  EXPECT_FALSE(shell_open_target_allowed(link(100'000)));
  EXPECT_FALSE(shell_open_target_allowed(link(32u << 20)));
}

// A refused call's name is repeated up to 100 characters.
TEST(Permissions, RefusalsCutLongNames) {
  EXPECT_EQ(not_allowed_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  const std::string name = "plugin:" + std::string(32u << 20, 'x');
  auto refused = check_command(name, kMain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command plugin:" + std::string(93, 'x') + "... not allowed by ACL");
}

TEST(Glob, WholeTextMatches) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("ma?n", "maan2"));
}

}  // namespace
}  // namespace halvora::desktop::context
