// Trust-store reload guard.
//
// Sits under every TLS context of the process: each distinct trust-anchor load
// reaches a context once; an identical later load on the same context is
// skipped and counted. A skipped reload into a large store (50 certificates or
// more) logs its caller's stack, once per distinct stack and for at most 8
// stacks: such a caller reloads a whole store again and again and is the
// source of a leak. Where the TLS layer enumerates Windows system stores, the
// enumerations are counted too (Linux has none, so `enum_calls` stays empty).
//
// The process-wide guard is installed once by start-up, after the shared
// HTTPS context exists; `trust_store_guard_stats()` feeds the diagnostics
// report under "guard".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tls_context.h"

namespace talvenor::service {

// ---- Caller stacks for bounded diagnostic warnings ---------------------------

// How much of the calling stack a warning shows and which part of it tells
// callers apart.
struct CallerStackShape {
  std::size_t frames_taken = 16;    // innermost frames captured
  std::size_t frames_dropped = 2;   // innermost frames of the reporting machinery
  std::size_t key_entries = 6;      // entries nearest the call that form the key
  // Functions of the reporting machinery: when one of them is found among the
  // innermost frames, every frame up to the outermost such frame is dropped
  // (with the standard library's call plumbing right after it) instead of
  // `frames_dropped`. Matched as substrings of the demangled name.
  std::vector<std::string> machinery = {};
};

struct CallerStack {
  std::string text;  // every kept entry, outermost first, one line each
  std::string key;   // the last `key_entries` entries of the same list
};

// The calling stack as entries "function at file:line\n", outermost first.
CallerStack capture_caller_stack(const CallerStackShape& shape);

// Pure form of capture_caller_stack over frames given innermost first (each
// frame's rendered entry without its line break, and the demangled function
// name used for the machinery match).
struct RenderedFrame {
  std::string function;
  std::string entry;
};
CallerStack caller_stack_from(const std::vector<RenderedFrame>& innermost_first,
                              const CallerStackShape& shape);

// Keys of stacks already logged, at most `cap` of them. Not locked: callers
// hold their own lock.
class BoundedStackSet {
 public:
  explicit BoundedStackSet(std::size_t cap) : cap_(cap) {}
  // True (and the key is kept) when the key is new and the set is not full.
  bool add_if_fresh(const std::string& key);
  std::size_t size() const { return keys_.size(); }

 private:
  std::size_t cap_;
  std::set<std::string> keys_;
};

// ---- The guard ---------------------------------------------------------------

inline constexpr std::size_t TRUST_GUARD_LOG_CAP = 8;
// Skips on stores with fewer certificates are counted but not logged.
inline constexpr int TRUST_GUARD_LARGE_STORE_CERTS = 50;
// Enumerations of the process before caller stacks are logged.
inline constexpr std::int64_t TRUST_GUARD_ENUM_WARMUP = 6;

// Statistics record; fields in the order of the diagnostics record.
struct TrustStoreGuardStats {
  bool installed = false;
  std::int64_t skips = 0;
  std::int64_t max_store_seen = 0;
  std::int64_t distinct_reload_stacks = 0;
  // Per store name, in the order of first enumeration.
  std::vector<std::pair<std::string, std::int64_t>> enum_calls = {};
  std::int64_t distinct_enum_stacks = 0;

  nlohmann::ordered_json to_json() const;
};

// The TLS layer's replacement points, so a guard can be installed over the
// real layer (the process-wide guard) or over a test's own layer.
struct TlsLayerHooks {
  std::function<platform::tls::LoadVerifyLocationsOp()> get_load_verify_locations;
  std::function<void(platform::tls::LoadVerifyLocationsOp)> set_load_verify_locations;
  std::function<platform::tls::LoadDefaultCertsOp()> get_load_default_certs;
  std::function<void(platform::tls::LoadDefaultCertsOp)> set_load_default_certs;
  // The layer's Windows system-store enumeration, or nullopt where there is
  // none; and how to replace it (unused when there is none).
  std::function<std::optional<platform::tls::EnumCertificatesOp>()> find_enum_certificates;
  std::function<void(platform::tls::EnumCertificatesOp)> set_enum_certificates;

  // The process-wide operations of platform/tls_context.h.
  static TlsLayerHooks process();
};

// One guard with its own state. The process uses one (below); tests make
// their own over hooks they control.
class TrustStoreGuard {
 public:
  explicit TrustStoreGuard(TlsLayerHooks hooks);
  ~TrustStoreGuard();
  TrustStoreGuard(const TrustStoreGuard&) = delete;
  TrustStoreGuard& operator=(const TrustStoreGuard&) = delete;

  // Installs the guarded operations once; never throws for ordinary failures
  // (a failed installation leaves the guard uninstalled and is tried again by
  // the next call). The installed operations hold the state they use, so
  // they stay valid after the guard object is gone.
  void install();
  bool installed() const;
  TrustStoreGuardStats stats() const;

  // The replacing operations of the last installation attempt (public for
  // tests; call only after install()).
  void guarded_load_verify_locations(platform::tls::TlsContext& ctx,
                                     const platform::tls::VerifyLocations& locations);
  void guarded_load_default_certs(platform::tls::TlsContext& ctx, platform::tls::Purpose purpose);
  std::vector<platform::tls::SystemStoreCert> counted_enum_certificates(std::string_view store_name);

 private:
  struct State;
  TlsLayerHooks hooks_;
  std::mutex install_mutex_;  // serialises install(); never held by the operations
  std::atomic<bool> installed_{false};
  std::atomic<std::shared_ptr<State>> state_;  // the last installation attempt's state
};

// Load signatures: "lvl:" + SHA-1 (hex) of the (cafile, capath) pair and the
// cadata bytes; "ldc:" + the purpose's OID. Exposed for tests.
std::string load_verify_locations_signature(const platform::tls::VerifyLocations& locations);
std::string load_default_certs_signature(platform::tls::Purpose purpose);

// ---- Process-wide guard ------------------------------------------------------

// Installs the process-wide guard over platform/tls_context.h's operations;
// a call after a completed installation does nothing. Never throws.
void install_trust_store_idempotency_guard();
// A copy of the process-wide guard's statistics.
TrustStoreGuardStats trust_store_guard_stats();

}  // namespace talvenor::service
