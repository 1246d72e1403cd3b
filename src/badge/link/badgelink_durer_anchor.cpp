// The badge link anchor: the machine's plug-in with its mode and anchor id,
// the enrollment store and the event sink, and the worker that hands badge
// link events to the sink in order.

#include <chrono>
#include <cmath>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/logging.h"
#include "settings/cloud_sync_config.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

// Turns the bounds kept as double seconds into steady-clock ticks for join_for; the cast drops
// what is finer than one tick.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Members are built in their declaration order, not in the order of this list, so options_ has to
// stay declared ahead of the members that read it. A null clock or sleeper falls back to the
// system's, but options_.sleeper itself stays null, which _claim_pause tests later.
Anchor::Anchor(AnchorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : core::system_clock()),
      sleeper_(options_.sleeper != nullptr ? *options_.sleeper : core::system_sleeper()),
      console_(options_.post),
      claims_stop_(clock_),
      hold_stop_(clock_) {}

Anchor::~Anchor() {
  shutdown();
  // What outlived the bound still reads this anchor: it is waited for here.
  std::vector<std::unique_ptr<core::NamedThread>> late;
  {
    // The list is taken out under the lock and joined after it, so a slow thread does not keep
    // late_mu_ held.
    std::lock_guard lock(late_mu_);
    late.swap(late_);
  }
  for (auto& t : late) t->join();
}

double Anchor::monotonic() const { return badgelink_transport::mono_s(clock_); }

void Anchor::_sleep(double s) { badgelink_transport::pause_s(sleeper_, s); }

// Returns true when the claim should stop. A cancel that came before the call skips the pause
// altogether, and NaN or a negative time counts as zero. Without a given sleeper the wait is on
// the stop flag itself, so a cancel from another thread cuts it short.
bool Anchor::_claim_pause(double s) {
  if (claims_stop_.stop_requested()) return true;
  if (options_.sleeper == nullptr) {
    return claims_stop_.wait_for(std::chrono::duration<double>(std::isnan(s) ? 0.0 : std::max(0.0, s)));
  }
  _sleep(s);  // a given sleeper (a test's) pauses; the flag is looked at after it
  return claims_stop_.stop_requested();
}

// Two signals are needed: claims_stop_ ends the pauses between steps, and claims_cancel_ ends a
// console poll that is already under way.
void Anchor::cancel_claims() {
  claims_stop_.request_stop();
  claims_cancel_.request_stop();
}

// The pointer is returned by value, so a caller such as handle_enroll_relay keeps its plug-in
// through a whole claim even if set_off or drop_credential runs meanwhile.
PluginPtr Anchor::current() const {
  std::lock_guard lock(mu_);
  return triple_.plugin;
}

// Answers "off" whenever no plug-in is held, whatever triple_.mode says; status() gives the stored
// mode as it stands.
std::string Anchor::mode() const {
  std::lock_guard lock(mu_);
  return triple_.plugin ? triple_.mode : std::string("off");
}

// All three values are read under one lock, so they belong to the same triple even while another
// thread swaps it.
Status Anchor::status() const {
  std::lock_guard lock(mu_);
  return Status{triple_.mode, triple_.plugin != nullptr, triple_.kid};
}

Json Anchor::status_json() const {
  const Status s = status();
  Json out = Json::object();
  out["mode"] = s.mode;
  out["credential"] = s.credential;
  out["org_anchor_kid"] = s.org_anchor_kid ? Json(*s.org_anchor_kid) : Json();
  return out;
}

void Anchor::set_off() {
  Triple old;
  {
    std::lock_guard lock(mu_);
    std::swap(old, triple_);
  }
  // `old` (the replaced plug-in) is released here, outside the lock.
}

// Swapping the triple out decides who reports: of two concurrent calls only one finds the plug-in,
// so the warning and the event come once and the other call returns false.
bool Anchor::drop_credential(const std::string& reason) {
  Triple old;
  {
    std::lock_guard lock(mu_);
    std::swap(old, triple_);
  }
  const bool had = old.plugin != nullptr;
  if (had) {
    log().warning("badgelink: credential dropped: %s", reason);
    report("credential_dropped", Json{{"reason", reason}});
  }
  return had;
}

void Anchor::note_enrollment_store(EnrollmentStore store) {
  _enrollment_store.store(store ? std::make_shared<const EnrollmentStore>(std::move(store)) : nullptr);
}

// Any doubt reads as false: no store, no state, not enrolled, or an exception from the store or
// from the cloud sync check.
bool Anchor::expects_qdm() const {
  const std::shared_ptr<const EnrollmentStore> store = _enrollment_store.load();
  if (!store || !*store) return false;
  try {
    const std::optional<cloud::EnrollmentState> state = (*store)->load_state();
    if (!state || !state->enrolled) return false;
    return options_.cloud_sync_enabled ? options_.cloud_sync_enabled() : settings::is_cloud_sync_enabled();
  } catch (...) {
    log().log_exception(logging::DEBUG, "badgelink: enrollment state unreadable");
    return false;
  }
}

void Anchor::attach_events(std::optional<EventSink> sink) {
  _events.store(sink ? std::make_shared<const EventSink>(std::move(*sink)) : nullptr);
}

// Queues the event and leaves the sink call to the worker, so the caller does not wait for
// storage. Without a sink that takes events, or after shutdown has begun, the event is dropped
// without a log line.
void Anchor::report(const std::string& change, const Json& fields) {
  const std::shared_ptr<const EventSink> sink = _events.load();
  if (!sink || !sink->add_event) return;
  Json data = Json::object();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) data[key] = value;
  }
  // Set after the copied fields, so a field that is itself called "change" cannot replace the real
  // one.
  data["change"] = change;
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return;
    // When the queue is full the new event is lost and the older ones keep their place and order.
    if (queue_.size() >= EVENT_QUEUE_MAX) {
      log().warning("badgelink: event %s not stored (queue full)", change);
      return;
    }
    queue_.push_back(QueuedEvent{change, std::move(data)});
    // The worker starts with the first event. The check is made under queue_mu_, so two reporters
    // cannot start two workers.
    if (!worker_) {
      worker_ = std::make_unique<core::NamedThread>("badgelink-event",
                                                    [this](std::stop_token st) { event_loop(std::move(st)); });
    }
  }
  queue_cv_.notify_one();
}

void Anchor::event_loop(std::stop_token) {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // The test is on the queue and not on stopping_, so events queued before the stop are still
    // handed over before the worker ends.
    if (queue_.empty()) return;  // stopping, nothing left
    QueuedEvent ev = std::move(queue_.front());
    queue_.pop_front();
    // The sink runs without the lock: report() stays free to queue meanwhile, even when the sink
    // itself calls it.
    lock.unlock();
    // The sink attached now: a detached sink drops what is still queued.
    const std::shared_ptr<const EventSink> sink = _events.load();
    if (sink && sink->add_event) {
      try {
        sink->add_event(ev.data, std::string(EVENT_TYPE_BADGELINK), Json::object(), Json::object());
      } catch (...) {
        log().log_exception(logging::WARNING, "badgelink: event %s not stored", ev.change);
      }
    }
    lock.lock();
  }
}

// Stops the claims, then the event worker, then the silent-hold reporter, each join with its own
// bound. A thread that misses its bound is parked in late_ for the destructor. A second call finds
// both thread pointers empty and joins nothing.
void Anchor::shutdown() {
  cancel_claims();
  std::unique_ptr<core::NamedThread> worker;
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
    // Taken out under the lock but joined outside it, because the worker needs queue_mu_ to see
    // stopping_ and finish.
    worker = std::move(worker_);
  }
  queue_cv_.notify_all();
  if (worker && !worker->join_for(seconds(EVENT_JOIN_SEC))) {
    log().warning("badgelink: the event worker did not stop in time");
    std::lock_guard lock(late_mu_);
    late_.push_back(std::move(worker));
  }
  hold_stop_.request_stop();
  std::unique_ptr<core::NamedThread> holder;
  {
    std::lock_guard lock(mu_);
    holder = std::move(hold_thread_);
    holds_shut_ = true;
  }
  if (holder && !holder->join_for(seconds(SILENT_HOLD_JOIN_SEC))) {
    log().warning("badgelink: the silent-hold reporter did not stop in time");
    std::lock_guard lock(late_mu_);
    late_.push_back(std::move(holder));
  }
}

// ---------------------------------------------------------------- the process's anchor

Anchor& process_anchor() {
  // Never destroyed: threads of the service may still read it during exit.
  static Anchor* anchor = new Anchor();
  return *anchor;
}

PluginPtr current() { return process_anchor().current(); }
std::string mode() { return process_anchor().mode(); }
Status status() { return process_anchor().status(); }
bool drop_credential(const std::string& reason) { return process_anchor().drop_credential(reason); }
void note_enrollment_store(EnrollmentStore store) { process_anchor().note_enrollment_store(std::move(store)); }
bool expects_qdm() { return process_anchor().expects_qdm(); }
bool qdm_answered() { return process_anchor().qdm_answered(); }
void attach_events(std::optional<EventSink> sink) { process_anchor().attach_events(std::move(sink)); }
void report(const std::string& change, const Json& fields) { process_anchor().report(change, fields); }
void apply_token_response(const Json& resp, const EnrollmentStore& enrollment_store) {
  process_anchor().apply_token_response(resp, enrollment_store);
}
void set_carriage(Carriage carriage) { process_anchor().set_carriage(std::move(carriage)); }
Json handle_commands_nudge(const Json& payload, const std::function<void(const Json&)>& publish) {
  return process_anchor().handle_commands_nudge(payload, publish);
}
Json handle_enroll_relay(const Json& payload) { return process_anchor().handle_enroll_relay(payload); }
TransportPtr badge_transport_for(const Bytes& mac, std::optional<double> claim_deadline) {
  return process_anchor().badge_transport_for(mac, claim_deadline);
}
void _reconnect(const Bytes& mac, double left) { process_anchor()._reconnect(mac, left); }
std::optional<FirmwareAuthorization> firmware_authorization_from_qdm(const Json& push_command_id) {
  return process_anchor().console().firmware_authorization_from_qdm(push_command_id);
}
// The process's anchor is never destroyed, so a thread that outlives its bound here stays in late_
// without being joined.
void shutdown() { process_anchor().shutdown(); }
void cancel_claims() { process_anchor().cancel_claims(); }

}  // namespace talvenor::badge::badgelink_durer
