// Machine-wide named mutex: flock() on $TALVENOR_PIPE_DIR/locks/<name>.lock.
//
// The pipe folder ($TALVENOR_PIPE_DIR, default /run/talvenor) is created
// 0755 and locks/ in it 0700; an existing one that is a symlink, owned by
// someone other than us or root, or world-writable is refused, and a locks/
// that is not ours alone (owned by another uid, even root when we are not,
// or with any group or other bit) is refused too. Lock files are
// opened O_CREAT|O_NOFOLLOW|O_CLOEXEC 0600, one descriptor per name while a
// NamedMutex of that name exists (a lock named after a device's node, taken
// per exchange, keeps none once the device is gone).
//
// flock does not exclude the threads of one process (they share the
// descriptor), so each name also has an in-process owner and count: the
// owning thread may acquire again, other threads wait. A holder that dies
// frees the lock (the kernel drops it): the next waiter simply acquires.
// Errors of open and flock raise OsError; nothing falls back to a
// process-local lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hid.h"

namespace talvenor::platform {

inline constexpr const char* DEFAULT_PIPE_DIR = "/run/talvenor";
inline constexpr std::size_t MAX_MUTEX_NAME = 200;

// A folder ensure_private_dir or ensure_locks_dir refuses (a link, another
// account's, one others may write): left as it is, so it may be put right
// while the caller waits. Its errno is EPERM (ENOTDIR for what is no folder).
class FolderRefusedError : public OsError {
 public:
  using OsError::OsError;
};

// $TALVENOR_PIPE_DIR, else /run/talvenor (not created).
std::filesystem::path pipe_dir();

// Creates `dir` with `mode` if missing (the parent must exist) and checks it:
// a real folder, not a symlink, owned by the effective user or root, not
// world-writable. FolderRefusedError for a refused folder, OsError for another failure.
void ensure_private_dir(const std::filesystem::path& dir, unsigned mode);

// The pipe folder (0755), created and checked.
std::filesystem::path ensure_pipe_dir();
// <pipe folder>/locks (0700), created and checked with its parent: owned by
// the effective user (root for the service) with mode 0700 exactly.
// FolderRefusedError otherwise.
std::filesystem::path ensure_locks_dir();

// "Global\Name" -> "Name". std::invalid_argument unless the rest is 1..200
// ASCII letters, digits and '_'.
std::string mutex_file_stem(std::string_view name);

class NamedMutex {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens (or reuses) the lock file. OsError when it cannot be opened.
  explicit NamedMutex(std::string_view name);
  // The same over a lock file the caller places (its folder made and checked
  // by the caller), for a lock that lives beside what it guards.
  NamedMutex(std::string_view name, const std::filesystem::path& file);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits until this thread holds the lock; nullopt waits without end.
  // TimeoutError at the deadline; OsError on a flock failure.
  void acquire(std::optional<Clock::duration> timeout = std::nullopt);
  // One try.
  bool try_acquire();
  // Undoes one acquire of this thread; OsError(EPERM) if it holds none.
  void release();
  bool held_by_this_thread() const;

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& file() const noexcept;

  struct Entry;

 private:
  std::string name_;
  std::shared_ptr<Entry> entry_;
};

// Holds a NamedMutex for a scope.
class NamedMutexLock {
 public:
  NamedMutexLock(NamedMutex& mutex, std::optional<NamedMutex::Clock::duration> timeout)
      : mutex_(mutex) {
    mutex_.acquire(timeout);
  }
  ~NamedMutexLock() { mutex_.release(); }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

 private:
  NamedMutex& mutex_;
};

}  // namespace talvenor::platform
