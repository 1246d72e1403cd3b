// UpdateChecker: the install command line and the one-call update. The
// command is text for the caller; nothing here runs it or hands it to a shell.
#include "core/json.h"
#include "core/pytext.h"
#include "update/update_checker.h"

namespace talvenor::update {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Failures come back as text beginning with "Error: " in place of a command, so the caller must
// test for that prefix. Verification precedes counting, so a refused signature uses up no attempt.
std::string UpdateChecker::prepare_install_command(const std::string& local_path, bool quiet, bool debug,
                                                   const ordered_json& installer_info, bool verify) {
  std::error_code ec;
  if (local_path.empty() || !fs::exists(local_path, ec)) return "Error: Invalid installer path";
  if (verify) {
    if (!installer_info.is_object() || installer_info.empty())
      return "Error: No installer information to verify the signature against";
    try {
      if (!verify_signature(installer_info, local_path))
        return "Error: Signature verification failed. Installation aborted for security reasons.";
    } catch (const MissingPublicKey& e) {
      return std::string("Error: ") + e.what();
    }
  }
  const std::string name = fs::path(local_path).filename().string();
  // With a maximum of 3, stored counts 0, 1 and 2 pass and the fourth request is refused.
  if (get_install_attempts(local_path, installer_info) >= max_install_attempts)
    return "Error: Maximum installation attempts (" + std::to_string(max_install_attempts) + ") reached for " + name;
  // Counts the request for a command, not its execution, and does so before the file type is
  // examined.
  increment_install_attempt(local_path, installer_info);

  // Used only to match the suffix; the command keeps the path's own spelling.
  const std::string lower = core::pytext::lower(local_path);
  if (lower.ends_with(".msi")) {
    std::string cmd = "msiexec /i \"" + local_path + "\"";
    if (quiet) cmd += " /qn";
    cmd += " /norestart";
    if (debug) {
      // The log goes beside the installer: a.msi gives install_log_a.msi.txt.
      const fs::path log = fs::path(local_path).parent_path() / ("install_log_" + name + ".txt");
      cmd += " /L*vx \"" + log.string() + "\"";
    }
    return cmd;
  }
  if (lower.ends_with(".exe")) return quiet ? "\"" + local_path + "\" /S" : "\"" + local_path + "\"";
  return "Error: Unsupported file type: " + local_path;
}

// The tuple shows how far the update got: no entry, an entry without a path, or both with the
// signature result.
std::tuple<std::optional<ordered_json>, std::optional<fs::path>, bool> UpdateChecker::download_and_verify_best_version(
    std::string_view arch) {
  auto entry = get_best_version(arch);
  if (!entry) return {std::nullopt, std::nullopt, false};
  auto path = download_installer(*entry);
  if (!path) return {std::move(entry), std::nullopt, false};
  bool verified = false;
  // Without a key, verify_signature would throw, so the flag stays false and the hash-checked path
  // is still returned.
  if (public_key) verified = verify_signature(*entry, path->string());
  return {std::move(entry), std::move(path), verified};
}

}  // namespace talvenor::update
