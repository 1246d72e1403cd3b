/*
 * Passes sealing and opening to the real machine-key protection unless a switch makes the call
 * throw. A seal is counted after the real one returned, so failures leave the count unchanged.
 */
#include "badgelink/agent/keystore_file_fake.h"

namespace talvenor::badgelink {

namespace dpapi = platform::dpapi;

SwitchableProtection::SwitchableProtection(std::filesystem::path key_file) : real_(std::move(key_file)) {}

std::string SwitchableProtection::protect(std::string_view plain) {
  if (refuse_seal) throw dpapi::DpapiError("machine key unavailable");
  std::string blob = real_.protect(plain);
  ++seals;
  return blob;
}

dpapi::SecretBytes SwitchableProtection::unprotect(std::string_view blob) {
  if (refuse_unseal) throw dpapi::DpapiBadBlob("blob does not open");
  return real_.unprotect(blob);
}

}  // namespace talvenor::badgelink
