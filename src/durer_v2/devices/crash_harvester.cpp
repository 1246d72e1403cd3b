#include "durer_v2/devices/crash_harvester.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/http_client.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/upkeep/crash_harvester.h"
#include "durer_v2/cloud/db_session.h"
#include "events/models.h"
#include "settings/qdm_gate.h"

namespace talvenor::durer_v2 {

namespace {

using core::structlog::Logger;
using Json = nlohmann::ordered_json;

const Logger& log() { return crash_harvester_log(); }

}  // namespace

std::string _base64url_nopad(std::string_view data) { return core::base64url_encode_nopad(data); }

std::string _crash_hash(std::string_view crash_binary, std::string_view device_serial) {
  return devices::crash_hash(crash_binary, device_serial);
}

std::optional<std::string> maker_identifier(const std::optional<core::cbor::Value>& info) {
  if (!info || !info->as_map()) return std::nullopt;
  const core::cbor::Value* id = info->find(1);
  if (!id) return std::nullopt;
  const core::cbor::Value* hw = info->find(4);
  if (hw && !hw->is_integer()) return std::nullopt;
  if (const std::string* text = id->as_text()) return *text;
  if (const std::string* bytes = id->as_bytes()) {
    if (!core::pytext::is_valid_utf8(*bytes)) throw std::invalid_argument("device identifier is not valid UTF-8");
    return *bytes;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ state

struct CrashHarvesterService::State : std::enable_shared_from_this<State> {
  explicit State(Options options)
      : clock(options.clock ? *options.clock : core::system_clock()), protocol_override(options.protocol) {}

  const core::Clock& clock;
  const devices::DeviceProtocol* protocol_override;
  std::atomic<std::shared_ptr<const ServiceContext>> ctx;
  std::atomic<std::shared_ptr<const FidoGate>> fido_gate;

  // Host thread only: the running loop and its stop event.
  std::shared_ptr<core::WaitEvent> stop_event;
  core::NamedThread scan_thread;
  std::vector<core::NamedThread> leftovers;  // threads that outlived their stop's join
  std::shared_ptr<devices::EventBus> subscribed_bus;
  std::string owner_key;

  // The serials being checked now; one check per serial at a time.
  std::mutex in_flight_mu;
  std::set<std::string> in_flight;

  const devices::DeviceProtocol& protocol() const {
    return protocol_override ? *protocol_override : devices::device_protocol();
  }

  void join_leftovers() {
    for (core::NamedThread& t : leftovers) t.join();
    leftovers.clear();
  }

  void subscribe(devices::EventBus& bus) {
    std::weak_ptr<State> weak = weak_from_this();
    bus.subscribe<devices::DeviceConnected>("CrashHarvesterService._on_device", owner_key,
                                            [weak](const devices::DeviceConnected& e) {
                                              if (auto self = weak.lock()) self->on_device(e.device);
                                            });
    bus.subscribe<devices::DeviceInfoUpdated>("CrashHarvesterService._on_device_updated", owner_key,
                                              [weak](const devices::DeviceInfoUpdated& e) {
                                                if (auto self = weak.lock()) self->on_device(e.device);
                                              });
  }
  void unsubscribe(devices::EventBus& bus) {
    bus.unsubscribe<devices::DeviceConnected>(owner_key);
    bus.unsubscribe<devices::DeviceInfoUpdated>(owner_key);
  }

  void on_device(const devices::DevicePtr& device) {
    if (device) check_device(*device);
  }

  void check_device(const devices::TalvenorDevice& device) {
    if (!device.crash_available) return;
    const std::shared_ptr<const ServiceContext> c = ctx.load();
    const Logger dlog = log().bind({{"device_serial", device.serial},
                                    {"device_type", std::string(devices::to_string(device.device_type))}});
    // Device memory leaves the machine only while cloud sync is on.
    if (c && c->config && !c->config->cloud_sync_enabled) {
      dlog.debug("crash_harvest_skipped_cloud_sync_off");
      return;
    }
    const bool badge =
        device.device_type == devices::DeviceType::BADGE || device.device_type == devices::DeviceType::BADGE_VIA_BRIDGE;
    const bool bridge = device.device_type == devices::DeviceType::BRIDGE;
    if (!badge && !bridge) return;
    {
      std::lock_guard l(in_flight_mu);
      if (!in_flight.insert(device.serial).second) {
        dlog.debug("crash_harvest_in_progress");
        return;
      }
    }
    struct Release {
      State& s;
      const std::string& serial;
      ~Release() {
        std::lock_guard l(s.in_flight_mu);
        s.in_flight.erase(serial);
      }
    } release{*this, device.serial};
    if (bridge) {
      harvest_bridge(device, dlog);
    } else {
      harvest_badge(device, dlog);
    }
  }

  // The gate's answer; a gate that throws counts as "no operation running".
  bool fido_busy(const Logger& dlog) {
    const std::shared_ptr<const FidoGate> gate = fido_gate.load();
    if (!gate || !*gate) return false;
    try {
      return (*gate)();
    } catch (const std::exception&) {
      dlog.log_exception(core::logging::DEBUG, "fido_gate_check_error");
      return false;
    }
  }

  void harvest_badge(const devices::TalvenorDevice& device, const Logger& dlog) {
    const devices::DeviceProtocol& p = protocol();
    if (!p.V1CrashHarvester || !p.CofferonDevice) {
      dlog.debug("badge_crash_harvest_unavailable");
      return;
    }
    if (fido_busy(dlog)) {
      dlog.debug("badge_crash_harvest_skipped_fido_in_progress");
      return;
    }
    try {
      devices::CofferonDevice::Listing listing = p.CofferonDevice();
      // Each device not matched closes when its wrapper goes, before the next opens.
      while (std::unique_ptr<devices::CofferonDevice> dev = listing.next()) {
        const std::optional<std::string> id = maker_identifier(dev->get_ctap_info());
        if (!id || *id != device.serial) continue;
        const std::optional<std::string> record = devices::CrashHarvester::read_crash(dev->ctapDevice());
        if (!record) {
          dlog.debug("badge reported crash_available but read_crash returned None");
          return;
        }
        if (process_crash(*record, device.serial, dlog)) devices::CrashHarvester::clear_crash(dev->ctapDevice());
        return;
      }
    } catch (const std::exception&) {
      dlog.exception("badge_crash_harvest_error");
    }
  }

  void harvest_bridge(const devices::TalvenorDevice& device, const Logger& dlog) {
    const devices::DeviceProtocol& p = protocol();
    if (!p.DebugConnection || !p.hid_list_devices) {
      dlog.debug("bridge_crash_harvest_unavailable");
      return;
    }
    try {
      devices::fido_hid_diag::DeviceListing listing = p.hid_list_devices();
      while (std::unique_ptr<devices::fido_hid_diag::CtapHidDevice> entry = listing.next()) {
        if (entry->descriptor().path != device.device_path) continue;
        std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> hid = std::move(entry);
        const std::shared_ptr<devices::DebugConnection> conn = p.DebugConnection(hid);
        const std::optional<std::string> record = conn->crash_read();
        if (!record) return;
        if (process_crash(*record, device.serial, dlog)) conn->crash_clear();
        return;
      }
    } catch (const std::exception&) {
      dlog.exception("bridge_crash_harvest_error");
    }
  }

  bool process_crash(std::string_view crash_binary, const std::string& serial, const Logger& dlog) {
    const std::string hash = _crash_hash(crash_binary, serial);
    const std::string kv_key = std::string(KV_PREFIX) + hash;
    if (_is_reported(kv_key)) {
      dlog.debug("crash_already_reported", {{"hash", hash.substr(0, 16)}});
      return true;
    }
    const std::string url = devices::build_crash_url(crash_binary);
    dlog.info("crash_detected", {{"url", url}});
    if (const std::shared_ptr<const ServiceContext> c = ctx.load(); c && c->event_bus) {
      c->event_bus->publish(std::make_shared<const devices::CrashDetected>(serial, url, clock));
    }
    const bool submitted = submit(url, dlog);
    const bool cached = _mark_reported(kv_key, url, serial, clock);
    if (submitted) {
      dlog.info("crash_submitted");
    } else {
      dlog.warning("crash_cached_but_submit_failed");
    }
    return submitted || cached;
  }

  bool submit(const std::string& url, const Logger& dlog) {
    try {
      core::http::RequestOptions options;
      options.headers = core::http::Headers{{"User-Agent", std::string(CRASH_SUBMIT_USER_AGENT)}};
      options.timeout = core::http::Seconds(CRASH_SUBMIT_TIMEOUT_S);
      const core::http::Response response = core::http::get(settings::transport_guard(), url, options);
      response.raise_for_status();
      return response.status_code >= 200 && response.status_code < 400;
    } catch (const std::exception&) {
      dlog.log_exception(core::logging::WARNING, "crash_submit_error");
      return false;
    }
  }

  void scan_pass() {
    const std::shared_ptr<const ServiceContext> c = ctx.load();
    if (!c) return;
    try {
      if (!c->device_manager) throw std::runtime_error("no device manager");
      for (const devices::DevicePtr& d : c->device_manager->devices()) {
        if (d && d->crash_available) check_device(*d);
      }
      _trim_cache();
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "periodic_crash_scan_error");
    }
  }

  static void scan_loop(const std::shared_ptr<State>& self, const std::shared_ptr<core::WaitEvent>& stop) {
    try {
      while (!stop->is_set()) {
        if (stop->wait_for(std::chrono::seconds(CRASH_SCAN_INTERVAL_S), self->clock)) return;
        self->scan_pass();
      }
    } catch (const std::exception&) {
      log().exception("crash_scan_thread_error");
    }
  }
};

// ------------------------------------------------------------------ service

CrashHarvesterService::CrashHarvesterService() : CrashHarvesterService(Options{}) {}

CrashHarvesterService::CrashHarvesterService(Options options) : st_(std::make_shared<State>(options)) {
  st_->owner_key = "crash_harvester@" + std::to_string(reinterpret_cast<std::uintptr_t>(st_.get()));
}

CrashHarvesterService::~CrashHarvesterService() {
  State& s = *st_;
  if (s.stop_event) s.stop_event->set();
  if (s.subscribed_bus) s.unsubscribe(*s.subscribed_bus);
  s.scan_thread.join();
  s.join_leftovers();
}

void CrashHarvesterService::set_fido_gate(FidoGate is_in_progress_fn) {
  st_->fido_gate.store(is_in_progress_fn ? std::make_shared<const FidoGate>(std::move(is_in_progress_fn)) : nullptr);
}

void CrashHarvesterService::start(const ServiceContext& ctx) {
  State& s = *st_;
  // A start without a stop first ends the running loop.
  if (s.stop_event) s.stop_event->set();
  if (s.scan_thread.joinable()) s.leftovers.push_back(std::move(s.scan_thread));
  s.join_leftovers();
  s.ctx.store(std::make_shared<const ServiceContext>(ctx));
  if (ctx.event_bus && s.subscribed_bus != ctx.event_bus) {
    if (s.subscribed_bus) s.unsubscribe(*s.subscribed_bus);
    s.subscribe(*ctx.event_bus);
    s.subscribed_bus = ctx.event_bus;
  }
  auto stop = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  s.stop_event = stop;
  auto self = st_;
  s.scan_thread = core::NamedThread("crash_scan", [self, stop] { State::scan_loop(self, stop); });
  log().info("crash_harvester_started");
}

void CrashHarvesterService::stop() {
  State& s = *st_;
  if (s.stop_event) s.stop_event->set();
  if (s.subscribed_bus) {
    s.unsubscribe(*s.subscribed_bus);
    s.subscribed_bus.reset();
  }
  if (s.scan_thread.joinable() && !s.scan_thread.join_for(std::chrono::seconds(CRASH_STOP_JOIN_TIMEOUT_S))) {
    s.leftovers.push_back(std::move(s.scan_thread));
  }
  log().info("crash_harvester_stopped");
}

std::optional<bool> CrashHarvesterService::is_healthy() {
  return st_->scan_thread.is_alive();
}

void CrashHarvesterService::_on_device(const devices::DeviceConnected& event) { st_->on_device(event.device); }
void CrashHarvesterService::_on_device_updated(const devices::DeviceInfoUpdated& event) {
  st_->on_device(event.device);
}
void CrashHarvesterService::_check_device(const devices::TalvenorDevice& device) { st_->check_device(device); }
void CrashHarvesterService::_harvest_badge(const devices::TalvenorDevice& device, const Logger& dlog) {
  st_->harvest_badge(device, dlog);
}
void CrashHarvesterService::_harvest_bridge(const devices::TalvenorDevice& device, const Logger& dlog) {
  st_->harvest_bridge(device, dlog);
}
bool CrashHarvesterService::_process_crash(std::string_view crash_binary, const std::string& serial,
                                           const Logger& dlog) {
  return st_->process_crash(crash_binary, serial, dlog);
}
bool CrashHarvesterService::_submit(const std::string& url, const Logger& dlog) { return st_->submit(url, dlog); }

bool CrashHarvesterService::_is_reported(const std::string& kv_key) {
  try {
    Session session = get_session();
    return events::find_key_value(session, kv_key).has_value();
  } catch (const std::exception&) {
    return false;  // an unreachable cache: the record is reported again
  }
}

bool CrashHarvesterService::_mark_reported(const std::string& kv_key, const std::string& url,
                                           const std::string& serial, const core::Clock& clock) {
  try {
    Session session = get_session();
    Json value = Json::object();
    value["url"] = url;
    value["serial"] = serial;
    value["timestamp"] = clock.time();
    events::put_key_value(session, kv_key, value);
    session.commit();
    return true;
  } catch (const std::exception&) {
    log().log_exception(core::logging::WARNING, "crash_cache_write_error");
    return false;
  }
}

void CrashHarvesterService::_trim_cache() {
  try {
    Session session = get_session();
    std::int64_t count = 0;
    {
      core::Statement q = session.prepare("SELECT COUNT(*) FROM key_value_store WHERE key >= ? AND key < ?");
      q.bind(1, KV_PREFIX).bind(2, KV_PREFIX_END);
      if (q.step()) count = q.column_int64(0);
    }
    if (count <= CACHE_MAX_ENTRIES) return;
    std::vector<std::string> keys;
    {
      core::Statement q =
          session.prepare("SELECT key FROM key_value_store WHERE key >= ? AND key < ? ORDER BY key ASC LIMIT ?");
      q.bind(1, KV_PREFIX).bind(2, KV_PREFIX_END).bind(3, count - CACHE_MAX_ENTRIES);
      while (q.step()) {
        if (std::optional<std::string> k = q.column_text(0)) keys.push_back(std::move(*k));
      }
    }
    {
      core::Statement del = session.prepare("DELETE FROM key_value_store WHERE key = ?");
      for (const std::string& k : keys) {
        del.bind(1, k);
        del.execute();
        del.reset();
      }
    }
    session.commit();
    log().debug("crash_cache_trimmed", {{"deleted", static_cast<std::int64_t>(keys.size())}});
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "crash_cache_trim_error");
  }
}

bool CrashHarvesterService::inject_test_crash(const std::string& device_serial) {
  const std::shared_ptr<const ServiceContext> c = st_->ctx.load();
  if (!c) return false;
  try {
    const devices::DeviceProtocol& p = st_->protocol();
    if (!p.V1CrashHarvester) {
      log().warning("inject_test_crash_unavailable");
      return false;
    }
    const devices::DevicePtr device = c->device_manager ? c->device_manager->get_by_serial(device_serial) : nullptr;
    if (!device) {
      log().warning("inject_test_crash_device_not_found", {{"serial", device_serial}});
      return false;
    }
    if (device->device_type == devices::DeviceType::BRIDGE) {
      const std::shared_ptr<devices::DebugConnection> conn = c->device_manager->get_connection(device_serial);
      if (!conn) return false;
      devices::CrashHarvester::inject_test_crash_bridge(devices::BridgeCrashConnection::of(*conn));
      log().info("test_crash_injected_bridge", {{"serial", device_serial}});
      return true;
    }
    // The badge's CTAP handle, found as the harvest finds it.
    if (!p.CofferonDevice) {
      log().warning("inject_test_crash_unavailable");
      return false;
    }
    devices::CofferonDevice::Listing listing = p.CofferonDevice();
    while (std::unique_ptr<devices::CofferonDevice> dev = listing.next()) {
      const std::optional<std::string> id = maker_identifier(dev->get_ctap_info());
      if (!id || *id != device_serial) continue;
      devices::CrashHarvester::inject_test_crash(dev->ctapDevice());
      log().info("test_crash_injected_badge", {{"serial", device_serial}});
      return true;
    }
    log().warning("inject_test_crash_device_not_found", {{"serial", device_serial}});
    return false;
  } catch (const std::exception&) {
    log().exception("inject_test_crash_error");
    return false;
  }
}

}  // namespace talvenor::durer_v2
