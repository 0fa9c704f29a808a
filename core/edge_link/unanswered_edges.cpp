// The words of an Edge that did not answer.
#include "core/edge_link/unanswered_edges.hpp"

#include "core/edge_link/session_destination.hpp"

namespace halvora::core::edge_link {

bool edge_did_not_answer(const net::HttpError& error) {
  return error.kind == net::HttpErrorKind::Connect || error.kind == net::HttpErrorKind::Timeout;
}

bool edge_did_not_answer(const net::TlsConnectError& error) {
  // A handshake that times out met a port that took the connection and then said nothing: to the
  // person that is an Edge that did not answer, as the HTTP client's time-out is.
  return error.kind == net::TlsConnectErrorKind::Connect || error.kind == net::TlsConnectErrorKind::ConnectTimeout ||
         error.kind == net::TlsConnectErrorKind::HandshakeTimeout;
}

std::string unanswered_edge_text(std::string_view origin, EdgeWork work) {
  const std::string edge = edge_name(origin);
  const std::string opening = edge + " did not answer, so ";
  const std::string again = " Try again once " + edge + " answers.";
  switch (work) {
    case EdgeWork::Sync:
      return opening +
             "the readings were not saved there. They are kept on this computer and the sensor's log was not cleared; "
             "once " + edge + " answers again, Sync data saves them.";
    case EdgeWork::SensorChange:
      return opening + "the sensor's access could not be checked and nothing was changed on the sensor." + again;
    case EdgeWork::SensorLogErase:
      return opening + "the sensor's access could not be checked and the sensor's log was not erased." + again;
    case EdgeWork::ControllerChange:
      return opening + "the controller's access could not be checked and nothing was changed on the controller." +
             again;
    case EdgeWork::Socket: return opening + "nothing was sent to it." + again;
  }
  return opening + "nothing was sent to it." + again;
}

std::optional<std::string> unanswered_edge_failure(const net::HttpError& error, std::string_view origin,
                                                   EdgeWork work) {
  if (origin.empty() || !edge_did_not_answer(error)) return std::nullopt;
  return unanswered_edge_text(origin, work);
}

}  // namespace halvora::core::edge_link
