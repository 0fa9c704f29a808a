/*
 * Turns staged sensor readings into authenticated HTTP uploads and returns a count, or the words
 * of the first failure. A storage target is first resolved to a route: a cloud project that is not
 * blank decides for the cloud, otherwise the Edge URL is used if it shares the session's origin.
 * The upload then asks whether the session token may go to that destination before either path
 * builds a request. The Edge path posts batches one after another under a single deadline and
 * demands an exact count for each, while the cloud path sends one body whose points carry ages
 * instead of times. The host and https checks are made only while resolving, so a route built by
 * hand skips them.
 */
#include "core/sensor_sync/upload.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/log.hpp"
#include "core/controller/cloud_calls.hpp"
#include "core/controller/maintenance.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/storage_target.hpp"
#include "core/edge_link/unanswered_edges.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/http_client.hpp"
#include "core/net/session_refusals.hpp"
#include "core/sensor_sync/history_sync.hpp"

namespace halvora::core::sensor_sync {

namespace {

constexpr const char* kSyncTarget = "halvora_core::ble::sync";

// The answer of an Edge or of the cloud to an upload, read within the HTTP client's cap on bodies.
constexpr JsonLimits kAnswerJsonLimits{.max_bytes = net::kDefaultMaxResponseBody};

// Text of nothing but whitespace comes back empty, so callers can treat blank and missing settings
// alike with one empty() test.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

using controller::status_with_reason;

// Marks a failure of the Edge storage path; the cloud path words its failures without this prefix.
std::string storage(std::string text) { return "storage error: " + std::move(text); }

}  // namespace

// The empty test has to come first because front() and back() need at least one character.
// Capitals, dots, slashes and underscores are all refused: "my-app1" passes, "My-app" and "a.b" do
// not.
bool is_dns_label(std::string_view t) {
  if (t.empty() || t.size() > 63 || t.front() == '-' || t.back() == '-') return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

namespace {

// The route of a target, before the session is looked at.
Result<StorageRoute> route_of_target(const StorageTarget& target) {
  const std::string project = target.project_id ? trim(*target.project_id) : std::string();
  // Once a project is named the choice is final: a bad project or region is an error and does not
  // fall back to the Edge.
  if (!project.empty()) {
    std::string region = target.region ? trim(*target.region) : std::string();
    if (region.empty()) region = "us-central1";
    // Both become one label of a host name: anything else could point the upload (and the token)
    // at another host.
    if (!is_dns_label(project) || !is_dns_label(region) || !is_dns_label(region + "-" + project)) {
      // The joined text must fit one label too: the default "us-central1-" takes 12 characters, so
      // a project of 51 reaches the limit of 63 and one of 52 is refused. The parts are also
      // tested singly because "us-" and "p" would join to "us--p", which passes as a whole.
      return fail(kBadCloudHostText);
    }
    return StorageRoute{StorageRoute::Kind::Cloud,
                        controller::cloud_function_url(region, project, kCloudUploadFunction)};
  }
  // Must precede the origin comparison, which dereferences this value.
  if (!target.supabase_url) return fail(kNoTargetText);
  // sync_destination relies on this match: it reports the origin of supabase_url as the place
  // where the ingest URL sends readings.
  if (!edge_link::same_http_origin(target.timescale_api_url, *target.supabase_url)) return fail(kOriginMismatchText);
  // The session token travels with every batch: never in the clear to another computer.
  if (auto url = edge_link::Url::parse(target.timescale_api_url); url && url->scheme() == "http" &&
                                                                   !edge_link::is_loopback_host(*url)) {
    return fail(kRemoteHttpText);
  }
  // The URL is handed on exactly as stored; upload_edge removes trailing slashes before it adds
  // its path.
  return StorageRoute{StorageRoute::Kind::Edge, target.timescale_api_url};
}

}  // namespace

Result<StorageRoute> resolve_storage_route(std::string_view access_token, const StorageTarget& target) {
  // Tested before the target, so a signed-out user with no target is told about the missing
  // sign-in first.
  if (trim(access_token).empty()) return fail(kNoTokenText);
  return route_of_target(target);
}

SyncDestination sync_destination(const StorageTarget& target) {
  auto route = route_of_target(target);
  // Whatever stops the route, be it a missing target, a foreign origin or a bad project name, is
  // shown as no destination; the reason itself is not passed on.
  if (!route) return {};
  SyncDestination out;
  if (route->kind == StorageRoute::Kind::Cloud) {
    out.kind = SyncDestination::Kind::Cloud;
    // A Cloud route exists only when project_id is set and not blank, so it can be dereferenced
    // here.
    out.project_id = trim(*target.project_id);
    // The region stays absent when none was chosen, although the route itself then uses
    // us-central1.
    if (target.region && !trim(*target.region).empty()) out.region = trim(*target.region);
    return out;
  }
  // An Edge route is returned only after supabase_url was found present.
  auto url = edge_link::Url::parse(*target.supabase_url);
  if (!url) return {};
  out.kind = SyncDestination::Kind::Edge;
  out.origin = edge_link::origin_string(*url);
  return out;
}

std::string edge_bulk_body(const std::vector<SensorReading>& readings, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(128);
  out.append("{\"readings\":[");
  // The range is not checked: from must not exceed to, and to must not exceed readings.size(). An
  // empty range gives an empty array.
  for (std::size_t i = from; i < to; ++i) {
    // Compared with from and not with 0, because a later batch starts at an index such as 1000 and
    // must not open with a comma.
    if (i != from) out.push_back(',');
    serialize_sensor_reading(readings[i], out);
  }
  out.append("]}");
  return out;
}

std::string edge_serials_query(const std::vector<SensorReading>& readings, std::size_t from, std::size_t to) {
  std::set<std::int64_t> distinct;
  for (std::size_t i = from; i < to; ++i) distinct.insert(readings[i].serial_number);
  std::vector<std::string> texts;
  for (const auto s : distinct) texts.push_back(std::to_string(s));
  // The set is in numeric order, which is not text order: serials 9, 10 and 100 leave here as 10,
  // 100, 9.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The comma is already percent-encoded because upload_edge appends this text to the address as
    // it stands.
    if (i) out.append("%2C");
    out.append(texts[i]);
  }
  return out;
}

CloudBody cloud_upload_body(const std::vector<SensorReading>& readings, std::int64_t serial, TimePoint now) {
  // Ages count back from the later of now and the newest reading, so none is negative even when a
  // sensor clock runs ahead. With now at 12:00:00 and a newest reading at 12:00:05, that reading
  // gets age 0 and one from 11:59:55 gets 10.
  TimePoint anchor = now;
  for (const auto& r : readings) anchor = std::max(anchor, r.time);
  CloudBody body;
  std::set<std::int64_t> seen;
  std::string points;
  for (const auto& r : readings) {
    // The cast cuts off the fraction, so readings 10.2 and 10.9 seconds old both become 10, while
    // one 11.0 seconds old stays separate.
    const std::int64_t age = std::chrono::duration_cast<std::chrono::seconds>(anchor - r.time).count();
    // The first reading in list order keeps the second and later ones are only counted, so points
    // plus dropped equals the number of readings. With the newest first, as in a manifest, the
    // newest survives.
    if (!seen.insert(age).second) {
      ++body.dropped;
      continue;
    }
    // The old value of the count is tested: it is 0 for the first point, which therefore gets no
    // comma.
    if (body.points++) points.push_back(',');
    // The order of this table is the order in the body, so a new key must go in at its
    // alphabetical place. The first entry also carries the opening brace of the point. Note that
    // soil_vwc is sent under the key device_vwc.
    const std::pair<const char*, const std::optional<double>*> fields[] = {
        {"{\"air_temp\":", &r.air_temp},   {",\"battery_level\":", &r.battery_level},
        {",\"bulk_ec\":", &r.bulk_ec},     {",\"cal_ec\":", &r.cal_ec},
        {",\"cal_vwc\":", &r.cal_vwc},     {",\"co2\":", &r.co2},
        {",\"device_vwc\":", &r.soil_vwc}, {",\"humidity\":", &r.humidity},
        {",\"pore_ec\":", &r.pore_ec},     {",\"raw_ec\":", &r.raw_ec},
        {",\"raw_vwc\":", &r.raw_vwc}};
    for (const auto& [key, value] : fields) {
      points.append(key);
      // An absent or non-finite value is written as null, so the set of keys is the same for every
      // point.
      append_json_number(points, *value);
    }
    // The age is written apart from the table because it is an integer, not an optional double; it
    // belongs between raw_vwc and soil_temp.
    points.append(",\"seconds_in_past\":").append(std::to_string(age));
    points.append(",\"soil_temp\":");
    append_json_number(points, r.soil_temp);
    points.append(",\"vpd\":");
    append_json_number(points, r.vpd);
    points.push_back('}');
  }
  body.json.reserve(points.size() + 128);
  body.json.append("{\"data\":{\"location\":");
  append_json_string(body.json, kCloudUploadLocation);
  // The serial goes out as a quoted string, unlike in the Edge body's query, where it is bare
  // decimal text.
  body.json.append(",\"points\":[").append(points).append("],\"serialNumber\":\"").append(serial_text(serial));
  body.json.append("\",\"upTime\":0}}");
  return body;
}

namespace {

// What an upload says when the Edge's certificate is trusted no longer: its pin was forgotten (on the
// Edge servers screen, or by a changed certificate's "forget"), and the system's authorities do not
// vouch for it either. The readings stay in their manifest.
std::string untrusted_certificate_text(std::string_view origin) {
  return "the certificate of " + edge_link::edge_name(origin) +
         " is no longer trusted on this computer. The readings wait, kept on this computer, until its certificate is "
         "confirmed again";
}

// The Edge's origin over https, and whether it has a pin (without one its certificate is checked
// against the system's authorities alone).
struct EdgeTrust {
  std::string origin;
  // Decides which explanation certificate_words gives when the TLS handshake is refused.
  bool pinned = false;
};

// A batch the Edge's certificate stopped: the readings stay in their manifest, and the words say why.
std::optional<std::string> certificate_words(const net::HttpError& error, const std::optional<EdgeTrust>& trust) {
  // Nothing returned means that the certificate does not explain the failure, and the caller goes
  // on to its other explanations.
  if (!trust || error.kind != net::HttpErrorKind::Tls) return std::nullopt;
  if (trust->pinned) return edge_link::changed_certificate_failure(error, trust->origin);
  // Without a pin only an untrusted certificate gets these words; other TLS failures fall through
  // to the general ones.
  if (error.certificate == net::CertificateRefusal::Untrusted) return untrusted_certificate_text(trust->origin);
  return std::nullopt;
}

// `origin`: the Edge's origin, which names it when it does not answer.
async::Task<Result<std::uint64_t, UploadFailure>> upload_edge(std::shared_ptr<net::HttpClient> client, std::string base,
                                                              const std::vector<SensorReading>& readings,
                                                              std::string token, std::optional<EdgeTrust> trust,
                                                              std::string origin) {
  // The readings are held by reference, so the caller's vector must stay alive and unchanged until
  // this coroutine ends; the other arguments live in its own frame.
  auto log = ble::ble_log(kSyncTarget);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With a blank token the request carries neither the serial query nor an Authorization header.
  const bool with_token = !trim(token).empty();
  std::uint64_t total = 0;
  std::size_t batch = 0;
  // Batches go strictly in turn: 2,500 readings become [0, 1000), [1000, 2000) and [2000, 2500).
  // The first failure ends the upload and returns no partial count, even if earlier batches were
  // confirmed.
  for (std::size_t from = 0; from < readings.size(); from += kEdgeBatchSize) {
    ++batch;
    const std::size_t to = std::min(readings.size(), from + kEdgeBatchSize);
    const std::size_t size = to - from;
    std::string address = base + "/api/v1/data/bulk";
    if (!edge_link::Url::parse(address)) co_return fail(storage("invalid storage URL: " + address));
    // The query names the serials of this batch alone, so it must be built from the same range as
    // the body.
    if (with_token) address += "?serialNumbers=" + edge_serials_query(readings, from, to);
    log->debug("posting bulk readings{}{}", ble::field("batch_size", static_cast<long long>(size)),
               ble::field("serial_number", static_cast<long long>(readings[from].serial_number)));
    net::HttpRequest req(net::Sender::Program);
    req.method = "POST";
    req.url = address;
    req.headers.emplace_back("Content-Type", "application/json");
    if (with_token) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.body = edge_bulk_body(readings, from, to);
    auto resp = co_await client->send(std::move(req));
    // The specific failures are tested before the general one further down; moved after it, their
    // words would never be used.
    if (!resp && resp.error().kind == net::HttpErrorKind::SessionElsewhere)
      co_return fail("readings not saved: " + net::session_not_sent_text(resp.error()));
    if (!resp)
      if (auto words = certificate_words(resp.error(), trust)) co_return fail(std::move(*words));
    // An Edge that did not answer is named, with what waits, in words that stand alone.
    if (!resp)
      if (auto words = edge_link::unanswered_edge_failure(resp.error(), origin, edge_link::EdgeWork::Sync))
        co_return fail(UploadFailure{std::move(*words), true});
    // Whatever transport failure is left ends here, with edge_unanswered still false.
    if (!resp) co_return fail("HTTP request failed: " + resp.error().message);
    if (resp->status < 200 || resp->status > 299) {
      // A 401 says something about the session only if the token was sent with the request.
      if (with_token && resp->status == 401) net::note_session_refusal(token, net::SessionRefusal{401, {}});
      log->warn("bulk insert failed{}{}", ble::field("status", static_cast<long long>(resp->status)),
                ble::field("body", resp->body));
      co_return fail(storage("bulk insert returned " + status_with_reason(resp->status) + ": " + resp->body));
    }
    auto read = parse_json_bounded(resp->body, kAnswerJsonLimits);
    if (!read) co_return fail("HTTP request failed: error decoding response body: the body " + read.error().text);
    nlohmann::json answer = std::move(read).value();
    // The key's presence is tested before operator[], which would otherwise insert a null into the
    // answer. Only a JSON true passes, not the number 1 or the text "true".
    if (!answer.is_object() || !answer.contains("success") || answer["success"] != true ||
        !answer["success"].is_boolean()) {
      co_return fail(storage("bulk insert response did not confirm success"));
    }
    const auto count_it = answer.find("count");
    // Refuses a missing count, a fraction such as 1000.0 and a negative number, so the unsigned
    // read below cannot turn -1 into a huge value. Zero is a valid count here and fails the
    // comparison with the batch size instead.
    if (count_it == answer.end() || !count_it->is_number_integer() ||
        (count_it->is_number_integer() && !count_it->is_number_unsigned() && count_it->get<std::int64_t>() < 0)) {
      co_return fail(storage("bulk insert response did not include a valid count"));
    }
    const std::uint64_t count = count_it->get<std::uint64_t>();
    // More than was sent stops the upload just as fewer does, because only an exact match shows
    // that this batch was stored.
    if (count != size) {
      log->warn("bulk insert confirmed fewer readings than were sent{}{}", ble::field("count", static_cast<long long>(count)),
                ble::field("batch_size", static_cast<long long>(size)));
      co_return fail(storage("bulk insert batch " + std::to_string(batch) + " confirmed " + std::to_string(count) +
                             " of " + std::to_string(size) + " readings"));
    }
    log->info("bulk insert successful{}", ble::field("count", static_cast<long long>(count)));
    // Unsigned addition wraps round, and a sum smaller than one of its parts is the sign of it;
    // the test has to come before the addition is kept.
    if (total + count < total) co_return fail(storage("bulk insert confirmed count exceeded platform limits"));
    total += count;
  }
  // Since each batch matched its size exactly, this equals the number of readings.
  co_return total;
}

async::Task<Result<std::uint64_t, UploadFailure>> upload_cloud(std::string url, const std::vector<SensorReading>& readings,
                                                std::string token, std::int64_t serial) {
  auto log = ble::ble_log(kSyncTarget);
  // The clock is read once for the whole body, so all ages share one anchor. The cast is needed
  // where the system clock ticks more coarsely or finely than nanoseconds.
  const CloudBody body = cloud_upload_body(
      readings, serial, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (body.dropped > 0) {
    log->warn("cloud upload: dropped {} reading(s) sharing a one-second bucket for {}", body.dropped,
              serial_text(serial));
  }
  // This call gets a client of its own for its longer timeout, which covers one request; the Edge
  // path is limited from outside by upload_readings.
  net::HttpClientOptions options;
  options.total_timeout = kCloudUploadTimeout;
  auto client = net::HttpClient::create(options);
  if (!client) co_return fail("cloud upload client failed: " + client.error());
  net::HttpRequest req(net::Sender::Program);
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.json;
  auto resp = co_await (*client)->send(std::move(req));
  if (!resp && resp.error().kind == net::HttpErrorKind::SessionElsewhere)
    co_return fail("readings not saved: " + net::session_not_sent_text(resp.error()));
  if (!resp) co_return fail("cloud upload request failed: " + resp.error().message);
  // The refusal may show in the HTTP status, in the body's error word or in both, and only what
  // was seen is noted: a 401 without the word gives 401 and empty text, the word under another
  // status gives 0 and the word. Noting it does not return; the checks below choose the failure
  // text.
  if (const auto word = controller::callable_error_status(resp->body);
      resp->status == 401 || (word && *word == "UNAUTHENTICATED"))
    net::note_session_refusal(token, net::SessionRefusal{resp->status == 401 ? 401u : 0u,
                                                         word && *word == "UNAUTHENTICATED" ? *word : std::string()});
  // The body is read before the status is judged, so that the server's own error message can win
  // over a bare HTTP number. A response that is not JSON is therefore reported as unreadable
  // whatever its status.
  auto read = parse_json_bounded(resp->body, kAnswerJsonLimits);
  if (!read) co_return fail("cloud upload returned an unreadable response: the response " + read.error().text);
  nlohmann::json answer = std::move(read).value();
  // An "error" key rejects the upload even under a status of 200.
  if (answer.is_object() && answer.contains("error")) {
    const auto& err = answer["error"];
    std::string message = "unknown error";
    if (err.is_object() && err.contains("message") && err["message"].is_string()) {
      message = err["message"].get<std::string>();
    }
    co_return fail("cloud upload rejected the batch: " + message);
  }
  if (resp->status < 200 || resp->status > 299) {
    co_return fail("cloud upload failed with HTTP " + status_with_reason(resp->status));
  }
  // Only the points that were sent are stored: readings that shared a second with an earlier one
  // are not confirmed, so the sensor log that still holds them is kept.
  co_return static_cast<std::uint64_t>(body.points);
}

}  // namespace

async::Task<Result<std::uint64_t, UploadFailure>> upload_readings(const StorageRoute& route, const std::vector<SensorReading>& readings,
                                                   std::string access_token, std::int64_t serial) {
  // Nothing to send counts as success, before the session is checked or a client is made.
  if (readings.empty()) co_return std::uint64_t{0};
  // May come back empty for a bad URL; the destination below is then left unset, and each later
  // use tests it first.
  auto parsed = edge_link::Url::parse(route.url);
  // The last word before the session's token goes out with the readings.
  const auto destination = route.kind == StorageRoute::Kind::Cloud ? edge_link::SessionDestination::cloud()
                           : parsed ? edge_link::SessionDestination::edge(edge_link::origin_string(*parsed))
                                    : edge_link::SessionDestination{};
  // Has to run before the token is moved into either upload.
  if (auto refused = edge_link::check_session_destination(access_token, destination, edge_link::SessionUse::Sync))
    co_return fail(std::move(refused->message));
  if (route.kind == StorageRoute::Kind::Cloud) {
    co_return co_await upload_cloud(route.url, readings, std::move(access_token), serial);
  }
  std::shared_ptr<net::HttpClient> client;
  std::optional<EdgeTrust> trust;
  // Only https has a certificate to check, so a plain http Edge skips the pin lookup and leaves
  // trust empty.
  if (parsed && parsed->scheme() == "https") {
    const auto origin = edge_link::origin_string(*parsed);
    auto pinned = edge_link::edge_client_for_origin(origin);
    // Two layers are tested: whether the lookup worked, and whether it found a client for this
    // origin. A lookup that worked but found none still sets trust, with pinned false, so that an
    // untrusted certificate can be explained.
    if (pinned && *pinned) client = **pinned;
    if (pinned) trust = EdgeTrust{origin, client != nullptr};
  }
  // Reached for http, and for https without a pinned client.
  if (!client) {
    auto plain = net::HttpClient::create({});
    if (!plain) co_return fail(storage("cannot build the storage client: " + plain.error()));
    client = std::move(plain).value();
  }
  // Named first: g++ 12 destroys a temporary passed to a coroutine inside a co_await expression twice.
  std::string origin = parsed ? edge_link::origin_string(*parsed) : std::string();
  // The deadline spans all batches together, not each one. When it passes, batches already
  // confirmed are not counted in the result.
  auto done = co_await async::with_timeout(
      upload_edge(client, route.url, readings, std::move(access_token), std::move(trust), std::move(origin)),
      std::chrono::steady_clock::duration(kEdgeUploadDeadline));
  if (!done) {
    co_return fail(storage("bulk insert timed out after " + std::to_string(kEdgeUploadDeadline.count()) + " seconds"));
  }
  // Finishing in time is not yet success: this is upload_edge's own result, which may be a
  // failure.
  co_return std::move(*done);
}

}  // namespace halvora::core::sensor_sync
