// The record of changed Edge certificates and their words.
#include "core/edge_link/changed_certificates.hpp"

#include <map>
#include <mutex>

#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/session_destination.hpp"

namespace halvora::core::edge_link {

namespace {

// Keeps one process-wide map from an Edge's origin to the pin that was refused there, guarded by
// its own mutex. A refused handshake adds an entry; a later match on the same pin, or an explicit
// clear, removes it. The text functions at the end don't read the map: they word a failure from
// the HTTP error alone.
struct Record {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> changed;  // origin -> the pin that was refused
};

Record& record() {
  static Record instance;
  return instance;
}

}  // namespace

void note_certificate_changed(std::string_view origin, std::string_view pinned) {
  if (origin.empty()) return;
  const auto current = pinned_fingerprint_for(origin);
  // An origin without a pin, or whose pin is now another one, is not noted.
  if (!current || *current != pinned) return;
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.changed.insert_or_assign(std::string(origin), std::string(pinned));
}

void note_certificate_matched(std::string_view origin, std::string_view pinned) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  // The pin must be equal too: an entry noted for pin A stays when a connection matches pin B.
  if (auto it = r.changed.find(origin); it != r.changed.end() && it->second == pinned) r.changed.erase(it);
}

bool certificate_changed(std::string_view origin) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  return r.changed.find(origin) != r.changed.end();
}

void clear_certificate_changed(std::string_view origin) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (auto it = r.changed.find(origin); it != r.changed.end()) r.changed.erase(it);
}

std::string changed_certificate_text(std::string_view origin) {
  return "The certificate of " + edge_name(origin) +
         " changed since it was confirmed on this computer, so nothing was sent to it. If the Edge was reinstalled "
         "or replaced, confirm its new certificate with Check connection on its card in Saved Edge servers.";
}

std::optional<std::string> changed_certificate_failure(const net::HttpError& error, std::string_view origin) {
  // Other TLS failures return nothing, so the caller keeps its own wording for them.
  if (error.kind != net::HttpErrorKind::Tls || error.certificate != net::CertificateRefusal::Changed) return std::nullopt;
  return changed_certificate_text(origin);
}

}  // namespace halvora::core::edge_link
