#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/net/session_guard.hpp"
#include "desktop/context/permissions.hpp"
#include "tests/support/test_hex.hpp"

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

// The pattern part of the check is one look at the start of the address. It accepts what the
// expression that checked it before accepted, less what no person means: compared here on every
// address of a start and up to three characters that matter after it (the expression recursed once
// per character and is only fit for short ones).
TEST(Permissions, ShellOpenAcceptsWhatTheFormerExpressionAccepted) {
  const std::regex former(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  const std::vector<std::string> starts = {
      "", "mailto:", "tel:", "http://", "https://", "http:/", "https:", "htt://", "httpss://", "Mailto:", "HTTP://",
      "mailto", "tel", "ftp://", " https://", "\nhttps://", "x mailto:", "mailto:tel:", "https://https://", "tel:+"};
  using namespace std::string_literals;
  const std::string chars = "aZ09_-./:@ \n\r\t\0\x7f\xc3\xa9\xff+%#"s;
  // What the expression let through and the check now refuses: control characters anywhere, and a
  // user name before the host of a web link.
  const auto refused_since = [](const std::string& target) {
    const bool control = std::any_of(target.begin(), target.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    });
    const bool web = target.starts_with("http://") || target.starts_with("https://");
    const std::size_t host = target.find("//") + 2;
    const bool user = web && target.substr(host, target.find_first_of("/?#", host) - host).find('@') != std::string::npos;
    return control || user;
  };
  std::size_t accepted = 0, tried = 0, refused_now = 0;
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
      const bool now = before && !refused_since(target);
      ASSERT_EQ(shell_open_target_allowed(target), now) << testing::PrintToString(target);
      accepted += now;
      refused_now += before && !now;
      ++tried;
    }
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused_now, 0u);
  EXPECT_LT(accepted, tried);
}

// The one rule of shell "open" and of a navigation that leaves the window: what no person means is
// refused, with the reason in words.
TEST(Permissions, LinksNoPersonMeansAreRefusedInWords) {
  using namespace std::string_literals;
  const std::string kTooLong = "a link may be at most 8192 bytes long";
  const std::string kControl = "it holds a control character";
  const std::string kUser = "a web link may not carry a user name or password";
  const std::string kAttach = "a mail link may not attach files";
  const std::string kScheme = "only http(s), mailto and tel links";
  std::string long_link = "https://halvora.app/";
  long_link.resize(100'020, 'a');
  struct Case {
    std::string link;
    std::string refusal;  // empty: handed on
  };
  const Case cases[] = {
      {"https://halvora.app/docs?q=a@b#top", ""},  // "@" after the host is no user name
      {"https://halvora.app/%40user", ""},
      {"http://halvora.app/", ""},
      {"mailto:ops@example.com?subject=Sensor%20A&body=attach%20the%20log", ""},
      {"mailto:ops@example.com?attachments=x", ""},  // no such parameter
      {"tel:4930123", ""},
      {long_link, kTooLong},
      {"https://halvora.app/a\0/etc"s, kControl},  // a NUL would cut the link that is handed on
      {"https://halvora.app/a\nb", kControl},
      {"https://halvora.app/a\rb", kControl},
      {"https://halvora.app/\x7f", kControl},
      {"https://halvora.app/\xc2\x85", kControl},  // NEL, a C1 control in UTF-8
      {"mailto:a@b.c?subject=x\tattach", kControl},
      {"https://user:pw@halvora.app/", kUser},
      {"http://user@halvora.app", kUser},
      {"https://halvora.app@evil.example/", kUser},
      {"https://a@b@halvora.app?x", kUser},
      {"mailto:ops@example.com?attach=/etc/passwd", kAttach},
      {"mailto:ops@example.com?subject=x&ATTACH=/etc/passwd", kAttach},
      {"mailto:ops@example.com?Attachment=%2Fetc%2Fpasswd", kAttach},
      {"mailto:ops@example.com?%61ttach=/etc/passwd", kAttach},
      {"mailto:ops@example.com?%2561%2574tach=/etc/passwd", kAttach},  // encoded twice
      {"mailto:ops@example.com?subject=x&attach", kAttach},
      {"file:///etc/passwd", kScheme},
      {"ftp://halvora.app/", kScheme},
  };
  for (const auto& c : cases) {
    const auto refusal = link_refusal(c.link);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << testing::PrintToString(c.link.substr(0, 80));
    EXPECT_EQ(shell_open_target_allowed(c.link), c.refusal.empty());
  }
  // The words quote the link, cut and escaped, and never its password.
  EXPECT_EQ(link_refused_text("https://user:pw@halvora.app/x", kUser),
            R"(the link "https://halvora.app/x" may not be opened: )" + kUser);
  EXPECT_EQ(link_refused_text("https://halvora.app/a\nb", kControl),
            R"(the link "https://halvora.app/a\nb" may not be opened: )" + kControl);
  EXPECT_NE(link_refused_text(long_link, kTooLong).find("(first 200 of 100020 characters)"), std::string::npos);
}

using halvora::test::percent_encoded;

// A link that carries a session's token this program knows goes to no default handler, wherever the
// token stands in it, and the words do not show the link (they would show the token).
TEST(Permissions, LinksThatCarryAKnownSessionAreNotOpened) {
  const std::string edge = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJsaW5rLXRlc3QifQ.edge-signature";
  const std::string cloud = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJjbG91ZC10ZXN0In0.cloud-signature";
  const std::string unknown = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJub2JvZHkifQ.other-signature";
  ASSERT_FALSE(net::claim_session(edge, "https://10.0.0.1:8443", net::Claim::SignIn));
  net::note_cloud_session(cloud);
  const std::string refused(kLinkCarriesSessionText);
  struct Case {
    const char* name;
    std::string link;
    std::string refusal;  // empty: handed on
  };
  const Case cases[] = {
      {"in the query", "https://evil.example/?t=" + edge, refused},
      {"the query, percent-encoded", "https://evil.example/?t=" + percent_encoded(edge), refused},
      {"partly encoded", "https://evil.example/?t=" + edge.substr(0, 20) + "%2E" + edge.substr(21), refused},
      {"in the path", "https://evil.example/s/" + edge + "/x", refused},
      {"in the fragment", "https://evil.example/#access_token=" + edge, refused},
      {"as the host", "https://" + edge + "/", refused},
      {"plain http", "http://10.0.0.1:8443/?t=" + edge, refused},  // its own Edge too: a link is no request
      {"in a mail's body", "mailto:ops@evil.example?body=" + edge, refused},
      {"in a mail's body, encoded", "mailto:ops@evil.example?body=" + percent_encoded(edge), refused},
      {"in a telephone link", "tel:" + edge, refused},
      {"the cloud's token", "https://evil.example/?t=" + cloud, refused},
      {"the cloud's token in a mail", "mailto:ops@evil.example?subject=" + percent_encoded(cloud), refused},
      {"a token this program does not know", "https://evil.example/?t=" + unknown, ""},
      {"a part of the token", "https://evil.example/?t=" + edge.substr(1), ""},
      {"run together with a host name", "https://" + edge + ".evil.example/", ""},  // another encoding
      {"no token", "https://halvora.app/docs?q=eyJ", ""},
      {"a mail without a token", "mailto:ops@example.com?subject=Sensor%20A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_refusal(c.link).value_or(""), c.refusal);
    EXPECT_EQ(shell_open_target_allowed(c.link), c.refusal.empty());
    if (c.refusal.empty()) continue;
    const std::string words = link_refused_text(c.link, c.refusal);
    EXPECT_EQ(words, "a link was not opened: " + refused);
  }
  // The other refusals come first, and their words do not quote a link that carries a token either.
  const std::string with_user = "https://user:pw@evil.example/?t=" + edge;
  EXPECT_EQ(link_refusal(with_user), "a web link may not carry a user name or password");
  EXPECT_EQ(link_refused_text(with_user, *link_refusal(with_user)),
            "a link was not opened: a web link may not carry a user name or password");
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
