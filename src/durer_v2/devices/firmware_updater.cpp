#include "durer_v2/devices/firmware_updater.h"

#include <stdexcept>
#include <utility>

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
using devices::DeviceType;

struct FirmwareUpdaterService::State {
  const devices::DeviceProtocol* protocol = nullptr;
  FirmwareProviders providers;
  structlog::Logger log = structlog::get_logger(FIRMWARE_UPDATER_LOGGER, {{"service", "firmware_updater"}});
  mutable std::mutex ctx_mu;  // guards ctx
  std::optional<ServiceContext> ctx;
  mutable std::mutex _update_lock;  // guards _updating
  std::set<std::string> _updating;

  const devices::DeviceProtocol& facade() const { return protocol ? *protocol : devices::device_protocol(); }
  std::optional<ServiceContext> context() const {
    std::lock_guard lock(ctx_mu);
    return ctx;
  }
  static std::string update_url(const std::optional<ServiceContext>& c) {
    return c && c->config ? c->config->update_url : std::string();
  }
  void publish_available(const std::optional<ServiceContext>& c, const devices::DevicePtr& device,
                         const std::string& available) const {
    if (c && c->event_bus)
      c->event_bus->publish(
          std::make_shared<const devices::FirmwareUpdateAvailable>(device, device->fw_version, available));
  }

  void check_badge(const devices::DevicePtr& device, const structlog::Logger& log) const {
    if (!providers.UpdateDatabase) {
      log.debug("firmware_database_unavailable");
      return;
    }
    const auto c = context();
    const std::string url = update_url(c);
    if (url.empty()) {
      log.debug("no_update_url_configured");
      return;
    }
    try {
      auto db = providers.UpdateDatabase(url);
      if (!db) throw std::runtime_error("no update database");
      const auto latest = db->get_latest_version(device->hw_version_int, "badge");
      if (!latest || latest->empty()) {
        log.debug("no_update_available");
        return;
      }
      if (*latest == device->fw_version) {
        log.debug("firmware_already_current", {{"version", device->fw_version}});
        return;
      }
      log.info("firmware_update_available", {{"current", device->fw_version}, {"available", *latest}});
      publish_available(c, device, *latest);
      update_badge(device, *latest, c, log);
    } catch (...) {
      log.exception("badge_update_check_error");
    }
  }

  void update_badge(const devices::DevicePtr& device, const std::string& target, const std::optional<ServiceContext>& c,
                    const structlog::Logger& log) const {
    if (!providers.BadgeUpdater) {
      log.debug("badge_updater_unavailable");
      return;
    }
    const std::string serial = device->serial;
    ProgressCallback progress = [c, serial](const std::string& phase, double percent, double speed_kbps) {
      if (c && c->event_bus)
        c->event_bus->publish(
            std::make_shared<const devices::FirmwareUpdateProgress>(serial, phase, percent, speed_kbps));
    };
    try {
      auto updater = providers.BadgeUpdater();
      if (!updater) throw std::runtime_error("no badge updater");
      updater->update(serial, target, progress);
      log.info("badge_firmware_updated", {{"version", target}});
    } catch (...) {
      log.exception("badge_firmware_update_error");
    }
  }

  void check_bridge(const devices::DevicePtr& device, const structlog::Logger& log) const {
    if (!facade().BridgeUpdateMonitor) {
      log.debug("bridge_update_module_unavailable");
      return;
    }
    const auto c = context();
    const std::string url = update_url(c);
    if (url.empty()) {
      log.debug("no_update_url_configured");
      return;
    }
    try {
      if (!providers.UpdateDatabase) throw std::runtime_error("no firmware update database in this build");
      auto db = providers.UpdateDatabase(url);
      if (!db) throw std::runtime_error("no update database");
      const auto latest = db->get_latest_version(device->hw_version_int, "bridge");
      if (!latest || latest->empty()) {
        log.debug("no_bridge_update_available");
        return;
      }
      if (*latest == device->fw_version) {
        log.debug("bridge_firmware_already_current", {{"version", device->fw_version}});
        return;
      }
      log.info("bridge_update_available", {{"current", device->fw_version}, {"available", *latest}});
      publish_available(c, device, *latest);
      try {
        if (!facade().BridgeUpdateMonitor || !providers.update_bridge)
          throw std::runtime_error("the bridge update monitor has no update_bridge");
        providers.update_bridge(device->device_path);
        log.info("bridge_firmware_updated");
      } catch (...) {
        log.exception("bridge_firmware_update_error");
      }
    } catch (...) {
      log.exception("bridge_update_check_error");
    }
  }

  void check_and_update(const devices::DevicePtr& device) {
    const std::string serial = device->serial;
    const structlog::Logger log = this->log.bind(
        {{"device_serial", serial}, {"device_type", std::string(devices::to_string(device->device_type))}});
    {
      std::lock_guard lock(_update_lock);
      if (_updating.contains(serial)) {
        log.debug("update_already_in_progress");
        return;
      }
      _updating.insert(serial);
    }
    struct Release {
      State& s;
      const std::string& serial;
      ~Release() {
        std::lock_guard lock(s._update_lock);
        s._updating.erase(serial);
      }
    } release{*this, serial};
    try {
      switch (device->device_type) {
        case DeviceType::BRIDGE:
          check_bridge(device, log);
          break;
        case DeviceType::BADGE:
        case DeviceType::BADGE_VIA_BRIDGE:
          check_badge(device, log);
          break;
        default:
          break;
      }
    } catch (...) {
      log.exception("firmware_check_error");
    }
  }
};

FirmwareUpdaterService::FirmwareUpdaterService() : FirmwareUpdaterService(Options{}) {}

FirmwareUpdaterService::FirmwareUpdaterService(Options options) : state_(std::make_shared<State>()) {
  state_->protocol = options.protocol;
  state_->providers = std::move(options.providers);
}

FirmwareUpdaterService::~FirmwareUpdaterService() {
  std::list<core::NamedThread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A check stuck in a provider past the bound is still waited for: no
    // thread is left without an owner. The host's own stop bound ends the
    // process if the wait never ends.
    if (!t.join_for(FIRMWARE_CHECK_JOIN_BOUND)) {
      state_->log.warning("firmware_check_outlived_stop", {{"thread", t.name()}});
      t.join();
    }
  }
}

void FirmwareUpdaterService::start(const ServiceContext& ctx) {
  std::weak_ptr<FirmwareUpdaterService> weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("FirmwareUpdaterService must be owned by a shared_ptr");
  {
    std::lock_guard lock(state_->ctx_mu);
    state_->ctx = ctx;
  }
  ctx.event_bus->subscribe<devices::DeviceConnected>("FirmwareUpdaterService._on_device_connected", "firmware_updater",
                                                     [weak](const devices::DeviceConnected& ev) {
                                                       if (auto self = weak.lock()) self->_on_device_connected(ev);
                                                     });
  state_->log.info("firmware_updater_started");
}

void FirmwareUpdaterService::stop() { state_->log.info("firmware_updater_stopped"); }

void FirmwareUpdaterService::_on_device_connected(const devices::DeviceConnected& event) {
  const devices::DevicePtr device = event.device;
  if (!device || device->device_type == DeviceType::UNKNOWN) return;
  std::lock_guard lock(threads_mu_);
  reap_locked();
  threads_.emplace_back("fw_update_" + device->serial, [state = state_, device] { state->check_and_update(device); });
}

void FirmwareUpdaterService::_check_and_update(const devices::DevicePtr& device) {
  if (device) state_->check_and_update(device);
}

bool FirmwareUpdaterService::updating(const std::string& serial) const {
  std::lock_guard lock(state_->_update_lock);
  return state_->_updating.contains(serial);
}

std::size_t FirmwareUpdaterService::thread_count() const {
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

void FirmwareUpdaterService::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->is_alive()) {
      it->join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace talvenor::durer_v2
