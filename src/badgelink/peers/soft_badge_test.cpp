#include "badgelink/peers/soft_badge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_memory.h"

namespace talvenor::badgelink::soft_badge {
namespace {

// An in-memory store that records what the badge asks of it.
class RecordingStore final : public InMemoryKeyStore {
 public:
  Bytes generate(std::string_view handle, bool ephemeral = false) override {
    generated.emplace_back(std::string(handle), ephemeral);
    return InMemoryKeyStore::generate(handle, ephemeral);
  }
  void remove(std::string_view handle) override {
    removed.emplace_back(handle);
    InMemoryKeyStore::remove(handle);
  }
  std::vector<std::pair<std::string, bool>> generated;
  std::vector<std::string> removed;
};

class CountingApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override { ++resets; }
  int resets = 0;
};

// Sets or clears the handshake variable for one test and puts it back.
class HandshakeEnv {
 public:
  explicit HandshakeEnv(const char* value) {
    if (const char* old = std::getenv("BADGELINK_HANDSHAKE")) saved_ = old;
    if (value) {
      ::setenv("BADGELINK_HANDSHAKE", value, 1);
    } else {
      ::unsetenv("BADGELINK_HANDSHAKE");
    }
  }
  ~HandshakeEnv() {
    if (saved_) {
      ::setenv("BADGELINK_HANDSHAKE", saved_->c_str(), 1);
    } else {
      ::unsetenv("BADGELINK_HANDSHAKE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

const Bytes kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Fixture {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::shared_ptr<CountingApplets> applets = std::make_shared<CountingApplets>();
  std::int64_t now = 1000;
  SoftBadge badge{store, kMac, SoftBadgeOptions{.clock = [this] { return now; }, .applets = applets}};
};

std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StateError& e) {
    return e.what();
  }
  return "<no StateError>";
}

TEST(SoftBadgeRecords, StateTextsAndQualifiedNames) {
  const std::vector<std::tuple<BadgeState, std::string, std::string>> rows = {
      {BadgeState::UNCLAIMED, "unclaimed", "BadgeState.UNCLAIMED"},
      {BadgeState::ENROLL_AWAIT_HELLO, "enroll_await_hello", "BadgeState.ENROLL_AWAIT_HELLO"},
      {BadgeState::ENROLL_AWAIT_RESULT, "enroll_await_result", "BadgeState.ENROLL_AWAIT_RESULT"},
      {BadgeState::ENROLL_AWAIT_CONFIRM, "enroll_await_confirm", "BadgeState.ENROLL_AWAIT_CONFIRM"},
      {BadgeState::CLAIMED, "claimed", "BadgeState.CLAIMED"},
  };
  for (const auto& [state, value, name] : rows) {
    EXPECT_EQ(value_of(state), value);
    EXPECT_EQ(qualified_name(state), name);
  }
  EXPECT_EQ(value_of(BadgeState::ENROLL_AWAIT_CONFIRM).size(), 20u);
}

TEST(SoftBadgeRecords, RecordsStartWithTheirOwnEmptyMaps) {
  PairRecord a, b;
  EXPECT_EQ(a.generation, 0);
  EXPECT_EQ(a.floor, 0);
  a.denied[Bytes{1}] = 5;
  EXPECT_TRUE(b.denied.empty());

  OwnerRecord o1("org", Bytes{4}, Bytes{1}, 1), o2("org", Bytes{4}, Bytes{1}, 1);
  o1.denied_agents.emplace_back(Bytes{9}, 3);
  EXPECT_TRUE(o2.denied_agents.empty());
  EXPECT_TRUE(o2.policy.empty());
  EXPECT_TRUE(o2.advert_keys.empty());
  EXPECT_EQ(o2.cmd_counter, 0);

  SessionSlot slot;
  EXPECT_FALSE(slot.relay_confirmed);
  EXPECT_FALSE(slot.session || slot.session_id || slot.peer_cred || slot.session_ctx || slot.edhoc ||
               slot.cmd_nonce);
}

TEST(SoftBadgeConstruction, MacLengthIsCheckedBeforeTheStore) {
  for (std::size_t len : {0u, 5u, 7u}) {
    auto store = std::make_shared<RecordingStore>();
    EXPECT_EQ(error_text([&] { SoftBadge(store, Bytes(len, 0x01)); }), "mac must be 6 bytes") << len;
    EXPECT_TRUE(store->generated.empty());
    EXPECT_FALSE(store->exists(DEVICE_HANDLE));
  }
  auto store = std::make_shared<RecordingStore>();
  SoftBadge zeros(store, Bytes(6, 0x00));
  EXPECT_EQ(zeros.mac, Bytes(6, 0x00));
}

TEST(SoftBadgeConstruction, HandshakeFromArgumentEnvironmentOrDefault) {
  struct Row {
    const char* env;
    std::optional<std::string> arg;
    std::string expected;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Row> rows = {
      {nullptr, std::nullopt, "custom", ""},
      {"edhoc", std::nullopt, "edhoc", ""},
      {"edhoc", "custom", "custom", ""},
      {"edhoc", "", "edhoc", ""},
      {nullptr, "", "custom", ""},
      {"", std::nullopt, "", "unknown handshake ''"},
      {nullptr, "EDHOC", "", "unknown handshake 'EDHOC'"},
      {"Custom", std::nullopt, "", "unknown handshake 'Custom'"},
  };
  for (const auto& row : rows) {
    HandshakeEnv env(row.env);
    auto store = std::make_shared<RecordingStore>();
    SoftBadgeOptions options;
    options.handshake = row.arg;
    if (row.expected.empty()) {
      EXPECT_EQ(error_text([&] { SoftBadge(store, kMac, options); }), row.error);
      EXPECT_TRUE(store->generated.empty());
    } else {
      SoftBadge badge(store, kMac, options);
      EXPECT_EQ(badge.handshake, row.expected) << (row.env ? row.env : "<unset>");
    }
  }
}

TEST(SoftBadgeConstruction, DeviceKeyMadeOnceAndKept) {
  auto store = std::make_shared<RecordingStore>();
  SoftBadge first(store, kMac);
  ASSERT_EQ(store->generated.size(), 1u);
  EXPECT_EQ(store->generated[0], (std::pair<std::string, bool>{"device_identity", false}));
  const Bytes identity = store->public_key(DEVICE_HANDLE);

  SoftBadge again(store, kMac);
  EXPECT_EQ(store->generated.size(), 1u);
  EXPECT_EQ(store->public_key(DEVICE_HANDLE), identity);
}

TEST(SoftBadgeConstruction, StoreFailurePassesThrough) {
  class FailingStore final : public InMemoryKeyStore {
   public:
    Bytes generate(std::string_view, bool) override { throw KeyStoreError("secure element unavailable"); }
  };
  EXPECT_THROW(SoftBadge(std::make_shared<FailingStore>(), kMac), KeyStoreError);
}

TEST(SoftBadgeConstruction, FreshBadgeState) {
  Fixture f;
  auto& b = f.badge;
  EXPECT_EQ(b.state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(b.owner);
  EXPECT_FALSE(b._enroll);
  EXPECT_EQ(b._cur, 0);
  EXPECT_EQ(b.clock.slot, 0);
  EXPECT_EQ(b._owner_epoch, 0);
  EXPECT_EQ(b.local_time_source, "none");
  EXPECT_TRUE(b.paired_recent.empty());
  EXPECT_EQ(b.pair_record.generation, 0);
  EXPECT_EQ(b.pair_record.floor, 0);
  EXPECT_TRUE(b.pair_record.denied.empty());
  EXPECT_FALSE(b._pair || b._pair_done || b._pair_anchor || b._time_prop || b._release_reply);
  EXPECT_EQ(b._slots.size(), static_cast<std::size_t>(MAX_SESSIONS));
  for (std::int64_t slot = 0; slot < MAX_SESSIONS; ++slot) {
    b.select_session(slot);
    EXPECT_FALSE(b.session());
    EXPECT_FALSE(b.relay_confirmed());
  }
  EXPECT_EQ(b.clock.flags, badge_clock::FLAG_NEEDS_FRESH);
}

TEST(SoftBadgeConstruction, DefaultClockIsMonotonicAndSharedWithDefaultApplets) {
  SoftBadge badge(std::make_shared<InMemoryKeyStore>(), kMac);
  const std::int64_t a = badge._clock();
  const std::int64_t b = badge._clock();
  EXPECT_LE(a, b);
  auto* sim = dynamic_cast<applets::SimulatedApplets*>(badge.applets.get());
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(sim->_clock);
  const std::int64_t c = sim->_clock();
  EXPECT_LE(b, c);
  EXPECT_LE(c, badge._clock());
}

TEST(SoftBadgeSlots, SelectionRows) {
  struct Row {
    std::int64_t slot;
    bool ok;
    std::string handle;
  };
  const std::vector<Row> rows = {{1, true, "session_eph1"}, {0, true, "session_eph"}, {2, false, ""},
                                 {-1, false, ""}};
  Fixture f;
  auto& b = f.badge;
  b.select_session(1);
  for (const auto& row : rows) {
    const std::int64_t before = b._cur;
    if (row.ok) {
      b.select_session(row.slot);
      EXPECT_EQ(b.current_session(), row.slot);
      EXPECT_EQ(b.clock.slot, row.slot);
      EXPECT_EQ(b._session_handle(), row.handle);
    } else {
      EXPECT_EQ(error_text([&] { b.select_session(row.slot); }), "no session slot " + std::to_string(row.slot));
      EXPECT_EQ(b._cur, before);
      EXPECT_EQ(b.clock.slot, before);
    }
  }
}

TEST(SoftBadgeSlots, AccessorsReachTheCurrentSlotOnly) {
  Fixture f;
  auto& b = f.badge;
  b.session_id() = Bytes{0xAA};
  b.select_session(1);
  EXPECT_FALSE(b.session_id());
  b.session_id() = Bytes{0xBB};
  b.relay_confirmed() = true;
  b._cmd_nonce() = Bytes{1, 2};
  b.select_session(0);
  EXPECT_EQ(b.session_id(), Bytes{0xAA});
  EXPECT_FALSE(b.relay_confirmed());
  EXPECT_FALSE(b._cmd_nonce());
  EXPECT_EQ(b._slots[1].session_id, Bytes{0xBB});
}

TEST(SoftBadgeSlots, ScopedSelectionRestoresOnEveryExit) {
  Fixture f;
  auto& b = f.badge;
  {
    const auto guard = b._on_slot(1);
    EXPECT_EQ(b._cur, 1);
    EXPECT_EQ(b.clock.slot, 1);
  }
  EXPECT_EQ(b._cur, 0);
  EXPECT_EQ(b.clock.slot, 0);

  EXPECT_THROW(
      {
        const auto guard = b._on_slot(1);
        throw std::runtime_error("inside");
      },
      std::runtime_error);
  EXPECT_EQ(b._cur, 0);
  EXPECT_EQ(b.clock.slot, 0);

  // A failing selection leaves before the block; nothing changed.
  EXPECT_THROW({ const auto guard = b._on_slot(5); }, StateError);
  EXPECT_EQ(b._cur, 0);

  {
    const auto guard = b._on_slot(0);
    EXPECT_EQ(b._cur, 0);
  }
  EXPECT_EQ(b._cur, 0);
}

TEST(SoftBadgeSlots, EndSessionClearsTheSlotAndItsKey) {
  Fixture f;
  auto& b = f.badge;
  for (std::int64_t slot : {1, 0}) {
    b.select_session(slot);
    f.store->generate(b._session_handle(), true);
    b.session_id() = Bytes{1};
    b.peer_cred() = pairing::PairedPeer{Bytes(65, 4), 10};
    b.relay_confirmed() = true;
    b._session_ctx() = SessionCtx{};
    b._cmd_nonce() = Bytes{2};
    b.session().emplace(SecretBytes(16), SecretBytes(16), "badge");
  }
  b.select_session(1);
  b.end_session();
  EXPECT_EQ(f.applets->resets, 0);
  EXPECT_FALSE(f.store->exists("session_eph1"));
  EXPECT_TRUE(f.store->exists("session_eph"));
  EXPECT_FALSE(b.session() || b.session_id() || b.peer_cred() || b._session_ctx() || b._cmd_nonce());
  EXPECT_FALSE(b.relay_confirmed());
  EXPECT_TRUE(b._slots[0].session_id);

  b.select_session(0);
  b.end_session();
  EXPECT_EQ(f.applets->resets, 1);
  EXPECT_FALSE(f.store->exists("session_eph"));
  EXPECT_FALSE(b.session_id());
  b.end_session();  // an empty slot: harmless
  EXPECT_EQ(f.applets->resets, 2);
}

TEST(SoftBadgeSlots, EndAllSessionsVisitsInOrderAndKeepsTheCurrentSlot) {
  Fixture f;
  auto& b = f.badge;
  for (std::int64_t slot : {0, 1}) {
    b.select_session(slot);
    b.session_id() = Bytes{static_cast<std::uint8_t>(slot)};
  }
  b.select_session(1);
  f.store->removed.clear();
  b.end_all_sessions();
  EXPECT_EQ(f.store->removed, (std::vector<std::string>{"session_eph", "session_eph1"}));
  EXPECT_EQ(b._cur, 1);
  EXPECT_EQ(b.clock.slot, 1);
  EXPECT_FALSE(b._slots[0].session_id || b._slots[1].session_id);
  EXPECT_EQ(f.applets->resets, 1);
}

TEST(SoftBadgeSlots, EndAllSessionsStopsAtAFailingStore) {
  class BrokenRemove final : public InMemoryKeyStore {
   public:
    void remove(std::string_view handle) override {
      if (handle == "session_eph") throw KeyStoreError("store gone");
      InMemoryKeyStore::remove(handle);
    }
  };
  auto store = std::make_shared<BrokenRemove>();
  SoftBadge b(store, kMac, SoftBadgeOptions{.applets = std::make_shared<CountingApplets>()});
  b.select_session(1);
  b.session_id() = Bytes{1};
  b.select_session(0);
  b.session_id() = Bytes{0};
  b.select_session(1);
  EXPECT_THROW(b.end_all_sessions(), KeyStoreError);
  EXPECT_EQ(b._cur, 1);
  EXPECT_FALSE(b._slots[0].session_id);  // cleared before the deletion failed
  EXPECT_TRUE(b._slots[1].session_id);   // never reached
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
