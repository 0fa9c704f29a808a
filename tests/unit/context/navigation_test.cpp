#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/context/app_config.hpp"
#include "desktop/context/navigation.hpp"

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
