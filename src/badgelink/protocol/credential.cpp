#include "badgelink/protocol/credential.h"

#include <algorithm>

#include "badgelink/protocol/errors.h"
#include "core/crypto.h"

namespace talvenor::badgelink::credential {

Bytes kid_of(ByteView public_key) {
  Bytes digest = core::crypto::sha256(public_key);
  digest.resize(8);
  return digest;
}

void check_optional(const Claims& claims) {
  std::int64_t last = OPTIONAL_CLAIM_MIN - 1;
  for (const auto& [tag, value] : claims) {
    if (tag <= last || tag >= T_SIG) throw CredentialError("optional claims: unique tags 0x40..0xFE, ascending");
    last = tag;
  }
}

Claims split_optional(const wire::Fields& fields, const std::set<std::int64_t>& required, const std::string& what) {
  for (const auto& [tag, value] : fields) {
    if (tag < OPTIONAL_CLAIM_MIN && !required.contains(tag)) {
      throw CredentialError(what + " carries unknown required field " + std::to_string(tag));
    }
  }
  Claims claims;
  for (const auto& [tag, value] : fields) {
    if (tag >= OPTIONAL_CLAIM_MIN && tag < T_SIG) claims.emplace_back(tag, value);
  }
  // A std::map walks in ascending order already; kept explicit for any map.
  std::stable_sort(claims.begin(), claims.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return claims;
}

std::string to_text(Scope s) {
  static const std::pair<Scope, const char*> kMembers[] = {{Scope::RELAY, "RELAY"},
                                                           {Scope::OBSERVE, "OBSERVE"},
                                                           {Scope::OPS, "OPS"},
                                                           {Scope::ENROLL_RELAY, "ENROLL_RELAY"},
                                                           {Scope::PRESENCE, "PRESENCE"}};
  const auto value = static_cast<std::uint32_t>(s);
  if (value == 0) return "<Scope.NONE: 0>";
  std::string names;
  std::uint32_t rest = value;
  for (const auto& [member, name] : kMembers) {
    if (any(s & member)) {
      if (!names.empty()) names += "|";
      names += name;
      rest &= ~static_cast<std::uint32_t>(member);
    }
  }
  if (rest != 0) {
    if (!names.empty()) names += "|";
    names += std::to_string(rest);
  }
  return "<Scope." + names + ": " + std::to_string(value) + ">";
}

}  // namespace talvenor::badgelink::credential
