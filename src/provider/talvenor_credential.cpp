// The badge tile: construction, initialisation from a hint, its six fields,
// the field/string/state queries, Advise and UnAdvise, the status line and
// the command link.
#include "provider/talvenor_credential.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "provider/cp_decision_rules.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

using platform::CoTaskMemFree;
using platform::CPFS_DISPLAY_IN_SELECTED_TILE;
using platform::CPFS_HIDDEN;
using platform::CPFIS_NONE;
using platform::E_INVALIDARG;
using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::E_POINTER;
using platform::S_FALSE;
using platform::S_OK;
using platform::SHStrDupW;

namespace {

std::atomic<std::uint64_t> g_serials{0};

bool TextEquals(const char16_t* a, const char16_t* b) {
  const std::u16string_view va = a ? std::u16string_view(a) : std::u16string_view();
  const std::u16string_view vb = b ? std::u16string_view(b) : std::u16string_view();
  return va == vb;
}

std::u16string Clip(std::u16string_view text, std::size_t max_chars) {
  return std::u16string(text.substr(0, std::min(text.size(), max_chars)));
}

}  // namespace

std::uint64_t CredentialSerialCount() { return g_serials.load(); }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

void FreeTileAadResult(TileAadResult& result) noexcept {
  if (result.buffer != nullptr) {
    platform::SecureZeroMemory(result.buffer, result.size);
    CoTaskMemFree(result.buffer);
  }
  result.buffer = nullptr;
  result.size = 0;
}

// ---- construction -----------------------------------------------------------------------

CTalvenorCredential::CTalvenorCredential(std::shared_ptr<const CredentialHooks> hooks)
    : hooks_(hooks ? std::move(hooks) : CurrentCredentialHooks()) {
  if (!hooks_) hooks_ = std::make_shared<const CredentialHooks>();
  trace_id_ = hooks_->object_new ? hooks_->object_new() : 0;
  serial_ = g_serials.fetch_add(1) + 1;
  DllAddRef();
  Debug(u"CTalvenorCredential()\n");
  initialised_ = true;
}

CTalvenorCredential::~CTalvenorCredential() {
  Debug(u"~CTalvenorCredential()\n");
  if (hooks_->object_released) hooks_->object_released(trace_id_);
  StopTileProbe();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (DWORD i = 0; i < CRED_FIELD_COUNT; ++i) {
      CoTaskMemFree(strings_[i]);
      strings_[i] = nullptr;
      CoTaskMemFree(descriptors_[i].pszLabel);
      descriptors_[i].pszLabel = nullptr;
    }
    if (events_ != nullptr) {
      events_->Release();
      events_ = nullptr;
    }
    DeleteArtBitmapsLocked();
  }
  DllRelease();
}

std::uint64_t CTalvenorCredential::Now() const { return hooks_->tick_ms ? hooks_->tick_ms() : CpTickMs(); }

void CTalvenorCredential::Log(const char* format, ...) const {
  if (!hooks_->log) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  CpFormatV(buffer, sizeof buffer, format, args);
  va_end(args);
  hooks_->log(buffer);
}

void CTalvenorCredential::Debug(std::u16string_view name) const {
  if (hooks_->debug) hooks_->debug(name);
}

void CTalvenorCredential::Record(std::uint16_t call, std::int32_t arg) const {
  if (hooks_->call_record) hooks_->call_record(call, trace_id_, arg);
}

// ---- IUnknown ------------------------------------------------------------------------------

HRESULT CTalvenorCredential::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == platform::IID_IUnknown || riid == platform::IID_ICredentialProviderCredential) {
    *out = static_cast<platform::ICredentialProviderCredential*>(this);
    AddRef();
    return S_OK;
  }
  // Every tile is a plain credential that belongs to no user.
  return E_NOINTERFACE;
}

namespace {

constexpr std::uint64_t SIGN_IN_REF = (std::uint64_t{1} << 32) + 1;  // one sign-in reference, counted in both
ULONG AllRefs(std::uint64_t refs) { return static_cast<ULONG>(refs & 0xFFFFFFFFu); }
ULONG SignInRefs(std::uint64_t refs) { return static_cast<ULONG>(refs >> 32); }

}  // namespace

ULONG CTalvenorCredential::AddRef() { return AllRefs(refs_.fetch_add(1) + 1); }

ULONG CTalvenorCredential::Release() {
  std::uint64_t refs = refs_.load();
  for (;;) {
    // The last reference outside the sign-in threads is going: they end now.
    // Cancelled while this reference still keeps the tile alive.
    if (SignInRefs(refs) != 0 && AllRefs(refs) - 1 == SignInRefs(refs)) CancelSignIns();
    if (refs_.compare_exchange_weak(refs, refs - 1)) break;
  }
  const ULONG left = AllRefs(refs - 1);
  if (left == 0) delete this;
  return left;
}

void CTalvenorCredential::AddSignInRef() { refs_.fetch_add(SIGN_IN_REF); }

void CTalvenorCredential::ReleaseSignInRef() {
  if (AllRefs(refs_.fetch_sub(SIGN_IN_REF) - SIGN_IN_REF) == 0) delete this;
}

bool CTalvenorCredential::WaitSignInCancel(std::uint32_t ms) {
  std::unique_lock lock(cancel_mu_);
  return cancel_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return sign_in_cancelled_.load(); });
}

void CTalvenorCredential::CancelSignIns() {
  {
    std::lock_guard lock(cancel_mu_);
    if (sign_in_cancelled_.load()) return;
    sign_in_cancelled_.store(true);
  }
  cancel_cv_.notify_all();
  Log("Release: LogonUI let the tile go with a sign-in running - cancelling it");
  CancelFidoForRelease();
}

// ---- initialisation -------------------------------------------------------------------------

HRESULT CTalvenorCredential::CopyDescriptorsAndStates(const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                                                      const FIELD_STATE_PAIR* states) {
  if (descriptors == nullptr || states == nullptr) return E_INVALIDARG;
  for (DWORD i = 0; i < CRED_FIELD_COUNT; ++i) {
    states_[i] = states[i];
    descriptors_[i] = descriptors[i];
    descriptors_[i].pszLabel = nullptr;
    if (descriptors[i].pszLabel != nullptr) {
      const HRESULT hr = SHStrDupW(descriptors[i].pszLabel, &descriptors_[i].pszLabel);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT CTalvenorCredential::SetString(DWORD field, const char16_t* text) {
  if (field >= CRED_FIELD_COUNT) return E_INVALIDARG;
  platform::PWSTR copy = nullptr;
  const HRESULT hr = SHStrDupW(text ? text : u"", &copy);
  if (FAILED(hr)) return hr;
  CoTaskMemFree(strings_[field]);
  strings_[field] = copy;
  return S_OK;
}

HRESULT CTalvenorCredential::Initialize(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                        const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                                        const FIELD_STATE_PAIR* states, const char16_t* name,
                                        const char16_t* second, const char16_t* container, const char16_t* sid) {
  Debug(u"Initialize()\n");
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    scenario_ = scenario;
    hr = CopyDescriptorsAndStates(descriptors, states);
    if (SUCCEEDED(hr)) hr = SetString(CPFID_USERNAME, name);
    if (SUCCEEDED(hr)) hr = SetString(CPFID_USERNAME_INFO, second);
    if (SUCCEEDED(hr)) hr = SetString(CPFID_SUBMIT, CpText(CP_TEXT_LOGIN));
    if (SUCCEEDED(hr)) container_ = container ? container : u"";
    if (SUCCEEDED(hr) && sid != nullptr && *sid != 0) sid_ = sid;
  }
  if (hooks_->object_describe) hooks_->object_describe(trace_id_, KindName().data(), {});
  return hr;
}

HRESULT CTalvenorCredential::InitializeHint(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                            const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                                            const FIELD_STATE_PAIR* states, const char16_t* hint_id,
                                            const char16_t* display, const char16_t* subtitle,
                                            const char16_t* action_label, const char16_t* action,
                                            std::uint32_t avatar_seed, const char16_t* sid) {
  Debug(u"InitializeHint()\n");
  if (hint_id == nullptr || *hint_id == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    hint_tile_ = true;
    scenario_ = scenario;
    avatar_seed_.store(avatar_seed);
    hr = CopyDescriptorsAndStates(descriptors, states);
    if (SUCCEEDED(hr)) {
      const bool has_label = action_label != nullptr && *action_label != 0;
      states_[CPFID_SUBMIT].cpfs = CPFS_HIDDEN;
      states_[CPFID_COMMAND_LINK].cpfs = has_label ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN;
      states_[CPFID_STATUS].cpfs = CPFS_DISPLAY_IN_SELECTED_TILE;
      hr = SetString(CPFID_USERNAME, display ? display : CRED_BADGE_DEFAULT_DISPLAY.data());
    }
    if (SUCCEEDED(hr)) hr = SetString(CPFID_USERNAME_INFO, subtitle ? subtitle : u"");
    if (SUCCEEDED(hr)) hr = SetString(CPFID_COMMAND_LINK, action_label ? action_label : u"");
    if (SUCCEEDED(hr)) action_label_ = std::u16string(action_label ? action_label : u"");
    if (SUCCEEDED(hr)) hr = SetString(CPFID_STATUS, u"");
    if (SUCCEEDED(hr)) hr = SetString(CPFID_SUBMIT, u"");
    if (SUCCEEDED(hr)) {
      hint_id_ = hint_id;
      action_ = (action != nullptr && *action != 0) ? action : u"connect";
      if (sid != nullptr && *sid != 0) hint_sid_ = sid;
    }
  }
  if (SUCCEEDED(hr)) RefreshStatus();
  if (hooks_->object_describe) hooks_->object_describe(trace_id_, CRED_KIND_HINT.data(), hint_id);
  return hr;
}

void CTalvenorCredential::UpdateFromHint(const char16_t* hint_id, const char16_t* display, const char16_t* subtitle,
                                         const char16_t* action_label, const char16_t* action,
                                         std::uint32_t avatar_seed, const char16_t* sid) {
  if (!hint_tile_) return;
  avatar_seed_.store(avatar_seed);
  bool id_changed = false;
  std::u16string new_id;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hint_id != nullptr && *hint_id != 0 && hint_id_ != hint_id) {
      hint_id_ = hint_id;
      new_id = hint_id_;
      id_changed = true;
    }
    const std::u16string new_sid = sid ? sid : u"";
    if (new_sid != hint_sid_) hint_sid_ = new_sid;
    if (action != nullptr && *action != 0) action_ = action;
    SetFieldText(CPFID_USERNAME, display);
    SetFieldText(CPFID_USERNAME_INFO, subtitle);
    if (action_label == nullptr || *action_label == 0) {
      action_label_.reset();
    } else {
      action_label_ = std::u16string(action_label);
    }
  }
  if (id_changed && hooks_->object_describe) hooks_->object_describe(trace_id_, CRED_KIND_HINT.data(), new_id);
  RefreshStatus();
  RefreshLink();
}

// ---- facts ------------------------------------------------------------------------------------

std::string_view CTalvenorCredential::KindName() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return CredentialKindName(CredentialFacts{hint_tile_, sid_});
}

bool CTalvenorCredential::IsAdvised() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return events_ != nullptr;
}

std::u16string CTalvenorCredential::HintSid() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return hint_sid_;
}

std::u16string CTalvenorCredential::Sid() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return sid_;
}

HintSnapshot CTalvenorCredential::SnapshotHint() const {
  HintSnapshot snap;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!hint_tile_) return snap;
  snap.is_hint = true;
  snap.hint_id = Clip(hint_id_, CRED_HINT_ID_CHARS);
  snap.action = Clip(action_, CRED_ACTION_CHARS);
  return snap;
}

std::u16string CTalvenorCredential::TileKey() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (hint_tile_ && !hint_id_.empty()) return hint_id_;
  if (!sid_.empty()) return sid_;
  return container_;
}

platform::ICredentialProviderCredentialEvents* CTalvenorCredential::EventsRefLocked() const {
  if (events_ != nullptr) events_->AddRef();
  return events_;
}

// ---- field texts and the status line -------------------------------------------------------

bool CTalvenorCredential::SetFieldText(DWORD field, const char16_t* text) {
  if (field >= CRED_FIELD_COUNT) return false;
  if (TextEquals(strings_[field], text)) return false;
  if (FAILED(SetString(field, text))) return false;
  if (events_ != nullptr) events_->SetFieldString(this, field, strings_[field]);
  return true;
}

void CTalvenorCredential::ShowStatusFieldLocked() {
  if (states_[CPFID_STATUS].cpfs != CPFS_DISPLAY_IN_SELECTED_TILE) {
    states_[CPFID_STATUS].cpfs = CPFS_DISPLAY_IN_SELECTED_TILE;
    if (events_ != nullptr) events_->SetFieldState(this, CPFID_STATUS, CPFS_DISPLAY_IN_SELECTED_TILE);
  }
}

void CTalvenorCredential::ShowStatus(const char16_t* text, std::uint64_t hold_ms) {
  if (!hint_tile_ || text == nullptr) return;
  Log("tile status: %ls", text);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ShowStatusFieldLocked();
    SetFieldText(CPFID_STATUS, text);
  }
  status_hold_until_.store(Now() + hold_ms);
}

void CTalvenorCredential::ShowStatusLine(const std::u16string& text) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ShowStatusFieldLocked();
    SetFieldText(CPFID_STATUS, text.c_str());
  }
  RefreshLink();
}

void CTalvenorCredential::RefreshStatus() {
  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!hint_tile_ || hint_id_.empty()) return;
    hint = hint_id_;
  }
  if (running_fido_generation_.load() != 0) return;  // the ceremony owns the status line
  if (Now() < status_hold_until_.load()) return;
  std::u16string text;
  if (hooks_->connect_state) {
    const ConnectRecord cs = hooks_->connect_state();
    if ((cs.pending || cs.result_known) && cs.hint_id == hint) text = cs.message;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SetFieldText(CPFID_STATUS, text.c_str());
}

int CTalvenorCredential::SignInPhaseOf(const std::u16string& hint) const {
  const int card = hooks_->discovery_phase_of ? hooks_->discovery_phase_of(hint) : 0;
  if (card != 0) return card;
  return hooks_->aad_phase_for ? hooks_->aad_phase_for(hint) : 0;
}

void CTalvenorCredential::RefreshLink() {
  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!hint_tile_) return;
    hint = hint_id_;
  }
  if (hint.empty()) return;
  const int phase = SignInPhaseOf(hint);
  const std::optional<std::uint32_t> text = CommandLinkLabelText(PhaseClass(phase));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::u16string label;
  if (text) {
    label = CpText(static_cast<int>(*text));
  } else if (action_label_) {
    label = *action_label_;
  }
  const bool shown = states_[CPFID_COMMAND_LINK].cpfs != CPFS_HIDDEN;
  if (!label.empty() != shown) {
    states_[CPFID_COMMAND_LINK].cpfs = label.empty() ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE;
    if (events_ != nullptr) events_->SetFieldState(this, CPFID_COMMAND_LINK, states_[CPFID_COMMAND_LINK].cpfs);
  }
  SetFieldText(CPFID_COMMAND_LINK, label.c_str());
}

// ---- LogonUI: Advise and the queries ---------------------------------------------------------

HRESULT CTalvenorCredential::Advise(platform::ICredentialProviderCredentialEvents* events) {
  Debug(u"Advise()\n");
  Record(CP_CALL_ADVISE, -1);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (events_ != nullptr) events_->Release();
    events_ = events;
    if (events_ != nullptr) events_->AddRef();
  }
  const TileProbeKnobs probe = ReadTileProbeKnobs();
  if (probe.enabled && probe.period_ms != 0 && events != nullptr) StartTileProbe();
  return S_OK;
}

HRESULT CTalvenorCredential::UnAdvise() {
  Debug(u"UnAdvise()\n");
  Record(CP_CALL_UNADVISE, -1);
  if (running_fido_generation_.load() != 0) {
    Log("UnAdvise: cancelling this tile's FIDO ceremony");
    if (hooks_->cancel_aad) hooks_->cancel_aad("logonui_unadvise");
  }
  StopTileProbe();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (events_ != nullptr) {
    events_->Release();
    events_ = nullptr;
  }
  DeleteArtBitmapsLocked();
  return S_OK;
}

HRESULT CTalvenorCredential::GetFieldState(DWORD field, platform::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                           platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
  Debug(u"GetFieldState()\n");
  Record(CP_CALL_GET_FIELD_STATE, static_cast<std::int32_t>(field));
  if (state == nullptr || interactive == nullptr) return E_INVALIDARG;
  if (field >= CRED_FIELD_COUNT) {
    *state = CPFS_HIDDEN;
    *interactive = CPFIS_NONE;
    return S_OK;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  *state = states_[field].cpfs;
  *interactive = states_[field].cpfis;
  return S_OK;
}

HRESULT CTalvenorCredential::GetStringValue(DWORD field, platform::LPWSTR* out) {
  Debug(u"GetStringValue()\n");
  Record(CP_CALL_GET_STRING_VALUE, static_cast<std::int32_t>(field));
  if (out == nullptr) return E_INVALIDARG;
  if (field >= CRED_FIELD_COUNT) return SHStrDupW(u"", out);
  if (field == CPFID_STATUS && hint_tile_) RefreshStatus();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return SHStrDupW(strings_[field] ? strings_[field] : u"", out);
}

HRESULT CTalvenorCredential::GetCheckboxValue(DWORD field, BOOL*, platform::LPWSTR*) {
  Debug(u"GetCheckboxValue()\n");
  Record(CP_CALL_GET_CHECKBOX_VALUE, static_cast<std::int32_t>(field));
  return E_NOTIMPL;
}

HRESULT CTalvenorCredential::GetSubmitButtonValue(DWORD field, DWORD* adjacent) {
  Debug(u"GetSubmitButtonValue()\n");
  Record(CP_CALL_GET_SUBMIT_BUTTON_VALUE, static_cast<std::int32_t>(field));
  if (field != CPFID_SUBMIT || adjacent == nullptr) return E_INVALIDARG;
  *adjacent = CPFID_USERNAME_INFO;
  return S_OK;
}

HRESULT CTalvenorCredential::GetComboBoxValueCount(DWORD field, DWORD*, DWORD*) {
  Debug(u"GetComboBoxValueCount()\n");
  Record(CP_CALL_GET_COMBO_BOX_VALUE_COUNT, static_cast<std::int32_t>(field));
  return E_NOTIMPL;
}

HRESULT CTalvenorCredential::GetComboBoxValueAt(DWORD field, DWORD, platform::LPWSTR*) {
  Debug(u"GetComboBoxValueAt()\n");
  Record(CP_CALL_GET_COMBO_BOX_VALUE_AT, static_cast<std::int32_t>(field));
  return E_NOTIMPL;
}

HRESULT CTalvenorCredential::SetStringValue(DWORD field, platform::LPCWSTR text) {
  Debug(u"SetStringValue()\n");
  Record(CP_CALL_SET_STRING_VALUE, static_cast<std::int32_t>(field));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (field >= CRED_FIELD_COUNT) return E_INVALIDARG;
  const auto type = descriptors_[field].cpft;
  if (type != platform::CPFT_EDIT_TEXT && type != platform::CPFT_PASSWORD_TEXT) return E_INVALIDARG;
  return SetString(field, text);
}

HRESULT CTalvenorCredential::SetCheckboxValue(DWORD field, BOOL) {
  Debug(u"SetCheckboxValue()\n");
  Record(CP_CALL_SET_CHECKBOX_VALUE, static_cast<std::int32_t>(field));
  return E_NOTIMPL;
}

HRESULT CTalvenorCredential::SetComboBoxSelectedValue(DWORD field, DWORD) {
  Debug(u"SetComboBoxSelectedValue()\n");
  Record(CP_CALL_SET_COMBO_BOX_SELECTED_VALUE, static_cast<std::int32_t>(field));
  return E_NOTIMPL;
}

HRESULT CTalvenorCredential::GetUserSid(platform::LPWSTR* sid) {
  Record(CP_CALL_GET_USER_SID, -1);
  if (sid == nullptr) return E_INVALIDARG;
  *sid = nullptr;
  return S_FALSE;
}

}  // namespace talvenor::provider
