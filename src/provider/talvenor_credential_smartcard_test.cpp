/*
 * Runs a badge tile's smart-card sign-in on its own thread with the outside calls replaced by
 * hooks, then checks what was parked, armed, logged, shown and recorded. The fixture installs the
 * hooks, a test sets the answers they give, and RunOnce starts one sign-in and waits until its
 * thread has ended before anything is compared. Time in most tests is a counter that the fake
 * sleep moves forward, so long waits cost no real time. The last two tests need no tile: they
 * check the process-wide phase slot and the removal-policy pipe.
 */
#include "provider/talvenor_credential_smartcard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/lsa_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "platform/smartcard_fake.h"
#include "provider/cp_loc.h"
#include "provider/cp_log_fake.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_credential_fido.h"
#include "tests/fixtures/credential_signin.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;
using testing_fixtures::StatusSink;

// Carries eight bytes from the COM task allocator, so whoever ends up with the result has to free
// them. A path that drops the result without freeing shows up as a changed live count in TearDown.
SmartcardLogonResult Usable(const char16_t* container = u"c-1") {
  SmartcardLogonResult r;
  r.hr = 0;
  r.authPackage = 7;
  r.serialization = static_cast<platform::BYTE*>(platform::CoTaskMemAlloc(8));
  std::memset(r.serialization, 0x33, 8);
  r.serializationSize = 8;
  r.upn = u"ann@example.invalid";
  r.displayName = u"Ann Example";
  r.container = container;
  return r;
}
// Has the same hr as NoCertificate. The cardDidNotAnswer flag and the reason text are what set the
// two results apart, and the flag goes with the tests that expect a re-link.
SmartcardLogonResult Silent() {
  SmartcardLogonResult r;
  r.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_FOUND);
  r.reason = u"the card did not answer";
  r.cardDidNotAnswer = true;
  return r;
}
SmartcardLogonResult NoCertificate() {
  SmartcardLogonResult r;
  r.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_FOUND);
  r.reason = u"no container with a usable certificate";
  return r;
}

// The sign-in thread calls the hooks while the test thread waits, so recorded data is guarded by
// mu from the journal base. Members that a hook reads without the lock are set before the run
// starts.
class SmartcardTileTest : public ::testing::Test, public testing_fixtures::SignInTestJournal {
 protected:
  void SetUp() override {
    CpLocSetDurerLanguage(u"en");
    // Taken before the first tile exists, so that TearDown can compare against a count without
    // this test's buffers.
    live_mem_ = platform::co_task_mem_live_count();
    auto tile_hooks = std::make_shared<CredentialHooks>();
    tile_hooks->tick_ms = [this] { return now.load(); };
    tile_hooks->log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    tile_hooks_ = tile_hooks;

    CeremonyRecords::Port rp;
    rp.tick_ms = [this] { return now.load(); };
    rp.event_enabled = [](int) { return true; };
    // Every kind is kept in order, but of the finished records just the latest survives. A test
    // with several runs therefore has to read finished after each one.
    rp.emit = [this](int, std::string_view kind, std::u16string_view, std::u16string_view, CpJson data) {
      std::lock_guard lock(mu);
      if (kind == "ceremony_finished") finished = data;
      kinds.emplace_back(kind);
    };
    records_ = std::make_unique<CeremonyRecords>(std::move(rp));

    auto h = std::make_shared<SmartcardTileHooks>();
    h->discover = [this](const char16_t* filter) {
      std::lock_guard lock(mu);
      filters.push_back(filter != nullptr ? filter : u"<none>");
      const std::size_t i = discoveries++;
      if (i < script.size()) return script[i]();
      return NoCertificate();
    };
    h->timing = [this] { return timing; };
    h->clear_asleep_memo = [this] { Note("clear_memo"); };
    h->clear_asleep_memo_before = [this](std::uint64_t) { Note("clear_memo_before"); };
    // A connect_script, when set, takes the place of the fixed record. It runs under mu, like the
    // discovery script.
    h->connect_state = [this] {
      std::lock_guard lock(mu);
      if (connect_script) return connect_script();
      return connect;
    };
    // Writes the request as one string, such as "connect:H1:start:relink", so that a test can
    // match hint and options together.
    h->request_connect = [this](const std::u16string& hint, std::uint32_t, bool start, bool relink) {
      Note(std::string("connect:") + std::string(hint.begin(), hint.end()) + (start ? ":start" : "") +
           (relink ? ":relink" : ""));
      return true;
    };
    h->request_card_refresh = [this](const std::u16string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t) {
      Note("card_refresh");
      return true;
    };
    h->card_refresh_state = [this] { return refresh; };
    h->usb_badge_reader = [this](const std::u16string&) { return usb; };
    h->container_of_another_badge = [this](const std::u16string&, const std::u16string& c) { return c == foreign; };
    h->logon_being_judged = [this] { return judged; };
    h->consume_dev_card_cache_fault = [] { return false; };
    // Copies the parked result, so the fixture now holds the buffer pointer and has to wipe it.
    // With cancel_on_publish the user's cancel lands exactly between parking and arming, a moment
    // too short to hit by timing.
    h->publish = [this](const std::u16string& key, const CpSmartcardResult& parked) {
      std::lock_guard lock(mu);
      parked_key = key;
      parked_ = parked;
      if (cancel_on_publish) MarkDiscoveryCancelled(key);
    };
    h->discard_parked = [this] {
      Note("discard");
      std::lock_guard lock(mu);
      CpWipeParkedCredential(parked_);
    };
    h->arm = [this](const std::u16string&) { Note("arm"); };
    h->finish_user_cancel = [this](const std::u16string&) { Note("finish_user_cancel"); };
    // Moves the clock instead of waiting. A loop that waits for a deadline still reaches it,
    // because tick_ms reads the same counter.
    h->sleep = [this](std::uint32_t ms) { now += ms; };
    h->records = records_.get();
    // Kept besides being installed, so that a test can copy this set and replace a few hooks.
    sc_hooks_ = h;
    SetSmartcardTileHooks(h);
  }
  // The hooks go first because they capture this fixture. The phase slot is shared by the whole
  // process and is cleared for the next test, and the parked buffer must be wiped before the live
  // counts are compared.
  void TearDown() override {
    SetSmartcardTileHooks(nullptr);
    CpLocReset();
    ClearDiscoveryPhase(nullptr);
    // Tests may have wiped the buffer already, so this relies on the wipe leaving a null pointer
    // behind.
    if (parked_.cs.rgbSerialization != nullptr) CpWipeParkedCredential(parked_);
    EXPECT_EQ(platform::co_task_mem_live_count(), live_mem_);
  }

  CTalvenorCredential* Tile() {
    CTalvenorCredential* tile = testing_fixtures::NewBadgeTile(tile_hooks_, &sink);
    EXPECT_NE(tile, nullptr);
    return tile;
  }
  // Polls for up to about five seconds until no sign-in thread is left. The running mark must then
  // be 0, or the tile would refuse its next start. A failed ASSERT leaves this function but not
  // the calling test, which goes on to its own checks.
  void RunOnce() {
    CTalvenorCredential* tile = Tile();
    ASSERT_TRUE(tile->StartSmartcardLogon());
    for (int i = 0; i < 5000 && SmartcardThreadsRunning() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(SmartcardThreadsRunning(), 0);
    EXPECT_EQ(tile->smartcard_running_.load(), 0);
    tile->UnAdvise();
    tile->Release();
  }
  // The stage and the source of a cancel sit inside the nested "error" object, the other members
  // at the top. The result is JSON text, so a string comes back with its quotes, as in
  // "\"failed\"".
  std::string Finished(std::string_view member) {
    if (member == "stage" || member == "cancel_by") return finished.Get("error").Get(member).Dump();
    return finished.Get(member).Dump();
  }
  std::u16string LastStatus() {
    const auto s = sink.Status();
    return s.empty() ? u"" : s.back();
  }

  // Provider log lines go to a scratch folder, not the machine's.
  talvenor::testing::TempDir logs_dir_{"cp-fido"};
  // Declared after logs_dir_ because members are built in declaration order and this one needs the
  // folder's path.
  talvenor::testing::ScopedEnv programdata_{"PROGRAMDATA", logs_dir_.path().string()};
  long live_mem_ = 0;
  // In milliseconds, and atomic because the sign-in thread moves it while the test reads it. The
  // high start leaves room for ticks that lie long before the sign-in.
  std::atomic<std::uint64_t> now{2000000};
  std::shared_ptr<const CredentialHooks> tile_hooks_;
  std::shared_ptr<const SmartcardTileHooks> sc_hooks_;
  std::unique_ptr<CeremonyRecords> records_;
  StatusSink sink;
  std::vector<std::string> kinds;
  std::vector<std::u16string> filters;
  std::vector<std::function<SmartcardLogonResult()>> script;
  std::size_t discoveries = 0;
  DiscoveryTiming timing;
  ConnectRecord connect;
  std::function<ConnectRecord()> connect_script;
  CardRefreshRecord refresh;
  // First says whether the badge is on USB, second names its reader. An empty name with true means
  // that the reader has not come up yet.
  std::pair<bool, std::u16string> usb{false, u""};
  std::u16string foreign = u"<none>";
  bool judged = false;
  bool cancel_on_publish = false;
  CpJson finished;
  std::u16string parked_key;
  CpSmartcardResult parked_;
};

// The whole good path in one run: one unfiltered read, the result parked under the tile's key,
// then armed. The identity fields must travel with the credential, since the logon report is made
// from them later.
TEST_F(SmartcardTileTest, AUsableCredentialIsParkedAndArmed) {
  script = {[] { return Usable(); }};
  timing.probeStatusWord = 0x9000;
  RunOnce();
  EXPECT_EQ(parked_key, u"H1");
  EXPECT_EQ(parked_.cs.cbSerialization, 8u);
  EXPECT_EQ(parked_.cs.ulAuthenticationPackage, 7u);
  EXPECT_EQ(parked_.hr, 0);
  EXPECT_EQ(parked_.upn, u"ann@example.invalid");  // what ReportResult's identity report needs
  EXPECT_EQ(parked_.common_name, u"Ann Example");
  EXPECT_EQ(parked_.container, u"c-1");
  EXPECT_TRUE(Noted("arm"));
  EXPECT_EQ(DiscoveryPhaseOf(u"H1"), SC_PHASE_ARMED);
  EXPECT_EQ(filters, (std::vector<std::u16string>{u"<none>"}));
  EXPECT_EQ(LastStatus(), u"Badge verified - signing you in...");
  EXPECT_EQ(Finished("outcome"), "\"succeeded\"");
  EXPECT_EQ(finished.Get("context").Get("container").Dump(), "\"c-1\"");
  EXPECT_NE(finished.Get("timeline").Dump().find("credential_ready"), std::string::npos);
}

TEST_F(SmartcardTileTest, ASecondStartWhileTheThreadRunsIsRefused) {
  CTalvenorCredential* tile = Tile();
  // The mark is set by hand, so the refusal does not depend on catching a real thread at work. It
  // goes back to 0 before the tile is released.
  tile->smartcard_running_.store(1);
  EXPECT_FALSE(tile->StartSmartcardLogon());
  EXPECT_TRUE(Logged("SmartcardLogon: discovery already running on this tile"));
  tile->smartcard_running_.store(0);
  tile->UnAdvise();
  tile->Release();
}

TEST_F(SmartcardTileTest, ASilentBridgeBadgeIsRelinkedOnceAndReadAgain) {
  // The re-link answers ok on its third poll; the first read after it is
  // silent again, the third discovery finds the card.
  script = {[] { return Silent(); }, [] { return Silent(); }, [] { return Usable(); }};
  int polls = 0;
  connect_script = [&] {
    ConnectRecord c;
    c.hint_id = u"H1";
    // Calls 1 to 3 give a record without a result, and from call 4 on the re-link is known and ok.
    if (++polls > 3) {
      c.result_known = true;
      c.ok = true;
    }
    return c;
  };
  RunOnce();
  EXPECT_TRUE(Noted("connect:H1:start:relink"));
  EXPECT_EQ(discoveries, 3u);
  EXPECT_TRUE(Logged("re-link done"));
  EXPECT_TRUE(Logged("after the re-link the card answered"));
  EXPECT_EQ(parked_key, u"H1");
  // Timeline entries are arrays that begin with the stage name, so the opening bracket keeps the
  // search from matching the word elsewhere.
  EXPECT_NE(finished.Get("timeline").Dump().find("[\"relink\","), std::string::npos);
}

// The connect record never gets a known result, so the sign-in has to give up by its own deadline.
// The check on now shows at least 15000 ms of fake time before it did.
TEST_F(SmartcardTileTest, ARelinkWithoutAnAnswerEndsWithTheBadgeNotAnswering) {
  script = {[] { return Silent(); }};
  connect.hint_id = u"H1";
  connect.started = 1;  // long before this sign-in: not another badge's choice
  const std::uint64_t t0 = now.load();
  RunOnce();
  EXPECT_GE(now.load() - t0, 15000u);
  EXPECT_EQ(LastStatus(), u"the badge is not answering");
  EXPECT_EQ(Finished("outcome"), "\"failed\"");
  EXPECT_EQ(Finished("stage"), "\"card\"");
  EXPECT_EQ(finished.Get("badge_never_answered").Dump(), "true");
  EXPECT_EQ(DiscoveryPhaseOf(u"H1"), SC_PHASE_NONE);
}

// One entry in filters proves two things: the read was limited to the USB reader's name, and
// silence led to no second read.
TEST_F(SmartcardTileTest, ASilentUsbBadgeReadsOnlyItsReaderAndIsNeverRelinked) {
  script = {[] { return Silent(); }};
  usb = {true, u"Talvenor USB Badge 0"};
  RunOnce();
  EXPECT_EQ(filters, (std::vector<std::u16string>{u"Talvenor USB Badge 0"}));
  EXPECT_FALSE(Noted("connect:H1:start:relink"));
  EXPECT_TRUE(Logged("the USB badge's card did not answer"));
  EXPECT_EQ(LastStatus(), u"the card did not answer");
}

// The credential is usable but belongs to another badge, so it must be freed without being parked.
// TearDown's live count covers the freeing. The tile then requests a connect for H1, without the
// relink option.
TEST_F(SmartcardTileTest, AnotherBadgesContainerIsDiscardedAndTheTileAsksForItsSlotBack) {
  script = {[] { return Usable(u"other-badge"); }};
  foreign = u"other-badge";
  RunOnce();
  EXPECT_TRUE(parked_key.empty());
  EXPECT_TRUE(Logged("wrong_card (this container is another Badge's)"));
  EXPECT_EQ(LastStatus(), u"Another Badge took the reader. Try again.");
  EXPECT_TRUE(Noted("connect:H1:start"));
  EXPECT_EQ(Finished("stage"), "\"wrong_card\"");
  // The record writes an HRESULT as an unsigned number, here 2147947423.
  EXPECT_EQ(finished.Get("hr").Dump(), std::to_string(0x8007139Fu));
}

// The error code alone does not decide. 0x80090016 leads to a card check when it is the scan error
// and no container was seen, but not when it is the certificate error at step 5 with two
// containers seen.
TEST_F(SmartcardTileTest, TheAgentChecksTheCardOnlyWhereWindowsFindsNoCertificate) {
  struct Case {
    std::uint32_t seen, step, err, scan;
    bool asked;
  };
  for (const Case c : {Case{2, 3, 0x8010002C, 0, true}, Case{2, 5, 0x80090016, 0, false},
                       Case{0, 0, 0, 0x80090016, true}}) {
    // All three cases share one fixture, so notes, the script position and the timing have to
    // start afresh for each.
    notes.clear();
    discoveries = 0;
    timing = {};
    timing.containersSeen = c.seen;
    timing.certStep = static_cast<std::uint8_t>(c.step);
    timing.certError = c.err;
    timing.scanError = c.scan;
    refresh = {};
    refresh.hint_id = u"H1";
    refresh.result_known = true;
    refresh.refreshed = true;
    // The usable result comes second, so it is reached just when the refresh was asked for and
    // discovery ran again. That is why parked_key can be compared with c.asked.
    script = {[] { return NoCertificate(); }, [] { return Usable(); }};
    RunOnce();
    EXPECT_EQ(Noted("card_refresh"), c.asked);
    EXPECT_EQ(parked_key == u"H1", c.asked);
    if (c.asked) {
      EXPECT_EQ(finished.Get("context").Get("card_refreshed").Dump(), "true");
    }
    // Freed here because the next case's publish would overwrite the pointer and leak the buffer.
    if (parked_.cs.rgbSerialization != nullptr) CpWipeParkedCredential(parked_);
    parked_key.clear();
  }
}

TEST_F(SmartcardTileTest, ACancelWhileTheCredentialIsParkedDiscardsItAndDoesNotArm) {
  script = {[] { return Usable(); }};
  cancel_on_publish = true;
  RunOnce();
  EXPECT_TRUE(Noted("discard"));
  EXPECT_FALSE(Noted("arm"));
  EXPECT_TRUE(Noted("finish_user_cancel"));
  EXPECT_EQ(Finished("outcome"), "\"cancelled\"");
  EXPECT_EQ(Finished("cancel_by"), "\"user_cancel\"");
  EXPECT_EQ(Finished("stage"), "\"credential\"");
  EXPECT_EQ(DiscoveryPhaseOf(u"H1"), SC_PHASE_NONE);
}

// RunOnce still requires StartSmartcardLogon to answer true. The refusal shows in the log and in
// the single "sign_in_blocked" record, with no finished record after it.
TEST_F(SmartcardTileTest, NoDiscoveryWhileABadgeLogonIsBeingJudged) {
  judged = true;
  RunOnce();
  EXPECT_EQ(discoveries, 0u);
  EXPECT_TRUE(Logged("a badge logon is being judged by Windows - not starting discovery on tile H1"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"sign_in_blocked"}));
}

// LogonUI letting the tile go ends its sign-in within a wait step: the run is
// abandoned (nothing read, parked or re-linked), and the library counts the
// thread until it has been joined.
TEST_F(SmartcardTileTest, ReleasingTheTileEndsItsSignInPromptly) {
  usb = {true, u""};  // a USB badge whose reader never comes up: the thread keeps waiting
  std::atomic<int> asks{0};
  // A copy, since the installed set is const. The other hooks still point at this fixture.
  auto h = std::make_shared<SmartcardTileHooks>(*sc_hooks_);
  h->sleep = nullptr;  // real waits
  h->usb_badge_reader = [this, &asks](const std::u16string&) {
    ++asks;
    return usb;
  };
  SetSmartcardTileHooks(h);
  // Threads of earlier tests are joined first, so the count below is this test's.
  for (int i = 0; i < 5000 && JoinEndedLibraryThreads() != 0; ++i) std::this_thread::sleep_for(1ms);
  const long objects = DllObjectCount();
  CTalvenorCredential* tile = Tile();
  ASSERT_TRUE(tile->StartSmartcardLogon());
  // The second question about the reader shows that the thread is inside its wait loop and not
  // just at its first look.
  for (int i = 0; i < 5000 && asks.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(asks.load(), 2) << "waiting for the reader";
  // While the thread runs its code the library must refuse to be unloaded.
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  const auto t0 = std::chrono::steady_clock::now();
  tile->UnAdvise();
  tile->Release();  // LogonUI lets go: only the thread holds the tile now
  for (int i = 0; i < 5000 && SmartcardThreadsRunning() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(SmartcardThreadsRunning(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(Logged("was let go while its USB reader came up - not reading"));
  EXPECT_EQ(discoveries, 0u);
  // The object count falls back once the ended thread has been joined, so the loop does the
  // joining itself instead of just waiting.
  for (int i = 0; i < 5000 && DllObjectCount() != objects; ++i) {
    JoinEndedLibraryThreads();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(DllObjectCount(), objects) << "the tile is gone and its thread joined";
}

// A step that throws (out of memory, a failing hook) ends only the sign-in's
// thread: it is logged, and the tile's slot and reference are given back.
TEST_F(SmartcardTileTest, AThrowingStepEndsOnlyItsThreadAndIsLogged) {
  // The return type has to be written out, because a lambda that just throws would be deduced as
  // returning void and would not fit the script. The exception passes through the discover hook,
  // whose lock guard releases mu on the way.
  script = {[]() -> SmartcardLogonResult { throw std::bad_alloc(); }};
  RunOnce();
  // The thread writes its last line as it ends, which may come after the run's end is seen.
  const std::string line = "TileCardSignIn: thread ended by an exception: std::bad_alloc";
  for (int i = 0; i < 2000 && ReadCpLog(logs_dir_.path()).find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_NE(ReadCpLog(logs_dir_.path()).find(line), std::string::npos);
}

TEST_F(SmartcardTileTest, AVirtualBadgeCardIsReadPackedParkedAndArmedThroughTheTile) {
  // The real discovery over a scripted PIV card in the bridge's reader.
  if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
  const talvenor::testing::Bytes cert =
      talvenor::testing::make_certificate("/CN=Ann Lee", "otherName:msUPN;UTF8:ann@example.com");
  talvenor::testing::PivCardScript card;
  card.set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
  // 0x5FC105 is the PIV data object of the authentication certificate. It comes back below as the
  // end of the container name.
  card.set_object(0x5FC105, talvenor::testing::piv_certificate_object(cert));
  platform::smartcard::FakeSmartCard pcsc;
  const std::string reader = "Talvenor Cofferon Bridge 00 00";
  pcsc.add_reader(reader);
  pcsc.insert_card(reader, talvenor::testing::piv_atr(),
                   [&](std::span<const std::uint8_t> apdu) { return card.answer(apdu); });
  platform::smartcard_csp::PivCardKeys keys(pcsc);
  platform::lsa::FakeLsa lsa(7);
  // The discovery keeps pointers to the card, key and LSA fakes, so they are declared before it
  // and outlive it.
  SmartcardDiscovery::Deps deps;
  deps.pcsc = &pcsc;
  deps.card_keys = &keys;
  deps.lsa = &lsa;
  deps.tick_ms = [this] { return now.load(); };
  deps.sleep_ms = [this](std::uint32_t ms) { now += ms; };
  deps.card_name = [](std::span<const std::uint8_t>) { return std::u16string(u"Talvenor PIV Badge"); };
  deps.pin = [] {
    return std::optional<platform::dpapi::SecretBytes>(platform::dpapi::SecretBytes(std::string("123456")));
  };
  SmartcardDiscovery discovery(deps);
  auto h = std::make_shared<SmartcardTileHooks>(*sc_hooks_);
  // These lambdas refer to locals of this test. That holds because RunOnce returns after the
  // thread has ended, and nothing calls them afterwards.
  h->discover = [&](const char16_t* filter) { return discovery.DiscoverSerialized(filter); };
  h->timing = [&] { return discovery.DiscoveryTimingSnapshot(); };
  SetSmartcardTileHooks(h);

  RunOnce();
  ASSERT_EQ(parked_key, u"H1") << WideToUtf8(LastStatus());
  EXPECT_EQ(parked_.cs.ulAuthenticationPackage, 7u);
  // The packed certificate logon names the bridge's reader and the container.
  const auto* b = parked_.cs.rgbSerialization;
  // The packed buffer is viewed as UTF-16, two bytes a unit, so its strings can be found by a
  // plain search.
  const std::u16string blob(reinterpret_cast<const char16_t*>(b), parked_.cs.cbSerialization / 2);
  EXPECT_NE(blob.find(u"Talvenor Cofferon Bridge 00 00"), std::u16string::npos);
  // This is the GUID form of the bytes A0 to AC followed by 5F C1 05. The first three groups are
  // written low byte first, which turns A0 A1 A2 A3 into a3a2a1a0.
  EXPECT_NE(blob.find(u"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105"), std::u16string::npos);
  EXPECT_TRUE(Noted("arm"));
  EXPECT_EQ(Finished("outcome"), "\"succeeded\"");
  EXPECT_NE(finished.Get("timeline").Dump().find("[\"card_probe\","), std::string::npos);
  // Card handles and contexts opened along the way must be closed again by the end of the run.
  EXPECT_EQ(pcsc.open_cards(), 0);
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

// There is one slot for the whole process. Clearing with another key leaves it alone, clearing
// with null empties it whoever holds it, and a cancel also sets the phase to none. The cancel mark
// can be taken once and by its own key, and an empty key leaves no mark.
TEST(SmartcardPhaseSlot, OneKeyAtATimeAndACancelMarkTakenOnce) {
  SetDiscoveryPhase(u"A", SC_PHASE_DISCOVERING);
  EXPECT_EQ(DiscoveryPhaseOf(u"A"), SC_PHASE_DISCOVERING);
  EXPECT_EQ(DiscoveryPhaseOf(u"B"), SC_PHASE_NONE);
  const std::u16string b = u"B";
  ClearDiscoveryPhase(&b);
  EXPECT_EQ(DiscoveryPhaseOf(u"A"), SC_PHASE_DISCOVERING);
  MarkDiscoveryCancelled(u"A");
  EXPECT_EQ(DiscoveryPhaseOf(u"A"), SC_PHASE_NONE);
  EXPECT_FALSE(TakeDiscoveryCancelled(u"B"));
  EXPECT_TRUE(TakeDiscoveryCancelled(u"A"));
  EXPECT_FALSE(TakeDiscoveryCancelled(u"A"));
  MarkDiscoveryCancelled(u"");
  EXPECT_FALSE(TakeDiscoveryCancelled(u""));
  SetDiscoveryPhase(u"C", SC_PHASE_ARMED);
  ClearDiscoveryPhase(nullptr);
  EXPECT_EQ(DiscoveryPhaseOf(u"C"), SC_PHASE_NONE);
  // A choice made in the very tick the sign-in began counts as later: 100 against 100 is true, 99
  // against 100 is false. The tile's own badge and an empty hint do not count at any tick.
  EXPECT_TRUE(AnotherBadgeChosenSince(u"X", 100, u"Y", 100));
  EXPECT_FALSE(AnotherBadgeChosenSince(u"X", 99, u"Y", 100));
  EXPECT_FALSE(AnotherBadgeChosenSince(u"Y", 200, u"Y", 100));
  EXPECT_FALSE(AnotherBadgeChosenSince(u"", 200, u"Y", 100));
}

TEST(SmartcardRemovalPolicy, TheTriggerWritesItsNineteenBytesOrFailsWithoutAListener) {
  // The process id in the folder name keeps test runs at the same time from sharing a socket path.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("cpfido-pipe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  talvenor::testing::ScopedEnv env("TALVENOR_PIPE_DIR", dir.string());
  EXPECT_EQ(TriggerRemovalPolicy(), 1);  // nobody serves it

  const std::string path = RemovalPolicyPipePath();
  // A sequenced-packet socket keeps message boundaries, so one recv returns the whole message and
  // its length can be checked.
  const int server = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(server, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating NUL.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the trigger is called, so its connect is queued even when the reader
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(server, 1), 0);
  std::vector<char> got;
  std::thread reader([&] {
    const int peer = ::accept(server, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[64];
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    if (n > 0) got.assign(buffer, buffer + n);
    ::close(peer);
  });
  EXPECT_EQ(TriggerRemovalPolicy(), 1);
  // The reader thread fills got, so the vector may be read just after this join.
  reader.join();
  ::close(server);
  // 18 characters plus the closing NUL. The string below is built up to the first NUL, so the
  // terminator is checked apart, and the size has to be asserted before either.
  ASSERT_EQ(got.size(), 19u);
  EXPECT_EQ(std::string(got.data()), "Hello, named pipe!");
  EXPECT_EQ(got.back(), '\0');
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::provider
