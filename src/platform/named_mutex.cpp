#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/folder_check.h"

namespace talvenor::platform {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw OsError(err, what + ": " + std::generic_category().message(err));
}

}  // namespace

std::filesystem::path pipe_dir() {
  const char* env = std::getenv("TALVENOR_PIPE_DIR");
  return (env && *env) ? std::filesystem::path(env) : std::filesystem::path(DEFAULT_PIPE_DIR);
}

namespace {

// ensure_private_dir, returning what it checked.
struct stat checked_private_dir(const std::filesystem::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // mkdir is subject to the umask; set the mode we mean.
    if (::chmod(dir.c_str(), mode) != 0) throw_errno(errno, "chmod " + dir.string());
  } else if (errno != EEXIST) {
    throw_errno(errno, "cannot create " + dir.string());
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_errno(errno, "cannot inspect " + dir.string());
  if (auto refused = folder_refusal(dir, st, PIPE_FOLDER_RULE)) {
    throw FolderRefusedError(refused->error_number, refused->reason);
  }
  return st;
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

void ensure_private_dir(const std::filesystem::path& dir, unsigned mode) { checked_private_dir(dir, mode); }

std::filesystem::path ensure_pipe_dir() {
  auto dir = pipe_dir();
  ensure_private_dir(dir, 0755);
  return dir;
}

std::filesystem::path ensure_locks_dir() {
  auto dir = ensure_pipe_dir() / "locks";
  const struct stat st = checked_private_dir(dir, 0700);
  // Whoever may write here can plant or hold a lock file of ours: the folder
  // is ours alone (root's, for the service), and only ours may enter it.
  if (st.st_uid != ::geteuid()) {
    throw FolderRefusedError(EPERM, "refusing locks folder owned by uid " + std::to_string(st.st_uid) +
                                        " (must be uid " + std::to_string(::geteuid()) + "): " + dir.string());
  }
  if ((st.st_mode & 0077) != 0) {
    throw FolderRefusedError(EPERM, "refusing locks folder with mode " + octal_mode(st.st_mode) +
                                        " (must be 0700): " + dir.string());
  }
  return dir;
}

std::string mutex_file_stem(std::string_view name) {
  static constexpr std::string_view GLOBAL = "Global\\";
  if (name.substr(0, GLOBAL.size()) == GLOBAL) name.remove_prefix(GLOBAL.size());
  if (name.empty() || name.size() > MAX_MUTEX_NAME) {
    throw std::invalid_argument("mutex name must have 1 to " + std::to_string(MAX_MUTEX_NAME) +
                                " characters");
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) throw std::invalid_argument("mutex name may hold only letters, digits and '_'");
  }
  return std::string(name);
}

// One per lock file while a NamedMutex of its name exists; its descriptor goes
// with the last of them, so a name used once (a device's node path) keeps none.
struct NamedMutex::Entry {
  ~Entry() {
    if (fd >= 0) ::close(fd);
  }
  std::filesystem::path file;
  int fd = -1;
  std::mutex mu;  // guards owner and count
  std::condition_variable released;
  std::thread::id owner;  // set from the start of an acquisition to the last release
  int count = 0;          // 0 while the owner is still waiting for flock
};

namespace {

std::mutex registry_mu;  // guards registry
// Weak: an entry lives while a NamedMutex holds it.
std::map<std::filesystem::path, std::weak_ptr<NamedMutex::Entry>>& registry() {
  static auto* entries = new std::map<std::filesystem::path, std::weak_ptr<NamedMutex::Entry>>;
  return *entries;  // never destroyed: mutexes may go during exit
}

// Retry pauses while another process holds the lock: short first, so a
// hand-off is quick, then at most 1 ms.
constexpr auto FIRST_PAUSE = std::chrono::microseconds(50);
constexpr auto MAX_PAUSE = std::chrono::microseconds(1000);

}  // namespace

namespace {

// The entry of `file`, opened when no mutex of this process has it open.
std::shared_ptr<NamedMutex::Entry> entry_for(const std::filesystem::path& file, bool in_locks_dir) {
  std::lock_guard lock(registry_mu);
  std::erase_if(registry(), [](const auto& e) { return e.second.expired(); });
  auto& slot = registry()[file];
  if (auto entry = slot.lock()) return entry;
  if (in_locks_dir) ensure_locks_dir();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    registry().erase(file);
    throw_errno(err, "cannot open lock file " + file.string());
  }
  // The creation mode is subject to the umask; a file of ours gets 0600.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) {
    ::fchmod(fd, 0600);
  }
  auto e = std::make_shared<NamedMutex::Entry>();
  e->file = file;
  e->fd = fd;
  slot = e;
  return e;
}

}  // namespace

NamedMutex::NamedMutex(std::string_view name)
    : name_(name), entry_(entry_for(pipe_dir() / "locks" / (mutex_file_stem(name) + ".lock"), true)) {}

NamedMutex::NamedMutex(std::string_view name, const std::filesystem::path& file)
    : name_(name), entry_(entry_for(file, false)) {}

NamedMutex::~NamedMutex() = default;

const std::filesystem::path& NamedMutex::file() const noexcept { return entry_->file; }

void NamedMutex::acquire(std::optional<Clock::duration> timeout) {
  const auto me = std::this_thread::get_id();
  const bool bounded = timeout.has_value();
  const Clock::time_point deadline =
      bounded ? Clock::now() + std::max(*timeout, Clock::duration::zero()) : Clock::time_point::max();
  auto timed_out = [&] {
    return TimeoutError("timed out waiting for named mutex " + name_);
  };
  Entry& e = *entry_;
  {
    std::unique_lock lock(e.mu);
    if (e.owner == me) {
      if (e.count == INT_MAX) throw OsError(EOVERFLOW, "named mutex " + name_ + " held too often");
      ++e.count;
      return;
    }
    // Another thread of this process holds or is taking it.
    auto free = [&] { return e.owner == std::thread::id{}; };
    if (bounded) {
      if (!e.released.wait_until(lock, deadline, free)) throw timed_out();
    } else {
      e.released.wait(lock, free);
    }
    e.owner = me;
    e.count = 0;
  }
  auto give_up = [&] {
    std::lock_guard lock(e.mu);
    e.owner = {};
    e.released.notify_one();
  };
  auto pause = std::chrono::duration_cast<Clock::duration>(FIRST_PAUSE);
  for (;;) {
    if (::flock(e.fd, LOCK_EX | LOCK_NB) == 0) {
      std::lock_guard lock(e.mu);
      e.count = 1;
      return;
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      give_up();
      throw_errno(err, "flock " + e.file.string());
    }
    auto wait = pause;
    if (bounded) {
      const auto now = Clock::now();
      if (now >= deadline) {
        give_up();
        throw timed_out();
      }
      wait = std::min(wait, deadline - now);
    }
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(MAX_PAUSE));
  }
}

bool NamedMutex::try_acquire() {
  try {
    acquire(Clock::duration::zero());
    return true;
  } catch (const TimeoutError&) {
    return false;
  }
}

void NamedMutex::release() {
  Entry& e = *entry_;
  std::lock_guard lock(e.mu);
  if (e.owner != std::this_thread::get_id() || e.count == 0) {
    throw OsError(EPERM, "named mutex " + name_ + " is not held by this thread");
  }
  if (--e.count > 0) return;
  const int r = ::flock(e.fd, LOCK_UN);
  const int err = errno;
  e.owner = {};
  e.released.notify_one();
  if (r != 0) throw_errno(err, "flock unlock " + e.file.string());
}

bool NamedMutex::held_by_this_thread() const {
  std::lock_guard lock(entry_->mu);
  return entry_->owner == std::this_thread::get_id() && entry_->count > 0;
}

}  // namespace talvenor::platform
