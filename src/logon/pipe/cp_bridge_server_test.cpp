// The logon pipe frame codec and one session over a real SOCK_SEQPACKET pair.
#include "logon/pipe/cp_bridge_server.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server_fake.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string frame_bytes(std::uint16_t type, std::uint32_t seq, std::uint32_t declared, std::string_view payload) {
  std::string f(HEADER_SIZE, '\0');
  pack_header({type, seq, declared}, reinterpret_cast<std::uint8_t*>(f.data()));
  return f + std::string(payload);
}

TEST(CpPipeCodec, HeaderIsTenLittleEndianBytes) {
  std::uint8_t out[HEADER_SIZE];
  pack_header({MSG_HELLO, 7, 20}, out);
  const std::uint8_t expected[] = {0x00, 0x01, 0x07, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(std::begin(out), std::end(out), std::begin(expected)));
  const FrameHeader back = unpack_header(out);
  EXPECT_EQ(back.msg_type, MSG_HELLO);
  EXPECT_EQ(back.seq, 7u);
  EXPECT_EQ(back.length, 20u);
  pack_header({0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, out);
  EXPECT_EQ(unpack_header(out).seq, 0xFFFFFFFFu);
}

TEST(CpPipeCodec, PayloadsAreCompactAsciiJsonUpToTheCap) {
  Json p = Json::object();
  p["name"] = "Ren\u00e9e";
  p["n"] = 1;
  EXPECT_EQ(encode_payload(p), "{\"name\":\"Ren\\u00e9e\",\"n\":1}");

  std::string frame;
  Json exact = Json::object();
  exact["x"] = std::string(MAX_PAYLOAD - 8, 'a');  // {"x":"..."} is 8 bytes of framing
  Encoded e = encode_frame(MSG_HINTS, exact, 3, frame);
  EXPECT_EQ(e.error, EncodeError::None);
  EXPECT_EQ(frame.size(), FRAME_MAX);
  EXPECT_EQ(unpack_header(reinterpret_cast<const std::uint8_t*>(frame.data())).length, MAX_PAYLOAD);

  exact["x"] = std::string(MAX_PAYLOAD - 7, 'a');
  e = encode_frame(MSG_HINTS, exact, 3, frame);
  EXPECT_EQ(e.error, EncodeError::TooLarge);
  EXPECT_EQ(e.payload_size, MAX_PAYLOAD + 1);
  EXPECT_TRUE(frame.empty());
}

TEST(CpPipeCodec, ChecksReceivedMessagesInTheProtocolsOrder) {
  struct Case {
    const char* name;
    std::string message;
    FrameCheck check;
  };
  const Case cases[] = {
      {"runt", std::string(9, '\0'), FrameCheck::Runt},
      {"over cap", frame_bytes(MSG_HELLO, 1, MAX_PAYLOAD + 1, ""), FrameCheck::OverCap},
      {"five declared, six sent", frame_bytes(MSG_HELLO, 1, 5, "{\"a\":1"), FrameCheck::Mismatch},
      {"six declared, five sent", frame_bytes(MSG_HELLO, 1, 6, "{\"a\":"), FrameCheck::Mismatch},
      {"empty", frame_bytes(MSG_GET_HINTS, 1, 0, ""), FrameCheck::Frame},
      {"bad utf-8", frame_bytes(MSG_HELLO, 1, 3, "\"\xff\""), FrameCheck::BadJson},
      {"not json", frame_bytes(MSG_HELLO, 1, 3, "{x}"), FrameCheck::BadJson},
      {"list", frame_bytes(MSG_HELLO, 1, 2, "[]"), FrameCheck::NotObject},
      {"number", frame_bytes(MSG_HELLO, 1, 1, "5"), FrameCheck::NotObject},
      {"null", frame_bytes(MSG_HELLO, 1, 4, "null"), FrameCheck::NotObject},
      {"object", frame_bytes(MSG_HELLO, 1, 2, "{}"), FrameCheck::Frame},
      {"nan passes as json.loads takes it", frame_bytes(MSG_CP_EVENT, 1, 9, "{\"a\":NaN}"), FrameCheck::Frame},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.message);
    const CheckedFrame r = check_frame(b);
    EXPECT_EQ(r.check, c.check) << c.name;
  }
  const auto full = bytes_of(frame_bytes(MSG_CP_EVENT, 9, MAX_PAYLOAD, "{\"k\":\"" + std::string(MAX_PAYLOAD - 8, 'z') + "\"}"));
  ASSERT_EQ(full.size(), FRAME_MAX);
  const CheckedFrame r = check_frame(full);
  ASSERT_EQ(r.check, FrameCheck::Frame);
  EXPECT_EQ(r.header.seq, 9u);
  EXPECT_TRUE(r.payload->is_object());
}

TEST(CpPipeCodec, ProtocolOneOrOnePointZeroOnly) {
  const std::pair<Json, bool> cases[] = {
      {1, true}, {1.0, true}, {Json(1u), true}, {true, false}, {"1", false}, {2, false}, {1.5, false}, {nullptr, false}};
  for (const auto& [value, ok] : cases) EXPECT_EQ(protocol_matches(&value), ok) << value.dump();
  EXPECT_FALSE(protocol_matches(nullptr));
}

TEST(CpPipeCodec, SameTreatsNanAsItselfAndOneAsOnePointZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(_same(1, 1.0));
  EXPECT_TRUE(_same(nan, nan));
  EXPECT_FALSE(_same(nan, nullptr));
  EXPECT_TRUE(_same(nullptr, nullptr));
  EXPECT_FALSE(_same(nan, 1));
}

// ---- one session -------------------------------------------------------------------

class CpPipeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [peer, conn] = PipePeer::pair();
    peer_.emplace(std::move(peer));
    session_ = std::make_shared<Session>(std::move(conn), host_, "conn#1");
  }
  void TearDown() override { stop(); }

  void serve() {
    thread_ = std::thread([s = session_] { s->serve(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    session_->close(CLOSE_BY_DURER);
    thread_.join();
  }
  // Waits until the session thread has ended.
  void wait_end() {
    if (thread_.joinable()) thread_.join();
  }
  Json hello(std::uint32_t seq, const Json& protocol) {
    Json p = Json::object();
    if (!protocol.is_discarded()) p["protocol"] = protocol;
    p["client"] = "MockLogonUI";
    peer_->send_json(MSG_HELLO, seq, p);
    auto f = peer_->recv();
    EXPECT_TRUE(f);
    return f ? Json{{"type", f->msg_type}, {"seq", f->seq}, {"body", f->json()}} : Json();
  }

  FakeSessionHost host_;
  std::optional<PipePeer> peer_;
  SessionPtr session_;
  std::thread thread_;
};

TEST_F(CpPipeSession, HandshakeAcksWithTheRequestSeqAndOpensOnce) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  serve();
  Json r = hello(7, "1");
  EXPECT_EQ(r["type"], MSG_DURER_ERROR);
  EXPECT_EQ(r["seq"], 0);
  EXPECT_EQ(r["body"].dump(), R"({"error_code":109,"message":"unsupported protocol version"})");
  EXPECT_TRUE(cap.contains("cp_pipe[conn#1]: client protocol '1' != 1"));
  r = hello(8, Json(Json::value_t::discarded));
  EXPECT_EQ(r["type"], MSG_DURER_ERROR);
  EXPECT_TRUE(cap.contains("cp_pipe[conn#1]: client protocol None != 1"));
  EXPECT_FALSE(session_->handshaken());

  r = hello(9, 1);
  EXPECT_EQ(r["type"], MSG_HELLO_ACK);
  EXPECT_EQ(r["seq"], 9);
  EXPECT_EQ(r["body"].dump(),
            R"({"protocol":1,"server":"talvenor-agent","version":"9.8.7","capabilities":["badge_hints","connect","events","cp_dump","badge_identity"]})");
  r = hello(10, 1.0);
  EXPECT_EQ(r["type"], MSG_HELLO_ACK);
  EXPECT_EQ(r["seq"], 10);
  EXPECT_TRUE(session_->handshaken());
  EXPECT_EQ(session_->client(), "MockLogonUI");

  stop();
  const auto emitted = host_.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].kind, "cp_session_opened");
  EXPECT_EQ(emitted[0].data.dump(), R"({"session":"conn#1","client":"MockLogonUI","protocol":1})");
  EXPECT_EQ(emitted[1].kind, "cp_session_closed");
  EXPECT_EQ(emitted[1].data["reason"], "closed_by_the_durer");
  EXPECT_EQ(emitted[1].data["closed_by"], "durer");
  EXPECT_EQ(emitted[1].data["frames_in"], 4);
  EXPECT_EQ(host_.dropped(), 1u);
}

TEST_F(CpPipeSession, RequestsBeforeHelloAreServedAndErrorsCarrySeqZero) {
  host_.hints = Json{{"generation", 3}, {"hints", Json::array()}, {"policy", Json::object()}, {"bridge", {{"count", 1}}}};
  serve();
  peer_->send_frame(MSG_GET_HINTS, 7, "");
  auto f = peer_->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg_type, MSG_HINTS);
  EXPECT_EQ(f->seq, 7u);
  EXPECT_EQ(f->payload, encode_payload(host_.hints));
  // The session notes the bridge just after the write.
  ASSERT_TRUE(eventually([&] { return session_->last_bridge().has_value(); }, 10s));
  EXPECT_EQ(session_->last_bridge(), Json({{"count", 1}}));

  // The five requests without a handler, and the agent's own types, are unsupported.
  for (const std::uint16_t type : {MSG_CONNECT_BADGE, MSG_CANCEL_CONNECT, MSG_HELLO_ACK, std::uint16_t(0x0999)}) {
    peer_->send_frame(type, 7, "{}");
    f = peer_->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->msg_type, MSG_DURER_ERROR);
    EXPECT_EQ(f->seq, 0u);
    EXPECT_EQ(f->payload, R"({"error_code":107,"message":"unsupported message"})");
  }
  peer_->send_frame(MSG_HELLO, 7, "[]");
  f = peer_->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"error_code":108,"message":"payload must be a JSON object"})");
  peer_->send_frame(MSG_HELLO, 7, "{\"a\":\"\xc3\x28\"}");
  f = peer_->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"error_code":108,"message":"bad JSON"})");
  // Still serving; an empty HELLO is refused as a protocol mismatch.
  peer_->send_frame(MSG_HELLO, 7, "");
  f = peer_->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"error_code":109,"message":"unsupported protocol version"})");
  EXPECT_EQ(session_->frames_in(), 6u);
}

TEST_F(CpPipeSession, RequestsReachTheirHandlersWithTheTableDefaults) {
  host_.handle_requests = true;
  serve();
  peer_->send_frame(MSG_CONNECT_BADGE, 1, "");
  peer_->send_json(MSG_CONNECT_BADGE, 2, Json{{"hint_id", "abcdefghijklmnop"}, {"timeout_ms", 5000}, {"force_relink", 1}});
  peer_->send_json(MSG_DISCONNECT_BADGE, 3, Json::object());
  peer_->send_json(MSG_CANCEL_CONNECT, 4, Json{{"hint_id", 5}});
  peer_->send_json(MSG_BADGE_IDENTITY, 5, Json{{"kind", "piv"}});
  peer_->send_json(MSG_REFRESH_CARD, 6, Json{{"hint_id", "h"}});
  peer_->send_json(MSG_CP_EVENT, 7, Json{{"kind", "rebuild"}});
  // The event is the last frame sent: once it is handled, so are the requests before it.
  ASSERT_TRUE(eventually([&] { return !host_.events().empty(); }, 10s));
  stop();
  const auto r = host_.requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].hint_id, "");
  EXPECT_TRUE(r[0].timeout_ms.is_null());
  EXPECT_FALSE(r[0].force_relink);
  EXPECT_EQ(r[1].hint_id, "abcdefghijklmnop");
  EXPECT_EQ(r[1].timeout_ms, 5000);
  EXPECT_TRUE(r[1].force_relink);
  EXPECT_EQ(r[2].msg_type, MSG_DISCONNECT_BADGE);
  EXPECT_EQ(r[2].hint_id, "");
  EXPECT_EQ(r[3].hint_id, 5);
  EXPECT_EQ(r[4].obj["kind"], "piv");
  EXPECT_EQ(r[5].msg_type, MSG_REFRESH_CARD);
  EXPECT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(session_->events_in(), 1u);
}

TEST_F(CpPipeSession, StructuralFaultsEndTheSessionWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::string message;
    const char* log;
  };
  const Case cases[] = {
      {"runt", std::string(4, 'x'), "cp_pipe[conn#1]: runt frame (4 bytes)"},
      {"over cap", frame_bytes(MSG_HELLO, 1, MAX_PAYLOAD + 1, "{}"), "declared length 65537 over cap"},
      {"mismatch", frame_bytes(MSG_HELLO, 1, 5, "{\"a\":1"), "length mismatch declared=5 got=6"},
      {"over the buffer", std::string(FRAME_MAX + 1, '\0'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
    serve();
    EXPECT_EQ(hello(1, 1)["type"], MSG_HELLO_ACK);
    peer_->send_bytes(c.message);
    EXPECT_TRUE(peer_->closed_within(10000));
    wait_end();
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log));
    }
    const auto emitted = host_.emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().kind, "cp_session_closed");
    EXPECT_TRUE(emitted.back().data["reason"].is_null());
    EXPECT_EQ(emitted.back().data["closed_by"], "cp");
    host_.stopping = false;
  }
}

TEST_F(CpPipeSession, TheClientGoingAwayIsClosedByTheProvider) {
  serve();
  hello(1, 1);
  peer_->close();
  wait_end();
  const auto emitted = host_.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_TRUE(emitted[1].data["reason"].is_null());
  EXPECT_EQ(emitted[1].data["closed_by"], "cp");
  EXPECT_FALSE(session_->send(MSG_HINTS, Json::object())) << "no write after the end";
}

TEST_F(CpPipeSession, TheFirstCloseReasonWins) {
  serve();
  hello(1, 1);
  session_->close(CLOSE_MADE_ROOM);
  host_.stopping = true;
  wait_end();
  EXPECT_EQ(session_->close_reason(), std::string(CLOSE_MADE_ROOM));
  EXPECT_EQ(host_.emitted().back().data["reason"], "closed_to_make_room");
}

TEST_F(CpPipeSession, ServerStoppingEndsTheSession) {
  serve();
  host_.stopping = true;
  EXPECT_TRUE(peer_->closed_within(10000));
  wait_end();
  EXPECT_EQ(session_->close_reason(), std::string(CLOSE_SERVER_STOPPING));
  EXPECT_TRUE(host_.emitted().empty()) << "never handshaken: no events";
}

TEST_F(CpPipeSession, WithoutHelloTheSessionTimesOutAfterTenSeconds) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  EXPECT_FALSE(session_->_expired_reason(session_->_opened_mono() + 10.0));
  EXPECT_EQ(session_->_expired_reason(session_->_opened_mono() + 10.01), std::string(CLOSE_HANDSHAKE_TIMEOUT));
  serve();
  host_.clock.advance(10500ms);
  EXPECT_TRUE(peer_->closed_within(10000));
  wait_end();
  EXPECT_EQ(session_->close_reason(), std::string(CLOSE_HANDSHAKE_TIMEOUT));
  EXPECT_TRUE(cap.contains("cp_pipe[conn#1]: closing session - handshake_timeout after 10s"));
  EXPECT_TRUE(host_.emitted().empty());
}

TEST_F(CpPipeSession, AHandshakenSessionNeverTimesOut) {
  serve();
  hello(1, 1);
  host_.clock.advance(std::chrono::hours(1));
  peer_->send_frame(MSG_GET_HINTS, 2, "");
  EXPECT_TRUE(peer_->recv());
}

TEST_F(CpPipeSession, AHandlerFailureEndsTheSessionAsCrashed) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  host_.on_event = [](const Json&) { throw std::runtime_error("boom"); };
  serve();
  hello(1, 1);
  peer_->send_json(MSG_CP_EVENT, 2, Json{{"kind", "x"}});
  EXPECT_TRUE(peer_->closed_within(10000));
  wait_end();
  EXPECT_EQ(session_->close_reason(), std::string(CLOSE_SESSION_CRASHED));
  EXPECT_TRUE(cap.contains("cp_pipe[conn#1]: session crashed"));
  EXPECT_EQ(host_.emitted().back().data["reason"], "session_crashed");
}

TEST_F(CpPipeSession, SendWritesWholeFramesUpToTheCapAndTracksTheBridge) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  Json exact = Json::object();
  exact["x"] = std::string(MAX_PAYLOAD - 8, 'a');
  EXPECT_TRUE(session_->send(MSG_HINTS, exact));
  auto f = peer_->recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size() + HEADER_SIZE, FRAME_MAX);
  EXPECT_FALSE(session_->last_bridge()) << "a hints payload without bridge";

  exact["x"] = std::string(MAX_PAYLOAD - 7, 'a');
  EXPECT_FALSE(session_->send(MSG_HINTS, exact));
  EXPECT_TRUE(cap.contains("cp_pipe: payload 65537 bytes exceeds cap, not sending type=0x8101"));
  EXPECT_FALSE(peer_->recv(50));

  EXPECT_TRUE(session_->send(MSG_HINTS_CHANGED, Json{{"bridge", {{"count", 2}}}}));
  EXPECT_EQ(session_->last_bridge(), Json({{"count", 2}}));
  EXPECT_TRUE(session_->send(MSG_CONNECT_RESULT, Json{{"bridge", 5}}));
  EXPECT_EQ(session_->last_bridge(), Json({{"count", 2}})) << "only hints payloads count";
  session_->close(CLOSE_BY_DURER);
  EXPECT_FALSE(session_->send(MSG_HINTS_CHANGED, Json::object()));
  EXPECT_EQ(session_->last_bridge(), Json({{"count", 2}})) << "a failed write changes nothing";
}

TEST_F(CpPipeSession, ConcurrentSendersNeverInterleaveFrames) {
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) session_->send(MSG_CONNECT_PROGRESS, Json{{"t", t}, {"pad", std::string(20000, 'p')}});
    });
  }
  int got = 0;
  while (got < 100) {
    auto f = peer_->recv();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->json().is_object());
    ++got;
  }
  for (auto& s : senders) s.join();
}

}  // namespace
}  // namespace talvenor::logon
