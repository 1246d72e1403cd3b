// Windows FIDO provider wrap: the tiles of Windows' own FIDO security-key
// credential provider ("fidocredprov", CLSID_WindowsFidoProvider) shown as
// tiles of this provider.
//
// - CFidoWrap creates and owns the wrapped provider, forwards the user array,
//   enumerates its credentials with their user SIDs and translates its field
//   descriptors (wrapped field w is our field 6 + w; a second tile image or
//   submit button is declared as small text, which LogonUI requires).
// - CFidoCredentialAdapter presents one wrapped credential as ours, renumbering
//   fields and hiding what would clash with our own.
// - CFidoEventsShim carries the wrapped credential's field events back to
//   LogonUI renumbered. Its back pointer to the adapter is cleared when the
//   adapter lets it go (UnAdvise, a new Advise, the adapter's end), since the
//   wrapped credential may still hold it: a shim without an adapter or a
//   LogonUI sink answers E_UNEXPECTED.
// - CFidoProviderEvents, the process-wide sink given to the wrapped provider:
//   its CredentialsChanged (any thread) forces a re-enumeration of ours.
// - CFidoProbeEvents only records what a wrapped credential asks of LogonUI.
//
// Linux: CoCreateInstance goes through the COM layer's class table, where
// nothing registers the Windows FIDO provider: REGDB_E_CLASSNOTREG, the
// "wrapping unavailable" path. Tests register a scripted provider.
//
// Threads: everything runs on LogonUI's thread except CredentialsChanged,
// which touches only the atomic signal count, the log and the live
// provider's re-enumeration request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "provider/cp_json.h"
#include "provider/talvenor_provider.h"

namespace talvenor::provider {

inline constexpr platform::DWORD FIDO_FIELD_BASE = CP_OWN_FIELD_COUNT;

// What the wrap reports outside itself. Empty members: the library's own
// (provider log, telemetry, the live provider).
struct FidoWrapHooks {
  std::function<void(const std::string& line)> log;
  std::function<void(std::string_view kind, std::string_view key, CpJson data)> event_once;
  std::function<bool(int tier)> level_at_least;
  std::function<void(int tier, std::string_view kind, CpJson data)> event;
  std::function<void(std::string_view trigger)> dump_arm;
  // The live provider's OnFidoLoginArmed; false when no provider object exists.
  std::function<bool()> fido_login_armed;
};
void SetFidoWrapHooks(FidoWrapHooks hooks);

class CFidoWrap {
 public:
  CFidoWrap() = default;
  ~CFidoWrap() { Release(); }
  CFidoWrap(const CFidoWrap&) = delete;
  CFidoWrap& operator=(const CFidoWrap&) = delete;

  platform::HRESULT Create(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, platform::DWORD flags);
  void Release();
  platform::HRESULT SetUserArray(platform::ICredentialProviderUserArray* users);
  platform::HRESULT Enumerate();
  platform::HRESULT GetFieldDescriptorAt(platform::DWORD wrapped_index, platform::DWORD base,
                                         platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

  bool HasWrappedProvider() const { return provider_ != nullptr; }
  platform::DWORD FieldCount() const { return field_count_; }
  platform::LONG ImageField() const { return image_field_; }
  platform::LONG SubmitField() const { return submit_field_; }
  std::size_t CredentialCount() const { return credentials_.size(); }
  platform::ICredentialProviderCredential* CredentialAt(std::size_t i) const {
    return i < credentials_.size() ? credentials_[i] : nullptr;
  }
  std::u16string SidAt(std::size_t i) const { return i < sids_.size() ? sids_[i] : std::u16string(); }
  bool UserArrayAccepted() const { return user_array_accepted_; }

 private:
  void ReleaseCredentials();

  platform::ICredentialProvider* provider_ = nullptr;
  platform::ICredentialProviderSetUserArray* user_array_target_ = nullptr;
  std::vector<platform::ICredentialProviderCredential*> credentials_;
  std::vector<std::u16string> sids_;
  platform::DWORD field_count_ = 0;
  platform::LONG image_field_ = -1;
  platform::LONG submit_field_ = -1;
  bool user_array_accepted_ = false;
};

class CFidoEventsShim;

class CFidoCredentialAdapter final : public platform::ICredentialProviderCredential2 {
 public:
  // Made with one reference (the caller's).
  static CFidoCredentialAdapter* Make(platform::ICredentialProviderCredential* wrapped, platform::DWORD base,
                                      platform::LONG image_field, platform::LONG submit_field);

  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  // A reference unless the adapter is already going (its count reached 0).
  bool TryAddRef();
  platform::HRESULT Advise(platform::ICredentialProviderCredentialEvents* events) override;
  platform::HRESULT UnAdvise() override;
  platform::HRESULT SetSelected(platform::BOOL* auto_logon) override;
  platform::HRESULT SetDeselected() override;
  platform::HRESULT GetFieldState(platform::DWORD f, platform::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) override;
  platform::HRESULT GetStringValue(platform::DWORD f, platform::LPWSTR* out) override;
  platform::HRESULT GetBitmapValue(platform::DWORD f, platform::HBITMAP* out) override;
  platform::HRESULT GetCheckboxValue(platform::DWORD f, platform::BOOL* checked, platform::LPWSTR* label) override;
  platform::HRESULT GetSubmitButtonValue(platform::DWORD f, platform::DWORD* adjacent) override;
  platform::HRESULT GetComboBoxValueCount(platform::DWORD f, platform::DWORD* items, platform::DWORD* selected) override;
  platform::HRESULT GetComboBoxValueAt(platform::DWORD f, platform::DWORD item, platform::LPWSTR* out) override;
  platform::HRESULT SetStringValue(platform::DWORD f, platform::LPCWSTR text) override;
  platform::HRESULT SetCheckboxValue(platform::DWORD f, platform::BOOL checked) override;
  platform::HRESULT SetComboBoxSelectedValue(platform::DWORD f, platform::DWORD item) override;
  platform::HRESULT CommandLinkClicked(platform::DWORD f) override;
  platform::HRESULT GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs,
                                     platform::LPWSTR* status_text,
                                     platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;
  platform::HRESULT ReportResult(platform::NTSTATUS status, platform::NTSTATUS substatus,
                                 platform::LPWSTR* status_text,
                                 platform::CREDENTIAL_PROVIDER_STATUS_ICON* status_icon) override;
  platform::HRESULT GetUserSid(platform::LPWSTR* sid) override;

  // Our field id f as the wrapped field, or -1 when it is not the wrapped one's.
  platform::LONG MapField(platform::DWORD f) const;
  std::int32_t ObjectId() const { return object_id_; }
  // Adapters alive in the process (tests).
  static long Live();

 private:
  CFidoCredentialAdapter(platform::ICredentialProviderCredential* wrapped, platform::DWORD base,
                         platform::LONG image_field, platform::LONG submit_field);
  ~CFidoCredentialAdapter();
  void DropShim();
  template <class R>
  R Record(std::uint16_t call, platform::LONG field, R result, bool with_hr = false);

  platform::ICredentialProviderCredential* wrapped_ = nullptr;
  platform::ICredentialProviderCredential2* wrapped2_ = nullptr;
  CFidoEventsShim* shim_ = nullptr;
  platform::DWORD base_;
  platform::LONG image_field_;
  platform::LONG submit_field_;
  std::atomic<platform::LONG> refs_{1};
  std::int32_t object_id_ = 0;
};

class CFidoEventsShim final : public platform::ICredentialProviderCredentialEvents {
 public:
  // Made with one reference; holds one reference to `sink` (may be null).
  static CFidoEventsShim* Make(platform::ICredentialProviderCredentialEvents* sink, CFidoCredentialAdapter* adapter,
                               platform::DWORD base);
  // The adapter is going: later events answer E_UNEXPECTED. Once this returns
  // no event is about to take a reference on it.
  void DetachAdapter();

  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT SetFieldState(platform::ICredentialProviderCredential*, platform::DWORD f,
                                  platform::CREDENTIAL_PROVIDER_FIELD_STATE state) override;
  platform::HRESULT SetFieldInteractiveState(platform::ICredentialProviderCredential*, platform::DWORD f,
                                             platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) override;
  platform::HRESULT SetFieldString(platform::ICredentialProviderCredential*, platform::DWORD f,
                                   platform::LPCWSTR text) override;
  platform::HRESULT SetFieldCheckbox(platform::ICredentialProviderCredential*, platform::DWORD f,
                                     platform::BOOL checked, platform::LPCWSTR label) override;
  platform::HRESULT SetFieldBitmap(platform::ICredentialProviderCredential*, platform::DWORD f,
                                   platform::HBITMAP bitmap) override;
  platform::HRESULT SetFieldComboBoxSelectedItem(platform::ICredentialProviderCredential*, platform::DWORD f,
                                                 platform::DWORD item) override;
  platform::HRESULT DeleteFieldComboBoxItem(platform::ICredentialProviderCredential*, platform::DWORD f,
                                            platform::DWORD item) override;
  platform::HRESULT AppendFieldComboBoxItem(platform::ICredentialProviderCredential*, platform::DWORD f,
                                            platform::LPCWSTR item) override;
  platform::HRESULT SetFieldSubmitButton(platform::ICredentialProviderCredential*, platform::DWORD f,
                                         platform::DWORD adjacent) override;
  platform::HRESULT OnCreatingWindow(platform::HWND* owner) override;

 private:
  CFidoEventsShim(platform::ICredentialProviderCredentialEvents* sink, CFidoCredentialAdapter* adapter,
                  platform::DWORD base);
  ~CFidoEventsShim();

  // The adapter with a reference for one event, or null when it is gone.
  CFidoCredentialAdapter* TakeAdapter();

  platform::ICredentialProviderCredentialEvents* sink_;
  std::mutex adapter_mu_;  // guards adapter_ between its read and the reference an event takes
  CFidoCredentialAdapter* adapter_;
  platform::DWORD base_;
  std::atomic<platform::LONG> refs_{1};
};

class CFidoProviderEvents final : public platform::ICredentialProviderEvents {
 public:
  CFidoProviderEvents() = default;
  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT CredentialsChanged(platform::UINT_PTR context) override;
  std::int32_t Signals() const { return signals_.load(); }

 private:
  ~CFidoProviderEvents() = default;
  std::atomic<platform::LONG> refs_{1};
  std::atomic<std::int32_t> signals_{0};
};

class CFidoProbeEvents final : public platform::ICredentialProviderCredentialEvents {
 public:
  CFidoProbeEvents() = default;
  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;
  platform::HRESULT SetFieldState(platform::ICredentialProviderCredential*, platform::DWORD f,
                                  platform::CREDENTIAL_PROVIDER_FIELD_STATE state) override;
  platform::HRESULT SetFieldInteractiveState(platform::ICredentialProviderCredential*, platform::DWORD f,
                                             platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) override;
  platform::HRESULT SetFieldString(platform::ICredentialProviderCredential*, platform::DWORD f,
                                   platform::LPCWSTR text) override;
  platform::HRESULT SetFieldCheckbox(platform::ICredentialProviderCredential*, platform::DWORD f, platform::BOOL,
                                     platform::LPCWSTR) override;
  platform::HRESULT SetFieldBitmap(platform::ICredentialProviderCredential*, platform::DWORD f,
                                   platform::HBITMAP) override;
  platform::HRESULT SetFieldComboBoxSelectedItem(platform::ICredentialProviderCredential*, platform::DWORD,
                                                 platform::DWORD) override;
  platform::HRESULT DeleteFieldComboBoxItem(platform::ICredentialProviderCredential*, platform::DWORD,
                                            platform::DWORD) override;
  platform::HRESULT AppendFieldComboBoxItem(platform::ICredentialProviderCredential*, platform::DWORD,
                                            platform::LPCWSTR) override;
  platform::HRESULT SetFieldSubmitButton(platform::ICredentialProviderCredential*, platform::DWORD f,
                                         platform::DWORD) override;
  platform::HRESULT OnCreatingWindow(platform::HWND* owner) override;
  // FidoProbeRequestCount.
  std::int32_t Requests() const { return requests_; }

 private:
  ~CFidoProbeEvents() = default;
  std::atomic<platform::LONG> refs_{1};
  std::int32_t requests_ = 0;
};

// The signal count of the process-wide CFidoProviderEvents; -1 when none exists.
std::int32_t FidoCredentialsChangedCount();

// The provider object's view of a wrap (CpFidoWrapApi): made by
// SetUsageScenario for logon and unlock; an uncreatable Windows provider
// leaves it empty (not Available, no fields).
std::unique_ptr<CpFidoWrapApi> CreateFidoWrapApi(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                 platform::DWORD flags);
// Plugs CreateFidoWrapApi into the provider object's seams.
void WireFidoWrapSeams(ProviderSeams& seams);

}  // namespace talvenor::provider
