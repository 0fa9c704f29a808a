// Update packages are accepted only with a valid signature of the configured key.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/updater/minisign.hpp"
#include "desktop/updater/updater.hpp"
#include "sim/edge/fake_edge_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A throw-away minisign key pair.
class TestKey {
 public:
  TestKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    RAND_bytes(id_, sizeof id_);
  }

  std::string public_key_text() const {
    std::uint8_t pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(pkey_.get(), pk, &len);
    Bytes raw = bytes("Ed");
    raw.insert(raw.end(), id_, id_ + 8);
    raw.insert(raw.end(), pk, pk + 32);
    std::string file = "untrusted comment: minisign public key test\n" + base64_encode(raw) + "\n";
    return base64_encode(bytes(file));
  }

  std::string sign(const Bytes& data, bool prehashed = true, std::string comment = "timestamp:1 file:halvora") const {
    Bytes message = data;
    if (prehashed) {
      message.resize(64);
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), message.data(), &n, EVP_blake2b512(), nullptr);
    }
    Bytes sig = ed25519(message);
    Bytes raw = bytes(prehashed ? "ED" : "Ed");
    raw.insert(raw.end(), id_, id_ + 8);
    raw.insert(raw.end(), sig.begin(), sig.end());
    Bytes global_msg = sig;
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    std::string file = "untrusted comment: signature from test key\n" + base64_encode(raw) + "\ntrusted comment: " +
                       comment + "\n" + base64_encode(ed25519(global_msg)) + "\n";
    return base64_encode(bytes(file));
  }

 private:
  Bytes ed25519(const Bytes& m) const {
    Bytes sig(64);
    size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, m.data(), m.size());
    return sig;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_;
  std::uint8_t id_[8];
};

TEST(UpdateSignature, AcceptedOnlyWithTheConfiguredKey) {
  TestKey ours, theirs;
  Bytes package = bytes("#!/bin/sh\necho halvora 5.6.0\n");
  EXPECT_TRUE(verify_package(ours.public_key_text(), ours.sign(package), package).ok());
  EXPECT_TRUE(verify_package(ours.public_key_text(), ours.sign(package, false), package).ok());

  auto other = verify_package(ours.public_key_text(), theirs.sign(package), package);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "update refused: the update was signed with another key");

  Bytes tampered = package;
  tampered.back() ^= 1;
  auto t = verify_package(ours.public_key_text(), ours.sign(package), tampered);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "update refused: the update's signature does not match its content");
}

TEST(UpdateSignature, MissingOrBrokenKeysAndSignaturesFailClosed) {
  TestKey key;
  Bytes package = bytes("payload");
  std::string sig = key.sign(package);
  // The placeholder text of a configuration that never held a real key.
  const std::string placeholder =
      "UXVpZXQgbWVhZG93IGxhbnRlcm4gcml2ZXIgc3RvbmUgb3JjaGFyZCBwZWJibGUgaGFyYm91ciB0aW1iZXIgY2xvdmVyIGVtYmVyIGZlcm4gc2FnZSBsaW5lbiBwYXRoIHdpbmQgbW9zcyByaWRnZQ==";
  for (const std::string& bad_key : {std::string(), placeholder, std::string("not base64!"), std::string("AAAA")}) {
    auto r = verify_package(bad_key, sig, package);
    EXPECT_FALSE(r.ok()) << bad_key;
  }
  EXPECT_EQ(verify_package("", sig, package).error(), "update refused: no update key is configured");

  // A signature whose trusted comment was edited.
  auto decoded = *base64_decode(sig);
  auto pos = decoded.find("timestamp:1");
  decoded.replace(pos, 11, "timestamp:2");
  auto edited = verify_package(key.public_key_text(), base64_encode(bytes(decoded)), package);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error(), "update refused: the update signature's trusted comment does not match");

  for (const std::string& bad_sig : {std::string(), std::string("@@@@"), base64_encode(bytes("one line\n"))}) {
    EXPECT_FALSE(verify_package(key.public_key_text(), bad_sig, package).ok());
  }
}

TEST(UpdateSignature, TheSignedTrustedCommentMustNameTheOfferedNewerVersion) {
  TestKey key;
  const Bytes package = bytes("#!/bin/sh\necho halvora\n");
  const struct {
    const char* comment;
    const char* offered;
    const char* running;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"timestamp:1\tfile:halvora-desktop\tversion:5.6.0", "5.6.0", "5.5.2", ""},
      {"version:v5.6.0 timestamp:1", "5.6.0", "5.5.2", ""},
      // An older package, validly signed, offered under a new version number.
      {"timestamp:1\tversion:5.4.0", "5.6.0", "5.5.2", "update refused: the package is signed as version 5.4.0, not the offered 5.6.0"},
      {"version:5.6.0-rc.1", "5.6.0", "5.5.2", "update refused: the package is signed as version 5.6.0-rc.1, not the offered 5.6.0"},
      // A downgrade or the same version, even when the manifest agrees.
      {"version:5.5.1", "5.5.1", "5.5.2", "update refused: version 5.5.1 is not newer than the running 5.5.2"},
      {"version:5.5.2", "5.5.2", "5.5.2", "update refused: version 5.5.2 is not newer than the running 5.5.2"},
      // No version, or no single one.
      {"timestamp:1\tfile:halvora", "5.6.0", "5.5.2", "update refused: the signature's trusted comment names no version"},
      {"version:5.6.0 version:5.7.0", "5.6.0", "5.5.2", "update refused: the signature's trusted comment names no version"},
      {"version:", "5.6.0", "5.5.2", "update refused: the signature's trusted comment names no version"},
      {"file:x-version:5.6.0", "5.6.0", "5.5.2", "update refused: the signature's trusted comment names no version"},
      {"version:soon", "5.6.0", "5.5.2", "update refused: the signed version is not valid: soon"},
  };
  for (const auto& c : cases) {
    auto r = verify_update(key.public_key_text(), key.sign(package, true, c.comment), package, c.offered, c.running);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.refusal) << c.comment;
  }
  // The version check never stands in for the signature check.
  TestKey other;
  auto foreign = verify_update(key.public_key_text(), other.sign(package, true, "version:5.6.0"), package, "5.6.0", "5.5.2");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "update refused: the update was signed with another key");
}

TEST(UpdateDownload, RefusesAPackageSignedForAnotherVersionFromTheUpdateServer) {
  sim::FakeEdgeProcess site({"--plain"});
  TestKey key;
  const Bytes package(1000, 'x');  // what /bytes/1000 serves
  UpdateOffer offer;
  offer.version = "5.6.0";
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  offer.url = base + "/bytes/1000";
  const context::UpdaterConfig config{base + "/latest.json", key.public_key_text()};

  offer.signature = key.sign(package, true, "timestamp:1\tversion:5.6.0");
  auto ok = download_verified(config, offer, "5.5.2");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, package);

  offer.signature = key.sign(package, true, "timestamp:1\tversion:5.5.0");
  auto refused = download_verified(config, offer, "5.5.2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update refused: the package is signed as version 5.5.0, not the offered 5.6.0");
}

TEST(Base64, StrictRoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64_encode(bytes(s));
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm=v", "Zm9v===="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(UpdateManifest, OffersForThisPlatformWhenNewer) {
  const std::string platform = "linux-x86_64";
  auto m = parse_manifest(R"({"version":"5.6.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://dl.example/h","signature":"c2ln"}}})", platform);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->url, "https://dl.example/h");
  auto newer = newer_offer(**m, "5.5.2");
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->has_value());
  auto same = newer_offer(**m, "5.6.0");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());

  auto other = parse_manifest(R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"}}})", platform);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  for (const char* bad : {"[]", "{}", R"({"version":"1.0.0"})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"file:///x","signature":"s"}}})",
                          R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x"}}})"}) {
    EXPECT_FALSE(parse_manifest(bad, platform)) << bad;
  }
}

TEST(UpdateCheck, RefusesBeforeGoingOnlineWithoutAKey) {
  context::UpdaterConfig config{"http://127.0.0.1:9/latest.json", ""};
  auto r = check_for_update(config, "5.5.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update check refused: no update key is configured");
}

TEST(UpdateInstall, ReplacesAWritableProgramAndLeavesOthersAlone) {
  const halvora::test::TempFolder dir("halvora-update");
  auto program = dir / "halvora-desktop";
  { std::ofstream(program) << "old"; }
  ASSERT_TRUE(install_package(bytes("new program"), program).ok());
  std::ifstream in(program);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new program");
  auto perms = std::filesystem::status(program).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::exists(dir / ".halvora-desktop.update"));

  auto missing = install_package(bytes("x"), dir / "gone" / "halvora-desktop");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("is not writable by this user; nothing was installed"), std::string::npos);
}

}  // namespace
}  // namespace halvora::desktop::updater
