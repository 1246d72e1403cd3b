// CTalvenorProvider: construction and destruction, the usage scenario, advise,
// field descriptors, user array and filter, and the process-wide state (the
// live provider, the detection owner, the events lock, the counted agent hint
// client).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "platform/processes.h"
#include "platform/program_data.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"
#include "provider/fido_handover.h"
#include "provider/fido_wrap.h"
#include "provider/legacy_discovery.h"
#include "provider/logon_package.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_provider.h"
#include "provider/talvenor_provider_enumeration.h"

extern char** environ;

namespace talvenor::provider {

using namespace platform;

namespace {

// ---- Seams -------------------------------------------------------------------------------

// ---- Process-wide state ---------------------------------------------------------------------

// Never destroyed: background threads (the pipe worker, the legacy poller)
// may still reach it while the process exits.
struct ProviderGlobals {
  std::mutex seams_mu;  // guards seams (swapped whole)
  std::shared_ptr<const ProviderSeams> seams = std::make_shared<const ProviderSeams>(DefaultProviderSeams());
  std::shared_mutex live_mu;  // guards g_live and every instance's count step to 0
  std::shared_mutex detect_mu;  // guards g_detection_owner and g_connect_status_target
  std::shared_mutex events_mu;  // guards every instance's events sink and advise context
  std::mutex children_mu;  // guards children
  // Children started by StartComputerNameService, reaped once they end.
  std::vector<pid_t> children;
};

ProviderGlobals& pg() {
  static ProviderGlobals* globals = new ProviderGlobals();
  return *globals;
}

CTalvenorProvider* g_live = nullptr;
CTalvenorProvider* g_detection_owner = nullptr;
CTalvenorProvider* g_connect_status_target = nullptr;

std::atomic<bool> g_provider_active{false};
std::atomic<long> g_provider_objects{0};

std::mutex g_hint_mu;  // orders the hint client's count steps with its Start and Stop
std::atomic<int> g_hint_users{0};

// Whether the telemetry level admits records of `tier`.
bool admits(const ProviderSeams& s, int tier) {
  try {
    return s.telemetry_level ? s.telemetry_level() >= tier : CpEventLevelAtLeast(tier);
  } catch (...) {
    return false;
  }
}

// Telemetry never fails its caller.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

void emit(const ProviderSeams& s, int tier, std::string_view kind, const CpJson& data) {
  quietly([&] {
    if (s.event) {
      s.event(tier, kind, data);
    } else {
      CpEvent(tier, kind, u"", u"", data);
    }
  });
}

void settings_changed(const ProviderSeams& s) {
  quietly([&] {
    CpKnobPairs knobs = KnobSnapshot();
    if (s.settings_changed) {
      s.settings_changed(knobs);
    } else {
      CpSettingsChanged(knobs);
    }
  });
}


// Counted reference to a provider whose count has not yet reached 0.
bool try_add_ref(std::atomic<ULONG>& refs) {
  ULONG n = refs.load();
  while (n != 0) {
    if (refs.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


void reap_children() {
  std::lock_guard lk(pg().children_mu);
  std::erase_if(pg().children, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// The developer trigger's arm event: the Start FIDO login path.
void dev_arm() {
  DurerPipeClient* client = PublishedDurerPipeClient();
  std::vector<DurerHint> hints;
  if (client != nullptr) hints = client->HintSnapshot().first;
  const DurerHint* pick = nullptr;
  for (const DurerHint& h : hints) {
    if (h.action == u"fido") {
      pick = &h;
      break;
    }
  }
  if (pick == nullptr) {
    for (const DurerHint& h : hints) {
      if (h.BadgeUp()) {
        pick = &h;
        break;
      }
    }
  }
  if (pick == nullptr) {
    CpLog("DevFidoTrigger: fired, but no tile offers the FIDO action (is a badge connected on the primary slot?) - "
          "ignoring");
    return;
  }
  CpLog("DevFidoTrigger: fired - running the Start FIDO login path");
  if (CpKnobDecode::MethodIsPivSmartcard()) {
    LiveProviderRef live = LiveProvider();
    if (!live) {
      CpLog("DevFidoTrigger: no active provider - ignoring");
      return;
    }
    auto s = CurrentProviderSeams();
    bool started = false;
    if (s->start_smartcard_for_hint) started = s->start_smartcard_for_hint(*live.get(), pick->hint_id);
    CpLog("DevFidoTrigger: smartcard discovery %s on %ls", started ? "STARTED" : "not started",
          pick->hint_id.c_str());
    return;
  }
  CpLog("DevFidoTrigger: no handover is configured on this build (FidoHandoverStrategy=0) - nothing to arm, "
        "ignoring");
}

// DevClick: the command link of the live tile showing `hint`.
CpDevClickOutcome dev_click(const std::u16string& hint) {
  LiveProviderRef live = LiveProvider();
  if (!live) return CpDevClickOutcome::NoProvider;
  return live->ClickHintCommandLink(hint) ? CpDevClickOutcome::Clicked : CpDevClickOutcome::NoTile;
}

void install_thread_hooks() {
  CpSetWatcherHooks({[] {
                       auto s = CurrentProviderSeams();
                       if (admits(*s, 2)) settings_changed(*s);
                     },
                     [](bool enabled) {
                       if (enabled) {
                         DurerHintClientStart();
                       } else {
                         DurerHintClientStop();
                       }
                       RequestReEnumerationOnLive();
                     }});
  CpSetDevTriggerHooks({dev_click, dev_arm});
}

}  // namespace

ProviderSeams DefaultProviderSeams() {
  ProviderSeams s;
  WireEnumerationSeams(s);
  WireAutomationSeams(s);
  WireFidoWrapSeams(s);
  return s;
}

void SetProviderSeams(ProviderSeams seams) {
  auto next = std::make_shared<const ProviderSeams>(std::move(seams));
  std::lock_guard lk(pg().seams_mu);
  pg().seams = std::move(next);
}

std::shared_ptr<const ProviderSeams> CurrentProviderSeams() {
  std::lock_guard lk(pg().seams_mu);
  return pg().seams;
}

const char* CpScenarioName(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus) noexcept {
  switch (cpus) {
    case CPUS_LOGON:
      return "logon";
    case CPUS_UNLOCK_WORKSTATION:
      return "unlock";
    case CPUS_CHANGE_PASSWORD:
      return "change_password";
    case CPUS_CREDUI:
      return "credui";
    default:
      return "other";
  }
}

// ---- Live provider -------------------------------------------------------------------------

LiveProviderRef& LiveProviderRef::operator=(LiveProviderRef&& o) noexcept {
  if (this != &o) {
    if (p_) p_->Release();
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}

LiveProviderRef::~LiveProviderRef() {
  if (p_) p_->Release();
}

LiveProviderRef LiveProvider() {
  CTalvenorProvider* p = nullptr;
  {
    std::shared_lock lk(pg().live_mu);
    if (g_live != nullptr) {
      g_live->AddRef();  // a published instance's count is above 0 (Release clears it under the lock)
      p = g_live;
    }
  }
  return LiveProviderRef(p);
}

bool RequestReEnumerationOnLive() {
  LiveProviderRef live = LiveProvider();
  if (!live) return false;
  live->RequestReEnumeration();
  return true;
}

bool ProviderActive() noexcept { return g_provider_active.load(); }
long ProviderLiveCount() noexcept { return g_provider_objects.load(); }

bool IsDetectionOwner(const CTalvenorProvider* p) {
  std::shared_lock lk(pg().detect_mu);
  return g_detection_owner == p;
}

// ---- Agent hint client --------------------------------------------------------------------

void DurerHintClientStart() {
  if (!CpKnob::DurerBadgeHints()) {
    CpLog("durer: badge hints disabled (registry opt-in absent)");
    return;
  }
  std::lock_guard lk(g_hint_mu);
  if (g_hint_users.fetch_add(1) != 0) return;
  CpLog("durer: starting badge-hint client");
  auto s = CurrentProviderSeams();
  auto structural = [] {
    if (LiveProviderRef live = LiveProvider()) live->OnDurerHintsChanged();
  };
  auto in_place = [] {
    if (LiveProviderRef live = LiveProvider()) live->OnDurerHintsTextChanged();
  };
  if (s->hint_client_start) {
    s->hint_client_start(structural, in_place);
  } else {
    TheDurerPipeClient().Start(structural, in_place);
  }
  quietly([&] {
    CpKnobPairs knobs = KnobSnapshot();
    if (s->settings_prime) {
      s->settings_prime(knobs);
    } else {
      CpSettingsPrime(knobs);
    }
    if (admits(*s, 1)) {
      CpJson data = CpJson::Object();
      data.Set("build", CpJson::String(CpProviderBuildStamp()));
      data.Set("provider", CpJson::String("CP3"));
      data.Set("aad_fido_logon", CpJson::Bool(CpKnobDecode::MethodIsEntraFido()));
      data.Set("aad_fido_auto_start", CpJson::Bool(CpKnob::AadFidoAutoStart()));
      data.Set("auto_connect_on_select", CpJson::Bool(CpKnob::AutoConnectOnSelect()));
      data.Set("knobs", KnobSnapshotObject(knobs));
      emit(*s, 1, "provider_loaded", data);
    }
  });
}

void DurerHintClientStop() {
  std::lock_guard lk(g_hint_mu);
  if (g_hint_users.load() <= 0) return;
  if (g_hint_users.fetch_sub(1) != 1) return;
  CpLog("durer: stopping badge-hint client");
  auto s = CurrentProviderSeams();
  if (s->hint_client_stop) {
    s->hint_client_stop();
  } else {
    TheDurerPipeClient().Stop();
  }
}

int DurerHintClientUsers() noexcept { return g_hint_users.load(); }

void InvokeConnectStatusCallback() {
  CTalvenorProvider* p = nullptr;
  {
    std::shared_lock lk(pg().detect_mu);
    // The bound instance may be on its way out (count 0): then nobody is called.
    if (g_connect_status_target != nullptr && g_connect_status_target->AddRefIfAlive()) p = g_connect_status_target;
  }
  if (p == nullptr) return;
  p->OnConnectStatusChanged();
  p->Release();
}

// ---- The detached helper program ----------------------------------------------------------

bool ComputerNameServiceRunning() {
  auto s = CurrentProviderSeams();
  if (s->computer_name_service_running) return s->computer_name_service_running();
  try {
    std::shared_ptr<Processes> procs = system_processes();
    for (int pid : procs->pids()) {
      std::optional<ProcessInfo> info;
      try {
        info = procs->inspect(pid);
      } catch (const ProcessError&) {
        continue;
      }
      if (info && !info->name_is_fallback() && equals_ignore_case(info->name, COMPUTER_NAME_SERVICE_EXE)) return true;
    }
  } catch (const std::exception&) {
    // No process list: as a failed snapshot, nothing is found running.
  }
  return false;
}

bool StartComputerNameService() {
  auto s = CurrentProviderSeams();
  if (s->start_computer_name_service) return s->start_computer_name_service();
  reap_children();
  const std::string path = system32_program_path(COMPUTER_NAME_SERVICE_EXE).string();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Standard streams on /dev/null, every other descriptor closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string arg0(COMPUTER_NAME_SERVICE_EXE);
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is never looked up on PATH.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  std::lock_guard lk(pg().children_mu);
  pg().children.push_back(pid);
  return true;
}

// ---- The object ------------------------------------------------------------------------------

HRESULT CTalvenorProvider_CreateInstance(REFIID riid, void** out) { return CTalvenorProvider::CreateInstance(riid, out); }

HRESULT CTalvenorProvider::CreateInstance(REFIID riid, void** out) {
  if (out != nullptr) *out = nullptr;
  CTalvenorProvider* p = nullptr;
  try {
    p = new CTalvenorProvider();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = p->QueryInterface(riid, out);
  p->Release();
  return hr;
}

CTalvenorProvider::CTalvenorProvider() {
  OutputDebugStringW(u"CTalvenorProvider()\n");
  CpLog("CTalvenorProvider: build %s (CP3)", CpProviderBuildStamp());
  DllAddRef();
  g_provider_objects.fetch_add(1);
  object_id_ = CpObjectNew();
  CpObjectDescribe(object_id_, "provider", u"");
  install_thread_hooks();
  {
    std::unique_lock lk(pg().detect_mu);
    g_connect_status_target = this;
    if (g_detection_owner == nullptr) g_detection_owner = this;
  }
  auto s = CurrentProviderSeams();
  if (s->start_legacy_detection) {
    s->start_legacy_detection();
  } else {
    InitializeSmartCardDetection();
  }
  DurerHintClientStart();
}

CTalvenorProvider::~CTalvenorProvider() {
  OutputDebugStringW(u"~CTalvenorProvider()\n");
  auto s = CurrentProviderSeams();
  if (set_up_) {
    CpSettingsWatcherStop();
    if (s->stop_automation_watcher) s->stop_automation_watcher();
  }
  {
    std::lock_guard lk(tile_list_lock);
    hint_tiles.clear();
  }
  for (ICredentialProviderCredential* t : fido_adapter_tiles) {
    if (t) t->Release();
  }
  fido_adapter_tiles.clear();
  fido_wrap_.reset();
  if (user_array_) {
    user_array_->Release();
    user_array_ = nullptr;
  }
  for (DWORD i = 0; i < MAX_CREDENTIALS; ++i) {
    if (tiles[i]) {
      tiles[i]->Release();
      tiles[i] = nullptr;
    }
  }
  _dwNumCreds = 0;
  DurerHintClientStop();
  bool owner = false;
  {
    std::unique_lock lk(pg().detect_mu);
    if (g_connect_status_target == this) g_connect_status_target = nullptr;
    if (g_detection_owner == this) {
      g_detection_owner = nullptr;
      owner = true;
    }
  }
  if (owner) {
    if (s->stop_legacy_detection) {
      s->stop_legacy_detection();
    } else {
      CleanupSmartCardDetection();
    }
  } else {
    CpLog("~CTalvenorProvider: not the detection owner - leaving the poll thread up for the instance that is");
  }
  ICredentialProviderEvents* sink = nullptr;
  {
    std::unique_lock lk(pg().events_mu);
    sink = std::exchange(events_, nullptr);
  }
  if (sink) sink->Release();
  serialization_.Clear();
  CpObjectReleased(object_id_);
  g_provider_objects.fetch_sub(1);
  DllRelease();
}

HRESULT CTalvenorProvider::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_ICredentialProvider) {
    *out = static_cast<ICredentialProvider*>(this);
  } else if (riid == IID_ICredentialProviderSetUserArray) {
    *out = static_cast<ICredentialProviderSetUserArray*>(this);
  } else if (riid == IID_ICredentialProviderFilter) {
    *out = static_cast<ICredentialProviderFilter*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CTalvenorProvider::AddRef() { return refs_.fetch_add(1) + 1; }

bool CTalvenorProvider::AddRefIfAlive() { return try_add_ref(refs_); }

ULONG CTalvenorProvider::Release() {
  ULONG n;
  {
    std::unique_lock lk(pg().live_mu);
    n = refs_.fetch_sub(1) - 1;
    if (n == 0 && g_live == this) g_live = nullptr;
  }
  if (n == 0) delete this;
  return n;
}

void CTalvenorProvider::Record(CpCallMethod method, std::optional<DWORD> index, std::optional<HRESULT> hr) {
  auto s = CurrentProviderSeams();
  quietly([&] {
    if (s->call_record) {
      s->call_record(method, index, hr);
    } else {
      CpCallRecord(static_cast<std::uint16_t>(method), object_id_,
                   index ? static_cast<std::int32_t>(*index) : -1, hr.has_value(), hr.value_or(0));
    }
  });
}

void CTalvenorProvider::PublishLive() {
  std::unique_lock lk(pg().live_mu);
  g_live = this;
}

void CTalvenorProvider::EmitScenario(const char* phase, std::optional<DWORD> flags) {
  auto s = CurrentProviderSeams();
  if (!admits(*s, 2)) return;
  quietly([&] {
    CpJson data = CpJson::Object();
    data.Set("phase", CpJson::String(phase));
    data.Set("cpus", CpJson::String(CpScenarioName(cpus_)));
    data.Set("flags", flags ? CpJson::Number(static_cast<double>(*flags)) : CpJson());
    emit(*s, 2, "scenario", data);
  });
}

HRESULT CTalvenorProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags) {
  OutputDebugStringW(u"SetUsageScenario()\n");
  CpLog("SetUsageScenario cpus=%u dwFlags=%lu", static_cast<unsigned>(cpus), static_cast<unsigned long>(flags));
  {
    // The record names the scenario being set.
    const auto stored = cpus_;
    cpus_ = cpus;
    EmitScenario("set", flags);
    cpus_ = stored;
  }
  HRESULT hr = S_OK;
  if (CpProviderDisabledByWindows()) {
    CpLog("SetUsageScenario: CP disabled via registry \xE2\x80\x94 returning E_NOTIMPL");
    hr = E_NOTIMPL;
  } else if (cpus == CPUS_CHANGE_PASSWORD || cpus == CPUS_CREDUI) {
    hr = E_NOTIMPL;
  } else if (cpus != CPUS_LOGON && cpus != CPUS_UNLOCK_WORKSTATION) {
    hr = E_INVALIDARG;
  }
  if (hr != S_OK) {
    Record(CpCallMethod::SetUsageScenario, std::nullopt, hr);
    return hr;
  }
  auto s = CurrentProviderSeams();
  cpus_ = cpus;
  if (s->invalidate_screen_tiles) s->invalidate_screen_tiles();
  if (s->clear_held_rebuild) s->clear_held_rebuild();
  if (admits(*s, 2)) settings_changed(*s);
  if (s->reset_text_language) {
    s->reset_text_language();
  } else {
    CpLocReset();
  }
  if (g_hint_users.load() == 0) DurerHintClientStart();
  PublishLive();
  set_up_ = true;
  CpSettingsWatcherStart();
  if (CpKnob::DurerFidoWrap()) {
    if (!fido_wrap_ && s->create_fido_wrap) fido_wrap_ = s->create_fido_wrap(cpus, flags);
  } else {
    CpLog("SetUsageScenario: DurerFidoWrap is off - NOT creating the FIDO wrap, so fidocredprov's Advise() "
          "(measured 10-27s on this thread) is skipped");
  }
  hr = s->enumerate ? s->enumerate(*this) : S_OK;
  CpLog("SetUsageScenario: _EnumerateCredentials returned hr=0x%08X _dwNumCreds=%zu", static_cast<unsigned>(hr),
        static_cast<std::size_t>(_dwNumCreds));
  g_provider_active = true;
  CpDevTriggerArm();
  if (s->start_automation_watcher) s->start_automation_watcher();
  Record(CpCallMethod::SetUsageScenario, std::nullopt, hr);
  return hr;
}

HRESULT CTalvenorProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs) {
  OutputDebugStringW(u"SetSerialization()\n");
  HRESULT hr = E_INVALIDARG;
  if (cs != nullptr && cs->clsidCredentialProvider == CLSID_TalvenorProvider) {
    auto s = CurrentProviderSeams();
    ULONG package = 0;
    const HRESULT lookup = s->negotiate_package ? s->negotiate_package(&package) : LookupNegotiatePackage(&package);
    if (SUCCEEDED(lookup)) {
      const bool had_copy = !serialization_.empty();
      hr = serialization_.Accept(cs, package);
      if (hr == S_OK && had_copy && serialization_tile != CP_NO_SERIALIZATION_TILE && _dwNumCreds > 0 &&
          serialization_tile == _dwNumCreds - 1) {
        // The tile made from the old copy goes with it.
        if (tiles[serialization_tile]) tiles[serialization_tile]->Release();
        tiles[serialization_tile] = nullptr;
        --_dwNumCreds;
        serialization_tile = CP_NO_SERIALIZATION_TILE;
      }
    }
  }
  Record(CpCallMethod::SetSerialization, std::nullopt, hr);
  return hr;
}

HRESULT CTalvenorProvider::Advise(ICredentialProviderEvents* events, UINT_PTR context) {
  OutputDebugStringW(u"Advise()\n");
  CpLog("Advise() called pcpe=%p", static_cast<void*>(events));
  EmitScenario("advise", std::nullopt);
  PublishLive();
  set_up_ = true;
  {
    std::unique_lock lk(pg().detect_mu);
    g_connect_status_target = this;
    g_detection_owner = this;
  }
  if (events) events->AddRef();
  ICredentialProviderEvents* old = nullptr;
  {
    std::unique_lock lk(pg().events_mu);
    old = std::exchange(events_, events);
    advise_context_ = context;
  }
  if (old) old->Release();
  if (!ComputerNameServiceRunning()) {
    // Its outcome goes to the process's standard output, not to the provider log.
    const bool started = StartComputerNameService();
    std::fputs(started ? "Detached process started successfully.\n" : "Failed to start the detached process.\n",
               stdout);
    std::fflush(stdout);
  }
  Record(CpCallMethod::Advise, std::nullopt, S_OK);
  return S_OK;
}

HRESULT CTalvenorProvider::UnAdvise() {
  OutputDebugStringW(u"Unadvise()\n");
  CpLog("UnAdvise() called");
  EmitScenario("unadvise", std::nullopt);
  ICredentialProviderEvents* sink = nullptr;
  {
    std::unique_lock lk(pg().events_mu);
    sink = std::exchange(events_, nullptr);
  }
  if (sink) sink->Release();
  auto s = CurrentProviderSeams();
  if (s->discard_parked_fido_result) s->discard_parked_fido_result();
  g_provider_active = false;
  Record(CpCallMethod::UnAdvise, std::nullopt, S_OK);
  return S_OK;
}

HRESULT CTalvenorProvider::GetFieldDescriptorCount(DWORD* count) {
  OutputDebugStringW(u"GetFieldDescriptorCount()\n");
  const bool wrap = CpKnob::DurerFidoWrap();
  const DWORD fido = wrap && fido_wrap_ ? fido_wrap_->FieldCount() : 0;
  HRESULT hr = S_OK;
  if (count == nullptr) {
    hr = E_INVALIDARG;
  } else {
    *count = CP_OWN_FIELD_COUNT + fido;
    CpLog("GetFieldDescriptorCount: %lu (%d ours + %lu fido, wrap %s)", static_cast<unsigned long>(*count),
          static_cast<int>(CP_OWN_FIELD_COUNT), static_cast<unsigned long>(fido), wrap ? "ON" : "off");
  }
  Record(CpCallMethod::GetFieldDescriptorCount, std::nullopt, hr);
  return hr;
}

HRESULT CTalvenorProvider::GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) {
  OutputDebugStringW(u"GetFieldDescriptorAt()\n");
  HRESULT hr = E_INVALIDARG;
  if (out != nullptr && index < CP_OWN_FIELD_COUNT) {
    hr = CopyFieldDescriptorAlloc(s_rgCredProvFieldDescriptors[index], out);
  } else if (out != nullptr && fido_wrap_ && CpKnob::DurerFidoWrap() &&
             index - CP_OWN_FIELD_COUNT < fido_wrap_->FieldCount()) {
    hr = fido_wrap_->GetFieldDescriptorAt(index - CP_OWN_FIELD_COUNT, out);
  }
  Record(CpCallMethod::GetFieldDescriptorAt, index, hr);
  return hr;
}

HRESULT CTalvenorProvider::GetCredentialCount(DWORD* count, DWORD* def, BOOL* auto_logon) {
  OutputDebugStringW(u"GetCredentialCount()\n");
  auto s = CurrentProviderSeams();
  HRESULT hr;
  if (s->get_credential_count) {
    hr = s->get_credential_count(*this, count, def, auto_logon);
  } else if (count == nullptr || def == nullptr || auto_logon == nullptr) {
    hr = E_INVALIDARG;
  } else {
    // No enumeration in this build: the tiles as they stand, none the default.
    *count = _dwNumCreds;
    *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *auto_logon = FALSE;
    dirty = 0;
    hr = S_OK;
  }
  Record(CpCallMethod::GetCredentialCount, std::nullopt, hr);
  return hr;
}

HRESULT CTalvenorProvider::GetCredentialAt(DWORD index, ICredentialProviderCredential** out) {
  OutputDebugStringW(u"GetCredentialAt()\n");
  auto s = CurrentProviderSeams();
  HRESULT hr = E_INVALIDARG;
  if (s->get_credential_at) {
    hr = s->get_credential_at(*this, index, out);
  } else if (out != nullptr) {
    *out = nullptr;
    if (index < _dwNumCreds && tiles[index] != nullptr) {
      hr = tiles[index]->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void**>(out));
    }
  }
  Record(CpCallMethod::GetCredentialAt, index, hr);
  return hr;
}

HRESULT CTalvenorProvider::SetUserArray(ICredentialProviderUserArray* users) {
  if (user_array_) user_array_->Release();
  user_array_ = users;
  if (users) users->AddRef();
  DWORD n = 0;
  if (users && FAILED(users->GetCount(&n))) n = 0;
  CpLog("SetUserArray: %lu user(s) from LogonUI", static_cast<unsigned long>(n));
  if (users && fido_wrap_ && fido_wrap_->Available()) {
    fido_wrap_->SetUserArray(users);
    if (std::optional<std::vector<std::string>> sids = fido_wrap_->EnumerateSids()) {
      for (std::size_t i = 0; i < sids->size(); ++i) {
        const std::string& sid = (*sids)[i];
        CpLog("  fido cred[%lu] sid=%.127s", static_cast<unsigned long>(i), sid.c_str());
      }
    }
  }
  Record(CpCallMethod::SetUserArray, std::nullopt, S_OK);
  return S_OK;
}

HRESULT CTalvenorProvider::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, GUID* clsids, BOOL* allow,
                                  DWORD count) {
  return HandoverFilter(cpus, flags, clsids, allow, count,
                        [this] { Record(CpCallMethod::Filter, std::nullopt, S_OK); });
}

HRESULT CTalvenorProvider::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) {
  Record(CpCallMethod::UpdateRemoteCredential, std::nullopt, E_NOTIMPL);
  return E_NOTIMPL;
}

ICredentialProviderEvents* CTalvenorProvider::EventsSink(UINT_PTR* context) const {
  std::shared_lock lk(pg().events_mu);
  if (events_) events_->AddRef();
  if (context) *context = advise_context_;
  return events_;
}

bool CTalvenorProvider::PokeLogonUI() {
  UINT_PTR context = 0;
  ICredentialProviderEvents* sink = EventsSink(&context);
  if (sink == nullptr) return false;
  sink->CredentialsChanged(context);
  sink->Release();
  return true;
}

void CTalvenorProvider::RequestReEnumeration() {
  dirty = 1;
  PokeLogonUI();
  CpLog("RequestReEnumeration: dirty flag set, LogonUI poked");
}

void CTalvenorProvider::OnDurerHintsChanged() {
  auto s = CurrentProviderSeams();
  if (s->on_hints_changed) s->on_hints_changed(*this);
}

void CTalvenorProvider::OnDurerHintsTextChanged() {
  auto s = CurrentProviderSeams();
  if (s->on_hints_text_changed) s->on_hints_text_changed(*this);
}

void CTalvenorProvider::OnConnectStatusChanged() {
  auto s = CurrentProviderSeams();
  if (s->on_connect_status_changed) s->on_connect_status_changed(*this);
}

}  // namespace talvenor::provider
