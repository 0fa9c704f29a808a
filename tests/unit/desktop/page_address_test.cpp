// The address the window loads to bring its page back after its web process ended.
#include "desktop/shell/page_address.hpp"

#include <gtest/gtest.h>

namespace halvora::desktop::shell {
namespace {

TEST(PageToBringBack, KeepsThePagesOwnRouteAndNothingElse) {
  constexpr std::string_view kOrigin = "halvora://localhost";
  constexpr std::string_view kStart = "index.html";
  const std::string start = "halvora://localhost/index.html";
  struct Case {
    const char* shown;
    std::string expected;
  };
  const Case cases[] = {
      // The screen the page was on, with what its address keeps.
      {"halvora://localhost/edge/storage", "halvora://localhost/edge/storage"},
      {"halvora://localhost/controllers/config?serial=F1000A2B",
       "halvora://localhost/controllers/config?serial=F1000A2B"},
      {"halvora://localhost/sensors/A1000001#log", "halvora://localhost/sensors/A1000001#log"},
      {"halvora://localhost/index.html", start},
      // No address, or the bare origin: the start page.
      {"", start},
      {"halvora://localhost", start},
      {"halvora://localhost/", start},
      // Anything else the view may show is not loaded again.
      {"https://edge.example/index.html", start},
      {"about:blank", start},
      {"data:text/html,hello", start},
      {"halvora://localhost.example/edge", start},
      {"halvora://localhost@example.org/edge", start},
      {"halvora://localhost:8080/edge", start},
      {"HALVORA://localhost/edge", start},
      {"http://localhost/edge", start},
  };
  for (const auto& c : cases) EXPECT_EQ(page_to_bring_back(c.shown, kOrigin, kStart), c.expected) << c.shown;
}

}  // namespace
}  // namespace halvora::desktop::shell
