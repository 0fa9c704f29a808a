/*
 * Decides whether a session token may go to the Halvora cloud, an Edge or a daemon, and words the
 * refusal when it may not. A storage target is first reduced to a destination, then the token's
 * known issuer, as kept by the session guard in `net`, is compared with it. The `*_refusal`
 * functions only judge and word, taking Edge names through a lookup; the `check_*` functions plug
 * in the saved server file and also report the outcome to the guard. An empty result means that
 * there is no objection.
 */
#include "core/edge_link/session_destination.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/edge_link/edge_servers.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/session_refusals.hpp"

namespace halvora::core::edge_link {

namespace {

constexpr std::string_view kCloudDestination = "cloud";

// An empty `names` function is allowed; the Edge is then called by its origin.
std::string edge_words(std::string_view origin, const EdgeNameLookup& names) {
  return edge_name(origin, names ? names(origin) : std::nullopt);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The word must stand alone: "EDGE" and "edge kitchen" match, "Edgeware" does not. This lets
// `edge_name` avoid texts such as "Edge Edge kitchen".
bool begins_with_the_word_edge(std::string_view name) {
  constexpr std::string_view kWord = "edge";
  if (name.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return name.size() == kWord.size() || is_ascii_space(name[kWord.size()]);
}

// "Readings go to Edge A", "Device changes are checked by the Halvora cloud"
std::string opening(SessionUse use, const std::string& destination) {
  return (use == SessionUse::Sync ? "Readings go to " : "Device changes are checked by ") + destination;
}

std::string_view to_go_on(SessionUse use) { return use == SessionUse::Sync ? " to sync." : " to go on."; }

// Without an issuer the message says only that this Edge did not issue the session, as nothing is
// known about where it came from. The result carries the destination and the issuer as origins,
// not as display names, so callers can act on them.
SessionDestinationRefusal edge_refusal(std::string_view origin, const std::optional<std::string>& issuer,
                                       SessionUse use, const EdgeNameLookup& names) {
  const std::string destination = edge_words(origin, names);
  std::string message = opening(use, destination);
  if (issuer)
    message += "; you are signed in to " + edge_words(*issuer, names) + ".";
  else
    message += "; your session was not issued by it.";
  message += " Sign in to " + destination + std::string(to_go_on(use));
  return SessionDestinationRefusal{std::move(message), std::string(origin), issuer};
}

// The session was issued by the Edge the work goes to, under a certificate no longer confirmed for it.
SessionDestinationRefusal retired_refusal(std::string_view origin, SessionUse use, const EdgeNameLookup& names) {
  const std::string edge = edge_words(origin, names);
  std::string message = opening(use, edge) + "; your session was issued under a certificate of " + edge +
                        " that is no longer confirmed on this computer. Sign in to " + edge + " again" +
                        std::string(to_go_on(use));
  // Destination and session server are the same origin here, because the right Edge issued the
  // session and only its certificate has lost its confirmation.
  return SessionDestinationRefusal{std::move(message), std::string(origin), std::string(origin)};
}

std::optional<std::string> saved_name(std::string_view origin) {
  auto path = edge_servers_path();
  if (!path) return std::nullopt;
  auto file = load_edge_servers_file(*path);
  // A server file that is not usable counts as having no names, so messages fall back to origins
  // instead of failing.
  if (file.kind != EdgeServersFile::Kind::Usable) return std::nullopt;
  for (const auto& server : file.doc.servers)
    if (server.origin == origin) return server.name;
  return std::nullopt;
}

// The saved Edge origins, the active one first.
std::vector<std::string> saved_origins() {
  std::vector<std::string> out;
  auto path = edge_servers_path();
  if (!path) return out;
  auto file = load_edge_servers_file(*path);
  if (file.kind != EdgeServersFile::Kind::Usable) return out;
  for (const auto& server : file.doc.servers) {
    const bool active = file.doc.active_id && *file.doc.active_id == server.id;
    // The active server goes to the front and the others keep their file order: A, B, C with B
    // active gives B, A, C. `daemon_session_refusal` relies on this, as it takes the first match.
    out.insert(active ? out.begin() : out.end(), server.origin);
  }
  return out;
}

void note(std::string_view token, const std::optional<SessionDestinationRefusal>& refusal) {
  if (!refusal) return;
  net::note_session_refusal(token, net::SessionRefusal{0, {}, refusal->destination, refusal->session_server});
}

std::optional<std::string> host_key(std::string_view url_text) {
  auto url = Url::parse(url_text);
  if (!url) return std::nullopt;
  if (is_loopback_host(*url)) return std::string("loopback");
  auto host = url->host();
  if (!host || host->empty()) return std::nullopt;
  std::string key = std::move(*host);
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

// A saved "Kitchen" becomes "Edge Kitchen", and "edge kitchen" stays as typed. A name that is
// missing or blank after trimming gives "Edge " and the origin.
std::string edge_name(std::string_view origin, const std::optional<std::string>& saved) {
  if (saved) {
    std::string name = trim_ascii_space(*saved);
    if (begins_with_the_word_edge(name)) return name;
    if (!name.empty()) return "Edge " + name;
  }
  return "Edge " + std::string(origin);
}

std::string edge_name(std::string_view origin) { return edge_name(origin, saved_name(origin)); }

std::string edge_name_and_origin(std::string_view origin, std::optional<std::string_view> address) {
  const std::string_view shown = address.value_or(origin);
  std::string name = edge_name(origin);
  // This equality means that the name is already just the origin, so adding it in parentheses
  // would show it twice. When `address` is given, it is shown in place of the origin in both
  // forms.
  if (name == "Edge " + std::string(origin)) return "Edge " + std::string(shown);
  return name + " (" + std::string(shown) + ")";
}

SessionDestination session_destination_of(const StorageTarget& target) {
  // A project id that is not blank wins over any URL, so a target with both goes to the cloud.
  if (target.project_id && !trim_ascii_space(*target.project_id).empty()) return SessionDestination::cloud();
  if (!target.supabase_url) return {};
  auto url = Url::parse(*target.supabase_url);
  // A URL that cannot be parsed gives a default destination, as a missing one does, and no error
  // is reported from here.
  if (!url) return {};
  return SessionDestination::edge(origin_string(*url));
}

std::optional<SessionDestinationRefusal> session_destination_refusal(std::string_view token_text,
                                                                     const SessionDestination& destination,
                                                                     SessionUse use, const EdgeNameLookup& names) {
  const std::string token = trim_ascii_space(token_text);
  // With no token or no destination there is nothing to compare, so this check raises no
  // objection; it does not mean that the token is valid.
  if (token.empty() || destination.kind == SessionDestination::Kind::None) return std::nullopt;
  const auto issued = net::issued_session(token);
  const auto issuer = issued ? std::optional(issued->origin) : std::nullopt;
  if (destination.kind == SessionDestination::Kind::Cloud) {
    // A token of unknown issuer passes for the cloud, while for an Edge the same token reaches
    // `edge_refusal` below. The cloud refuses here only what an Edge is known to have issued.
    if (!issuer) return std::nullopt;
    std::string message = opening(use, "the Halvora cloud") + "; you are signed in to " + edge_words(*issuer, names) +
                          ". Use an access token of the Halvora cloud" + std::string(to_go_on(use));
    return SessionDestinationRefusal{std::move(message), std::string(kCloudDestination), issuer};
  }
  if (issuer && *issuer == destination.origin) {
    // The issuer matches exactly, so only a retired certificate can still stand in the way.
    // `issued` holds a value here because `issuer` was taken from it.
    if (!issued->retired) return std::nullopt;
    return retired_refusal(destination.origin, use, names);
  }
  return edge_refusal(destination.origin, issuer, use, names);
}

std::optional<SessionDestinationRefusal> check_session_destination(std::string_view token,
                                                                   const SessionDestination& destination,
                                                                   SessionUse use) {
  // The same judgement as `session_destination_refusal`, with names from the saved server file,
  // followed by a report to the guard. Calling it therefore changes what the guard knows, which
  // matters where only an answer is wanted.
  auto refusal = session_destination_refusal(token, destination, use, saved_name);
  note(token, refusal);
  // A token the cloud is to take is the cloud's: from now on it goes to no Edge.
  if (!refusal && destination.kind == SessionDestination::Kind::Cloud) net::note_cloud_session(trim_ascii_space(token));
  return refusal;
}

std::optional<SessionDestinationRefusal> check_session_destination(std::string_view token, const StorageTarget& target,
                                                                   SessionUse use) {
  return check_session_destination(token, session_destination_of(target), use);
}

std::optional<std::string> pasted_session_refusal(std::string_view text, const SessionDestination& destination,
                                                  const EdgeNameLookup& names) {
  if (destination.kind == SessionDestination::Kind::None) return std::nullopt;
  const bool cloud = destination.kind == SessionDestination::Kind::Cloud;
  // The guard judges by server text, and the cloud has its own constant there instead of an
  // origin.
  const auto no = net::judge_session(trim_ascii_space(text), cloud ? net::kCloudServer : destination.origin);
  if (!no) return std::nullopt;
  const std::string target = cloud ? std::string("the Halvora cloud") : edge_words(destination.origin, names);
  const auto somewhere = [&](const std::string& server) {
    // The guard's marker for several servers is not an origin, so it must not reach `edge_words`,
    // which would show it as an Edge's name.
    return server == net::kSeveralServers ? std::string("other servers") : edge_words(server, names);
  };
  using K = net::NotASession::Kind;
  switch (no->kind) {
    case K::CloudToken:
      return "This token is not used: it is an access token of the Halvora cloud, which is never an Edge's. Paste it "
             "for the Halvora cloud, or paste a token of " + target + ".";
    case K::EdgeKey:
      if (no->server == net::kSeveralServers)
        return std::string("This token is not used: it is the public key of an Edge, which is never a session.");
      return "This token is not used: it is the public key of " + edge_words(no->server, names) +
             ", which is never a session.";
    case K::KeyToken:
      // For this kind `server` holds the role named in the token, not an origin, so it is put into
      // the text directly.
      return "This token is not used: it is a key (a JSON Web Token of role " + no->server +
             "), which is never a session.";
    case K::Retired: {
      const std::string issuer = edge_words(no->server, names);
      return "This token is not used: it was issued under a certificate of " + issuer +
             " that is no longer confirmed on this computer. Sign in to " + issuer + " again.";
    }
    case K::IssuedElsewhere: {
      const std::string issuer = edge_words(no->server, names);
      return "This token was issued by " + issuer + ", so it is not used for " + target + ". Paste it for " + issuer +
             ", or paste a token of " + target + ".";
    }
    case K::SentElsewhere:
      return "This token is not used: Halvora Desktop sent it to " + somewhere(no->server) +
             " as a key or session, so it is not used for " + target + ".";
  }
  // Each case above returns; this line answers for a kind that none of them names.
  return std::nullopt;
}

std::optional<std::string> pasted_session_refusal(std::string_view text, const SessionDestination& destination) {
  return pasted_session_refusal(text, destination, saved_name);
}

bool same_computer(std::string_view first_url, std::string_view second_url) {
  const auto a = host_key(first_url);
  // Testing `a` first keeps two URLs without a usable host from counting as the same computer,
  // since two empty keys would be equal.
  return a && a == host_key(second_url);
}

std::optional<SessionDestinationRefusal> daemon_session_refusal(std::string_view token_text, std::string_view daemon_base_url,
                                                                const std::optional<StorageTarget>& target,
                                                                const EdgeNameLookup& names,
                                                                const SavedOriginsLookup& saved) {
  const std::string token = trim_ascii_space(token_text);
  // An empty token is not refused here, as there is no session to judge.
  if (token.empty()) return std::nullopt;
  const auto issued = net::issued_session(token);
  const auto issuer = issued ? std::optional(issued->origin) : std::nullopt;
  if (issuer && same_computer(*issuer, daemon_base_url)) {
    // Past this block the answer is always a refusal, for an unknown issuer too; the remaining
    // steps only choose which Edge the message tells the person to sign in to.
    if (!issued->retired) return std::nullopt;
    return retired_refusal(*issuer, SessionUse::DeviceChange, names);
  }
  // The Edge the daemon serves: the storage target's when it is on the daemon's computer, else a saved
  // one there (the active one first), else the daemon's own address.
  std::string edge;
  if (target) {
    const auto chosen = session_destination_of(*target);
    // A cloud target, or an Edge on another computer, says nothing about which Edge this daemon
    // serves, so both are passed over.
    if (chosen.kind == SessionDestination::Kind::Edge && same_computer(chosen.origin, daemon_base_url))
      edge = chosen.origin;
  }
  // The saved list is loaded only when the target gave no answer, and an empty `saved` function
  // skips this step.
  if (edge.empty() && saved) {
    for (const auto& origin : saved()) {
      if (same_computer(origin, daemon_base_url)) {
        edge = origin;
        break;
      }
    }
  }
  if (edge.empty()) {
    auto url = Url::parse(daemon_base_url);
    // An address that cannot be parsed is used as it stands, so the message still names something.
    edge = url ? origin_string(*url) : std::string(daemon_base_url);
  }
  return edge_refusal(edge, issuer, SessionUse::DeviceChange, names);
}

std::optional<SessionDestinationRefusal> check_daemon_session(std::string_view token, std::string_view daemon_base_url,
                                                              const std::optional<StorageTarget>& target) {
  // `saved_origins` is handed over as a function, so the server file is not read for it when the
  // session fits or the target already settles the Edge.
  auto refusal = daemon_session_refusal(token, daemon_base_url, target, saved_name, saved_origins);
  note(token, refusal);
  return refusal;
}

}  // namespace halvora::core::edge_link
