// Firmware addresses and database paths from a hostile channel: every
// accepted relative path stays under its root, an accepted address is on an
// allowed host, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/bridge_fw_trust.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool configured = [] {
    ::setenv("TALVENOR_FIRMWARE_HOSTS", "releases.talvenor.invalid,127.0.0.1", 1);
    ::setenv("TALVENOR_REGISTRY", "/nonexistent/talvenor-fuzz-registry.db", 1);
    return true;
  }();
  (void)configured;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string_view text(input);

  const bool allowed = talvenor::bridge::firmware_url_allowed(text);
  try {
    const std::string url = talvenor::bridge::require_firmware_url(text);
    if (!allowed) std::abort();  // the two checks disagree
  } catch (const talvenor::bridge::UntrustedFirmwareSource&) {
    if (allowed) std::abort();
  }

  const fs::path root = "/var/cache/talvenor-fuzz/firmware";
  try {
    const fs::path p = talvenor::bridge::confined_path(root, text);
    const fs::path normal = p.lexically_normal();
    auto r = root.begin();
    auto q = normal.begin();
    for (; r != root.end(); ++r, ++q) {
      if (q == normal.end() || *q != *r) std::abort();  // escaped its root
    }
  } catch (const talvenor::bridge::UntrustedFirmwareSource&) {
  }
  try {
    (void)talvenor::bridge::plain_relpath(text);
  } catch (const talvenor::bridge::UntrustedFirmwareSource&) {
  }
  try {
    (void)talvenor::bridge::require_pinned_nrfutil(text);
  } catch (const talvenor::bridge::UntrustedFirmwareSource&) {
  }
  return 0;
}
