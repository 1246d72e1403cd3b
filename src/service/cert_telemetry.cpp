#include "service/cert_telemetry.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "core/logging.h"
#include "service/trust_guard.h"

namespace talvenor::service {

nlohmann::ordered_json Crypt32TelemetryStats::to_json() const {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [name, n] : calls) counts[name] = n;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["available"] = available;
  j["calls"] = std::move(counts);
  j["chain_open_minus_free"] = chain_open_minus_free;
  j["store_open_minus_close"] = store_open_minus_close;
  j["ctx_create_minus_free"] = ctx_create_minus_free;
  return j;
}

namespace {

core::logging::Logger& telemetry_logger() { return core::logging::get_logger("talvenor_durer.io_hardening"); }

const CallerStackShape& chain_stack_shape() {
  // The wrapper and the table's dispatch are the machinery; the verifier's
  // own frames that called the table are the caller.
  static const CallerStackShape shape{16, 1, 6, {"Crypt32Telemetry::State::count", "CertApiTable::call"}};
  return shape;
}

}  // namespace

struct Crypt32Telemetry::State {
  std::mutex lock;  // leaf lock: guards calls and logged
  std::vector<std::pair<std::string, std::int64_t>> calls;
  BoundedStackSet logged{CRYPT32_LOG_CAP};
  std::atomic<bool> available{false};

  // Counts one call; logs the caller of a chain build after the warm-up.
  [[gnu::noinline]] void count(std::string_view name, bool log_stack) {
    try {
      std::int64_t n = 0;
      {
        std::lock_guard l(lock);
        auto it = std::find_if(calls.begin(), calls.end(), [&](const auto& e) { return e.first == name; });
        if (it == calls.end()) {
          calls.emplace_back(std::string(name), 1);
          n = 1;
        } else {
          n = ++it->second;
        }
      }
      if (!log_stack || n <= CRYPT32_STACK_WARMUP) return;
      CallerStack stack = capture_caller_stack(chain_stack_shape());
      bool fresh = false;
      {
        std::lock_guard l(lock);
        fresh = logged.add_if_fresh(stack.key);
      }
      if (fresh) {
        telemetry_logger().warning(
            "crypt32 telemetry: %s call #%d (this is the native chain-verify pathway) from:\n%s",
            std::string(name), n, stack.text);
      }
    } catch (const std::exception&) {
      // Counting and logging never keep the certificate API from being called.
    }
  }
};

Crypt32Telemetry::Crypt32Telemetry() : state_(std::make_shared<State>()) {}
Crypt32Telemetry::~Crypt32Telemetry() = default;

void Crypt32Telemetry::install(platform::CertApiTable* table) {
  try {
    if (table == nullptr) return;  // no platform certificate verifier
    for (std::string_view name : CRYPT32_WRAPPED_FUNCTIONS) {
      std::optional<platform::CertApiFn> orig = table->find(name);
      if (!orig || !*orig) continue;
      const bool log_stack = name == CRYPT32_STACK_LOGGED_FUNCTION;
      std::shared_ptr<State> st = state_;
      table->replace(name, [st, name, log_stack, orig = std::move(*orig)](std::span<const std::intptr_t> args) {
        st->count(name, log_stack);
        return orig(args);
      });
    }
    state_->available.store(true);
  } catch (const std::exception&) {
    // Swallowed without a log line: wrappers already in place keep counting
    // and the statistics say unavailable.
  }
}

Crypt32TelemetryStats Crypt32Telemetry::stats() const {
  Crypt32TelemetryStats s;
  {
    std::lock_guard l(state_->lock);
    s.calls = state_->calls;
  }
  s.available = state_->available.load();
  auto bal = [&](std::string_view name) -> std::int64_t {
    for (const auto& [n, count] : s.calls) {
      if (n == name) return count;
    }
    return 0;
  };
  s.chain_open_minus_free = bal("CertGetCertificateChain") - bal("CertFreeCertificateChain");
  s.store_open_minus_close = bal("CertOpenStore") - bal("CertCloseStore");
  s.ctx_create_minus_free = bal("CertCreateCertificateContext") - bal("CertFreeCertificateContext");
  return s;
}

namespace {
Crypt32Telemetry& process_telemetry() {
  static auto* telemetry = new Crypt32Telemetry();  // lives until the process ends
  return *telemetry;
}
}  // namespace

void install_crypt32_telemetry() {
  try {
    process_telemetry().install(platform::certificate_verifier_table());
  } catch (...) {
    // Never reaches start-up.
  }
}

Crypt32TelemetryStats crypt32_telemetry_stats() { return process_telemetry().stats(); }

}  // namespace talvenor::service
