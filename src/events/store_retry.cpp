#include "events/store_retry.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/database_failure.h"
#include "core/sqlite_db.h"

namespace talvenor::events {

namespace {

bool unwritable_errno(int n) { return n == ENOSPC || n == EROFS || n == EACCES || n == EPERM || n == EDQUOT; }

// The folder of `file` cannot be written, or has no room left.
bool folder_closed(const std::filesystem::path& file) {
  if (file.empty()) return false;
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) return true;
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY || fs.f_bavail == 0);
}

}  // namespace

bool store_unwritable(const std::exception& error, const std::filesystem::path& file) {
  if (const auto* db = dynamic_cast<const core::DatabaseError*>(&error)) {
    switch (db->code()) {
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_PERM:
        return true;
      case SQLITE_CANTOPEN:
        return folder_closed(file);
      default:
        return false;
    }
  }
  if (const auto* file = dynamic_cast<const core::FileError*>(&error)) return unwritable_errno(file->error_number());
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error))
    return sys->code().category() == std::generic_category() && unwritable_errno(sys->code().value());
  return false;
}

std::string folder_free_space(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return {};
  const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return " (its folder " + folder.string() + " has " + std::to_string(bytes) + " bytes free)";
}

std::string store_unwritable_line(const std::filesystem::path& file, const std::exception& error) {
  return core::database_failure(file, error) + folder_free_space(file);
}

StoreRetry::StoreRetry(Hooks hooks, const core::Clock& clock) : state_(std::make_shared<State>(clock)) {
  thread_ = core::NamedThread("StoreRetry", [state = state_, hooks = std::move(hooks)] {
    std::chrono::seconds pause = STORE_RETRY_PAUSE_FIRST;
    std::string said = hooks.already_said;  // what() of the last failure told
    while (!state->stop.wait_for(pause)) {
      ++state->tries;
      try {
        hooks.attempt();
      } catch (const std::exception& e) {
        if (said != e.what()) {
          said = e.what();
          if (hooks.changed) hooks.changed(e);
        }
        pause = std::min(pause * 2, STORE_RETRY_PAUSE_MAX);
        continue;
      }
      state->done = true;
      if (hooks.done) hooks.done();
      return;
    }
  });
}

StoreRetry::~StoreRetry() {
  state_->stop.request_stop();
  thread_.join();
}

}  // namespace talvenor::events
