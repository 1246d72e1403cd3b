#include "provider/talvenor_credential_fido.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/fido_signin_helper_fake.h"
#include "platform/lsa_fake.h"
#include "provider/cp_loc.h"
#include "provider/cp_log_fake.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_credential_smartcard.h"
#include "tests/fixtures/credential_signin.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;
using testing_fixtures::StatusSink;

struct CeremonyCall {
  std::uint32_t timeout_ms = 0;
  std::u16string owner;
  std::u16string hint;
};

class FidoWorkerTest : public ::testing::Test, public testing_fixtures::SignInTestJournal {
 protected:
  void SetUp() override {
    CpLocSetDurerLanguage(u"en");
    auto tile_hooks = std::make_shared<CredentialHooks>();
    tile_hooks->tick_ms = [this] { return now.load(); };
    tile_hooks->log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    hooks_ = tile_hooks;

    auto h = std::make_shared<FidoWorkerHooks>();
    h->ceremony = [this](std::uint32_t timeout_ms, AadUiCallback ui, void* context, const char16_t* owner,
                         const char16_t* hint) {
      std::size_t call = 0;
      {
        std::lock_guard lock(mu);
        calls.push_back({timeout_ms, owner ? owner : u"", hint ? hint : u""});
        call = calls.size();
      }
      ui(context, u"Starting Badge sign-in...");
      return script(call);
    };
    h->park = [this](const std::u16string& key, const CpAadResult& parked) {
      std::lock_guard lock(mu);
      parked_key = key;
      parked_ = parked;
    };
    h->arm = [this](const std::u16string& key) { Note("arm:" + std::string(key.begin(), key.end())); };
    h->retry_forget = [this](const std::u16string&) { Note("forget"); };
    h->retry = [this](const std::u16string&, std::uint32_t, std::uint32_t, bool) { return retry_answer; };
    h->mark_failure = [this](const std::u16string&) { Note("mark_failure"); };
    h->owned_by = [this](const std::u16string& hint) { return owner_hint == hint; };
    h->has_owner = [this] { return !owner_hint.empty(); };
    h->cancel = [this](const char* reason) { Note(std::string("cancel:") + reason); };
    h->failure_text = [](const AadFidoResult& r) {
      char16_t text[AAD_TEXT_UNITS];
      AadFailureText(r, text, AAD_TEXT_UNITS, [] { return 0; });
      return std::u16string(text);
    };
    h->sleep = [this](std::uint32_t ms) { now += ms; };
    hooks_worker_ = h;
    SetFidoWorkerHooks(h);
  }
  void TearDown() override {
    SetFidoWorkerHooks(nullptr);
    CpLocReset();
    if (parked_.cs.rgbSerialization != nullptr) CpWipeParkedCredential(parked_);
  }

  CTalvenorCredential* Tile() {
    CTalvenorCredential* tile = testing_fixtures::NewBadgeTile(hooks_, &sink);
    EXPECT_NE(tile, nullptr);
    return tile;
  }
  static void WaitForWorkers() {
    for (int i = 0; i < 5000 && FidoWorkersRunning() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(FidoWorkersRunning(), 0);
  }
  static AadFidoResult Failed(std::int32_t hr, std::int32_t status, bool badge_left = false) {
    AadFidoResult r;
    r.hr = hr;
    r.auth_status = status;
    r.badge_left = badge_left;
    return r;
  }
  void Release(CTalvenorCredential* tile) {
    tile->UnAdvise();
    tile->Release();
  }

  // Provider log lines go to a scratch folder, not the machine's.
  talvenor::testing::TempDir logs_dir_{"cp-fido"};
  talvenor::testing::ScopedEnv programdata_{"PROGRAMDATA", logs_dir_.path().string()};
  std::atomic<std::uint64_t> now{1000000};
  std::shared_ptr<const CredentialHooks> hooks_;
  std::shared_ptr<const FidoWorkerHooks> hooks_worker_;
  StatusSink sink;
  std::vector<CeremonyCall> calls;
  std::function<AadFidoResult(std::size_t call)> script;
  CeremonyRetryArmResult retry_answer;
  std::u16string owner_hint;
  std::u16string parked_key;
  CpAadResult parked_;
};

TEST_F(FidoWorkerTest, ASuccessfulAttemptParksTheCredentialAndArmsTheLogin) {
  script = [](std::size_t) {
    AadFidoResult r;
    r.hr = 0;
    r.buffer = platform::CoTaskMemAlloc(4);
    std::memset(r.buffer, 0x5A, 4);
    r.cb = 4;
    r.package_ok = true;
    r.package_id = 9;
    r.auth_status = 3;
    r.sid_text = u"S-1-12-1-5";
    return r;
  };
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartFidoCeremony(true));
  WaitForWorkers();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout_ms, 60000u);
  EXPECT_EQ(calls[0].owner, u"S-1-5-21-9");
  EXPECT_EQ(calls[0].hint, u"H1");
  EXPECT_EQ(parked_key, u"H1");
  EXPECT_EQ(parked_.cs.cbSerialization, 4u);
  EXPECT_EQ(parked_.cs.ulAuthenticationPackage, 9u);
  EXPECT_EQ(parked_.hr, 0);
  EXPECT_EQ(parked_.auth_status, 3u);
  EXPECT_TRUE(parked_.package_found);
  EXPECT_EQ(parked_.sid, u"S-1-12-1-5");  // what ReportResult's identity report needs
  EXPECT_TRUE(Noted("arm:H1"));
  EXPECT_TRUE(Noted("forget"));
  EXPECT_FALSE(Noted("mark_failure"));
  EXPECT_EQ(tile->running_fido_generation_.load(), 0);
  const auto status = sink.Status();
  EXPECT_NE(std::find(status.begin(), status.end(), u"Starting Badge sign-in..."), status.end());
  Release(tile);
}

TEST_F(FidoWorkerTest, FailuresShowTheirTextAndMarkTheHintUnlessPlainlyCancelled) {
  struct Case {
    AadFidoResult result;
    bool armed;
    bool marked;
    const char16_t* shown;
  };
  CeremonyRetryArmResult armed{true, 2, 3, 1500};
  const std::vector<Case> cases = {
      {Failed(platform::E_FAIL, AAD_HR_CANCELLED), false, true,
       u"No Badge touch was detected. Try again and touch the Badge. (0x800704C7 / hr 0x80004005)"},
      {Failed(platform::E_FAIL, AAD_HR_CANCELLED), true, true, u"Sign-in failed - retrying (2/3)"},
      {Failed(AAD_HR_ABORTED, 0), false, false, u"Badge sign-in cancelled."},
      {Failed(AAD_HR_ABORTED, 0, true), false, true,
       u"The Badge dropped out of the sign-in. Reconnect it and try again."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    notes.clear();
    script = [&](std::size_t) { return c.result; };
    retry_answer = c.armed ? armed : CeremonyRetryArmResult{};
    CTalvenorCredential* tile = Tile();
    const std::uint64_t t0 = now.load();
    ASSERT_TRUE(tile->StartFidoCeremony(true));
    WaitForWorkers();
    EXPECT_EQ(sink.Status().back(), c.shown);
    EXPECT_EQ(Noted("mark_failure"), c.marked);
    EXPECT_FALSE(Noted("arm:H1"));
    EXPECT_EQ(tile->status_hold_until_.load(), c.armed ? t0 + 1500 : 0u);
    tile->status_hold_until_.store(0);
    Release(tile);
  }
}

TEST_F(FidoWorkerTest, ARecentRunningAttemptIsLeftAloneAndAnOlderOneIsPreemptedSilently) {
  std::promise<void> release_first;
  std::shared_future<void> first_may_end = release_first.get_future().share();
  std::promise<void> first_running;
  script = [&](std::size_t call) {
    if (call == 1) {
      first_running.set_value();
      first_may_end.wait();
      return Failed(AAD_HR_ABORTED, 0);
    }
    return Failed(platform::E_FAIL, AAD_HR_CANCELLED);
  };
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartFidoCeremony(true));
  first_running.get_future().wait();
  EXPECT_FALSE(tile->StartFidoCeremony(true));   // within 1500 ms
  now += 1500;
  EXPECT_FALSE(tile->StartFidoCeremony(false));  // the automatic start never preempts
  EXPECT_TRUE(Logged("already running on this tile (1500 ms, preempt=0)"));
  EXPECT_TRUE(tile->StartFidoCeremony(true));
  EXPECT_TRUE(Noted("cancel:preempted"));
  release_first.set_value();
  WaitForWorkers();
  EXPECT_TRUE(Logged("not reporting 'Badge sign-in cancelled.'"));
  EXPECT_EQ(tile->running_fido_generation_.load(), 0);
  EXPECT_EQ(sink.Status().back(),
            u"No Badge touch was detected. Try again and touch the Badge. (0x800704C7 / hr 0x80004005)");
  Release(tile);
}

TEST_F(FidoWorkerTest, AnAutomaticStartIsAbandonedWhenTheTileLosesTheSelectionWhileSettling) {
  script = [](std::size_t) { return AadFidoResult{}; };
  CTalvenorCredential* tile = Tile();
  tile->settle_delay_ms_.store(100);
  ASSERT_TRUE(tile->StartFidoCeremony(false));
  WaitForWorkers();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Logged("auto-start abandoned"));
  EXPECT_EQ(tile->settle_delay_ms_.load(), 0);
  EXPECT_EQ(tile->running_fido_generation_.load(), 0);
  Release(tile);
}

// LogonUI letting the tile go ends its sign-in at once: the ceremony, still
// this tile's, is cancelled, nothing is reported or retried, and the library
// counts the thread until it has been joined.
TEST_F(FidoWorkerTest, ReleasingTheTileCancelsItsCeremonyAtOnce) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false;
  bool cancelled = false;
  owner_hint = u"H1";
  auto h = std::make_shared<FidoWorkerHooks>(*hooks_worker_);
  h->cancel = [&](const char* reason) {
    Note(std::string("cancel:") + reason);
    std::lock_guard lock(gate_mu);
    cancelled = true;
    gate_cv.notify_all();
  };
  SetFidoWorkerHooks(h);
  script = [&](std::size_t) {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, 10s, [&] { return cancelled; });  // runs until cancelled
    return Failed(AAD_HR_ABORTED, 0);
  };
  // Threads of earlier tests are joined first, so the count below is this test's.
  for (int i = 0; i < 5000 && JoinEndedLibraryThreads() != 0; ++i) std::this_thread::sleep_for(1ms);
  const long objects = DllObjectCount();
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartFidoCeremony(true));
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  const auto t0 = std::chrono::steady_clock::now();
  Release(tile);  // LogonUI lets go: only the worker holds the tile now
  WaitForWorkers();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(Noted("cancel:tile_released"));
  EXPECT_FALSE(Noted("mark_failure"));
  EXPECT_TRUE(Logged("the tile was let go - sign-in ended"));
  for (int i = 0; i < 5000 && DllObjectCount() != objects; ++i) {
    JoinEndedLibraryThreads();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(DllObjectCount(), objects) << "the tile is gone and its thread joined";
}

// A ceremony that throws (out of memory, a failing hook) ends only the
// worker's thread: it is logged, and the tile is given back its state.
TEST_F(FidoWorkerTest, AThrowingCeremonyEndsOnlyItsThreadAndIsLogged) {
  script = [](std::size_t) -> AadFidoResult { throw std::bad_alloc(); };
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartFidoCeremony(true));
  WaitForWorkers();
  EXPECT_EQ(tile->running_fido_generation_.load(), 0);
  EXPECT_NE(ReadCpLog(logs_dir_.path()).find("TileFidoSignIn: thread ended by an exception: std::bad_alloc"),
            std::string::npos);
  Release(tile);
}

TEST_F(FidoWorkerTest, ProgressOfACeremonyOwnedByAnotherBadgeIsDropped) {
  CTalvenorCredential* tile = Tile();
  owner_hint = u"H2";
  ReportAadUiText(tile, u"Contacting your organization...");
  EXPECT_TRUE(sink.Status().empty());
  EXPECT_TRUE(Logged("DROPPED 'Contacting your organization...'"));
  owner_hint = u"H1";
  ReportAadUiText(tile, u"Contacting your organization...");
  ASSERT_EQ(sink.Status().size(), 1u);
  // No owner hint: shown only while this tile's attempt runs.
  owner_hint.clear();
  ReportAadUiText(tile, u"x");
  EXPECT_EQ(sink.Status().size(), 1u);
  tile->running_fido_generation_.store(3);
  ReportAadUiText(tile, u"x");
  EXPECT_EQ(sink.Status().size(), 2u);
  tile->running_fido_generation_.store(0);
  ReportAadUiText(nullptr, u"x");
  ReportAadUiText(tile, nullptr);
  Release(tile);
}

TEST_F(FidoWorkerTest, TheWorkerDrivesTheCeremonyOverTheScriptedLibrary) {
  // The real ceremony on the process's slot, with the scripted library.
  platform::fido_signin::FakeSigninStep nonce;
  nonce.info = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  platform::fido_signin::FakeSigninStep touch;
  touch.buffer = {1, 2, 3};
  platform::fido_signin::FakeSigninHelper lib({nonce, touch});
  platform::lsa::FakeLsa lsa(11);
  CeremonyRecords records;
  auto h = std::make_shared<FidoWorkerHooks>(*hooks_worker_);
  h->ceremony = [&](std::uint32_t timeout_ms, AadUiCallback ui, void* context, const char16_t* owner,
                    const char16_t* hint) {
    AadFidoCeremony::Port port;
    port.bind = [&] { return lib.binding(); };
    port.lsa = &lsa;
    port.records = &records;
    port.owner_check_mode = [] { return 2u; };
    port.log = [](const char*) {};
    return AadFidoCeremony(port).Run(timeout_ms, ui, context, owner, hint);
  };
  h->owned_by = [](const std::u16string& hint) { return CpAadCeremonyOwnedBy(hint); };
  h->has_owner = [] { return CpAadCeremonyHasOwner(); };
  SetFidoWorkerHooks(h);
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartFidoCeremony(true));
  WaitForWorkers();
  // The owner check refuses: the passkey is S-1-5-18, the badge S-1-5-21-9.
  EXPECT_EQ(sink.Status().back(),
            u"This Badge is assigned to a different account. Sign in with your own Badge. (0x8004C001)");
  EXPECT_TRUE(Noted("mark_failure"));
  EXPECT_FALSE(CpAadCeremonyInFlight());
  EXPECT_EQ(lib.open_sessions(), 0);
  const auto status = sink.Status();
  EXPECT_NE(std::find(status.begin(), status.end(), u"Starting Badge sign-in..."), status.end());
  Release(tile);
}

TEST(TileSignInHooks, TheAutomationSideReachesTheProcessWideSlots) {
  talvenor::testing::TempDir logs_dir("cp-fido");  // provider log lines
  talvenor::testing::ScopedEnv programdata("PROGRAMDATA", logs_dir.path().string());
  const TileSideHooks t = TileAutomationSignInSide();
  AadCeremonySlot& slot = TheAadCeremonySlot();
  core::WaitEvent* cancel = slot.Acquire(u"H7", {});
  ASSERT_NE(cancel, nullptr);
  slot.SetPhase(3);
  EXPECT_TRUE(t.ceremony_in_flight());
  EXPECT_TRUE(t.ceremony_on(u"H7"));
  EXPECT_EQ(t.ceremony_phase(u"H7"), 3);
  t.cancel_ceremony(u"H8", "user_cancel");  // another badge's: left alone
  EXPECT_FALSE(cancel->is_set());
  t.cancel_ceremony(u"H7", "user_cancel");
  EXPECT_TRUE(cancel->is_set());
  EXPECT_EQ(slot.CancelReason(), "user_cancel");
  EXPECT_FALSE(t.end_ceremony_badge_left(u"H7"));  // already cancelled
  slot.Release();
  SetDiscoveryPhase(u"H7", 2);
  EXPECT_EQ(t.card_phase_and_cancel(u"H7"), 2);
  EXPECT_EQ(DiscoveryPhaseOf(u"H7"), 0);
  EXPECT_TRUE(TakeDiscoveryCancelled(u"H7"));
  const CredentialHooks c = TileSignInHooks();
  ASSERT_TRUE(c.start_fido && c.start_smartcard && c.report_smartcard_status && c.cancel_aad);
  EXPECT_EQ(c.discovery_phase_of(u"H7"), 0);
}

}  // namespace
}  // namespace talvenor::provider
