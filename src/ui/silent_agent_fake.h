// A stand-in agent on a real control pipe that accepts every connection and
// never answers, and a clock on which a client's reply deadline passes within
// a few of its polls: the windows' and command lines' waits against an agent
// that has gone silent, without waiting out real deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/clock.h"
#include "ui/control_link.h"

namespace talvenor::platform::pipe {
class Listener;
}

namespace talvenor::ui {

class SilentAgent {
 public:
  // Listens at the socket `path`. Connections are let go after `hold` of
  // real time, so a client without any deadline ends too (with another text).
  explicit SilentAgent(std::string path, std::chrono::milliseconds hold = std::chrono::seconds(4));
  ~SilentAgent();
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

  const std::string& path() const { return path_; }
  int accepted() const { return accepted_.load(); }
  // Waits (real time, bounded) until `n` connections were accepted.
  bool wait_accepted(int n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

 private:
  std::string path_;
  std::unique_ptr<platform::pipe::Listener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Real time plus `step` more on every reading.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step = std::chrono::seconds(4)) : step_(step) {}
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now() + step_ * (++reads_); }

 private:
  std::chrono::seconds step_;
  mutable std::atomic<long> reads_{0};
};

// The production link to `path`, built as the windows build theirs (no reply
// time-out of its own: each command's deadline), on `clock`.
std::shared_ptr<PipeControlLink> silent_agent_link(const std::string& path, const core::Clock* clock);

}  // namespace talvenor::ui
