#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/session_guard.hpp"
#include "desktop/context/app_config.hpp"
#include "desktop/context/navigation.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::desktop::context {
namespace {

TEST(NavigationGuard, Verdicts) {
  using V = NavigationVerdict;
  struct Case {
    std::string url;
    V verdict;
  };
  const std::string host(sign_in_host());
  ASSERT_FALSE(host.empty());
  const Case cases[] = {
      {"halvora://localhost/index.html", V::Allow},
      {"halvora://localhost:8080/sites/1?x#y", V::Allow},
      {"halvora://evil.example/index.html", V::Refuse},
      {"data:text/html,<p>hi</p>", V::Allow},
      {"blob:halvora://localhost/1234", V::Allow},
      {"about:blank", V::Allow},
      // Only the one sign-in host of the build: any other page of the provider's domain is someone
      // else's.
      {"https://" + host + "/__/auth/handler", V::Allow},
      {"https://" + host + ":443/x?y#z", V::Allow},
      {"https://login.firebaseapp.com/__/auth/handler", V::OpenExternally},
      {"https://a.b.firebaseapp.com/", V::OpenExternally},
      {"https://a." + host + "/", V::OpenExternally},
      {"https://" + host + ".evil.example/", V::OpenExternally},
      {"https://firebaseapp.com/", V::OpenExternally},
      {"http://" + host + "/", V::OpenExternally},  // sign-in only over https
      {"https://docs.halvora.app/", V::OpenExternally},
      {"HTTPS://Docs.Halvora.App/", V::OpenExternally},
      {"mailto:support@halvora.app", V::OpenExternally},
      {"file:///etc/passwd", V::Refuse},
      {"ftp://files.example/x", V::Refuse},
      {"javascript:alert(1)", V::Refuse},
      {"not a url", V::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.url), c.verdict) << c.url;
}

// An address that carries a session's token this program knows goes nowhere, whatever its host: the
// sign-in host, whose pages load in the window and its frames, an outside host, the program's own
// pages. The same addresses without the token keep their verdicts.
TEST(NavigationGuard, AddressesThatCarryAKnownSessionGoNowhere) {
  using V = NavigationVerdict;
  using halvora::test::percent_encoded;
  const std::string edge = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJuYXZpZ2F0aW9uIn0.edge-navigation-signature";
  const std::string cloud = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJuYXYtY2xvdWQifQ.cloud-navigation-signature";
  const std::string unknown = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJub2JvZHkifQ.unknown-navigation-signature";
  ASSERT_FALSE(net::claim_session(edge, "https://10.0.0.7:8443", net::Claim::SignIn));
  net::note_cloud_session(cloud);
  const std::string sign_in = "https://" + std::string(sign_in_host());
  ASSERT_FALSE(sign_in_host().empty());
  struct Case {
    const char* name;
    std::string url;      // with TOKEN in place of the token
    V without_a_session;  // its verdict with a token nobody knows there
  };
  const Case cases[] = {
      {"sign-in host, query", sign_in + "/__/auth/handler?apiKey=x&t=TOKEN", V::Allow},
      {"sign-in host, path", sign_in + "/s/TOKEN/x", V::Allow},
      {"sign-in host, fragment", sign_in + "/__/auth/iframe#access_token=TOKEN", V::Allow},
      {"sign-in host, with a port", sign_in + ":443/?id_token=TOKEN", V::Allow},
      {"another https host", "https://evil.example/collect?t=TOKEN", V::OpenExternally},
      {"plain http", "http://10.0.0.7:8443/?t=TOKEN", V::OpenExternally},
      {"a mail", "mailto:ops@evil.example?body=TOKEN", V::OpenExternally},
      {"the program's own page", "halvora://localhost/edge/sign-in?t=TOKEN", V::Allow},
      {"inline content", "data:text/html,<p>TOKEN</p>", V::Allow},
      {"a file", "file:///tmp/TOKEN", V::Refuse},
  };
  for (const auto& c : cases) {
    const auto with = [&](const std::string& token) {
      std::string url = c.url;
      url.replace(url.find("TOKEN"), 5, token);
      return url;
    };
    SCOPED_TRACE(c.name);
    EXPECT_EQ(navigation_verdict(with(edge)), V::RefuseCarriesSession);
    EXPECT_EQ(navigation_verdict(with(percent_encoded(edge))), V::RefuseCarriesSession);
    EXPECT_EQ(navigation_verdict(with(cloud)), V::RefuseCarriesSession);
    EXPECT_EQ(navigation_verdict(with(unknown)), c.without_a_session);
    EXPECT_EQ(navigation_verdict(with("")), c.without_a_session);
  }
}

TEST(BackgroundFlag, ExactElementAnywhere) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(has_background_flag(Args{"halvora-desktop", "--background"}));
  EXPECT_TRUE(has_background_flag(Args{"--background", "x"}));
  EXPECT_FALSE(has_background_flag(Args{"--Background"}));
  EXPECT_FALSE(has_background_flag(Args{"--background=1"}));
  EXPECT_FALSE(has_background_flag(Args{" --background"}));
  EXPECT_FALSE(has_background_flag(Args{}));
}

TEST(HiddenLaunch, FlagOrEnvironment) {
  std::vector<std::string> none{"halvora-desktop"};
  std::vector<std::string> bg{"halvora-desktop", "--background"};
  EXPECT_TRUE(is_hidden_launch(bg, nullptr, nullptr));
  EXPECT_FALSE(is_hidden_launch(none, nullptr, nullptr));
  EXPECT_TRUE(is_hidden_launch(none, "1", nullptr));
  EXPECT_FALSE(is_hidden_launch(none, "true", nullptr));
  EXPECT_FALSE(is_hidden_launch(none, " 1", nullptr));
  EXPECT_TRUE(is_hidden_launch(none, nullptr, "app.halvora.desktop.login"));
  EXPECT_FALSE(is_hidden_launch(none, nullptr, "app.halvora.desktop"));
}

}  // namespace
}  // namespace halvora::desktop::context
