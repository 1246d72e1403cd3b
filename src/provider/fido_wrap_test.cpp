#include "provider/fido_wrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "provider/fido_handover.h"

namespace talvenor::provider {
namespace {

using namespace platform;

template <class T>
class Counted : public T {
 public:
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    const ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  std::atomic<ULONG> refs{1};

 protected:
  virtual ~Counted() = default;
};

// One credential of the scripted Windows FIDO provider.
class ScriptedCredential final : public Counted<ICredentialProviderCredential2> {
 public:
  ScriptedCredential(std::u16string sid, bool offers2) : sid_(std::move(sid)), offers2_(offers2) { ++live; }
  ~ScriptedCredential() override {
    if (events) events->Release();
    --live;
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_ICredentialProviderCredential ||
        (riid == IID_ICredentialProviderCredential2 && offers2_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT Advise(ICredentialProviderCredentialEvents* e) override {
    if (events) events->Release();
    events = e;
    if (e) e->AddRef();
    return S_OK;
  }
  // The wrapped credential keeps its sink: a later event goes to the shim.
  HRESULT UnAdvise() override { return S_OK; }
  HRESULT SetSelected(BOOL* a) override {
    if (a) *a = FALSE;
    return S_OK;
  }
  HRESULT SetDeselected() override { return S_OK; }
  HRESULT GetFieldState(DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE* s,
                        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* i) override {
    asked.push_back(f);
    *s = CPFS_DISPLAY_IN_DESELECTED_TILE;
    *i = CPFIS_FOCUSED;
    return S_OK;
  }
  HRESULT GetStringValue(DWORD f, LPWSTR* out) override {
    asked.push_back(f);
    return SHStrDupW(f == 3 ? u"Sign in" : u"text", out);
  }
  HRESULT GetBitmapValue(DWORD f, HBITMAP* out) override {
    asked.push_back(f);
    *out = reinterpret_cast<HBITMAP>(static_cast<std::uintptr_t>(0x1000 + f));
    return S_OK;
  }
  HRESULT GetCheckboxValue(DWORD f, BOOL*, LPWSTR*) override {
    asked.push_back(f);
    return S_OK;
  }
  HRESULT GetSubmitButtonValue(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetComboBoxValueCount(DWORD, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetComboBoxValueAt(DWORD, DWORD, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT SetStringValue(DWORD f, LPCWSTR) override {
    asked.push_back(f);
    return S_OK;
  }
  HRESULT SetCheckboxValue(DWORD, BOOL) override { return E_NOTIMPL; }
  HRESULT SetComboBoxSelectedValue(DWORD, DWORD) override { return E_NOTIMPL; }
  HRESULT CommandLinkClicked(DWORD f) override {
    asked.push_back(f);
    return S_OK;
  }
  HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* r, CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                           LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override {
    *r = CPGSR_RETURN_CREDENTIAL_FINISHED;
    return S_OK;
  }
  HRESULT ReportResult(NTSTATUS, NTSTATUS, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override {
    ++reports;
    return S_OK;
  }
  HRESULT GetUserSid(LPWSTR* sid) override {
    if (sid_.empty()) return E_FAIL;
    return SHStrDupW(sid_.c_str(), sid);
  }

  ICredentialProviderCredentialEvents* events = nullptr;
  std::vector<DWORD> asked;
  int reports = 0;
  static inline std::atomic<int> live{0};

 private:
  std::u16string sid_;
  bool offers2_;
};

// The scripted Windows FIDO provider.
struct Script {
  std::vector<CREDENTIAL_PROVIDER_FIELD_TYPE> fields{CPFT_TILE_IMAGE, CPFT_SMALL_TEXT, CPFT_SMALL_TEXT,
                                                     CPFT_SUBMIT_BUTTON};
  std::vector<std::pair<std::u16string, bool>> credentials{{u"S-1-5-21-7", true}, {u"", true}, {u"", false}};
  bool user_array_first = false;  // E_NOTIMPL from GetCredentialCount before a user array
  bool offers_user_array = true;
  HRESULT scenario = S_OK;
  ICredentialProviderEvents* sink = nullptr;
  int unadvised = 0;
  int providers_alive = 0;
};

class ScriptedProvider final : public Counted<ICredentialProvider>, public ICredentialProviderSetUserArray {
 public:
  explicit ScriptedProvider(Script& s) : s_(s) { ++s_.providers_alive; }
  ~ScriptedProvider() override {
    if (sink_) sink_->Release();
    if (s_.sink == sink_) s_.sink = nullptr;
    --s_.providers_alive;
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_ICredentialProvider) {
      *out = static_cast<ICredentialProvider*>(this);
    } else if (riid == IID_ICredentialProviderSetUserArray && s_.offers_user_array) {
      *out = static_cast<ICredentialProviderSetUserArray*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return Counted<ICredentialProvider>::AddRef(); }
  ULONG Release() override { return Counted<ICredentialProvider>::Release(); }
  HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD) override { return s_.scenario; }
  HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) override { return E_NOTIMPL; }
  HRESULT Advise(ICredentialProviderEvents* e, UINT_PTR) override {
    if (sink_) sink_->Release();
    sink_ = e;
    e->AddRef();
    s_.sink = e;
    return S_OK;
  }
  HRESULT UnAdvise() override {
    ++s_.unadvised;
    if (s_.sink == sink_) s_.sink = nullptr;
    if (sink_) sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT GetFieldDescriptorCount(DWORD* n) override {
    *n = static_cast<DWORD>(s_.fields.size());
    return S_OK;
  }
  HRESULT GetFieldDescriptorAt(DWORD i, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) override {
    if (i >= s_.fields.size()) return E_INVALIDARG;
    auto* d = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
    *d = CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR{};
    d->dwFieldID = i;
    d->cpft = s_.fields[i];
    d->guidFieldType = GUID{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    SHStrDupW(u"label", &d->pszLabel);
    *out = d;
    return S_OK;
  }
  HRESULT GetCredentialCount(DWORD* n, DWORD* def, BOOL* a) override {
    if (s_.user_array_first && !users_) return E_NOTIMPL;
    *n = static_cast<DWORD>(s_.credentials.size());
    *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *a = FALSE;
    return S_OK;
  }
  HRESULT GetCredentialAt(DWORD i, ICredentialProviderCredential** out) override {
    if (i >= s_.credentials.size()) return E_INVALIDARG;
    *out = new ScriptedCredential(s_.credentials[i].first, s_.credentials[i].second);
    return S_OK;
  }
  HRESULT SetUserArray(ICredentialProviderUserArray* users) override {
    users_ = users != nullptr;
    return S_OK;
  }

 private:
  Script& s_;
  ICredentialProviderEvents* sink_ = nullptr;
  bool users_ = false;
};

class FakeUsers final : public Counted<ICredentialProviderUserArray> {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT SetProviderFilter(REFGUID) override { return S_OK; }
  HRESULT GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS*) override { return S_OK; }
  HRESULT GetCount(DWORD* n) override {
    *n = 2;
    return S_OK;
  }
  HRESULT GetAt(DWORD, ICredentialProviderUser**) override { return E_NOTIMPL; }
};

// LogonUI's field-event sink.
class LogonEvents final : public Counted<ICredentialProviderCredentialEvents> {
 public:
  struct Ev {
    ICredentialProviderCredential* credential;
    DWORD field;
    std::u16string text;
  };
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  HRESULT SetFieldState(ICredentialProviderCredential* c, DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE) override {
    return Add(c, f, u"state");
  }
  HRESULT SetFieldInteractiveState(ICredentialProviderCredential* c, DWORD f,
                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return Add(c, f, u"interactive");
  }
  HRESULT SetFieldString(ICredentialProviderCredential* c, DWORD f, LPCWSTR t) override { return Add(c, f, t); }
  HRESULT SetFieldCheckbox(ICredentialProviderCredential* c, DWORD f, BOOL, LPCWSTR) override {
    return Add(c, f, u"checkbox");
  }
  HRESULT SetFieldBitmap(ICredentialProviderCredential* c, DWORD f, HBITMAP) override { return Add(c, f, u"bitmap"); }
  HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
    return Add(c, f, u"combo");
  }
  HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, DWORD) override {
    return Add(c, f, u"delete");
  }
  HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* c, DWORD f, LPCWSTR) override {
    return Add(c, f, u"append");
  }
  HRESULT SetFieldSubmitButton(ICredentialProviderCredential* c, DWORD f, DWORD adjacent) override {
    return Add(c, f, u"submit:" + std::u16string(1, static_cast<char16_t>(u'0' + adjacent % 10)));
  }
  HRESULT OnCreatingWindow(HWND*) override { return S_OK; }
  HRESULT Add(ICredentialProviderCredential* c, DWORD f, std::u16string t) {
    if (on_event) on_event(c);
    seen.push_back({c, f, std::move(t)});
    return S_OK;
  }
  std::vector<Ev> seen;
  std::function<void(ICredentialProviderCredential*)> on_event;  // runs inside each event
};

class FidoWrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FidoWrapHooks h;
    h.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      logs_.push_back(line);
    };
    h.event_once = [this](std::string_view kind, std::string_view key, CpJson data) {
      std::lock_guard lk(mu_);
      records_.push_back(std::string(kind) + ":" + std::string(key) + ":" + data.Dump());
    };
    h.level_at_least = [](int) { return true; };
    h.event = [this](int, std::string_view kind, CpJson data) {
      std::lock_guard lk(mu_);
      records_.push_back(std::string(kind) + ":" + data.Dump());
    };
    h.dump_arm = [this](std::string_view trigger) {
      std::lock_guard lk(mu_);
      dumps_.emplace_back(trigger);
    };
    h.fido_login_armed = [this] {
      ++pokes_;
      return true;
    };
    SetFidoWrapHooks(std::move(h));
  }
  void TearDown() override {
    SetFidoWrapHooks({});
    EXPECT_EQ(CFidoCredentialAdapter::Live(), 0);
    EXPECT_EQ(ScriptedCredential::live.load(), 0);
    EXPECT_EQ(script_.providers_alive, 0);
  }
  ScopedComClass Register() {
    return ScopedComClass(CLSID_WindowsFidoProvider, [this](IUnknown* outer, REFIID riid, void** out) -> HRESULT {
      if (outer) return CLASS_E_NOAGGREGATION;
      auto* p = new ScriptedProvider(script_);
      const HRESULT hr = p->QueryInterface(riid, out);
      p->Release();
      return hr;
    });
  }
  int LogsWith(std::string_view text) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  std::mutex mu_;
  std::vector<std::string> logs_, records_, dumps_;
  std::atomic<int> pokes_{0};
  Script script_;
};

TEST_F(FidoWrapTest, WithoutARegisteredWindowsProviderWrappingIsUnavailable) {
  CFidoWrap wrap;
  EXPECT_EQ(wrap.Create(CPUS_LOGON, 0), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(wrap.HasWrappedProvider());
  EXPECT_EQ(LogsWith("fido: CoCreateInstance failed hr=0x80040154 - wrapping unavailable"), 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0], R"(fido_wrapper:unavailable:{"state":"unavailable","hr":2147746132})");
  EXPECT_EQ(wrap.Enumerate(), E_UNEXPECTED);
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
  EXPECT_EQ(wrap.GetFieldDescriptorAt(0, FIDO_FIELD_BASE, &d), E_UNEXPECTED);

  std::unique_ptr<CpFidoWrapApi> api = CreateFidoWrapApi(CPUS_LOGON, 0);
  EXPECT_FALSE(api->Available());
  EXPECT_EQ(api->FieldCount(), 0u);
  EXPECT_EQ(api->AcquireCredential(), nullptr);
  EXPECT_EQ(FidoCredentialsChangedCount(), -1);
}

TEST_F(FidoWrapTest, FieldsFollowOursAndASecondImageOrSubmitIsDeclaredAsSmallText) {
  auto reg = Register();
  CFidoWrap wrap;
  ASSERT_EQ(wrap.Create(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(wrap.FieldCount(), 4u);
  EXPECT_EQ(wrap.ImageField(), 0);
  EXPECT_EQ(wrap.SubmitField(), 3);
  EXPECT_EQ(LogsWith("fido: created OK, 4 field(s), SetUserArray supported"), 1);
  EXPECT_EQ(LogsWith("fido: Advise hr=0x00000000 - it can now signal"), 1);
  for (DWORD w = 0; w < 4; ++w) {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
    ASSERT_EQ(wrap.GetFieldDescriptorAt(w, FIDO_FIELD_BASE, &d), S_OK);
    EXPECT_EQ(d->dwFieldID, w + 6);
    EXPECT_TRUE(d->guidFieldType == GUID{});
    EXPECT_EQ(d->cpft, CPFT_SMALL_TEXT) << w;
    CoTaskMemFree(d->pszLabel);
    CoTaskMemFree(d);
  }
  EXPECT_EQ(LogsWith("coercing TILE_IMAGE -> SMALL_TEXT"), 1);
  EXPECT_EQ(LogsWith("coercing SUBMIT_BUTTON -> SMALL_TEXT"), 1);
  wrap.Release();
  EXPECT_EQ(script_.unadvised, 1);
  EXPECT_EQ(wrap.FieldCount(), 0u);
}

TEST_F(FidoWrapTest, ARefusedScenarioLeavesTheWrapEmpty) {
  auto reg = Register();
  script_.scenario = E_ACCESSDENIED;
  CFidoWrap wrap;
  EXPECT_EQ(wrap.Create(CPUS_UNLOCK_WORKSTATION, 0), E_ACCESSDENIED);
  EXPECT_FALSE(wrap.HasWrappedProvider());
  EXPECT_EQ(LogsWith("fido: SetUsageScenario(2) refused hr=0x80070005"), 1);
}

TEST_F(FidoWrapTest, EnumerationKeepsSidsAndExplainsNotImplBeforeAUserArray) {
  auto reg = Register();
  script_.user_array_first = true;
  CFidoWrap wrap;
  ASSERT_EQ(wrap.Create(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(wrap.Enumerate(), E_NOTIMPL);
  EXPECT_EQ(LogsWith("fido: GetCredentialCount hr=0x80004001 (E_NOTIMPL - no user array supplied yet)"), 1);
  EXPECT_EQ(wrap.SetUserArray(nullptr), E_INVALIDARG);
  auto* users = new FakeUsers();
  EXPECT_EQ(wrap.SetUserArray(users), S_OK);
  users->Release();
  EXPECT_EQ(LogsWith("fido: SetUserArray hr=0x00000000 (2 user(s) from LogonUI)"), 1);
  ASSERT_EQ(wrap.Enumerate(), S_OK);
  ASSERT_EQ(wrap.CredentialCount(), 3u);
  EXPECT_EQ(wrap.SidAt(0), u"S-1-5-21-7");
  EXPECT_EQ(wrap.SidAt(1), u"");
  EXPECT_EQ(wrap.SidAt(2), u"") << "no ICredentialProviderCredential2";
  EXPECT_EQ(wrap.SidAt(9), u"");
  EXPECT_EQ(wrap.CredentialAt(9), nullptr);
  EXPECT_EQ(LogsWith("fido: enumerated 3 credential(s) (provider reported 3, default=NO_DEFAULT, autoLogon=0)"), 1);

  script_.offers_user_array = false;
  CFidoWrap bare;
  ASSERT_EQ(bare.Create(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(bare.SetUserArray(users), E_NOINTERFACE);
}

TEST_F(FidoWrapTest, TheAdapterRenumbersAndHidesFields) {
  auto reg = Register();
  auto* wrapped = new ScriptedCredential(u"", true);
  CFidoCredentialAdapter* a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  CREDENTIAL_PROVIDER_FIELD_STATE s{};
  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i{};
  ASSERT_EQ(a->GetFieldState(6, &s, &i), S_OK);
  EXPECT_EQ(s, CPFS_HIDDEN);
  ASSERT_EQ(a->GetFieldState(0, &s, &i), S_OK);
  EXPECT_EQ(s, CPFS_DISPLAY_IN_BOTH);
  EXPECT_EQ(i, CPFIS_NONE);
  ASSERT_EQ(a->GetFieldState(3, &s, &i), S_OK);
  EXPECT_EQ(s, CPFS_DISPLAY_IN_SELECTED_TILE);
  ASSERT_EQ(a->GetFieldState(7, &s, &i), S_OK);
  EXPECT_EQ(s, CPFS_DISPLAY_IN_DESELECTED_TILE) << "wrapped field 1's state";
  EXPECT_EQ(wrapped->asked.back(), 1u);
  HBITMAP bmp = nullptr;
  ASSERT_EQ(a->GetBitmapValue(0, &bmp), S_OK);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bmp), 0x1000u);
  EXPECT_EQ(a->GetBitmapValue(1, &bmp), E_INVALIDARG);
  LPWSTR text = nullptr;
  ASSERT_EQ(a->GetStringValue(3, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Sign in");
  CoTaskMemFree(text);
  ASSERT_EQ(a->GetStringValue(4, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"");
  CoTaskMemFree(text);
  EXPECT_EQ(a->GetCheckboxValue(5, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(a->SetStringValue(9, u"x"), S_OK) << "unmapped: ignored";
  EXPECT_EQ(a->CommandLinkClicked(8), S_OK);
  EXPECT_EQ(wrapped->asked.back(), 2u);
  void* c2 = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_ICredentialProviderCredential2, &c2), S_OK);
  static_cast<IUnknown*>(c2)->Release();
  LPWSTR sid = nullptr;
  EXPECT_EQ(a->GetUserSid(&sid), E_FAIL);
  a->Release();
  wrapped->Release();

  // Without a submit button: an empty string, and still adjacent to field 0.
  auto* plain = new ScriptedCredential(u"", false);
  a = CFidoCredentialAdapter::Make(plain, FIDO_FIELD_BASE, 0, -1);
  ASSERT_EQ(a->GetStringValue(3, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"");
  CoTaskMemFree(text);
  DWORD adjacent = 99;
  EXPECT_EQ(a->GetSubmitButtonValue(3, &adjacent), S_OK);
  EXPECT_EQ(adjacent, 0u);
  EXPECT_EQ(a->GetSubmitButtonValue(6, &adjacent), E_INVALIDARG);
  EXPECT_EQ(a->QueryInterface(IID_ICredentialProviderCredential2, &c2), E_NOINTERFACE);
  EXPECT_EQ(a->GetUserSid(&sid), E_NOTIMPL);
  a->Release();
  plain->Release();
}

TEST_F(FidoWrapTest, FieldEventsReachLogonUIRenumberedAsTheAdapters) {
  auto* wrapped = new ScriptedCredential(u"", true);
  CFidoCredentialAdapter* a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  auto* logon = new LogonEvents();
  ASSERT_EQ(a->Advise(logon), S_OK);
  ASSERT_NE(wrapped->events, nullptr);
  EXPECT_EQ(wrapped->events->SetFieldString(wrapped, 2, u"Touch your key"), S_OK);
  EXPECT_EQ(wrapped->events->SetFieldSubmitButton(wrapped, 3, 1), S_OK);
  ASSERT_EQ(logon->seen.size(), 2u);
  EXPECT_EQ(logon->seen[0].credential, static_cast<ICredentialProviderCredential*>(a));
  EXPECT_EQ(logon->seen[0].field, 8u);
  EXPECT_EQ(logon->seen[0].text, u"Touch your key");
  EXPECT_EQ(logon->seen[1].field, 9u);
  EXPECT_EQ(logon->seen[1].text, u"submit:7") << "the adjacent field is renumbered too";
  void* out = nullptr;
  EXPECT_EQ(wrapped->events->QueryInterface(IID_ICredentialProviderCredentialEvents, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(wrapped->events->QueryInterface(IID_ICredentialProviderCredentialEvents, nullptr), E_POINTER);

  // The adapter goes while the wrapped credential still holds the shim: a
  // later event must not reach the freed adapter.
  a->UnAdvise();
  a->Release();
  EXPECT_EQ(CFidoCredentialAdapter::Live(), 0);
  EXPECT_EQ(wrapped->events->SetFieldString(wrapped, 2, u"late"), E_UNEXPECTED);
  EXPECT_EQ(wrapped->events->OnCreatingWindow(nullptr), E_UNEXPECTED);
  EXPECT_EQ(logon->seen.size(), 2u);
  logon->Release();

  // The same when the adapter ends without an UnAdvise.
  logon = new LogonEvents();
  a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  ASSERT_EQ(a->Advise(logon), S_OK);
  a->Release();
  EXPECT_EQ(wrapped->events->SetFieldBitmap(wrapped, 0, nullptr), E_UNEXPECTED);
  EXPECT_TRUE(logon->seen.empty());
  logon->Release();

  // A shim advised without a LogonUI sink answers E_UNEXPECTED too.
  a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  ASSERT_EQ(a->Advise(nullptr), S_OK);
  EXPECT_EQ(wrapped->events->SetFieldState(wrapped, 1, CPFS_HIDDEN), E_UNEXPECTED);
  a->Release();
  wrapped->Release();
}

// LogonUI may let the adapter go while it handles one of the adapter's events
// and still use the credential it was handed: the event holds the adapter
// until LogonUI returns.
TEST_F(FidoWrapTest, AnAdapterLetGoDuringItsOwnEventLivesUntilTheEventReturns) {
  auto* wrapped = new ScriptedCredential(u"", true);
  CFidoCredentialAdapter* a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  auto* logon = new LogonEvents();
  ASSERT_EQ(a->Advise(logon), S_OK);
  HRESULT asked = E_FAIL;
  long live_inside = -1;
  logon->on_event = [&](ICredentialProviderCredential* c) {
    if (a == nullptr) return;
    std::exchange(a, nullptr)->Release();  // the last reference outside the event
    live_inside = CFidoCredentialAdapter::Live();
    void* out = nullptr;
    asked = c->QueryInterface(IID_ICredentialProviderCredential, &out);
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  };
  EXPECT_EQ(wrapped->events->SetFieldString(wrapped, 2, u"Touch your key"), S_OK);
  EXPECT_EQ(live_inside, 1);
  EXPECT_EQ(asked, S_OK);
  EXPECT_EQ(CFidoCredentialAdapter::Live(), 0) << "gone once the event returned";
  EXPECT_EQ(wrapped->events->SetFieldString(wrapped, 2, u"late"), E_UNEXPECTED);
  logon->Release();
  wrapped->Release();
}

TEST_F(FidoWrapTest, ReportResultRecordsTheLogonAndArmsADumpOnFailure) {
  auto* wrapped = new ScriptedCredential(u"", true);
  CFidoCredentialAdapter* a = CFidoCredentialAdapter::Make(wrapped, FIDO_FIELD_BASE, 0, 3);
  EXPECT_EQ(a->ReportResult(static_cast<NTSTATUS>(0xC000006Du), 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(wrapped->reports, 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0],
            R"(logon_result:{"tile":{"kind":"fido"},"ntstatus":3221225581,"substatus":0,"v":2,"t_ms":null})");
  EXPECT_EQ(dumps_, std::vector<std::string>{"logon_failed"});
  EXPECT_EQ(a->ReportResult(0, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(dumps_.size(), 1u) << "a success arms no dump";
  a->Release();
  wrapped->Release();
}

TEST_F(FidoWrapTest, AdaptersOutliveTheWrapsNextEnumeration) {
  auto reg = Register();
  std::unique_ptr<CpFidoWrapApi> api = CreateFidoWrapApi(CPUS_LOGON, 0);
  ASSERT_TRUE(api->Available());
  std::vector<ICredentialProviderCredential*> tiles;
  DWORD def = 99;
  ASSERT_TRUE(api->MakeAdapterTiles(&tiles, &def));
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(def, 2u) << "the last credential without a SID";
  std::vector<ICredentialProviderCredential*> again;
  ASSERT_TRUE(api->MakeAdapterTiles(&again, &def));
  EXPECT_EQ(ScriptedCredential::live.load(), 6) << "the first list lives on in its adapters";
  BOOL auto_logon = TRUE;
  EXPECT_EQ(tiles[0]->SetSelected(&auto_logon), S_OK);
  EXPECT_EQ(LogsWith("fido adapter: SetSelected -> hr=0x00000000 autoLogon=0"), 1);
  for (auto* t : tiles) t->Release();
  for (auto* t : again) t->Release();
  EXPECT_EQ(ScriptedCredential::live.load(), 3) << "the wrap holds its current list";

  ICredentialProviderCredential* picked = api->AcquireCredential();
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(LogsWith("AcquireFidoCredential: using credential 1 of 3 (sid empty - generic security key)"), 1);
  picked->Release();
  const std::optional<std::vector<std::string>> sids = api->EnumerateSids();
  ASSERT_TRUE(sids);
  EXPECT_EQ(*sids, (std::vector<std::string>{"S-1-5-21-7", "", ""}));
}

TEST_F(FidoWrapTest, CredentialsChangedFromAnotherThreadCountsAndPokesTheProvider) {
  auto reg = Register();
  {
    CFidoWrap wrap;
    ASSERT_EQ(wrap.Create(CPUS_LOGON, 0), S_OK);
    ASSERT_NE(script_.sink, nullptr);
    EXPECT_EQ(FidoCredentialsChangedCount(), 0);
    std::thread t([&] {
      for (int i = 0; i < 3; ++i) script_.sink->CredentialsChanged(0);
    });
    t.join();
    EXPECT_EQ(FidoCredentialsChangedCount(), 3);
    EXPECT_EQ(pokes_.load(), 3);
    EXPECT_EQ(LogsWith("fido: *** CredentialsChanged from fidocredprov (#3)"), 1);
  }
  EXPECT_EQ(FidoCredentialsChangedCount(), -1) << "released with the wrap that advised it";
}

TEST_F(FidoWrapTest, TheProbeOnlyRecordsWhatTheCredentialAsks) {
  auto* probe = new CFidoProbeEvents();
  probe->SetFieldState(nullptr, 4, CPFS_DISPLAY_IN_BOTH);
  probe->SetFieldInteractiveState(nullptr, 4, CPFIS_FOCUSED);
  probe->SetFieldString(nullptr, 2, std::u16string(300, u'\u00e9').c_str());
  probe->SetFieldComboBoxSelectedItem(nullptr, 1, 1);
  HWND owner = reinterpret_cast<HWND>(1);
  EXPECT_EQ(probe->OnCreatingWindow(&owner), E_NOTIMPL);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(probe->Requests(), 5);
  EXPECT_EQ(LogsWith("  <- wants this field VISIBLE"), 1);
  EXPECT_EQ(LogsWith("  <- wants FOCUS (input expected)"), 1);
  EXPECT_EQ(LogsWith("  <- WANTS A WINDOW for its own UI"), 1);
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(logs_.begin(), logs_.end(), [](auto& l) { return l.find("SetFieldString") != std::string::npos; });
    ASSERT_NE(it, logs_.end());
    EXPECT_EQ(it->size(), std::string("  [fido-ui] SetFieldString field=2 ''").size() + 254) << "cut at 255 bytes";
  }
  probe->Release();
}

}  // namespace
}  // namespace talvenor::provider
