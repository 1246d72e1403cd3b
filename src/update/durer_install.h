// On-demand agent install: one chosen release of a channel, checked against
// the built-in installer-signing key, downloaded into a fresh private folder,
// checked again on disk, recorded in the update marker and handed to the
// Windows installer, started detached and never waited for.
//
// Runs on the local job runner's thread (the job "install_durer"); it has no
// thread of its own and cannot be cancelled. Every refusal is a
// std::runtime_error whose text is the finished message for the user; the
// release catalog's errors pass through unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/job_context.h"
#include "update/release_catalog.h"

namespace talvenor::update {

inline constexpr double WAIT_FOR_WINDOW_SEC = 90.0;
inline constexpr double WAIT_POLL_SEC = 0.5;
inline constexpr std::string_view MSIEXEC_PROGRAM = "msiexec.exe";

struct InstallArgs {
  std::optional<std::string> channel;
  std::string version;
  std::string current_version;
  // The settings window's process id as the start request gave it (null:
  // none); converted by int()'s rules at each check.
  nlohmann::ordered_json wait_pid = nullptr;
  std::optional<std::string> channel_url;
};

// Replaceable operations; an empty member is the real one.
struct InstallOps {
  std::function<nlohmann::ordered_json(std::optional<std::string> channel, std::optional<std::string> url)>
      list_releases;
  std::function<std::filesystem::path(const std::string& url, const std::filesystem::path& dest,
                                      const std::string& sha256, std::optional<std::uint64_t> size,
                                      const Progress& progress)>
      download;
  std::function<bool(const std::string& sha256, std::optional<std::string> signature)> verify;
  std::function<bool(std::int64_t pid)> pid_alive;
  std::function<std::int64_t(const std::vector<std::string>& argv)> launch;
  std::function<void(double seconds)> sleep;
  std::function<std::filesystem::path(const std::filesystem::path& base)> prepare_dir;
  std::function<std::string(const std::filesystem::path& path)> hash_file;
  // Monotonic time of the window wait and wall time of the marker (none: the
  // system clock).
  const core::Clock* clock = nullptr;
};

// The result map: "version", "from", "msi", "log", "installer_pid", "channel".
nlohmann::ordered_json install_durer(core::JobContext& ctx, const InstallArgs& args, InstallOps ops = {});

// The real operations.
bool _pid_alive(std::int64_t pid);
std::int64_t _launch_detached(const std::vector<std::string>& argv);
std::filesystem::path _fresh_private_dir(const std::filesystem::path& base);

}  // namespace talvenor::update
