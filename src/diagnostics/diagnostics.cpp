// The report driver, `_safe` and the module's names.
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/pytext.h"
#include "diagnostics/diagnostics_tls.h"
#include "platform/program_data.h"
#include "settings/qdm_gate.h"

namespace talvenor::diagnostics {

core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger("talvenor_durer.diagnostics");
  return log;
}

fs::path PROGRAMDATA_DIR() { return platform::program_data_dir(platform::ProgramDataRule::UnsetToDefault); }

fs::path DB_PATH() { return PROGRAMDATA_DIR() / DB_FILE_NAME; }

Json _safe(const std::function<Json()>& fn, std::optional<Json> fallback) {
  std::string message;
  try {
    return fn();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  logger().debug("%s", std::string(SECTION_ERROR_PREFIX) + message);
  if (fallback) return std::move(*fallback);
  Json error = Json::object();
  error["error"] = message;
  return error;
}

double elapsed_ms(core::Clock::MonoTime from, core::Clock::MonoTime to) {
  return core::pytext::round(std::chrono::duration<double, std::milli>(to - from).count(), 1);
}

namespace {

double wall_seconds(const DiagnosticsInputs& in) {
  const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

}  // namespace

std::vector<Section> section_table(const DiagnosticsInputs& in) {
  const DiagnosticsInputs* p = &in;
  return {
      {"system", [p] { return _collect_system(*p); }},
      {"threads", [] { return _collect_threads(); }},
      {"mqtt", [p] { return _collect_mqtt(p->mqtt_client); }},
      {"adv_stream", [p] { return _collect_adv_stream(*p, ADV_STREAM); }},
      {"adv_other_stream", [p] { return _collect_adv_stream(*p, ADV_OTHER_STREAM); }},
      {"cloud_sync", [p] { return _collect_cloud_sync(*p); }},
      {"bridges", [p] { return _collect_bridges(p->bridge_service); }},
      {"bridge_hid_raw", [p] { return _collect_bridge_hid_raw(*p); }},
      {"bridge_internal", [p] { return _collect_bridge_internal(p->bridge_service, wall_seconds(*p)); }},
      {"bridge_registry_events", [p] { return _collect_bridge_registry_events(*p); }},
      {"usb_recovery", [p] { return _collect_usb_recovery(*p); }},
      {"readers", [p] { return _collect_readers(p->hub); }},
      {"users", [p] { return _collect_users(p->hub); }},
      {"lsa_sessions_raw", [p] { return _collect_lsa_sessions_raw(*p); }},
      {"recent_events", [p] { return _collect_recent_events(*p); }},
      {"settings", [p] { return _collect_settings(*p); }},
      {"auth", [p] { return _collect_auth(*p); }},
      {"disk", [p] { return _collect_disk(*p); }},
      {"registry", [p] { return _collect_registry(*p); }},
      {"network", [p] { return _collect_network(*p); }},
      {"sync", [p] { return _collect_sync(*p); }},
      {"services", [p] { return _collect_services(*p); }},
      {"recent_errors", [] { return _collect_recent_errors(); }},
      {"firmware", [p] { return _collect_firmware(*p); }},
      {"durer_update", [p] { return _collect_durer_update(*p); }},
      {"webauthn", [p] { return _collect_webauthn(p->hub); }},
      {"logon_health", [p] { return _collect_logon_health(*p); }},
      {"enrollment", [p] { return _collect_enrollment(*p); }},
      {"ssl_debug", [p] { return _collect_ssl_debug(*p); }},
  };
}

Json run_report(const DiagnosticsInputs& in, const std::vector<Section>& sections) {
  const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
  Json report = Json::object();
  report["request_id"] = in.request_id;
  report["timestamp"] =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // The gate is asked now, on every report; an error from it reaches the caller.
  const bool allowed = in.env.allowed ? in.env.allowed() : settings::allowed();
  if (!allowed) {
    report["cloud_sync"] = CLOUD_SYNC_OFF_TEXT;
    return report;
  }
  std::vector<std::pair<std::string, double>> timings;
  timings.reserve(sections.size());
  const core::Clock::MonoTime start = clock.monotonic();
  for (const Section& s : sections) {
    const core::Clock::MonoTime t0 = clock.monotonic();
    Json value;
    try {
      value = s.collect();
    } catch (...) {
      timings.emplace_back(s.key, elapsed_ms(t0, clock.monotonic()));
      throw;
    }
    timings.emplace_back(s.key, elapsed_ms(t0, clock.monotonic()));
    report[s.key] = std::move(value);
  }
  const double total = elapsed_ms(start, clock.monotonic());
  std::stable_sort(timings.begin(), timings.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json sections_ms = Json::object();
  for (auto& [key, ms] : timings) sections_ms[key] = ms;
  Json t = Json::object();
  t["total_ms"] = total;
  t["sections_ms"] = std::move(sections_ms);
  report["_timings"] = std::move(t);
  return report;
}

Json collect_diagnostics(const DiagnosticsInputs& in) { return run_report(in, section_table(in)); }

}  // namespace talvenor::diagnostics
