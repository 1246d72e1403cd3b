#include "badge/link/badge_usb_monitor.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "badge/badge_fleet_transport.h"
#include "core/outlived_threads.h"
#include "core/cbor.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_badge.h"
#include "platform/hid.h"
#include "platform/utf8.h"

namespace talvenor::badge {

namespace logging = core::logging;

namespace {

logging::Logger& log() { return logging::get_logger(BADGE_USB_MONITOR_LOGGER); }

double mono_seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

std::string path_tail(const std::string& path) {
  const std::string text = platform::utf8::from_latin1(path);
  // The tail counts characters: cut on the Latin-1 input, then convert.
  if (path.size() <= 50) return text;
  return platform::utf8::from_latin1(std::string_view(path).substr(path.size() - 50));
}

std::optional<std::string> identity_field(const core::cbor::Value& map, std::int64_t key) {
  const core::cbor::Value* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* b = v->as_bytes()) return platform::utf8::from_latin1(*b);
  if (const std::string* t = v->as_text()) return *t;
  return std::nullopt;
}

// None, as the log lines write an absent field.
std::string shown(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

}  // namespace

BadgeIdentity identity_from_device_info(std::string_view cbor) {
  const core::cbor::Value item = core::cbor::decode(cbor);
  if (item.as_map() == nullptr) return {};
  return {identity_field(item, 1), identity_field(item, 2), identity_field(item, 3)};
}

struct BadgeUsbMonitor::State {
  State(EventHandler on_event, TickHandler on_tick, double interval, BadgeUsbMonitorOptions& options)
      : event_handler(std::move(on_event)),
        tick_handler(std::move(on_tick)),
        poll_interval_s(interval),
        own_backend(options.backend ? nullptr : platform::hid::process_backend_handle()),
        backend(options.backend ? *options.backend : *own_backend),
        clock(options.clock ? *options.clock : core::system_clock()) {}

  void run_loop(core::StopSignal& stop);
  void tick_once();
  Observed enumerate_badges();
  void apply_observed(const Observed& observed);
  BadgeIdentity query_badge_info(const devices::fido_hid::CtapHidDevice& device);
  void emit(const std::string& kind, const DirectBadgeRecord& record);
  static void close_enumerated(Observed& devices);

  const EventHandler event_handler;
  const TickHandler tick_handler;
  const double poll_interval_s;
  const std::unique_ptr<platform::hid::HidBackend> own_backend;  // before backend: it may refer to it
  platform::hid::HidBackend& backend;
  const core::Clock& clock;
  // Set once the monitor has gone: a thread still running calls no handler.
  std::atomic<bool> released{false};
  mutable std::mutex mu;  // guards records
  std::map<std::string, DirectBadgeRecord> records;
};

BadgeUsbMonitor::BadgeUsbMonitor(EventHandler event_handler, double poll_interval_s, TickHandler tick_handler,
                                 BadgeUsbMonitorOptions options)
    : state_(std::make_shared<State>(std::move(event_handler), std::move(tick_handler), poll_interval_s, options)),
      destroy_join_bound_s_(options.destroy_join_bound_s) {}

BadgeUsbMonitor::~BadgeUsbMonitor() {
  std::vector<core::NamedThread> threads;
  {
    // After any stop under way: it has kept what it could not join.
    std::lock_guard stopping(stop_mu_);
    std::lock_guard lock(lock_);
    if (stop_) stop_->request_stop();
    started_ = false;
    threads.swap(outlived_);
    threads.push_back(std::move(thread_));
  }
  // Each poll thread holds a share of all it uses: one still inside a call at
  // the bound (a device's deadline, a handler) is left to end on its own.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, destroy_join_bound_s_)));
  for (core::NamedThread& t : threads) {
    if (!t.joinable()) continue;
    if (t.is_current()) {
      // Destroyed from its own handler: it returns into its own share.
      state_->released.store(true);
      core::keep_outlived(std::move(t));
      continue;
    }
    if (t.join_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))
      continue;
    state_->released.store(true);
    const pid_t tid = t.tid();
    log().error("BadgeUsbMonitor: poll thread %s (tid %d) still running %.1fs after the stop; left to end on its own",
                core::thread_name(tid).value_or(t.name()), static_cast<std::int64_t>(tid), destroy_join_bound_s_);
    core::keep_outlived(std::move(t));
  }
}

void BadgeUsbMonitor::start() {
  {
    std::lock_guard lock(lock_);
    if (started_) return;
    // A signal of its own: a thread a stop could not join never runs on with the next one's.
    auto stop = std::make_shared<core::StopSignal>(state_->clock);
    thread_ = core::NamedThread("BadgeUsbMonitor", [state = state_, stop](std::stop_token) { state->run_loop(*stop); });
    stop_ = std::move(stop);
    started_ = true;
  }
  log().info("BadgeUsbMonitor started (poll interval=%.1fs)", state_->poll_interval_s);
}

void BadgeUsbMonitor::stop(double timeout) {
  // One stop at a time: a second waits for the first, then finds nothing to stop.
  std::lock_guard stopping(stop_mu_);
  core::NamedThread thread;
  {
    std::lock_guard lock(lock_);
    if (!started_) return;
    started_ = false;
    stop_->request_stop();
    stop_.reset();
    thread = std::move(thread_);
  }
  bool ended = !thread.joinable();
  if (!ended && !thread.is_current()) {
    ended = thread.join_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, timeout))));
  }
  if (!ended) {
    if (!thread.is_current()) log().warning("BadgeUsbMonitor poll thread still running after %.1fs", timeout);
    std::lock_guard lock(lock_);
    outlived_.push_back(std::move(thread));
  }
  log().info("BadgeUsbMonitor stopped");
}

std::map<std::string, DirectBadgeRecord> BadgeUsbMonitor::snapshot() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

void BadgeUsbMonitor::tick_once() { state_->tick_once(); }

void BadgeUsbMonitor::State::run_loop(core::StopSignal& stop) {
  log().debug("BadgeUsbMonitor poll loop entered");
  while (!stop.stop_requested()) {
    try {
      tick_once();
    } catch (const std::exception&) {
      log().exception("BadgeUsbMonitor tick failed");
    }
    if (stop.wait_for(std::chrono::duration<double>(std::max(0.0, poll_interval_s)))) break;
  }
  log().debug("BadgeUsbMonitor poll loop exit");
}

void BadgeUsbMonitor::State::tick_once() {
  Observed observed = enumerate_badges();
  std::exception_ptr failure;
  try {
    apply_observed(observed);
  } catch (...) {
    failure = std::current_exception();
  }
  close_enumerated(observed);
  if (tick_handler && !released.load()) {
    try {
      tick_handler();
    } catch (const std::exception&) {
      log().exception("BadgeUsbMonitor: tick handler raised");
    }
  }
  if (failure) std::rethrow_exception(failure);
}

BadgeUsbMonitor::Observed BadgeUsbMonitor::State::enumerate_badges() {
  Observed out;
  std::vector<std::unique_ptr<devices::fido_hid::CtapHidDevice>> opened;
  try {
    devices::fido_hid::DeviceListing listing = devices::fido_hid::list_devices(backend, false, true);
    while (auto dev = listing.next()) opened.push_back(std::move(dev));
  } catch (const std::exception& e) {
    log().warning("BadgeUsbMonitor enumeration failed: %s", failure_repr(e));
    for (auto& dev : opened) {
      try {
        dev->close();
      } catch (const std::exception&) {
        log().log_exception(logging::DEBUG, "BadgeUsbMonitor: closing an enumerated badge failed");
      }
    }
    return {};
  }
  for (auto& dev : opened) {
    std::string path = dev->descriptor().path;
    auto [it, fresh] = out.emplace(std::move(path), nullptr);
    if (fresh) {
      it->second = std::move(dev);
    } else {
      Observed extra;
      extra.emplace(it->first, std::move(dev));
      close_enumerated(extra);
    }
  }
  return out;
}

void BadgeUsbMonitor::State::apply_observed(const Observed& observed) {
  std::set<std::string> known;
  {
    std::lock_guard lock(mu);
    for (const auto& [path, rec] : records) known.insert(path);
  }
  for (const auto& [path, dev] : observed) {
    if (known.count(path)) continue;
    auto [device_id, fw, hw] = query_badge_info(*dev);
    DirectBadgeRecord rec{path, device_id, fw, hw, mono_seconds(clock)};
    {
      std::lock_guard lock(mu);
      records[path] = rec;
    }
    log().info("Badge USB-direct CONNECTED: device_id=%s fw=%s hw=%s path_tail=...%s", shown(rec.device_id),
               shown(rec.fw_version), shown(rec.hw_version), path_tail(path));
    emit("CONNECTED", rec);
  }
  for (const std::string& path : known) {
    if (observed.count(path)) continue;
    std::optional<DirectBadgeRecord> gone;
    {
      std::lock_guard lock(mu);
      const auto it = records.find(path);
      if (it == records.end()) continue;
      gone = it->second;
      records.erase(it);
    }
    log().info("Badge USB-direct DISCONNECTED: device_id=%s path_tail=...%s", shown(gone->device_id),
               path_tail(path));
    emit("DISCONNECTED", *gone);
  }
  const double now = mono_seconds(clock);
  std::lock_guard lock(mu);
  for (const std::string& path : known) {
    if (!observed.count(path)) continue;
    const auto it = records.find(path);
    if (it != records.end()) it->second.last_seen = now;
  }
}

BadgeIdentity BadgeUsbMonitor::State::query_badge_info(const devices::fido_hid::CtapHidDevice& device) {
  std::shared_ptr<devices::MgmtHidClient> client;
  bool closed = false;
  BadgeIdentity out;
  try {
    client = std::make_shared<devices::MgmtHidClient>(backend, device);
    try {
      client->barrier_drain();
    } catch (const std::exception&) {
      // Stale answers stay; the query goes on.
    }
    devices::BadgeClient badge(client);
    std::string info;
    try {
      info = badge.device_info(3.0);
    } catch (...) {
      badge.close();
      closed = true;
      throw;
    }
    badge.close();
    closed = true;
    out = identity_from_device_info(info);
  } catch (const std::exception& e) {
    log().warning("BadgeUsbMonitor: failed to query badge info: %s", failure_repr(e));
    out = {};
  }
  if (client && !closed) {
    try {
      client->close();
    } catch (const std::exception&) {
      log().log_exception(logging::DEBUG, "BadgeUsbMonitor: closing a half-built mgmt client failed");
    }
  }
  return out;
}

void BadgeUsbMonitor::State::emit(const std::string& kind, const DirectBadgeRecord& record) {
  if (!event_handler || released.load()) return;
  try {
    event_handler(kind, record);
  } catch (const std::exception&) {
    log().exception("BadgeUsbMonitor: handler raised on %s", kind);
  }
}

void BadgeUsbMonitor::State::close_enumerated(Observed& devices) {
  for (auto& [path, dev] : devices) {
    if (!dev) continue;
    try {
      dev->close();
    } catch (const std::exception&) {
      log().log_exception(logging::DEBUG, "BadgeUsbMonitor: closing an enumerated badge failed");
    }
  }
}

}  // namespace talvenor::badge
