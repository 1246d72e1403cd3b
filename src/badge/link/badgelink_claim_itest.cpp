// An enrollment claim relayed end to end: the console's frame and result
// routes answered by the real enrollment service, the software badge behind a
// transport that loses its link once, and the administrator typing the code
// the badge derived.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_durer_fake.h"
#include "badgelink/agent/enroll_link.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/console/qdm_enroll.h"
#include "badgelink/peers/soft_badge.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using badgelink_transport::BadgeTransportError;
namespace bl = badgelink;

struct Hop {
  bool closed = false;
  int frames = 0;
};

// One link to the software badge; `lose_after` frames go through, then the
// link fails for good.
class BadgeLink final : public Transport {
 public:
  BadgeLink(bl::soft_badge::SoftBadge& badge, Hop& hop, int lose_after) : badge_(badge), hop_(hop), lose_after_(lose_after) {}
  std::optional<Bytes> operator()(const Bytes& frame) override {
    if (lose_after_ >= 0 && hop_.frames >= lose_after_) throw BadgeTransportError("the bridge lost the badge");
    ++hop_.frames;
    badge_.select_session(0);
    const std::optional<Bytes> answer = badge_.on_ble_frame(frame);
    if (answer) return answer;
    // The badge took the result and shows it; its holder confirms, and the
    // tunnel's receipt poll brings the receipt back.
    return badge_.confirm();
  }
  bool has_close() const override { return true; }
  void close() override { hop_.closed = true; }

 private:
  bl::soft_badge::SoftBadge& badge_;
  Hop& hop_;
  int lose_after_;
};

TEST(ClaimEndToEnd, RelayedThroughALostLinkWithTheTypedCode) {
  // The console's organisation and its enrollment service.
  auto ca = std::make_shared<const bl::qdm_ca::OrgCA>(
      bl::qdm_ca::OrgCA::create("acme", std::make_shared<bl::InMemoryKeyStore>()));
  std::vector<bl::qdm_enroll::BadgeIdentity> sunk;
  bl::qdm_enroll::EnrollmentService service(
      ca, bl::qdm_enroll::ServiceOptions{.identity_sink = [&](const bl::qdm_enroll::BadgeIdentity& i) { sunk.push_back(i); }});

  auto badge_keys = std::make_shared<bl::InMemoryKeyStore>();
  const Bytes badge_mac{0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
  bl::soft_badge::SoftBadge badge(badge_keys, badge_mac);
  const auto [mac, bootstrap] = bl::enroll_link::parse_enroll_link(badge.begin_enrollment());
  const auto [claim_id, hello] = service.create(mac, bootstrap);

  // The console routes: frames go to the service; the result route answers
  // "awaiting_code" until the administrator types the badge's code.
  int polls = 0;
  std::vector<std::string> paths;
  auto console = [&](const std::string& path, const Json& body) -> Json {
    paths.push_back(path);
    const std::string base = "/badgelink/enrollments/" + claim_id;
    if (path == base + "/frame") {
      const std::optional<Bytes> reply = service.handle(claim_id, _b64d(body["frame"]));
      Json answer{{"status", service.status(claim_id).value_or("gone")}};
      if (reply) answer["reply"] = _b64(*reply);
      return answer;
    }
    if (path == base + "/result") {
      if (++polls < 3) return Json{{"status", "awaiting_code"}};
      const auto code = badge.claim_code();
      EXPECT_TRUE(code.has_value());
      return Json{{"reply", _b64(service.enter_code(claim_id, *code))}};
    }
    ADD_FAILURE() << "unexpected path " << path;
    return Json::object();
  };

  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  AnchorOptions options;
  options.clock = &clock;
  options.sleeper = &sleeper;
  options.post = console;
  options.badge_on_a_bridge = [](const Bytes&) { return true; };
  Anchor anchor(std::move(options));
  test::Org pc;  // this PC's own organisation credential
  anchor.apply_token_response(pc.response(pc.block()), pc.store);
  ASSERT_NE(anchor.current(), nullptr);

  // The first link carries the hello, then loses the badge; the second link
  // turns up on the second try.
  std::deque<Hop> hops;
  int asked = 0;
  TransportFor transport_for = [&](const Bytes& m, std::optional<double>) -> TransportPtr {
    EXPECT_EQ(m, badge_mac);
    ++asked;
    if (asked == 2) return nullptr;
    hops.emplace_back();
    return std::make_unique<BadgeLink>(badge, hops.back(), asked == 1 ? 1 : -1);
  };

  core::logging::ScopedCapture cap(LOGGER_NAME);
  const Json payload{{"enroll_id", claim_id}, {"mac", mac_colons(badge_mac)}, {"hello", _b64(hello)}};
  EXPECT_EQ(anchor.handle_enroll_relay(payload, transport_for), (Json{{"status", "ok"}}));

  EXPECT_EQ(service.status(claim_id), "claimed");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].org_id, "acme");
  EXPECT_EQ(sunk[0].mac, mac);
  EXPECT_EQ(sunk[0].owner_pub, badge_keys->public_key(bl::soft_badge::OWNER_HANDLE));
  ASSERT_EQ(hops.size(), 2u);
  for (const Hop& h : hops) EXPECT_TRUE(h.closed);
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(cap.contains("waiting for the admin to type the badge's code"));
  EXPECT_TRUE(cap.contains("is back; frame delivered"));
  EXPECT_TRUE(cap.contains("relayed"));
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
