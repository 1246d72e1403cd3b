#include "logon/cp_login_attribution.h"

#include "core/pytext.h"

namespace talvenor::logon {

std::string normalize_corr(std::string_view corr) {
  std::string_view s = core::pytext::strip(corr);
  s = core::pytext::strip(s, "{}");
  // Only ASCII can pass the shape test below, so ASCII lower-casing is the
  // whole of the case rule that matters.
  if (s.size() != 36) {
    return {};
  }
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return {};
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return {};
    }
  }
  return out;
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
