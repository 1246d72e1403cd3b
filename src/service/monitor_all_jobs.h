// The service's local jobs: the eight kinds the settings window starts over
// the control pipe (bridge firmware, agent install, old-provider removal,
// badge pairing, find, message and the two forgets), and the USB badge
// monitor's callbacks. A factory reads and checks a start request and touches
// nothing; its run does the work on the job runner's thread. Refusals meant
// for the user are std::invalid_argument (factories) or std::runtime_error
// (runs); the components' own failures pass unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/link/badge_usb_monitor.h"
#include "bridge/bridge_update_install.h"
#include "core/clock.h"
#include "core/job_context.h"
#include "local/control_pipe.h"
#include "update/durer_install.h"

namespace talvenor::bridge {
class BridgeService;
}
namespace talvenor::events {
class EventProcessor;
}

namespace talvenor::service {

using JobJson = nlohmann::ordered_json;

// What a find or message job asks of the badge link carriage.
struct BadgeNotice {
  std::string action;  // "find" or "message"
  std::optional<std::int64_t> seconds;  // find
  std::string text;                     // message, normalised
  bool needs_ack = false;
  bool urgent = false;
};

// The components the jobs reach, each looked up when it is used. An empty
// member is the real component.
struct JobDeps {
  std::function<std::shared_ptr<bridge::BridgeService>()> bridge_service;  // empty: none
  std::function<std::shared_ptr<events::EventProcessor>()> event_processor;  // empty: none
  // The running agent's version ("" when it cannot be read).
  std::function<std::string()> control_version;

  std::function<JobJson(core::JobContext& ctx, const std::string& device_id, const std::optional<std::string>& channel,
                        const std::string& version, bridge::InstallOptions options)>
      install_bridge_firmware;
  std::function<JobJson(core::JobContext& ctx, const update::InstallArgs& args)> install_durer;
  std::function<JobJson(core::JobContext& ctx)> remove_legacy;

  // Badge link: the confirmed duration (find) or message identifier.
  std::function<std::int64_t(const std::string& mac, const BadgeNotice& notice)> notify_paired;
  std::function<bool(const std::string& mac)> forget;
  std::function<std::int64_t()> forget_all;

  // Pairing.
  std::function<bool()> pairing_enabled;
  std::function<bool()> console_agent_present;
  // Looks for a transport to the badge and closes it again: true when found.
  std::function<bool(const std::string& mac)> badge_reachable;
  // The pipeline's connect request (throws with its own sentence).
  std::function<void(const std::string& mac, std::int64_t timeout_ms)> force_connect;
  // Runs the pairing; on_code gets each code to type. True when the pairing
  // gave this PC a ticket.
  std::function<bool(const std::string& mac, const std::function<void(const std::string& code)>& on_code)> pair;
  std::function<std::optional<std::int64_t>(const std::string& mac)> remembered_until;
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Sleeper* sleeper = nullptr;    // null: real sleeps

  // USB badges (the monitor's callbacks): the MACs on the cable, the USB
  // pseudo-bridge's slots, and the live sessions' two entries.
  std::function<std::vector<std::string>()> usb_badges;
  std::function<void(const std::vector<std::string>& macs)> usb_update;
  std::function<void(const std::string& kind, const badge::DirectBadgeRecord& rec)> usb_changed;
  std::function<void()> usb_tick;
};

// Read as text: a false value is "", anything else its text form, trimmed.
std::string read_text(const JobJson& request, const char* key);
// The truth of a request field (missing counts as false).
bool read_truth(const JobJson& request, const char* key);

// The channel triple of a request: (channel name, channel address, words for
// a title); exactly one of the first two is set. A channel the catalog
// refuses is std::invalid_argument with the catalog's sentence.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> _channel_of(const JobJson& request,
                                                                                            std::string_view kind);

// A job's closing sentence: a log line, then the current step.
void _outcome(core::JobContext& ctx, const std::string& text);

local::control_pipe::JobSpec _job_flash_bridge(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_install_durer(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_remove_legacy(const JobDeps& deps);
local::control_pipe::JobSpec _job_pair_badge(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_find_badge(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_message_badge(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_forget_pairing(const JobDeps& deps, const JobJson& request);
local::control_pipe::JobSpec _job_forget_all_pairings(const JobDeps& deps);

struct Components;
// The jobs' view of the supervisor's components, each read through a weak
// reference when a job is requested or run.
JobDeps job_deps(const std::shared_ptr<Components>& components);

// The table of the eight kinds over `deps`.
local::control_pipe::JobFactories job_factories(JobDeps deps);

// The USB badge monitor's callbacks. The event handler never throws; the
// tick handler's failures reach the monitor.
void _badge_usb_event(const JobDeps& deps, const std::string& kind, const badge::DirectBadgeRecord& rec);
void _badge_usb_tick(const JobDeps& deps);

}  // namespace talvenor::service
