// The installer version monitor as a supervised component: the hub wakes it
// on a policy change, runs remote checks through it and reads its last check
// for the diagnostics report.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "events/event_processor.h"
#include "events/event_processor_settings.h"
#include "update/monitor_msi.h"

namespace talvenor::service {

// The supervisor's monitor pauses a minute between checks.
inline constexpr double MSI_MONITOR_CHECK_INTERVAL_SEC = 60;

class MsiMonitorComponent final : public events::SettingsWakeable,
                                  public events::UpdateCheckingComponent,
                                  public events::StoppableComponent,
                                  public events::LastCheckStateView {
 public:
  explicit MsiMonitorComponent(std::unique_ptr<update::MsiVersionMonitor> monitor);

  // The thread body ("MsiMonitor").
  void run();
  void stop() override;
  void wake() override;
  // The remote command's check: the pair is not needed there.
  void check_new_version() override;
  // It may download an installer for minutes.
  bool slow_check() const override { return true; }
  nlohmann::ordered_json last_check_state() override;

  update::MsiVersionMonitor& monitor() { return *monitor_; }

 private:
  std::unique_ptr<update::MsiVersionMonitor> monitor_;
};

// The service's monitor (check_interval 60, other settings at their
// defaults); its events go through whatever MQTT client `hub` holds at the
// time (none once the hub is gone).
std::shared_ptr<MsiMonitorComponent> make_msi_monitor(const std::shared_ptr<events::EventProcessor>& hub);

// Attaches the monitor to the hub: the hub's wake, remote check and
// diagnostics slot.
void attach_msi_monitor(const std::shared_ptr<events::EventProcessor>& hub,
                        const std::shared_ptr<MsiMonitorComponent>& monitor);

// Registers the update mode with the entry.
void install_update_mode();

}  // namespace talvenor::service
