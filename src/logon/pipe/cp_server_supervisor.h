// Keeps the logon pipe server in step with the console's credential-provider
// settings: each settings application builds the plan, writes its registry
// values (before the server is touched, so the provider sees them even when
// no server can be built), then starts, reconfigures or stops the server and
// answers with one action word. Between settings changes it rewrites
// registry values that drifted.
//
// One supervisor lives as long as the service. Every application and repair
// runs under one non-recursive mutex; `server()` reads the handle without it,
// so readers never wait behind an application. A server obtained there stays
// valid after the supervisor dropped it (shared ownership).
//
// The class is a template over the server so tests can drive it with a
// scripted server; the service uses `CpServerSupervisor` over the real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_registry_writer.h"
#include "logon/pipe/cp_settings_apply.h"

namespace talvenor::logon::cp_server_supervisor {

using Json = nlohmann::ordered_json;
using cp_settings_apply::RegistryWrite;

// The "credential_provider" group as found (any value, or absent) and the
// legacy hint group (an object, or absent): build_plan's two arguments.
std::pair<std::optional<Json>, std::optional<Json>> _extract_groups(const std::optional<Json>& effective);

namespace detail {
// The supervisor's log lines ("cp_supervisor: ..."); with_trace adds the
// exception being handled.
void log_info(const std::string& line);
void log_error_with_trace(const std::string& line);
// The effective settings document of the settings cache, or nullopt.
std::optional<Json> effective_settings();
}  // namespace detail

template <class Server>
class BasicCpServerSupervisor {
 public:
  using ServerPtr = std::shared_ptr<Server>;
  using Builder = std::function<ServerPtr()>;
  using RegistryApply = std::function<int(const std::vector<RegistryWrite>&)>;
  using SettingsSource = std::function<std::optional<Json>()>;

  explicit BasicCpServerSupervisor(Builder builder, RegistryApply registry_apply = {},
                                   SettingsSource settings_source = {})
      : builder_(std::move(builder)),
        registry_apply_(registry_apply ? std::move(registry_apply)
                                       : RegistryApply([](const std::vector<RegistryWrite>& w) {
                                           return cp_registry_writer::apply(w);
                                         })),
        settings_source_(settings_source ? std::move(settings_source) : SettingsSource(detail::effective_settings)) {}

  // The running server, or null.
  ServerPtr server() const { return server_.load(); }

  // Applies the settings source's document.
  std::string on_settings() { return apply(std::nullopt, false); }
  // Applies `effective` (nullopt: a document given as absent).
  std::string on_settings(const std::optional<Json>& effective) { return apply(effective, true); }

  // Rewrites registry values that drifted from the plan; how many.
  int repair_registry() {
    int count = 0;
    {
      std::lock_guard guard(lock_);
      try {
        auto [cp, legacy] = _extract_groups(settings_source_());
        const cp_settings_apply::CpSettingsPlan plan = cp_settings_apply::build_plan(cp, legacy);
        if (plan.registry_writes.empty()) return 0;
        count = std::max(0, registry_apply_(plan.registry_writes));
      } catch (const std::exception&) {
        detail::log_error_with_trace("cp_supervisor: registry drift repair failed");
        return 0;
      }
    }
    if (count != 0) {
      detail::log_info("cp_supervisor: repaired " + std::to_string(count) +
                       " drifted registry value(s) outside a settings change");
    }
    return count;
  }

 private:
  std::string apply(const std::optional<Json>& given, bool was_given) {
    std::string word;
    bool enabled = false;
    {
      std::lock_guard guard(lock_);
      try {
        const std::optional<Json> effective = was_given ? given : settings_source_();
        auto [cp, legacy] = _extract_groups(effective);
        const cp_settings_apply::CpSettingsPlan plan = cp_settings_apply::build_plan(cp, legacy);
        enabled = plan.enabled();
        try {
          registry_apply_(plan.registry_writes);
        } catch (const std::exception&) {
          detail::log_error_with_trace("cp_supervisor: registry apply failed");
        }
        word = _converge(plan);
      } catch (const std::exception&) {
        detail::log_error_with_trace("cp_supervisor: settings convergence failed");
        return "noop";
      }
    }
    if (word != "noop") {
      detail::log_info("cp_supervisor: " + word + " (enabled=" + (enabled ? "True" : "False") + ")");
    }
    return word;
  }

  std::string _converge(const cp_settings_apply::CpSettingsPlan& plan) {
    const ServerPtr running = server_.load();
    if (plan.enabled()) {
      if (!running) return _start(plan);
      running->reconfigure(plan.roster_updates);
      return "reconfigured";
    }
    if (running) return _stop();
    return "noop";
  }

  std::string _start(const cp_settings_apply::CpSettingsPlan& plan) {
    ServerPtr fresh;
    try {
      fresh = builder_ ? builder_() : nullptr;
    } catch (const std::exception&) {
      detail::log_error_with_trace("cp_supervisor: server build failed");
    }
    if (!fresh) {
      detail::log_info("cp_supervisor: enabled but no server could be built - will retry on the next settings arrival");
      return "unavailable";
    }
    // Configured before it starts, so start sees the plan's roster.
    fresh->reconfigure(plan.roster_updates);
    bool started = false;
    try {
      started = fresh->start();
    } catch (const std::exception&) {
      detail::log_error_with_trace("cp_supervisor: server start failed");
    }
    if (!started) {
      try {
        fresh->stop(1.0);
      } catch (const std::exception&) {
        // The server is dropped either way.
      }
      return "unavailable";
    }
    server_.store(fresh);
    return "started";
  }

  std::string _stop() {
    // Readers see no server from here on, also while it stops.
    const ServerPtr running = server_.exchange(nullptr);
    try {
      running->stop();
    } catch (const std::exception&) {
      detail::log_error_with_trace("cp_supervisor: server stop failed");
    }
    return "stopped";
  }

  Builder builder_;
  RegistryApply registry_apply_;
  SettingsSource settings_source_;
  std::atomic<ServerPtr> server_;  // written only under lock_
  std::mutex lock_;                // one application or repair at a time
};

using CpServerSupervisor = BasicCpServerSupervisor<CpBridgeServer>;

}  // namespace talvenor::logon::cp_server_supervisor
