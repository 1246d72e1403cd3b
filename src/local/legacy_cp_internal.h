// Helpers shared by the cleanup's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local/legacy_cp.h"

namespace talvenor::local::legacy_cp::detail {

inline std::string join_key(std::string_view root, std::string_view sub) {
  std::string out(root);
  out += '\\';
  out += sub;
  return out;
}

// A value as the records carry it: text, a number, or null.
inline Record text_or_null(const std::optional<RegData>& data) {
  if (data) {
    if (const auto* text = std::get_if<std::string>(&*data)) return *text;
    if (const auto* number = std::get_if<std::uint64_t>(&*data)) return *number;
  }
  return nullptr;
}

}  // namespace talvenor::local::legacy_cp::detail
