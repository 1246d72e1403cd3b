#include "platform/cert_verifier.h"

#include <stdexcept>
#include <string>

namespace talvenor::platform {

std::optional<CertApiFn> CertApiTable::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void CertApiTable::replace(std::string_view name, CertApiFn fn) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(name), std::move(fn));
}

std::intptr_t CertApiTable::call(std::string_view name, std::span<const std::intptr_t> args) const {
  CertApiFn fn;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) throw std::out_of_range("no certificate API entry " + std::string(name));
    fn = it->second;
  }
  return fn(args);
}

CertApiTable* certificate_verifier_table() { return nullptr; }

}  // namespace talvenor::platform
