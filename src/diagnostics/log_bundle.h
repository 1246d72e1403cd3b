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
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::diagnostics::log_bundle {

inline constexpr std::string_view LOGGER = "talvenor_durer.log_bundle";
// The module's logger, in a unit of its own as for the other fuzzed modules.
core::logging::Logger& _log();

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

// ---- upload

using Json = nlohmann::ordered_json;

// A refused reservation (no bundle_id) or a refused PUT (the reserved one).
class LogBundleUploadError : public std::runtime_error {
 public:
  explicit LogBundleUploadError(const std::string& message, std::optional<Json> bundle_id = std::nullopt)
      : std::runtime_error(message), bundle_id(std::move(bundle_id)) {}
  std::optional<Json> bundle_id;
};

struct UploadOptions {
  std::optional<std::string> requested_by;
  std::optional<std::string> machine_id;
  std::optional<Json> auth_proofs;  // passed through unchanged
  // Session for both requests; none: a new gated console session.
  core::http::Session* request_session = nullptr;
  core::http::Seconds timeout{60.0};  // per wait of each request
  std::stop_token cancel;             // abandons a request under way
};

// Reserves a bundle (POST .../log_bundles/reserve, 201) and streams the
// archive to the returned path (PUT, 200); returns the PUT's reply.
Json upload_bundle(const std::string& qdm_base_url, const std::filesystem::path& zip_path,
                   const core::http::Headers& auth_headers, const UploadOptions& options = {});

// `path` alone when `base` is empty; otherwise `base` without trailing "/",
// one "/", and `path` without leading "/".
std::string _join_url(std::string_view base, std::string_view path);

// The reservation body: requested_by, machine_id, auth_proofs, each only
// when given and not empty.
Json _reserve_body(const UploadOptions& options);

// Read-only view of an open archive as the PUT body; every block asks the
// cloud-sync gate first. The file stays owned by the caller.
class _GatedReader {
 public:
  using Gate = std::function<void()>;
  // `gate` none: the process's cloud-sync gate ("log bundle upload").
  explicit _GatedReader(std::FILE* fh, Gate gate = {});
  std::uint64_t length() const { return _size; }
  long tell() const;
  int seek(long offset, int whence = SEEK_SET);
  // Up to `max` bytes into `buffer`; 0 once the file is exhausted.
  std::size_t read(char* buffer, std::size_t max);
  // The HTTP client's view: length, read and rewind.
  core::http::BodyReader body();

 private:
  std::FILE* _fh;
  std::uint64_t _size = 0;
  Gate gate_;
};

}  // namespace talvenor::diagnostics::log_bundle
