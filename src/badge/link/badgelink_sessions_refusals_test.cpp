#include <gtest/gtest.h>

#include "badge/link/badgelink_sessions_fake.h"
#include "core/http_client.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;

const Bytes KEY = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

TEST(Refused, ReasonByEntryAndMode) {
  struct Case {
    std::optional<std::string> entry;
    std::string mode;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"retired", "off", "retired"},
      {"retired", "observe", "retired"},
      {"retired", "enforce", "retired"},
      {"not_badgelink", "enforce", "not_badgelink"},
      {"not_badgelink", "observe", std::nullopt},
      {"not_badgelink", "off", std::nullopt},
      {std::nullopt, "enforce", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.value_or("none") + " " + c.mode);
    BadgeLinkBridgeRig rig;
    rig.mode = c.mode;
    if (c.entry) {
      std::lock_guard g(rig.st->_lock);
      rig.st->_refused[KEY] = *c.entry;
    }
    EXPECT_EQ(rig.st->refused(std::string("5F:4E:3D:2C:1B:0A")), c.want);
  }
  BadgeLinkBridgeRig rig;
  EXPECT_EQ(rig.st->refused(std::string("not a badge")), std::nullopt);
}

TEST(Refused, RetiredReplacesOtherReasonsAndIsReportedOnce) {
  BadgeLinkBridgeRig rig;
  {
    std::lock_guard g(rig.st->_lock);
    rig.st->_refused[KEY] = "not_badgelink";
  }
  rig.st->_retired_seen(KEY, "usb");
  EXPECT_EQ(rig.st->refused(KEY), std::optional<std::string>("retired"));
  const auto events = rig.reports_of("retired_badge_refused");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"mac":"0A1B2C3D4E5F","where":"usb"})");
}

// A tunnel whose poll answers a scripted frame.
class PollPath final : public bt::TunnelPath {
 public:
  PollPath(Bytes answer, bool poll_fails, bool close_fails, int* polls)
      : answer_(std::move(answer)), poll_fails_(poll_fails), close_fails_(close_fails), polls_(polls) {}
  bt::SubAnswer sub_call(int op, const Bytes&, double) override {
    if (op != bt::TUNNEL_OP_BADGELINK_POLL) throw std::logic_error("only polls here");
    ++*polls_;
    if (poll_fails_) return {bt::ST_INTERNAL, {}};
    return {bt::ST_OK, answer_};
  }
  void close() override {
    if (close_fails_) throw std::runtime_error("close failed");
  }

 private:
  Bytes answer_;
  bool poll_fails_;
  bool close_fails_;
  int* polls_;
};

struct LateRig {
  explicit LateRig(Bytes answer, bool poll_fails = false, bool close_fails = false) {
    StateOptions o = rig.options();
    o.badge_transport_for = [=, this](const Bytes& key) {
      EXPECT_EQ(key, KEY);
      return std::make_unique<bt::BadgeTunnel>(std::make_unique<PollPath>(answer, poll_fails, close_fails, &polls));
    };
    o.late_release = [this](const Bytes& key, const Bytes& frame) {
      EXPECT_EQ(key, KEY);
      sent.push_back(frame);
      if (console_error) std::rethrow_exception(console_error);
      return Json::object();
    };
    st = std::make_unique<State>(std::move(o));
  }
  BadgeLinkBridgeRig rig;
  int polls = 0;
  std::vector<Bytes> sent;
  std::exception_ptr console_error;
  std::unique_ptr<State> st;
};

TEST(LateRelease, OnlyAReleaseReceiptIsForwardedWhole) {
  struct Case {
    Bytes frame;
    bool forwarded;
  };
  const Case cases[] = {
      {{}, false}, {{0x24}, false}, {{0x01, 0x23, 0x00}, false}, {{0x99, 0x24}, true}, {{0x01, 0x24, 1, 2, 3}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frame));
    LateRig late(c.frame, false, /*close_fails=*/true);
    core::logging::ScopedCapture logs(LOGGER_NAME);
    EXPECT_EQ(late.st->collect_late_release(KEY), c.forwarded);
    EXPECT_EQ(late.polls, 1);
    EXPECT_EQ(late.sent, c.forwarded ? std::vector<Bytes>{c.frame} : std::vector<Bytes>{});
    EXPECT_EQ(logs.contains("the reply to its release was lost; QDM has it now (late receipt)"), c.forwarded);
  }
}

TEST(LateRelease, OneReceiptIsForwardedOnceAndAFailedPollIsNoReceipt) {
  LateRig late({0x01, 0x24, 7});
  core::logging::ScopedCapture logs(LOGGER_NAME);
  EXPECT_TRUE(late.st->collect_late_release(std::string("5F:4E:3D:2C:1B:0A")));
  const std::size_t lines = logs.messages().size();
  EXPECT_FALSE(late.st->collect_late_release(KEY));
  EXPECT_EQ(late.sent.size(), 1u);
  EXPECT_EQ(logs.messages().size(), lines);  // the second call writes nothing

  LateRig failing({0x01, 0x24}, /*poll_fails=*/true);
  EXPECT_FALSE(failing.st->collect_late_release(KEY));
  EXPECT_TRUE(logs.contains("badgelink: 0a1b2c3d4e5f: release receipt poll failed"));
  EXPECT_TRUE(failing.sent.empty());
}

// Only the console's HTTP 404 makes a receipt undeliverable; a failure whose text
// merely holds "404" (a port, an address) is tried again at the next poll.
TEST(LateRelease, OnlyAnHttp404KeepsTheReceiptFromComingBack) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string reason;
    bool again;
  };
  const Case cases[] = {
      {"not found", std::make_exception_ptr(core::http::HttpError("404 Not Found", 404)), "HttpError: 404 Not Found",
       false},
      {"port 4040", std::make_exception_ptr(std::runtime_error("connection refused on port 4040")),
       "runtime_error: connection refused on port 4040", true},
      {"server error", std::make_exception_ptr(core::http::HttpError("500 error at 10.0.40.4", 500)),
       "HttpError: 500 error at 10.0.40.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LateRig late({0x01, 0x24, 9});
    late.console_error = c.error;
    core::logging::ScopedCapture logs(LOGGER_NAME);
    EXPECT_FALSE(late.st->collect_late_release(KEY));
    const auto infos = logs.handler().messages_at(core::logging::INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "badgelink: 0a1b2c3d4e5f: QDM did not take the late release receipt (" + c.reason + ")");
    late.console_error = nullptr;
    EXPECT_EQ(late.st->collect_late_release(KEY), c.again);
    EXPECT_EQ(late.sent.size(), c.again ? 2u : 1u);
  }
}

TEST(LateRelease, TheArrivalsBridgeIsAskedFirst) {
  BadgeLinkBridgeRig rig;
  int fallbacks = 0;
  StateOptions o = rig.options();
  o.badge_transport_for = [&](const Bytes&) -> std::unique_ptr<bt::BadgeTunnel> {
    ++fallbacks;
    return nullptr;
  };
  std::vector<Bytes> sent;
  o.late_release = [&](const Bytes&, const Bytes& frame) {
    sent.push_back(frame);
    return Json::object();
  };
  State st(std::move(o));
  {
    std::lock_guard g(rig.mu);
    rig.receipt = std::string("\x01\x24\x05", 3);
  }
  EXPECT_TRUE(st.collect_late_release(rig.mac, rig.transport.get()));
  EXPECT_EQ(sent, (std::vector<Bytes>{{0x01, 0x24, 0x05}}));
  EXPECT_EQ(fallbacks, 0);
  // Not on that bridge, or no transport: the transport's own selection.
  rig.fake.v2_bridge()->detach_badge(1);
  bt::mgmt_client(*rig.device)->invalidate_caches();  // the route list is read afresh
  EXPECT_FALSE(st.collect_late_release(rig.mac, rig.transport.get()));
  EXPECT_FALSE(st.collect_late_release(rig.mac));
  EXPECT_EQ(fallbacks, 2);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
