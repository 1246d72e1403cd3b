// The simulated applets behind a real reader stack: pcscd with the vpcd
// driver, a virtual card that answers as the badge's relay channel does
// (filter first, then the applets), reached by opensc-tool and by our own
// PC/SC layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "badgelink/peers/applets.h"
#include "platform/smartcard.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/applet_stages.h"
#include "tests/fixtures/pcsc_peer.h"

namespace talvenor::badgelink::applets {
namespace {

namespace sc = platform::smartcard;
using talvenor::testing::PcscdPeer;
using talvenor::testing::VirtualCard;
using talvenor::testing::h;
using talvenor::testing::hx;
using talvenor::testing::received;
using talvenor::testing::run;
using talvenor::testing::Stage;
using talvenor::testing::stages;

// The clock stands still here, so the end of an unlock window can be compared exactly with kNow +
// UNLOCK_TIME, however long the reader stack takes.
constexpr std::int64_t kNow = 1'700'000'000;

// The applets as the relay channel serves them; the card thread and the test
// thread take turns under one lock (the applets themselves take none).
struct RelayedApplets {
  std::mutex mutex;
  SimulatedApplets applets{"473915", {.clock = [] { return kNow; }}};
  // Filled in arrival order and before the filter runs, so refused commands are recorded too.
  std::vector<Bytes> seen;

  Bytes answer(std::span<const std::uint8_t> command) {
    std::lock_guard lock(mutex);
    seen.emplace_back(command.begin(), command.end());
    // A refusal goes back as the bare two-byte status word and the applets are not called, so
    // their state stays as it was.
    if (const auto refusal = check_apdu(command)) {
      const auto word = sw(*refusal);
      return Bytes(word.begin(), word.end());
    }
    return applets.on_apdu(command);
  }
  // Runs `f` while holding the lock. The mutex is not recursive, so `f` must not call `answer` or
  // `with` again, or the thread locks itself out.
  template <class F>
  void with(F f) {
    std::lock_guard lock(mutex);
    f(applets);
  }
};

class AppletsReaderTest : public ::testing::Test {
 protected:
  // The order matters: the card needs the port of a started daemon, and a reader can be awaited
  // only once the card is in. After a skip `peer_` and `card_` stay null.
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = std::make_unique<PcscdPeer>("Talvenor Applets Reader");
    peer_->start();
    card_ = std::make_unique<VirtualCard>(peer_->vpcd_port(),
                                          [this](std::span<const std::uint8_t> c) { return relay_.answer(c); });
    ASSERT_TRUE(card_->insert());
    reader_ = wait_for_card();
    ASSERT_FALSE(reader_.empty());
  }
  // Runs after a skipped or failed SetUp as well, hence the null checks. The card is pulled and
  // destroyed while the daemon it talks to is still up.
  void TearDown() override {
    if (card_) card_->pull();
    card_.reset();
    if (peer_) peer_->stop();
  }

  // Polls every 20 ms until the first listed reader reports a card. After ten seconds it gives up
  // and returns an empty name, which SetUp treats as a failure.
  std::string wait_for_card() {
    sc::SmartCardApi& api = sc::system_smartcard();
    sc::Context ctx = 0;
    EXPECT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
    std::string name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (name.empty() && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> readers;
      if (api.list_readers(ctx, readers) == sc::SCARD_S_SUCCESS && !readers.empty()) {
        std::vector<sc::ReaderState> st(1);
        st[0].reader = readers.front();
        if (api.get_status_change(ctx, 0, st) == sc::SCARD_S_SUCCESS &&
            (st[0].event_state & sc::SCARD_STATE_PRESENT) != 0) {
          name = readers.front();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    api.release_context(ctx);
    return name;
  }

  // Declared ahead of `card_` so that it is destroyed later: the card's callback reaches into it.
  RelayedApplets relay_;
  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<VirtualCard> card_;
  std::string reader_;
};

TEST_F(AppletsReaderTest, OpenscToolGetsTheAppletsAnswersByteForByte) {
  if (::access("/usr/bin/opensc-tool", X_OK) != 0) GTEST_SKIP() << "opensc is not installed";
  for (std::size_t s = 0; s < stages().size(); ++s) {
    SCOPED_TRACE("stage " + std::to_string(s));
    const Stage& stage = stages()[s];
    if (stage.before) relay_.with(stage.before);
    // opensc reaches this pcscd through PCSCLITE_CSOCK_NAME, inherited.
    std::string cmd = "/usr/bin/opensc-tool -r 0 -c default";
    std::vector<std::string> expected;
    for (const auto& [apdu, answer] : stage.exchanges) {
      // The stage's commands are all put into one run of the tool, in order, because later answers
      // depend on the state earlier commands left.
      cmd += std::string(" -s '") + apdu + "'";
      expected.emplace_back(answer);
    }
    const std::string out = run(cmd);
    EXPECT_EQ(received(out), expected) << out;
    if (s == 1) {
      relay_.with([](SimulatedApplets& a) {
        EXPECT_EQ(a.piv_unlocked_until, kNow + SimulatedApplets::UNLOCK_TIME);
        EXPECT_FALSE(a.needs_user_verification);
      });
    }
  }
  relay_.with([](SimulatedApplets& a) { EXPECT_EQ(a.se.tries, 0); });
}

TEST_F(AppletsReaderTest, OurPcscLayerGetsTheAppletsAnswersByteForByte) {
  sc::SmartCardApi& api = sc::system_smartcard();
  for (std::size_t s = 0; s < stages().size(); ++s) {
    SCOPED_TRACE("stage " + std::to_string(s));
    const Stage& stage = stages()[s];
    if (stage.before) relay_.with(stage.before);
    sc::Context ctx = 0;
    ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    // The 3 offers both protocols, T=0 (1) and T=1 (2). `proto` returns the one agreed on, and
    // each transmit below has to name that same one.
    ASSERT_EQ(api.connect(ctx, reader_, sc::SCARD_SHARE_SHARED, 3, card, proto), sc::SCARD_S_SUCCESS);
    for (const auto& [apdu, answer] : stage.exchanges) {
      Bytes response;
      EXPECT_EQ(api.transmit(card, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, h(apdu), response),
                sc::SCARD_S_SUCCESS);
      EXPECT_EQ(hx(response), answer) << apdu;
    }
    // Asks for no card reset on leaving; the next stage goes on with the same applets.
    api.disconnect(card, sc::SCARD_LEAVE_CARD);
    api.release_context(ctx);
  }
  relay_.with([](SimulatedApplets& a) {
    EXPECT_EQ(a.se.tries, 0);
    EXPECT_EQ(a.piv_unlocked_until, kNow + SimulatedApplets::UNLOCK_TIME);
  });
  // Every command the card saw came from the stages, in order (our layer sends nothing else).
  std::vector<std::string> sent;
  // Passing the stage text through `h` and `hx` gives it the same spelling as the recorded bytes,
  // so only the contents are compared.
  for (const auto& stage : stages()) {
    for (const auto& [apdu, answer] : stage.exchanges) sent.emplace_back(hx(h(apdu)));
  }
  std::vector<std::string> seen;
  // The applets argument is ignored; `with` is used for its lock, since the card thread appends to
  // `seen`.
  relay_.with([&](SimulatedApplets&) {
    for (const auto& b : relay_.seen) seen.push_back(hx(b));
  });
  EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace talvenor::badgelink::applets
