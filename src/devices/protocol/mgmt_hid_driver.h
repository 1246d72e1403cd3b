#pragma once

// Forwards badge link blobs through a bridge's badge tunnel, one forward per badge at a
// time across threads and processes: each forward holds a machine-wide mutex named
// after the badge's MAC ("Global\ZrBadgeTunnel_" + 12 upper-case hex digits).
//
// The machine-wide mutex is the HID layer's named mutex (flock on a lock file). Only
// when the lock file cannot be had at all does a name fall back to a per-process lock,
// with a warning; that choice holds for the process's life and that lock file (a
// changed pipe folder binds the name anew).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/protocol/mgmt_hid.h"

namespace talvenor::platform {
class NamedMutex;
}

namespace talvenor::devices {

namespace mgmt_hid_driver {

inline constexpr std::string_view LOGGER_NAME = "talvenor.mgmt_hid_driver";

// "Global\ZrBadgeTunnel_" + the MAC in upper-case hex; std::invalid_argument
// "mac must be 6 bytes, got N" otherwise.
std::string badge_lock_name(std::string_view mac);

// The per-process lock of a name: plain and not re-entrant. A second acquire by the
// holding thread waits out its time like any other (std::timed_mutex would make that
// undefined).
class FallbackLock {
 public:
  bool try_lock_for(std::chrono::steady_clock::duration timeout);
  void unlock();

 private:
  std::mutex mu_;  // guards held_; pairs with cv_
  std::condition_variable cv_;
  bool held_ = false;
};

// A named mutex bound to the machine-wide lock of its name, or to the name's
// per-process fallback lock. Every instance of one name in the process shares the
// binding while the pipe folder stays the same. Scoped use through NamedMutexScope.
class NamedMutex {
 public:
  explicit NamedMutex(std::string name, std::int64_t timeout_ms = 5000);

  // Waits up to timeout_ms. TimeoutError "Timeout waiting for mutex: NAME" (or "...
  // fallback mutex: NAME"); OsError "WaitForSingleObject(NAME) failed: ..." when the
  // lock itself fails.
  void acquire();
  void release() noexcept;

  const std::string& name() const noexcept { return name_; }
  std::int64_t timeout_ms() const noexcept { return timeout_ms_; }
  bool uses_fallback() const noexcept { return fallback_ != nullptr; }

  struct Binding {
    std::shared_ptr<platform::NamedMutex> machine;
    std::shared_ptr<FallbackLock> fallback;
  };
  // The binding of the name's lock file in the current pipe folder.
  static Binding get_or_create(const std::string& name);

 private:
  std::string name_;
  std::int64_t timeout_ms_;
  std::shared_ptr<platform::NamedMutex> machine_;
  std::shared_ptr<FallbackLock> fallback_;
};

class NamedMutexScope {
 public:
  explicit NamedMutexScope(NamedMutex& m) : m_(m) { m_.acquire(); }
  ~NamedMutexScope() { m_.release(); }
  NamedMutexScope(const NamedMutexScope&) = delete;
  NamedMutexScope& operator=(const NamedMutexScope&) = delete;

 private:
  NamedMutex& m_;
};

}  // namespace mgmt_hid_driver

struct DriverForwardOptions {
  std::optional<std::string> mac;  // needed for ROUTE_BY_MAC; ignored by the slot routes
  std::int64_t lock_timeout_ms = 10000;
  double call_timeout = 10.0;
};

class MgmtHidDriver {
 public:
  static constexpr double ROUTE_CACHE_TTL_S = 2.0;

  // Owns the client from now on: close() closes it.
  explicit MgmtHidDriver(std::shared_ptr<MgmtHidClient> client);
  ~MgmtHidDriver();
  MgmtHidDriver(const MgmtHidDriver&) = delete;
  MgmtHidDriver& operator=(const MgmtHidDriver&) = delete;

  // A driver on MgmtHidClient::open.
  static std::unique_ptr<MgmtHidDriver> open(platform::hid::HidBackend& backend,
                                             MgmtHidClientOptions options = {});

  MgmtHidClient& client() const noexcept { return *client_; }
  // The bridge's routes; a non-empty list is reused for 2 s from the start of its query.
  std::vector<RouteInfo> list_routes(bool force_refresh = false);
  std::string resolve_to_mac(std::int64_t route_id, const std::optional<std::string>& mac);
  TunnelResult tunnel_forward(std::int64_t route_id, std::string_view blob,
                              const DriverForwardOptions& options = {});
  TunnelResult tunnel_forward_primary(std::string_view blob, const DriverForwardOptions& options = {});
  TunnelResult tunnel_forward_secondary(std::string_view blob,
                                        const DriverForwardOptions& options = {});
  TunnelResult tunnel_forward_by_mac(std::string_view mac, std::string_view blob,
                                     DriverForwardOptions options = {});
  void close();

 private:
  std::shared_ptr<MgmtHidClient> client_;
  std::mutex route_cache_lock_;  // guards route_cache_, route_cache_time_
  std::vector<RouteInfo> route_cache_;
  double route_cache_time_ = 0.0;
};

}  // namespace talvenor::devices
