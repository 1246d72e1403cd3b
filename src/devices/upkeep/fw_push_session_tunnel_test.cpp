#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "devices/upkeep/fw_push_session.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::devices {
namespace {

using commands::FwUpdateState;
using commands::FwUpdateStatus;
using commands::FwUpdateSubCommand;
using testing::FwUpdateTarget;
using testing::hex_bytes;
using namespace std::chrono_literals;

TunnelCallResult answered(std::string payload, std::uint8_t sub_status = 0) {
  return {TunnelResult{TUNNEL_OK, {}}, TunnelSubResult{16, 1, sub_status, std::move(payload)}};
}

// A bridge client whose badge answers from a firmware-update target unless a
// test scripts the answer.
struct ScriptedTunnel : FwTunnelClient {
  using Handler = std::function<TunnelCallResult(const std::string& apdu)>;
  explicit ScriptedTunnel(std::shared_ptr<FwUpdateTarget> t) : target(std::move(t)), apdu_handler(testing::fw_update_apdu_handler(target)) {}

  TunnelCallResult custom_cmd(std::int64_t route_id, std::string_view apdu, double timeout) override {
    apdus.emplace_back(apdu);
    timeouts.push_back(timeout);
    routes_used.push_back(route_id);
    if (handler) return handler(std::string(apdu));
    return answered(apdu_handler(std::string(apdu)));
  }
  std::vector<RouteInfo> routes(double timeout) override {
    route_timeouts.push_back(timeout);
    if (list_routes) return list_routes();
    RouteInfo r;
    r.slot_id = 1;
    r.connected = true;
    return {r};
  }
  std::size_t count(std::uint8_t p1) const {
    return static_cast<std::size_t>(std::count_if(apdus.begin(), apdus.end(), [&](const std::string& a) {
      return a.size() > 2 && static_cast<std::uint8_t>(a[2]) == p1;
    }));
  }

  std::shared_ptr<FwUpdateTarget> target;
  CustomCmdHandler apdu_handler;
  Handler handler;
  std::function<std::vector<RouteInfo>()> list_routes;
  std::vector<std::string> apdus;
  std::vector<double> timeouts;
  std::vector<std::int64_t> routes_used;
  std::vector<double> route_timeouts;
};

struct Rig {
  explicit Rig(FwUpdateTarget::Options o = {})
      : target(std::make_shared<FwUpdateTarget>(o)), tunnel(std::make_shared<ScriptedTunnel>(target)) {
    TunnelFwPushOptions opts;
    opts.on_log = [this](const std::string& level, const std::string& msg) { logs.push_back(level + ": " + msg); };
    opts.on_progress = [this](const PushProgress& p) { progress.push_back(p); };
    opts.clock = &clock;
    opts.sleeper = &sleeper;
    session = std::make_unique<TunnelFwPushSession>(tunnel, route_for_slot(0), std::move(opts));
  }
  std::vector<double> pauses() const { return testing::pause_seconds(sleeper); }
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<FwUpdateTarget> target;
  std::shared_ptr<ScriptedTunnel> tunnel;
  std::unique_ptr<TunnelFwPushSession> session;
  std::vector<std::string> logs;
  std::vector<PushProgress> progress;
};

constexpr std::uint8_t P1_WRITE = 2, P1_STATUS = 4, P1_ABORT = 5, P1_INIT = 1;


TEST(TunnelFwPush, ApduLayout) {
  Rig rig;
  struct Case {
    FwUpdateSubCommand sub;
    std::string payload;
    std::string head;  // the APDU up to its data
  } cases[] = {
      {FwUpdateSubCommand::STATUS, "", hex_bytes("00 F1 04 00 00")},
      {FwUpdateSubCommand::ABORT, "", hex_bytes("00 F1 05 00 00")},
      {FwUpdateSubCommand::APPLY, hex_bytes("02"), hex_bytes("00 F1 06 00 01")},
      {FwUpdateSubCommand::WRITE, hex_bytes("00 10 00 00") + std::string(512, 'x'), hex_bytes("00 F1 02 00 00 02 04")},
      {FwUpdateSubCommand::WRITE, std::string(104, 'x'), hex_bytes("00 F1 02 00 68")},
      {FwUpdateSubCommand::WRITE, std::string(255, 'x'), hex_bytes("00 F1 02 00 FF")},
      {FwUpdateSubCommand::WRITE, std::string(256, 'x'), hex_bytes("00 F1 02 00 00 01 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.session->_fw_apdu(c.sub, c.payload), c.head + c.payload);
  }
  EXPECT_EQ(rig.session->_fw_apdu(FwUpdateSubCommand::WRITE, hex_bytes("00 10 00 00") + std::string(512, 'x')).size(),
            523u);
}

TEST(TunnelFwPush, ChunkSizeIsBoundedByTheTunnel) {
  struct Case {
    std::optional<std::int64_t> chunk;
    bool warns;
    std::size_t first_write;
  } cases[] = {
      {4096, true, 512}, {0, true, 512}, {-1, true, 512}, {512, false, 512}, {100, false, 100}, {std::nullopt, false, 512},
  };
  for (const auto& c : cases) {
    Rig rig({.erase_polls = 0});
    rig.session->push("", testing::fw_image(2000), {.chunk_size = c.chunk});
    const bool warned = !rig.logs.empty() && rig.logs.front().rfind("warning: chunk_size ", 0) == 0;
    EXPECT_EQ(warned, c.warns);
    if (c.warns) {
      EXPECT_EQ(rig.logs.front(),
                "warning: chunk_size " + std::to_string(*c.chunk) + " out of range for the tunnel -> using 512");
    }
    EXPECT_EQ(rig.target->taken_writes().front().second, c.first_write);
    EXPECT_EQ(rig.target->state(), FwUpdateState::READY);
  }
}

TEST(TunnelFwPush, SendUnwrapsTheStatusWordAndNamesFailures) {
  Rig rig;
  rig.tunnel->handler = [](const std::string&) { return answered(hex_bytes("AB CD 90 00")); };
  EXPECT_EQ(rig.session->_send(FwUpdateSubCommand::STATUS), hex_bytes("AB CD"));
  rig.tunnel->handler = [](const std::string&) { return answered(hex_bytes("AB")); };
  EXPECT_EQ(rig.session->_send(FwUpdateSubCommand::STATUS), hex_bytes("AB"));

  struct Case {
    TunnelCallResult result;
    const char* text;
  } cases[] = {
      {{TunnelResult{TUNNEL_BUSY, {}}, std::nullopt}, "tunnel transport failure: BUSY"},
      {{TunnelResult{9, {}}, std::nullopt}, "tunnel transport failure: ?(9)"},
      {answered("", 3), "tunnel sub-protocol failure: BUSY"},
      {{TunnelResult{TUNNEL_OK, {}}, std::nullopt}, "tunnel sub-protocol failure: no-response"},
  };
  for (const auto& c : cases) {
    rig.tunnel->handler = [&](const std::string&) { return c.result; };
    try {
      rig.session->_send(FwUpdateSubCommand::STATUS);
      ADD_FAILURE() << c.text;
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_FALSE(e.status);
      EXPECT_FALSE(e.state);
    }
  }
  EXPECT_EQ(rig.tunnel->timeouts.front(), 10.0);
  EXPECT_EQ(rig.tunnel->routes_used.front(), route_for_slot(0));
}

TEST(TunnelFwPush, StatusWordAloneIsAnEmptyAnswer) {
  Rig rig;
  rig.tunnel->handler = [](const std::string&) { return answered(hex_bytes("90 00")); };
  const FwPushStatus st = rig.session->get_status();
  EXPECT_EQ(st.status, FwUpdateStatus::ERROR);
  EXPECT_EQ(st.state, FwUpdateState::ERROR);
  try {
    rig.session->_do_finalize("x");
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "Finalize failed: ERROR");
  }
  try {
    rig.session->_do_write(std::string(100, 'x'), 512, 100, 0, std::nullopt, 0);
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "WRITE rejected at offset 0: status=0xff");
  }
}

// Answers WRITEs from a list, then OK with the offset of the request plus its length.
void script_writes(Rig& rig, std::vector<std::string> answers) {
  auto queue = std::make_shared<std::vector<std::string>>(std::move(answers));
  rig.tunnel->handler = [queue](const std::string& apdu) {
    if (!queue->empty()) {
      std::string a = queue->front();
      queue->erase(queue->begin());
      return answered(a + hex_bytes("90 00"));
    }
    return answered(hex_bytes("00 90 00"));
  };
}

std::vector<std::uint32_t> write_offsets(const ScriptedTunnel& t) {
  std::vector<std::uint32_t> out;
  for (const auto& a : t.apdus) {
    if (static_cast<std::uint8_t>(a[2]) != P1_WRITE) continue;
    const std::size_t at = a[4] == 0 ? 7 : 5;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(a[at + static_cast<std::size_t>(i)]);
    out.push_back(v);
  }
  return out;
}

TEST(TunnelFwPush, WriteFollowsTheBadgeReceiveCount) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<std::uint32_t> offsets;
    std::vector<std::int64_t> progress;
  } cases[] = {
      {"dev_br 512", {hex_bytes("00 00 02 00 00")}, {0, 512, 1024}, {512, 1024, 1100}},
      {"dev_br 2048 skips ahead", {hex_bytes("00 00 08 00 00")}, {0}, {2048}},
      {"one byte answer advances by the chunk", {hex_bytes("00")}, {0, 512, 1024}, {512, 1024, 1100}},
      {"dev_br behind resends", {hex_bytes("00 00 00 00 00")}, {0, 0, 512, 1024}, {512, 1024, 1100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    script_writes(rig, c.answers);
    EXPECT_EQ(rig.session->_do_write(testing::fw_image(1100), 512, 0, 0, std::nullopt, 0), 512);
    EXPECT_EQ(write_offsets(*rig.tunnel), c.offsets);
    std::vector<std::int64_t> got;
    for (const auto& p : rig.progress) got.push_back(p.bytes_sent);
    EXPECT_EQ(got, c.progress);
    EXPECT_EQ(rig.tunnel->timeouts.front(), WRITE_TIMEOUT);
  }
}

TEST(TunnelFwPush, RetryAfterPacesAndStallsEndTheWrite) {
  struct Case {
    std::string answer;
    std::optional<double> pause;
  } cases[] = {
      {hex_bytes("06 00 00 00 00 F4 01"), 0.5},
      {hex_bytes("06 00 00 00 00 00 00"), 0.001},
      {hex_bytes("06 00 00 00 00 88 13"), 2.0},
      {hex_bytes("06 00 00 00 00 F4"), std::nullopt},
      {hex_bytes("06 00 00 00 00"), std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    script_writes(rig, {c.answer});
    rig.session->_do_write(testing::fw_image(100), 512, 0, 0, std::nullopt, 0);
    EXPECT_EQ(write_offsets(*rig.tunnel), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(rig.progress.size(), 1u);
    if (c.pause) {
      ASSERT_EQ(rig.pauses().size(), 1u);
      EXPECT_NEAR(rig.pauses()[0], *c.pause, 1e-9);
    } else {
      EXPECT_TRUE(rig.pauses().empty());
    }
  }
  Rig rig;
  rig.tunnel->handler = [](const std::string&) { return answered(hex_bytes("06 00 00 00 00 F4 01 90 00")); };
  try {
    rig.session->_do_write(testing::fw_image(100), 512, 0, 0, std::nullopt, 0);
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "WRITE stalled at offset 0 for 60 s (EPD render not clearing?)");
  }
  EXPECT_EQ(rig.pauses().size(), 121u);  // 0.5 s each until more than 60 s passed
  EXPECT_TRUE(rig.progress.empty());
}

TEST(TunnelFwPush, RefusedWriteAndRunawayCount) {
  {
    Rig rig;
    script_writes(rig, {hex_bytes("00"), hex_bytes("02")});
    try {
      rig.session->_do_write(testing::fw_image(1100), 512, 0, 0, std::nullopt, 0);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "WRITE rejected at offset 512: status=0x02");
    }
  }
  {
    Rig rig;
    script_writes(rig, {hex_bytes("00 00 00 01 00")});  // 65536, past the image
    rig.session->_do_write(testing::fw_image(1100), 512, 0, 0, std::nullopt, 0);
    ASSERT_EQ(rig.progress.size(), 1u);
    EXPECT_EQ(rig.progress[0].bytes_sent, 65536);
    EXPECT_GT(rig.progress[0].bytes_sent, rig.progress[0].total_bytes);
  }
}

TEST(TunnelFwPush, TransportErrorsReconnectUpToEightInARow) {
  {
    Rig rig;
    int n = 0;
    rig.tunnel->handler = [&](const std::string&) -> TunnelCallResult {
      throw std::runtime_error("link " + std::to_string(++n));
    };
    try {
      rig.session->_do_write(testing::fw_image(100), 512, 0, 0, std::nullopt, 0);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "WRITE failed at offset 0 after 9 transport errors: link 9");
    }
    ASSERT_EQ(rig.logs.size(), 8u);
    EXPECT_EQ(rig.logs[0], "warning: WRITE @0 transport error (link 1); reconnect + re-send");
    EXPECT_EQ(rig.tunnel->route_timeouts.size(), 8u);  // the route was back at each first query
    EXPECT_EQ(rig.tunnel->route_timeouts.front(), 3.0);
  }
  {
    // One success in between starts the count again.
    Rig rig;
    int n = 0;
    rig.tunnel->handler = [&](const std::string&) -> TunnelCallResult {
      if (++n == 8) return answered(hex_bytes("00 90 00"));
      if (n > 16) return answered(hex_bytes("00 90 00"));
      throw std::runtime_error("link");
    };
    rig.session->_do_write(testing::fw_image(1000), 512, 0, 0, std::nullopt, 0);
    EXPECT_EQ(rig.logs.size(), 15u);
  }
}

TEST(TunnelFwPush, ReconnectWaitsForTheRoute) {
  {
    Rig rig;
    rig.session->_reconnect();
    EXPECT_EQ(rig.tunnel->route_timeouts.size(), 1u);
    EXPECT_TRUE(rig.pauses().empty());
  }
  {
    Rig rig;
    // Listed but not connected, and another route connected: both count as absent.
    rig.tunnel->list_routes = [] {
      RouteInfo down;
      down.slot_id = 1;
      RouteInfo other;
      other.slot_id = 2;
      other.connected = true;
      return std::vector<RouteInfo>{down, other};
    };
    const auto t0 = rig.clock.monotonic();
    try {
      rig.session->_reconnect();
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "badge route did not re-appear after BLE drop");
    }
    EXPECT_EQ(rig.clock.monotonic() - t0, 30s);
    EXPECT_EQ(rig.tunnel->route_timeouts.size(), 15u);
  }
  {
    Rig rig;
    rig.tunnel->list_routes = []() -> std::vector<RouteInfo> { throw std::runtime_error("bridge busy"); };
    EXPECT_THROW(rig.session->_reconnect(5.0), FwPushError);
    EXPECT_EQ(rig.tunnel->route_timeouts.size(), 3u);
    rig.tunnel->route_timeouts.clear();
    EXPECT_THROW(rig.session->_reconnect(0), FwPushError);
    EXPECT_TRUE(rig.tunnel->route_timeouts.empty());
  }
}

TEST(TunnelFwPush, ApplyIsLenient) {
  struct Case {
    std::function<TunnelCallResult()> reply;
    std::string error;
    std::string log;
  } cases[] = {
      {[]() -> TunnelCallResult { throw std::runtime_error("Timeout waiting"); }, "",
       "warning: APPLY response not received (badge may be rebooting): Timeout waiting"},
      {[] { return TunnelCallResult{TunnelResult{TUNNEL_DISCONNECTED, {}}, std::nullopt}; }, "", ""},
      {[] { return answered("", 1); }, "", ""},
      {[] { return answered(hex_bytes("00 90 00")); }, "", ""},
      {[] { return answered(hex_bytes("02 90 00")); }, "APPLY rejected by badge: fw_status=0x02", ""},
      {[] { return answered(""); }, "APPLY rejected by badge: fw_status=0xff", ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.tunnel->handler = [&](const std::string&) { return c.reply(); };
    if (c.error.empty()) {
      EXPECT_NO_THROW(rig.session->apply(2));
    } else {
      try {
        rig.session->apply(2);
        ADD_FAILURE();
      } catch (const FwPushError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_FALSE(e.status);
      }
    }
    EXPECT_EQ(rig.logs, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    ASSERT_EQ(rig.tunnel->apdus.size(), 1u);
    EXPECT_EQ(rig.tunnel->apdus[0], hex_bytes("00 F1 06 00 01 02"));
    EXPECT_EQ(rig.tunnel->timeouts[0], 10.0);
  }
  Rig rig;
  EXPECT_THROW(rig.session->apply(300), std::out_of_range);
  EXPECT_TRUE(rig.tunnel->apdus.empty());
}

TEST(TunnelFwPush, InheritedStepsGoThroughTheTunnel) {
  {
    Rig rig;
    rig.session->abort();
    EXPECT_EQ(rig.tunnel->apdus, std::vector<std::string>{hex_bytes("00 F1 05 00 00")});
  }
  {
    Rig rig;
    rig.session->ensure_idle();
    EXPECT_EQ(rig.tunnel->apdus,
              (std::vector<std::string>{hex_bytes("00 F1 04 00 00"), hex_bytes("00 F1 04 00 00")}));
  }
  {
    // A whole push: no probe, no drain after INIT, READY at the end.
    Rig rig({.erase_polls = 2, .retry_every = 3});
    const FwPushStatus st = rig.session->push(testing::fw_image(100), testing::fw_image(3000));
    EXPECT_EQ(st.state, FwUpdateState::READY);
    EXPECT_EQ(rig.target->image(), testing::fw_image(100) + testing::fw_image(3000));
    EXPECT_EQ(rig.tunnel->count(P1_INIT), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(rig.tunnel->apdus[0][2]), P1_STATUS);  // _check_resume
    EXPECT_EQ(static_cast<std::uint8_t>(rig.tunnel->apdus[2][2]), P1_INIT);
    EXPECT_EQ(static_cast<std::uint8_t>(rig.tunnel->apdus[3][2]), P1_STATUS);
    EXPECT_FALSE(rig.session->inc_hash_active());
    EXPECT_EQ(rig.tunnel->count(P1_ABORT), 0u);
  }
}

}  // namespace
}  // namespace talvenor::devices
