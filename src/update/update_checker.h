// Client of a release channel's installer database: the decoded database and
// its address, the installer-signing key, the choice of the newest installer,
// its verified download and signature check, the persistent install-attempt
// ledger and the install command.
//
// Progress and error lines go to standard output (platform/std_streams); the
// filepath refusal and the signature results also go to the logger
// "talvenor_durer.update_checker". Nothing here starts a thread. The attempt
// table and its file are kept under one mutex, so other threads may read
// counts (attempts_snapshot, get_install_attempts) while one thread counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/pkey.h"

namespace talvenor::update {

inline constexpr std::string_view UPDATE_CHECKER_LOGGER = "talvenor_durer.update_checker";
inline constexpr std::string_view DEFAULT_ATTEMPTS_FILE_NAME = "install_attempts.json";
inline constexpr std::string_view INSTALLER_DATABASE_NAME = "installer_database.json";
// Bound of each network wait of a fetch or a download.
inline constexpr double UPDATE_FETCH_TIMEOUT_SEC = 60.0;
inline constexpr std::size_t INSTALLER_BLOCK_BYTES = 65536;
inline constexpr std::size_t SIGNATURE_HASH_BLOCK_BYTES = 1048576;

// verify_signature on a checker without a key.
class MissingPublicKey : public std::runtime_error {
 public:
  MissingPublicKey();
};

using VersionTuple = std::vector<std::int64_t>;

// The integers of a dotted version text (each part as int() reads it), or
// none when a part does not parse. The empty text does not parse.
std::optional<VersionTuple> parse_version_parts(std::string_view version_str);

// One GET as the checker sends it (tests give one with their own trust).
using UpdateHttpGet =
    std::function<core::http::Response(const std::string& url, const core::http::RequestOptions& options)>;

struct UpdateCheckerOptions {
  std::optional<std::string> database_path;
  std::optional<std::string> database_url;
  std::optional<std::string> public_key_path;
  std::optional<std::string> cache_dir;
  int max_install_attempts = 3;
  std::optional<std::string> public_key_pem;
  std::optional<std::string> install_attempts_file;
  int attempt_expiry_hours = 24;
  // Wall clock of the attempt records (none: the system clock).
  const core::Clock* clock = nullptr;
  // Transport of the database fetch and the installer download (empty: the
  // HTTP client with the process's transport guard).
  UpdateHttpGet http_get;
  double timeout_sec = UPDATE_FETCH_TIMEOUT_SEC;
};

// Answer of check_for_update.
struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::optional<nlohmann::ordered_json> installer;
};

// A value no attempts table of this process has shown before.
std::uint64_t next_attempts_generation();

class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options = {});

  // ---- database and key
  bool load_public_key(const std::string& key_path);
  bool load_public_key_from_string(std::string_view pem_string);
  bool load_database_from_file(const std::string& file_path);
  bool load_database_from_url(const std::string& url);
  std::optional<std::string> get_base_url() const;
  // Integers of a dotted version text; (0, 0, 0) when it does not parse.
  VersionTuple _parse_version(std::optional<std::string_view> version_str) const;

  // ---- choice, download, signature
  std::optional<UpdateCheckResult> check_for_update(std::string_view current_version, std::string_view arch);
  std::optional<nlohmann::ordered_json> get_best_version(std::string_view arch);
  std::optional<std::filesystem::path> download_installer(const nlohmann::ordered_json& installer);
  // MissingPublicKey when no key is loaded.
  bool verify_signature(const nlohmann::ordered_json& installer, const std::string& local_path);

  // ---- install attempts
  std::optional<std::string> get_installer_hash(const std::string& local_path,
                                                const nlohmann::ordered_json& installer_info = nullptr);
  int clear_old_attempts();
  bool load_install_attempts();
  bool save_install_attempts();
  std::int64_t increment_install_attempt(const std::string& local_path,
                                         const nlohmann::ordered_json& installer_info = nullptr);
  std::int64_t get_install_attempts(const std::string& local_path,
                                    const nlohmann::ordered_json& installer_info = nullptr);
  // A copy of the table, for readers on other threads.
  nlohmann::ordered_json attempts_snapshot() const;
  // Replaces the table in memory (nothing is written).
  void set_install_attempts(nlohmann::ordered_json table);
  // Moves on after every call that may change the table; no two checkers of
  // the process ever show the same value. Read it before a snapshot: while it
  // is unchanged, so is the table.
  std::uint64_t attempts_generation() const { return attempts_generation_.load(std::memory_order_acquire); }

  // ---- install command
  std::string prepare_install_command(const std::string& local_path, bool quiet = false, bool debug = false,
                                      const nlohmann::ordered_json& installer_info = nullptr,
                                      bool check_signature = true);
  std::tuple<std::optional<nlohmann::ordered_json>, std::optional<std::filesystem::path>, bool>
  download_and_verify_best_version(std::string_view arch);

  // ---- data
  std::optional<nlohmann::ordered_json> database;
  std::optional<std::string> database_url;
  core::pkey::Key public_key;
  std::optional<std::string> cache_dir;
  int max_install_attempts = 3;
  int attempt_expiry_hours = 24;
  std::string install_attempts_file;

 private:
  double now() const;
  core::http::Response get(const std::string& url, const core::http::RequestOptions& options) const;
  void report_progress(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) const;
  std::optional<nlohmann::ordered_json> choose(std::string_view arch, VersionTuple best,
                                               const std::function<void()>& on_none_for_arch);

  const core::Clock* clock_;
  UpdateHttpGet http_get_;
  double timeout_sec_;
  mutable std::recursive_mutex attempts_mu_;  // guards install_attempts_ and its file
  nlohmann::ordered_json install_attempts_ = nlohmann::ordered_json::object();
  std::atomic<std::uint64_t> attempts_generation_{next_attempts_generation()};
  friend class AttemptsChange;
};

// The text of a value inside a message, as Python's str() writes it.
std::string value_text(const nlohmann::ordered_json& value);

}  // namespace talvenor::update
