// Where bridge firmware may come from and which flashing tool may run:
// allowed firmware hosts, plain relative database paths confined to the
// cache folder, and pinned digests of the flashing tool. Configuration is
// read afresh on every call (environment, then the agent's registry key).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "update/firmware_source.h"

namespace talvenor::bridge {

using update::UntrustedFirmwareSource;

inline const std::set<std::string> DEFAULT_FIRMWARE_HOSTS = {"releases.talvenor.invalid"};
// Builds of the flashing tool accepted without configuration. No real build
// is at hand for this agent, so these are our own placeholders; a
// deployment pins its build with NrfutilSha256 / TALVENOR_NRFUTIL_SHA256.
inline const std::set<std::string> PINNED_NRFUTIL_SHA256 = {
    "38f0b627c8ffb8938dad5adda715ae82e09dc058ef85ba8837117b685b8d8e4d",
    "02d96304a721843687c46d10fd12d07f8c6e70a012327df940a4deff7efe1b8c",
};

std::set<std::string> _local_list(const std::vector<std::string>& env_names,
                                  const std::vector<std::string>& reg_names);
std::set<std::string> allowed_firmware_hosts();
bool firmware_url_allowed(std::optional<std::string_view> url);
std::string require_firmware_url(std::string_view url);
std::string plain_relpath(std::optional<std::string_view> relpath);
std::filesystem::path confined_path(const std::filesystem::path& root, std::optional<std::string_view> relpath);
std::set<std::string> pinned_nrfutil_hashes();
std::string require_pinned_nrfutil(std::optional<std::string_view> sha256_hex);

// Hands these checks to the release catalog and the firmware database
// (update/firmware_source.h). The composition root calls it once.
void install_firmware_source_checks();

}  // namespace talvenor::bridge
