#include "provider/legacy_discovery.h"

#include <stop_token>

#include "platform/service_host.h"
#include "provider/cp_json.h"
#include "provider/cp_log.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_provider.h"

namespace talvenor::provider {

namespace {

constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

const std::shared_ptr<const CredentialTable>& empty_table() {
  static const std::shared_ptr<const CredentialTable> table = std::make_shared<const CredentialTable>();
  return table;
}

}  // namespace

std::shared_ptr<const CredentialTable> MakeCredentialTable(const std::vector<BridgeUser>& users) {
  auto table = std::make_shared<CredentialTable>();
  for (const BridgeUser& u : users) {
    if (table->count == LEGACY_CREDENTIAL_MAX) break;
    LegacyCredentialEntry& e = table->entries[table->count++];
    e.container_or_sid = TruncateUnits(u.sid, LEGACY_TEXT_MAX_CHARS);
    e.user_name = TruncateUnits(u.user_name, LEGACY_TEXT_MAX_CHARS);
    e.display_name = e.user_name;
  }
  return table;
}

namespace {

// A shared pointer swapped whole between threads. A mutex rather than
// std::atomic<std::shared_ptr>: this library's lock-bit implementation is
// invisible to ThreadSanitizer, which then reports every swap as a race.
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard lock(mu_);
    p_.swap(p);  // the old one is let go outside the lock
  }

 private:
  mutable std::mutex mu_;  // guards p_
  std::shared_ptr<T> p_;
};

// One run of the poll thread: its stop, and the table and flag it publishes.
// Each start makes a new run, so a thread left behind by a timed-out stop
// writes only into its own, which nobody reads any more.
struct PollRun {
  explicit PollRun(std::shared_ptr<const CredentialTable> t) : table(std::move(t)) {}

  SharedSlot<const CredentialTable> table;
  std::atomic<bool> badge_connected{false};
  std::atomic<bool> stopping{false};

  std::mutex stop_mu;  // the stop event: stop_set, paired with stop_cv
  std::condition_variable stop_cv;
  bool stop_set = false;

  // Waits up to `ms` for the stop event; true when it is set.
  bool wait_stop(std::uint32_t ms) {
    std::unique_lock lock(stop_mu);
    return stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_set; });
  }
  void stop() {
    stopping.store(true);
    {
      std::lock_guard lock(stop_mu);
      stop_set = true;
    }
    stop_cv.notify_all();
  }
};

}  // namespace

// Everything the poll thread uses, shared with it so that a thread that
// outlives its bounded stop still has it.
struct LegacyDiscovery::Shared {
  explicit Shared(LegacyDiscoveryDeps d) : deps(std::move(d)) {}

  LegacyDiscoveryDeps deps;          // hooks guarded by hooks_mu; the rest fixed
  mutable std::mutex hooks_mu;       // guards deps.hooks
  // The run readers see: the running one, or the last one.
  SharedSlot<PollRun> current{std::make_shared<PollRun>(empty_table())};

  std::mutex check_mu;  // the service check cache below
  bool check_valid = false;
  std::uint64_t last_check_ms = 0;
  bool present = false;

  DetectionHooks hooks() const {
    std::lock_guard lock(hooks_mu);
    return deps.hooks;
  }

  bool legacy_bridge() {
    bool changed = false;
    bool answer = false;
    {
      std::lock_guard lock(check_mu);
      const std::uint64_t now = deps.tick_ms();
      if (check_valid && now - last_check_ms < LEGACY_SERVICE_CHECK_MS) return present;
      const LegacyServiceState state = deps.query_service();
      const bool now_present = state != LegacyServiceState::Absent;
      changed = !check_valid || now_present != present;
      present = now_present;
      last_check_ms = now;
      check_valid = true;
      answer = present;
    }
    if (changed) {
      if (answer) {
        CpLog("LegacyBridge: TalvenorBridge service installed (or SCM unreadable) - polling \\\\.\\pipe\\TalvenorBridge");
      } else {
        CpLog("LegacyBridge: no TalvenorBridge service - not polling \\\\.\\pipe\\TalvenorBridge (re-checked every 30 s)");
      }
    }
    return answer;
  }

  static std::uint32_t store(PollRun& run, const std::vector<BridgeUser>& users) {
    auto t = MakeCredentialTable(users);
    const std::uint32_t count = t->count;
    run.table.store(std::move(t));
    return count;
  }

  bool try_load(PollRun& run) {
    const std::vector<BridgeUser> users = deps.list_users();
    CpLog("TryLoadBridgeUsers: g_provider_bridge.ListUsers() returned %zu users", users.size());
    if (users.empty()) {
      CpLog("TryLoadBridgeUsers: FAILED \xE2\x80\x94 empty list (pipe down or no vault users?)");
      return false;
    }
    const std::uint32_t count = store(run, users);
    const std::string first = WideToUtf8(TruncateUnits(users.front().sid, 79));
    CpLog("TryLoadBridgeUsers: OK \xE2\x80\x94 loaded %d user(s), first sid='%s'", static_cast<int>(count),
          first.c_str());
    return true;
  }

  // `own` is this thread's own stop, `mine` its run: a thread left running
  // after a timed-out stop sees its run stopped, and whatever it still
  // finishes lands in that run only.
  void run(const std::stop_token& own, PollRun& mine) {
    const DllThreadScope counted;  // the library stays loaded while this runs
    const auto stopped = [&] { return mine.stopping.load() || own.stop_requested(); };
    bool service_present = true;
    while (!stopped()) {
      const std::uint32_t wait = !service_present             ? BRIDGE_POLL_ABSENT_MS
                                 : mine.badge_connected.load() ? BRIDGE_POLL_CONNECTED_MS
                                                               : BRIDGE_POLL_IDLE_MS;
      if (mine.wait_stop(wait) || stopped()) return;
      const DetectionHooks h = hooks();
      if (!h.provider_active || !h.provider_active()) continue;
      service_present = legacy_bridge();
      const bool was_connected = mine.badge_connected.load();
      if (!service_present && !was_connected) continue;
      bool connected = false;
      if (service_present) {
        BridgeStatus status{};
        const BadgePoll poll = deps.poll_badge(BRIDGE_POLL_CONNECT_MS, status);
        // A sign-in holds the client: its reply is not ours to read, and
        // its pipe not ours to close. Skip this pass.
        if (poll == BadgePoll::Busy) continue;
        connected = poll == BadgePoll::Connected && BridgeStatusValue(status, 1) != 0;
      }
      if (connected == was_connected) continue;
      mine.badge_connected.store(connected);
      if (connected) {
        CpLog("BridgePoll: badge connected \xE2\x80\x94 calling TryLoadBridgeUsers");
        bool loaded = try_load(mine);
        for (std::uint32_t retry = 1; !loaded && retry <= BRIDGE_LOAD_RETRIES && !stopped(); ++retry) {
          if (mine.wait_stop(BRIDGE_LOAD_RETRY_PAUSE_MS)) break;
          CpLog("BridgePoll: TryLoadBridgeUsers retry %d/3", static_cast<int>(retry));
          loaded = try_load(mine);
        }
        CpLog("BridgePoll: TryLoadBridgeUsers final result=%d  credentialStorage.count=%d", loaded ? 1 : 0,
              static_cast<int>(mine.table.load()->count));
      } else {
        CpLog("BridgePoll: badge disconnected \xE2\x80\x94 clearing credentialStorage");
        mine.table.store(empty_table());
      }
      std::function<void()> callback;
      if (!stopped()) {
        const DetectionHooks now = hooks();
        if (now.connect_status_callback) callback = now.connect_status_callback();
      }
      if (callback) callback();
    }
  }
};

LegacyDiscovery::LegacyDiscovery(LegacyDiscoveryDeps deps) {
  if (!deps.query_service) deps.query_service = query_legacy_bridge_service;
  if (!deps.poll_badge || !deps.list_users) {
    ProviderBridgeClient& client = g_provider_bridge();  // made first, so it outlives this
    if (!deps.poll_badge) {
      deps.poll_badge = [&client](std::uint32_t t, BridgeStatus& s) { return client.PollBadge(t, s); };
    }
    if (!deps.list_users) deps.list_users = [&client] { return client.ListUsers(); };
  }
  if (!deps.tick_ms) deps.tick_ms = CpTickMs;
  shared_ = std::make_shared<Shared>(std::move(deps));
}

LegacyDiscovery::~LegacyDiscovery() {
  std::lock_guard lock(thread_mu_);
  if (thread_) {
    shared_->current.load()->stop();
    if (!thread_->join_for(shared_->deps.stop_wait)) {
      thread_->request_stop();
      thread_->detach();
    }
  }
}

bool LegacyDiscovery::LegacyBridge() { return shared_->legacy_bridge(); }

bool LegacyDiscovery::TryLoadBridgeUsers() { return shared_->try_load(*shared_->current.load()); }

void LegacyDiscovery::InitializeSmartCardDetection() {
  std::lock_guard lock(thread_mu_);
  if (thread_) {
    CpLog("InitializeSmartCardDetection: poll thread already running - second construction (filter instance), not "
          "starting another");
    return;
  }
  const DetectionHooks h = shared_->hooks();
  if (h.clear_provider_active) h.clear_provider_active();
  // A fresh run keeps the table readers saw; an earlier thread still running
  // keeps its own run.
  auto run = std::make_shared<PollRun>(shared_->current.load()->table.load());
  shared_->current.store(run);
  thread_ = std::make_unique<core::NamedThread>(std::string(BRIDGE_POLL_THREAD_NAME),
                                                [shared = shared_, run](std::stop_token own) {
                                                  RunLibraryThreadBody(BRIDGE_POLL_THREAD_NAME,
                                                                       [&] { shared->run(own, *run); });
                                                });
}

void LegacyDiscovery::CleanupSmartCardDetection() {
  CpLog("CleanupSmartCardDetection: start");
  const DetectionHooks h = shared_->hooks();
  if (h.drop_connect_status_callback) h.drop_connect_status_callback();
  if (h.clear_provider_active) h.clear_provider_active();
  shared_->current.load()->stop();
  std::uint32_t result = WAIT_FAILED;
  {
    std::lock_guard lock(thread_mu_);
    if (thread_) {
      const bool ended = thread_->join_for(shared_->deps.stop_wait);
      result = ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      // A thread still busy with the service runs on unowned: it holds
      // what it uses and ends at its next stop check.
      if (!ended) {
        thread_->request_stop();
        thread_->detach();
      }
      thread_.reset();
    }
  }
  CpLog("CleanupSmartCardDetection: thread wait result=%lu", result);
  CpLog("CleanupSmartCardDetection: done");
}

std::shared_ptr<const CredentialTable> LegacyDiscovery::credential_storage() const {
  return shared_->current.load()->table.load();
}

std::uint32_t LegacyDiscovery::store_bridge_users(const std::vector<BridgeUser>& users) {
  return Shared::store(*shared_->current.load(), users);
}

void LegacyDiscovery::clear_credential_storage() { shared_->current.load()->table.store(empty_table()); }

bool LegacyDiscovery::badge_connected() const { return shared_->current.load()->badge_connected.load(); }

bool LegacyDiscovery::poll_thread_running() const {
  std::lock_guard lock(thread_mu_);
  return thread_ && thread_->is_alive();
}

void LegacyDiscovery::set_hooks(DetectionHooks hooks) {
  std::lock_guard lock(shared_->hooks_mu);
  shared_->deps.hooks = std::move(hooks);
}

LegacyDiscovery& legacy_discovery() {
  // The provider object's flag and connect-status callback (it binds and
  // drops the callback under its detection lock itself).
  // Never destroyed: a provider destructor still running on another thread at
  // exit may use it.
  static auto* discovery = new LegacyDiscovery([] {
    LegacyDiscoveryDeps d;
    d.hooks.provider_active = [] { return ProviderActive(); };
    d.hooks.connect_status_callback = []() -> std::function<void()> { return InvokeConnectStatusCallback; };
    return d;
  }());
  return *discovery;
}

LegacyServiceState legacy_service_state(int scm_state) {
  if (scm_state == platform::UNIT_STATE_NOT_INSTALLED) return LegacyServiceState::Absent;
  if (scm_state == platform::UNIT_STATE_UNKNOWN) return LegacyServiceState::Unreadable;
  return LegacyServiceState::Installed;
}

LegacyServiceState query_legacy_bridge_service() {
  return legacy_service_state(platform::query_service_unit(LEGACY_BRIDGE_UNIT).scm_state);
}

bool LegacyBridge() { return legacy_discovery().LegacyBridge(); }
bool TryLoadBridgeUsers() { return legacy_discovery().TryLoadBridgeUsers(); }
void InitializeSmartCardDetection() { legacy_discovery().InitializeSmartCardDetection(); }
void CleanupSmartCardDetection() { legacy_discovery().CleanupSmartCardDetection(); }

}  // namespace talvenor::provider
