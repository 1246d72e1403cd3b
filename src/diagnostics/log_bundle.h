// Log bundle: the agent's log and state files from its data folder, zipped
// for the console's collect_logs command.
//
//   auto built = log_bundle::build_bundle(tmp_zip, include_words, std::nullopt,
//                                         log_bundle::DEFAULT_MAX_ZIP_BYTES, hours);
//
// Files are copied byte for byte and never parsed. Apart from the archive at
// `out_path` and the transient `event_logs` export folder, nothing is
// written. Builds are serialised process-wide, so two commands never share
// the export folder or remove each other's exports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::diagnostics::log_bundle {

inline const std::vector<std::string> DEFAULT_INCLUDE = {"logs", "msi_install_attempts", "enrollment", "crash_cache"};
inline const std::vector<std::string> EVENT_LOG_CHANNELS = {
    "Microsoft-Windows-WebAuthN/Operational",
    "Microsoft-Windows-AAD/Operational",
    "Microsoft-Windows-User Device Registration/Admin",
    "Microsoft-Windows-HelloForBusiness/Operational",
    "Microsoft-Windows-NetworkProfile/Operational",
};
inline constexpr std::string_view EVENT_LOG_SUBDIR = "event_logs";
inline constexpr int EVENT_LOG_DEFAULT_HOURS = 24;
// Windows process-creation flag; no meaning here, kept for the record.
inline constexpr std::uint32_t _CREATE_NO_WINDOW = 0x08000000;
inline constexpr std::string_view CP_INCIDENTS_SUBDIR = "cp_incidents";
inline constexpr std::size_t CP_INCIDENTS_MAX_FILES = 20;
inline constexpr std::uintmax_t CP_INCIDENT_MAX_BYTES = 65536 + 4096;
inline constexpr std::uintmax_t DEFAULT_MAX_ZIP_BYTES = 100ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds EVENT_EXPORT_TIMEOUT{60'000};

// A file-system failure of the archive step (create, write, size limit,
// digest); the text is the whole message.
class BundleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BundleResult {
  std::uintmax_t size = 0;
  std::string sha256;                  // 64 lower-case hex characters
  std::vector<std::string> archived;   // entry names in archive order
};

// Writes the archive at `out_path` (replacing a file there). `include`
// unset means DEFAULT_INCLUDE (an empty list stays empty); `root` unset or
// empty means the data folder. Throws std::filesystem::filesystem_error for
// a failed listing (before any archive), BundleFileError for a failed
// archive step or the size limit (the archive is then gone).
BundleResult build_bundle(const std::filesystem::path& out_path,
                          const std::optional<std::vector<std::string>>& include = std::nullopt,
                          const std::optional<std::filesystem::path>& root = std::nullopt,
                          std::uintmax_t max_bytes = DEFAULT_MAX_ZIP_BYTES,
                          double event_log_hours = EVENT_LOG_DEFAULT_HOURS);

// Runs the event-log tool twice per channel into <root>/event_logs and
// returns the files written. Throws only when the folder cannot be made.
std::vector<std::filesystem::path> export_event_logs(const std::filesystem::path& root,
                                                     double hours = EVENT_LOG_DEFAULT_HOURS,
                                                     const std::vector<std::string>& channels = EVENT_LOG_CHANNELS,
                                                     std::chrono::milliseconds timeout = EVENT_EXPORT_TIMEOUT);

// The tool's query for a window of `hours` (integer part).
std::string event_log_query(double hours);
// "/", "\" and " " become "_".
std::string channel_stem(std::string_view channel);

void _discard_event_logs(const std::filesystem::path& root);
std::vector<std::filesystem::path> _candidate_files(const std::vector<std::string>& include,
                                                    const std::filesystem::path& root);
std::vector<std::filesystem::path> _cp_incident_files(const std::filesystem::path& root);
std::filesystem::path _programdata_dir();

// SHA-256 of a file's whole content, read in 64 KiB blocks.
std::string _sha256_of(const std::filesystem::path& path);

}  // namespace talvenor::diagnostics::log_bundle
