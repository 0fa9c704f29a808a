#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/commands/lan_addresses.hpp"
#include "invoke_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop {
namespace {

TEST(LanAddresses, UsableAddresses) {
  const std::pair<Ipv4, bool> cases[] = {
      {{192, 168, 1, 5}, true},    {{10, 0, 0, 1}, true},      {{8, 8, 8, 8}, true},
      {{0, 0, 0, 0}, false},       {{255, 255, 255, 255}, false}, {{127, 0, 1, 1}, false},
      {{169, 254, 3, 4}, false},   {{224, 0, 0, 1}, false},    {{239, 255, 255, 250}, false},
      {{240, 0, 0, 1}, true},      {{169, 253, 0, 1}, true},
  };
  for (const auto& [a, usable] : cases) EXPECT_EQ(is_usable_lan_ipv4(a), usable) << ipv4_text(a);
}

TEST(LanAddresses, OutboundFirstNoDuplicatesOnlyUsable) {
  LanAddressSources s;
  s.outbound = [] { return std::optional<Ipv4>(Ipv4{192, 168, 1, 5}); };
  s.host_name = [] {
    return std::vector<Ipv4>{{127, 0, 1, 1}, {10, 1, 2, 3}, {192, 168, 1, 5}, {169, 254, 0, 9}, {10, 1, 2, 3}};
  };
  EXPECT_EQ(collect_lan_ipv4_addresses(s), (std::vector<std::string>{"192.168.1.5", "10.1.2.3"}));

  s.outbound = [] { return std::optional<Ipv4>(); };  // no route
  s.host_name = [] { return std::vector<Ipv4>{{127, 0, 0, 1}}; };
  EXPECT_TRUE(collect_lan_ipv4_addresses(s).empty());
}

TEST(LanAddresses, CommandAnswersAnArrayOfAddresses) {
  testing::Harness h;
  auto a = h.invoke("lan_ipv4_addresses");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(a.value.is_array());
  for (const auto& e : a.value) {
    ASSERT_TRUE(e.is_string());
    EXPECT_NE(e.get<std::string>().rfind("127.", 0), 0u);
  }
}

TEST(LanAddresses, HostNameComesWithoutStartingAProcess) {
  // A "hostname" program first on PATH that leaves a mark when it runs.
  const halvora::test::TempFolder folder("halvora-hostname");
  const auto& dir = folder.path();
  const auto mark = dir / "ran";
  std::ofstream(dir / "hostname") << "#!/bin/sh\ntouch '" << mark.string() << "'\necho localhost\n";
  std::filesystem::permissions(dir / "hostname", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  (void)system_lan_address_sources().host_name();
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a child process was started for the host name";
}

}  // namespace
}  // namespace halvora::desktop
