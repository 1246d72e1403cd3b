// build_server and build_from_durer: the logon side's composition, with the
// roster's small sources and their caches.
#include "logon/pipe/cp_bridge_server_build.h"

#include <chrono>
#include <mutex>

#include "devices/pipe/pipe_guard.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "logon/names/cp_badge_name_warmer.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "logon/sessions/monitor_webauthn.h"
#include "machine/console_session.h"

namespace talvenor::logon {

namespace {

using cp_bridge_log::logger;

// A set of MACs that one refresh replaces whole, on the monotonic clock (a
// clock step at boot neither freezes it nor refreshes it early).
class MacCache {
 public:
  MacCache(const core::Clock& clock, double max_age) : clock_(clock), max_age_(max_age) {}
  std::shared_ptr<const std::set<std::string>> get(const std::function<std::set<std::string>()>& refresh) {
    const double now = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
    {
      std::lock_guard lock(mu_);
      if (at_ && now - *at_ <= max_age_) return macs_;
    }
    // Two callers at once may both refresh; the later set wins.
    auto fresh = std::make_shared<const std::set<std::string>>(refresh());
    std::lock_guard lock(mu_);
    macs_ = fresh;
    at_ = now;
    return fresh;
  }

 private:
  const core::Clock& clock_;
  const double max_age_;
  std::mutex mu_;  // macs_, at_
  std::shared_ptr<const std::set<std::string>> macs_ = std::make_shared<const std::set<std::string>>();
  std::optional<double> at_;
};

// The name cache with the pieces that read it by reference: whoever holds
// this keeps the cache alive, and the readers go before the cache.
struct NamePieces {
  std::shared_ptr<cp_badge_names::BadgeNameCache> names;
  std::shared_ptr<cp_badge_name_warmer::BadgeNameWarmer> warmer;
  std::shared_ptr<cp_badge_piv_identity::PivIdentityProbe> probe;
  ~NamePieces() {
    probe.reset();
    warmer.reset();
  }
};

Json mac_list(const std::set<std::string>& macs) {
  Json out = Json::array();
  for (const auto& m : macs) out.push_back(m);
  return out;
}

}  // namespace

std::shared_ptr<CpBridgeServer> build_server(LogonBuildInputs in, std::optional<cp_hint_roster::RosterConfig> config,
                                             std::string durer_version) {
  if (!in.bridge_service) {
    logger().info("cp_pipe: no bridge service \u2014 badge hints unavailable");
    return nullptr;
  }
  const auto bridge_view = std::make_shared<const cp_presence_probes::BridgeServiceView>(*in.bridge_service);

  std::shared_ptr<BridgeTransport> transport;
  try {
    if (!in.make_transport) throw std::runtime_error("no bridge transport in this process");
    transport = in.make_transport();
    if (!transport) throw std::runtime_error("the bridge transport factory gave none");
  } catch (...) {
    logger().exception("cp_pipe: could not build bridge transport");
    return nullptr;
  }

  auto pieces = std::make_shared<NamePieces>();
  pieces->names = std::make_shared<cp_badge_names::BadgeNameCache>(in.names);
  const auto& names = pieces->names;
  names->load();

  try {
    pieces->warmer = std::make_shared<cp_badge_name_warmer::BadgeNameWarmer>(
        *names, in.resolve_names ? in.resolve_names : cp_badge_name_warmer::make_qdm_api_call());
  } catch (...) {
    logger().exception("cp_pipe: badge-name warmer unavailable; tiles will use cached/generated names only");
  }
  const bool has_warmer = static_cast<bool>(pieces->warmer);

  const core::Clock& clock = in.clock ? *in.clock : core::system_clock();
  auto local = std::make_shared<MacCache>(clock, LOCAL_MACS_CACHE_SEC);
  auto present = std::make_shared<MacCache>(clock, PRESENT_USB_CACHE_SEC);
  platform::DeviceTree* tree = in.device_tree;
  const auto excluded = [local, bridge_view, tree]() -> Json {
    return mac_list(*local->get([&] { return cp_presence_probes::local_talvenor_macs(bridge_view.get(), tree); }));
  };
  auto serials = in.present_usb_serials ? in.present_usb_serials
                                        : std::function<std::set<std::string>()>([] {
                                            return cp_presence_probes::present_usb_serials();
                                          });
  const auto present_talvenor_macs = [present, serials]() {
    return present->get([&] {
      try {
        std::set<std::string> macs;
        for (const auto& serial : serials()) {
          if (auto mac = cp_presence_probes::_serial_to_mac(serial)) macs.insert(*mac);
        }
        return macs;
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: USB presence enumeration failed");
        return std::set<std::string>();
      }
    });
  };
  const auto bridge_status = [bridge_view, present_talvenor_macs]() -> Json {
    return cp_presence_probes::bridge_presence(bridge_view.get(), *present_talvenor_macs());
  };
  const auto observe = [transport, pieces]() -> Json {
    Json observations = transport->snapshot();
    if (!observations.is_array()) observations = Json::array();
    if (const auto& warmer = pieces->warmer) {
      try {
        std::vector<std::string> macs;
        for (const auto& ob : observations) {
          if (ob.is_array() && !ob.empty() && ob[0].is_string() && !ob[0].get_ref<const std::string&>().empty()) {
            macs.push_back(ob[0].get<std::string>());
          }
        }
        warmer->note_macs(macs);
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: name-warm feed failed");
      }
    }
    return observations;
  };

  cp_hint_roster::HintRoster::Options ro;
  ro.config = std::make_shared<const cp_hint_roster::RosterConfig>(config.value_or(cp_hint_roster::RosterConfig{}));
  ro.clock = in.server.clock;
  ro.sources.name_lookup = [pieces](const std::string& mac) -> Json {
    auto record = pieces->names->lookup(mac);
    return record ? *record : Json(nullptr);
  };
  ro.sources.container_lookup = [pieces](const std::string& mac) -> Json {
    const std::string container = pieces->names->piv_container(mac);
    return container.empty() ? Json(nullptr) : Json(container);
  };
  ro.sources.exclude_macs = excluded;
  ro.sources.connected_macs = [transport] { return transport->connected_macs(); };
  ro.sources.bridge_status = bridge_status;
  ro.sources.not_ready = [](const std::string& mac) -> Json {
    const auto hooks = badgelink_hooks();
    return hooks->arrival_pending ? hooks->arrival_pending(mac) : false;  // live sessions not brought up
  };
  ro.sources.refused = [](const std::string& mac) -> Json {
    const auto hooks = badgelink_hooks();
    if (!hooks->refused) return nullptr;
    const auto reason = hooks->refused(mac);
    return reason ? Json(*reason) : Json(nullptr);
  };
  auto roster = std::make_shared<cp_hint_roster::HintRoster>(std::move(ro));

  auto executor = std::make_shared<BridgeConnectExecutor>(transport, DEFAULT_CONNECT_BUDGET_SEC, in.executor);
  CpBridgeServer::Options so = std::move(in.server);
  so.observe = observe;
  so.executor = executor;
  so.roster = roster;
  so.durer_version = std::move(durer_version);
  if (has_warmer) {
    so.name_warmer = CpCompanion{[pieces] { pieces->warmer->start(); }, [pieces] { pieces->warmer->stop(); }};
  }
  const std::string pipe_name = so.pipe_name;
  auto server = std::make_shared<CpBridgeServer>(std::move(so));
  server->set_names(names);

  CpServerHooks hooks;
  // The name is claimed only as its first instance; a foreign holder is
  // identified and reported.
  {
    std::weak_ptr<CpBridgeServer> weak_server = server;
    auto guard = std::make_shared<devices::pipe_guard::FirstInstance>(
        pipe_name, "credential provider", [weak_server] {
          auto s = weak_server.lock();
          return s ? static_cast<int>(s->sessions().size()) : 0;
        });
    hooks.squat_flags = [guard] { return guard->flags(); };
    hooks.squat_failed = [guard](int code, int flags) { return guard->failed(code, flags); };
  }
  hooks.set_use_credential = [pieces](bool on) { pieces->names->set_use_credential(on); };
  hooks.set_name_from_credential = [](bool on) { monitor_webauthn::set_name_from_credential(on); };
  hooks.note_ceremony = [](const Json& corr, const std::string& kind, const Json& sid, const Json& ok,
                           const Json& hint_id, const Json& mac) {
    cp_login_attribution::note_ceremony(corr, kind, sid, ok, hint_id, mac);
  };
  hooks.note_cp_event = [](const std::string& kind, const Json& corr, const Json& data, const Json& mac) {
    cp_smartcard_logon::note_cp_event(kind, corr, data, mac);
  };
  hooks.attribution_state = [] { return cp_login_attribution::state(); };

  // PIV identity (optional).
  std::weak_ptr<BridgeTransport> weak_transport = transport;
  const auto fresh = [weak_transport]() -> Json {
    auto t = weak_transport.lock();
    return t ? t->connected_macs_fresh() : Json(nullptr);
  };
  try {
    server->set_connected_fresh(fresh);
    auto po = in.piv;
    if (!po.console_state) po.console_state = [] { return machine::console_state(); };
    std::weak_ptr<cp_hint_roster::HintRoster> weak_roster = roster;
    po.enabled = [weak_roster] {
      auto r = weak_roster.lock();
      return r && r->config()->name_from_credential;
    };
    pieces->probe = std::make_shared<cp_badge_piv_identity::PivIdentityProbe>(*names, fresh, std::move(po));
    hooks.probe_piv_identity = [pieces] { pieces->probe->run(); };
  } catch (...) {
    logger().log_exception(cp_bridge_log::INFO,
                           "cp_pipe: PIV identity probe unavailable; tiles QDM cannot name will use generated names");
    pieces->probe.reset();
  }
  server->set_hooks(hooks);

  // USB badge path (optional; before the presence lock, which reads its watcher).
  try {
    cp_usb_badges::InstallTargets targets;
    std::weak_ptr<CpBridgeServer> weak_server = server;
    targets.set_server_watcher = [weak_server](std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> w) {
      if (auto s = weak_server.lock()) s->set_usb_badge_watcher(std::move(w));
    };
    std::weak_ptr<cp_hint_roster::HintRoster> weak_roster = roster;
    targets.set_usb_source = [weak_roster](std::function<cp_usb_badges::BadgeMap()> badges) {
      if (auto r = weak_roster.lock()) {
        r->set_usb_source([badges] {
          Json out = Json::object();
          for (const auto& [mac, reader] : badges()) out[mac] = reader;
          return out;
        });
      }
    };
    targets.set_usb_check = [executor](std::function<bool(std::string_view)> check) {
      executor->set_usb_check(std::move(check));
    };
    std::weak_ptr<BridgeConnectExecutor> weak_executor = executor;
    targets.release_from_bridge = [weak_executor](const std::string& mac) {
      auto e = weak_executor.lock();
      if (!e) return cp_usb_badges::ReleaseResult{false, "no connect executor"};
      const ConnectResult r = e->release_from_bridge(mac);
      return cp_usb_badges::ReleaseResult{r.ok, r.message};
    };
    targets.connected_macs = [weak_transport]() -> std::optional<std::map<std::string, std::string>> {
      auto t = weak_transport.lock();
      if (!t) return std::nullopt;
      const Json m = t->connected_macs();
      if (!m.is_object()) return std::nullopt;
      std::map<std::string, std::string> out;
      for (auto it = m.begin(); it != m.end(); ++it) {
        if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
      }
      return out;
    };
    if (pieces->probe) {
      targets.set_usb_readers = [pieces](std::function<cp_usb_badges::BadgeMap()> badges) {
        pieces->probe->set_usb_readers([badges] {
          Json out = Json::object();
          for (const auto& [mac, reader] : badges()) out[mac] = reader;
          return out;
        });
      };
    }
    targets.connected_bridges = bridge_view->connected_bridges;
    cp_usb_badges::install(targets, in.usb);
  } catch (...) {
    logger().exception("cp_pipe: USB badge path unavailable; a badge on a cable gets no tile");
  }

  // Presence lock (optional).
  try {
    CpBridgeServer::PresenceAttach a = std::move(in.presence);
    if (!a.connected) {
      a.connected = [fresh]() -> std::optional<Json> {
        Json m = fresh();
        if (m.is_null()) return std::nullopt;
        return m;
      };
    }
    if (transport->offers(TransportOp::served_bridge_id)) {
      a.bridge_id = std::function<std::optional<std::string>()>([weak_transport]() -> std::optional<std::string> {
        auto t = weak_transport.lock();
        return t ? t->served_bridge_id() : std::nullopt;
      });
    }
    if (!a.store) {
      a.store = std::make_shared<cp_presence_lock::PresenceLockStore>(
          in.presence_store_path ? std::filesystem::path(*in.presence_store_path)
                                 : cp_presence_lock::default_store_path());
    }
    if (!a.logon_time) {
      a.logon_time = [](std::int64_t sid) -> std::optional<std::int64_t> {
        if (sid < 0 || sid > 0xFFFFFFFFLL) return std::nullopt;
        return machine::session_logon_time(static_cast<std::uint32_t>(sid));
      };
    }
    server->attach_presence_lock(std::move(a));
  } catch (...) {
    logger().exception("cp_pipe: presence lock unavailable");
  }

  // Telemetry sinks: the hint resolver must not keep the server alive.
  std::weak_ptr<cp_hint_roster::HintRoster> resolver_roster = roster;
  CpEventSinks sinks = make_cp_event_sinks(
      in.add_event, in.get_mqtt,
      [resolver_roster](const std::string& hint_id) -> std::optional<std::string> {
        auto r = resolver_roster.lock();
        return r ? r->resolve(hint_id) : std::nullopt;
      },
      std::move(in.sink_deps));
  server->set_event_sink(sinks.event_sink);
  server->set_live_sink(sinks.live_sink);
  return server;
}

std::shared_ptr<CpBridgeServer> build_from_durer(LogonBuildInputs inputs, const Json& settings,
                                                 std::string durer_version) {
  const Json* group = settings.is_object() ? core::json::member(settings, "logon_badge_hints") : nullptr;
  const cp_hint_roster::RosterConfig cfg = cp_hint_roster::RosterConfig::from_dict(group ? *group : Json(nullptr));
  if (!cfg.enabled) {
    logger().info("cp_pipe: logon badge hints not enabled in settings");
    return nullptr;
  }
  return build_server(std::move(inputs), cfg, std::move(durer_version));
}

}  // namespace talvenor::logon
