/*
 * Makes the calls that LogonUI makes on a sign-in tile and checks the answers: field queries,
 * selection, link clicks, serialization, the logon verdict and bitmaps. World stands for the
 * services behind the tile, turning each test's plain members into hooks and writing down the
 * calls that come back, while FakeEvents takes what the tile tells LogonUI. Serialize and
 * FreeAnswer carry a credential from the tile to its release. The tests in the wired namespace use
 * the library's default hooks and its process-wide slots instead, so their fixture has to empty
 * those slots after each test.
 */
#include "provider/talvenor_credential.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "provider/cp_decision_rules.h"
#include "platform/registry_fake.h"
#include "provider/cp_knobs.h"
#include "provider/cp_loc.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_fake.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_provider_enumeration.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;
using platform::CPFS_DISPLAY_IN_SELECTED_TILE;
using platform::CPFS_HIDDEN;
using platform::CPGSR_NO_CREDENTIAL_FINISHED;
using platform::CPGSR_NO_CREDENTIAL_NOT_FINISHED;
using platform::CPGSR_RETURN_CREDENTIAL_FINISHED;
using platform::CPSI_ERROR;
using platform::CPSI_NONE;
using platform::CPSI_WARNING;
using platform::CoTaskMemFree;
using platform::E_INVALIDARG;
using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::S_FALSE;
using platform::S_OK;

// ---- fakes ---------------------------------------------------------------------------------

class FakeEvents final : public platform::ICredentialProviderCredentialEvents {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SetFieldState(platform::ICredentialProviderCredential*, DWORD field,
                        platform::CREDENTIAL_PROVIDER_FIELD_STATE state) override {
    std::lock_guard<std::mutex> g(mu);
    states.emplace_back(field, state);
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(platform::ICredentialProviderCredential*, DWORD,
                                   platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return S_OK;
  }
  HRESULT SetFieldString(platform::ICredentialProviderCredential*, DWORD field, platform::LPCWSTR text) override {
    std::lock_guard<std::mutex> g(mu);
    // A null text is stored as an empty string, so a comparison needs no null check.
    strings.emplace_back(field, text ? text : u"");
    return S_OK;
  }
  HRESULT SetFieldCheckbox(platform::ICredentialProviderCredential*, DWORD, BOOL, platform::LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldBitmap(platform::ICredentialProviderCredential*, DWORD, platform::HBITMAP bitmap) override {
    std::lock_guard<std::mutex> g(mu);
    // Keeps the width and not the handle. The fake does not delete the bitmap, so that stays with
    // the tile, and the bitmap count in TearDown shows whether it was done.
    bitmaps.push_back(bitmap ? bitmap->width : 0);
    return S_OK;
  }
  HRESULT SetFieldComboBoxSelectedItem(platform::ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT DeleteFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT AppendFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD, platform::LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldSubmitButton(platform::ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  HRESULT OnCreatingWindow(platform::HWND*) override { return S_OK; }

  std::size_t BitmapCount() {
    std::lock_guard<std::mutex> g(mu);
    return bitmaps.size();
  }

  // Starts at 1 for the test's own hold and deletes nothing when it falls, since the fakes live on
  // the stack. A value of 1 after UnAdvise means the tile gave its reference back.
  std::atomic<ULONG> refs{1};
  // Needed because the probe thread sends bitmaps from its own thread while the test counts them.
  std::mutex mu;
  std::vector<std::pair<DWORD, platform::CREDENTIAL_PROVIDER_FIELD_STATE>> states;
  std::vector<std::pair<DWORD, std::u16string>> strings;
  std::vector<std::int32_t> bitmaps;
};

// One record as the tile sent it. The data is kept as JSON text, so comparing it whole also fixes
// the order of its members.
struct Emitted {
  int tier;
  std::string kind;
  std::u16string corr;
  std::u16string hint;
  std::string data;
};

// Everything the tile reaches, as plain state a test sets and reads.
struct World {
  std::uint64_t now = 1000000;
  // A record goes out when its tier is not above this level. At 2 both tiers used here pass, at 1
  // just tier 1.
  int level = 2;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Emitted> events;
  std::vector<std::string> calls;  // services called, in order
  std::vector<std::pair<std::string, std::u16string>> dumps;
  ConnectRecord connect;
  bool hints_received = true;
  bool roster_ready = true;
  std::uint64_t roster_tick = 500;
  bool mechanical = false;
  // Answered when the tile asks with want set. Otherwise the hook returns an empty decision,
  // whatever stands here.
  AutoConnectDecision auto_connect{"started", {}};
  bool judged = false;
  // Key of the tile whose login is armed, empty when none is. The tile clears it through the same
  // hook that sets it.
  std::u16string armed;
  bool nominated = false;
  // A one-time slot, like parked_card below: a claim hands the result out and empties it, so the
  // next serialization finds nothing.
  std::optional<TileAadResult> parked_aad;
  std::optional<SmartcardLogonResult> parked_card;
  // The ceremony's id and the milliseconds since it began. An empty id means there is no ceremony,
  // and the records then carry a null time.
  std::pair<std::u16string, std::uint64_t> corr{u"", 0};
  CpLogonMethod method = CpLogonMethod::EntraFido;
  bool auto_start = true;
  bool auto_connect_on = true;
  std::uint32_t tile_art = 0;
  TileProbeKnobs probe;
  // When set, it is asked instead of probe, and on whichever thread the tile reads its settings.
  // The probe tests use that to stop the animation thread at a chosen point.
  std::function<TileProbeKnobs()> probe_source;
  std::uint64_t probe_stop_wait_ms = 3000;
  int aad_phase = 0;
  int card_phase = 0;
  bool aad_owned = false;
  bool failed_recently = false;
  bool start_result = true;
  std::vector<std::tuple<std::u16string, std::string, std::u16string, std::u16string, std::u16string, std::u16string>>
      identities;
  LegacyAuthOutcome legacy;
  // Atomic because a tile can be destroyed on its probe thread while the test thread watches for
  // it.
  std::atomic<int> released_objects{0};

  void Call(std::string what) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(what));
  }
  // Compares whole entries, so options such as ":start" have to be part of the text asked for.
  bool Called(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> k;
    for (const auto& e : events) k.push_back(e.kind);
    return k;
  }
  // Returns the first record of that kind, which is why tests clear events between steps. The
  // pointer leads into the vector and does not survive a clear or a new record.
  const Emitted* Event(const std::string& kind) {
    for (const auto& e : events) {
      if (e.kind == kind) return &e;
    }
    return nullptr;
  }

  // The hooks capture this World, so it has to outlive every tile and thread made with them.
  std::shared_ptr<const CredentialHooks> Hooks() {
    auto h = std::make_shared<CredentialHooks>();
    h->tick_ms = [this] { return now; };
    h->log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(line);
    };
    h->event_enabled = [this](int tier) { return level >= tier; };
    h->emit = [this](int tier, std::string_view kind, std::u16string_view c, std::u16string_view hint, CpJson data) {
      std::lock_guard<std::mutex> g(mu);
      events.push_back({tier, std::string(kind), std::u16string(c), std::u16string(hint), data.Dump()});
    };
    h->request_dump = [this](std::string_view trigger, std::u16string_view c) {
      dumps.emplace_back(std::string(trigger), std::u16string(c));
    };
    h->object_new = [] { return 7; };
    h->object_released = [this](std::int32_t) { ++released_objects; };
    h->connect_state = [this] { return connect; };
    h->request_connect = [this](const std::u16string&, std::uint32_t, bool start, bool relink) {
      Call(std::string("request_connect") + (start ? ":start" : "") + (relink ? ":relink" : ""));
      return true;
    };
    h->request_disconnect = [this](const std::u16string&) {
      Call("request_disconnect");
      return true;
    };
    h->cancel_connect = [this] { Call("cancel_connect"); };
    h->hints_received = [this] { return hints_received; };
    h->roster_login_ready = [this](const std::u16string&) { return std::make_pair(roster_ready, roster_tick); };
    h->report_badge_identity = [this](const std::u16string& hint, std::string_view kind, const std::u16string& upn,
                                      const std::u16string& cn, const std::u16string& container,
                                      const std::u16string& sid) {
      identities.emplace_back(hint, std::string(kind), upn, cn, container, sid);
    };
    h->note_selected = [this](const std::u16string&, const void*) { Call("note_selected"); };
    h->selection_mechanical = [this] { return mechanical; };
    h->since_enumeration_ms = [] { return std::int64_t{420}; };
    h->note_deselected = [this](const std::u16string&, const void*) { Call("note_deselected"); };
    // Writes down how the tile asked as well as what it got, for example
    // "auto_connect:want:record".
    h->auto_connect_on_selection = [this](const std::u16string&, bool want, bool, bool record) {
      Call(std::string("auto_connect") + (want ? ":want" : "") + (record ? ":record" : ""));
      return want ? auto_connect : AutoConnectDecision{};
    };
    h->drop_pending_selection = [this](const std::u16string&, bool connected) {
      Call(std::string("drop_pending") + (connected ? ":connected" : ""));
    };
    h->ceremony_retry_restart = [this](const std::u16string&) { Call("retry_restart"); };
    h->queue_connect_after_release = [this](const std::u16string&) { Call("queue_after_release"); };
    h->note_logon_submitted = [this] { Call("submitted"); };
    h->take_logon_submitted = [this] { Call("take_submitted"); };
    h->logon_being_judged = [this] { return judged; };
    h->user_cancel = [this](const std::u16string&) { Call("user_cancel"); };
    h->arm_login = [this](const std::u16string& key) { armed = key; };
    h->armed_login_key = [this] { return armed; };
    h->auto_logon_nominated = [this](const std::u16string&) { return nominated; };
    // The buffer goes to the claimer along with the result and is the claimer's to free. Resetting
    // the slot leaves a single owner for it.
    h->claim_aad = [this](const std::u16string&, TileAadResult* out) {
      if (!parked_aad) return false;
      *out = *parked_aad;
      parked_aad.reset();
      return true;
    };
    h->claim_smartcard = [this](const std::u16string&, SmartcardLogonResult* out) {
      if (!parked_card) return false;
      *out = *parked_card;
      parked_card.reset();
      return true;
    };
    h->note_sign_in_trigger = [this](const std::u16string&, const char* kind, const char* by, bool preempted) {
      Call(std::string("trigger:") + kind + ":" + by + (preempted ? ":preempted" : ""));
    };
    h->current_ceremony_corr = [this](const std::u16string&, std::uint64_t) { return corr; };
    h->logon_method = [this] { return method; };
    h->aad_fido_auto_start = [this] { return auto_start; };
    h->auto_connect_on_select = [this] { return auto_connect_on; };
    h->tile_art = [this] { return tile_art; };
    h->tile_probe = [this] { return probe_source ? probe_source() : probe; };
    h->probe_stop_wait_ms = [this] { return probe_stop_wait_ms; };
    h->aad_phase_for = [this](const std::u16string&) { return aad_phase; };
    h->aad_owned_by = [this](const std::u16string&) { return aad_owned; };
    h->aad_in_flight = [this] { return aad_phase != 0; };
    h->cancel_aad = [this](const char* reason) { Call(std::string("cancel_aad:") + reason); };
    h->aad_failed_recently = [this](const std::u16string&, std::uint64_t) { return failed_recently; };
    h->clear_aad_failure = [this](const std::u16string&) { Call("clear_failure"); };
    h->discovery_phase_of = [this](const std::u16string&) { return card_phase; };
    h->clear_discovery_phase = [this](const std::u16string&) { Call("clear_discovery_phase"); };
    h->trigger_removal_policy = [this] {
      Call("removal_policy");
      return 1;
    };
    // Notes the settle delay as it stands at the moment of the call. That is how the tests tell a
    // click, with 0, from an automatic start, with 100.
    h->start_fido = [this](CTalvenorCredential& tile, bool preempt) {
      Call(std::string("start_fido") + (preempt ? ":preempt" : "") + ":settle=" +
           std::to_string(tile.settle_delay_ms_.load()));
      return start_result;
    };
    h->start_smartcard = [this](CTalvenorCredential&) {
      Call("start_smartcard");
      return start_result;
    };
    h->remember_fido_provider = [this] { Call("remember_fido"); };
    // Reports progress once before answering, so the tile's progress path is used too. The
    // password is built anew from its view and not taken out of legacy, which leaves legacy able
    // to answer again.
    h->legacy_authenticate = [this](const std::u16string&, std::u16string_view, std::uint32_t,
                                    const std::function<void(std::int32_t, const std::u16string&)>& progress) {
      if (progress) progress(1, u"Touch now");
      LegacyAuthOutcome out;
      out.ok = legacy.ok;
      out.domain = legacy.domain;
      out.user = legacy.user;
      out.password = SecretWide(legacy.password.view());
      out.error = legacy.error;
      return out;
    };
    // The fixed 9 has no meaning beyond these tests. The legacy test looks for it in the packed
    // credential.
    h->negotiate_package = [](ULONG* package) {
      *package = 9;
      return S_OK;
    };
    return h;
  }
};

// A tile that LogonUI holds one reference to; released at scope end.
struct TileRef {
  CTalvenorCredential* tile = nullptr;
  // Takes over the reference the tile was created with and adds none. The tile can outlive this
  // object when a thread still holds its own reference.
  explicit TileRef(CTalvenorCredential* t) : tile(t) {}
  ~TileRef() {
    if (tile) tile->Release();
  }
  CTalvenorCredential* operator->() const { return tile; }
};

// Tiles are made with the hooks of world and checked for leaks of bitmaps and task memory at the
// end. Each test must have released its tiles, texts and credential buffers by then.
class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare English wording, so the language is set instead of taken from the machine.
    CpLocSetDurerLanguage(u"en");
    live_dibs_ = platform::dib_live_count();
    live_mem_ = platform::co_task_mem_live_count();
  }
  void TearDown() override {
    EXPECT_EQ(platform::dib_live_count(), live_dibs_);
    EXPECT_EQ(platform::co_task_mem_live_count(), live_mem_);
  }

  // Returns the tile with one reference, which the caller wraps in a TileRef or releases by hand.
  // A null display, label or action is passed on as it is, so that the tile's own defaults can be
  // tested.
  CTalvenorCredential* Hint(const char16_t* hint_id = u"H1", const char16_t* action = u"connect",
                            const char16_t* label = u"Connect this badge", const char16_t* display = u"Ann") {
    auto* tile = new CTalvenorCredential(world.Hooks());
    EXPECT_EQ(tile->InitializeHint(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, hint_id,
                                   display, u"sub", label, action, 42, u"S-1-5-21-9"),
              S_OK);
    return tile;
  }
  // The same Initialize makes two kinds of tile. With a SID the tile is a "vault" with the SID as
  // its key; without one it is a "placeholder" keyed by its container.
  CTalvenorCredential* Placeholder(const char16_t* sid = u"") {
    auto* tile = new CTalvenorCredential(world.Hooks());
    EXPECT_EQ(tile->Initialize(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, u"Name",
                               u"Second", u"container-1", sid),
              S_OK);
    return tile;
  }
  // Copies the text and frees the tile's allocation, so tests can compare strings without counting
  // memory themselves.
  static std::u16string String(CTalvenorCredential* tile, DWORD field) {
    platform::LPWSTR text = nullptr;
    EXPECT_EQ(tile->GetStringValue(field, &text), S_OK);
    std::u16string out = text ? text : u"";
    CoTaskMemFree(text);
    return out;
  }
  static platform::CREDENTIAL_PROVIDER_FIELD_STATE State(CTalvenorCredential* tile, DWORD field) {
    platform::CREDENTIAL_PROVIDER_FIELD_STATE s{};
    platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i{};
    EXPECT_EQ(tile->GetFieldState(field, &s, &i), S_OK);
    return s;
  }

  World world;
  long live_dibs_ = 0;
  long live_mem_ = 0;
};

// ---- the tile: initialisation, queries, status and link -------------------------------------

TEST_F(CredentialTest, HintTileFieldsKindsAndKeys) {
  // Initialisation without a hint id fails, yet the object exists and its reference still has to
  // be released.
  auto* bad = new CTalvenorCredential(world.Hooks());
  EXPECT_EQ(bad->InitializeHint(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, u"",
                                u"x", nullptr, nullptr, nullptr, 0, nullptr),
            E_INVALIDARG);
  bad->Release();

  // Null inputs fall back: the name becomes "Talvenor badge" and the action "connect". The link
  // has no fallback and stays hidden.
  TileRef tile(Hint(u"H1", nullptr, nullptr, nullptr));
  EXPECT_EQ(String(tile.tile, CPFID_USERNAME), u"Talvenor badge");
  EXPECT_EQ(State(tile.tile, CPFID_SUBMIT), CPFS_HIDDEN);
  EXPECT_EQ(State(tile.tile, CPFID_COMMAND_LINK), CPFS_HIDDEN);  // no label, no link
  EXPECT_EQ(State(tile.tile, CPFID_STATUS), CPFS_DISPLAY_IN_SELECTED_TILE);
  EXPECT_EQ(tile->SnapshotHint().action, u"connect");
  EXPECT_EQ(tile->KindName(), "hint");
  EXPECT_EQ(tile->TileKey(), u"H1");

  TileRef vault(Placeholder(u"S-1-5-21-1"));
  TileRef plain(Placeholder());
  EXPECT_EQ(vault->KindName(), "vault");
  EXPECT_EQ(vault->TileKey(), u"S-1-5-21-1");
  EXPECT_EQ(plain->KindName(), "placeholder");
  EXPECT_EQ(plain->TileKey(), u"container-1");
  EXPECT_EQ(String(plain.tile, CPFID_SUBMIT), u"Login");
  EXPECT_FALSE(plain->SnapshotHint().is_hint);
  // Serial numbers rise in the order of creation, and this tile was made before the vault tile.
  EXPECT_LT(tile->SerialNumber(), vault->SerialNumber());
}

// Inputs far beyond any buffer must be cut where a fixed size applies and kept whole elsewhere.
TEST_F(CredentialTest, OverlongAndMissingInputs) {
  const std::u16string long_id(5000, u'h');
  const std::u16string long_text(70000, u'x');
  auto* tile = new CTalvenorCredential(world.Hooks());
  ASSERT_EQ(tile->InitializeHint(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs,
                                 long_id.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(),
                                 long_text.c_str(), 0xFFFFFFFFu, long_text.c_str()),
            S_OK);
  // The snapshot is cut to its fixed sizes, while the displayed name keeps all 70000 characters
  // and the tile key all 5000.
  const HintSnapshot snap = tile->SnapshotHint();
  EXPECT_EQ(snap.hint_id.size(), CRED_HINT_ID_CHARS);
  EXPECT_EQ(snap.action.size(), CRED_ACTION_CHARS);
  EXPECT_EQ(String(tile, CPFID_USERNAME).size(), long_text.size());
  tile->ShowStatus(long_text.c_str(), 10);
  BOOL a = 0;
  tile->SetSelected(&a);
  tile->CommandLinkClicked(CPFID_COMMAND_LINK);
  // Status, selection and click have each been given the long texts by now. The log lines must
  // still stay below 1024 characters.
  for (const auto& line : world.logs) EXPECT_LT(line.size(), 1024u);
  // All nulls clear the display text but leave the id, since the id is what the tile is known by.
  tile->UpdateFromHint(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(tile->TileKey(), long_id);  // an empty id never replaces the hint
  EXPECT_EQ(String(tile, CPFID_USERNAME), u"");
  tile->Release();

  auto* plain = new CTalvenorCredential(world.Hooks());
  // Missing field tables are refused. The tile still has to take the calls below without them.
  EXPECT_EQ(plain->Initialize(platform::CPUS_LOGON, nullptr, nullptr, u"a", u"b", u"c", nullptr), E_INVALIDARG);
  plain->UpdateFromHint(u"H", u"d", u"s", u"l", u"fido", 1, u"");  // a placeholder ignores hint updates
  EXPECT_FALSE(plain->SnapshotHint().is_hint);
  plain->ShowStatus(u"only for hint tiles", 0);
  EXPECT_EQ(String(plain, CPFID_STATUS), u"");
  plain->Release();
}

TEST_F(CredentialTest, QueriesOutsideTheFieldsAndRefusedSlots) {
  TileRef tile(Hint());
  platform::CREDENTIAL_PROVIDER_FIELD_STATE s{};
  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i{};
  // An index outside the fields is answered with S_OK, as hidden here and as an empty string
  // below. A null out pointer is what counts as an error.
  EXPECT_EQ(tile->GetFieldState(6, &s, &i), S_OK);
  EXPECT_EQ(s, CPFS_HIDDEN);
  EXPECT_EQ(tile->GetFieldState(1, nullptr, &i), E_INVALIDARG);
  EXPECT_EQ(String(tile.tile, 9), u"");
  EXPECT_EQ(tile->GetStringValue(1, nullptr), E_INVALIDARG);
  DWORD adjacent = 0;
  EXPECT_EQ(tile->GetSubmitButtonValue(CPFID_SUBMIT, &adjacent), S_OK);
  EXPECT_EQ(adjacent, CPFID_USERNAME_INFO);
  EXPECT_EQ(tile->GetSubmitButtonValue(CPFID_STATUS, &adjacent), E_INVALIDARG);
  // Starts as a non-null value, so the check shows that the tile writes null itself along with
  // S_FALSE.
  platform::LPWSTR sid = reinterpret_cast<platform::LPWSTR>(1);
  EXPECT_EQ(tile->GetUserSid(&sid), S_FALSE);
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(tile->SetStringValue(CPFID_USERNAME, u"x"), E_INVALIDARG);
  EXPECT_EQ(tile->GetCheckboxValue(0, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(tile->SetComboBoxSelectedValue(0, 0), E_NOTIMPL);
  void* out = nullptr;
  EXPECT_EQ(tile->QueryInterface(platform::IID_ICredentialProviderCredential2, &out), E_NOINTERFACE);
  EXPECT_EQ(tile->QueryInterface(platform::IID_ICredentialProviderCredential, &out), S_OK);
  // Returns the reference that the successful QueryInterface added. The TileRef still holds its
  // own.
  tile->Release();
}

TEST_F(CredentialTest, StatusLineFollowsConnectRecordUnlessHeldOrCeremonyRuns) {
  TileRef tile(Hint());
  world.connect.pending = true;
  world.connect.hint_id = u"H1";
  world.connect.message = u"Connecting…";
  EXPECT_EQ(String(tile.tile, CPFID_STATUS), u"Connecting…");

  // Holds the text for 500 ms against the connect record. The hold is over at exactly 500 ms, not
  // one later, as the move of now below shows.
  tile->ShowStatus(u"held text", 500);
  world.connect.message = u"agent says";
  EXPECT_EQ(String(tile.tile, CPFID_STATUS), u"held text");
  world.now += 500;
  EXPECT_EQ(String(tile.tile, CPFID_STATUS), u"agent says");

  // A non-zero generation means a FIDO ceremony is running. The status line then belongs to the
  // ceremony, so "later" is ignored and the last text stays.
  tile->running_fido_generation_.store(3);
  world.connect.message = u"later";
  EXPECT_EQ(String(tile.tile, CPFID_STATUS), u"agent says");
  tile->running_fido_generation_.store(0);
  // A record about another badge gives this tile an empty line, not the text it showed before.
  world.connect.hint_id = u"OTHER";
  EXPECT_EQ(String(tile.tile, CPFID_STATUS), u"");
}

TEST_F(CredentialTest, LinkLabelFollowsSignInPhase) {
  TileRef tile(Hint(u"H1", u"fido", u"Login with Badge"));
  FakeEvents events;
  tile->Advise(&events);
  struct Row {
    int aad;
    int card;
    std::u16string label;
  };
  // Each row is a FIDO phase, a card phase and the label they give together. The two phases number
  // their steps apart: "Try again" comes from FIDO phase 4 but from card phase 5. With both at 0
  // the hint's own label returns.
  for (const Row& row : {Row{1, 0, u"Cancel"}, Row{0, 0, u"Login with Badge"}, Row{4, 0, u"Try again"},
                         Row{3, 2, u"Cancel"}, Row{6, 0, u"Cancel"}, Row{0, 5, u"Try again"}}) {
    world.aad_phase = row.aad;
    world.card_phase = row.card;
    tile->RefreshLink();
    EXPECT_EQ(String(tile.tile, CPFID_COMMAND_LINK), row.label) << row.aad << "/" << row.card;
    EXPECT_EQ(State(tile.tile, CPFID_COMMAND_LINK), CPFS_DISPLAY_IN_SELECTED_TILE);
  }
  // A hint without a label hides the link once the phase ends, and says so.
  tile->UpdateFromHint(u"H1", u"Ann", u"sub", u"", u"fido", 42, u"");
  world.aad_phase = world.card_phase = 0;
  // With no label to go back to, the link has to disappear, and LogonUI must be told so or it
  // would keep showing "Try again".
  tile->RefreshLink();
  EXPECT_EQ(State(tile.tile, CPFID_COMMAND_LINK), CPFS_HIDDEN);
  EXPECT_EQ(events.states.back(), std::make_pair(DWORD{CPFID_COMMAND_LINK}, CPFS_HIDDEN));
  tile->UnAdvise();
  EXPECT_EQ(events.refs.load(), 1u);
}

TEST_F(CredentialTest, UpdateFromHintTellsLogonUiOnlyWhatChanged) {
  TileRef tile(Hint());
  FakeEvents events;
  tile->Advise(&events);
  // Subtitle, action, seed and SID all differ from what the tile was made with. Just the subtitle
  // is a text LogonUI shows, so one string call is expected.
  tile->UpdateFromHint(u"H1", u"Ann", u"sub2", u"Connect this badge", u"fido", 43, u"");
  ASSERT_EQ(events.strings.size(), 1u);
  EXPECT_EQ(events.strings[0], std::make_pair(DWORD{CPFID_USERNAME_INFO}, std::u16string(u"sub2")));
  EXPECT_EQ(tile->SnapshotHint().action, u"fido");
  // An empty SID replaces the earlier one, unlike an empty hint id, which would be ignored.
  EXPECT_EQ(tile->HintSid(), u"");
  tile->UnAdvise();
}

TEST_F(CredentialTest, UnAdviseCancelsThisTilesCeremony) {
  TileRef tile(Hint());
  FakeEvents events;
  tile->Advise(&events);
  // Stands in for a running ceremony without starting one. LogonUI has stopped listening once it
  // unadvises, so the tile must cancel what it runs and drop the events reference.
  tile->running_fido_generation_.store(2);
  tile->UnAdvise();
  EXPECT_TRUE(world.Called("cancel_aad:logonui_unadvise"));
  EXPECT_FALSE(tile->IsAdvised());
  EXPECT_EQ(events.refs.load(), 1u);
}

// ---- selection and the command link ---------------------------------------------------------------

TEST_F(CredentialTest, SelectionOfATileRecordsWhoSelectedIt) {
  {
    // A selection LogonUI made by itself must not start a sign-in or count as the user's trigger.
    // The out flag is set to 0 in any case, so the test enters with 1 to see it change.
    TileRef tile(Hint(u"H1", u"fido", u"Login with Badge"));
    world.mechanical = true;
    BOOL auto_logon = 1;
    EXPECT_EQ(tile->SetSelected(&auto_logon), S_OK);
    EXPECT_EQ(auto_logon, 0);
    EXPECT_TRUE(world.Logged("SetSelected: connected tile selected mechanically - not auto-starting"));
    EXPECT_FALSE(world.Called("trigger:tile_select_connected:user"));
    EXPECT_TRUE(tile->IsSelected());
    const Emitted* e = world.Event("tile_selected");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hint, u"H1");
    // The whole record is compared, so a renamed, added or moved member fails here.
    EXPECT_EQ(e->data,
              R"({"tile":{"kind":"hint","hint_id":"H1"},"index":null,"by":"logonui","since_enumeration_ms":420,)"
              R"("auto_connect":"not_applicable","skip_reason":null})");
  }
  // Event returns the first match, so the earlier "tile_selected" has to go before the next block
  // looks for its own.
  world.events.clear();
  {
    // The user's own choice of an unconnected badge asks for a connect. The answer, here "skipped"
    // because "disabled", must reach the record unchanged.
    TileRef tile(Hint(u"H2", u"connect"));
    world.mechanical = false;
    world.auto_connect = {"skipped", "disabled"};
    BOOL auto_logon = 1;
    tile->SetSelected(&auto_logon);
    EXPECT_TRUE(world.Called("trigger:tile_select:user"));
    EXPECT_TRUE(world.Called("auto_connect:want:record"));
    EXPECT_NE(world.Event("tile_selected")->data.find(R"("by":"user")"), std::string::npos);
    EXPECT_NE(world.Event("tile_selected")->data.find(R"("auto_connect":"skipped","skip_reason":"disabled")"),
              std::string::npos);
  }
  world.events.clear();
  {
    // A placeholder has no hint id, so the record leaves that member out and not empty, and
    // auto-connect does not apply.
    TileRef tile(Placeholder());
    BOOL auto_logon = 1;
    tile->SetSelected(&auto_logon);
    EXPECT_EQ(auto_logon, 0);
    const Emitted* e = world.Event("tile_selected");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->hint, u"");
    EXPECT_NE(e->data.find(R"("tile":{"kind":"placeholder"},)"), std::string::npos);
    EXPECT_NE(e->data.find(R"("auto_connect":"not_applicable","skip_reason":null)"), std::string::npos);
  }
}

TEST_F(CredentialTest, DeselectionCancelsCeremonyAndConnectInFlight) {
  // A tile that offers to disconnect has a connected badge, which is what ":connected" reports in
  // the call checked below.
  TileRef tile(Hint(u"H1", u"disconnect", u"Disconnect"));
  BOOL auto_logon = 0;
  tile->SetSelected(&auto_logon);
  // A ceremony and a connect for this hint are both under way, so leaving the tile has to stop
  // each of them and say so in the record.
  world.aad_owned = true;
  world.connect.pending = true;
  world.connect.hint_id = u"H1";
  EXPECT_EQ(tile->SetDeselected(), S_OK);
  EXPECT_TRUE(world.Called("drop_pending:connected"));
  EXPECT_TRUE(world.Called("cancel_aad:user_deselect"));
  EXPECT_TRUE(world.Called("cancel_connect"));
  EXPECT_FALSE(tile->IsSelected());
  const Emitted* e = world.Event("tile_deselected");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->data.find(R"("during_ceremony":true,"released_badge":true)"), std::string::npos);
}

TEST_F(CredentialTest, CommandLinkDecisions) {
  struct Row {
    const char* name;
    const char16_t* action;
    CpLogonMethod method;
    int aad_phase;
    bool judged;
    bool roster_ready;
    bool release_in_flight;
    std::string expect;     // a service call that must happen
    std::string forbidden;  // one that must not
  };
  // One row per decision the link can lead to. The "Disconnect" row is capitalised to show that
  // the action is matched without regard to case. In "not on slot" the badge is known but not
  // ready, so a click connects first; with a release in flight the connect is queued until that is
  // over.
  const Row rows[] = {
      {"connect", u"connect", CpLogonMethod::EntraFido, 0, false, true, false, "request_connect:start", "start_fido"},
      {"disconnect", u"Disconnect", CpLogonMethod::EntraFido, 0, false, true, false, "request_disconnect",
       "request_connect:start"},
      {"fido", u"fido", CpLogonMethod::EntraFido, 0, false, true, false, "start_fido:preempt:settle=0",
       "request_connect:start"},
      {"piv", u"fido", CpLogonMethod::PivSmartcard, 0, false, true, false, "start_smartcard", "start_fido"},
      {"not on slot", u"fido", CpLogonMethod::EntraFido, 0, false, false, false, "request_connect:start",
       "start_fido:preempt:settle=0"},
      {"release in flight", u"fido", CpLogonMethod::EntraFido, 0, false, true, true, "queue_after_release",
       "request_connect:start"},
      {"cancel", u"fido", CpLogonMethod::EntraFido, 2, false, true, false, "user_cancel", "start_fido"},
      {"judged", u"fido", CpLogonMethod::EntraFido, 0, true, true, false, "", "start_fido"},
      {"no method", u"fido", CpLogonMethod::None, 0, false, true, false, "", "start_fido"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.calls.clear();
    world.events.clear();
    world.method = row.method;
    world.aad_phase = row.aad_phase;
    world.judged = row.judged;
    world.roster_ready = row.roster_ready;
    // Cleared for each row, so that the pending release of one row does not decide the next.
    world.connect = {};
    if (row.release_in_flight) {
      world.connect.pending = true;
      world.connect.is_disconnect = true;
      world.connect.hint_id = u"H1";
    }
    TileRef tile(Hint(u"H1", row.action, u"Link"));
    EXPECT_EQ(tile->CommandLinkClicked(CPFID_COMMAND_LINK), S_OK);
    // An empty expectation marks a click that is refused: a logon is being judged, or no sign-in
    // method is set.
    if (!row.expect.empty()) {
      EXPECT_TRUE(world.Called(row.expect));
    }
    EXPECT_FALSE(world.Called(row.forbidden));
    // The click itself is recorded first in every row, the refused ones included.
    ASSERT_FALSE(world.events.empty());
    EXPECT_EQ(world.events.front().kind, "command_link");
    if (row.aad_phase == 2) {
      EXPECT_TRUE(world.Logged("SmartcardLogon[ui]: Badge sign-in cancelled."));
    }
  }
  // Put back so that the last two checks fail for their own reasons: a placeholder has no link,
  // and the status field is not one.
  world.aad_phase = 0;
  world.judged = false;
  TileRef plain(Placeholder());
  EXPECT_EQ(plain->CommandLinkClicked(CPFID_COMMAND_LINK), E_NOTIMPL);
  TileRef tile(Hint());
  EXPECT_EQ(tile->CommandLinkClicked(CPFID_STATUS), E_NOTIMPL);
}

TEST_F(CredentialTest, AutoStartAnswers) {
  TileRef tile(Hint(u"H1", u"fido", u"Login"));
  world.method = CpLogonMethod::EntraFido;
  // Nobody has selected the tile yet, so the start is put off and not refused. After SetSelected
  // the same call starts.
  EXPECT_EQ(tile->AutoStartSignIn(false), CRED_AUTOSTART_DEFERRED);
  BOOL a = 0;
  tile->SetSelected(&a);
  EXPECT_EQ(tile->AutoStartSignIn(false), CRED_AUTOSTART_STARTED);
  // An automatic start waits 100 ms for the badge to settle, where the click in the table above
  // used 0.
  EXPECT_TRUE(world.Called("start_fido:settle=100"));
  world.start_result = false;
  EXPECT_EQ(tile->AutoStartSignIn(false), CRED_AUTOSTART_FAILED);
  // With the card method an unasked start does not apply, which is decided before start_result is
  // looked at. The same call with true does start.
  world.method = CpLogonMethod::PivSmartcard;
  EXPECT_EQ(tile->AutoStartSignIn(false), CRED_AUTOSTART_NOT_APPLICABLE);  // nobody asked
  world.start_result = true;
  EXPECT_EQ(tile->AutoStartSignIn(true), CRED_AUTOSTART_STARTED);
  // With auto-start switched off even an explicit request gets nothing.
  world.auto_start = false;
  EXPECT_EQ(tile->AutoStartSignIn(true), CRED_AUTOSTART_NOT_APPLICABLE);
  TileRef plain(Placeholder());
  EXPECT_EQ(plain->AutoStartSignIn(true), CRED_AUTOSTART_NOT_APPLICABLE);
}

// ---- serialization and the logon result ------------------------------------------------------------

struct Answer {
  // What one serialization call returned. After a finished answer cs owns the credential buffer,
  // and a copy of this struct shares the pointer, so it goes to FreeAnswer once.
  platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response{};
  platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
  std::u16string text;
  platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
  HRESULT hr = S_OK;
};

// Frees the status text after copying it, but leaves the credential in cs for the caller, as
// LogonUI would own it.
Answer Serialize(CTalvenorCredential* tile) {
  Answer a;
  // LogonUI's out parameter may hold anything on entry: never freed, never read.
  auto text = reinterpret_cast<platform::LPWSTR>(std::uintptr_t{0xDEAD0});
  a.hr = tile->GetSerialization(&a.response, &a.cs, &text, &a.icon);
  a.text = text ? text : u"";
  CoTaskMemFree(text);
  return a;
}

// Overwrites the credential before giving the memory back. Emptying cs afterwards lets a second
// call find nothing to free.
void FreeAnswer(Answer& a) {
  if (a.cs.rgbSerialization) {
    platform::SecureZeroMemory(a.cs.rgbSerialization, a.cs.cbSerialization);
    CoTaskMemFree(a.cs.rgbSerialization);
  }
  a.cs = {};
}

// Comes from the task allocator because that is where the receiving side frees it. The filling is
// not zero, so the buffer cannot pass for an untouched one.
BYTE* Buffer(ULONG size) {
  auto* b = static_cast<BYTE*>(platform::CoTaskMemAlloc(size));
  std::memset(b, 0xAB, size);
  return b;
}

TEST_F(CredentialTest, SerializationOfAParkedFidoCredential) {
  TileRef tile(Hint(u"H1", u"fido", u"Login"));
  world.corr = {u"{CORR}", 1234};
  TileAadResult ok;
  ok.hr = S_OK;
  ok.package = 4;
  ok.package_found = true;
  ok.size = 32;
  ok.buffer = Buffer(32);
  ok.sid = u"S-1-12-1-5";
  // Copies the struct but not the bytes. The one buffer goes from this slot through the tile into
  // a.cs, and FreeAnswer below frees it.
  world.parked_aad = ok;
  world.armed = u"H1";
  Answer a = Serialize(tile.tile);
  EXPECT_EQ(a.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(a.cs.ulAuthenticationPackage, 4u);
  EXPECT_EQ(a.cs.cbSerialization, 32u);
  EXPECT_TRUE(a.cs.clsidCredentialProvider == CLSID_TalvenorProvider);
  // Handing the credential over disarms the login, so the tile is not asked for it a second time.
  EXPECT_EQ(world.armed, u"");
  EXPECT_TRUE(world.Called("submitted"));
  // The order matters to whoever reads the records: the ceremony is marked as collected before the
  // serialization reports its result.
  ASSERT_EQ(world.Kinds(), (std::vector<std::string>{"ceremony_phase", "serialization"}));
  EXPECT_EQ(world.events[0].corr, u"{CORR}");
  // The time is the second half of world.corr, and both records carry the first half so that they
  // can be joined.
  EXPECT_EQ(world.events[0].data, R"({"phase":"collected","t_ms":1234,"hr":0})");
  EXPECT_EQ(world.events[1].corr, u"{CORR}");
  EXPECT_NE(world.events[1].data.find(R"("result":"finished","reason":"aad_credential","hr":0)"), std::string::npos);
  FreeAnswer(a);

  // ReportResult of that credential reports the FIDO identity and no text.
  platform::LPWSTR text = nullptr;
  // Starts as an error, so the check shows that a successful verdict resets the icon.
  platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
  EXPECT_EQ(tile->ReportResult(0, 0, &text, &icon), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(icon, CPSI_NONE);
  ASSERT_EQ(world.identities.size(), 1u);
  // The tuple holds hint, kind, upn, cn, container and SID in that order, so 1 is the kind and 5
  // the SID.
  EXPECT_EQ(std::get<1>(world.identities[0]), "fido");
  EXPECT_EQ(std::get<5>(world.identities[0]), u"S-1-12-1-5");
  EXPECT_TRUE(world.Called("removal_policy"));
}

TEST_F(CredentialTest, SerializationRules) {
  // A failed FIDO result; the slot is empty afterwards, so the next answer is that of any hint tile.
  {
    // The parked failure is answered once with its own text. The second call finds the slot empty
    // and falls through to the advice for an unconnected badge.
    TileRef tile(Hint(u"H1", u"fido", u"Login"));
    TileAadResult bad;
    bad.hr = static_cast<HRESULT>(0x800703E3u);
    world.parked_aad = bad;
    Answer a = Serialize(tile.tile);
    EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(a.text, u"Badge sign-in did not complete. Touch the Badge and try again.");
    EXPECT_EQ(a.icon, CPSI_ERROR);
    ASSERT_EQ(world.dumps.size(), 1u);
    EXPECT_EQ(world.dumps[0].first, "serialization_error");
    // 0x800703E3 appears as 2147943395 because the record writes an HRESULT as an unsigned number.
    EXPECT_NE(world.Event("serialization")->data.find(R"("no_credential","reason":"aad_incomplete","hr":2147943395)"),
              std::string::npos);
    world.events.clear();
    Answer b = Serialize(tile.tile);
    EXPECT_EQ(b.text, u"Click \"Connect this badge\" first.");
    EXPECT_EQ(b.icon, CPSI_WARNING);
    // No attempt was made this time, so there is no status to give and hr is null, not 0.
    EXPECT_NE(world.Event("serialization")->data.find(R"("not_finished","reason":"hint_not_connected","hr":null)"),
              std::string::npos);
  }
  // A parked smart-card result is submitted as it stands; a failed one shows its reason.
  world.method = CpLogonMethod::PivSmartcard;
  {
    TileRef tile(Hint(u"H1", u"fido", u"Login"));
    SmartcardLogonResult card;
    card.hr = S_OK;
    card.authPackage = 5;
    card.serializationSize = 16;
    card.serialization = Buffer(16);
    card.upn = u"ann@example.test";
    card.displayName = u"Ann";
    card.container = u"ctr";
    world.parked_card = card;
    Answer a = Serialize(tile.tile);
    EXPECT_EQ(a.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(world.Called("clear_discovery_phase"));
    // The hook gave no ceremony id here, so the record goes out with an empty one instead of being
    // dropped.
    EXPECT_EQ(world.Event("serialization")->corr, u"");
    FreeAnswer(a);
    // Wrong PIN after a smart-card credential: the PIN-refused text as a warning; no identity for a failure.
    platform::LPWSTR text = nullptr;
    platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    // The main status alone would read as a bad password. The substatus names the PIN and decides
    // both the text and the milder icon.
    tile->ReportResult(STATUS_LOGON_FAILURE, STATUS_SMARTCARD_WRONG_PIN, &text, &icon);
    EXPECT_EQ(std::u16string(text), CpText(CP_TEXT_PIN_REFUSED));
    EXPECT_EQ(icon, CPSI_WARNING);
    CoTaskMemFree(text);
    EXPECT_TRUE(world.identities.empty());
    EXPECT_EQ(world.dumps.back().first, "logon_failed");

    SmartcardLogonResult none;
    none.hr = static_cast<HRESULT>(0x80070490u);
    none.reason = u"no smartcard readers";
    // Moved into the slot, which needs no buffer here because the result carries just a reason.
    world.parked_card = std::move(none);
    Answer b = Serialize(tile.tile);
    EXPECT_EQ(b.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(b.text, u"no smartcard readers");
    EXPECT_EQ(b.icon, CPSI_ERROR);
  }
  // The armed tile hands over; then our own auto-logon of a nominated tile.
  world.method = CpLogonMethod::None;
  {
    TileRef tile(Hint(u"H1", u"fido", u"Login"));
    // Armed with nothing parked and no method of its own. The tile then answers that LogonUI is
    // finished with it, after having the FIDO provider remembered for the hand-over.
    world.armed = u"H1";
    Answer a = Serialize(tile.tile);
    EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_TRUE(world.Called("remember_fido"));
    EXPECT_EQ(world.armed, u"");
    // A nominated tile stays up without any text, since nobody clicked and nothing went wrong. It
    // also counts as selected afterwards, although SetSelected was not called.
    world.nominated = true;
    Answer b = Serialize(tile.tile);
    EXPECT_EQ(b.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(b.text, u"");
    EXPECT_TRUE(tile->IsSelected());
    world.nominated = false;
  }
  // A placeholder without a user never submits anything.
  {
    world.events.clear();
    // This tile has neither a SID nor a hint, so there is no user to sign in and the answer is a
    // plain explanation.
    TileRef tile(Placeholder());
    Answer a = Serialize(tile.tile);
    EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(a.text, u"Talvenor badge not connected or not enrolled.");
    EXPECT_NE(world.Event("serialization")->data.find(R"("tile":{"kind":"placeholder"})"), std::string::npos);
  }
}

// The bridge's password reaches the tile by moves only: a moved outcome keeps
// no character of it, however short.
TEST(LegacyAuthOutcomeTest, AMovedOutcomeKeepsNoCharacterOfThePassword) {
  // The object lives in a byte array so that its memory can be searched after the move. A normal
  // object would offer no defined way to look at what the moved-from string left behind.
  alignas(LegacyAuthOutcome) unsigned char storage[sizeof(LegacyAuthOutcome)];
  auto* from = new (storage) LegacyAuthOutcome();
  from->password = SecretWide(u"pw12");
  LegacyAuthOutcome to = std::move(*from);
  EXPECT_EQ(to.password.view(), u"pw12");
  // A short string sits inside the object itself, and moving from it may end it just by zeroing
  // the first unit. Searching for "w12" therefore finds leftovers that a search for "pw12" would
  // miss.
  const std::u16string_view tail = u"w12";  // a moved short string keeps all but its first unit
  const auto* units = reinterpret_cast<const unsigned char*>(tail.data());
  // std::search returns the end of the range when nothing is found, so equality means the password
  // is gone.
  EXPECT_EQ(std::search(storage, storage + sizeof storage, units, units + tail.size() * sizeof(char16_t)),
            storage + sizeof storage);
  // An object made by placement new has to be destroyed by hand.
  from->~LegacyAuthOutcome();
}

TEST_F(CredentialTest, LegacyBridgeUserSerialization) {
  // The SID makes this a vault tile, the kind that gets its user and password from the bridge.
  TileRef tile(Placeholder(u"S-1-5-21-7"));
  world.legacy.ok = false;
  world.legacy.error = u"Authentication failed";
  Answer a = Serialize(tile.tile);
  EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(a.text, u"Authentication failed");
  EXPECT_EQ(a.icon, CPSI_ERROR);
  EXPECT_EQ(world.Event("serialization"), nullptr);  // a legacy user sends no record

  // Starts from an empty outcome, so the error text of the failed attempt does not linger.
  world.legacy = {};
  world.legacy.ok = true;
  world.legacy.domain = u"CORP";
  world.legacy.user = u"ann";
  world.legacy.password = SecretWide(u"pw");
  // Linux has no CredProtect: the packing stops there, nothing is handed over.
  Answer linux_answer = Serialize(tile.tile);
  // The failure of the packing comes back as the call's own HRESULT, not as a status text with
  // S_OK.
  EXPECT_EQ(linux_answer.hr, platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED));
  EXPECT_EQ(linux_answer.cs.rgbSerialization, nullptr);
  // The removal policy belongs to a credential that was handed over. The packed answer further
  // down does trigger it.
  EXPECT_FALSE(world.Called("removal_policy"));

  auto hooks = std::make_shared<CredentialHooks>(*world.Hooks());
  // A plain copy in place of the protected password lets the rest of the packing run here. The
  // container is empty, since a vault tile is known by its SID.
  hooks->protect_password = [](platform::PCWSTR password, platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO,
                               platform::PWSTR* out) { return platform::SHStrDupW(password, out); };
  auto* protected_tile = new CTalvenorCredential(hooks);
  protected_tile->Initialize(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, u"Name",
                             u"Second", u"", u"S-1-5-21-7");
  TileRef guard(protected_tile);
  Answer b = Serialize(protected_tile);
  EXPECT_EQ(b.hr, S_OK);
  EXPECT_EQ(b.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  // The package comes from the negotiate hook, not from the bridge's answer.
  EXPECT_EQ(b.cs.ulAuthenticationPackage, 9u);
  EXPECT_GT(b.cs.cbSerialization, 64u);
  EXPECT_EQ(b.text, CpText(CP_TEXT_AUTHENTICATING));
  EXPECT_TRUE(world.Called("removal_policy"));
  FreeAnswer(b);
}

TEST_F(CredentialTest, ReportResultMessagesAndRecords) {
  TileRef tile(Hint(u"H1", u"fido", u"Login"));
  world.corr = {u"{C}", 77};
  platform::LPWSTR text = nullptr;
  platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
  // A failure without a substatus is taken as a bad password. Its text is allocated for the
  // caller, who frees it.
  tile->ReportResult(STATUS_LOGON_FAILURE, 0, &text, &icon);
  EXPECT_EQ(std::u16string(text), CpText(CP_TEXT_BAD_PASSWORD));
  EXPECT_EQ(icon, CPSI_ERROR);
  CoTaskMemFree(text);
  // The verdict and the end of the ceremony are two records with different tiers, which the second
  // half of this test depends on.
  ASSERT_EQ(world.Kinds(), (std::vector<std::string>{"logon_result", "ceremony_phase"}));
  EXPECT_EQ(world.events[0].tier, 1);
  EXPECT_EQ(world.events[0].corr, u"{C}");
  // 3221225581 is STATUS_LOGON_FAILURE, 0xC000006D, written without a sign. The same number
  // appears as hr in the phase record.
  EXPECT_EQ(world.events[0].data,
            R"({"tile":{"kind":"hint","hint_id":"H1"},"ntstatus":3221225581,"substatus":0,"v":2,"t_ms":77})");
  EXPECT_EQ(world.events[1].data, R"({"phase":"reported","t_ms":77,"hr":3221225581})");
  EXPECT_FALSE(world.Called("removal_policy"));
  // The submitted mark is taken back on a failure too, or the tile would seem to be judged for
  // good.
  EXPECT_TRUE(world.Called("take_submitted"));

  // At event level 1 only logon_result goes out, without a ceremony: t_ms null.
  world.events.clear();
  world.level = 1;
  world.corr = {u"", 0};
  text = nullptr;
  tile->ReportResult(0, 0, &text, &icon);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(world.Kinds(), std::vector<std::string>{"logon_result"});
  EXPECT_NE(world.events[0].data.find(R"("t_ms":null)"), std::string::npos);
  world.events.clear();
  BOOL a = 0;
  // Selecting, deselecting and clicking belong to the higher tier, so at level 1 they leave no
  // record at all.
  tile->SetSelected(&a);
  tile->SetDeselected();
  tile->CommandLinkClicked(CPFID_COMMAND_LINK);
  EXPECT_TRUE(world.events.empty());
}

// ---- art -------------------------------------------------------------------------------------------

TEST(CredentialArt, AvatarSizeAndColour) {
  // Twice the DPI, held between 128 and 512. So 96 gives 192, while 48 would give 96 and is raised
  // to 128, and 480 would give 960 and is cut to 512.
  EXPECT_EQ(AvatarSizeForDpi(96), 192);
  EXPECT_EQ(AvatarSizeForDpi(144), 288);
  EXPECT_EQ(AvatarSizeForDpi(48), 128);
  EXPECT_EQ(AvatarSizeForDpi(480), 512);
  EXPECT_EQ(AvatarSizeForDpi(97), 194);  // 194.0 exactly
  EXPECT_EQ(HsvToRgb(0, 1, 1), (Rgb8{255, 0, 0}));
  EXPECT_EQ(HsvToRgb(120, 1, 1), (Rgb8{0, 255, 0}));
  EXPECT_EQ(HsvToRgb(240, 1, 1), (Rgb8{0, 0, 255}));
  // Half saturation leaves the low channel at 127.5, which is rounded up to 128.
  EXPECT_EQ(HsvToRgb(300, 0.5, 1), (Rgb8{255, 128, 255}));
  EXPECT_EQ(HsvToRgb(0, 0, 0.5), (Rgb8{128, 128, 128}));
}

TEST(CredentialArt, ProbeCard) {
  const long live = platform::dib_live_count();
  platform::HBITMAP card = DrawProbeCard(128, 10);
  ASSERT_NE(card, nullptr);
  const Rgb8 fill = HsvToRgb(10, 0.55, 0.85);  // 10 x 37 mod 360 = 10
  // Pixels lie row by row from the top, so column x of row y is at y * 128 + x.
  auto at = [&](int x, int y) { return card->pixels[static_cast<std::size_t>(y * 128 + x)]; };
  const std::uint32_t fill_px = 0xFF000000u | (fill.r << 16) | (fill.g << 8) | fill.b;
  EXPECT_EQ(at(64, 100), fill_px);
  EXPECT_EQ(at(0, 50), 0xFFFFFFFFu);    // frame
  // Along the corner pattern black and fill change with every pixel: (8,8) and (9,9) are black,
  // (9,8) is not.
  EXPECT_EQ(at(8, 8), 0xFF000000u);     // checkerboard corner (8 = 128/16)
  EXPECT_EQ(at(9, 8), fill_px);
  EXPECT_EQ(at(9, 9), 0xFF000000u);
  // The values here fit a bar of (frame mod 16 + 1) x 8 columns. Frame 10 gives 11 x 8 = 88, so
  // column 87 is still black and column 88 is fill.
  EXPECT_EQ(at(100, 120), fill_px);     // the counter of frame 10 ends before column 88
  EXPECT_EQ(at(88, 120), fill_px);
  EXPECT_EQ(at(87, 120), 0xFF000000u);
  EXPECT_EQ(at(1, 112), 0xFF000000u);   // from row 128 - 16
  EXPECT_EQ(at(1, 111), fill_px);
  platform::DeleteObject(card);
  // Frames 15 and 31 both give 16 x 8 = 128, the full width, which shows the counter starting over
  // after sixteen frames. The white edge is kept even then.
  for (std::uint32_t frame : {15u, 31u}) {
    card = DrawProbeCard(128, frame);
    EXPECT_EQ(card->pixels[120 * 128 + 126], 0xFF000000u) << frame;  // whole width
    EXPECT_EQ(card->pixels[120 * 128 + 127], 0xFFFFFFFFu) << frame;  // frame edge kept
    platform::DeleteObject(card);
  }
  // A size far above that of any avatar must still give a bitmap.
  card = DrawProbeCard(4096, 0);
  ASSERT_NE(card, nullptr);
  platform::DeleteObject(card);
  EXPECT_EQ(platform::dib_live_count(), live);
}

TEST_F(CredentialTest, BitmapValueChoosesProbeAvatarOrResource) {
  TileRef tile(Hint());
  platform::HBITMAP bmp = nullptr;
  // Just field 0 holds an image. Each bitmap returned below belongs to the caller and has to be
  // deleted.
  EXPECT_EQ(tile->GetBitmapValue(1, &bmp), E_INVALIDARG);
  EXPECT_EQ(tile->GetBitmapValue(0, &bmp), S_OK);
  // The avatar is 192 wide, the size for 96 DPI.
  EXPECT_EQ(bmp->width, 192);
  platform::DeleteObject(bmp);
  world.probe.enabled = true;
  world.probe.size = 16;
  EXPECT_EQ(tile->GetBitmapValue(0, &bmp), S_OK);
  EXPECT_EQ(bmp->width, 16);  // never the avatar while probing
  platform::DeleteObject(bmp);
  world.probe.enabled = false;
  // A placeholder has no badge to draw an avatar for, so it gets the built-in picture with its
  // fixed size.
  TileRef plain(Placeholder());
  EXPECT_EQ(plain->GetBitmapValue(0, &bmp), S_OK);
  EXPECT_EQ(bmp->width, CRED_RESOURCE_WIDTH);
  EXPECT_EQ(bmp->height, CRED_RESOURCE_HEIGHT);
  platform::DeleteObject(bmp);
}

TEST_F(CredentialTest, ArtRefreshDrawsStateChangesAndRepeatsInModeTwo) {
  TileRef tile(Hint(u"H1", u"fido", u"Login"));
  FakeEvents events;
  // Without an events sink there is nobody to send a bitmap to. The next call must still draw, so
  // this one may not mark the state as shown.
  tile->UpdateTileArt(1, 0, 125, world.now);  // not advised: nothing drawn
  tile->Advise(&events);
  tile->UpdateTileArt(1, 0, 125, world.now);
  EXPECT_EQ(events.BitmapCount(), 1u);
  EXPECT_TRUE(world.Logged("tileart: H1 -> state 3 (mode 1)"));
  tile->UpdateTileArt(1, 0, 125, world.now + 500);  // same state, mode 1: no redraw
  EXPECT_EQ(events.BitmapCount(), 1u);
  world.aad_phase = 3;  // waiting for the user: animated
  // A changed state is drawn at once, whatever the period. The repeats are then timed from this
  // draw at +600.
  tile->UpdateTileArt(2, 0, 125, world.now + 600);
  EXPECT_EQ(events.BitmapCount(), 2u);
  EXPECT_TRUE(world.Called("clear_failure"));
  world.logs.clear();
  tile->UpdateTileArt(2, 0, 125, world.now + 700);  // less than a period: nothing
  EXPECT_EQ(events.BitmapCount(), 2u);
  // 125 ms after the last draw, so exactly one period is enough. +700 was too early, +850 is the
  // next, which makes four bitmaps.
  tile->UpdateTileArt(2, 0, 125, world.now + 725);
  tile->UpdateTileArt(2, 0, 125, world.now + 850);
  EXPECT_EQ(events.BitmapCount(), 4u);
  EXPECT_FALSE(world.Logged("tileart:"));  // repeats are not logged
  // Switching the mode off sends one last bitmap to take the state picture away. The later call at
  // +1900 adds none, hence five.
  tile->UpdateTileArt(0, 0, 125, world.now + 900);  // mode 0 resets to the plain avatar once
  tile->UpdateTileArt(0, 0, 125, world.now + 1900);
  EXPECT_EQ(events.BitmapCount(), 5u);
  tile->UnAdvise();
}

// ---- the probe thread ----------------------------------------------------------------------------

TEST_F(CredentialTest, ProbeThreadAnimatesAndStopsOnUnAdvise) {
  TileRef tile(Hint());
  FakeEvents events;
  world.probe = {true, 32, 100};
  // Counted after the tile was made, so a return to this number means the probe thread no longer
  // holds anything of the library.
  const long objects = DllObjectCount();
  tile->Advise(&events);
  EXPECT_TRUE(tile->ProbeThreadRunning());
  // Two bitmaps prove an animation, since one could come from the start alone. The loop allows
  // about ten seconds.
  for (int i = 0; i < 1000 && events.BitmapCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(events.BitmapCount(), 2u);
  tile->UnAdvise();
  // No wait is needed here, because UnAdvise returns after the thread has stopped in the normal
  // case.
  EXPECT_FALSE(tile->ProbeThreadRunning());
  EXPECT_TRUE(world.Logged("tileprobe: animation thread stopped after"));
  EXPECT_EQ(DllObjectCount(), objects);
}

// The probe thread that outlived UnAdvise's wait ends holding the last
// reference: the tile is destroyed on that thread, which must not wait for
// (or join) itself.
TEST_F(CredentialTest, ProbeThreadDroppingTheLastReferenceDestroysTheTileOnItself) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> thread_reads{0};
  std::atomic<bool> parked{false};
  const auto test_thread = std::this_thread::get_id();
  // Shortens the wait in UnAdvise, which is meant to run out in this test.
  world.probe_stop_wait_ms = 30;
  world.probe_source = [&] {
    // Reads on the test thread, such as those made by Advise, are not counted. The second read on
    // the probe thread blocks inside the hook, so the thread is surely in its loop and surely
    // unable to end.
    if (std::this_thread::get_id() != test_thread && ++thread_reads == 2) {
      parked = true;
      std::unique_lock<std::mutex> lk(gate_mu);
      gate_cv.wait(lk, [&] { return gate_open; });
    }
    return TileProbeKnobs{true, 16, 100};
  };
  const long objects = DllObjectCount();
  // Held by a bare pointer, since the test has to give up its reference at a set moment and not at
  // the end of the scope.
  auto* tile = Hint();
  FakeEvents events;
  tile->Advise(&events);
  for (int i = 0; i < 1000 && !parked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(parked);
  tile->UnAdvise();  // gives up after 30 ms: the thread still holds its reference
  // The message has fixed wording and says 3 s even though the wait was set to 30 ms.
  EXPECT_TRUE(world.Logged("did not exit in 3 s"));
  tile->Release();   // LogonUI lets go; the thread's is the last reference
  // Still zero after the test's Release, which proves that the blocked thread's reference is what
  // keeps the tile alive.
  EXPECT_EQ(world.released_objects.load(), 0);
  {
    std::lock_guard<std::mutex> lk(gate_mu);
    // Set under the mutex, so the waiting thread cannot check the flag and then miss the
    // notification.
    gate_open = true;
  }
  gate_cv.notify_all();
  for (int i = 0; i < 1000 && world.released_objects.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(world.released_objects.load(), 1);
  // The tile is destroyed before its thread has left, so the object count is right just once the
  // thread count has reached zero.
  for (int i = 0; i < 1000 && DllThreadCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(DllObjectCount(), objects);
}

// ---- creation ----------------------------------------------------------------------------------------

TEST_F(CredentialTest, CreationFunctionsAndEnumerationHooks) {
  DurerHint hint;
  hint.hint_id = u"H9";
  hint.display = u"Bob";
  hint.action = u"fido";
  hint.action_label = u"Login with Badge";
  // A negative seed is a valid input and must not make creation fail.
  hint.avatar_seed = -5;
  CTalvenorCredential* tile = nullptr;
  ASSERT_EQ(CreateHintCredential(platform::CPUS_LOGON, hint, &tile), S_OK);
  EnumerationTileHooks hooks = CredentialEnumerationTileHooks();
  EXPECT_TRUE(hooks.is_hint_tile(tile));
  EXPECT_EQ(hooks.kind_name(tile), "hint");
  EXPECT_EQ(AsTalvenorCredential(tile), tile);
  // Without an id the creation fails and the out pointer stays null, so the caller has nothing to
  // release.
  hint.hint_id.clear();
  CTalvenorCredential* bad = nullptr;
  EXPECT_EQ(CreateHintCredential(platform::CPUS_LOGON, hint, &bad), E_INVALIDARG);
  EXPECT_EQ(bad, nullptr);
  tile->Release();
}


// ---- the library's own wiring ---------------------------------------------------------------------

namespace wired {

// Runs tiles on the default hooks over a temporary registry. The parked slots, the armed login and
// the submission mark belong to the process, so one test's leftovers would reach the next.
class WiredCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpLocSetDurerLanguage(u"en");
    // The settings key is made before any test writes a value under it.
    reg_.hive().create_key(platform::HKLM, CP_SETTINGS_SUBKEY);
    live_mem_ = platform::co_task_mem_live_count();
  }
  void TearDown() override {
    // Both slots are emptied before the memory is compared, since a result still parked there
    // would own a buffer. Arming with an empty key disarms.
    CpDiscardAadResult();
    CpDiscardSmartcardResult();
    CpArmFidoLogin(u"");
    EXPECT_EQ(platform::co_task_mem_live_count(), live_mem_);
  }
  // Writes the setting that the default hooks read. The tests here use 1 with parked FIDO results
  // and 2 with parked card results.
  void Method(std::uint32_t method) {
    reg_.hive().set_value(platform::HKLM, CP_SETTINGS_SUBKEY, "LogonMethod", platform::RegistryValue::dword(method));
  }
  CTalvenorCredential* Hint(const char16_t* id) {
    auto* tile = new CTalvenorCredential(DefaultCredentialHooks());
    EXPECT_EQ(tile->InitializeHint(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, id,
                                   u"Ann", u"sub", u"Login", u"fido", 1, nullptr),
              S_OK);
    return tile;
  }
  // The caller owns the buffer until the result is published, and after that the slot does.
  // Package 3 is a marker the tests look for in the answer.
  static CpParkedCredential Parked(ULONG size) {
    CpParkedCredential p;
    p.cs.ulAuthenticationPackage = 3;
    p.cs.cbSerialization = size;
    p.cs.rgbSerialization = Buffer(size);
    return p;
  }

  platform::TempRegistry reg_{true};
  long live_mem_ = 0;
};

TEST_F(WiredCredentialTest, ParkedFidoCredentialIsCollectedOnceThroughTheAutomationSlot) {
  Method(1);
  TileRef tile(Hint(u"wired-fido"));
  CpParkedCredential parked = Parked(48);
  CpPublishAadResult(u"wired-fido", parked);  // the slot owns the buffer now
  // Armed after the result is in its slot, so that a tile asked at once finds something to
  // collect.
  CpArmFidoLogin(u"wired-fido");
  Answer a = Serialize(tile.tile);
  EXPECT_EQ(a.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(a.cs.cbSerialization, 48u);
  EXPECT_EQ(a.cs.ulAuthenticationPackage, 3u);
  EXPECT_FALSE(CpFidoLoginArmed());
  // The mark lasts from the hand-over until ReportResult, which the end of this test checks. A
  // second serialization in between does not end it.
  EXPECT_TRUE(CpSubmissionInProgress());
  FreeAnswer(a);
  Answer b = Serialize(tile.tile);  // nothing parked any more
  EXPECT_EQ(b.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(b.text, CRED_TEXT_CONNECT_FIRST);
  platform::LPWSTR text = nullptr;
  platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
  tile->ReportResult(0, 0, &text, &icon);
  EXPECT_FALSE(CpSubmissionInProgress());
}

TEST_F(WiredCredentialTest, ParkedCardCredentialForAnotherTileStaysParked) {
  Method(2);
  TileRef mine(Hint(u"wired-a"));
  TileRef other(Hint(u"wired-b"));
  CpParkedCredential parked = Parked(24);
  CpPublishSmartcardResult(u"wired-a", parked);
  // The other tile asks first. A claim with the wrong key must leave the result in place, or the
  // right tile would come away empty below.
  Answer b = Serialize(other.tile);
  EXPECT_EQ(b.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  Answer a = Serialize(mine.tile);
  EXPECT_EQ(a.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(a.cs.cbSerialization, 24u);
  FreeAnswer(a);
}

// A parked FIDO result that is not a credential keeps the tile up with the
// failure text, and the slot is empty afterwards.
TEST_F(WiredCredentialTest, ParkedFidoFailureIsAnsweredNotFinishedWithItsStatus) {
  Method(1);
  TileRef tile(Hint(u"wired-fail"));
  CpNoteSubmissionEnd();  // an earlier test's hand-over
  struct Case {
    const char* name;
    HRESULT hr;
    bool package_found;
  };
  // Either fault is enough to refuse the credential: a failing status with a package, or a good
  // status without one. Both results carry a buffer, which the tile must free and must not hand
  // out.
  for (const Case& c : {Case{"negative hr", static_cast<HRESULT>(0x80090027u), true},
                        Case{"no package", S_OK, false}}) {
    SCOPED_TRACE(c.name);
    CpParkedCredential parked = Parked(32);
    parked.hr = c.hr;
    parked.auth_status = 7;
    parked.package_found = c.package_found;
    CpPublishAadResult(u"wired-fail", parked);
    CpArmFidoLogin(u"wired-fail");
    Answer a = Serialize(tile.tile);
    EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_EQ(a.text, u"Badge sign-in did not complete. Touch the Badge and try again.");
    EXPECT_EQ(a.icon, CPSI_ERROR);
    EXPECT_EQ(a.cs.rgbSerialization, nullptr);
    // A failure disarms the login as well, and it does not count as a submission because nothing
    // went to Windows.
    EXPECT_FALSE(CpFidoLoginArmed());
    EXPECT_FALSE(CpSubmissionInProgress());
    Answer b = Serialize(tile.tile);  // claimed and freed: the later rules answer
    EXPECT_EQ(b.text, CRED_TEXT_CONNECT_FIRST);
  }
}

// A parked card result without a credential shows its own reason.
TEST_F(WiredCredentialTest, ParkedCardFailureShowsItsReason) {
  Method(2);
  TileRef tile(Hint(u"wired-why"));
  // The result has a buffer besides its failing status, so it must be freed although just the
  // reason is shown.
  CpParkedCredential parked = Parked(16);
  parked.hr = static_cast<HRESULT>(0x80100069u);
  parked.reason = u"The card was removed.";
  CpPublishSmartcardResult(u"wired-why", parked);
  Answer a = Serialize(tile.tile);
  EXPECT_EQ(a.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(a.text, u"The card was removed.");
  EXPECT_EQ(a.icon, CPSI_ERROR);
}

// A collected card credential's successful logon reports the badge's identity
// to the agent (BADGE_IDENTITY "piv"); a FIDO one reports its SID; a failed
// logon reports nothing.
TEST_F(WiredCredentialTest, SuccessfulLogonReportsTheParkedBadgeIdentity) {
  talvenor::testing::TempDir dir("cp-identity");
  std::filesystem::create_directory(dir.path() / "run");
  const auto socket = dir.path() / "run" / "TalvenorDurerCP";
  // A second registry for the pipe client, apart from the one the tile's settings are read from.
  platform::TempRegistry hive;
  auto pipe_hooks = FakeAgentClientHooks(hive.shared());
  FakeDurerAgent agent(socket);
  DurerPipeClient client(FakeAgentClientOptions(socket, pipe_hooks));
  ASSERT_TRUE(client.Start([] {}, [] {}));
  // A report is sent over the link at once, so the client has to be connected before the first
  // logon is reported.
  ASSERT_TRUE(agent.WaitFor([&] { return client.IsAvailable(); }));

  // The default hooks with one exception: identity reports go to this test's client and so reach
  // the fake agent over a real socket.
  auto hooks = std::make_shared<CredentialHooks>(*DefaultCredentialHooks());
  hooks->report_badge_identity = [&client](const std::u16string& hint, std::string_view kind,
                                           const std::u16string& upn, const std::u16string& cn,
                                           const std::u16string& container, const std::u16string& sid) {
    client.ReportBadgeIdentity(hint, kind, upn, cn, container, sid);
  };
  auto make = [&](const char16_t* id) {
    auto* tile = new CTalvenorCredential(hooks);
    EXPECT_EQ(tile->InitializeHint(platform::CPUS_LOGON, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, id,
                                   u"Ann", u"sub", u"Login", u"fido", 1, nullptr),
              S_OK);
    return tile;
  };
  // Collects the parked credential and reports LogonUI's verdict on it.
  auto hand_over = [](CTalvenorCredential* tile, NTSTATUS status) {
    Answer a = Serialize(tile);
    EXPECT_EQ(a.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    // The credential can be freed before the verdict, because the tile keeps the identity it will
    // report for itself.
    FreeAnswer(a);
    platform::LPWSTR text = nullptr;
    platform::CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    tile->ReportResult(status, 0, &text, &icon);
    CoTaskMemFree(text);
  };
  // Expects exactly n + 1 frames, so a report too many fails as well as a missing one. A missing
  // frame gives an empty record instead of an access past the end.
  auto identity = [&agent](std::size_t n) {
    CpJson record;
    const auto frames = agent.FramesOf(DURER_BADGE_IDENTITY);
    EXPECT_EQ(frames.size(), n + 1) << "one frame per successful logon";
    if (frames.size() > n) {
      EXPECT_TRUE(CpJsonParse(frames[n].payload.data(), frames[n].payload.size(), &record));
    }
    return record;
  };

  Method(2);
  TileRef card(make(u"wired-piv"));
  CpParkedCredential parked = Parked(24);
  parked.upn = u"ann@example.test";
  parked.common_name = u"Ann Example";
  parked.container = u"cont-1";
  CpPublishSmartcardResult(u"wired-piv", parked);
  hand_over(card.tile, 0);
  // The frame arrives over the socket some time after ReportResult returns, so the test waits for
  // it before counting.
  ASSERT_TRUE(agent.WaitFor([&] { return agent.FramesOf(DURER_BADGE_IDENTITY).size() == 1; }));
  const CpJson piv = identity(0);
  EXPECT_EQ(piv.GetString("hint_id"), "wired-piv");
  EXPECT_EQ(piv.GetString("kind"), "piv");
  EXPECT_EQ(piv.GetString("upn"), "ann@example.test");
  EXPECT_EQ(piv.GetString("cn"), "Ann Example");
  EXPECT_EQ(piv.GetString("container"), "cont-1");
  EXPECT_EQ(piv.GetString("sid"), "");

  // A failed logon of a collected card credential reports nothing.
  CpParkedCredential refused = Parked(24);
  // Carries an identity too, so the failing status is the one reason for its silence.
  refused.upn = u"ann@example.test";
  CpPublishSmartcardResult(u"wired-piv", refused);
  hand_over(card.tile, static_cast<NTSTATUS>(0xC000006Du));

  Method(1);
  TileRef fido(make(u"wired-sid"));
  CpParkedCredential aad = Parked(40);
  aad.sid = u"S-1-12-1-1-2-3-4";
  CpPublishAadResult(u"wired-sid", aad);
  hand_over(fido.tile, 0);
  // Frames arrive in the order they were sent. Exactly two at this point prove that the refused
  // logon between them sent nothing.
  ASSERT_TRUE(agent.WaitFor([&] { return agent.FramesOf(DURER_BADGE_IDENTITY).size() >= 2; }));
  const CpJson sid = identity(1);  // the failed logon sent none
  EXPECT_EQ(sid.GetString("hint_id"), "wired-sid");
  EXPECT_EQ(sid.GetString("kind"), "fido");
  EXPECT_EQ(sid.GetString("sid"), "S-1-12-1-1-2-3-4");
  EXPECT_EQ(sid.GetString("upn"), "");
  // Stopped while the agent and the hooks it uses still exist.
  client.Stop();
}

TEST_F(WiredCredentialTest, SelectionIsNotedByTheAutomation) {
  TileRef tile(Hint(u"wired-sel"));
  BOOL auto_logon = 1;
  tile->SetSelected(&auto_logon);
  EXPECT_EQ(auto_logon, 0);
  // The selection is read back from the library's own state, not from the tile, so this checks
  // that the default hooks pass it on.
  EXPECT_EQ(CpCurrentSelection(), u"wired-sel");
  tile->SetDeselected();
  EXPECT_FALSE(tile->IsSelected());
}


// The enumeration makes its badge tiles with this class's creation hooks.
TEST_F(WiredCredentialTest, EnumerationShowsABadgeTileForEachHint) {
  ProviderSeams seams;
  seams.hint_client_start = [](std::function<void()>, std::function<void()>) { return true; };
  seams.hint_client_stop = [] {};
  seams.computer_name_service_running = [] { return true; };
  // Fills in the seams that lead to the enumeration, so it must run before they are moved into
  // place.
  WireEnumerationSeams(seams);
  SetProviderSeams(std::move(seams));
  EnumerationHooks h;
  h.link_up = [] { return true; };
  h.hints = [] {
    std::vector<DurerHint> hints(2);
    hints[0].hint_id = u"enum-a";
    hints[0].display = u"Ann";
    hints[0].action = u"connect";
    hints[0].action_label = u"Connect this badge";
    // The second hint has no action and no label, and it must get a tile all the same.
    hints[1].hint_id = u"enum-b";
    hints[1].display = u"Bob";
    return std::make_pair(hints, std::uint64_t{3});
  };
  h.durer_badge_hints = [] { return true; };
  h.method = [] { return CpLogonMethod::EntraFido; };
  h.tiles = CredentialEnumerationTileHooks();
  SetEnumerationHooks(std::move(h));

  void* out = nullptr;
  ASSERT_EQ(CTalvenorProvider_CreateInstance(platform::IID_ICredentialProvider, &out), S_OK);
  auto* provider = static_cast<platform::ICredentialProvider*>(out);
  // The calls follow LogonUI's order: the scenario first, then the count, then the tiles by index.
  ASSERT_EQ(provider->SetUsageScenario(platform::CPUS_LOGON, 0), S_OK);
  DWORD count = 0, def = 0;
  BOOL auto_logon = 1;
  ASSERT_EQ(provider->GetCredentialCount(&count, &def, &auto_logon), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < count; ++i) {
    platform::ICredentialProviderCredential* tile = nullptr;
    ASSERT_EQ(provider->GetCredentialAt(i, &tile), S_OK);
    // Gives another view of the same object and no new reference, so the one Release at the end of
    // the loop is enough.
    CTalvenorCredential* ours = AsTalvenorCredential(tile);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->UsageScenario(), platform::CPUS_LOGON);
    platform::LPWSTR name = nullptr;
    EXPECT_EQ(ours->GetStringValue(CPFID_USERNAME, &name), S_OK);
    names.emplace_back(name != nullptr ? name : u"");
    CoTaskMemFree(name);
    tile->Release();
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Ann", u"Bob"}));
  // Released before the hooks it was built with are replaced. Hooks and seams belong to the
  // process, so the defaults have to return for later tests, and the settings threads are shut
  // down last.
  provider->Release();
  SetEnumerationHooks(DefaultEnumerationHooks());
  SetProviderSeams({});
  CpKnobThreadsShutdown();
}

}  // namespace wired

}  // namespace
}  // namespace talvenor::provider
