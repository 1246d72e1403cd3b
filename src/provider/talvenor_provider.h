// CTalvenorProvider: the credential provider object LogonUI creates through
// the class factory. It takes the usage scenario, the events sink, the user
// array and the filter calls, hands out the field descriptors, keeps the
// serialization LogonUI passes in, and starts the process-wide services (the
// agent hint client, the settings watcher, the developer trigger) once for
// all instances of the process.
//
// Background threads reach the instance LogonUI uses only through the live
// provider (LiveProvider()): a counted reference taken under the live-provider
// reader/writer lock and used after the lock is left.
//
// Modules of the provider built elsewhere (tile enumeration, tile automation,
// the FIDO wrap, legacy discovery, the tiles' texts, telemetry records) are
// reached through ProviderSeams; an empty seam takes that module's absent path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"

namespace talvenor::provider {

using platform::BOOL;
using platform::BYTE;
using platform::DWORD;
using platform::GUID;
using platform::HRESULT;
using platform::REFIID;
using platform::UINT_PTR;
using platform::ULONG;

inline constexpr DWORD MAX_CREDENTIALS = 24;
inline constexpr DWORD CP_OWN_FIELD_COUNT = 6;
inline constexpr DWORD CP_NO_SERIALIZATION_TILE = 0xFFFFFFFFu;

// The provider's own fields.
enum CpFieldId : DWORD {
  CPFID_TILE_IMAGE = 0,
  CPFID_USERNAME = 1,
  CPFID_USERNAME_INFO = 2,
  CPFID_SUBMIT = 3,
  CPFID_COMMAND_LINK = 4,
  CPFID_STATUS = 5,
};

struct FIELD_STATE_PAIR {
  platform::CREDENTIAL_PROVIDER_FIELD_STATE cpfs;
  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis;
};

// The descriptor and field-state tables every tile is made with.
extern const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgCredProvFieldDescriptors[CP_OWN_FIELD_COUNT];
extern const FIELD_STATE_PAIR s_rgFieldStatePairs[CP_OWN_FIELD_COUNT];

// "Mmm dd yyyy hh:mm:ss" as the compiler stamped this library.
const char* CpProviderBuildStamp() noexcept;
// A usage scenario as records name it: "logon", "unlock", "change_password",
// "credui" or "other".
const char* CpScenarioName(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) noexcept;

// LogonUI call ids of the call records.
enum class CpCallMethod : int {
  SetUsageScenario = 1,
  SetSerialization = 2,
  Advise = 3,
  UnAdvise = 4,
  GetFieldDescriptorCount = 5,
  GetFieldDescriptorAt = 6,
  GetCredentialCount = 7,
  GetCredentialAt = 8,
  SetUserArray = 9,
  Filter = 10,
  UpdateRemoteCredential = 11,
};

// ---- The stored serialization ------------------------------------------------------

// A private copy of an interactive logon LogonUI handed in, unpacked in place
// (offsets turned into pointers into the copy). Wiped, exactly the bytes
// allocated, before it is freed.
class CpSerializationSlot {
 public:
  CpSerializationSlot() = default;
  ~CpSerializationSlot() { Clear(); }
  CpSerializationSlot(const CpSerializationSlot&) = delete;
  CpSerializationSlot& operator=(const CpSerializationSlot&) = delete;

  // Accepts `cs` when it is this provider's, names `negotiate_package`, and
  // holds an interactive logon (message type 2) that unpacks inside its
  // buffer; the old copy is then replaced. Otherwise E_INVALIDARG (or
  // E_OUTOFMEMORY) and the old copy stays.
  HRESULT Accept(const platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs, ULONG negotiate_package);
  // Wipes and frees the copy.
  void Clear() noexcept;

  bool empty() const noexcept { return data_ == nullptr; }
  const BYTE* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  BYTE* data_ = nullptr;
  std::size_t size_ = 0;
};

// ---- Seams into modules built elsewhere --------------------------------------------

class CTalvenorProvider;

// The wrapped Windows FIDO provider of one instance.
class CpFidoWrapApi {
 public:
  virtual ~CpFidoWrapApi() = default;
  virtual bool Available() = 0;
  virtual DWORD FieldCount() = 0;
  virtual HRESULT GetFieldDescriptorAt(DWORD index, platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) = 0;
  virtual void SetUserArray(platform::ICredentialProviderUserArray* users) = 0;
  // The SID text of each wrapped credential; nullopt when enumeration fails.
  virtual std::optional<std::vector<std::string>> EnumerateSids() = 0;
  // Enumeration's adapter tiles: one per wrapped credential (counted
  // references, wrap order) and the index of the last one without a SID
  // (the default). False when the wrapped provider offers nothing.
  virtual bool MakeAdapterTiles(std::vector<platform::ICredentialProviderCredential*>* /*tiles*/,
                                DWORD* /*default_index*/) {
    return false;
  }
  // AcquireFidoCredential's credential with a counted reference, or null.
  virtual platform::ICredentialProviderCredential* AcquireCredential() { return nullptr; }
};

struct ProviderSeams {
  // Telemetry. Absent: the provider's telemetry (cp_telemetry).
  std::function<int()> telemetry_level;
  std::function<void(int tier, std::string_view kind, const CpJson& data)> event;
  std::function<void(const CpKnobPairs& knobs)> settings_prime;
  std::function<void(const CpKnobPairs& knobs)> settings_changed;
  // One LogonUI call record (method, index where it has one, HRESULT where it has one).
  std::function<void(CpCallMethod method, std::optional<DWORD> index, std::optional<HRESULT> hr)> call_record;

  // Enumeration. Absent: no tiles, nothing to re-enumerate.
  std::function<HRESULT(CTalvenorProvider&)> enumerate;
  std::function<HRESULT(CTalvenorProvider&, DWORD* count, DWORD* def, BOOL* auto_logon)> get_credential_count;
  std::function<HRESULT(CTalvenorProvider&, DWORD index, platform::ICredentialProviderCredential** out)>
      get_credential_at;
  std::function<void()> invalidate_screen_tiles;
  std::function<void()> clear_held_rebuild;
  std::function<void(CTalvenorProvider&)> on_hints_changed;
  std::function<void(CTalvenorProvider&)> on_hints_text_changed;
  std::function<void(CTalvenorProvider&)> on_connect_status_changed;

  // Tile automation. Absent: no watcher, nothing parked.
  std::function<void()> start_automation_watcher;
  std::function<void()> stop_automation_watcher;
  std::function<void()> discard_parked_fido_result;

  // FIDO wrap. Absent: no wrap (no wrapped fields or tiles).
  std::function<std::unique_ptr<CpFidoWrapApi>(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags)>
      create_fido_wrap;

  // Legacy smart-card and bridge-user discovery. Absent: the library's own
  // (InitializeSmartCardDetection, CleanupSmartCardDetection).
  std::function<void()> start_legacy_detection;
  std::function<void()> stop_legacy_detection;

  // Tile texts: choose the language again at the next lookup. Absent: CpLocReset.
  std::function<void()> reset_text_language;

  // StartSmartcardForHint on the live provider (the developer trigger's arm
  // event under the PIV method). Absent: not started.
  std::function<bool(CTalvenorProvider&, const std::u16string& hint_id)> start_smartcard_for_hint;

  // The Negotiate package id. Absent: LookupNegotiatePackage.
  std::function<HRESULT(ULONG* package)> negotiate_package;

  // The detached helper program. Absent: the real process list and spawn.
  std::function<bool()> computer_name_service_running;
  std::function<bool()> start_computer_name_service;

  // The agent hint client. Absent: TheDurerPipeClient().
  std::function<bool(std::function<void()> structural, std::function<void()> in_place)> hint_client_start;
  std::function<void()> hint_client_stop;
};

// The library's own wiring: enumeration, tile automation and the FIDO wrap.
// The process starts with these; an empty seam elsewhere takes the library's
// own module where one is named above, else the absent path.
ProviderSeams DefaultProviderSeams();
// Replaces the seams (tests). Calls in flight keep the old set.
void SetProviderSeams(ProviderSeams seams);
std::shared_ptr<const ProviderSeams> CurrentProviderSeams();

// ---- The provider object ---------------------------------------------------------------

class CTalvenorProvider final : public platform::ICredentialProvider,
                                public platform::ICredentialProviderSetUserArray,
                                public platform::ICredentialProviderFilter {
 public:
  // The class factory's creation: E_OUTOFMEMORY when the object cannot be
  // made, else the query's result for riid.
  static HRESULT CreateInstance(REFIID riid, void** out);

  // IUnknown (one object, one count, through all three interfaces).
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // AddRef unless the count has already reached 0 (the object is going).
  bool AddRefIfAlive();

  // ICredentialProvider
  HRESULT SetUsageScenario(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) override;
  HRESULT SetSerialization(const platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs) override;
  HRESULT Advise(platform::ICredentialProviderEvents* events, UINT_PTR context) override;
  HRESULT UnAdvise() override;
  HRESULT GetFieldDescriptorCount(DWORD* count) override;
  HRESULT GetFieldDescriptorAt(DWORD index, platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) override;
  HRESULT GetCredentialCount(DWORD* count, DWORD* def, BOOL* auto_logon) override;
  HRESULT GetCredentialAt(DWORD index, platform::ICredentialProviderCredential** out) override;

  // ICredentialProviderSetUserArray
  HRESULT SetUserArray(platform::ICredentialProviderUserArray* users) override;

  // ICredentialProviderFilter
  HRESULT Filter(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, GUID* clsids, BOOL* allow,
                 DWORD count) override;
  HRESULT UpdateRemoteCredential(const platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* in,
                                 platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* out) override;

  // ---- For the provider's other modules -------------------------------------------

  // Sets the dirty flag and pokes LogonUI (any thread).
  void RequestReEnumeration();
  // CredentialsChanged on the events sink with the advise context, through a
  // counted reference taken under the events lock. False without a sink.
  bool PokeLogonUI();
  // The agent client's callbacks and the legacy poller's connect-status
  // callback (enumeration's reactions; nothing while it is absent).
  void OnDurerHintsChanged();
  void OnDurerHintsTextChanged();
  void OnConnectStatusChanged();

  // Enumeration (talvenor_provider_enumeration.cpp; the seams above call them).
  HRESULT _EnumerateCredentials();
  HRESULT _EnumerateOneCredential(DWORD index, const std::u16string& first, const std::u16string& second,
                                  const std::u16string* container_or_sid);
  HRESULT _EnumerateSetSerialization();
  HRESULT _GetCredentialCount(DWORD* count, DWORD* def, BOOL* auto_logon);
  HRESULT _GetCredentialAt(DWORD index, platform::ICredentialProviderCredential** out);
  bool _ServiceHandoverWindow();
  void _OnDurerHintsChanged();
  void _OnDurerHintsTextChanged();
  void _OnConnectStatusChanged();
  void OnFidoLoginArmed();
  int StartAadFidoForHint(const std::u16string& hint, bool tap);
  bool StartSmartcardForHint(const std::u16string& hint);
  bool ClickHintCommandLink(const std::u16string& hint);
  void ShowStatusOnHintTile(const std::u16string& hint, const std::u16string& text, std::uint64_t hold_ms);
  bool HintEnumerated(const std::u16string& hint);
  void BroadcastTileArt(std::uint32_t mode, std::uint32_t step_ms);
  platform::ICredentialProviderCredential* AcquireFidoCredential();

  // The tile list and flags the enumeration keeps (LogonUI's thread).
  platform::ICredentialProviderCredential* tiles[MAX_CREDENTIALS] = {};
  DWORD _dwNumCreds = 0;
  DWORD serialization_tile = CP_NO_SERIALIZATION_TILE;
  std::atomic<std::uint32_t> dirty{0};
  std::atomic<std::uint32_t> auto_logon_requested{0};
  const char* placeholder_reason = nullptr;
  const char* hidden_reason = nullptr;
  std::vector<platform::ICredentialProviderCredential*> fido_adapter_tiles;  // counted references
  DWORD default_fido_adapter = 0;
  // Guards hint_tiles; never held while a tile method runs.
  std::mutex tile_list_lock;
  std::vector<std::pair<std::u16string, platform::ICredentialProviderCredential*>> hint_tiles;

  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO UsageScenario() const { return cpus_; }
  bool IsSetUp() const { return set_up_; }
  const CpSerializationSlot& StoredSerialization() const { return serialization_; }
  CpFidoWrapApi* FidoWrap() const { return fido_wrap_.get(); }
  platform::ICredentialProviderUserArray* UserArray() const { return user_array_; }
  // The sink with a counted reference (the caller releases it), or null.
  platform::ICredentialProviderEvents* EventsSink(UINT_PTR* context = nullptr) const;

 private:
  CTalvenorProvider();
  ~CTalvenorProvider();
  CTalvenorProvider(const CTalvenorProvider&) = delete;
  CTalvenorProvider& operator=(const CTalvenorProvider&) = delete;

  void EmitScenario(const char* phase, std::optional<DWORD> flags);
  void Record(CpCallMethod method, std::optional<DWORD> index, std::optional<HRESULT> hr);
  void PublishLive();

  std::atomic<ULONG> refs_{1};
  std::int32_t object_id_ = -1;  // in the telemetry's object table
  bool set_up_ = false;
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus_ = platform::CPUS_INVALID;
  CpSerializationSlot serialization_;
  // Guarded by the process-wide events lock.
  platform::ICredentialProviderEvents* events_ = nullptr;
  UINT_PTR advise_context_ = 0;
  platform::ICredentialProviderUserArray* user_array_ = nullptr;
  std::unique_ptr<CpFidoWrapApi> fido_wrap_;
};

// CTalvenorProvider::CreateInstance, for the class factory.
HRESULT CTalvenorProvider_CreateInstance(REFIID riid, void** out);

// ---- Process-wide state -------------------------------------------------------------------

// A counted reference to the live provider, released when it goes away.
class LiveProviderRef {
 public:
  LiveProviderRef() = default;
  explicit LiveProviderRef(CTalvenorProvider* p) : p_(p) {}
  LiveProviderRef(LiveProviderRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LiveProviderRef& operator=(LiveProviderRef&& o) noexcept;
  ~LiveProviderRef();
  LiveProviderRef(const LiveProviderRef&) = delete;
  LiveProviderRef& operator=(const LiveProviderRef&) = delete;

  CTalvenorProvider* get() const { return p_; }
  CTalvenorProvider* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  CTalvenorProvider* p_ = nullptr;
};

// The instance background threads talk to, or an empty reference.
LiveProviderRef LiveProvider();
// RequestReEnumeration on the live provider; false when none is published.
bool RequestReEnumerationOnLive();

// Set at the end of a logon or unlock SetUsageScenario, cleared by UnAdvise.
bool ProviderActive() noexcept;

// The agent hint client, counted across instances and the settings watcher.
void DurerHintClientStart();
void DurerHintClientStop();
int DurerHintClientUsers() noexcept;

// The connect-status callback (the legacy poller calls it): the bound
// instance's OnConnectStatusChanged; nothing when none is bound.
void InvokeConnectStatusCallback();
// Whether `p` is the instance that will stop legacy detection (tests).
bool IsDetectionOwner(const CTalvenorProvider* p);

// Live provider objects of this module (tests).
long ProviderLiveCount() noexcept;

// The detached helper program of the earlier product generation.
inline constexpr std::string_view COMPUTER_NAME_SERVICE_EXE = "TalvenorComputerNameService.exe";
// Whether a process of that executable name runs (case-insensitive).
bool ComputerNameServiceRunning();
// Starts <System32 mapping>/TalvenorComputerNameService.exe in a session of
// its own, standard streams on /dev/null, no other descriptors, not searched
// on PATH. Reaps earlier children that have ended. True when it was started.
bool StartComputerNameService();

}  // namespace talvenor::provider
