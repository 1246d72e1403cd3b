#include "provider/talvenor_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "provider/cp_loc.h"
#include "provider/logon_package.h"
#include "provider/provider_dll.h"
#include "provider/cp_log_fake.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform;

using talvenor::testing::ScopedEnv;

// LogonUI's events sink: counts pokes and references.
class FakeEvents final : public ICredentialProviderEvents {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_ICredentialProviderEvents) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CredentialsChanged(UINT_PTR context) override {
    std::lock_guard lk(mu);
    contexts.push_back(context);
    return S_OK;
  }
  std::size_t pokes() {
    std::lock_guard lk(mu);
    return contexts.size();
  }
  std::atomic<ULONG> refs{1};
  std::mutex mu;
  std::vector<UINT_PTR> contexts;
};

class FakeWrap final : public CpFidoWrapApi {
 public:
  bool Available() override { return true; }
  DWORD FieldCount() override { return 3; }
  HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) override {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR d{index, CPFT_SMALL_TEXT, const_cast<char16_t*>(u"wrapped"), GUID_NULL};
    return CopyFieldDescriptorAlloc(d, out);
  }
  void SetUserArray(ICredentialProviderUserArray*) override {}
  std::optional<std::vector<std::string>> EnumerateSids() override { return std::vector<std::string>{"S-1-5-21-1"}; }
};

struct Recorded {
  std::mutex mu;
  int client_starts = 0;
  int client_stops = 0;
  int detection_starts = 0;
  int detection_stops = 0;
  int name_service_starts = 0;
  bool name_service_running = false;
  std::vector<std::pair<std::string, std::string>> events;  // kind, data
  std::vector<std::pair<int, HRESULT>> calls;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
    ProviderSeams s;
    s.telemetry_level = [this] { return level_.load(); };
    s.event = [this](int, std::string_view kind, const CpJson& data) {
      std::lock_guard lk(rec_.mu);
      rec_.events.emplace_back(std::string(kind), data.Dump());
    };
    s.call_record = [this](CpCallMethod m, std::optional<DWORD>, std::optional<HRESULT> hr) {
      std::lock_guard lk(rec_.mu);
      rec_.calls.emplace_back(static_cast<int>(m), hr.value_or(0));
    };
    s.hint_client_start = [this](std::function<void()>, std::function<void()>) {
      std::lock_guard lk(rec_.mu);
      ++rec_.client_starts;
      return true;
    };
    s.hint_client_stop = [this] {
      std::lock_guard lk(rec_.mu);
      ++rec_.client_stops;
    };
    s.start_legacy_detection = [this] { ++rec_.detection_starts; };
    s.stop_legacy_detection = [this] { ++rec_.detection_stops; };
    s.computer_name_service_running = [this] { return rec_.name_service_running; };
    s.start_computer_name_service = [this] {
      ++rec_.name_service_starts;
      return true;
    };
    s.negotiate_package = [](ULONG* p) {
      *p = kNegotiate;
      return S_OK;
    };
    s.create_fido_wrap = [](CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD) { return std::make_unique<FakeWrap>(); };
    SetProviderSeams(std::move(s));
  }
  void TearDown() override {
    CpKnobThreadsShutdown();
    SetProviderSeams(DefaultProviderSeams());
    EXPECT_EQ(ProviderLiveCount(), 0);
    EXPECT_FALSE(LiveProvider());
  }
  ICredentialProvider* make() {
    void* out = nullptr;
    EXPECT_EQ(CTalvenorProvider_CreateInstance(IID_ICredentialProvider, &out), S_OK);
    return static_cast<ICredentialProvider*>(out);
  }
  void knob(std::string_view name, std::uint32_t v) {
    writer_.set_value(HKLM, CP_SETTINGS_SUBKEY, name, RegistryValue::dword(v));
  }
  std::string log_text() { return ReadCpLog(reg_.folder()); }
  static constexpr ULONG kNegotiate = 0x51;

  TempRegistry reg_{true};
  Registry writer_{reg_.path()};
  ScopedEnv programdata_{"PROGRAMDATA", reg_.folder().string()};
  ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (reg_.folder() / "pipes").string()};
  Recorded rec_;
  std::atomic<int> level_{0};
};

TEST_F(ProviderTest, ThreeInterfacesReachOneObjectAndOneCount) {
  ICredentialProvider* p = make();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ProviderLiveCount(), 1);
  void* users = nullptr;
  void* filter = nullptr;
  void* unknown = nullptr;
  void* other = reinterpret_cast<void*>(1);
  ASSERT_EQ(p->QueryInterface(IID_ICredentialProviderSetUserArray, &users), S_OK);
  ASSERT_EQ(p->QueryInterface(IID_ICredentialProviderFilter, &filter), S_OK);
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(p));
  EXPECT_EQ(p->QueryInterface(IID_ICredentialProviderEvents, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Releases through any interface count down the one object.
  static_cast<ICredentialProviderFilter*>(filter)->Release();
  static_cast<ICredentialProviderSetUserArray*>(users)->Release();
  static_cast<IUnknown*>(unknown)->Release();
  EXPECT_EQ(p->Release(), 0u);
  EXPECT_EQ(ProviderLiveCount(), 0);

  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(CTalvenorProvider_CreateInstance(IID_ICredentialProviderEvents, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ProviderLiveCount(), 0);
  EXPECT_NE(log_text().find("CTalvenorProvider: build "), std::string::npos);
}

TEST_F(ProviderTest, UsageScenariosOtherThanLogonAndUnlockAreRefused) {
  ICredentialProvider* p = make();
  p->UnAdvise();  // the process-wide flag as LogonUI leaves it, whatever ran before
  ASSERT_FALSE(ProviderActive());
  struct Case {
    int cpus;
    HRESULT hr;
  } cases[] = {{CPUS_CREDUI, E_NOTIMPL}, {CPUS_CHANGE_PASSWORD, E_NOTIMPL}, {9, E_INVALIDARG}, {0, E_INVALIDARG}};
  for (const Case& c : cases) {
    EXPECT_EQ(p->SetUsageScenario(static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(c.cpus), 0), c.hr) << c.cpus;
  }
  EXPECT_FALSE(LiveProvider());
  EXPECT_FALSE(ProviderActive());

  // Windows' own switch refuses every scenario.
  reg_->create_key(HKLM, CP_WINDOWS_PROVIDER_KEY);
  reg_->set_value(HKLM, CP_WINDOWS_PROVIDER_KEY, "Disabled", RegistryValue::dword(1));
  EXPECT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), E_NOTIMPL);
  EXPECT_EQ(p->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), E_NOTIMPL);
  EXPECT_FALSE(LiveProvider());
  reg_->set_value(HKLM, CP_WINDOWS_PROVIDER_KEY, "Disabled", RegistryValue::dword(0));

  CpLocSetDurerLanguage(u"sk");
  ASSERT_NE(CpLocCurrent(), -1);
  EXPECT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(CpLocCurrent(), -1);  // the tile texts choose their language again
  EXPECT_TRUE(ProviderActive());
  EXPECT_TRUE(CpSettingsWatcherRunning());
  {
    LiveProviderRef live = LiveProvider();
    ASSERT_TRUE(live);
    EXPECT_EQ(static_cast<ICredentialProvider*>(live.get()), p);
    EXPECT_EQ(live->UsageScenario(), CPUS_LOGON);
  }
  p->UnAdvise();
  EXPECT_FALSE(ProviderActive());
  EXPECT_EQ(p->Release(), 0u);
  // The set-up instance stopped the watcher on its way out.
  EXPECT_FALSE(CpSettingsWatcherRunning());
  const std::string log = log_text();
  EXPECT_NE(log.find("SetUsageScenario: CP disabled via registry \xE2\x80\x94 returning E_NOTIMPL"), std::string::npos);
  EXPECT_NE(log.find("SetUsageScenario: _EnumerateCredentials returned hr=0x00000000 _dwNumCreds=0"),
            std::string::npos);
}

TEST_F(ProviderTest, SecondAdviseReleasesTheFirstSinkAndPokesGoToTheSecond) {
  ICredentialProvider* p = make();
  FakeEvents first, second;
  EXPECT_EQ(p->Advise(&first, 11), S_OK);
  EXPECT_EQ(first.refs, 2u);
  EXPECT_EQ(p->Advise(&second, 22), S_OK);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 2u);
  EXPECT_TRUE(RequestReEnumerationOnLive());
  EXPECT_EQ(first.pokes(), 0u);
  ASSERT_EQ(second.pokes(), 1u);
  EXPECT_EQ(second.contexts[0], 22u);
  {
    LiveProviderRef live = LiveProvider();
    EXPECT_EQ(live->dirty.load(), 1u);
    EXPECT_TRUE(IsDetectionOwner(live.get()));
  }
  // The helper program was started once per Advise while it was not running.
  EXPECT_EQ(rec_.name_service_starts, 2);
  rec_.name_service_running = true;
  p->Advise(&second, 22);
  EXPECT_EQ(rec_.name_service_starts, 2);

  EXPECT_EQ(p->UnAdvise(), S_OK);
  EXPECT_EQ(second.refs, 1u);
  EXPECT_FALSE(ProviderActive());
  EXPECT_EQ(p->Release(), 0u);
  EXPECT_FALSE(RequestReEnumerationOnLive());
  EXPECT_EQ(second.pokes(), 1u);
}

TEST_F(ProviderTest, FieldDescriptorsAreOursUnlessTheWrapIsOn) {
  ICredentialProvider* p = make();
  ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);  // wrap off: not created
  const long live_blocks = co_task_mem_live_count();
  DWORD count = 0;
  EXPECT_EQ(p->GetFieldDescriptorCount(&count), S_OK);
  EXPECT_EQ(count, 6u);
  const std::pair<CREDENTIAL_PROVIDER_FIELD_TYPE, std::u16string> want[] = {
      {CPFT_TILE_IMAGE, u"Image_"},     {CPFT_LARGE_TEXT, u"Username"},     {CPFT_SMALL_TEXT, u"Username Info"},
      {CPFT_SUBMIT_BUTTON, u"Submit"},  {CPFT_COMMAND_LINK, u"Connect badge"}, {CPFT_SMALL_TEXT, u"Status"}};
  for (DWORD i = 0; i < 6; ++i) {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
    ASSERT_EQ(p->GetFieldDescriptorAt(i, &d), S_OK);
    EXPECT_EQ(d->dwFieldID, i);
    EXPECT_EQ(d->cpft, want[i].first);
    EXPECT_EQ(std::u16string(d->pszLabel), want[i].second);
    EXPECT_EQ(d->guidFieldType, GUID_NULL);
    CoTaskMemFree(d->pszLabel);
    CoTaskMemFree(d);
  }
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(p->GetFieldDescriptorAt(6, &d), E_INVALIDARG);
  EXPECT_EQ(p->GetFieldDescriptorAt(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(p->GetFieldDescriptorCount(nullptr), E_INVALIDARG);
  EXPECT_EQ(s_rgFieldStatePairs[CPFID_SUBMIT].cpfs, CPFS_DISPLAY_IN_SELECTED_TILE);
  EXPECT_EQ(s_rgFieldStatePairs[CPFID_COMMAND_LINK].cpfs, CPFS_HIDDEN);

  // With the wrap on, the wrapped provider's fields follow ours.
  knob("DurerFidoWrap", 1);
  ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(p->GetFieldDescriptorCount(&count), S_OK);
  EXPECT_EQ(count, 9u);
  ASSERT_EQ(p->GetFieldDescriptorAt(8, &d), S_OK);
  EXPECT_EQ(d->dwFieldID, 2u);
  CoTaskMemFree(d->pszLabel);
  CoTaskMemFree(d);
  EXPECT_EQ(p->GetFieldDescriptorAt(9, &d), E_INVALIDARG);
  // ... and go again when the knob is off, wrap or not.
  knob("DurerFidoWrap", 0);
  EXPECT_EQ(p->GetFieldDescriptorCount(&count), S_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(p->GetFieldDescriptorAt(6, &d), E_INVALIDARG);
  EXPECT_EQ(co_task_mem_live_count(), live_blocks);
  p->UnAdvise();  // as LogonUI does before its last release: the provider is no longer active
  p->Release();
}

TEST_F(ProviderTest, FilterWithTheWindowClosedLeavesTheFlagsAlone) {
  ICredentialProvider* p = make();
  void* f = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_ICredentialProviderFilter, &f), S_OK);
  auto* filter = static_cast<ICredentialProviderFilter*>(f);
  GUID clsids[3] = {CLSID_TalvenorProvider, GUID{1, 2, 3, {4}}, GUID{5, 6, 7, {8}}};
  BOOL allow[3] = {FALSE, TRUE, 7};
  EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, clsids, allow, 3), S_OK);
  EXPECT_EQ(allow[0], FALSE);
  EXPECT_EQ(allow[1], TRUE);
  EXPECT_EQ(allow[2], 7);
  EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(filter->UpdateRemoteCredential(nullptr, nullptr), E_NOTIMPL);
  filter->Release();
  p->Release();
}

// A packed interactive logon as LogonUI would hand it back.
std::vector<BYTE> packed_logon(const char16_t* user, const char16_t* password) {
  KERB_INTERACTIVE_UNLOCK_LOGON logon{};
  EXPECT_EQ(InitInteractiveUnlockLogon(u"DOMAIN", user, password, CPUS_LOGON, &logon), S_OK);
  BYTE* buf = nullptr;
  DWORD size = 0;
  EXPECT_EQ(PackInteractiveUnlockLogon(logon, &buf, &size), S_OK);
  std::vector<BYTE> out(buf, buf + size);
  SecureZeroMemory(buf, size);
  CoTaskMemFree(buf);
  return out;
}

TEST_F(ProviderTest, SetSerializationKeepsOnlyInteractiveLogonsThatUnpack) {
  ICredentialProvider* p = make();
  std::vector<BYTE> good = packed_logon(u"alice", u"secret");
  auto serialization = [](std::vector<BYTE>& bytes, ULONG package = kNegotiate,
                          GUID clsid = CLSID_TalvenorProvider) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
    cs.ulAuthenticationPackage = package;
    cs.clsidCredentialProvider = clsid;
    cs.cbSerialization = static_cast<ULONG>(bytes.size());
    cs.rgbSerialization = bytes.empty() ? nullptr : bytes.data();
    return cs;
  };
  auto cs = serialization(good);
  ASSERT_EQ(p->SetSerialization(&cs), S_OK);
  LiveProviderRef none = LiveProvider();
  EXPECT_FALSE(none);
  auto* object = static_cast<CTalvenorProvider*>(p);
  ASSERT_EQ(object->StoredSerialization().size(), good.size());
  auto* stored = reinterpret_cast<const KERB_INTERACTIVE_UNLOCK_LOGON*>(object->StoredSerialization().data());
  EXPECT_EQ(std::u16string(stored->Logon.UserName.Buffer, stored->Logon.UserName.Length / 2), u"alice");
  const std::vector<BYTE> kept(object->StoredSerialization().data(),
                               object->StoredSerialization().data() + object->StoredSerialization().size());

  // Each of these is refused and leaves the stored copy as it was.
  std::vector<BYTE> unlock = good;
  unlock[0] = 7;  // workstation unlock
  std::vector<BYTE> short_header(good.begin(), good.begin() + 3);
  std::vector<BYTE> under_record(good.begin(), good.begin() + 40);  // type 2, but no whole record
  std::vector<BYTE> outside = good;
  outside[24 + 8] = 0xF0;  // user name's offset past the end
  std::vector<BYTE> empty;
  struct Case {
    const char* what;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs;
  } cases[] = {
      {"message type 7", serialization(unlock)},
      {"3 bytes", serialization(short_header)},
      {"under the record", serialization(under_record)},
      {"string outside", serialization(outside)},
      {"empty", serialization(empty)},
      {"other package", serialization(good, kNegotiate + 1)},
      {"other provider", serialization(good, kNegotiate, GUID{1, 2, 3, {4}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->SetSerialization(&c.cs), E_INVALIDARG) << c.what;
    ASSERT_EQ(object->StoredSerialization().size(), kept.size()) << c.what;
    EXPECT_EQ(std::memcmp(object->StoredSerialization().data(), kept.data(), kept.size()), 0) << c.what;
  }
  EXPECT_EQ(p->SetSerialization(nullptr), E_INVALIDARG);

  // A failed package lookup refuses too (the Linux LSA always fails it).
  ProviderSeams s = *CurrentProviderSeams();
  s.negotiate_package = {};
  SetProviderSeams(s);
  EXPECT_EQ(p->SetSerialization(&cs), E_INVALIDARG);

  // A second good one replaces the first.
  s.negotiate_package = [](ULONG* pkg) {
    *pkg = kNegotiate;
    return S_OK;
  };
  SetProviderSeams(s);
  std::vector<BYTE> bob = packed_logon(u"bob", u"pw");
  auto cs2 = serialization(bob);
  EXPECT_EQ(p->SetSerialization(&cs2), S_OK);
  EXPECT_EQ(object->StoredSerialization().size(), bob.size());

  // Three strings sharing the same 10 bytes: the copy is 74 bytes, less than
  // the record plus the strings' maximum lengths (94); the wipe stays inside it.
  std::vector<BYTE> shared(74, 0);
  shared[0] = 2;
  for (std::size_t field : {8u, 24u, 40u}) {
    shared[field] = field == 24 ? 10 : 0;  // Length
    shared[field + 2] = 10;                // MaximumLength
    shared[field + 8] = 64;                // offset
  }
  auto overlapping = serialization(shared);
  EXPECT_EQ(p->SetSerialization(&overlapping), S_OK);
  EXPECT_EQ(object->StoredSerialization().size(), 74u);

  p->Release();
}

TEST_F(ProviderTest, HintClientStartsOnceForAllInstancesAndOnlyWhenEnabled) {
  ICredentialProvider* off = make();  // DurerBadgeHints absent
  EXPECT_EQ(DurerHintClientUsers(), 0);
  EXPECT_EQ(rec_.client_starts, 0);
  off->Release();
  EXPECT_EQ(rec_.client_stops, 0);

  knob("DurerBadgeHints", 1);
  level_ = 1;
  ICredentialProvider* a = make();
  ICredentialProvider* b = make();
  EXPECT_EQ(DurerHintClientUsers(), 2);
  EXPECT_EQ(rec_.client_starts, 1);
  {
    std::lock_guard lk(rec_.mu);
    ASSERT_FALSE(rec_.events.empty());
    EXPECT_EQ(rec_.events[0].first, "provider_loaded");
    const std::string& data = rec_.events[0].second;
    EXPECT_EQ(data.rfind("{\"build\":\"" + std::string(CpProviderBuildStamp()) +
                             "\",\"provider\":\"CP3\",\"aad_fido_logon\":false,\"aad_fido_auto_start\":true,"
                             "\"auto_connect_on_select\":true,\"knobs\":{\"DurerBadgeHints\":true,",
                         0),
              0u)
        << data;
  }
  a->Release();
  EXPECT_EQ(rec_.client_stops, 0);
  b->Release();
  EXPECT_EQ(rec_.client_stops, 1);
  EXPECT_EQ(DurerHintClientUsers(), 0);
  DurerHintClientStop();  // nothing to stop
  EXPECT_EQ(rec_.client_stops, 1);
}

TEST_F(ProviderTest, OnlyTheDetectionOwnerStopsLegacyDetection) {
  ICredentialProvider* first = make();
  ICredentialProvider* second = make();
  EXPECT_EQ(rec_.detection_starts, 2);
  EXPECT_TRUE(IsDetectionOwner(static_cast<CTalvenorProvider*>(first)));
  second->Release();
  EXPECT_EQ(rec_.detection_stops, 0);
  EXPECT_NE(log_text().find("~CTalvenorProvider: not the detection owner - leaving the poll thread up for the "
                            "instance that is"),
            std::string::npos);
  first->Release();
  EXPECT_EQ(rec_.detection_stops, 1);

  // Advise makes its instance the owner.
  ICredentialProvider* c = make();
  ICredentialProvider* d = make();
  FakeEvents sink;
  d->Advise(&sink, 0);
  EXPECT_TRUE(IsDetectionOwner(static_cast<CTalvenorProvider*>(d)));
  c->Release();
  EXPECT_EQ(rec_.detection_stops, 1);
  d->Release();
  EXPECT_EQ(rec_.detection_stops, 2);
}

TEST_F(ProviderTest, MasterSwitchClearedElsewhereStopsTheClientThroughTheWatcher) {
  knob("DurerBadgeHints", 1);
  ICredentialProvider* p = make();
  FakeEvents sink;
  ASSERT_EQ(p->SetUsageScenario(CPUS_LOGON, 0), S_OK);
  p->Advise(&sink, 5);
  EXPECT_EQ(rec_.client_starts, 1);
  knob("DurerBadgeHints", 0);  // another process's write
  for (int i = 0; i < 1000 && sink.pokes() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec_.client_stops, 1) << log_text();
  EXPECT_EQ(DurerHintClientUsers(), 0);
  ASSERT_EQ(sink.pokes(), 1u);
  EXPECT_EQ(sink.contexts[0], 5u);
  // Turned on again: the client starts again.
  knob("DurerBadgeHints", 1);
  for (int i = 0; i < 1000 && sink.pokes() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec_.client_starts, 2);
  p->UnAdvise();
  p->Release();
}

TEST_F(ProviderTest, ScenarioRecordsNameThePhaseAndScenario) {
  level_ = 2;
  ICredentialProvider* p = make();
  FakeEvents sink;
  p->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 3);
  p->Advise(&sink, 0);
  p->UnAdvise();
  p->Release();
  std::vector<std::string> scenario;
  {
    std::lock_guard lk(rec_.mu);
    for (auto& [kind, data] : rec_.events) {
      if (kind == "scenario") scenario.push_back(data);
    }
    // One call record per LogonUI call, with its method id.
    ASSERT_GE(rec_.calls.size(), 3u);
    EXPECT_EQ(rec_.calls[0], (std::pair<int, HRESULT>{1, S_OK}));
    EXPECT_EQ(rec_.calls[1], (std::pair<int, HRESULT>{3, S_OK}));
    EXPECT_EQ(rec_.calls[2], (std::pair<int, HRESULT>{4, S_OK}));
  }
  EXPECT_EQ(scenario, (std::vector<std::string>{"{\"phase\":\"set\",\"cpus\":\"unlock\",\"flags\":3}",
                                                "{\"phase\":\"advise\",\"cpus\":\"unlock\",\"flags\":null}",
                                                "{\"phase\":\"unadvise\",\"cpus\":\"unlock\",\"flags\":null}"}));
}

TEST_F(ProviderTest, HelperProgramRunsDetachedWithNothingInherited) {
  SetProviderSeams({});  // the real spawn
  const fs::path system32 = reg_.folder() / "Windows" / "System32";
  fs::create_directories(system32);
  const fs::path marker = reg_.folder() / "marker";
  {
    std::ofstream script(system32 / "TalvenorComputerNameService.exe");
    script << "#!/bin/sh\n"
           << "ls /proc/self/fd > " << marker.string() << ".tmp\n"
           << "awk '{print $6}' /proc/$$/stat >> " << marker.string() << ".tmp\n"
           << "echo $$ >> " << marker.string() << ".tmp\n"
           << "mv " << marker.string() << ".tmp " << marker.string() << "\n";
  }
  fs::permissions(system32 / "TalvenorComputerNameService.exe", fs::perms::owner_all);
  // A descriptor of ours that must not reach the child.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_TRUE(StartComputerNameService());
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  ::close(leak);
  std::ifstream in(marker);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ls's descriptors: the three standard ones and its listing of the folder.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(lines[5], lines[4]) << "the child leads a session of its own";
  EXPECT_FALSE(ComputerNameServiceRunning());

  // Not there: not started, never looked up on PATH.
  fs::remove(system32 / "TalvenorComputerNameService.exe");
  EXPECT_FALSE(StartComputerNameService());
}

}  // namespace
}  // namespace talvenor::provider
