#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/records.h"
#include "badgelink/peers/sim_bridge.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::sim_bridge {
namespace {

namespace m = messages;
using session::CH_MGMT;
using session::CH_RELAY;
using session::SecureSession;

static_assert(std::is_same_v<BleLink, durer_plugin::BadgeTransport>);

Bytes cat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the call raised, as (class name, text); ("none", "") when it returned.
template <class F>
std::pair<std::string, std::string> raised(F&& f) {
  try {
    f();
  } catch (const BadgeLinkError& e) {
    return {std::string(e.class_name()), e.what()};
  }
  return {"none", ""};
}

// The badge's end of the relay channel, answering as a test scripts it.
struct BadgeEnd {
  BadgeEnd() : key(crypto::random_bytes(16)), sid(crypto::random_bytes(32)) { reset(); }
  void reset() { relay.emplace(crypto::SecretBytes(key.begin(), key.end()), std::nullopt, "badge"); }
  // The install frame for `bridge_pub` naming this end's key and session.
  Bytes install(ByteView bridge_pub, std::optional<Bytes> relay_key = std::nullopt) const {
    const Bytes k = relay_key.value_or(key);
    return key_install::wrap(
        key_install::KeyInstall{sid, route,
                                session::RelayKeyMaterial{crypto::SecretBytes(k.begin(), k.end()), 0, -1}},
        bridge_pub);
  }
  // The answer a genuine badge gives to a confirmation.
  Bytes confirm_answer(std::uint8_t flag = 0) const { return cat(cat({m::RELAY_CONFIRM}, sid), Bytes{flag}); }

  BleLink link() {
    return [this](const Bytes& frame) -> std::optional<Bytes> {
      ++frames;
      seen.push_back(frame);
      if (frame.empty() || frame[1] != m::SESSION_DATA || session::peek_channel(frame) != CH_RELAY) {
        return passthrough_reply;
      }
      std::pair<std::int64_t, Bytes> opened;
      try {
        opened = relay->open(frame);
      } catch (const BadgeLinkError&) {
        return std::nullopt;  // a badge that cannot open it answers nothing
      }
      requests.push_back(opened.second);
      if (throw_plain) throw std::runtime_error("link broke");
      const std::optional<Bytes> record = answer(opened.second);
      if (!record) return std::nullopt;
      const Bytes sealed = relay->seal(*record, CH_RELAY);
      sent.push_back(sealed);
      return sealed;
    };
  }

  Bytes key;
  Bytes sid;
  Bytes route = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
  std::optional<SecureSession> relay;
  // Record plaintext -> the answer record to seal, or none for no answer.
  std::function<std::optional<Bytes>(const Bytes&)> answer = [this](const Bytes& request) -> std::optional<Bytes> {
    if (request[0] == m::RELAY_CONFIRM) return confirm_answer();
    return request;  // an echo
  };
  std::optional<Bytes> passthrough_reply = Bytes{0xCB, 0x30};
  bool throw_plain = false;
  int frames = 0;
  std::vector<Bytes> seen, requests, sent;
};

struct Rig {
  // The badge end answers every frame; `reply` may put another frame in its place.
  Rig()
      : inner(end.link()), bridge(store, [this](const Bytes& frame) -> std::optional<Bytes> {
          std::optional<Bytes> answer = inner(frame);
          if (reply) return reply(end);
          return answer;
        }) {}
  void ready(std::uint8_t flag = 0) {
    end.answer = [this, flag](const Bytes& r) -> std::optional<Bytes> {
      if (r[0] == m::RELAY_CONFIRM) return end.confirm_answer(flag);
      return r;
    };
    if (!bridge.install_key(end.install(bridge.identity_pub))) throw std::logic_error("not ready");
    end.answer = [](const Bytes& r) -> std::optional<Bytes> { return r; };
  }
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  BadgeEnd end;
  BleLink inner;
  std::function<std::optional<Bytes>(BadgeEnd&)> reply;
  Bridge bridge;
};

void expect_no_key(const Bridge& b, const std::string& name) {
  EXPECT_EQ(b.state, BridgeState::NO_KEY) << name;
  EXPECT_FALSE(b.card_present()) << name;
  EXPECT_FALSE(b._relay) << name;
  EXPECT_FALSE(b.session_id) << name;
  EXPECT_FALSE(b.route) << name;
  EXPECT_FALSE(b.badge_enforces) << name;
}

TEST(SimBridge, IdentityKeyIsMadeOnceAndKept) {
  auto store = std::make_shared<InMemoryKeyStore>();
  const BleLink none = [](const Bytes&) { return std::optional<Bytes>(); };
  Bridge first(store, none);
  EXPECT_TRUE(store->exists(IDENTITY_HANDLE));
  Bridge second(store, none, Bytes{1, 2});
  EXPECT_EQ(first.identity_pub, second.identity_pub);
  EXPECT_EQ(second.device_cred, (Bytes{1, 2}));
  EXPECT_EQ(value_of(second.state), "no_key");
  EXPECT_EQ(BridgeError().code(), 0x6A82);
}

TEST(SimBridge, ConfirmationAnswerRows) {
  struct Row {
    std::string name;
    std::function<std::optional<Bytes>(const BadgeEnd&)> answer;
    bool ready;
    bool enforces = false;
  };
  const std::vector<Row> rows = {
      {"flag 1", [](const BadgeEnd& e) { return e.confirm_answer(1); }, true, true},
      {"flag 0", [](const BadgeEnd& e) { return e.confirm_answer(0); }, true, false},
      {"flag 2", [](const BadgeEnd& e) { return e.confirm_answer(2); }, false},
      {"32 bytes", [](const BadgeEnd& e) { return cat({m::RELAY_CONFIRM}, e.sid); }, false},
      {"34 bytes", [](const BadgeEnd& e) { return cat(e.confirm_answer(0), Bytes{0}); }, false},
      {"another session id",
       [](const BadgeEnd&) { return cat(cat({m::RELAY_CONFIRM}, Bytes(32, 9)), Bytes{0}); }, false},
      {"another kind", [](const BadgeEnd& e) { return cat({m::RELAY_CTAP}, e.confirm_answer(0)); }, false},
      {"a refusal", [](const BadgeEnd&) { return records::error(m::RELAY_ERROR, 0x6985); }, false},
      {"an empty record", [](const BadgeEnd&) { return Bytes{}; }, false},
      {"no answer", [](const BadgeEnd&) { return std::optional<Bytes>(); }, false},
  };
  for (const auto& row : rows) {
    Rig r;
    r.end.answer = [&](const Bytes&) { return row.answer(r.end); };
    EXPECT_EQ(r.bridge.install_key(r.end.install(r.bridge.identity_pub)), row.ready) << row.name;
    ASSERT_EQ(r.end.requests.size(), 1u) << row.name;
    EXPECT_EQ(r.end.requests[0], cat({m::RELAY_CONFIRM}, r.end.sid)) << row.name;
    if (row.ready) {
      EXPECT_EQ(r.bridge.state, BridgeState::READY) << row.name;
      EXPECT_TRUE(r.bridge.card_present()) << row.name;
      EXPECT_EQ(r.bridge.badge_enforces, row.enforces) << row.name;
      EXPECT_EQ(r.bridge.session_id, r.end.sid) << row.name;
      EXPECT_EQ(r.bridge.route, r.end.route) << row.name;
    } else {
      expect_no_key(r.bridge, row.name);
    }
    EXPECT_EQ(r.bridge.slot_change_pending, row.ready) << row.name;
  }
}

TEST(SimBridge, InstallsThatCannotBeUsed) {
  Rig r;
  // Wrapped to another bridge's identity: the unwrap error, no frame sent.
  const Bytes foreign = crypto::public_bytes(crypto::generate_p256());
  EXPECT_EQ(raised([&] { r.bridge.install_key(r.end.install(foreign)); }).first, "CryptoError");
  EXPECT_EQ(raised([&] { r.bridge.install_key(Bytes{0xCB, 0x33}); }),
            (std::pair<std::string, std::string>{"WireFormatError", "not a BRIDGE_KEY_INSTALL frame"}));
  expect_no_key(r.bridge, "unwrap");
  EXPECT_EQ(r.end.frames, 0);
  // Wrapped to this bridge but with a key the badge does not hold.
  EXPECT_FALSE(r.bridge.install_key(r.end.install(r.bridge.identity_pub, crypto::random_bytes(16))));
  expect_no_key(r.bridge, "foreign key");
  EXPECT_FALSE(r.bridge.slot_change_pending);
}

TEST(SimBridge, AnInstallPlayedAgainSealsNothing) {
  Rig r;
  const Bytes install = r.end.install(r.bridge.identity_pub);
  ASSERT_TRUE(r.bridge.install_key(install));
  const int frames = r.end.frames;
  EXPECT_EQ(raised([&] { r.bridge.install_key(install); }),
            (std::pair<std::string, std::string>{"BridgeError", "relay key already installed for this session"}));
  // Another wrapping of the same session's material is refused alike.
  EXPECT_EQ(raised([&] { r.bridge.install_key(r.end.install(r.bridge.identity_pub)); }).second,
            "relay key already installed for this session");
  EXPECT_EQ(r.end.frames, frames);
  expect_no_key(r.bridge, "replayed install");

  // A refused confirmation counts as installed too: its sequence numbers were spent.
  Rig again;
  again.end.answer = [](const Bytes&) { return std::optional<Bytes>(); };
  const Bytes first = again.end.install(again.bridge.identity_pub);
  EXPECT_FALSE(again.bridge.install_key(first));
  EXPECT_EQ(raised([&] { again.bridge.install_key(first); }).first, "BridgeError");
}

TEST(SimBridge, CarriageBeforeAnInstallSendsNothing) {
  Rig r;
  const std::pair<std::string, std::string> absent{"BridgeError", "no badge session on this bridge (card absent)"};
  EXPECT_EQ(raised([&] { r.bridge.ctap(0x81, Bytes{1}); }), absent);
  EXPECT_EQ(raised([&] { r.bridge.ccid_xfr(Bytes{0x00, 0xA4, 0x04, 0x00}); }), absent);
  EXPECT_EQ(raised([&] { r.bridge._exchange(Bytes{m::RELAY_CTAP, 0x81}); }),
            (std::pair<std::string, std::string>{"BridgeError", "no relay key"}));
  EXPECT_EQ(r.end.frames, 0);
}

TEST(SimBridge, ReadyCarriageRows) {
  struct Row {
    std::string name;
    std::function<std::optional<Bytes>(const Bytes&)> answer;
    bool ctap;  // else a smart-card transfer
    std::pair<std::string, std::string> raised;
    bool stays_ready;
  };
  const std::pair<std::string, std::string> ok{"none", ""};
  const auto fixed = [](Bytes record) {
    return [record](const Bytes&) -> std::optional<Bytes> { return record; };
  };
  const std::vector<Row> rows = {
      {"echoed CTAP", [](const Bytes& r) { return std::optional<Bytes>(r); }, true, ok, true},
      {"echoed APDU", [](const Bytes& r) { return std::optional<Bytes>(r); }, false, ok, true},
      {"a refusal", fixed(records::error(m::RELAY_ERROR, 0x6985)), true, {"BridgeError", "badge error 0x6985"}, true},
      {"a refusal of 1 byte", fixed({m::RELAY_ERROR, 0x69}), false,
       {"WireFormatError", "status word must be 2 bytes"}, true},
      {"a refusal of 3 bytes", fixed({m::RELAY_ERROR, 0x69, 0x85, 0x00}), true,
       {"WireFormatError", "status word must be 2 bytes"}, true},
      {"CTAP answered as smart card", fixed({m::RELAY_CCID, 0x90, 0x00}), true,
       {"BridgeError", "badge refused the CTAP request"}, true},
      {"smart card answered as CTAP", fixed({m::RELAY_CTAP, 0x81}), false, {"BridgeError", "badge refused the APDU"},
       true},
      {"CTAP answer without a body", fixed({m::RELAY_CTAP}), true,
       {"WireFormatError", "CTAP record without a command byte"}, true},
      {"an empty record", fixed({}), true, {"WireFormatError", "empty record"}, true},
      {"no answer", [](const Bytes&) { return std::optional<Bytes>(); }, true, {"BridgeError", "badge sent no reply"},
       false},
  };
  for (const auto& row : rows) {
    Rig r;
    r.ready();
    r.bridge.slot_change_pending = false;  // the holder took the change
    r.end.answer = row.answer;
    const auto got = raised([&] {
      if (row.ctap) {
        EXPECT_EQ(r.bridge.ctap(0x81, Bytes{7, 8}), (std::pair<std::int64_t, Bytes>{0x81, Bytes{7, 8}})) << row.name;
      } else {
        EXPECT_EQ(r.bridge.ccid_xfr(Bytes{0x00, 0xCA, 0x00, 0x00}), (Bytes{0x00, 0xCA, 0x00, 0x00})) << row.name;
      }
    });
    EXPECT_EQ(got, row.raised) << row.name;
    EXPECT_EQ(r.bridge.card_present(), row.stays_ready) << row.name;
    EXPECT_EQ(r.bridge.slot_change_pending, !row.stays_ready) << row.name;
    if (!row.stays_ready) {
      expect_no_key(r.bridge, row.name);
      EXPECT_EQ(raised([&] { r.bridge.ctap(0x81, {}); }).second, "no badge session on this bridge (card absent)");
    }
  }
}

TEST(SimBridge, RepliesThatDoNotOpenDropTheKey) {
  struct Row {
    std::string name;
    std::function<Bytes(BadgeEnd&)> reply;
    std::pair<std::string, std::string> raised;
  };
  const std::vector<Row> rows = {
      {"an accepted sequence number again", [](BadgeEnd& e) { return e.sent[e.sent.size() - 2]; },
       {"ReplayError", "stale seq 1 on channel 0"}},
      {"the management channel",
       [](BadgeEnd&) {
         return wire::Frame(m::SESSION_DATA, {{m::S_CIPHERTEXT, Bytes(9, 0)}, {m::S_SEQ, wire::u32(9)},
                                              {m::S_CHANNEL, wire::u8(CH_MGMT)}})
             .encode();
       },
       {"StateError", "reply on the wrong channel"}},
      {"not session data", [](BadgeEnd&) { return Bytes{0xCB, 0x30}; }, {"StateError", "not a session data frame"}},
      {"not a frame", [](BadgeEnd&) { return Bytes{0x01}; }, {"WireFormatError", "frame too short"}},
  };
  for (const auto& row : rows) {
    Rig r;
    r.ready();
    ASSERT_EQ(r.bridge.ctap(0x81, Bytes{1}).first, 0x81) << row.name;
    r.bridge.slot_change_pending = false;
    r.reply = row.reply;
    EXPECT_EQ(raised([&] { r.bridge.ctap(0x81, Bytes{2}); }), row.raised) << row.name;
    expect_no_key(r.bridge, row.name);
    EXPECT_TRUE(r.bridge.slot_change_pending) << row.name;
  }
}

TEST(SimBridge, PassthroughAndLinkLoss) {
  Rig r;
  r.ready();
  const auto relay_marks = r.bridge._relay->recv_seq();
  const auto send_marks = r.bridge._relay->send_seq();
  r.bridge.slot_change_pending = false;
  // Management session data and other frames pass as they are.
  const Bytes mgmt = wire::Frame(m::SESSION_DATA, {{m::S_CIPHERTEXT, Bytes(12, 1)}, {m::S_SEQ, wire::u32(4)},
                                                   {m::S_CHANNEL, wire::u8(CH_MGMT)}})
                         .encode();
  EXPECT_EQ(r.bridge.passthrough(mgmt), r.end.passthrough_reply);
  EXPECT_EQ(r.end.seen.back(), mgmt);
  EXPECT_EQ(raised([&] { r.bridge.passthrough(Bytes{0xCB, m::PAIR_HELLO}); }).first, "none");
  EXPECT_TRUE(r.bridge.card_present());
  EXPECT_EQ(r.bridge._relay->recv_seq(), relay_marks);
  EXPECT_EQ(r.bridge._relay->send_seq(), send_marks);
  EXPECT_FALSE(r.bridge.slot_change_pending);
  // A frame that does not decode never reaches the link.
  const int frames = r.end.frames;
  EXPECT_EQ(raised([&] { r.bridge.passthrough(Bytes{0x01, 0x02}); }).first, "WireFormatError");
  EXPECT_EQ(r.end.frames, frames);
  EXPECT_TRUE(r.bridge.card_present());

  // A new session drops the key, then the frame still goes.
  for (const Bytes& start : {Bytes{}, Bytes{0xCB, m::SESSION_MSG2}, Bytes{0xCB, m::EDHOC_MSG2}}) {
    Rig s;
    s.ready();
    s.bridge.slot_change_pending = false;
    EXPECT_EQ(s.bridge.passthrough(start), s.end.passthrough_reply);
    EXPECT_EQ(s.end.seen.back(), start);
    expect_no_key(s.bridge, "new session");
    EXPECT_TRUE(s.bridge.slot_change_pending);
  }

  Rig lost;
  lost.bridge.on_link_lost();
  EXPECT_FALSE(lost.bridge.slot_change_pending);
  lost.ready();
  lost.bridge.on_link_lost();
  expect_no_key(lost.bridge, "link lost");
  EXPECT_TRUE(lost.bridge.slot_change_pending);
}

TEST(SimBridge, ASecondInstallDropsTheCardFirst) {
  Rig r;
  r.ready();
  r.bridge.slot_change_pending = false;
  r.end.sid = crypto::random_bytes(32);
  r.end.answer = [](const Bytes&) { return std::optional<Bytes>(); };
  EXPECT_FALSE(r.bridge.install_key(r.end.install(r.bridge.identity_pub)));
  expect_no_key(r.bridge, "second install");
  EXPECT_TRUE(r.bridge.slot_change_pending);
}

TEST(SimBridge, OtherLinkErrorsPassUntouched) {
  Rig r;
  r.end.throw_plain = true;
  EXPECT_THROW(r.bridge.install_key(r.end.install(r.bridge.identity_pub)), std::runtime_error);
  EXPECT_EQ(r.bridge.state, BridgeState::CONFIRMING);
  EXPECT_FALSE(r.bridge.card_present());
  EXPECT_TRUE(r.bridge._relay);
  EXPECT_EQ(r.bridge.session_id, r.end.sid);

  Rig ready;
  ready.ready();
  ready.end.throw_plain = true;
  EXPECT_THROW(ready.bridge.ctap(0x81, {}), std::runtime_error);
  EXPECT_TRUE(ready.bridge.card_present());
  // A command byte out of range is refused before anything is sent.
  ready.end.throw_plain = false;
  const int frames = ready.end.frames;
  EXPECT_EQ(raised([&] { ready.bridge.ctap(256, {}); }), (std::pair<std::string, std::string>{"WireFormatError", "u8 range"}));
  EXPECT_EQ(ready.end.frames, frames);
}

TEST(SimBridge, CarriesTheBadgesRelayChannel) {
  testing::SoftBadgeBench f;
  auto& b = *f.badge;
  auto sess = f.open();
  auto bridge = f.org.bridge(b);
  f.pc->pin_bridge(bridge->identity_pub, bridge->device_cred, f.org.anchor_pub);
  f.pc->handoff_relay(*sess, [&](const Bytes& frame) { return bridge->install_key(frame); }, b.mac);
  EXPECT_TRUE(bridge->card_present());
  EXPECT_TRUE(b.relay_confirmed());
  EXPECT_FALSE(bridge->badge_enforces);
  EXPECT_EQ(bridge->ctap(applets::CTAPBLE_MSG, Bytes{0x04}),
            (std::pair<std::int64_t, Bytes>{applets::CTAPBLE_MSG, cat({0x00}, wire::bytes_of("simulated-getInfo"))}));
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};
  applets::SimulatedApplets direct;
  EXPECT_EQ(bridge->ccid_xfr(select), direct.on_apdu(select));
  // The badge refuses what its filter refuses; the card stays.
  EXPECT_EQ(bridge->ccid_xfr(Bytes{0x00, 0xB0, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
  EXPECT_TRUE(bridge->card_present());
}

}  // namespace
}  // namespace talvenor::badgelink::sim_bridge
