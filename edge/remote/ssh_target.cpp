// SSH target rules and the known-hosts file.
#include "edge/remote/ssh_target.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <system_error>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"

namespace halvora::edge::installer {

namespace {

// Checks the typed SSH target, builds the ssh and scp arguments from it, and keeps host keys in a
// known-hosts file. check_remote_target comes first, because the argument builders take host, user
// and key as given. Scan output and the stored file go through the same parser, so match_host_keys
// compares like with like, and store_host_keys appends keys in the form that parser reads back.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::size_t kKnownHostsMax = 1 << 20;

// Brackets need not be paired: "[::1]", "[::1" and "::1" all give "::1".
std::string strip_brackets(std::string s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.erase(s.begin());
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.pop_back();
  return s;
}

// Extraction skips whitespace of every kind, so double spaces or a carriage return at the line's
// end add no field.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

Result<std::string> check_ssh_host(std::string_view raw) {
  const std::string trimmed = trim_ascii_space(raw);
  // An address in brackets followed by ":port", or a name or IPv4 address with one ":" (an IPv6
  // address has at least two).
  if (trimmed.find("]:") != std::string::npos) return fail(kSshHostWithPort);
  // The "]:" test has to precede this step. Only the ends are stripped, so "[fe80::1]:2222" would
  // become "fe80::1]:2222", pass the one-colon test and fail with the general text instead of the
  // one about ports.
  const std::string host = strip_brackets(trimmed);
  if (std::count(host.begin(), host.end(), ':') == 1) return fail(kSshHostWithPort);
  // A leading "-" could be read as an option by a program that gets the host as its own argument.
  if (host.empty() || host.size() > 253 || host.front() == '-') return fail(kInvalidSshHost);
  for (char c : host)
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return fail(kInvalidSshHost);
  return host;
}

Result<std::string> check_ssh_user(std::string_view raw) {
  const std::string user = trim_ascii_space(raw);
  // The destination starts with the user, so a leading "-" here would turn it into an ssh option.
  if (user.empty() || user.size() > 64 || user.front() == '-') return fail(kInvalidSshUser);
  for (char c : user)
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') return fail(kInvalidSshUser);
  return user;
}

Result<CheckedTarget> check_remote_target(const RemoteEdgeTarget& t) {
  auto host = check_ssh_host(t.host);
  if (!host) return fail(host.error());
  auto user = check_ssh_user(t.user);
  if (!user) return fail(user.error());
  std::error_code ec;
  // Resolves links and fails when the path does not exist, so later runs name the real file and a
  // missing key is reported before any connection.
  auto canonical = std::filesystem::canonical(t.key_path, ec);
  if (ec) return fail("Could not open SSH private key " + t.key_path.string() + ": " + ec.message());
  if (!std::filesystem::is_regular_file(canonical, ec))
    return fail("SSH private key is not a file: " + canonical.string());
  return CheckedTarget{*host, *user, canonical};
}

std::vector<std::string> ssh_option_args(const std::filesystem::path& key_path, const std::string& destination,
                                         const std::filesystem::path& known_hosts) {
  // BatchMode makes ssh fail where it would prompt. With the global file set to /dev/null, strict
  // checking accepts only keys from `known_hosts`. Four unanswered probes 15 seconds apart end a
  // dead connection after about a minute. The destination closes the list because ssh takes what
  // follows it as the remote command.
  return {"-i", key_path.string(),
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + known_hosts.string(),
          "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=15",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=4",
          destination};
}

std::string scp_target(const CheckedTarget& t, std::string_view folder) {
  // scp cuts the host at the first colon outside brackets, so an IPv6 host needs them:
  // "root@[fe80::1]:/tmp/x/".
  const bool v6 = t.host.find(':') != std::string::npos;
  return t.user + "@" + (v6 ? "[" + t.host + "]" : t.host) + ":" + std::string(folder) + "/";
}

std::string host_in_urls(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

std::vector<HostKey> parse_keyscan_output(std::string_view text, std::string_view host) {
  std::vector<HostKey> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = fields(line);
    // The host must match the whole first field, so hashed names and comma lists are passed over.
    // Fields after the third are ignored.
    if (f.size() < 3 || f[0] != host) continue;
    HostKey k{f[1], f[2]};
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

std::string host_key_fingerprint(const HostKey& key) {
  // Three bytes for every four characters and three to spare: 8 characters reserve 9 bytes, of
  // which the decoder fills 6.
  std::string raw((key.blob.size() / 4 + 1) * 3, '\0');
  if (key.blob.empty() || key.blob.size() % 4 != 0) return {};
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(key.blob.data()), static_cast<int>(key.blob.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3 for one real byte. The padding
  // has to come off, or the digest would cover bytes that are not in the key.
  std::size_t len = static_cast<std::size_t>(n);
  if (key.blob.ends_with("==")) len -= 2;
  else if (key.blob.ends_with("=")) len -= 1;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), len, digest);
  // 32 digest bytes encode to 44 characters and a NUL.
  unsigned char b64[64];
  const int m = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string text(reinterpret_cast<char*>(b64), static_cast<std::size_t>(m));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string host_key_kind(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kinds = {
      {"ssh-ed25519", "ED25519"},          {"ssh-rsa", "RSA"},
      {"ecdsa-sha2-nistp256", "ECDSA"},    {"ecdsa-sha2-nistp384", "ECDSA"},
      {"ecdsa-sha2-nistp521", "ECDSA"},    {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"}, {"ssh-dss", "DSA"}};
  auto it = kinds.find(type);
  // A type outside the table is shown under its own name.
  return it == kinds.end() ? std::string(type) : std::string(it->second);
}

Result<std::vector<HostKey>> stored_host_keys(const std::filesystem::path& file, std::string_view host) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::vector<HostKey>{};
  auto text = read_file_limited(file, kKnownHostsMax);
  if (!text) return fail("Could not read " + file.string() + ": " + text.error());
  return parse_keyscan_output(*text, host);
}

// With only an ed25519 key stored, an offer of the same key plus an RSA key is Trusted, as the RSA
// type has nothing to compare with. A different ed25519 key is Changed, and so is an offer of RSA
// alone or of nothing.
HostKeyMatch match_host_keys(const std::vector<HostKey>& stored, const std::vector<HostKey>& offered) {
  if (stored.empty()) return HostKeyMatch::Unknown;
  bool overlap = false;
  for (const auto& o : offered) {
    bool type_known = false, same = false;
    for (const auto& s : stored) {
      if (s.type != o.type) continue;
      type_known = true;
      // Several keys of one type may be stored; one equal blob is enough.
      same = same || s.blob == o.blob;
    }
    if (type_known && !same) return HostKeyMatch::Changed;
    overlap = overlap || type_known;
  }
  return overlap ? HostKeyMatch::Trusted : HostKeyMatch::Changed;
}

Status store_host_keys(const std::filesystem::path& file, std::string_view host, const std::vector<HostKey>& keys) {
  // Taken before the old text is read because the file is rewritten whole: two runs that start
  // from the same text would lose one run's lines.
  auto lock = lock_state_file(file);
  std::string text;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto old = read_file_limited(file, kKnownHostsMax);
    if (!old) return fail("Could not read " + file.string() + ": " + old.error());
    text = *old;
    // Without this newline the first new entry would run on from an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  for (const auto& k : keys) text += std::string(host) + " " + k.type + " " + k.blob + "\n";
  if (auto ok = replace_file_atomically(file, text, ".ssh-known-hosts-"); !ok)
    return fail("Could not write " + file.string() + ": " + ok.error().text);
  return {};
}

std::string host_key_changed_text(std::string_view host, const std::filesystem::path& file) {
  return "The SSH host key of " + std::string(host) +
         " has changed since it was trusted. Nothing was sent. If the host was reinstalled, remove its line from " +
         file.string() + " and retry.";
}

}  // namespace halvora::edge::installer
