// Installer version monitor: the new-version check under the update policy
// and the checked, counted installation.
#include <filesystem>
#include <typeinfo>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"
#include "update/monitor_msi.h"
#include "update/private_download.h"
#include "update/update_marker.h"

namespace talvenor::update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Decides which installer to fetch and, in a separate call, runs it. The check reads the policy,
// loads the channel's rows, keeps those for this architecture, picks the pinned row or the highest
// newer one, downloads it and remembers the row under the downloaded path. A caller then gets that
// row from chosen_installer and hands path and row to install_new_version, which makes its
// refusals before it counts an attempt and starts the process. The remembered rows are shared
// state under state_mu_.
core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

using core::json::truthy;

// A missing key gives a shared null, so callers can test the result without a lookup of their own.
// The reference otherwise points into the entry, which must outlive it.
const Json& member(const Json& entry, const char* key) {
  static const Json none = nullptr;
  if (!entry.is_object()) {
    // As a mapping lookup on anything else would: the caller's loop reports it.
    throw std::runtime_error("installer entry is not an object: " + entry.dump());
  }
  auto it = entry.find(key);
  return it == entry.end() ? none : *it;
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// ['a', 'b'] as Python prints a list of texts.
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + core::pytext::repr_str(items[i]);
  return out + "]";
}

// Takes a sequence length from the lead byte, keeps the slice if it is valid UTF-8 and otherwise
// skips a single byte and tries again. For the bytes 41 FF 42, FF suggests four bytes, the slice
// is cut to the two that remain and fails, FF is dropped, and the result is "AB".
std::string decoded(const std::string& bytes) {
  // Undecodable bytes are dropped, as bytes.decode("utf-8", "ignore") does.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string_view piece(bytes.data() + i, std::min(len, bytes.size() - i));
    if (core::pytext::is_valid_utf8(piece)) {
      out += piece;
      i += piece.size();
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

// Returns true with a path or false without one; end, when given, tells the false cases apart. An
// exception, such as the one for a row that is not an object, passes through to the caller and
// leaves end unwritten.
CheckResult MsiVersionMonitor::check_new_version(CheckEnd* end) {
  const auto ended = [end](CheckEnd how) {
    if (end) *end = how;
  };
  log().info("Checking for new MSI version");
  const Json policy = _get_durer_update_policy();
  // A policy without a mode counts as "latest". Modes other than "hold" and "pinned" also take the
  // newest-version branch below.
  const Json mode = policy.contains("mode") ? policy["mode"] : Json("latest");
  if (mode == "hold") {
    log().info("Durer update policy is 'hold' \xE2\x80\x94 skipping update check");
    _record_check({.url = _get_update_url(), .outcome = "hold"});
    ended(CheckEnd::held);
    return {false, std::nullopt};
  }
  const auto db = _load_database_from_url();
  if (!db || db->empty()) {
    log().error("Failed to load update database");
    _record_check({.outcome = "database_unavailable"});
    ended(CheckEnd::catalog_unavailable);
    return {false, std::nullopt};
  }
  const VersionTuple current = _parse_version(current_version);
  std::vector<Json> matching;
  for (const Json& entry : *db)
    if (member(entry, "arch") == arch) matching.push_back(entry);
  std::vector<std::string> versions;
  // Collects the versions of every architecture, not just the matching rows, so the record shows
  // what the channel offered even when nothing fits this machine.
  for (const Json& entry : *db) {
    if (!entry.is_object()) continue;
    const Json& v = member(entry, "version");
    if (truthy(v)) versions.push_back(value_text(v));
  }
  _record_check({.versions = versions});
  if (matching.empty()) {
    log().warning("No installers found for architecture: %s", arch);
    _record_check({.outcome = "no_installer_for_arch_" + arch});
    ended(CheckEnd::no_installer_for_arch);
    return {false, std::nullopt};
  }

  // Pinned mode with a missing or falsy target_version leaves this null, and the check goes on to
  // the newest-version branch.
  const Json pinned = mode == "pinned" && policy.contains("target_version") ? policy["target_version"] : Json(nullptr);
  std::optional<Json> chosen;
  if (truthy(pinned)) {
    const std::string pin = value_text(pinned);
    log().info("Durer update policy is 'pinned' to version %s", pin);
    const VersionTuple pinned_tuple = _parse_version(pinned);
    // Only a pin above the current version leads to an install, so a pin never downgrades: pin
    // 1.0.5 on an agent at 1.0.7 ends as up to date.
    if (!(pinned_tuple > current)) {
      log().info("Already on or ahead of pinned version %s (current: %s)", pin, current_version);
      _record_check({.outcome = "up_to_date"});
      ended(CheckEnd::up_to_date);
      return {false, std::nullopt};
    }
    // Compares parsed versions, not their texts, and the first equal row wins. Attempt counts are
    // not looked at in this branch; install_new_version checks them before it runs anything.
    for (const Json& entry : matching) {
      const Json& v = member(entry, "version");
      if (_parse_version(v.is_null() ? Json("0.0.0") : v) == pinned_tuple) {
        chosen = entry;
        break;
      }
    }
    if (!chosen) {
      _warn_pin_missing(pinned);
      _record_check({.outcome = "pinned_version_not_in_channel"});
      ended(CheckEnd::pinned_not_in_channel);
      return {false, std::nullopt};
    }
    log().info("Found pinned version: %s", value_text(member(*chosen, "version")));
  } else {
    const Json table = update_checker->attempts_snapshot();
    // Starting from the current version means that only a strictly newer row can be chosen, and of
    // two equal rows the first stays. With current 1.0.5 and rows 1.0.4, 1.0.7 and 1.0.6, the
    // choice is 1.0.7.
    VersionTuple best = current;
    bool newer_skipped = false;
    for (const Json& entry : matching) {
      const Json& v = member(entry, "version");
      if (!truthy(v)) continue;
      const VersionTuple tuple = _parse_version(v);
      const Json& digest = member(entry, "sha256_digest");
      // Attempts are looked up by digest, so a row without one is not held back here.
      if (truthy(digest)) {
        Json count = 0;
        const std::string key = value_text(digest);
        if (table.is_object() && table.contains(key)) {
          const Json& stored = table[key];
          // The table may hold an object or a bare value: {"count": 3} and 3 both give 3. A count
          // that is not a number does not hold the row back.
          count = stored.is_object() ? (stored.contains("count") ? stored["count"] : Json(0)) : stored;
        }
        if (count.is_number() && count.get<double>() >= max_install_attempts) {
          log().info("Skipping version %s as it has reached max installation attempts", value_text(v));
          // Only a used-up row above the current version counts; an old one must not turn an
          // up-to-date result into attempt_limit.
          newer_skipped = newer_skipped || tuple > current;
          continue;
        }
      }
      if (tuple > best) {
        best = tuple;
        chosen = entry;
      }
    }
    if (!chosen || !(best > current)) {
      // A newer version held back by its used-up attempts is no agent that is up to date.
      if (newer_skipped) {
        log().info("No update installed: every newer version has reached max installation attempts (current "
                   "version %s).",
                   current_version);
      } else {
        log().info("No update available. Current version %s is up to date.", current_version);
      }
      _record_check({.outcome = "up_to_date"});
      // Both cases are recorded as "up_to_date"; the value passed through end is what tells the
      // caller that the limit held a newer version back.
      ended(newer_skipped ? CheckEnd::attempt_limit : CheckEnd::up_to_date);
      return {false, std::nullopt};
    }
    log().info("Update available: %s -> %s", current_version, value_text(member(*chosen, "version")));
  }
  const std::string available = value_text(member(*chosen, "version"));
  _record_check({.outcome = "update_available", .available = available});

  auto path = _download_installer(*chosen);
  if (!path) {
    log().error("Failed to download installer");
    _record_check({.outcome = "download_failed", .available = available});
    ended(CheckEnd::download_failed);
    return {false, std::nullopt};
  }
  {
    std::lock_guard lock(state_mu_);
    // Keyed by the download's path, so the install gets the very row that was checked; a later
    // check that yields the same path replaces the row.
    chosen_[*path] = *chosen;
  }
  ended(CheckEnd::update_ready);
  return {true, path};
}

// Returns a copy, which stays valid after the lock is released, or nothing for a path that no
// check has stored.
std::optional<Json> MsiVersionMonitor::chosen_installer(const std::string& version_path) const {
  std::lock_guard lock(state_mu_);
  auto it = chosen_.find(version_path);
  if (it == chosen_.end()) return std::nullopt;
  return it->second;
}

// Returns true only when the installer exits with 0. A std::exception thrown on the way is logged
// and becomes false, so callers need to handle only the result.
bool MsiVersionMonitor::install_new_version(const std::string& version_path, const Json& installer_info,
                                            bool debug) {
  try {
    log().info("Installing new MSI version from %s", version_path);
    const fs::path path(version_path);
    if (get_install_attempts(version_path, installer_info) >= max_install_attempts) {
      log().error("Maximum installation attempts (%d) reached for %s", max_install_attempts,
                  path.filename().string());
      return false;
    }
    // Comes before the signature check, so a file from elsewhere is refused whatever the row says
    // about it.
    if (!is_own(path)) {
      log().error("%s was not downloaded by this agent into its private update folder. Installation aborted for "
                  "security reasons.",
                  version_path);
      return false;
    }
    // Callers pass null when chosen_installer knows no row for the path; that case ends here,
    // before the row's members are read.
    if (!truthy(installer_info)) {
      log().error("No installer information for %s; cannot verify its signature. Installation aborted for "
                  "security reasons.",
                  version_path);
      return false;
    }
    if (!truthy(member(installer_info, "digital_signature"))) {
      log().error("No digital signature in installer information. Installation aborted for security reasons.");
      return false;
    }
    if (!update_checker->verify_signature(installer_info, version_path)) {
      log().error("Signature verification failed. Installation aborted for security reasons.");
      return false;
    }
    log().info("Signature verification successful. Proceeding with installation.");
    // Counted before the process starts, so a run that fails, times out or never returns still
    // uses up an attempt. With a limit of 3, three such runs leave a count of 3 and the fourth
    // call is refused at the top. The refusals above cost nothing, but an unsupported file type
    // below does.
    increment_install_attempt(version_path, installer_info);

    // The lowered copy serves only to compare endings; the command line keeps the path as it was
    // given.
    const std::string ending = lower(version_path);
    std::vector<std::string> argv;
    if (ending.ends_with(".msi")) {
      // The full system path avoids a search for msiexec.exe. /qn shows no windows and /norestart
      // keeps Windows Installer from restarting the machine.
      argv = {platform::system32_program_path("msiexec.exe").string(), "/i", version_path, "/qn", "/norestart"};
      if (debug) {
        // The failure branch below builds this same name again to point at the log, so both places
        // must change together.
        const std::string log_path = (path.parent_path() / ("install_log_" + path.filename().string() + ".txt")).string();
        argv.push_back("/L*vx");
        argv.push_back(log_path);
        log().info("Debug logging enabled, log will be written to: %s", log_path);
      }
    } else if (ending.ends_with(".exe")) {
      argv = {version_path, "/S"};
    } else {
      log().error("Unsupported file type: %s", version_path);
      return false;
    }
    log().info("Running installation command: %s", list_repr(argv));

    const Json& version = member(installer_info, "version");
    const std::optional<std::string> target =
        version.is_null() ? std::nullopt : std::optional<std::string>(value_text(version));
    _mqtt_publish_update("INSTALL_START", version);
    // Opened before the process starts. The branches below for a process that did not start, a
    // non-zero exit and a zero exit each close it with finish.
    update_marker::begin(target, current_version, *clock_);

    core::ProcessOptions po;
    po.timeout = options_.install_timeout;
    po.separate_error = true;
    core::ProcessResult r;
    try {
      r = options_.run_process ? options_.run_process(argv, po) : core::run_process(argv, po);
    } catch (const core::ProcessError& e) {
      // Nothing runs: the logon screen must not go on showing an update.
      update_marker::finish(update_marker::FAILED, core::pytext::format("msiexec did not start: %s", std::string(e.what())),
                            *clock_);
      // Goes on to the outer handler, which logs it and returns false.
      throw;
    }
    if (r.timed_out) {
      log().error("Installation timed out after 5 minutes");
      return false;
    }
    const int code = r.returncode();
    if (code != 0) {
      log().error("Installation failed with return code %d", code);
      if (!r.output.empty()) log().error("Installation output: %s", decoded(r.output));
      if (!r.error_output.empty()) log().error("Installation error: %s", decoded(r.error_output));
      if (debug && ending.ends_with(".msi")) {
        const fs::path log_path = path.parent_path() / ("install_log_" + path.filename().string() + ".txt");
        std::error_code ec;
        if (fs::exists(log_path, ec)) log().info("Check the MSI log file for details: %s", log_path.string());
      }
      _mqtt_publish_update("INSTALL_FAILED", version, Json{{"return_code", code}});
      update_marker::finish(update_marker::FAILED, "msiexec exit code " + std::to_string(code), *clock_);
      return false;
    }
    log().info("Installation completed successfully");
    _mqtt_publish_update("INSTALL_COMPLETE", version);
    update_marker::finish(update_marker::INSTALLED, "", *clock_);
    return true;
  } catch (const std::exception& e) {
    log().error("Failed to install new MSI version: %s", std::string(e.what()));
    if (auto err = platform::std_stream(platform::StdStreamName::Stderr)) {
      err->write(core::demangle(typeid(e).name()) + ": " + e.what() + "\n" + core::capture_stack_text());
    }
    return false;
  }
}

}  // namespace talvenor::update
