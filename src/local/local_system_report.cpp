// The system report: every read-only probe of the module in one map, each
// called once, in a fixed order.
#include <array>
#include <exception>
#include <string>
#include <utility>

#include "local/legacy_cp.h"
#include "local/local_probes_machine.h"
#include "local/local_probes_signin.h"
#include "local/local_system.h"

namespace talvenor::local::local_setup {

namespace {

// The message of the error being handled.
std::string current_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Record system_info(const SystemInfoProbes& probes) {
  Record report = Record::object();

  try {
    // The detector is looked up now, not when the probes were made.
    report["legacy_cp"] = probes.legacy_detect ? probes.legacy_detect() : legacy_cp::detect();
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "local_setup: legacy CP detection failed");
    report["legacy_cp"] = Record{{"present", nullptr}, {"error", current_message()}};
  }

  // Not guarded: an error here reaches the caller and no report is made.
  auto service = [&](std::string_view name) { return probes.service ? probes.service(name) : service_state(name); };
  report["smartcard_service"] = service(SMART_CARD_SERVICE);
  report["cert_propagation"] = service("CertPropSvc");
  report["domain"] = probes.domain ? probes.domain() : domain_membership();
  report["readers"] = probes.readers ? probes.readers() : talvenor_readers_detail();

  // The probe table: a probe that fails leaves {"error"} under its key.
  const Record domain = report["domain"];
  const std::array<std::pair<const char*, std::function<Record()>>, 5> table{{
      {"entra", [&] { return probes.entra ? probes.entra(domain) : entra_join(domain); }},
      {"windows", [&] { return probes.windows ? probes.windows() : windows_version(); }},
      {"security_key", [&] { return probes.security_key ? probes.security_key() : security_key_signin(); }},
      {"fido_interfaces", [&] { return probes.fido ? probes.fido() : fido_interfaces(); }},
      {"cloud_sync", [&] { return probes.cloud_sync ? probes.cloud_sync() : cloud_sync_status(); }},
  }};
  for (const auto& [key, probe] : table) {
    Record value;
    try {
      value = probe();
    } catch (...) {
      logger().log_exception(core::logging::DEBUG, "local_setup: %s probe failed", key);
      value = Record{{"error", current_message()}};
    }
    report[key] = std::move(value);
  }
  return report;
}

}  // namespace talvenor::local::local_setup
