// Named events: our layer for named auto-reset events (CreateEvent with a
// "Global\Name" and a security descriptor, SetEvent from another process,
// WaitForMultipleObjects).
//
// Linux: a FIFO <pipe folder>/<Name> ($TALVENOR_PIPE_DIR, default
// /run/talvenor), owned by the process that makes it (root for the logon
// side), its mode set by the pipe layer's SDDL rule (0600 for SYSTEM and
// Administrators). The maker holds it open for reading and writing, so a
// signal never blocks and a wait never sees an end of file. Signalling
// writes one byte; a wake drains every byte written so far, so several
// signals before a wait count as one (auto reset).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::platform {

class NamedEvent {
 public:
  // Makes (or takes over) the event "Global\Name" or "Name" (letters, digits
  // and '_', as named mutexes). An existing file of that name is used only
  // when it is a FIFO owned by us or root; otherwise OsError (EEXIST or
  // EPERM). std::invalid_argument for a bad name, PipeError for a bad SDDL.
  static std::unique_ptr<NamedEvent> create(std::string_view name, std::string_view sddl);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Drains pending signals; whether there was one.
  bool consume();

 private:
  NamedEvent(std::filesystem::path path, int fd, bool made) : path_(std::move(path)), fd_(fd), made_(made) {}
  std::filesystem::path path_;
  int fd_;
  bool made_;  // this object made the FIFO and removes it again
};

// The FIFO path of an event name (std::invalid_argument for a bad name).
std::filesystem::path named_event_path(std::string_view name);

// Signals the event of that name. False when no such event exists or it
// cannot be opened (errno kept); a full FIFO counts as signalled.
bool signal_named_event(std::string_view name);

// Waits without a time-out until one of `events` is signalled (its index;
// the event is drained) or `stop_fd` becomes readable (-1; not drained).
// OsError when the wait fails.
int wait_named_events(std::span<NamedEvent* const> events, int stop_fd);

}  // namespace talvenor::platform
