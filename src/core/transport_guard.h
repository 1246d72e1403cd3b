// The transport guard: the check every network client of ours makes before it
// resolves a host name or asks a proxy for a tunnel.
//
// A client cannot be built without a guard (it is a constructor argument of
// the HTTP session, the MQTT client and every downloader), so no road to the
// network skips it. The guard in production is the cloud-sync gate's
// (settings/qdm_gate.h), which refuses console and crash-report hosts while
// cloud sync is off; the check throws, and the client reports the refusal
// like a failed connection.
//
// Where the hooks are:
//   - HTTP client (core/http_client.h): every request and every redirect hop
//     calls check_lookup(url host) before any look-up, or, through a proxy,
//     check_tunnel(url host) plus check_lookup(proxy host).
//   - Other clients (MQTT, downloaders): call check_lookup(host) before
//     resolving, check_tunnel(host) before a proxy CONNECT; lookup_check()
//     adapts a guard to a plain callback.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::core {

// The system's connection error: a connection that failed or was refused
// before anything was sent. std::runtime_error is a virtual base so that an
// error that is also an HTTP connection error (core::http::ConnectionError)
// still has one std::exception inside it.
class ConnectionError : public virtual std::runtime_error {
 public:
  explicit ConnectionError(const std::string& message) : std::runtime_error(message) {}
};

// What a client is about to do with a host.
enum class TransportUse {
  kLookup,  // resolve the host to connect to it directly ("DNS lookup")
  kTunnel,  // ask a proxy for a tunnel to it ("proxy tunnel")
};

class TransportGuard {
 public:
  virtual ~TransportGuard() = default;
  // Returns when the client may go on; throws (a ConnectionError kind) when
  // it must not. `host` is as the client has it (any case, brackets, a
  // trailing dot); the guard normalises it. An empty host is never refused.
  virtual void check(TransportUse use, std::string_view host) const = 0;

  void check_lookup(std::string_view host) const { check(TransportUse::kLookup, host); }
  void check_tunnel(std::string_view host) const { check(TransportUse::kTunnel, host); }
};

using TransportGuardPtr = std::shared_ptr<const TransportGuard>;

// The guard as a plain callback, for clients that take
// std::function<void(const std::string& host)> (the MQTT client). The
// callback keeps the guard alive.
std::function<void(const std::string& host)> lookup_check(TransportGuardPtr guard);
std::function<void(const std::string& host)> tunnel_check(TransportGuardPtr guard);

// The one form in which guards compare host names: IPv6 brackets removed,
// trailing dots removed, ASCII lower case, and a name with non-ASCII
// characters in its IDNA A-label form (libidn2, UTS #46 non-transitional;
// a name libidn2 rejects keeps its lower-cased text). "" when nothing is left.
std::string normalize_host(std::string_view host);

}  // namespace talvenor::core
