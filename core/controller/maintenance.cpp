/*
 * Asks one server, in one HTTP request, whether the holder of a session token may change a given
 * controller or sensor, and turns the answer into success or one text for the person. A check
 * tests the token's form first, copies the route (cloud or Edge) out of the configuration under
 * its lock, and sends only once the token is found to belong to that route's server. The
 * controller and sensor checks share the route, the clients and the failure wording, but differ in
 * what they send and in what counts as a yes. Two further functions answer from the configuration
 * and the certificate state and send no request themselves.
 */
#include "core/controller/maintenance.hpp"

#include "base/json.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/session_refusals.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::controller {

namespace {

constexpr std::size_t kMaxSessionTokenBytes = 16384;
// The largest serial that fits 32 bits. The cast to uint32_t in authorize_controller_maintenance
// relies on this bound: 4294967296 would otherwise wrap to 0 and be checked as another device.
constexpr std::int64_t kMaxSerial = 0xFFFFFFFFll;

// Tests the form only; whether the session still holds is for the server to say. White space
// around the token fails it instead of being trimmed off, so the bytes tested here are the ones
// later sent after "Bearer ". The size limit is inclusive and counts bytes: 16384 passes, 16385
// does not.
bool valid_session_token(std::string_view token) {
  return !token.empty() && token.size() <= kMaxSessionTokenBytes && edge_link::trim_unicode_space(token) == token;
}


// A cloud route fills project_id and region, an Edge route supabase_url and anon_key; the other
// pair stays empty, so test `cloud` before reading either. The strings are copies, which lets a
// route outlive the configuration lock.
struct Route {
  bool cloud = false;
  std::string project_id;
  std::string region;
  std::string supabase_url;
  std::string anon_key;
};

// Where a maintenance check goes: the cloud when a project is set, else the Edge of the storage target.
// `config` is the service configuration slot's value, read under its lock by the caller.
Result<Route> route_of(const auto& config, std::string_view no_edge_text) {
  if (!config.has_value()) return fail("service is not initialized");
  const CloudTarget target = cloud_target_of(config);
  const StorageTarget& st = config->storage_target;
  // A project id wins even when an Edge address is configured too, and the Edge settings are then
  // not looked at. Without a project, the Edge needs both its address and its anon key, and each
  // has its own failure text.
  if (target.project_id) return Route{true, *target.project_id, target.region, {}, {}};
  if (!st.supabase_url) return fail(std::string(no_edge_text));
  if (!st.supabase_anon_key) return fail("authenticated Edge credentials are not configured");
  return Route{false, {}, {}, *st.supabase_url, *st.supabase_anon_key};
}

// The session's token goes to the route's server only when that server issued it.
std::optional<std::string> session_refused(const std::string& access_token, const Route& route) {
  auto destination = edge_link::SessionDestination::cloud();
  if (!route.cloud) {
    auto url = edge_link::Url::parse(route.supabase_url);
    // Only the origin of the Edge address matters, not its path. An address that does not parse
    // replaces the cloud destination set above with an empty one, so an Edge route is never judged
    // as if it led to the cloud.
    destination = url ? edge_link::SessionDestination::edge(edge_link::origin_string(*url)) : edge_link::SessionDestination{};
  }
  // The result reads the other way round from a Status: a value is the refusal's text, and nullopt
  // means the check may go on.
  auto refused = edge_link::check_session_destination(access_token, destination, edge_link::SessionUse::DeviceChange);
  if (!refused) return std::nullopt;
  return std::move(refused->message);
}

// Both limits are 8 s, so a server that accepts the connection and then stays silent is given up
// on as well as one that cannot be reached. The cause of a failed creation is replaced by the
// caller's `failure` text.
Result<std::shared_ptr<net::HttpClient>> plain_client(std::string_view failure) {
  net::HttpClientOptions options;
  options.connect_timeout = kMaintenanceTimeout;
  options.total_timeout = kMaintenanceTimeout;
  auto c = net::HttpClient::create(options);
  if (!c) return fail(std::string(failure));
  return std::move(c).value();
}

// A check the Edge's changed certificate stopped, in the words every Edge request uses then.
std::optional<std::string> changed_certificate_words(const net::HttpError& error, std::string_view address) {
  // Here and in unanswered_words, nullopt means only that these words do not fit the error. The
  // request has still failed, and the caller goes on to its next explanation.
  auto url = edge_link::Url::parse(address);
  if (!url) return std::nullopt;
  return edge_link::changed_certificate_failure(error, edge_link::origin_string(*url));
}

// A check its Edge did not answer, in the words every Edge request uses then.
std::optional<std::string> unanswered_words(const net::HttpError& error, std::string_view address,
                                            edge_link::EdgeWork work) {
  auto url = edge_link::Url::parse(address);
  if (!url) return std::nullopt;
  return edge_link::unanswered_edge_failure(error, edge_link::origin_string(*url), work);
}

// A 401 refused the session's token.
void note_if_refused(unsigned status, const std::string& access_token) {
  // Only a 401 is noted against the session. A 403 or another denial still fails the check, but
  // leaves the session unmarked.
  if (status == 401) net::note_session_refusal(access_token, net::SessionRefusal{401, {}});
}

}  // namespace

std::string status_with_reason(unsigned status) {
  const auto phrase = net::standard_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Whole pieces are compared as text, so 12 is not found in "123" or "0012". For " 7, 12 " the
// pieces are " 7" and " 12 ", and the second matches once trimmed. An empty value is a single
// empty piece and matches nothing.
bool serial_in_authorized_list(std::string_view value, std::int64_t serial) {
  const std::string wanted = std::to_string(serial);
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (edge_link::trim_unicode_space(piece) == wanted) return true;
    // This test follows the comparison because the last piece has no comma after it and must still
    // be compared.
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

Result<std::string> edge_function_address(std::string_view base, std::string_view path, std::string_view invalid_text,
                                          std::string_view resolve_text) {
  std::string text(base);
  while (!text.empty() && text.back() == '/') text.pop_back();
  // The base must end in a slash to keep its own last segment at the cut below: the path /site//
  // becomes /site/ and gives /site/functions/v1/..., while /site alone would lose "site".
  text += "/";
  auto url = edge_link::Url::parse(text);
  if (!url) return fail(std::string(invalid_text));
  if (url->has_opaque_path()) return fail(std::string(resolve_text));
  // A relative path replaces the last segment of the base path and drops its query and fragment.
  std::string href = url->href();
  // The query and fragment go before the search for the last slash, since either may hold a slash
  // of its own: with a query in the base, the slash appended above lands inside it. With neither
  // present, find_first_of gives npos and the whole text is kept.
  href = href.substr(0, href.find_first_of("?#"));
  href = href.substr(0, href.rfind('/') + 1);
  auto resolved = edge_link::Url::parse(href + std::string(path));
  if (!resolved) return fail(std::string(resolve_text));
  return resolved->href();
}

Result<std::shared_ptr<net::HttpClient>> build_authorization_client(std::string_view address) {
  if (auto url = edge_link::Url::parse(address)) {
    // The lookup has three outcomes: an error ends the check, a client is used, and an empty value
    // means the origin has no pin. An error must not fall through to the plain client, which would
    // contact the Edge without regard to its pin.
    auto pinned = edge_link::edge_client_for_origin(edge_link::origin_string(*url));
    if (!pinned) return fail(std::move(pinned).error());
    if (*pinned) return **pinned;
  }
  return plain_client("cannot initialize Edge authorization client");
}

async::Task<Status> authorize_controller_maintenance(std::string device_id, std::string access_token,
                                                     std::int64_t serial, ConfigSlot config) {
  if (!valid_session_token(access_token)) co_return fail("a valid signed-in session is required for controller maintenance");
  if (serial < 0 || serial > kMaxSerial) co_return fail("Controller serial number is invalid");
  const auto serial32 = static_cast<std::uint32_t>(serial);
  // The serial must be of the controller kind, and device_id must be exactly the text derived from
  // it. The cloud is asked by device_id alone, so a mismatched pair could get a yes for one
  // controller and spend it on another.
  if (device_kind_from_serial(serial32) != kControllerKind || device_id != controller_identity_text(serial32))
    co_return fail("Controller identity is invalid");
  Route route;
  {
    // The block ends the lock before any request is made; otherwise other users of the
    // configuration could wait out the whole 8 s timeout.
    auto guard = co_await config->lock();
    auto found = route_of(*guard, "no cloud target configured: sign in to Halvora Cloud, or connect an Edge server");
    if (!found) co_return fail(std::move(found).error());
    route = std::move(found).value();
  }
  if (auto refused = session_refused(access_token, route)) co_return fail(std::move(*refused));
  net::HeaderList bearer;
  bearer.emplace_back("Authorization", "Bearer " + access_token);
  if (route.cloud) {
    auto client = plain_client("cannot initialize controller authorization client");
    if (!client) co_return fail(std::move(client).error());
    net::HttpRequest request(net::Sender::Program);
    request.method = "GET";
    request.url = cloud_function_url(route.region, route.project_id, "HalvoraQelApi07052026") +
                  "/device-status?device_id=" + device_id;
    request.headers = bearer;
    request.max_response_body = kCloudAnswerMaxBytes;
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer && answer.error().kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail("controller access was not checked with Halvora Cloud: " + net::session_not_sent_text(answer.error()));
    if (!answer && answer.error().kind != net::HttpErrorKind::BodyTooLarge)
      co_return fail("could not verify controller access with Halvora Cloud");
    // The verdict needs only the status, so an answer whose body passed the limit still counts,
    // with the status its error carries: an oversized 200 is a yes, an oversized 403 a denial.
    // Other send errors have already returned above.
    const unsigned status = answer ? answer->status : answer.error().status;
    note_if_refused(status, access_token);
    if (status >= 200 && status <= 299) co_return Status{};
    co_return fail("Halvora Cloud denied controller maintenance (" + status_with_reason(status) + ")");
  }
  auto address = edge_function_address(route.supabase_url, "functions/v1/qel-native-authorize",
                                        "authenticated Edge target is invalid",
                                        "cannot build controller authorization URL");
  if (!address) co_return fail(std::move(address).error());
  auto client = build_authorization_client(*address);
  if (!client) co_return fail(std::move(client).error());
  nlohmann::json body = nlohmann::json::object();
  body["deviceId"] = device_id;
  // This request carries the serial as serial_hex text, while the sensor checks send theirs in
  // decimal.
  body["serial"] = serial_hex(serial32);
  net::HttpRequest request(net::Sender::Program);
  request.method = "POST";
  // The client was chosen from this same address, so a pinned client belongs to the origin the
  // request goes to. Changing one without the other would break that match.
  request.url = *address;
  request.headers = bearer;
  request.headers.emplace_back("apikey", route.anon_key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  request.max_response_body = kCloudAnswerMaxBytes;
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer && answer.error().kind == net::HttpErrorKind::SessionElsewhere)
    co_return fail("controller access was not checked with the Edge: " + net::session_not_sent_text(answer.error()));
  // Causes are tried from the most specific to the least: a session for another server, a changed
  // certificate, an Edge that did not answer, then the general text. The first that has words ends
  // the check.
  if (!answer)
    if (auto words = changed_certificate_words(answer.error(), *address)) co_return fail(std::move(*words));
  if (!answer)
    if (auto words = unanswered_words(answer.error(), *address, edge_link::EdgeWork::ControllerChange))
      co_return fail(std::move(*words));
  if (!answer && answer.error().kind != net::HttpErrorKind::BodyTooLarge)
    co_return fail("could not verify controller access with Edge Server");
  const unsigned status = answer ? answer->status : answer.error().status;
  note_if_refused(status, access_token);
  // The Edge says yes with 204 alone. Another 2xx, such as a 200 page from whatever answers at
  // that address, is a denial, whereas the cloud branch takes the full 200 to 299 range.
  if (status == 204) co_return Status{};
  co_return fail("Edge Server denied controller maintenance (" + status_with_reason(status) + ")");
}

namespace {

// The steps shared by sensor_maintenance_can_start and sensor_check up to the point of sending.
// Since both pass through here, a session or route accepted before the person confirms is refused
// afterwards only if something changed in between.
async::Task<Result<Route>> sensor_maintenance_route(const std::string& access_token, ConfigSlot config) {
  if (!valid_session_token(access_token)) co_return fail("a valid signed-in session is required for device maintenance");
  Route route;
  {
    auto guard = co_await config->lock();
    auto found = route_of(*guard, "authenticated Edge target is not configured");
    if (!found) co_return fail(std::move(found).error());
    route = std::move(found).value();
  }
  if (auto refused = session_refused(access_token, route)) co_return fail(std::move(*refused));
  co_return route;
}

}  // namespace

namespace {

// The origin of the Edge a route goes to, when that Edge was met with another certificate than its pin.
std::optional<std::string> changed_edge_origin(const Route& route) {
  // nullopt covers a cloud route and an address that does not parse as well as an Edge with no
  // changed certificate, so it does not show that the Edge is usable.
  if (route.cloud) return std::nullopt;
  auto url = edge_link::Url::parse(route.supabase_url);
  if (!url) return std::nullopt;
  auto origin = edge_link::origin_string(*url);
  if (!edge_link::certificate_changed(origin)) return std::nullopt;
  return origin;
}

}  // namespace

async::Task<bool> maintenance_certificate_changed(ConfigSlot config) {
  Route route;
  {
    auto guard = co_await config->lock();
    // The text is empty because it is thrown away: without a route there is no Edge whose
    // certificate could have changed, and the answer is false.
    auto found = route_of(*guard, "");
    if (!found) co_return false;
    route = std::move(found).value();
  }
  co_return changed_edge_origin(route).has_value();
}

async::Task<Status> sensor_maintenance_can_start(std::string access_token, ConfigSlot config) {
  // Session and route refusals come first, so the certificate text appears only for an Edge this
  // session may be sent to.
  auto route = co_await sensor_maintenance_route(access_token, std::move(config));
  if (!route) co_return fail(std::move(route).error());
  // An Edge met with another certificate than its pin takes no check until it is confirmed.
  if (const auto origin = changed_edge_origin(*route)) co_return fail(edge_link::changed_certificate_text(*origin));
  co_return Status{};
}

namespace {

// The sensor check; `unanswered` is set when its Edge did not answer.
async::Task<Status> sensor_check(std::string access_token, std::int64_t serial, ConfigSlot config,
                                 edge_link::EdgeWork work, bool* unanswered) {
  // Token and route are worked out afresh, even right after sensor_maintenance_can_start, because
  // the configuration may have changed while the person was deciding.
  auto found = co_await sensor_maintenance_route(access_token, std::move(config));
  if (!found) co_return fail(std::move(found).error());
  const Route route = std::move(found).value();
  net::HeaderList bearer;
  bearer.emplace_back("Authorization", "Bearer " + access_token);
  if (route.cloud) {
    auto client = plain_client("cannot initialize Halvora Cloud authorization client");
    if (!client) co_return fail(std::move(client).error());
    // The cloud function takes a list, here of one entry: serial 5 is sent as
    // {"data":{"halvoras":[{"serialNumber":5}]}}.
    nlohmann::json entry = nlohmann::json::object();
    entry["serialNumber"] = serial;
    nlohmann::json data = nlohmann::json::object();
    data["halvoras"] = nlohmann::json::array();
    data["halvoras"].push_back(entry);
    nlohmann::json body = nlohmann::json::object();
    body["data"] = data;
    net::HttpRequest request(net::Sender::Program);
    request.method = "POST";
    request.url = cloud_function_url(route.region, route.project_id, "PWZXMNBVCDSA04072031");
    request.headers = bearer;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    request.max_response_body = kCloudAnswerMaxBytes;
    auto answer = co_await (*client)->send(std::move(request));
    if (!answer && answer.error().kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail("sensor access was not checked with Halvora Cloud: " + net::session_not_sent_text(answer.error()));
    if (!answer && answer.error().kind != net::HttpErrorKind::BodyTooLarge)
      co_return fail("could not verify sensor access with Halvora Cloud");
    const unsigned status = answer ? answer->status : answer.error().status;
    note_if_refused(status, access_token);
    bool authorized = false;
    // Unlike the controller check, a 2xx is not enough: the body must be a JSON object with
    // "result" and without "error". A body over the limit leaves nothing to parse, so it is
    // refused even with status 200, and the text then shows that 200.
    if (answer && status >= 200 && status <= 299) {
      auto doc = parse_json_bounded(answer->body, JsonLimits{kCloudAnswerMaxBytes});
      authorized = doc && doc->is_object() && doc->contains("result") && !doc->contains("error");
    }
    if (authorized) co_return Status{};
    co_return fail("Halvora Cloud did not authorize this sensor (" + status_with_reason(status) + ")");
  }
  auto address = edge_function_address(route.supabase_url, "functions/v1/timescale-authorize",
                                        "authenticated Edge target is invalid", "cannot build Edge authorization URL");
  if (!address) co_return fail(std::move(address).error());
  auto client = build_authorization_client(*address);
  if (!client) co_return fail(std::move(client).error());
  net::HttpRequest request(net::Sender::Program);
  request.method = "POST";
  request.url = *address;
  request.headers = bearer;
  request.headers.emplace_back("apikey", route.anon_key);
  // The Edge is asked about a bulk upload that is described in headers and not made; the request
  // itself has no body. The serial goes out in decimal, the same form that is looked for in the
  // answer's list.
  request.headers.emplace_back("x-halvora-scope", "timescale:ingest");
  request.headers.emplace_back("x-original-method", "POST");
  request.headers.emplace_back("x-original-uri", "/api/v1/data/bulk?serialNumbers=" + std::to_string(serial));
  request.max_response_body = kCloudAnswerMaxBytes;
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer && answer.error().kind == net::HttpErrorKind::SessionElsewhere)
    co_return fail("sensor access was not checked with the Edge: " + net::session_not_sent_text(answer.error()));
  if (!answer)
    if (auto words = changed_certificate_words(answer.error(), *address)) co_return fail(std::move(*words));
  if (!answer)
    if (auto words = unanswered_words(answer.error(), *address, work)) {
      *unanswered = true;
      co_return fail(std::move(*words));
    }
  if (!answer && answer.error().kind != net::HttpErrorKind::BodyTooLarge)
    co_return fail("could not verify sensor access with Edge Server");
  const unsigned status = answer ? answer->status : answer.error().status;
  note_if_refused(status, access_token);
  if (status != 204) co_return fail("Edge Server denied sensor maintenance (" + status_with_reason(status) + ")");
  std::optional<std::string> listed;
  for (const auto& [name, value] : answer->headers) {
    // HTTP header names ignore case, hence the lowered copy. The cast to unsigned char is needed
    // because std::tolower is undefined for negative values. The first header with this name is
    // taken and later ones are not read.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "x-halvora-authorized-serials") {
      listed = value;
      break;
    }
  }
  // Allows tabs and printable ASCII. One control byte or byte above 0x7E rejects the whole value,
  // even if the serial is listed in it. Reading bytes as unsigned char keeps those from 0x80 up
  // from turning negative.
  const auto visible = [](std::string_view v) {
    for (unsigned char c : v)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
  };
  // A 204 must also name the serial. A missing header, an unreadable value and a list of other
  // serials all end in the same refusal.
  if (!listed || !visible(*listed) || !serial_in_authorized_list(*listed, serial))
    co_return fail("Edge Server did not authorize this sensor");
  co_return Status{};
}

}  // namespace

async::Task<SensorMaintenanceCheck> check_sensor_maintenance(std::string access_token, std::int64_t serial,
                                                             ConfigSlot config, edge_link::EdgeWork work) {
  SensorMaintenanceCheck check;
  // sensor_check writes through this pointer while it runs. `check` lives in this coroutine's
  // frame and the call is awaited here, so the target outlasts the write.
  check.allowed = co_await sensor_check(std::move(access_token), serial, std::move(config), work, &check.edge_unanswered);
  co_return check;
}

async::Task<Status> authorize_sensor_maintenance(std::string access_token, std::int64_t serial, ConfigSlot config,
                                                 edge_link::EdgeWork work) {
  // The flag is dropped, as this caller wants only the text. The co_await must stay: returning the
  // task unawaited would leave sensor_check with a pointer to a variable that is gone.
  bool unanswered = false;
  co_return co_await sensor_check(std::move(access_token), serial, std::move(config), work, &unanswered);
}

}  // namespace halvora::core::controller
