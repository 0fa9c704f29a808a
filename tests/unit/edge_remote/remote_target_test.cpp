// What the person types for a remote host, the OpenSSH options, the host-key pinning, the release
// manifest and the filling of the host scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "edge/remote/child_process.hpp"
#include "edge/remote/release_manifest.hpp"
#include "edge/remote/remote_scripts.hpp"
#include "edge/remote/ssh_target.hpp"

namespace fs = std::filesystem;
using namespace halvora::edge::installer;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "edge-remote-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SshTarget, HostRules) {
  struct Case {
    std::string typed;
    bool ok;
    std::string host;
  } cases[] = {
      {"10.77.0.1", true, "10.77.0.1"},
      {"  edge-1.site.example  ", true, "edge-1.site.example"},
      {"[fe80::1]", true, "fe80::1"},
      {"[[host_a]]", true, "host_a"},
      {std::string(253, 'a'), true, std::string(253, 'a')},
      {std::string(254, 'a'), false, ""},
      {"-oProxyCommand=x", false, ""},
      {"host name", false, ""},
      {"host;id", false, ""},
      {"host\nname", false, ""},
      {"", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = check_ssh_host(c.typed);
    EXPECT_EQ(r.ok(), c.ok) << c.typed;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.host);
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), kInvalidSshHost);
    }
  }
}

// A port typed into the host field is refused with the text that says where SSH connects, before
// any program starts (ssh would try to resolve "host:2222" as a name).
TEST(SshTarget, HostWithAPortIsRefusedWithThePortText) {
  struct Case {
    std::string typed;
    std::string error;  // empty: accepted
  } cases[] = {
      {"host:2222", kSshHostWithPort},
      {" 10.77.0.1:22 ", kSshHostWithPort},
      {"edge-1.site.example:ssh", kSshHostWithPort},
      {"[fe80::1]:2222", kSshHostWithPort},
      {"[10.0.0.2]:22", kSshHostWithPort},
      {"fe80::1", ""},
      {"[2001:db8::7]", ""},
      {"::1", ""},
      {"host", ""},
  };
  for (const auto& c : cases) {
    auto r = check_ssh_host(c.typed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.typed << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.typed;
      EXPECT_EQ(r.error(), c.error) << c.typed;
    }
  }
  auto target = check_remote_target({"host:2222", "root", "/nonexistent"});
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error(), kSshHostWithPort);
}

TEST(SshTarget, UserRules) {
  const std::pair<std::string, bool> cases[] = {
      {"root", true},  {" deploy.user_1 ", true}, {std::string(64, 'u'), true}, {std::string(65, 'u'), false},
      {"-oX", false},  {"a b", false},            {"a@b", false},               {"", false}};
  for (const auto& [typed, ok] : cases) {
    auto r = check_ssh_user(typed);
    EXPECT_EQ(r.ok(), ok) << typed;
    if (!r) {
      EXPECT_EQ(r.error(), kInvalidSshUser);
    }
  }
}

TEST(SshTarget, ChecksRunInOrderAndResolveTheKey) {
  TempDir dir;
  const fs::path key = dir.path / "id_ed25519";
  std::ofstream(key) << "key";
  fs::create_symlink(key, dir.path / "link");
  auto t = check_remote_target({"-x", "-y", dir.path / "missing"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kInvalidSshHost);
  t = check_remote_target({"h", "-y", dir.path / "missing"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), kInvalidSshUser);
  t = check_remote_target({"h", "u", dir.path / "missing"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("Could not open SSH private key " + (dir.path / "missing").string() + ": ", 0), 0u);
  t = check_remote_target({"h", "u", dir.path});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "SSH private key is not a file: " + fs::canonical(dir.path).string());
  t = check_remote_target({"[fe80::1]", "u", dir.path / "link"});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->key_path, fs::canonical(key));
  EXPECT_EQ(t->destination(), "u@fe80::1");
  EXPECT_EQ(scp_target(*t, "~/.local/share/halvora-edge/.staging-x"), "u@[fe80::1]:~/.local/share/halvora-edge/.staging-x/");
  EXPECT_EQ(host_in_urls(t->host), "[fe80::1]");
  EXPECT_EQ(host_in_urls("10.0.0.2"), "10.0.0.2");
}

TEST(SshTarget, OptionsPinTheHostKeyAndEndWithTheDestination) {
  const auto args = ssh_option_args("/k", "root@h", "/data/ssh-known-hosts");
  const std::vector<std::string> expected = {
      "-i", "/k", "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=/data/ssh-known-hosts",
      "-o", "GlobalKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15",
      "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4", "root@h"};
  EXPECT_EQ(args, expected);
}

// The fingerprint is the one ssh-keygen shows for the same key.
TEST(HostKeys, FingerprintMatchesSshKeygen) {
  TempDir dir;
  const auto key = (dir.path / "k").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f " + key + "r").c_str()), 0);
  for (const std::string& file : {key + ".pub", key + "r.pub"}) {
    std::ifstream in(file);
    std::string type, blob;
    in >> type >> blob;
    auto shown = run_child("ssh-keygen", {"-lf", file});
    ASSERT_TRUE(shown && shown->ok());
    const std::string expected = shown->out.substr(shown->out.find("SHA256:"), 50);
    EXPECT_EQ(host_key_fingerprint({type, blob}), expected.substr(0, expected.find(' ')));
  }
  EXPECT_EQ(host_key_fingerprint({"ssh-ed25519", "not base64!"}), "");
  EXPECT_EQ(host_key_kind("ssh-ed25519"), "ED25519");
  EXPECT_EQ(host_key_kind("ecdsa-sha2-nistp256"), "ECDSA");
}

TEST(HostKeys, KeyscanOutputAndMatching) {
  const auto keys = parse_keyscan_output(
      "# 10.0.0.5:22 SSH-2.0-OpenSSH_9.2\n10.0.0.5 ssh-ed25519 AAAAE1\n10.0.0.5 ssh-rsa AAAAR1\n"
      "10.0.0.6 ssh-ed25519 AAAAX\n10.0.0.5 ssh-ed25519 AAAAE1\n",
      "10.0.0.5");
  ASSERT_EQ(keys.size(), 2u);
  const HostKey ed{"ssh-ed25519", "AAAAE1"}, rsa{"ssh-rsa", "AAAAR1"}, ed2{"ssh-ed25519", "AAAAE2"},
      ecdsa{"ecdsa-sha2-nistp256", "AAAAC1"};
  struct Case {
    std::vector<HostKey> stored, offered;
    HostKeyMatch expected;
  } cases[] = {
      {{}, {ed}, HostKeyMatch::Unknown},
      {{ed}, {ed, rsa}, HostKeyMatch::Trusted},
      {{ed, rsa}, {ed}, HostKeyMatch::Trusted},
      {{ed}, {ed2}, HostKeyMatch::Changed},
      {{ed, rsa}, {ed2, rsa}, HostKeyMatch::Changed},
      {{ed}, {ecdsa}, HostKeyMatch::Changed},
      {{ed}, {}, HostKeyMatch::Changed},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(match_host_keys(cases[i].stored, cases[i].offered), cases[i].expected) << "case " << i;
}

TEST(HostKeys, StoredPrivatelyAndReadBackPerHost) {
  TempDir dir;
  const fs::path file = dir.path / "data" / "ssh-known-hosts";
  ASSERT_TRUE(stored_host_keys(file, "h1")->empty());
  ASSERT_TRUE(store_host_keys(file, "h1", {{"ssh-ed25519", "AAAA1"}}));
  ASSERT_TRUE(store_host_keys(file, "fe80::1", {{"ssh-ed25519", "AAAA2"}, {"ssh-rsa", "AAAA3"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*stored_host_keys(file, "h1"), (std::vector<HostKey>{{"ssh-ed25519", "AAAA1"}}));
  EXPECT_EQ(stored_host_keys(file, "fe80::1")->size(), 2u);
  EXPECT_EQ(host_key_changed_text("h1", file),
            "The SSH host key of h1 has changed since it was trusted. Nothing was sent. If the host was reinstalled, "
            "remove its line from " + file.string() + " and retry.");
}

TEST(ReleaseManifest, OneValidEntryForTheBundle) {
  const std::string name = "Halvora-Edge-1.4.2-remote-linux-amd64.tar.gz";
  const std::string d(64, 'a');
  const std::string refused = "Release checksum manifest has no unique valid entry for " + name + ".";
  struct Case {
    std::string manifest;
    std::string digest;  // empty: refused
  } cases[] = {
      {d + "  " + name + "\n" + std::string(64, 'b') + "  other.tar.gz\n", d},
      {d + " *" + name + "\n", d},
      {d + " **" + name, d},
      {std::string(64, 'C') + "  " + name + "\r\n", std::string(64, 'c')},
      {d + "  " + name + "\n" + d + " *" + name + "\n", ""},
      {std::string(63, 'a') + "  " + name + "\n", ""},
      {d + "  " + name + " extra\n", ""},
      {std::string(63, 'a') + "g  " + name + "\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = find_bundle_digest(c.manifest, name);
    if (c.digest.empty()) {
      ASSERT_FALSE(r) << c.manifest;
      EXPECT_EQ(r.error(), refused);
    } else {
      ASSERT_TRUE(r) << c.manifest;
      EXPECT_EQ(*r, c.digest);
    }
  }
}

TEST(RemoteScripts, PlaceholdersTakeOnlyCheckedValues) {
  DeploymentValues good{new_uuid_v4(), "https://releases.example/service/v1.4.2/Halvora-Edge-1.4.2-remote-linux-arm64.tar.gz",
                        std::string(64, 'f'), "1.4.2", "arm64"};
  ASSERT_TRUE(is_uuid_v4_text(good.staging_id));
  auto script = deployment_script(good);
  ASSERT_TRUE(script) << script.error();
  for (const char* p : {"__STAGING_ID__", "__BUNDLE_URL__", "__BUNDLE_SHA256__", "__RELEASE_VERSION__", "__IMAGE_ARCH__"})
    EXPECT_EQ(script->find(p), std::string::npos) << p;
  EXPECT_NE(script->find(".staging-" + good.staging_id), std::string::npos);
  EXPECT_NE(script->find("image_arch='arm64'"), std::string::npos);
  EXPECT_EQ(script->find("get-docker"), std::string::npos);

  auto spoil = [&](auto change) {
    DeploymentValues v = good;
    change(v);
    return deployment_script(v);
  };
  const std::pair<std::string, halvora::Result<std::string>> refused[] = {
      {"staging id", spoil([](DeploymentValues& v) { v.staging_id = "x'; rm -rf ~; '"; })},
      {"bundle URL", spoil([](DeploymentValues& v) { v.bundle_url += "';id;'"; })},
      {"bundle URL", spoil([](DeploymentValues& v) { v.bundle_url = "http://plain/x.tar.gz"; })},
      {"bundle URL", spoil([](DeploymentValues& v) { v.bundle_url += "$(id)"; })},
      {"bundle digest", spoil([](DeploymentValues& v) { v.bundle_sha256 = std::string(64, 'F'); })},
      {"release version", spoil([](DeploymentValues& v) { v.release_version = "1.4.2'"; })},
      {"architecture", spoil([](DeploymentValues& v) { v.image_arch = "x86_64"; })},
  };
  for (const auto& [what, r] : refused) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), "Remote Edge deployment value " + what + " is not safe to pass to the remote shell.");
  }
  EXPECT_FALSE(staging_script("../x"));
  auto staging = staging_script(good.staging_id);
  ASSERT_TRUE(staging);
  EXPECT_EQ(*staging, "set -eu; umask 077; mkdir -p \"$HOME/.local/share/halvora-edge/.staging-" + good.staging_id + "\"\n");
  EXPECT_EQ(*cleanup_script(good.staging_id), "rm -rf \"$HOME/.local/share/halvora-edge/.staging-" + good.staging_id + "\"\n");
}

TEST(ChildProcess, CapturesBothStreamsAndTheStatus) {
  auto r = run_child("sh", {"-c", "echo out; echo err >&2; exit 7"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_status, 7);
  auto missing = run_child("halvora-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto killed = run_child("sleep", {"30"}, std::chrono::milliseconds(50));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

}  // namespace
