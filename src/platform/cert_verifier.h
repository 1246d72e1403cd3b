// Platform certificate verifier: the HTTPS path that checks server chains
// against an operating-system trust store through a certificate API, reached
// through entry points that can be replaced one by one by function name.
//
// Linux has no such verifier (OpenSSL verifies against the shared X509 store
// of platform/tls_context.h), so certificate_verifier_table() gives nullptr and
// callers take their "no platform certificate verifier" path. The table type
// exists for a platform that has one, and for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::platform {

// One certificate-API entry point: its positional arguments and its result
// as machine words (handles, pointers, flags), passed through unchanged.
using CertApiFn = std::function<std::intptr_t(std::span<const std::intptr_t> args)>;

// The verifier's entry points by function name. Every call the verifier
// makes goes through call(), so a replaced entry sees every later call.
class CertApiTable {
 public:
  // The entry of that name, or nullopt when the verifier has none.
  std::optional<CertApiFn> find(std::string_view name) const;
  // Sets (adds or replaces) the entry of that name.
  void replace(std::string_view name, CertApiFn fn);
  // Calls the entry of that name; std::out_of_range when there is none.
  // The entry runs outside the table's lock.
  std::intptr_t call(std::string_view name, std::span<const std::intptr_t> args) const;

 private:
  mutable std::mutex mu_;  // guards entries_ (the entries run outside it)
  std::map<std::string, CertApiFn, std::less<>> entries_;
};

// The process's platform certificate verifier table; nullptr on Linux.
CertApiTable* certificate_verifier_table();

}  // namespace talvenor::platform
