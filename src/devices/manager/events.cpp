/*
 * Gives device types their printable names and compares shared device records by value.
 */
#include "devices/manager/events.h"

namespace talvenor::devices {

std::string_view to_string(DeviceType type) noexcept {
  switch (type) {
    case DeviceType::BADGE:
      return "BADGE";
    case DeviceType::BRIDGE:
      return "BRIDGE";
    case DeviceType::BADGE_VIA_BRIDGE:
      return "BADGE_VIA_BRIDGE";
    case DeviceType::UNKNOWN:
      break;
  }
  return "UNKNOWN";
}

bool same_device(const DevicePtr& a, const DevicePtr& b) noexcept {
  if (a == b) return true;
  // Two nulls were equal above, so here at most one is null.
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace talvenor::devices
