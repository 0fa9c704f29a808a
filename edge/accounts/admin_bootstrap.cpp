// Administrator, organization and development test user of the Edge stack, over the gateway's
// authentication (GoTrue admin) and REST (PostgREST) services.
#include "edge/accounts/admin_bootstrap.hpp"

#include <openssl/rand.h>

#include <cstdint>

#include "base/json.hpp"
#include "core/net/http_client.hpp"
#include "edge/timing/edge_timing.hpp"

namespace halvora::edge::installer {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Leaves out I, O, l, 0 and 1, which are easily mistaken for one another. The 24 capitals, 25
// small letters and 8 digits make the 57 of kAlphabetSize, which must change along with this
// string.
constexpr const char* kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr std::uint64_t kAlphabetSize = 57;
constexpr std::size_t kAdminPasswordLength = 24;

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string status_text(unsigned status) {
  auto phrase = net::standard_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Percent-encodes everything but unreserved characters, for values inside a query.
std::string query_value(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // '+' is byte 0x2B and becomes "%2B". `c` is unsigned, so bytes from 0x80 up also give two
      // valid digits.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

net::HeaderList key_headers(const SecretString& key) {
  return {{"apikey", std::string(key.view())}, {"Authorization", "Bearer " + std::string(key.view())}};
}

// 24 characters from the 57-letter alphabet, each drawn without bias (multiply and reject).
Result<SecretString> generate_admin_password() {
  SecretString out;
  std::string chars;
  // Reserving the full length keeps the string from reallocating, which would leave copies of the
  // password in freed memory that the wipes below do not reach.
  chars.reserve(kAdminPasswordLength);
  while (chars.size() < kAdminPasswordLength) {
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      secure_wipe(chars.data(), chars.size());
      return fail("Failed to generate the administrator password: the random source failed");
    }
    // The upper 64 bits of r * 57 are an index from 0 to 56. For r = 2^63 the product is 28.5 *
    // 2^64: index 28, the letter 'e', with 2^63 left in `low`.
    const unsigned __int128 product = static_cast<unsigned __int128>(r) * kAlphabetSize;
    const auto low = static_cast<std::uint64_t>(product);
    // Accepts a low half below 57 * 2^58, which gives each index exactly 2^58 values of r. Without
    // this test some letters would come up slightly more often. The other 7 * 2^58 values, about
    // 11 percent, are drawn again.
    if (low > kAlphabetSize * (std::uint64_t{1} << 58) - 1) continue;
    chars += kPasswordAlphabet[static_cast<std::size_t>(product >> 64)];
  }
  out.assign(chars);
  secure_wipe(chars.data(), chars.size());
  return out;
}

// An answer of the stack's services, read within the HTTP client's cap on bodies.
Result<json> parse_json(const std::string& text) {
  auto doc = parse_json_bounded(text, {.max_bytes = net::kDefaultMaxResponseBody});
  if (!doc) return fail("the answer " + doc.error().text);
  return std::move(doc).value();
}

// The strings are taken by value, so the coroutine owns them while it is suspended. `client` is
// only a reference and must outlive the task.
async::Task<Result<net::HttpResponse, net::HttpError>> send(net::HttpClient& client, std::string method,
                                                            std::string url, net::HeaderList headers,
                                                            std::optional<std::string> body) {
  net::HttpRequest req(net::Sender::Program);
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  co_return co_await client.send(std::move(req));
}

// The organization id in an answer [{"id": "..."}, ...], or nothing.
std::optional<std::string> first_row_id(const json& rows) {
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return std::nullopt;
  auto it = rows[0].find("id");
  if (it == rows[0].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::shared_ptr<net::HttpClient>> account_http_client(std::string unix_socket, std::string base_url) {
  net::HttpClientOptions options;
  // base_url matters only together with a socket path; with an empty path no route is set and
  // base_url goes unused.
  if (!unix_socket.empty()) options.unix_socket = net::UnixSocketRoute{std::move(unix_socket), std::move(base_url)};
  options.total_timeout = timing::scaled(kAccountRequestTimeout);
  options.connect_timeout = options.total_timeout;
  auto client = net::HttpClient::create(options);
  if (!client) return fail("HTTP client error: " + client.error());
  return std::move(*client);
}

// Walks the paged user list and compares addresses here rather than asking the server for one. An
// empty optional means the search ended without a match; a failed request or an answer that is not
// JSON is an error. Callers rely on this difference, since "not found" leads bootstrap_edge_admin
// to create the account.
async::Task<Result<std::optional<json>>> find_auth_user_by_email(net::HttpClient& client, const std::string& base_url,
                                                                 const SecretString& service_role_key,
                                                                 const std::string& email) {
  for (int page = 1; page <= kUserListMaxPages; ++page) {
    auto answer = co_await send(client, "GET",
                                base_url + "/auth/v1/admin/users?page=" + std::to_string(page) +
                                    "&per_page=" + std::to_string(kUserListPageSize),
                                key_headers(service_role_key), std::nullopt);
    if (!answer) co_return fail("Failed to list users: " + answer.error().message);
    if (!is_success(answer->status))
      co_return fail("Failed to list users (" + status_text(answer->status) + "): " + answer->body);
    auto doc = parse_json(answer->body);
    if (!doc) co_return fail("Failed to parse user list: " + doc.error());
    if (!doc->is_object()) co_return std::optional<json>();
    auto users = doc->find("users");
    if (users == doc->end() || !users->is_array()) co_return std::optional<json>();
    for (const auto& u : *users) {
      if (!u.is_object()) continue;
      auto e = u.find("email");
      if (e != u.end() && e->is_string() && equal_ignoring_ascii_case(e->get_ref<const std::string&>(), email))
        co_return std::optional<json>(u);
    }
    // A page that is not full is the last one. When the final page is exactly full, one more
    // request is made and its empty page ends the search.
    if (users->size() < static_cast<std::size_t>(kUserListPageSize)) co_return std::optional<json>();
  }
  // Running out of pages is an error, not "not found": the address might still be on a later page.
  co_return fail("Failed to list users: the user list did not end after " + std::to_string(kUserListMaxPages) +
                 " pages of " + std::to_string(kUserListPageSize) + " accounts");
}

Result<std::string> auth_user_id(const json& user) {
  if (user.is_object()) {
    auto it = user.find("id");
    if (it != user.end() && it->is_string()) return it->get<std::string>();
  }
  return fail("GoTrue user record has no id");
}

// `action` completes the sentence "Failed to ...", so it starts with a verb, as in "create the
// administrator profile". Transport errors and answers outside 200 to 299 both become failures
// that carry this text.
async::Task<Result<json>> send_rest_request(net::HttpClient& client, RestRequest request,
                                            const SecretString& service_role_key, const std::string& action) {
  auto headers = key_headers(service_role_key);
  headers.emplace_back("Content-Type", "application/json");
  if (request.prefer) headers.emplace_back("Prefer", *request.prefer);
  std::optional<std::string> body;
  if (request.body) body = request.body->dump();
  auto answer = co_await send(client, request.method, request.url, std::move(headers), std::move(body));
  if (!answer) co_return fail("Failed to " + action + ": " + answer.error().message);
  if (!is_success(answer->status))
    co_return fail("Failed to " + action + " (" + status_text(answer->status) + "): " + answer->body);
  // Requests with "return=minimal" get no body back; null stands for that, since parsing empty
  // text would fail.
  if (answer->body.find_first_not_of(" \t\r\n") == std::string::npos) co_return json(nullptr);
  auto doc = parse_json(answer->body);
  if (!doc) co_return fail("Failed to parse response to " + action + ": " + doc.error());
  co_return std::move(*doc);
}

// Can be run again after it stopped halfway, because each step reuses what an earlier run left
// behind. The order is fixed by the ids: the user id, found or created first, is needed for the
// profile, the organization and the final membership. The first failure ends the task and leaves
// the earlier steps in place.
async::Task<Status> bootstrap_edge_admin(std::string base_url, SecretString service_role_key,
                                         std::filesystem::path credentials_dir) {
  auto made = account_http_client();
  if (!made) co_return fail(made.error());
  net::HttpClient& client = **made;
  const std::string base = trim_trailing_slashes(std::move(base_url));
  const std::string email = resources::kAdminEmail;

  auto found = co_await find_auth_user_by_email(client, base, service_role_key, email);
  if (!found) co_return fail(found.error());
  auto stored = resources::read_admin_credentials(credentials_dir);
  if (!stored) co_return fail(stored.error());

  std::string user_id;
  // An existing account keeps its password; only its id is taken.
  if (*found) {
    auto id = auth_user_id(**found);
    if (!id) co_return fail(id.error());
    user_id = *id;
  } else {
    SecretString password;
    // A stored password without an account is what a run leaves behind when it stops between
    // saving and creating. Reusing it keeps the stored password and the account in step.
    if (*stored) {
      password = **stored;
    } else {
      auto fresh = generate_admin_password();
      if (!fresh) co_return fail(fresh.error());
      password = std::move(*fresh);
      // Saved before the account exists, so that the password of an account is never lost.
      if (auto saved = resources::write_admin_credentials(credentials_dir, password); !saved)
        co_return fail(saved.error());
    }
    std::string body = resources::admin_user_request_body(password).dump();
    auto headers = key_headers(service_role_key);
    headers.emplace_back("Content-Type", "application/json");
    auto answer = co_await send(client, "POST", base + "/auth/v1/admin/users", std::move(headers), body);
    // Overwritten right after the request, ahead of the returns below, because the body contains
    // the password. send received its own copy.
    secure_wipe(body.data(), body.size());
    if (!answer) co_return fail("Failed to create the administrator: " + answer.error().message);
    if (is_success(answer->status)) {
      auto doc = parse_json(answer->body);
      if (!doc) co_return fail("Failed to parse the administrator record: " + doc.error());
      auto id = auth_user_id(*doc);
      if (!id) co_return fail(id.error());
      user_id = *id;
    } else if (answer->status == 422) {
      // GoTrue answers 422 for, among other things, an address already registered, which can
      // happen if another run created the account since the first lookup. The second lookup tells
      // the cases apart: found means go on with that id, not found means the refusal had another
      // cause.
      auto again = co_await find_auth_user_by_email(client, base, service_role_key, email);
      if (!again) co_return fail(again.error());
      if (!*again) co_return fail("GoTrue refused the administrator but has no such user");
      auto id = auth_user_id(**again);
      if (!id) co_return fail(id.error());
      user_id = *id;
    } else {
      co_return fail("GoTrue did not create the administrator (" + status_text(answer->status) + "): " +
                     answer->body);
    }
  }

  // With ignore-duplicates an existing row with this id is left untouched, so a changed display
  // name survives a second run. The role is enforced by the PATCH at the end instead.
  RestRequest profile{"POST", base + "/rest/v1/users?on_conflict=id", "resolution=ignore-duplicates,return=minimal",
                      ordered_json{{"id", user_id}, {"email", email}, {"display_name", kAdminDisplayName},
                                   {"role", "admin"}}};
  if (auto r = co_await send_rest_request(client, std::move(profile), service_role_key,
                                          "create the administrator profile");
      !r)
    co_return fail(r.error());

  // Takes the oldest organization this user created, so a later run picks the same one again
  // instead of adding another.
  RestRequest lookup{"GET",
                     base + "/rest/v1/organizations?created_by=eq." + query_value(user_id) +
                         "&select=id&order=created_at.asc&limit=1",
                     std::nullopt, std::nullopt};
  auto rows = co_await send_rest_request(client, std::move(lookup), service_role_key,
                                         "look up the administrator organization");
  if (!rows) co_return fail(rows.error());
  std::optional<std::string> org = first_row_id(*rows);
  if (!org) {
    // "return=representation" is needed because the new id is read from the answer; with
    // "return=minimal" there would be no row to read.
    RestRequest create{"POST", base + "/rest/v1/organizations", "return=representation",
                       ordered_json{{"name", kAdminOrganizationName}, {"created_by", user_id}}};
    auto created = co_await send_rest_request(client, std::move(create), service_role_key,
                                              "create the administrator organization");
    if (!created) co_return fail(created.error());
    org = first_row_id(*created);
    if (!org) co_return fail("The new organization has no id");
  }

  // Comes last because the organization id is known only now. It also sets the role on a profile
  // that existed before and was skipped by the insert above.
  RestRequest membership{"PATCH", base + "/rest/v1/users?id=eq." + query_value(user_id), "return=minimal",
                         ordered_json{{"role", "admin"}, {"organization_id", *org}}};
  if (auto r = co_await send_rest_request(client, std::move(membership), service_role_key,
                                          "make the administrator an organization admin");
      !r)
    co_return fail(r.error());
  co_return Status{};
}

// Makes or finds a development account and then forces its profile to a non-admin role. Unlike
// bootstrap_edge_admin it tries to create first and looks the user up only after a 422, in which
// case the existing account keeps its password and `user.password` has no effect.
async::Task<Status> create_dev_test_user(std::string base_url, SecretString service_role_key,
                                         resources::DevTestUser user, std::string unix_socket) {
  const std::string base = trim_trailing_slashes(std::move(base_url));
  auto made = account_http_client(std::move(unix_socket), base);
  if (!made) co_return fail(made.error());
  net::HttpClient& client = **made;

  ordered_json doc{{"email", user.email},
                   {"password", std::string(user.password.view())},
                   {"email_confirm", true},
                   {"user_metadata", {{"display_name", kDevDisplayName}}}};
  std::string body = doc.dump();
  // Drops the JSON tree, which held the password as plain text; `body` is the copy that is still
  // needed.
  doc = nullptr;
  auto headers = key_headers(service_role_key);
  headers.emplace_back("Content-Type", "application/json");
  auto answer = co_await send(client, "POST", base + "/auth/v1/admin/users", std::move(headers), body);
  secure_wipe(body.data(), body.size());
  if (!answer) co_return fail("Failed to create development user: " + answer.error().message);

  std::string user_id;
  if (is_success(answer->status)) {
    auto parsed = parse_json(answer->body);
    if (!parsed) co_return fail("Failed to parse development user response: " + parsed.error());
    auto id = parsed->is_object() ? parsed->find("id") : parsed->end();
    if (!parsed->is_object() || id == parsed->end() || !id->is_string())
      co_return fail("Development user response did not include an id");
    user_id = id->get<std::string>();
  } else if (answer->status == 422) {
    auto found = co_await find_auth_user_by_email(client, base, service_role_key, user.email);
    if (!found) co_return fail(found.error());
    if (!*found) co_return fail("User '" + user.email + "' not found");
    auto id = auth_user_id(**found);
    if (!id) co_return fail(id.error());
    user_id = *id;
  } else {
    co_return fail("GoTrue returned " + status_text(answer->status) + ": " + answer->body);
  }

  auto profile_headers = key_headers(service_role_key);
  profile_headers.emplace_back("Content-Type", "application/json");
  // merge-duplicates overwrites an existing row, the opposite of the administrator's insert: a
  // profile that had become "admin" is set back to "associate".
  profile_headers.emplace_back("Prefer", "resolution=merge-duplicates");
  ordered_json profile{{"id", user_id}, {"email", user.email}, {"display_name", kDevDisplayName}, {"role", "associate"}};
  auto saved = co_await send(client, "POST", base + "/rest/v1/users?on_conflict=id", std::move(profile_headers),
                             profile.dump());
  if (!saved) co_return fail("Failed to create development user profile: " + saved.error().message);
  if (!is_success(saved->status))
    co_return fail("Failed to enforce non-admin development profile (" + status_text(saved->status) + "): " +
                   saved->body);
  co_return Status{};
}

}  // namespace halvora::edge::installer
