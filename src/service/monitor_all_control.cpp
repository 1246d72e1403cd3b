// The supervisor's local control pipe block: the topology provider of the
// settings window and the control pipe server over the built components.
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "badge/badge_fleet_transport.h"
#include "bridge/bridge_service.h"
#include "core/pytext.h"
#include "core/version.h"
#include "devices/pipe/pipe_guard.h"
#include "events/event_processor.h"
#include "local/control_pipe.h"
#include "local/local_jobs.h"
#include "local/local_setup_topology.h"
#include "local/local_system.h"
#include "logon/names/cp_badge_names.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_presence_probes.h"
#include "service/badgelink_wiring.h"
#include "service/monitor_all.h"
#include "update/release_catalog.h"

namespace talvenor::service {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::chrono::duration<double> CONNECTED_REFRESH{3.0};

Json heard_to_adverts(const std::vector<badge::HeardBadge>& heard) {
  Json out = Json::array();
  for (const auto& h : heard) {
    out.push_back(Json::array({h.mac, h.hw_version ? Json(*h.hw_version) : Json(nullptr),
                               h.fw_version ? Json(*h.fw_version) : Json(nullptr), h.rssi, h.name, h.last_seen}));
  }
  return out;
}

Json connected_to_map(const badge::ConnectedPtr& connected) {
  Json out = Json::object();
  if (!connected) return out;
  for (const auto& [mac, slot] : connected->items()) out[mac] = slot;
  return out;
}

}  // namespace

Json _topology(const std::shared_ptr<Components>& components, TopologyCache& cache, const core::Clock& clock) {
  // The logon side: its roster and name cache while the logon pipe server runs.
  std::shared_ptr<logon::CpBridgeServer> server;
  if (auto sup = components->cpServerSupervisor.load()) server = sup->server();
  Json roster_snap = nullptr;
  std::shared_ptr<logon::cp_badge_names::BadgeNameCache> names;
  if (server) {
    try {
      roster_snap = server->roster().debug_snapshot();
    } catch (...) {
      roster_snap = nullptr;
    }
    names = server->names();
  }
  if (!names) {
    std::lock_guard lock(cache.mu);
    if (!cache.names) cache.names = std::make_shared<logon::cp_badge_names::BadgeNameCache>();
    names = cache.names;
  }
  auto bridge_service = components->bridgeService.load();
  auto transport = badge::BridgeServiceTransport::create(bridge_service);

  Json adverts = nullptr;
  Json connected = nullptr;
  if (roster_snap.is_null()) {
    try {
      adverts = heard_to_adverts(transport->snapshot());
    } catch (...) {
      adverts = nullptr;
    }
    // The monotonic clock: a wall clock set back must not hold the refresh off.
    const core::Clock::MonoTime now = clock.monotonic();
    bool refresh = false;
    {
      std::lock_guard lock(cache.mu);
      refresh = !cache.conn_at || now - *cache.conn_at > CONNECTED_REFRESH;
      if (refresh) cache.conn_at = now;
    }
    if (refresh) {
      Json read = nullptr;
      try {
        read = transport->available() ? connected_to_map(transport->connected_macs()) : Json::object();
      } catch (...) {
        read = nullptr;
      }
      std::lock_guard lock(cache.mu);
      cache.conn = read;
    }
    std::lock_guard lock(cache.mu);
    connected = cache.conn;
  }

  Json present = nullptr;
  try {
    present = Json::array();
    for (const auto& serial : logon::cp_presence_probes::present_usb_serials()) present.push_back(serial);
  } catch (...) {
    present = nullptr;
  }
  Json adverts_read = nullptr;
  try {
    if (bridge_service) adverts_read = bridge_service->_should_read_advertisements();
  } catch (...) {
    adverts_read = nullptr;
  }

  local::local_setup::TopologyArgs args;
  args.present_serials = present;
  const auto served = transport->served_bridge_id();
  args.served_id = served ? Json(*served) : Json(nullptr);
  args.connected = connected;
  args.roster = roster_snap;
  args.adverts = adverts;
  args.name_of = [names](const std::string& mac) -> Json {
    auto found = names->lookup(mac);
    return found ? *found : Json(nullptr);
  };
  args.container_of = [names](const std::string& mac) -> Json {
    const std::string container = names->piv_container(mac);
    return container.empty() ? Json(nullptr) : Json(container);
  };
  args.readers = local::local_setup::talvenor_readers_detail();
  args.adverts_read = adverts_read;
  return local::local_setup::build_topology(_bridge_snapshot(bridge_service.get()), args);
}

Json _catalog_listing(const Json& kind, const Json& channel, const Json& hw_version,
                      const std::optional<std::string>& url) {
  update::ListingRequest request;
  request.url = url;
  const std::optional<std::string> name = channel.is_string() ? std::optional(channel.get<std::string>()) : std::nullopt;
  const std::optional<std::string_view> channel_arg = name ? std::optional<std::string_view>(*name) : std::nullopt;
  if (kind == update::KIND_BRIDGE) {
    request.hw_version = hw_version;
    return update::list_bridge_releases(channel_arg, request);
  }
  if (kind == update::KIND_DURER) return update::list_durer_releases(channel_arg, request);
  throw update::CatalogError("Unknown release kind " + core::pytext::repr(core::pytext::PyValue(kind)));
}

std::shared_ptr<local::control_pipe::ControlPipeServer> make_control_pipe(
    const std::shared_ptr<Components>& components, std::shared_ptr<local::local_jobs::JobRunner> jobs,
    local::control_pipe::JobFactories factories) {
  std::weak_ptr<Components> weak = components;
  auto cache = std::make_shared<TopologyCache>();
  local::control_pipe::Options o;
  try {
    o.durer_version = std::string(core::APP_VERSION);
  } catch (...) {
    o.durer_version.clear();
  }
  o.reapply = [weak](const std::string& reason) {
    auto c = weak.lock();
    if (auto hub = c ? c->eventProcessor.load() : nullptr) hub->reapply_settings(reason);
  };
  o.bridge_snapshot = [weak] {
    auto c = weak.lock();
    auto svc = c ? c->bridgeService.load() : nullptr;
    return _bridge_snapshot(svc.get());
  };
  o.topology = [weak, cache]() -> Json {
    auto c = weak.lock();
    if (!c) throw std::runtime_error("the service is stopping");
    return _topology(c, *cache);
  };
  o.system_info = [] { return local::local_setup::system_info(); };
  o.pairings = [] { return badgelink_wiring::pairings(); };
  o.jobs = std::move(jobs);
  o.job_factories = std::move(factories);
  o.release_lister = _catalog_listing;
  o.first_instance = [](const std::string& pipe_name, const std::string& label, std::function<int()> own) {
    auto guard = std::make_shared<devices::pipe_guard::FirstInstance>(pipe_name, label, std::move(own));
    return local::control_pipe::FirstInstanceGuard{[guard] { return guard->flags(); },
                                                   [guard](int err, int flags) { return guard->failed(err, flags); }};
  };
  // The running enrollment service's status and requests; unavailable while
  // it is not running.
  o.enrollment = [weak]() -> std::optional<local::control_pipe::EnrollmentAccess> {
    auto c = weak.lock();
    auto adapter = c ? c->enrollmentService.load() : nullptr;
    std::shared_ptr<cloud::EnrollmentService> svc = adapter ? adapter->enrollment() : nullptr;
    if (!svc) return std::nullopt;
    return local::control_pipe::EnrollmentAccess{[svc] { return svc->status(); },
                                                 [svc](double wait) { return svc->check_now(wait); },
                                                 [svc](double seconds) { return svc->request_fast(seconds); }};
  };
  return std::make_shared<local::control_pipe::ControlPipeServer>(std::move(o));
}

}  // namespace talvenor::service
