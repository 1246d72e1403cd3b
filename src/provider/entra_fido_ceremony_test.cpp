#include "provider/entra_fido_ceremony.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fido_signin_helper_fake.h"
#include "platform/lsa_fake.h"
#include "platform/registry_fake.h"
#include "provider/cp_loc.h"
#include "provider/durer_pipe_client.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using platform::fido_signin::FAKE_NOT_READY;
using platform::fido_signin::FakeSigninHelper;
using platform::fido_signin::FakeSigninStep;

// S-1-5-21-1-2-3-1001
const std::vector<std::uint8_t> kSid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0,
                                        2, 0, 0, 0, 3, 0, 0, 0, 0xE9, 3, 0, 0};
const std::u16string kSidText = u"S-1-5-21-1-2-3-1001";
const std::vector<std::uint8_t> kCredential = {0x10, 0x20, 0x30, 0x40, 0x50};

FakeSigninStep Nonce(std::vector<std::uint8_t> info = kSid) {
  FakeSigninStep s;
  s.info = std::move(info);
  return s;
}
FakeSigninStep Quiet(std::int32_t status = FAKE_NOT_READY) {
  FakeSigninStep s;
  s.fire = false;
  s.auth_status = status;
  return s;
}
FakeSigninStep Fired(std::int32_t status) {
  FakeSigninStep s;
  s.auth_status = status;
  return s;
}
FakeSigninStep Buffer() {
  FakeSigninStep s;
  s.buffer = kCredential;
  return s;
}
FakeSigninStep Cancelling(FakeSigninStep s) {
  s.cancel = true;
  return s;
}
std::vector<FakeSigninStep> Repeat(FakeSigninStep s, int n) { return std::vector<FakeSigninStep>(n, s); }
std::vector<FakeSigninStep> Join(std::initializer_list<std::vector<FakeSigninStep>> parts) {
  std::vector<FakeSigninStep> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Emitted {
  std::string kind;
  std::u16string corr;
  CpJson data;
};

class AadFidoCeremonyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpLocSetDurerLanguage(u"en");
    CeremonyRecords::Port rp;
    rp.tick_ms = [this] { return now_.load(); };
    rp.event_enabled = [](int) { return true; };
    rp.emit = [this](int, std::string_view kind, std::u16string_view corr, std::u16string_view, CpJson data) {
      Record(kind, corr, std::move(data));
    };
    rp.hints = [] { return std::vector<DurerHint>{}; };
    rp.usage_scenario = [] { return std::u16string(u"logon"); };
    records_ = std::make_unique<CeremonyRecords>(std::move(rp));
    slot_ = std::make_unique<AadCeremonySlot>(nullptr, [this] { return now_.load(); },
                                               [this](const char* line) { Log(line); });
    fake_.set_cancel_hook([this] {
      if (badge_leaves_) {
        slot_->BadgeLeft(u"hint-1");
      } else {
        slot_->SetCancelReason("user_deselect");
        slot_->Cancel();
      }
    });
  }
  void TearDown() override { CpLocReset(); }

  void Record(std::string_view kind, std::u16string_view corr, CpJson data) {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(kind), std::u16string(corr), std::move(data)});
  }
  void Log(const char* line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  }

  AadFidoCeremony::Port MakePort() {
    AadFidoCeremony::Port p;
    p.bind = [this] { return bound_ ? fake_.binding() : platform::fido_signin::UnboundSigninHelper(); };
    p.lsa = &lsa_;
    p.tick_ms = [this] { return now_.load(); };
    // The fake time moves by a whole slice when nothing is signalled.
    p.wait = [this](core::WaitEvent& first, core::WaitEvent* second, std::uint32_t ms) {
      const int w = core::wait_any(first, second, std::chrono::milliseconds(0));
      if (w == core::WAIT_ANY_TIMEOUT) now_ += ms;
      return w;
    };
    p.records = records_.get();
    p.slot = slot_.get();
    p.owner_check_mode = [this] { return owner_mode_; };
    p.log = [this](const char* line) { Log(line); };
    return p;
  }

  static void Ui(void* context, const char16_t* text) {
    static_cast<AadFidoCeremonyTest*>(context)->ui_.emplace_back(text);
  }

  AadFidoResult Run(std::vector<FakeSigninStep> steps, const char16_t* owner = nullptr,
                    std::uint32_t timeout_ms = 60000) {
    fake_.set_steps(std::move(steps));
    AadFidoCeremony ceremony(MakePort());
    return ceremony.Run(timeout_ms, &AadFidoCeremonyTest::Ui, this, owner, u"hint-1");
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> k;
    for (const Emitted& e : emitted_) k.push_back(e.kind);
    return k;
  }
  const Emitted* Last(std::string_view kind) const {
    for (auto it = emitted_.rbegin(); it != emitted_.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }
  std::string Finished(std::string_view member) const {
    const Emitted* e = Last("ceremony_finished");
    if (e == nullptr) return "<none>";
    // The failure's stage and canceller sit in its "error" member.
    if (member == "stage" || member == "cancel_by") return e->data.Get("error").Get(member).Dump();
    return e->data.Get(member).Dump();
  }
  bool Logged(std::string_view needle) const {
    return std::any_of(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  int Count(std::string_view call) const {
    const auto calls = fake_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  void ExpectSlotFree() const {
    EXPECT_FALSE(slot_->InFlight());
    EXPECT_EQ(fake_.open_sessions(), 0);
  }

  // Provider log lines go to a scratch folder, not the machine's.
  talvenor::testing::TempDir logs_dir_{"cp-fido"};
  talvenor::testing::ScopedEnv programdata_{"PROGRAMDATA", logs_dir_.path().string()};
  std::atomic<std::uint64_t> now_{500000};
  FakeSigninHelper fake_;
  platform::lsa::FakeLsa lsa_{7};
  std::unique_ptr<CeremonyRecords> records_;
  std::unique_ptr<AadCeremonySlot> slot_;
  std::uint32_t owner_mode_ = 1;
  bool bound_ = true;
  bool badge_leaves_ = false;
  std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> logs_;
  std::vector<std::u16string> ui_;
};

TEST_F(AadFidoCeremonyTest, SignInWithAMatchingOwnerHandsOverTheCredential) {
  const long live = platform::co_task_mem_live_count();
  AadFidoResult r = Run({Nonce(), Buffer()}, u"s-1-5-21-1-2-3-1001");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.hr, 0);
  EXPECT_EQ(r.package_id, 7u);
  ASSERT_EQ(r.cb, kCredential.size());
  EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(r.buffer),
                                      static_cast<std::uint8_t*>(r.buffer) + r.cb),
            kCredential);
  EXPECT_EQ(r.sid_text, kSidText);
  EXPECT_EQ(r.sid_length, kSid.size());
  EXPECT_EQ(fake_.calls(), (std::vector<std::string>{"start", "status", "sign", "status", "buffer", "close"}));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"ceremony_started", "ceremony_phase", "owner_check", "ceremony_phase",
                                               "ceremony_phase", "ceremony_phase", "ceremony_phase",
                                               "ceremony_finished"}));
  EXPECT_EQ(Last("owner_check")->data.Dump(), R"({"mode":"observe","result":"match","action":"allowed"})");
  EXPECT_EQ(Finished("outcome"), "\"succeeded\"");
  EXPECT_EQ(Finished("subject_sid"), "\"S-1-5-21-1-2-3-1001\"");
  // The library got the correlation id the records carry.
  ASSERT_EQ(fake_.correlations().size(), 1u);
  EXPECT_EQ(platform::format_guid_wide(fake_.correlations()[0]), emitted_.front().corr);
  EXPECT_EQ(ui_.front(), u"Starting Badge sign-in...");
  EXPECT_EQ(ui_.back(), u"Badge verified - signing you in...");
  ExpectSlotFree();
  WipeAadResultBuffer(r);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
}

TEST_F(AadFidoCeremonyTest, WithoutTheLibraryTheSignInIsBlockedBeforeTheSlot) {
  bound_ = false;
  const AadFidoResult r = Run({});
  EXPECT_EQ(r.hr, platform::E_NOINTERFACE);
  EXPECT_TRUE(Logged("AadFidoLogon: LoadLibrary(aadauthhelper.dll) failed err=126"));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"sign_in_blocked"}));
  EXPECT_EQ(emitted_[0].data.Get("reason").Dump(), "\"helper_unavailable\"");
  EXPECT_EQ(AadFailureTextId(r), CP_TEXT_SIGN_IN_DID_NOT_COMPLETE);
  EXPECT_TRUE(fake_.calls().empty());
  // The system binding takes the same road on Linux.
  AadFidoCeremony::Port p = MakePort();
  p.bind = {};
  EXPECT_EQ(AadFidoCeremony(p).Run(60000, nullptr, nullptr, nullptr, nullptr).hr, platform::E_NOINTERFACE);
}

TEST_F(AadFidoCeremonyTest, BusySessionRetriesUnderANewCorrelationUntilTooLittleTimeIsLeft) {
  AadFidoResult r = Run({Fired(AAD_HR_BUSY), Nonce(), Buffer()});
  ASSERT_TRUE(r.ok());
  WipeAadResultBuffer(r);
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"start", "status", "close", "start", "status", "sign", "status", "buffer",
                                      "close"}));
  ASSERT_EQ(fake_.correlations().size(), 2u);
  EXPECT_FALSE(fake_.correlations()[0] == fake_.correlations()[1]);
  std::vector<const Emitted*> finished;
  for (const Emitted& e : emitted_) {
    if (e.kind == "ceremony_finished") finished.push_back(&e);
  }
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]->data.Get("outcome").Dump(), "\"failed\"");
  EXPECT_EQ(finished[0]->data.Get("error").Get("stage").Dump(), "\"session\"");
  EXPECT_EQ(finished[1]->data.Get("outcome").Dump(), "\"succeeded\"");
  EXPECT_NE(finished[0]->corr, finished[1]->corr);
  EXPECT_EQ(std::count(ui_.begin(), ui_.end(), u"Another sign-in is finishing - waiting for it..."), 1);

  // With less than 2000 ms before the deadline the busy status ends the sign-in.
  emitted_.clear();
  r = Run({Fired(AAD_HR_BUSY)}, nullptr, 1500);
  EXPECT_EQ(r.hr, AAD_HR_BUSY);
  EXPECT_EQ(r.auth_status, AAD_HR_BUSY);
  EXPECT_EQ(Finished("stage"), "\"session\"");
  EXPECT_EQ(AadFailureTextId(r), CP_TEXT_BADGE_BUSY);
  ExpectSlotFree();
}

struct ArmCase {
  const char* name;
  std::vector<FakeSigninStep> touch;  // steps after the nonce
  int signs;                          // StartSigningFidoClientData calls
  bool never_answered;
  int text;
};

TEST_F(AadFidoCeremonyTest, ArmEndingsRearmWithinTheBudget) {
  const FakeSigninStep lapsed = Fired(AAD_HR_CANCELLED);
  const std::vector<FakeSigninStep> wait4 = Repeat(Quiet(), 4);
  const std::vector<FakeSigninStep> wait20 = Repeat(Quiet(), 20);
  const std::vector<ArmCase> cases = {
      // Five lapsed touch windows (4..20 s): four immediate re-arms, the fifth gives up.
      {"lapsed", Join({wait4, {lapsed}, wait4, {lapsed}, wait4, {lapsed}, wait4, {lapsed}, wait4, {lapsed}}), 5, false,
       CP_TEXT_NO_TOUCH},
      // No answer for 20 s: one re-arm after the back-off, the second gives up as never answered.
      {"no answer", Join({wait20, {lapsed}, wait20, {lapsed}}), 2, true, CP_TEXT_BADGE_DID_NOT_ANSWER},
      // Transport yields (< 4 s): two re-arms after the back-off, the third gives up.
      {"yield", {lapsed, lapsed, lapsed}, 3, false, CP_TEXT_NO_TOUCH},
      // Incomplete credentials between 4 and 20 s count as a yield.
      {"incomplete", Join({wait4, {Fired(AAD_SEC_E_INCOMPLETE_CREDENTIALS)}, wait4,
                           {Fired(AAD_SEC_E_INCOMPLETE_CREDENTIALS)}, wait4, {Fired(AAD_SEC_E_INCOMPLETE_CREDENTIALS)}}),
       3, false, CP_TEXT_BADGE_DROPPED_OUT},
  };
  for (const ArmCase& c : cases) {
    SCOPED_TRACE(c.name);
    emitted_.clear();
    ui_.clear();
    std::vector<FakeSigninStep> steps = {Nonce()};
    steps.insert(steps.end(), c.touch.begin(), c.touch.end());
    const AadFidoResult r = Run(steps);
    EXPECT_EQ(Count("sign"), c.signs);
    EXPECT_EQ(r.hr, platform::E_FAIL);
    EXPECT_EQ(r.never_answered, c.never_answered);
    EXPECT_EQ(r.buffer, nullptr);
    EXPECT_EQ(AadFailureTextId(r), c.text);
    EXPECT_EQ(Finished("outcome"), "\"timed_out\"");
    EXPECT_EQ(Finished("stage"), "\"uv\"");
    EXPECT_TRUE(Logged("giving up"));
    ExpectSlotFree();
    fake_.set_steps({});  // fresh call log per case below
  }
}

TEST_F(AadFidoCeremonyTest, ThePreviousArmsStatusAfterARearmNeitherEndsTheArmNorSpendsBudget) {
  const FakeSigninStep lapsed = Fired(AAD_HR_CANCELLED);
  // After a re-arm the library keeps reporting the old status without news.
  std::vector<FakeSigninStep> steps = Join({{Nonce()}, Repeat(Quiet(), 4), {lapsed},
                                            Repeat(Quiet(AAD_HR_CANCELLED), 3), {Buffer()}});
  AadFidoResult r = Run(steps);
  ASSERT_TRUE(r.ok());
  WipeAadResultBuffer(r);
  EXPECT_EQ(Count("sign"), 2);
  logs_.erase(std::remove_if(logs_.begin(), logs_.end(),
                             [](const std::string& l) { return l.find("previous arm's") == std::string::npos; }),
              logs_.end());
  EXPECT_EQ(logs_.size(), 1u);  // logged once per arm
}

struct CancelCase {
  const char* name;
  std::vector<FakeSigninStep> steps;
  const char* stage;
};

TEST_F(AadFidoCeremonyTest, ACancelInEveryWaitUnwindsWithTheReasonOrTheBadgeLeaving) {
  const FakeSigninStep lapsed = Fired(AAD_HR_CANCELLED);
  const std::vector<CancelCase> cases = {
      {"nonce wait", {Cancelling(Quiet())}, "session"},
      {"confirm pass", {Fired(0), Cancelling(Quiet())}, "session"},
      {"busy wait", {Fired(AAD_HR_BUSY), Cancelling(Quiet())}, "session"},
      {"touch wait", {Nonce(), Quiet(), Cancelling(Quiet())}, "uv"},
      {"re-arm gap", {Nonce(), lapsed, Cancelling(Quiet())}, "uv"},
  };
  for (bool badge_left : {false, true}) {
    for (const CancelCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (badge_left ? " (badge left)" : ""));
      badge_leaves_ = badge_left;
      emitted_.clear();
      const AadFidoResult r = Run(c.steps);
      EXPECT_EQ(r.hr, AAD_HR_ABORTED);
      EXPECT_EQ(r.badge_left, badge_left);
      EXPECT_EQ(Finished("outcome"), "\"cancelled\"");
      EXPECT_EQ(Finished("stage"), std::string("\"") + c.stage + "\"");
      EXPECT_EQ(Finished("cancel_by"), badge_left ? "\"badge_left\"" : "\"user_deselect\"");
      EXPECT_EQ(AadFailureTextId(r), badge_left ? CP_TEXT_BADGE_DROPPED_OUT : CP_TEXT_SIGN_IN_CANCELLED);
      if (std::string(c.name) == "re-arm gap") {
        EXPECT_EQ(Count("sign"), 1);  // no second arm
      }
      ExpectSlotFree();
    }
  }
}

TEST_F(AadFidoCeremonyTest, OwnerCheckModes) {
  struct Case {
    std::uint32_t mode;
    std::vector<std::uint8_t> sid;  // empty: the passkey names no account
    const char* result;
    const char* action;
  };
  // S-1-5-21-9-9-9-500: another account.
  const std::vector<std::uint8_t> other = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 9, 0, 0, 0,
                                           9, 0, 0, 0, 9, 0, 0, 0, 0xF4, 1, 0, 0};
  const std::vector<Case> cases = {
      {0, other, "skipped", "allowed"},     {1, other, "mismatch", "allowed"}, {2, kSid, "match", "allowed"},
      {2, {}, "no_owner", "allowed"},       {2, other, "mismatch", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result) + "/" + c.action + " mode " + std::to_string(c.mode));
    emitted_.clear();
    owner_mode_ = c.mode;
    // No account: the event fires with status 0 twice, so the confirm pass finds none.
    std::vector<FakeSigninStep> steps =
        c.sid.empty() ? std::vector<FakeSigninStep>{Fired(0), Fired(0), Buffer()}
                      : std::vector<FakeSigninStep>{Nonce(c.sid), Buffer()};
    AadFidoResult r = Run(steps, kSidText.c_str());
    ASSERT_NE(Last("owner_check"), nullptr);
    EXPECT_EQ(Last("owner_check")->data.Get("result").Dump(), std::string("\"") + c.result + "\"");
    EXPECT_EQ(Last("owner_check")->data.Get("action").Dump(), std::string("\"") + c.action + "\"");
    if (std::string(c.action) == "refused") {
      EXPECT_EQ(r.hr, AAD_STATUS_OWNER_MISMATCH);
      EXPECT_EQ(Count("sign"), 0);
      EXPECT_EQ(Finished("outcome"), "\"refused\"");
      EXPECT_EQ(AadFailureTextId(r), CP_TEXT_OTHER_ACCOUNTS_BADGE);
    } else {
      EXPECT_TRUE(r.ok());
    }
    WipeAadResultBuffer(r);
    ExpectSlotFree();
  }
}

TEST_F(AadFidoCeremonyTest, InfoThatIsNoSidOrTooLongIsNotKept) {
  std::vector<std::uint8_t> long_sid(8 + 4 * 16, 0);
  long_sid[0] = 1;
  long_sid[1] = 16;  // 72 bytes
  owner_mode_ = 2;
  for (const auto& info : {long_sid, std::vector<std::uint8_t>{0, 1, 2, 3}}) {
    emitted_.clear();
    AadFidoResult r = Run({Nonce(info), Buffer()}, kSidText.c_str());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.sid_length, 0u);
    EXPECT_TRUE(r.sid_text.empty());
    EXPECT_EQ(Last("owner_check")->data.Get("result").Dump(), "\"no_owner\"");
    WipeAadResultBuffer(r);
  }
  EXPECT_TRUE(Logged("resolved SID is 72 bytes - not kept"));
  EXPECT_TRUE(Logged("nonce-stage info is not a SID (00 01 02 03)"));
}

TEST_F(AadFidoCeremonyTest, AFailedNegotiateLookupWipesAndFreesTheCredential) {
  const long live = platform::co_task_mem_live_count();
  lsa_.set_connect_status(platform::lsa::STATUS_NOT_SUPPORTED);
  const AadFidoResult r = Run({Nonce(), Buffer()});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.cb, 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), 0xD00000BBu);
  EXPECT_EQ(fake_.buffers_handed(), 1);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
  EXPECT_EQ(Finished("stage"), "\"package_lookup\"");
  EXPECT_TRUE(Logged("LsaConnectUntrusted NTSTATUS=0xc00000bb"));
}

TEST_F(AadFidoCeremonyTest, ASilentLibraryRunsOutTheSixtySecondsOnTheFakeClock) {
  const std::uint64_t t0 = now_.load();
  const AadFidoResult r = Run({});
  EXPECT_EQ(r.hr, platform::E_FAIL);
  EXPECT_GE(now_.load() - t0, 60000u);
  EXPECT_LT(now_.load() - t0, 62000u);
  EXPECT_EQ(Finished("outcome"), "\"timed_out\"");
  EXPECT_EQ(Finished("stage"), "\"uv\"");
  EXPECT_TRUE(Logged("AadFidoLogon: nonce stage not confirmed"));
  ExpectSlotFree();
}

TEST_F(AadFidoCeremonyTest, ProgressTextShowsAfterThePromptDelayAndGainsDots) {
  AadFidoResult r = Run(Join({{Nonce()}, Repeat(Quiet(), 5), {Buffer()}}));
  ASSERT_TRUE(r.ok());
  WipeAadResultBuffer(r);
  const std::u16string scan = CpText(CP_TEXT_SCAN_FINGER_OR_PIN);
  // Quiet passes end at 1, 2, 3, 4, 5 s of the arm: the prompt from 2 s on.
  std::vector<std::u16string> prompts;
  for (const auto& t : ui_) {
    if (t.rfind(scan, 0) == 0) prompts.push_back(t.substr(scan.size()));
  }
  EXPECT_EQ(prompts, (std::vector<std::u16string>{u"", u" .", u" ..", u" ..."}));
}

TEST_F(AadFidoCeremonyTest, ANewCeremonyCancelsTheRunningOneAndStartsOnceItHasUnwound) {
  // Two workers on one slot, with real waits.
  FakeSigninHelper first_lib({Quiet()});
  FakeSigninHelper second_lib({Nonce(), Buffer()});
  AadFidoCeremony::Port p1 = MakePort();
  p1.bind = [&] { return first_lib.binding(); };
  p1.wait = {};
  p1.tick_ms = {};
  AadFidoCeremony::Port p2 = p1;
  p2.bind = [&] { return second_lib.binding(); };
  AadFidoResult first;
  std::thread worker([&] { first = AadFidoCeremony(p1).Run(60000, nullptr, nullptr, nullptr, u"tile-a"); });
  for (int i = 0; i < 5000 && first_lib.status_calls() == 0 && first_lib.calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(slot_->OwnedBy(u"tile-a"));
  AadFidoResult second = AadFidoCeremony(p2).Run(60000, nullptr, nullptr, nullptr, u"tile-b");
  worker.join();
  EXPECT_EQ(first.hr, AAD_HR_ABORTED);
  EXPECT_FALSE(first.badge_left);
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(Logged("a ceremony is still in flight - cancelling it first"));
  WipeAadResultBuffer(second);
  ExpectSlotFree();
  EXPECT_EQ(first_lib.open_sessions(), 0);
}

TEST(AadCeremonySlot, TakingOverCancelsTheOwnerAndRefusesWhenItDoesNotStop) {
  talvenor::testing::TempDir logs_dir("cp-fido");  // provider log lines
  talvenor::testing::ScopedEnv programdata("PROGRAMDATA", logs_dir.path().string());
  AadCeremonySlot slot;
  core::WaitEvent* cancel = slot.Acquire(u"a", {});
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(slot.InFlight());
  EXPECT_TRUE(slot.OwnedBy(u"a"));
  EXPECT_FALSE(slot.OwnedBy(u"b"));
  EXPECT_EQ(slot.PhaseFor(u"a"), 1);
  slot.SetPhase(4);
  EXPECT_EQ(slot.PhaseFor(u"a"), 4);
  EXPECT_EQ(slot.PhaseFor(u""), 0);
  slot.SetCancelReason("preempted-and-a-very-long-reason-text");
  EXPECT_EQ(slot.CancelReason(), "preempted-and-a-very-long-reaso");
  // A newcomer cancels the owner; when the owner does not stop it is refused.
  int waited = 0;
  EXPECT_EQ(slot.Acquire(u"b", [&](core::WaitEvent&, std::uint32_t ms) {
    waited = static_cast<int>(ms);
    return false;
  }),
            nullptr);
  EXPECT_EQ(waited, 3000);
  EXPECT_TRUE(cancel->is_set());
  EXPECT_FALSE(slot.BadgeLeft(u"a"));  // already cancelled
  slot.Release();
  EXPECT_EQ(slot.PhaseFor(u"a"), 0);
  // Free again: taken without waiting, the cancel event reset.
  core::WaitEvent* second = slot.Acquire(u"b", [](core::WaitEvent&, std::uint32_t) -> bool { std::abort(); });
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->is_set());
  EXPECT_TRUE(slot.BadgeLeft(u"b"));
  EXPECT_TRUE(slot.BadgeLeftMarked());
  slot.Release();
  // A ceremony without a hint is in flight but owned by nobody.
  ASSERT_NE(slot.Acquire(u"", {}), nullptr);
  EXPECT_TRUE(slot.InFlight());
  EXPECT_FALSE(slot.HasOwner());
  EXPECT_FALSE(slot.BadgeLeft(u""));
  slot.Release();
}

TEST(AadCeremonySlot, RecentFailuresAreKeptPerHintAndClearedWhenTheHintStartsAgain) {
  talvenor::testing::TempDir logs_dir("cp-fido");  // provider log lines
  talvenor::testing::ScopedEnv programdata("PROGRAMDATA", logs_dir.path().string());
  std::uint64_t now = 1000;
  AadCeremonySlot slot(nullptr, [&] { return now; });
  slot.MarkFailure(u"a");
  now += 4999;
  EXPECT_TRUE(slot.FailedRecently(u"a", 5000));
  EXPECT_FALSE(slot.FailedRecently(u"b", 5000));
  now += 1;
  EXPECT_FALSE(slot.FailedRecently(u"a", 5000));
  EXPECT_TRUE(slot.FailedRecently(u"a", 6000));
  slot.ClearFailure(u"b");
  EXPECT_TRUE(slot.FailedRecently(u"a", 6000));
  ASSERT_NE(slot.Acquire(u"a", {}), nullptr);
  EXPECT_FALSE(slot.FailedRecently(u"a", 6000));
  slot.Release();
}

TEST(AadFidoPieces, RearmBudgetAndArmClassification) {
  EXPECT_EQ(ClassifyArmEnd(AAD_HR_CANCELLED, 3999), 0);
  EXPECT_EQ(ClassifyArmEnd(AAD_HR_CANCELLED, 4000), 1);
  EXPECT_EQ(ClassifyArmEnd(AAD_SEC_E_INCOMPLETE_CREDENTIALS, 4000), 0);
  EXPECT_EQ(ClassifyArmEnd(AAD_SEC_E_INCOMPLETE_CREDENTIALS, 20000), 2);
  RearmBudget b;
  EXPECT_EQ(b.Answer(2), 1);
  EXPECT_TRUE(b.never_answered);
  EXPECT_EQ(b.Answer(2), 3);
  EXPECT_EQ(b.Answer(0), 1);
  EXPECT_EQ(b.Answer(0), 1);
  EXPECT_EQ(b.Answer(0), 3);
  EXPECT_EQ(b.Answer(1), 0);
  EXPECT_EQ(b.total, 0);
  EXPECT_EQ(b.Answer(1), 3);
  ArmTracker t;
  EXPECT_TRUE(t.Ends(false, AAD_HR_CANCELLED));  // no re-arm yet
  t.Rearm(AAD_HR_CANCELLED);
  EXPECT_FALSE(t.Ends(false, AAD_HR_CANCELLED));
  EXPECT_TRUE(t.Ends(true, AAD_HR_CANCELLED));
  t.Rearm(AAD_HR_CANCELLED);
  EXPECT_FALSE(t.Ends(false, FAKE_NOT_READY));
  EXPECT_TRUE(t.Ends(false, AAD_HR_CANCELLED));  // the status changed meanwhile
  EXPECT_EQ(AadPhaseNumber("credential_ready"), 5);
  EXPECT_EQ(AadPhaseNumber("uv_shown"), 0);
}

TEST(AadFidoPieces, FailureTextsAndTheirCodes) {
  CpLocSetDurerLanguage(u"en");
  struct Case {
    std::uint32_t hr;
    std::uint32_t status;
    bool badge_left;
    bool never;
    int join;
    const char16_t* text;
  };
  const std::vector<Case> cases = {
      {0x800703E3, 0x800704C7, false, false, 0, u"Badge sign-in cancelled."},
      {0x800703E3, 0, true, false, 0, u"The Badge dropped out of the sign-in. Reconnect it and try again."},
      {0x80004005, 0x800704C7, false, true, 0,
       u"The Badge did not answer. Check the Badge and try again. (0x800704C7 / hr 0x80004005)"},
      {0x80048580, 0x80048580, false, false, 0,
       u"This Badge holds no sign-in key for an account on this PC. (0x80048580)"},
      {0xD00484B2, 0xD00484B2, false, false, 1,
       u"This PC is not joined to Microsoft Entra ID, so Badge sign-in is not available here. Use another sign-in "
       u"option and contact your IT administrator. (0xD00484B2)"},
      {0xD00484B2, 0xD00484B2, false, false, 0, u"Badge sign-in did not complete. Touch the Badge and try again. "
                                                u"(0xD00484B2)"},
      {0x800700AA, 0, false, false, 0,
       u"The Badge is busy with another sign-in. Wait a moment and try again. (0x800700AA)"},
      {0x80004002, 0, false, false, 0, u"Badge sign-in did not complete. Touch the Badge and try again. (0x80004002)"},
  };
  for (const Case& c : cases) {
    AadFidoResult r;
    r.hr = static_cast<std::int32_t>(c.hr);
    r.auth_status = static_cast<std::int32_t>(c.status);
    r.badge_left = c.badge_left;
    r.never_answered = c.never;
    char16_t buffer[AAD_TEXT_UNITS];
    AadFailureText(r, buffer, AAD_TEXT_UNITS, [&] { return c.join; });
    EXPECT_EQ(std::u16string(buffer), c.text);
  }
  AadFidoResult r;
  char16_t small[6];
  AadFailureText(r, small, 6, [] { return 0; });
  EXPECT_EQ(std::u16string(small), u"Badge");
  AadFailureText(r, nullptr, 6);  // nothing to write into
  CpLocReset();
}

TEST(AadFidoPieces, EntraJoinStateFromTheHive) {
  platform::TempRegistry reg(true);
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";
  EXPECT_EQ(ReadEntraJoinState(), 1);
  reg.hive().create_key(platform::HKLM, key);
  EXPECT_EQ(ReadEntraJoinState(), 1);
  reg.hive().create_key(platform::HKLM, key + "\\0123ABCD");
  EXPECT_EQ(ReadEntraJoinState(), 0);
}

}  // namespace
}  // namespace talvenor::provider
