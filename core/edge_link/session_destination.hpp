// Whether a command may carry the signed-in session's access token to the server it is about to call:
// a token goes only to the Edge that issued it (see net/session_issuers), and never from an Edge to
// the maker's cloud. Commands ask before they ask the person anything and before anything is sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/records.hpp"

namespace halvora::core::edge_link {

// Where a command would carry the session's token.
struct SessionDestination {
  enum class Kind { None, Edge, Cloud };
  Kind kind = Kind::None;
  std::string origin;  // Edge: its origin text

  static SessionDestination cloud() { return {Kind::Cloud, {}}; }
  static SessionDestination edge(std::string origin) { return {Kind::Edge, std::move(origin)}; }
};

// Where the storage target sends readings and device checks: the cloud when it names a project, else
// the Edge of its session URL, else nowhere (the command's own words then say what is missing).
SessionDestination session_destination_of(const StorageTarget& target);

enum class SessionUse {
  Sync,          // the sync's upload
  DeviceChange,  // a maintenance check, a cloud proof or claim, a commission
};

struct SessionDestinationRefusal {
  std::string message;
  std::string destination;                    // the Edge's origin, or "cloud"
  std::optional<std::string> session_server;  // the origin that issued the token; nothing: no Edge we saw
};

// What an Edge is called on every screen and dialog: a saved name that already begins with the word
// "Edge" as it stands (trimmed), another saved name after "Edge ", and an Edge saved without a name,
// or not saved, as "Edge " and its origin.
std::string edge_name(std::string_view origin, const std::optional<std::string>& saved_name);
// The same, with the name from the saved Edge server list.
std::string edge_name(std::string_view origin);
// The name with the origin after it where two Edges must be told apart: "Edge A (https://10.0.0.1)",
// and only "Edge https://10.0.0.1" for an Edge known by its origin alone. `address`, when given, is
// shown in the origin's place (an address with its path, as a dialog names what it allows).
std::string edge_name_and_origin(std::string_view origin, std::optional<std::string_view> address = std::nullopt);

// The saved name of the Edge at an origin, if it has one.
using EdgeNameLookup = std::function<std::optional<std::string>(std::string_view origin)>;
// The saved Edge origins, the active one first.
using SavedOriginsLookup = std::function<std::vector<std::string>()>;

// The rule, without side effects. An Edge takes only a token it issued (an Edge on this computer too:
// its sign-ins go through the native side like any other), and only while the certificate it issued
// it under is still confirmed here; the cloud takes no token an Edge issued. An empty token and no destination are left to the command's own
// checks. The words name both servers, an Edge by its saved name when it has one.
std::optional<SessionDestinationRefusal> session_destination_refusal(std::string_view token,
                                                                     const SessionDestination& destination,
                                                                     SessionUse use, const EdgeNameLookup& names);

// The rule with the names of the saved Edge server list; a refusal is also noted for the command layer
// (net/session_refusals), which hands it to the page as data. A token the cloud takes is noted as the
// cloud's (net::note_cloud_session), so that it goes to no Edge.
std::optional<SessionDestinationRefusal> check_session_destination(std::string_view token,
                                                                   const SessionDestination& destination,
                                                                   SessionUse use);
std::optional<SessionDestinationRefusal> check_session_destination(std::string_view token, const StorageTarget& target,
                                                                   SessionUse use);

// Why a text pasted as a session for `destination` (an Edge, or the cloud) is no session there
// (net::judge_session), in the paste form's words with the Edges' saved names; nothing when it may be
// used there. Nothing is noted either way.
std::optional<std::string> pasted_session_refusal(std::string_view text, const SessionDestination& destination,
                                                  const EdgeNameLookup& names);
std::optional<std::string> pasted_session_refusal(std::string_view text, const SessionDestination& destination);

// Whether two URLs name the same computer: the same host text, the loopback names ("localhost",
// 127.0.0.0/8, "[::1]") counting as one.
bool same_computer(std::string_view first_url, std::string_view second_url);

// A link token of a commission goes to the Edge daemon at `daemon_base_url`, which hands it to the Edge
// on its own computer: the token must have been issued by an Edge on that computer. `target` helps name that Edge.
std::optional<SessionDestinationRefusal> daemon_session_refusal(std::string_view token, std::string_view daemon_base_url,
                                                                const std::optional<StorageTarget>& target,
                                                                const EdgeNameLookup& names,
                                                                const SavedOriginsLookup& saved_origins);
std::optional<SessionDestinationRefusal> check_daemon_session(std::string_view token, std::string_view daemon_base_url,
                                                              const std::optional<StorageTarget>& target);

}  // namespace halvora::core::edge_link
