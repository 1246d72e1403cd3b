// The fleet update library's shared names that the service side needs before the
// library itself: the bridge failure and the shape of a found CTAP badge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace talvenor::badge {

// A bridge failure; its message is the reason callers log or report.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open badge device handed to a caller, who closes it.
class BadgeDevice {
 public:
  virtual ~BadgeDevice() = default;
  virtual void close() = 0;
};
using BadgeDevicePtr = std::shared_ptr<BadgeDevice>;

// A found badge: device, serial, hardware version, firmware version. A null
// device means nothing was found (the other fields are then absent too).
struct FoundBadge {
  BadgeDevicePtr device;
  std::optional<std::string> serial;
  std::optional<std::int64_t> hw_version;
  std::optional<std::string> fw_version;
};

// Searches the PC's CTAP devices for a badge whose hardware version is wanted
// (an empty set: any), for up to `timeout` seconds.
using FindConnectedBadge = std::function<FoundBadge(const std::set<std::int64_t>& target_hws, double timeout)>;

}  // namespace talvenor::badge
