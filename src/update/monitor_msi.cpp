// Installer version monitor: construction and the last-check record.
#include "update/monitor_msi.h"

#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/logging.h"
#include "core/pytext.h"
#include "core/version.h"
#include "platform/program_data.h"
#include "update/private_download.h"
#include "update/security_keys.h"

namespace talvenor::update {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

// Throws when uname fails; the constructor calls it outside its try blocks, so that failure ends
// construction.
std::string uname_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return u.machine;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    // Steps over a lead byte, then its continuation bytes (10xxxxxx), so the cut never splits a
    // character: for bytes 61 C3 A9 and n = 2, i goes 1, then 3.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// A number as Python keeps it: an integral interval stays an integer.
Json number_json(double x) {
  // The bound lies just under 2^53, where doubles still hold each integer exactly, and it keeps
  // the cast in range. 600.0 becomes 600, while 0.5 stays a double.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9.0e15) return static_cast<std::int64_t>(x);
  return x;
}

UpdateCheckerOptions checker_options(const MsiVersionMonitorOptions& o, const std::optional<std::string>& file) {
  UpdateCheckerOptions c;
  c.cache_dir = std::nullopt;
  c.max_install_attempts = o.max_install_attempts;
  c.public_key_path = o.public_key_path;
  c.public_key_pem = o.public_key_pem;
  // An empty string counts as no key. The built-in key is used only when both the PEM and the path
  // are missing, so a configured path is never overridden by it.
  const bool no_pem = !o.public_key_pem || o.public_key_pem->empty();
  const bool no_path = !o.public_key_path || o.public_key_path->empty();
  if (no_pem && no_path) {
    log().info("Using default MSI update public key for signature verification.");
    c.public_key_pem = std::string(MSI_UPDATE_PUBLIC_KEY_PEM);
  }
  c.install_attempts_file = file;
  c.attempt_expiry_hours = o.attempt_expiry_hours;
  c.clock = o.clock;
  return c;
}

}  // namespace

std::string UPDATE_URL() { return channel_url(KIND_DURER, "STABLE"); }

Json EMPTY_CHECK_STATE() {
  Json j = Json::object();
  for (const char* key :
       {"at", "channel_url", "outcome", "error", "transport", "available_version", "versions_in_channel"})
    j[key] = nullptr;
  return j;
}

std::string arch_from_machine(std::string_view machine) { return machine.ends_with("64") ? "x64" : "x86"; }

// Members initialise in declaration order: check_interval and max_install_attempts read `options`
// before it is moved from, and the later ones must read `options_`.
MsiVersionMonitor::MsiVersionMonitor(MsiVersionMonitorOptions options)
    : check_interval(options.check_interval),
      cache_dir(std::nullopt),
      max_install_attempts(options.max_install_attempts),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      http_client_(options_.http_client ? options_.http_client : monitor_session_transport()),
      url_opener_(options_.url_opener ? options_.url_opener : monitor_opener_transport()),
      last_check_(EMPTY_CHECK_STATE()),
      mqtt_source_(options_.mqtt_source) {
  const fs::path dir = platform::program_data_dir();
  persistent_dir = dir.string();
  install_attempts_file = (dir / MSI_INSTALL_ATTEMPTS_FILE_NAME).string();
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw but reads as "not there", so
  // creation is tried and reports the real error.
  if (!fs::exists(dir, ec)) {
    try {
      fs::create_directories(dir);
      log().info("Created persistent directory: %s", dir.string());
    } catch (const std::exception& e) {
      log().warning("Could not create persistent directory %s: %s", dir.string(), std::string(e.what()));
      // Both paths are cleared together, so the checker below is built without an attempts file
      // and the monitor still starts.
      persistent_dir.reset();
      install_attempts_file.reset();
    }
  }
  try {
    cleanup_old_dirs();
  } catch (const std::exception& e) {
    log().warning("Could not clean old update folders: %s", std::string(e.what()));
  }
  // Has to follow the directory step, which decides whether install_attempts_file still has a
  // value.
  update_checker = std::make_unique<UpdateChecker>(checker_options(options_, install_attempts_file));
  current_version = _get_current_version();
  arch = arch_from_machine(options_.machine ? *options_.machine : uname_machine());
  log().info("Current version: %s, Architecture: %s", current_version, arch);
}

std::string MsiVersionMonitor::_get_current_version() const { return std::string(core::APP_VERSION); }

double MsiVersionMonitor::mono_now() const {
  return std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
}

namespace {

// Applies what a check record carries, except its time stamp.
void apply_check(Json& state, const CheckRecord& r) {
  if (r.url) state["channel_url"] = *r.url;
  if (r.outcome) state["outcome"] = *r.outcome;
  // Applied after the outcome, so an error wins: a record carrying both an outcome and an error
  // ends as "check_failed".
  if (r.error) {
    state["error"] = *r.error;
    state["outcome"] = "check_failed";
  }
  if (r.transport) state["transport"] = *r.transport;
  if (r.available) state["available_version"] = *r.available;
  if (r.versions) state["versions_in_channel"] = Json(*r.versions);
}

}  // namespace

// A record with a url replaces the whole state and stamps the time; one without merges its set
// members into the current state and leaves `at` alone. A check therefore has to record its url
// first, or its results land on the previous check's record.
void MsiVersionMonitor::_record_check(const CheckRecord& r) {
  try {
    if (r.url) {
      // A new channel starts a fresh record: built outside the lock, swapped
      // in under it, the old one freed after it.
      Json fresh = EMPTY_CHECK_STATE();
      apply_check(fresh, r);
      {
        std::lock_guard lock(last_check_mu_);
        fresh["at"] = static_cast<std::int64_t>(std::floor(clock_->time()));
        // Both clocks are read under the same lock as the swap, so a reader never pairs one
        // check's `at` with another's monotonic time.
        last_check_mono_ = clock_->monotonic();
        last_check_.swap(fresh);
      }
    } else {
      std::lock_guard lock(last_check_mu_);
      apply_check(last_check_, r);
    }
  } catch (...) {
    // The record is for diagnostics only: a check never fails because of it.
  }
}

Json MsiVersionMonitor::last_check_state() const {
  try {
    Json out = Json::object();
    core::Clock::MonoTime at_mono{};
    {
      // Room for the four keys added below, so they move nothing.
      auto& members = out.get_ref<Json::object_t&>();
      std::lock_guard lock(last_check_mu_);
      const auto& from = last_check_.get_ref<const Json::object_t&>();
      members.reserve(from.size() + 4);
      // ordered_json keeps members in a vector and its own insert searches for the key first;
      // appending through the base container skips that search.
      for (const auto& member : from) members.Container::push_back(member);  // keys already unique
      at_mono = last_check_mono_;
    }
    const Json& at = out["at"];
    // `at` is null until a check with a url has been recorded, and then age_s is left out instead
    // of reported as a number.
    if (at.is_number() && at.get<double>() != 0) {
      // `at` stays wall time; its age is measured on the monotonic clock.
      out["age_s"] = core::pytext::round(std::chrono::duration<double>(clock_->monotonic() - at_mono).count(), 1);
    }
    out["current_version"] = current_version;
    out["check_interval_s"] = number_json(check_interval);
    // Runs after last_check_mu_ is released, so that lock and summary_mu_ are never held together
    // here.
    out["install_attempts"] = _install_attempt_summary();
    return out;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "last_check_state failed");
    return EMPTY_CHECK_STATE();
  }
}

Json MsiVersionMonitor::_install_attempt_summary() const {
  try {
    const UpdateChecker* checker = update_checker.get();
    // If the table changes between this read and the snapshot, the newer table is filed under the
    // older generation and the next call merely rebuilds it. Read the other way round, an old
    // table could be filed under the new generation and keep being served.
    const std::uint64_t generation = checker->attempts_generation();  // before the snapshot
    {
      std::shared_ptr<const Json> cached;
      {
        std::lock_guard lock(summary_mu_);
        if (summary_.checker == checker && summary_.generation == generation) cached = summary_.summary;
      }
      // Only the pointer is copied under the lock; the JSON copy happens here, and the shared
      // pointer keeps the summary alive if another thread replaces it meanwhile.
      if (cached) return *cached;
    }
    const Json table = checker->attempts_snapshot();
    Json by_installer = Json::object();
    if (table.is_object()) {
      for (const auto& [key, entry] : table.items()) {
        Json count = entry;
        // An object entry gives its "count", or 0 without one, and any other entry is taken as the
        // count itself: {"count": 2} gives 2, {} gives 0, 5 gives 5.
        if (entry.is_object()) count = entry.contains("count") ? entry["count"] : Json(0);
        by_installer[first_chars(key, 12)] = count;
      }
    }
    Json out = Json::object();
    out["max"] = max_install_attempts;
    out["by_installer"] = std::move(by_installer);
    // The cache gets its own immutable copy, so the caller may change the returned value freely.
    auto made = std::make_shared<const Json>(out);
    std::lock_guard lock(summary_mu_);
    summary_ = AttemptSummary{checker, generation, std::move(made)};
    return out;
  } catch (...) {
    return Json::object();
  }
}

}  // namespace talvenor::update
