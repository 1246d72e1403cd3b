// UpdateChecker: the install-attempt ledger and its file.
//
// The service's monitor and the `update` mode save the same file from two
// processes; each save writes "<file>.tmp", copies the old file to ".bak" and
// renames the temporary file over it under an exclusive flock on
// "<file>.lock", so one process never renames the other's half-written file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/json.h"
#include "core/pytext.h"
#include "update/release_catalog.h"
#include "update/update_checker.h"
#include "update/update_checker_text.h"

namespace talvenor::update {

namespace fs = std::filesystem;
using checker_text::error_text;
using checker_text::say;
using nlohmann::ordered_json;

namespace {

// The unsigned test comes first, so a number above the signed range is never cast. 3 is a count;
// -1, 3.0 and true are not.
bool is_count(const ordered_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool is_timestamp(const ordered_json& v) { return v.is_number() && v.get<double>() >= 0; }

std::string type_of(const ordered_json& v) { return std::string(core::json::python_type_name(v)); }

// The copy keeps the content and the modification time.
void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

// Holds an exclusive flock for one save. The lock sits on a file of its own because the rename
// replaces the ledger file, and a lock on the old one would not stop a process that opens the new
// one. The lock file is left in place.
class LedgerLock {
 public:
  explicit LedgerLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
    // O_NOFOLLOW makes the open fail when the lock name is a symbolic link.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw fs::filesystem_error("open", lock, std::error_code(errno, std::generic_category()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The destructor does not run when the constructor throws, so the descriptor is closed here,
      // and errno is copied before close can change it.
      const int err = errno;
      ::close(fd_);
      throw fs::filesystem_error("flock", lock, std::error_code(err, std::generic_category()));
    }
  }
  ~LedgerLock() { ::close(fd_); }
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;

 private:
  int fd_ = -1;
};

// Writes, flushes and syncs the whole text.
void write_synced(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
  const auto fail = [&](int err) {
    ::close(fd);
    throw fs::filesystem_error("write", path, std::error_code(err, std::generic_category()));
  };
  const char* p = text.data();
  std::size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  // The text must be on disk before save_install_attempts renames the file over the ledger, or a
  // crash could leave the new name with missing content.
  if (::fsync(fd) != 0) fail(errno);
  // A failing close is reported too, but not through fail, which would close the descriptor a
  // second time.
  if (::close(fd) != 0) throw fs::filesystem_error("close", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

// Declared after the table's lock, so the new generation is published while
// the lock is still held and after every change the call made.
class AttemptsChange {
 public:
  explicit AttemptsChange(UpdateChecker& checker) : checker_(checker) {}
  // Runs on every return path, so a call that altered nothing also moves the number on. A reader
  // may copy the table once too often but does not miss a change. The release store pairs with the
  // acquire load in attempts_generation.
  ~AttemptsChange() { checker_.attempts_generation_.store(next_attempts_generation(), std::memory_order_release); }
  AttemptsChange(const AttemptsChange&) = delete;
  AttemptsChange& operator=(const AttemptsChange&) = delete;

 private:
  UpdateChecker& checker_;
};

std::uint64_t next_attempts_generation() {
  // One counter serves all checkers of the process. The atomic add alone makes the values
  // distinct, so relaxed order is enough; the first value given out is 1.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

nlohmann::ordered_json UpdateChecker::attempts_snapshot() const {
  std::lock_guard lock(attempts_mu_);
  return install_attempts_;
}

void UpdateChecker::set_install_attempts(ordered_json table) {
  std::lock_guard lock(attempts_mu_);
  const AttemptsChange change(*this);
  install_attempts_ = table.is_object() ? std::move(table) : ordered_json::object();
}

std::optional<std::string> UpdateChecker::get_installer_hash(const std::string& local_path,
                                                             const ordered_json& installer_info) {
  // A digest in the installer entry is taken as the key without reading the file. When the field
  // exists but is not a text, the answer is none, with no fallback to hashing. The default null
  // info fails this test and leads to the hash of the file.
  if (installer_info.is_object() && !installer_info.empty() && installer_info.contains("sha256_digest")) {
    const auto& d = installer_info["sha256_digest"];
    if (d.is_string()) return d.get<std::string>();
    return std::nullopt;
  }
  std::error_code ec;
  if (local_path.empty() || !fs::exists(local_path, ec)) return std::nullopt;
  try {
    return sha256_of(local_path);
  } catch (const std::exception& e) {
    say("Error calculating hash for " + local_path + ": " + error_text(e));
    return std::nullopt;
  }
}

// Drops entries older than the limit and saves only if some were dropped. With 24 hours the limit
// is 86400 seconds: an age of exactly 86400 stays, 86401 goes. Entries without a numeric timestamp
// stay. Other methods call this while holding attempts_mu_, which is why that mutex is recursive.
int UpdateChecker::clear_old_attempts() {
  std::lock_guard lock(attempts_mu_);
  const AttemptsChange change(*this);
  if (install_attempts_.empty()) return 0;
  const double t = now();
  const double limit = static_cast<double>(attempt_expiry_hours) * 3600.0;
  std::vector<std::string> expired;
  for (const auto& [key, value] : install_attempts_.items()) {
    if (!value.is_object()) continue;
    const auto* ts = core::json::member(value, "timestamp");
    if (ts && ts->is_number() && t - ts->get<double>() > limit) expired.push_back(key);
  }
  for (const auto& key : expired) install_attempts_.erase(key);
  if (!expired.empty()) {
    save_install_attempts();
    say("Cleared " + std::to_string(expired.size()) + " expired installation attempts (older than " +
        std::to_string(attempt_expiry_hours) + " hours)");
  }
  return static_cast<int>(expired.size());
}

// Returns false with an empty table when there is no path, no file or no usable JSON object.
// Single bad entries are dropped and the rest kept. Repairs made here stay in memory until a later
// save.
bool UpdateChecker::load_install_attempts() {
  std::lock_guard lock(attempts_mu_);
  const AttemptsChange change(*this);
  const std::string& path = install_attempts_file;
  if (path.empty()) {
    say("No install attempts file specified");
    install_attempts_ = ordered_json::object();
    return false;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    say("Install attempts file does not exist: " + path);
    install_attempts_ = ordered_json::object();
    return false;
  }
  try {
    const std::string text = checker_text::read_whole(path);
    core::json::ParseOptions po;
    po.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    auto parsed = core::json::parse(text, po);
    if (!parsed) {
      say("Error decoding JSON in install attempts file: " + parsed.error);
      say("Resetting installation attempts due to corrupted file.");
      install_attempts_ = ordered_json::object();
      // The table is now empty and the next save replaces the file, so its content is copied aside
      // first. A failed copy is only printed.
      const std::string backup = path + ".corrupted";
      try {
        copy_with_times(path, backup);
        say("Backed up corrupted file to " + backup);
      } catch (const std::exception& e) {
        say("Failed to backup corrupted file: " + error_text(e));
      }
      return false;
    }
    ordered_json& data = *parsed.value;
    if (!data.is_object()) {
      say("Warning: Invalid format in install attempts file. Expected dictionary, got " + type_of(data) +
          ". Resetting.");
      install_attempts_ = ordered_json::object();
      return false;
    }
    ordered_json table = ordered_json::object();
    for (auto& [key, value] : data.items()) {
      if (value.is_object()) {
        const auto* count = core::json::member(value, "count");
        if (!count || !is_count(*count)) {
          say("Warning: Invalid count for key '" + key + "' in install attempts file: " + value_text(value) +
              ". Expected non-negative integer.");
          continue;
        }
        const auto* ts = core::json::member(value, "timestamp");
        if (!ts || !is_timestamp(*ts)) {
          // The age is unknown, so the entry counts as new and stays for a full expiry period. A
          // timestamp that is negative or not a number gets the same treatment.
          value["timestamp"] = now();
          say("Added missing timestamp for key '" + key + "'");
        }
        table[key] = value;
      } else if (is_count(value)) {
        table[key] = ordered_json{{"count", value}, {"timestamp", now()}};
        say("Migrated key '" + key + "' from old format to new format with current timestamp");
      } else {
        say("Warning: Invalid value for key '" + key + "' in install attempts file: " + value_text(value) +
            ". Expected dict or non-negative integer.");
      }
    }
    install_attempts_ = std::move(table);
    say("Loaded " + std::to_string(install_attempts_.size()) + " install attempts from " + path);
  } catch (const std::exception& e) {
    say("Error loading install attempts: " + error_text(e));
    install_attempts_ = ordered_json::object();
    return false;
  }
  clear_old_attempts();
  return true;
}

// Builds a checked copy of the table and replaces the file with it. A failure returns false and
// leaves the table in memory, so counting goes on in this process. A bad entry is left out of the
// file but not removed from the table.
bool UpdateChecker::save_install_attempts() {
  std::lock_guard lock(attempts_mu_);
  const AttemptsChange change(*this);
  const std::string& path = install_attempts_file;
  if (path.empty()) {
    say("No install attempts file specified");
    return false;
  }
  try {
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) {
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) fs::create_directories(folder);
    }
    ordered_json data = ordered_json::object();
    for (auto& [key, value] : install_attempts_.items()) {
      if (value.is_object()) {
        const auto* count = core::json::member(value, "count");
        if (!count || !is_count(*count)) {
          say("Warning: Skipping invalid count for key '" + key + "': " + value_text(value) +
              ". Expected non-negative integer.");
          continue;
        }
        const auto* ts = core::json::member(value, "timestamp");
        if (!ts || !is_timestamp(*ts)) {
          // value refers into the table, so this timestamp also lands in memory, unlike the
          // conversion of a bare number below, which changes the written copy alone.
          value["timestamp"] = now();
          say("Added missing timestamp for key '" + key + "'");
        }
        data[key] = value;
      } else if (is_count(value)) {
        data[key] = ordered_json{{"count", value}, {"timestamp", now()}};
        say("Migrated key '" + key + "' from old format to new format with current timestamp");
      } else {
        say("Warning: Skipping invalid value for key '" + key + "': " + value_text(value) +
            ". Expected dict or non-negative integer.");
      }
    }
    core::pytext::DumpOptions opts;
    opts.indent = 2;
    const std::string text = core::pytext::dumps(data, opts);
    const fs::path file = path;
    fs::path tmp = file;
    tmp += ".tmp";
    fs::path bak = file;
    bak += ".bak";
    {
      LedgerLock ledger_lock(file);
      write_synced(tmp, text);
      std::error_code ec;
      if (fs::exists(file, ec)) {
        try {
          copy_with_times(file, bak);
        } catch (const std::exception& e) {
          say("Warning: Failed to create backup of install attempts file: " + error_text(e));
        }
      }
      // The rename swaps the file in one step, so load_install_attempts, which takes no file lock,
      // reads either the old text or the new.
      fs::rename(tmp, file);
    }
    say("Saved " + std::to_string(data.size()) + " install attempts to " + path);
    return true;
  } catch (const std::exception& e) {
    say("Error saving install attempts: " + error_text(e));
    return false;
  }
}

// Expired entries go first, so an old count starts again at 1. Each attempt renews the timestamp:
// with 24 hours, attempts at hours 0 and 20 expire after hour 44. The new count is returned even
// when the save fails; 0 means no key was found and nothing was counted.
std::int64_t UpdateChecker::increment_install_attempt(const std::string& local_path,
                                                      const ordered_json& installer_info) {
  std::lock_guard lock(attempts_mu_);
  const AttemptsChange change(*this);
  clear_old_attempts();
  const auto key = get_installer_hash(local_path, installer_info);
  if (!key || key->empty()) return 0;
  const double t = now();
  std::int64_t count = 1;
  auto it = install_attempts_.find(*key);
  if (it != install_attempts_.end() && it->is_object()) {
    const auto* c = core::json::member(*it, "count");
    count = (c && c->is_number_integer() ? c->get<std::int64_t>() : 0) + 1;
    (*it)["count"] = count;
    (*it)["timestamp"] = t;
  } else if (it != install_attempts_.end() && it->is_number_integer()) {
    count = it->get<std::int64_t>() + 1;
    *it = ordered_json{{"count", count}, {"timestamp", t}};
  } else {
    install_attempts_[*key] = ordered_json{{"count", 1}, {"timestamp", t}};
  }
  save_install_attempts();
  say("Installation attempt " + std::to_string(count) + " for " + fs::path(local_path).filename().string());
  return count;
}

// Expiry runs first, so this query can rewrite the file. A bare number, which set_install_attempts
// may have put in the table, is read as the count itself.
std::int64_t UpdateChecker::get_install_attempts(const std::string& local_path, const ordered_json& installer_info) {
  std::lock_guard lock(attempts_mu_);
  clear_old_attempts();
  const auto key = get_installer_hash(local_path, installer_info);
  if (!key) return 0;
  auto it = install_attempts_.find(*key);
  if (it == install_attempts_.end()) return 0;
  if (it->is_object()) {
    const auto* c = core::json::member(*it, "count");
    return c && c->is_number_integer() ? c->get<std::int64_t>() : 0;
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace talvenor::update
