// Certificate-API call telemetry.
//
// Counts, per function name, every call a platform certificate verifier makes
// to seven certificate-API functions, and offers the counts with three
// balances (chains, stores and certificate contexts opened and not freed) for
// the diagnostics report under "crypt32". Chain builds after the sixth log
// their caller's stack, once per distinct stack and for at most 8 stacks.
//
// Linux has no platform certificate verifier (platform/cert_verifier.h), so
// install_crypt32_telemetry() installs nothing there and the statistics show
// `available` false, no calls and zero balances.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cert_verifier.h"

namespace talvenor::service {

// The wrapped functions, in the order they are wrapped.
inline constexpr std::array<std::string_view, 7> CRYPT32_WRAPPED_FUNCTIONS = {
    "CertGetCertificateChain",      "CertFreeCertificateChain",
    "CertOpenStore",                "CertCloseStore",
    "CertCreateCertificateContext", "CertFreeCertificateContext",
    "CertAddEncodedCertificateToStore",
};
// Only chain builds log their callers' stacks.
inline constexpr std::string_view CRYPT32_STACK_LOGGED_FUNCTION = "CertGetCertificateChain";
inline constexpr std::int64_t CRYPT32_STACK_WARMUP = 6;
inline constexpr std::size_t CRYPT32_LOG_CAP = 8;

struct Crypt32TelemetryStats {
  bool available = false;
  // Per function name, in the order of first call.
  std::vector<std::pair<std::string, std::int64_t>> calls = {};
  std::int64_t chain_open_minus_free = 0;
  std::int64_t store_open_minus_close = 0;
  std::int64_t ctx_create_minus_free = 0;

  nlohmann::ordered_json to_json() const;
};

// One telemetry with its own counts. The process uses one (below); tests
// make their own over a table of their own.
class Crypt32Telemetry {
 public:
  Crypt32Telemetry();
  ~Crypt32Telemetry();
  Crypt32Telemetry(const Crypt32Telemetry&) = delete;
  Crypt32Telemetry& operator=(const Crypt32Telemetry&) = delete;

  // Wraps the table's entries of the seven functions (entries it lacks are
  // skipped) and marks the telemetry available; a null table installs
  // nothing. Never throws for ordinary failures. Meant to be called once per
  // table: a second call wraps the wrappers and counts every call twice.
  // The wrappers keep the counts alive by themselves.
  void install(platform::CertApiTable* table);
  Crypt32TelemetryStats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Installs the process-wide telemetry over the platform verifier, if there is
// one. To be called once per process; never throws.
void install_crypt32_telemetry();
Crypt32TelemetryStats crypt32_telemetry_stats();

}  // namespace talvenor::service
