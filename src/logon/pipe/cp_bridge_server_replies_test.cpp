// The reply payloads byte for byte against python3's compact json.dumps, and
// the process-wide CTAP-quiet window on a fake clock.
#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

TEST(CpReplyPayloads, MatchPythonsCompactDumpsByteForByte) {
  if (!testing::python3_available()) GTEST_SKIP() << "no python3";
  const std::string long_reason(100, 'r');
  const struct {
    Json payload;
    std::string python;
  } cases[] = {
      {connect_progress_payload("h\u00e9-1", CONNECT_QUEUED, "Connecting\u2026"),
       "{'hint_id': 'h\\u00e9-1', 'state': 1, 'message': 'Connecting\\u2026'}"},
      {connect_result_payload(nullptr, false, ERR_MALFORMED, "no Badge selected"),
       "{'hint_id': '', 'ok': False, 'error_code': 108, 'message': 'no Badge selected'}"},
      {connect_result_payload("abc", true, ERR_SUCCESS, ""),
       "{'hint_id': 'abc', 'ok': True, 'error_code': 0, 'message': ''}"},
      {card_refresh_result_payload("abc", "healed", ""),
       "{'hint_id': 'abc', 'ok': True, 'refreshed': True, 'outcome': 'healed', 'message': ''}"},
      {card_refresh_result_payload(7, "rate_limited", "healed 12 s ago"),
       "{'hint_id': '7', 'ok': False, 'refreshed': False, 'outcome': 'rate_limited', 'message': 'healed 12 s ago'}"},
      {card_refresh_result_payload(nullptr, "bridge_unsupported", "no bridge executor"),
       "{'hint_id': '', 'ok': False, 'refreshed': False, 'outcome': 'bridge_unsupported', "
       "'message': 'no bridge executor'}"},
      {*cp_dump_request_payload("req-1", ""), "{'request_id': 'req-1', 'reason': 'console'}"},
      {*cp_dump_request_payload(42, long_reason), "{'request_id': '42', 'reason': 'r' * 64}"},
      {*cp_dump_request_payload(std::string(65, 'a'), true), "{'request_id': 'a' * 64, 'reason': 'console'}"},
  };
  std::string script = "import json\n";
  for (const auto& c : cases) script += "print(json.dumps(" + c.python + ", separators=(',', ':')))\n";
  const std::string out = testing::shell_output("python3 -c " + testing::shell_quote(script));
  std::size_t at = 0;
  for (const auto& c : cases) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(encode_payload(c.payload), out.substr(at, end - at)) << c.python;
    at = end + 1;
  }
}

TEST(CpReplyPayloads, ADumpRequestWithABadIdIsNotBuilt) {
  for (const Json& id : {Json(true), Json(false), Json(""), Json("a b"), Json("a/b"), Json(nullptr), Json(1.5),
                         Json(std::string(63, 'a') + " x")}) {
    EXPECT_FALSE(cp_dump_request_payload(id, "console")) << id.dump();
  }
}

TEST(CpReplyPayloads, RepliesGoOutWithSequenceZero) {
  FakeSessionHost host;
  auto [peer, conn] = PipePeer::pair();
  auto s = std::make_shared<Session>(std::move(conn), host, "conn#1");
  ASSERT_TRUE(s->send(MSG_CONNECT_RESULT, connect_result_payload("h", true, 0, "ok")));
  auto f = peer.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg_type, MSG_CONNECT_RESULT);
  EXPECT_EQ(f->seq, 0u);
}

class CtapQuiet : public ::testing::Test {
 protected:
  CtapQuiet() { set_ctap_quiet_clock(&clock_); }
  ~CtapQuiet() override { set_ctap_quiet_clock(nullptr); }
  core::FakeClock clock_;
};

TEST_F(CtapQuiet, OpensForFifteenSecondsAndTheEndItselfIsClosed) {
  EXPECT_FALSE(ctap_quiet_active());
  _arm_ctap_quiet();
  clock_.advance(14900ms);
  EXPECT_TRUE(ctap_quiet_active());
  clock_.advance(100ms);
  EXPECT_FALSE(ctap_quiet_active());
}

TEST_F(CtapQuiet, ArmingOnlyEverMovesTheEndForward) {
  _arm_ctap_quiet();  // t=0, end 15
  clock_.advance(5s);
  _arm_ctap_quiet();  // end 20
  clock_.advance(1s);
  _arm_ctap_quiet(1.0);  // stays 20
  _arm_ctap_quiet(0.0);
  _arm_ctap_quiet(-30.0);
  _arm_ctap_quiet(std::nan(""));
  clock_.advance(13900ms);  // t=19.9
  EXPECT_TRUE(ctap_quiet_active());
  clock_.set_now(clock_.now() - std::chrono::hours(5));  // the wall clock plays no part
  EXPECT_TRUE(ctap_quiet_active());
  clock_.advance(100ms);
  EXPECT_FALSE(ctap_quiet_active());
  _arm_ctap_quiet(0.0);
  _arm_ctap_quiet(-1.0);
  EXPECT_FALSE(ctap_quiet_active()) << "no length never opens a closed window";
}

}  // namespace
}  // namespace talvenor::logon
