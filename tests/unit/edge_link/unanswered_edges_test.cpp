// Which failed requests are an Edge that did not answer: no connection or no answer in time, and
// nothing else (a refused certificate, a broken answer, a request stopped before it went out).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/edge_link/unanswered_edges.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::core::edge_link {
namespace {

using net::HttpErrorKind;
using net::TlsConnectErrorKind;

TEST(UnansweredEdges, OnlyNoConnectionOrNoAnswerInTimeIsAnEdgeThatDidNotAnswer) {
  // No saved Edge list: the Edge is named by its origin.
  test::TempFolder data("unanswered-edges");
  const char* was = std::getenv("XDG_DATA_HOME");
  const std::string before = was ? was : "";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string origin = "https://10.0.0.1:8443";
  const struct {
    HttpErrorKind kind;
    bool unanswered;
  } http[] = {
      {HttpErrorKind::Connect, true},           {HttpErrorKind::Timeout, true},
      {HttpErrorKind::InvalidRequest, false},   {HttpErrorKind::Tls, false},
      {HttpErrorKind::Transfer, false},         {HttpErrorKind::BodyRead, false},
      {HttpErrorKind::BodyTooLarge, false},     {HttpErrorKind::SessionElsewhere, false},
      {HttpErrorKind::NotAllowed, false},       {HttpErrorKind::SessionRefused, false},
  };
  for (const auto& c : http) {
    const net::HttpError error{c.kind, "error connecting to the server: Connection refused"};
    EXPECT_EQ(edge_did_not_answer(error), c.unanswered) << static_cast<int>(c.kind);
    const auto words = unanswered_edge_failure(error, origin, EdgeWork::Sync);
    ASSERT_EQ(words.has_value(), c.unanswered) << static_cast<int>(c.kind);
    if (words) {
      EXPECT_EQ(words->rfind("Edge https://10.0.0.1:8443 did not answer, so the readings were not saved there.", 0), 0u)
          << *words;
      EXPECT_EQ(words->find("Connection refused"), std::string::npos) << *words;
    }
    // Without an origin there is no Edge to name: the caller's own words hold.
    EXPECT_FALSE(unanswered_edge_failure(error, "", EdgeWork::Sync));
  }
  const struct {
    TlsConnectErrorKind kind;
    bool unanswered;
  } tls[] = {
      {TlsConnectErrorKind::Connect, true},   {TlsConnectErrorKind::ConnectTimeout, true},
      {TlsConnectErrorKind::HandshakeTimeout, true}, {TlsConnectErrorKind::Handshake, false},
      {TlsConnectErrorKind::Setup, false},    {TlsConnectErrorKind::InvalidHost, false},
  };
  for (const auto& c : tls)
    EXPECT_EQ(edge_did_not_answer(net::TlsConnectError{c.kind, "x"}), c.unanswered) << static_cast<int>(c.kind);
  if (was)
    ::setenv("XDG_DATA_HOME", before.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace halvora::core::edge_link
