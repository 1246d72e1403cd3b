// How tiles are named in telemetry records.
#include "provider/cp_decision_rules.h"

namespace talvenor::provider {

std::string_view CredentialKindName(const CredentialFacts& credential) noexcept {
  // A hint's tile carries the badge owner's SID too, so the hint decides first.
  if (credential.made_for_hint) return "hint";
  if (!credential.user_sid.empty()) return "vault";
  return "placeholder";
}

CpJson TileRecord(std::string_view kind_name, std::u16string_view hint_id) {
  CpJson tile = CpJson::Object();
  tile.Set("kind", CpJson::String(kind_name.empty() ? std::string_view("other") : kind_name));
  if (kind_name == "hint" && !hint_id.empty()) tile.Set("hint_id", CpJson::String(WideToUtf8(hint_id)));
  return tile;
}

CpJson NonEmptyOrNull(std::string_view utf8) { return utf8.empty() ? CpJson() : CpJson::String(utf8); }

CpJson NonEmptyOrNull(std::u16string_view wide) {
  return wide.empty() ? CpJson() : CpJson::String(WideToUtf8(wide));
}

}  // namespace talvenor::provider
