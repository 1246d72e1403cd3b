// The bridge firmware source checks, as the release catalog and the
// firmware database see them. The checks themselves belong to the bridge
// firmware trust module, which sits above this folder; it installs them
// here (install_firmware_source_checks in bridge/bridge_fw_trust.h), so this
// folder never includes the bridge. Until they are installed every
// firmware address, path and tool digest is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::update {

// A firmware address, database path or tool digest this agent does not trust.
// An invalid value, so a caller catching invalid values catches it too.
class UntrustedFirmwareSource : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct FirmwareSourceChecks {
  std::function<bool(std::optional<std::string_view> url)> firmware_url_allowed;
  // The address unchanged, or UntrustedFirmwareSource.
  std::function<std::string(std::string_view url)> require_firmware_url;
  // The path with forward slashes, or UntrustedFirmwareSource.
  std::function<std::string(std::optional<std::string_view> relpath)> plain_relpath;
  // An absolute path inside `root`, or UntrustedFirmwareSource.
  std::function<std::filesystem::path(const std::filesystem::path& root,
                                      std::optional<std::string_view> relpath)>
      confined_path;
  // The digest trimmed and lower-cased, or UntrustedFirmwareSource.
  std::function<std::string(std::optional<std::string_view> sha256_hex)> require_pinned_nrfutil;
};

// Replaces the process's checks (an empty member refuses).
void set_firmware_source_checks(FirmwareSourceChecks checks);

// The installed checks, each refusing when not installed.
bool firmware_url_allowed(std::optional<std::string_view> url);
std::string require_firmware_url(std::string_view url);
std::string plain_relpath(std::optional<std::string_view> relpath);
std::filesystem::path confined_path(const std::filesystem::path& root,
                                    std::optional<std::string_view> relpath);
std::string require_pinned_nrfutil(std::optional<std::string_view> sha256_hex);

}  // namespace talvenor::update
