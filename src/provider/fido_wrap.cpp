// Windows FIDO provider wrap: CFidoWrap, the credential adapter, the events
// shim, the process-wide provider events sink and the probe sink.
#include "provider/fido_wrap.h"

#include <cstdarg>
#include <mutex>
#include <utility>

#include "provider/cp_decision_rules.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/fido_handover.h"

namespace talvenor::provider {

using namespace platform;

namespace {

// ---- hooks --------------------------------------------------------------------------------------

std::mutex g_hooks_mu;  // guards g_hooks (swapped whole)
std::shared_ptr<const FidoWrapHooks> g_hooks = std::make_shared<const FidoWrapHooks>();

std::shared_ptr<const FidoWrapHooks> Hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

void Log(const char* format, ...) {
  char line[CP_LOG_LINE_BYTES];
  va_list args;
  va_start(args, format);
  CpFormatV(line, sizeof line, format, args);
  va_end(args);
  auto h = Hooks();
  if (h->log) {
    try {
      h->log(line);
    } catch (...) {
    }
  } else {
    CpLog("%s", line);
  }
}

void EventOnce(std::string_view kind, std::string_view key, CpJson data) {
  auto h = Hooks();
  if (h->event_once) {
    h->event_once(kind, key, std::move(data));
  } else {
    CpEventOnce(kind, key, std::move(data));
  }
}

bool LevelAtLeast(int tier) {
  auto h = Hooks();
  return h->level_at_least ? h->level_at_least(tier) : CpEventLevelAtLeast(tier);
}

void Event(int tier, std::string_view kind, CpJson data) {
  auto h = Hooks();
  if (h->event) {
    h->event(tier, kind, std::move(data));
  } else {
    CpEvent(tier, kind, u"", u"", std::move(data));
  }
}

void DumpArm(std::string_view trigger) {
  auto h = Hooks();
  if (h->dump_arm) {
    h->dump_arm(trigger);
  } else {
    CpDumpArm(trigger, u"");
  }
}

bool FidoLoginArmedOnLive() {
  auto h = Hooks();
  if (h->fido_login_armed) return h->fido_login_armed();
  LiveProviderRef live = LiveProvider();
  if (!live) return false;
  live->OnFidoLoginArmed();
  return true;
}

// ---- the process-wide provider events sink ---------------------------------------------------

std::mutex g_sink_mu;  // guards g_sink
CFidoProviderEvents* g_sink = nullptr;

std::atomic<long> g_adapters{0};

void FreeDescriptor(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d) {
  if (d == nullptr) return;
  CoTaskMemFree(d->pszLabel);
  CoTaskMemFree(d);
}

}  // namespace

void SetFidoWrapHooks(FidoWrapHooks hooks) {
  auto next = std::make_shared<const FidoWrapHooks>(std::move(hooks));
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(next);
}

std::int32_t FidoCredentialsChangedCount() {
  std::lock_guard lk(g_sink_mu);
  return g_sink ? g_sink->Signals() : -1;
}

// ---- CFidoWrap ----------------------------------------------------------------------------------

HRESULT CFidoWrap::Create(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) {
  Release();
  void* out = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WindowsFidoProvider, nullptr, CLSCTX_ALL, IID_ICredentialProvider, &out);
  if (FAILED(hr) || out == nullptr) {
    if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
    Log("fido: CoCreateInstance failed hr=0x%08X - wrapping unavailable", static_cast<unsigned>(hr));
    CpJson data = CpJson::Object();
    data.Set("state", CpJson::String("unavailable"));
    data.Set("hr", CpJson::Number(static_cast<std::uint32_t>(hr)));
    EventOnce("fido_wrapper", "unavailable", std::move(data));
    return hr;
  }
  provider_ = static_cast<ICredentialProvider*>(out);

  hr = provider_->SetUsageScenario(cpus, flags);
  if (FAILED(hr)) {
    Log("fido: SetUsageScenario(%d) refused hr=0x%08X", static_cast<int>(cpus), static_cast<unsigned>(hr));
    Release();
    return hr;
  }

  DWORD count = 0;
  if (FAILED(provider_->GetFieldDescriptorCount(&count))) count = 0;
  field_count_ = count;
  image_field_ = -1;
  submit_field_ = -1;
  for (DWORD i = 0; i < count; ++i) {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
    if (SUCCEEDED(provider_->GetFieldDescriptorAt(i, &d)) && d != nullptr) {
      if (d->cpft == CPFT_TILE_IMAGE && image_field_ < 0) image_field_ = static_cast<LONG>(i);
      if (d->cpft == CPFT_SUBMIT_BUTTON && submit_field_ < 0) submit_field_ = static_cast<LONG>(i);
    }
    FreeDescriptor(d);
  }
  Log("fido: image field=%ld submit field=%ld", static_cast<long>(image_field_), static_cast<long>(submit_field_));

  void* target = nullptr;
  if (SUCCEEDED(provider_->QueryInterface(IID_ICredentialProviderSetUserArray, &target)) && target != nullptr) {
    user_array_target_ = static_cast<ICredentialProviderSetUserArray*>(target);
  }
  Log("fido: created OK, %lu field(s), SetUserArray %s", static_cast<unsigned long>(field_count_),
      user_array_target_ ? "supported" : "NOT supported (will not enumerate)");

  CFidoProviderEvents* sink = nullptr;
  {
    std::lock_guard lk(g_sink_mu);
    if (g_sink == nullptr) g_sink = new CFidoProviderEvents();
    sink = g_sink;
    sink->AddRef();
  }
  const HRESULT advised = provider_->Advise(sink, 0);
  sink->Release();
  Log("fido: Advise hr=0x%08X %s", static_cast<unsigned>(advised),
      SUCCEEDED(advised) ? "- it can now signal when the ceremony completes" : "");
  return S_OK;
}

void CFidoWrap::ReleaseCredentials() {
  for (ICredentialProviderCredential* c : credentials_) {
    if (c) c->Release();
  }
  credentials_.clear();
  sids_.clear();
}

void CFidoWrap::Release() {
  ReleaseCredentials();
  if (user_array_target_) {
    user_array_target_->Release();
    user_array_target_ = nullptr;
  }
  if (provider_) {
    CFidoProviderEvents* sink = nullptr;
    {
      std::lock_guard lk(g_sink_mu);
      sink = std::exchange(g_sink, nullptr);
    }
    if (sink) {
      provider_->UnAdvise();
      sink->Release();
    }
    provider_->Release();
    provider_ = nullptr;
  }
  field_count_ = 0;
  user_array_accepted_ = false;
}

HRESULT CFidoWrap::SetUserArray(ICredentialProviderUserArray* users) {
  if (user_array_target_ == nullptr) return E_NOINTERFACE;
  if (users == nullptr) return E_INVALIDARG;
  const HRESULT hr = user_array_target_->SetUserArray(users);
  user_array_accepted_ = SUCCEEDED(hr);
  DWORD n = 0;
  if (FAILED(users->GetCount(&n))) n = 0;
  Log("fido: SetUserArray hr=0x%08X (%lu user(s) from LogonUI)", static_cast<unsigned>(hr),
      static_cast<unsigned long>(n));
  return hr;
}

HRESULT CFidoWrap::Enumerate() {
  ReleaseCredentials();
  if (provider_ == nullptr) return E_UNEXPECTED;
  DWORD count = 0;
  DWORD def = CREDENTIAL_PROVIDER_NO_DEFAULT;
  BOOL auto_logon = FALSE;
  const HRESULT hr = provider_->GetCredentialCount(&count, &def, &auto_logon);
  if (FAILED(hr)) {
    Log("fido: GetCredentialCount hr=0x%08X%s", static_cast<unsigned>(hr),
        hr == E_NOTIMPL && !user_array_accepted_ ? " (E_NOTIMPL - no user array supplied yet)" : "");
    return hr;
  }
  for (DWORD i = 0; i < count; ++i) {
    ICredentialProviderCredential* c = nullptr;
    if (FAILED(provider_->GetCredentialAt(i, &c)) || c == nullptr) continue;
    std::u16string sid;
    void* c2 = nullptr;
    if (SUCCEEDED(c->QueryInterface(IID_ICredentialProviderCredential2, &c2)) && c2 != nullptr) {
      auto* cred2 = static_cast<ICredentialProviderCredential2*>(c2);
      LPWSTR text = nullptr;
      if (SUCCEEDED(cred2->GetUserSid(&text)) && text != nullptr) {
        sid = text;
        CoTaskMemFree(text);
      }
      cred2->Release();
    }
    credentials_.push_back(c);
    sids_.push_back(std::move(sid));
  }
  Log("fido: enumerated %lu credential(s) (provider reported %lu, default=%s, autoLogon=%d)",
      static_cast<unsigned long>(credentials_.size()), static_cast<unsigned long>(count),
      def == CREDENTIAL_PROVIDER_NO_DEFAULT ? "NO_DEFAULT" : "index", static_cast<int>(auto_logon));
  return S_OK;
}

HRESULT CFidoWrap::GetFieldDescriptorAt(DWORD w, DWORD base, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) {
  if (provider_ == nullptr || out == nullptr) return E_UNEXPECTED;
  const HRESULT hr = provider_->GetFieldDescriptorAt(w, out);
  if (SUCCEEDED(hr) && *out != nullptr) {
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = *out;
    d->dwFieldID = w + base;
    d->guidFieldType = GUID{};
    if (d->cpft == CPFT_TILE_IMAGE || d->cpft == CPFT_SUBMIT_BUTTON) {
      Log("fido descriptor %lu: coercing %s -> SMALL_TEXT (duplicate structural type test)",
          static_cast<unsigned long>(w), d->cpft == CPFT_TILE_IMAGE ? "TILE_IMAGE" : "SUBMIT_BUTTON");
      d->cpft = CPFT_SMALL_TEXT;
    }
  }
  return hr;
}

// ---- CFidoCredentialAdapter ------------------------------------------------------------------------

CFidoCredentialAdapter* CFidoCredentialAdapter::Make(ICredentialProviderCredential* wrapped, DWORD base,
                                                     LONG image_field, LONG submit_field) {
  return new CFidoCredentialAdapter(wrapped, base, image_field, submit_field);
}

CFidoCredentialAdapter::CFidoCredentialAdapter(ICredentialProviderCredential* wrapped, DWORD base, LONG image_field,
                                               LONG submit_field)
    : wrapped_(wrapped), base_(base), image_field_(image_field), submit_field_(submit_field) {
  ++g_adapters;
  if (wrapped_) {
    wrapped_->AddRef();
    void* c2 = nullptr;
    if (SUCCEEDED(wrapped_->QueryInterface(IID_ICredentialProviderCredential2, &c2)) && c2 != nullptr) {
      wrapped2_ = static_cast<ICredentialProviderCredential2*>(c2);
    }
  }
  object_id_ = CpObjectNew();
  CpObjectDescribe(object_id_, "fido", u"");
}

CFidoCredentialAdapter::~CFidoCredentialAdapter() {
  CpObjectReleased(object_id_);
  DropShim();
  if (wrapped2_) wrapped2_->Release();
  if (wrapped_) wrapped_->Release();
  --g_adapters;
}

long CFidoCredentialAdapter::Live() { return g_adapters.load(); }

void CFidoCredentialAdapter::DropShim() {
  if (shim_ == nullptr) return;
  // The wrapped credential may keep the shim past UnAdvise and past this
  // adapter's end: from now on it reaches nobody.
  shim_->DetachAdapter();
  shim_->Release();
  shim_ = nullptr;
}

template <class R>
R CFidoCredentialAdapter::Record(std::uint16_t call, LONG field, R result, bool with_hr) {
  CpCallRecord(call, object_id_, field, with_hr, static_cast<std::int32_t>(result));
  return result;
}

LONG CFidoCredentialAdapter::MapField(DWORD f) const {
  if (f < base_) return -1;
  const LONG w = static_cast<LONG>(f - base_);
  if (w == image_field_ || w == submit_field_) return -1;
  return w;
}

HRESULT CFidoCredentialAdapter::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_ICredentialProviderCredential) {
    *out = static_cast<ICredentialProviderCredential*>(this);
  } else if (riid == IID_ICredentialProviderCredential2 && wrapped2_ != nullptr) {
    *out = static_cast<ICredentialProviderCredential2*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CFidoCredentialAdapter::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

bool CFidoCredentialAdapter::TryAddRef() {
  LONG n = refs_.load();
  while (n > 0) {
    if (refs_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

ULONG CFidoCredentialAdapter::Release() {
  const LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CFidoCredentialAdapter::Advise(ICredentialProviderCredentialEvents* events) {
  DropShim();
  shim_ = CFidoEventsShim::Make(events, this, base_);
  const HRESULT hr = wrapped_ ? wrapped_->Advise(shim_) : E_UNEXPECTED;
  return Record(CP_CALL_ADVISE, -1, hr);
}

HRESULT CFidoCredentialAdapter::UnAdvise() {
  const HRESULT hr = wrapped_ ? wrapped_->UnAdvise() : E_UNEXPECTED;
  DropShim();
  return Record(CP_CALL_UNADVISE, -1, hr);
}

HRESULT CFidoCredentialAdapter::SetSelected(BOOL* auto_logon) {
  Log("fido adapter: *** SetSelected (LogonUI selected the wrapped tile - forwarding to fido, ceremony should start)");
  const HRESULT hr = wrapped_ ? wrapped_->SetSelected(auto_logon) : E_UNEXPECTED;
  Log("fido adapter: SetSelected -> hr=0x%08X autoLogon=%d", static_cast<unsigned>(hr),
      auto_logon ? static_cast<int>(*auto_logon) : -1);
  return Record(CP_CALL_SET_SELECTED, -1, hr);
}

HRESULT CFidoCredentialAdapter::SetDeselected() {
  return Record(CP_CALL_SET_DESELECTED, -1, wrapped_ ? wrapped_->SetDeselected() : E_UNEXPECTED);
}

HRESULT CFidoCredentialAdapter::GetFieldState(DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                              CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
  const LONG field = static_cast<LONG>(f);
  if (state == nullptr || interactive == nullptr) return Record(CP_CALL_GET_FIELD_STATE, field, E_INVALIDARG);
  *interactive = CPFIS_NONE;
  const LONG w = MapField(f);
  if (f == CPFID_TILE_IMAGE) {
    *state = CPFS_DISPLAY_IN_BOTH;
    return Record(CP_CALL_GET_FIELD_STATE, field, S_OK);
  }
  if (f == CPFID_SUBMIT) {
    *state = CPFS_DISPLAY_IN_SELECTED_TILE;
    return Record(CP_CALL_GET_FIELD_STATE, field, S_OK);
  }
  if (w < 0) {
    *state = CPFS_HIDDEN;
    return Record(CP_CALL_GET_FIELD_STATE, field, S_OK);
  }
  return Record(CP_CALL_GET_FIELD_STATE, field,
                wrapped_ ? wrapped_->GetFieldState(static_cast<DWORD>(w), state, interactive) : E_UNEXPECTED);
}

HRESULT CFidoCredentialAdapter::GetStringValue(DWORD f, LPWSTR* out) {
  const LONG field = static_cast<LONG>(f);
  if (f == CPFID_SUBMIT) {
    if (submit_field_ < 0) return Record(CP_CALL_GET_STRING_VALUE, field, SHStrDupW(u"", out));
    return Record(CP_CALL_GET_STRING_VALUE, field,
                  wrapped_ ? wrapped_->GetStringValue(static_cast<DWORD>(submit_field_), out) : E_UNEXPECTED);
  }
  const LONG w = MapField(f);
  if (w < 0) return Record(CP_CALL_GET_STRING_VALUE, field, SHStrDupW(u"", out));
  return Record(CP_CALL_GET_STRING_VALUE, field,
                wrapped_ ? wrapped_->GetStringValue(static_cast<DWORD>(w), out) : E_UNEXPECTED);
}

HRESULT CFidoCredentialAdapter::GetBitmapValue(DWORD f, HBITMAP* out) {
  const LONG field = static_cast<LONG>(f);
  if (f == CPFID_TILE_IMAGE) {
    if (image_field_ < 0) return Record(CP_CALL_GET_BITMAP_VALUE, field, E_INVALIDARG);
    return Record(CP_CALL_GET_BITMAP_VALUE, field,
                  wrapped_ ? wrapped_->GetBitmapValue(static_cast<DWORD>(image_field_), out) : E_UNEXPECTED);
  }
  const LONG w = MapField(f);
  if (w < 0) return Record(CP_CALL_GET_BITMAP_VALUE, field, E_INVALIDARG);
  return Record(CP_CALL_GET_BITMAP_VALUE, field,
                wrapped_ ? wrapped_->GetBitmapValue(static_cast<DWORD>(w), out) : E_UNEXPECTED);
}

HRESULT CFidoCredentialAdapter::GetCheckboxValue(DWORD f, BOOL* checked, LPWSTR* label) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->GetCheckboxValue(f - base_, checked, label) : E_UNEXPECTED;
  return Record(CP_CALL_GET_CHECKBOX_VALUE, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::GetSubmitButtonValue(DWORD f, DWORD* adjacent) {
  HRESULT hr = E_INVALIDARG;
  if (f == CPFID_SUBMIT && adjacent != nullptr) {
    *adjacent = CPFID_TILE_IMAGE;
    hr = S_OK;
  }
  return Record(CP_CALL_GET_SUBMIT_BUTTON_VALUE, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::GetComboBoxValueCount(DWORD f, DWORD* items, DWORD* selected) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->GetComboBoxValueCount(f - base_, items, selected) : E_UNEXPECTED;
  return Record(CP_CALL_GET_COMBO_BOX_VALUE_COUNT, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::GetComboBoxValueAt(DWORD f, DWORD item, LPWSTR* out) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->GetComboBoxValueAt(f - base_, item, out) : E_UNEXPECTED;
  return Record(CP_CALL_GET_COMBO_BOX_VALUE_AT, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::SetStringValue(DWORD f, LPCWSTR text) {
  const LONG w = MapField(f);
  HRESULT hr = S_OK;
  if (w >= 0) hr = wrapped_ ? wrapped_->SetStringValue(static_cast<DWORD>(w), text) : E_UNEXPECTED;
  return Record(CP_CALL_SET_STRING_VALUE, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::SetCheckboxValue(DWORD f, BOOL checked) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->SetCheckboxValue(f - base_, checked) : E_UNEXPECTED;
  return Record(CP_CALL_SET_CHECKBOX_VALUE, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::SetComboBoxSelectedValue(DWORD f, DWORD item) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->SetComboBoxSelectedValue(f - base_, item) : E_UNEXPECTED;
  return Record(CP_CALL_SET_COMBO_BOX_SELECTED_VALUE, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::CommandLinkClicked(DWORD f) {
  HRESULT hr = E_INVALIDARG;
  if (f >= base_) hr = wrapped_ ? wrapped_->CommandLinkClicked(f - base_) : E_UNEXPECTED;
  return Record(CP_CALL_COMMAND_LINK_CLICKED, static_cast<LONG>(f), hr);
}

HRESULT CFidoCredentialAdapter::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs,
                                                 LPWSTR* status_text, CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
  const HRESULT hr = wrapped_ ? wrapped_->GetSerialization(response, cs, status_text, status_icon) : E_UNEXPECTED;
  Log("fido: GetSerialization hr=0x%08X response=%d", static_cast<unsigned>(hr),
      response ? static_cast<int>(*response) : -1);
  return Record(CP_CALL_GET_SERIALIZATION, -1, hr, true);
}

HRESULT CFidoCredentialAdapter::ReportResult(NTSTATUS status, NTSTATUS substatus, LPWSTR* status_text,
                                             CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) {
  Log("fido: ReportResult status=0x%08X sub=0x%08X", static_cast<unsigned>(status), static_cast<unsigned>(substatus));
  try {
    if (LevelAtLeast(1)) {
      CpJson data = CpJson::Object();
      data.Set("tile", TileRecord("fido", u""));
      data.Set("ntstatus", CpJson::Number(static_cast<std::uint32_t>(status)));
      data.Set("substatus", CpJson::Number(static_cast<std::uint32_t>(substatus)));
      data.Set("v", CpJson::Number(2));
      data.Set("t_ms", CpJson());
      Event(1, "logon_result", std::move(data));
    }
  } catch (...) {
    // A record that cannot be built is lost; the result is still forwarded.
  }
  if (status < 0) DumpArm("logon_failed");
  const HRESULT hr = wrapped_ ? wrapped_->ReportResult(status, substatus, status_text, status_icon) : E_UNEXPECTED;
  return Record(CP_CALL_REPORT_RESULT, -1, hr);
}

HRESULT CFidoCredentialAdapter::GetUserSid(LPWSTR* sid) {
  return Record(CP_CALL_GET_USER_SID, -1, wrapped2_ ? wrapped2_->GetUserSid(sid) : E_NOTIMPL);
}

// ---- CFidoEventsShim -------------------------------------------------------------------------------

CFidoEventsShim* CFidoEventsShim::Make(ICredentialProviderCredentialEvents* sink, CFidoCredentialAdapter* adapter,
                                       DWORD base) {
  return new CFidoEventsShim(sink, adapter, base);
}

CFidoEventsShim::CFidoEventsShim(ICredentialProviderCredentialEvents* sink, CFidoCredentialAdapter* adapter,
                                 DWORD base)
    : sink_(sink), adapter_(adapter), base_(base) {
  if (sink_) sink_->AddRef();
}

CFidoEventsShim::~CFidoEventsShim() {
  if (sink_) sink_->Release();
}

HRESULT CFidoEventsShim::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_ICredentialProviderCredentialEvents) {
    *out = static_cast<ICredentialProviderCredentialEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CFidoEventsShim::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG CFidoEventsShim::Release() {
  const LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

void CFidoEventsShim::DetachAdapter() {
  std::lock_guard lock(adapter_mu_);
  adapter_ = nullptr;
}

CFidoCredentialAdapter* CFidoEventsShim::TakeAdapter() {
  std::lock_guard lock(adapter_mu_);
  return adapter_ != nullptr && adapter_->TryAddRef() ? adapter_ : nullptr;
}

namespace {

// The reference an event holds on the adapter while LogonUI handles it.
struct AdapterHold {
  CFidoCredentialAdapter* adapter;
  ~AdapterHold() {
    if (adapter != nullptr) adapter->Release();
  }
};

}  // namespace

// Each field event reaches LogonUI as the adapter's, renumbered, with the
// adapter held until LogonUI returns (it may drop its own reference meanwhile);
// without a sink or an adapter (gone since) there is nobody to tell.
#define CP_SHIM_FORWARD(call)                                   \
  if (sink_ == nullptr) return E_UNEXPECTED;                    \
  const AdapterHold hold{TakeAdapter()};                        \
  CFidoCredentialAdapter* adapter = hold.adapter;               \
  if (adapter == nullptr) return E_UNEXPECTED;                  \
  return sink_->call

HRESULT CFidoEventsShim::SetFieldState(ICredentialProviderCredential*, DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE s) {
  CP_SHIM_FORWARD(SetFieldState(adapter, f + base_, s));
}
HRESULT CFidoEventsShim::SetFieldInteractiveState(ICredentialProviderCredential*, DWORD f,
                                                  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) {
  CP_SHIM_FORWARD(SetFieldInteractiveState(adapter, f + base_, s));
}
HRESULT CFidoEventsShim::SetFieldString(ICredentialProviderCredential*, DWORD f, LPCWSTR text) {
  CP_SHIM_FORWARD(SetFieldString(adapter, f + base_, text));
}
HRESULT CFidoEventsShim::SetFieldCheckbox(ICredentialProviderCredential*, DWORD f, BOOL checked, LPCWSTR label) {
  CP_SHIM_FORWARD(SetFieldCheckbox(adapter, f + base_, checked, label));
}
HRESULT CFidoEventsShim::SetFieldBitmap(ICredentialProviderCredential*, DWORD f, HBITMAP bitmap) {
  CP_SHIM_FORWARD(SetFieldBitmap(adapter, f + base_, bitmap));
}
HRESULT CFidoEventsShim::SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD f, DWORD item) {
  CP_SHIM_FORWARD(SetFieldComboBoxSelectedItem(adapter, f + base_, item));
}
HRESULT CFidoEventsShim::DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD f, DWORD item) {
  CP_SHIM_FORWARD(DeleteFieldComboBoxItem(adapter, f + base_, item));
}
HRESULT CFidoEventsShim::AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD f, LPCWSTR item) {
  CP_SHIM_FORWARD(AppendFieldComboBoxItem(adapter, f + base_, item));
}
HRESULT CFidoEventsShim::SetFieldSubmitButton(ICredentialProviderCredential*, DWORD f, DWORD adjacent) {
  CP_SHIM_FORWARD(SetFieldSubmitButton(adapter, f + base_, adjacent + base_));
}
HRESULT CFidoEventsShim::OnCreatingWindow(HWND* owner) { CP_SHIM_FORWARD(OnCreatingWindow(owner)); }

#undef CP_SHIM_FORWARD

// ---- CFidoProviderEvents ---------------------------------------------------------------------------

HRESULT CFidoProviderEvents::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_ICredentialProviderEvents) {
    *out = static_cast<ICredentialProviderEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CFidoProviderEvents::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG CFidoProviderEvents::Release() {
  const LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CFidoProviderEvents::CredentialsChanged(UINT_PTR) {
  const std::int32_t n = signals_.fetch_add(1) + 1;
  Log("fido: *** CredentialsChanged from fidocredprov (#%ld) - propagating to LogonUI so it re-reads and submits",
      static_cast<long>(n));
  FidoLoginArmedOnLive();
  return S_OK;
}

// ---- CFidoProbeEvents ------------------------------------------------------------------------------

HRESULT CFidoProbeEvents::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_ICredentialProviderCredentialEvents) {
    *out = static_cast<ICredentialProviderCredentialEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CFidoProbeEvents::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG CFidoProbeEvents::Release() {
  const LONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CFidoProbeEvents::SetFieldState(ICredentialProviderCredential*, DWORD f, CREDENTIAL_PROVIDER_FIELD_STATE s) {
  ++requests_;
  Log("  [fido-ui] SetFieldState field=%lu state=%d%s", static_cast<unsigned long>(f), static_cast<int>(s),
      s == CPFS_DISPLAY_IN_SELECTED_TILE || s == CPFS_DISPLAY_IN_BOTH ? "  <- wants this field VISIBLE" : "");
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldInteractiveState(ICredentialProviderCredential*, DWORD f,
                                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) {
  ++requests_;
  Log("  [fido-ui] SetFieldInteractiveState field=%lu state=%d%s", static_cast<unsigned long>(f), static_cast<int>(s),
      s == CPFIS_FOCUSED ? "  <- wants FOCUS (input expected)" : "");
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldString(ICredentialProviderCredential*, DWORD f, LPCWSTR text) {
  ++requests_;
  std::string utf8 = text ? WideToUtf8(text) : std::string();
  if (utf8.size() > 255) {
    // Cut at a character boundary.
    std::size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    utf8.resize(n);
  }
  Log("  [fido-ui] SetFieldString field=%lu '%s'", static_cast<unsigned long>(f), utf8.c_str());
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldCheckbox(ICredentialProviderCredential*, DWORD f, BOOL, LPCWSTR) {
  ++requests_;
  Log("  [fido-ui] SetFieldCheckbox field=%lu", static_cast<unsigned long>(f));
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldBitmap(ICredentialProviderCredential*, DWORD f, HBITMAP) {
  ++requests_;
  Log("  [fido-ui] SetFieldBitmap field=%lu", static_cast<unsigned long>(f));
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) {
  ++requests_;
  return S_OK;
}

HRESULT CFidoProbeEvents::DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) {
  ++requests_;
  return S_OK;
}

HRESULT CFidoProbeEvents::AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) {
  ++requests_;
  return S_OK;
}

HRESULT CFidoProbeEvents::SetFieldSubmitButton(ICredentialProviderCredential*, DWORD f, DWORD) {
  ++requests_;
  Log("  [fido-ui] SetFieldSubmitButton field=%lu", static_cast<unsigned long>(f));
  return S_OK;
}

HRESULT CFidoProbeEvents::OnCreatingWindow(HWND* owner) {
  ++requests_;
  if (owner) *owner = nullptr;
  Log("  [fido-ui] OnCreatingWindow  <- WANTS A WINDOW for its own UI");
  return E_NOTIMPL;
}

// ---- the provider object's view -----------------------------------------------------------------------

namespace {

class FidoWrapApi final : public CpFidoWrapApi {
 public:
  bool Available() override { return wrap.HasWrappedProvider(); }
  DWORD FieldCount() override { return wrap.FieldCount(); }
  HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) override {
    return wrap.GetFieldDescriptorAt(index, FIDO_FIELD_BASE, out);
  }
  void SetUserArray(ICredentialProviderUserArray* users) override { wrap.SetUserArray(users); }
  std::optional<std::vector<std::string>> EnumerateSids() override {
    if (FAILED(wrap.Enumerate())) return std::nullopt;
    std::vector<std::string> sids;
    for (std::size_t i = 0; i < wrap.CredentialCount(); ++i) sids.push_back(WideToUtf8(wrap.SidAt(i)));
    return sids;
  }
  bool MakeAdapterTiles(std::vector<ICredentialProviderCredential*>* tiles, DWORD* default_index) override {
    if (tiles == nullptr || default_index == nullptr || FAILED(wrap.Enumerate())) return false;
    for (std::size_t i = 0; i < wrap.CredentialCount(); ++i) {
      tiles->push_back(
          CFidoCredentialAdapter::Make(wrap.CredentialAt(i), FIDO_FIELD_BASE, wrap.ImageField(), wrap.SubmitField()));
      if (wrap.SidAt(i).empty()) *default_index = static_cast<DWORD>(i);
    }
    return wrap.CredentialCount() > 0;
  }
  ICredentialProviderCredential* AcquireCredential() override {
    if (FAILED(wrap.Enumerate()) || wrap.CredentialCount() == 0) return nullptr;
    std::size_t pick = 0;
    for (std::size_t i = 0; i < wrap.CredentialCount(); ++i) {
      if (wrap.SidAt(i).empty()) {
        pick = i;
        break;
      }
    }
    Log("AcquireFidoCredential: using credential %lu of %lu (sid %s)", static_cast<unsigned long>(pick),
        static_cast<unsigned long>(wrap.CredentialCount()),
        wrap.SidAt(pick).empty() ? "empty - generic security key" : "bound");
    ICredentialProviderCredential* c = wrap.CredentialAt(pick);
    if (c) c->AddRef();
    return c;
  }

  CFidoWrap wrap;
};

}  // namespace

std::unique_ptr<CpFidoWrapApi> CreateFidoWrapApi(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) {
  auto api = std::make_unique<FidoWrapApi>();
  if (cpus == CPUS_LOGON || cpus == CPUS_UNLOCK_WORKSTATION) api->wrap.Create(cpus, flags);
  return api;
}

void WireFidoWrapSeams(ProviderSeams& seams) { seams.create_fido_wrap = CreateFidoWrapApi; }

}  // namespace talvenor::provider
