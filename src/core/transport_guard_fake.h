// Test transport guard: records every check and refuses the hosts it is told
// to (normalised names) with GuardRefused, which is, like the gate's refusal,
// both an HTTP connection error and the system's connection error.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/transport_guard.h"

namespace talvenor::core {

class GuardRefused : public http::ConnectionError, public core::ConnectionError {
 public:
  explicit GuardRefused(const std::string& message)
      : std::runtime_error(message), http::ConnectionError(message), core::ConnectionError(message) {}
};

class RecordingTransportGuard final : public TransportGuard {
 public:
  struct Call {
    TransportUse use;
    std::string host;  // as given to check()
    bool operator==(const Call&) const = default;
  };

  void check(TransportUse use, std::string_view host) const override;

  void refuse(std::string_view host);
  std::vector<Call> calls() const;
  void clear();

 private:
  mutable std::mutex mu_;  // guards calls_ and refused_
  mutable std::vector<Call> calls_;
  std::set<std::string> refused_;
};

}  // namespace talvenor::core
