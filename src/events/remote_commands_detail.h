// State of the hub's console command threads (not a public API).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/threads.h"
#include "events/event_processor.h"

namespace talvenor::events {

// The text of a failure being handled: what() or "unknown error".
inline std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The extra member of an "error" acknowledgement: {"message": text}.
inline Json error_extra(std::string text) {
  Json extra = Json::object();
  extra["message"] = std::move(text);
  return extra;
}

// Console commands and settings pushes waiting for "mqtt-commands".
struct EventProcessor::CommandQueue {
  struct Item {
    bool settings = false;
    Json payload;
  };
  std::mutex mu;  // commands_mu_: items, stopping, thread
  std::condition_variable cv;
  std::deque<Item> items;
  bool stopping = false;
  // Started with the first message; ends at shutdown.
  core::NamedThread thread;
};

// The one pending log-level revert; guarded by log_level_mu_.
struct EventProcessor::LogLevelRevert {
  // The root level before the first command not yet reverted; none while no
  // revert is pending.
  std::optional<int> level_before;
  // Cancels the pending timer.
  std::shared_ptr<core::StopSignal> timer;
  // Names the pending timer: a timer that finds another one here ends.
  std::uint64_t generation = 0;
};

// One badge link relay waiting for, or running on, its worker.
struct EventProcessor::BadgeLinkJob {
  std::string thread_name;  // "badge-enroll-relay" or "badgelink-commands"
  std::string command;      // its command name
  Json payload;
  Json request_id;
};

// The hub's badge link relays: how many run, and those waiting in arrival order.
struct EventProcessor::BadgeLinkJobs {
  std::mutex mu;  // running, waiting
  std::size_t running = 0;
  std::deque<BadgeLinkJob> waiting;
};

}  // namespace talvenor::events
