#pragma once

// Data protection for key store tests: the real sealing under a machine key
// in a folder of the test's own, with switches that make sealing or opening
// fail as a broken or locked key-protection facility would.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dpapi.h"

namespace talvenor::badgelink {

class SwitchableProtection final : public platform::dpapi::DataProtection {
 public:
  // Seals with a machine key kept at `key_file` (made on the first seal).
  explicit SwitchableProtection(std::filesystem::path key_file);

  std::string protect(std::string_view plain) override;
  platform::dpapi::SecretBytes unprotect(std::string_view blob) override;

  std::atomic<bool> refuse_seal{false};    // protect throws DpapiError
  std::atomic<bool> refuse_unseal{false};  // unprotect throws DpapiBadBlob
  std::atomic<int> seals{0};               // protect calls that succeeded

 private:
  platform::dpapi::MachineKeyProtection real_;
};

}  // namespace talvenor::badgelink
