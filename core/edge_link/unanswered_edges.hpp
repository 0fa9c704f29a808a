// The words every request to an Edge says when the Edge did not answer (switched off, refused, no
// route, its name not found, or silent until the time-out): the Edge by its saved name, that it did
// not answer, and what waits; never the network library's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"
#include "core/net/tls_connect.hpp"

namespace halvora::core::edge_link {

// What the request was for, which says what waits until the Edge answers again.
enum class EdgeWork {
  Sync,              // a sync's upload: the readings stay on this computer, the sensor's log is kept
  SensorChange,      // a sensor's maintenance check: nothing was changed on the sensor
  SensorLogErase,    // the check before Erase log: nothing was erased
  ControllerChange,  // a controller's maintenance check: nothing was changed on the controller
  Socket,            // a page's live connection: nothing was sent
};

// Whether a request failed because the Edge could not be reached at all: no connection (refused, no
// route, name not found) or no answer within the time-out.
bool edge_did_not_answer(const net::HttpError& error);
// The same for a raw TLS connection: no TCP connection, or none within its time-out, or a handshake the
// server never answered.
bool edge_did_not_answer(const net::TlsConnectError& error);

// What a command says when the Edge at `origin` did not answer a request made for `work`.
std::string unanswered_edge_text(std::string_view origin, EdgeWork work);

// Those words for a request to the Edge at `origin` that failed because the Edge did not answer;
// nothing when it failed otherwise.
std::optional<std::string> unanswered_edge_failure(const net::HttpError& error, std::string_view origin, EdgeWork work);

}  // namespace halvora::core::edge_link
