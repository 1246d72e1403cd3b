#include "logon/telemetry/cp_login_attribution.h"

#include <algorithm>
#include <array>

#include "core/pytext.h"

namespace talvenor::logon {

namespace {

// Python's strip() and then strip("{}"). Identifiers are ASCII: such text is
// trimmed byte by byte; text with other bytes goes through the full rule.
std::string_view trim_corr(std::string_view corr) {
  const bool ascii = std::all_of(corr.begin(), corr.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string_view s = corr;
  if (ascii) {
    while (!s.empty() && core::pytext::is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && core::pytext::is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  } else {
    s = core::pytext::strip(s);
  }
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool normalize_corr_into(std::string_view corr, CorrKey& out) {
  // Each byte's lower-case hex digit, or 0 for a byte that is none.
  static constexpr auto kHex = [] {
    std::array<char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
    return t;
  }();
  const std::string_view s = trim_corr(corr);
  // Only ASCII can pass the shape test below, so ASCII lower-casing is the
  // whole of the case rule that matters.
  if (s.size() != out.size()) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') {
        return false;
      }
      out[i] = '-';
    } else {
      const char h = kHex[static_cast<unsigned char>(s[i])];
      if (h == 0) {
        return false;
      }
      out[i] = h;
    }
  }
  return true;
}

bool normalize_corr_into(const nlohmann::ordered_json& corr, CorrKey& out) {
  return corr.is_string() && normalize_corr_into(std::string_view(corr.get_ref<const std::string&>()), out);
}

std::string normalize_corr(std::string_view corr) {
  CorrKey key;
  return normalize_corr_into(corr, key) ? std::string(key.data(), key.size()) : std::string();
}

std::string normalize_corr(const char* corr) {
  return corr ? normalize_corr(std::string_view(corr)) : std::string();
}

std::string normalize_corr(const std::string& corr) { return normalize_corr(std::string_view(corr)); }

std::string normalize_corr(const nlohmann::ordered_json& corr) {
  if (!corr.is_string()) {
    return {};
  }
  return normalize_corr(std::string_view(corr.get_ref<const std::string&>()));
}

}  // namespace talvenor::logon
