// A local database that cannot be written at a host's start (a full disk, a
// folder that cannot be written) ends neither host: the host says so once,
// runs what needs no write, and brings the database up to date on a thread
// of its own, trying again after a pause of one second doubling to a minute,
// until it works (the host is then whole, with no restart) or the host stops.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/threads.h"

namespace talvenor::events {

inline constexpr std::chrono::seconds STORE_RETRY_PAUSE_FIRST{1};
inline constexpr std::chrono::seconds STORE_RETRY_PAUSE_MAX{60};

// True for what a store gives whose file or folder cannot be written for now:
// SQLite's full disk, I/O, read-only and permission failures, an open that
// failed while the folder of `file` cannot be written or has no space left
// (not one of a folder where the file belongs), and file errors of no space,
// a read-only file system or refused access.
bool store_unwritable(const std::exception& error, const std::filesystem::path& file = {});

// The line said once: the file, what could not be done with it, its folder
// and the folder's free space.
//   "cannot write the database /d/local_db.db: database or disk is full (its
//    folder /d has 0 bytes free)"
std::string store_unwritable_line(const std::filesystem::path& file, const std::exception& error);
// " (its folder /d has 0 bytes free)"; empty when the folder cannot be looked at.
std::string folder_free_space(const std::filesystem::path& file);

class StoreRetry {
 public:
  struct Hooks {
    std::function<void()> attempt;  // throws while the store cannot be written
    std::function<void()> done;     // after the attempt that worked
    // A failure of another kind than the one before (its line): said once each.
    std::function<void(const std::exception&)> changed;
    std::string already_said;  // what() of the failure the caller told
  };
  // Starts trying at once on a thread of its own ("StoreRetry").
  explicit StoreRetry(Hooks hooks, const core::Clock& clock = core::system_clock());
  ~StoreRetry();  // stops the tries and joins the thread
  StoreRetry(const StoreRetry&) = delete;
  StoreRetry& operator=(const StoreRetry&) = delete;

  bool done() const { return state_->done.load(); }
  int tries() const { return state_->tries.load(); }

 private:
  struct State {
    explicit State(const core::Clock& clock) : stop(clock) {}
    core::StopSignal stop;
    std::atomic<bool> done{false};
    std::atomic<int> tries{0};
  };
  std::shared_ptr<State> state_;
  core::NamedThread thread_;
};

}  // namespace talvenor::events
