/*
 * Logs every check under a mutex, then throws for hosts whose normalised name was given to
 * refuse().
 */
#include "core/transport_guard_fake.h"

namespace talvenor::core {

void RecordingTransportGuard::check(TransportUse use, std::string_view host) const {
  std::string name = normalize_host(host);
  std::lock_guard lk(mu_);
  // Recorded before the refusal is decided, so refused checks appear in calls() too.
  calls_.push_back({use, std::string(host)});
  if (!name.empty() && refused_.contains(name))
    throw GuardRefused(std::string(use == TransportUse::kLookup ? "look-up" : "tunnel") + " to " + name +
                          " refused");
}

void RecordingTransportGuard::refuse(std::string_view host) {
  std::lock_guard lk(mu_);
  // Stored in the form check() looks up, so "[::1]" also refuses "::1".
  refused_.insert(normalize_host(host));
}

std::vector<RecordingTransportGuard::Call> RecordingTransportGuard::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void RecordingTransportGuard::clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace talvenor::core
