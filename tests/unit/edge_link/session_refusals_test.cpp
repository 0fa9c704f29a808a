// Which tokens a server refused, as the command layer asks for them: by token and only since a mark.
#include <gtest/gtest.h>

#include "core/edge_link/daemon_records.hpp"
#include "core/net/session_refusals.hpp"

namespace halvora::net {
namespace {

TEST(SessionRefusals, OnlyThisTokensRefusalsSinceTheMark) {
  note_session_refusal("older", SessionRefusal{401, {}});
  const auto mark = session_refusal_mark();
  EXPECT_FALSE(session_refusal_since("older", mark)) << "a refusal before the command is not the command's";
  note_session_refusal("tok", SessionRefusal{0, "UNAUTHENTICATED"});
  note_session_refusal("", SessionRefusal{401, {}});
  EXPECT_FALSE(session_refusal_since("other", mark));
  EXPECT_FALSE(session_refusal_since("", mark));
  const auto refused = session_refusal_since("tok", mark);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 0u);
  EXPECT_EQ(refused->status_word, "UNAUTHENTICATED");
  EXPECT_FALSE(session_refusal_since("tok", session_refusal_mark()));
}

// The daemon's 401 is the session's only when the request carried the session and the Edge said why.
TEST(SessionRefusals, CommissionAnswers) {
  using core::edge_link::commission_refused_session;
  using core::edge_link::DaemonAnswer;
  EXPECT_TRUE(commission_refused_session(DaemonAnswer{401, "401 Unauthorized", R"({"error":"JWT expired"})"}, true));
  EXPECT_FALSE(commission_refused_session(DaemonAnswer{401, "401 Unauthorized", R"({"error":"JWT expired"})"}, false));
  EXPECT_FALSE(commission_refused_session(DaemonAnswer{401, "401 Unauthorized", R"({"error":""})"}, true));
  EXPECT_FALSE(commission_refused_session(DaemonAnswer{403, "403 Forbidden", R"({"error":"no"})"}, true));
}

}  // namespace
}  // namespace halvora::net
