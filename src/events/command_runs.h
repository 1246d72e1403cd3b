// CommandRuns: the runs of one kind of console command that may take long
// (a log bundle build and upload, a slow update check), one at a time on a
// worker of their own, with a few more waiting in arrival order. A command
// past that is refused at once, so a console that repeats itself can neither
// pile up threads nor an endless backlog.
//
// The worker is started through the owner's `start` (the hub's owned
// threads, joined within the hub's bound at shutdown) when a run arrives and
// none runs; it takes the waiting runs in turn and ends when none is left.
// Once `stopping` says so, no run starts: those waiting are dropped (and
// logged), the one running is the owner's to cut short (its requests carry
// the owner's cancel token).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace talvenor::events {

class CommandRuns {
 public:
  // Starts `body` on a thread named `name` that the owner joins; false when
  // the owner is stopping (nothing started).
  using Starter = std::function<bool(const std::string& name, std::function<void()> body)>;

  enum class Submitted {
    started,  // a worker was started for it
    queued,   // it waits for the running one
    refused,  // `waiting_max` wait already: it is not run
    stopping  // the owner is stopping: it is not run
  };

  // `name` names the worker thread and the log lines. `stopping` is cheap,
  // never turns back to false once true, and takes no lock of a submitter.
  CommandRuns(std::string name, std::size_t waiting_max, Starter start, std::function<bool()> stopping);
  CommandRuns(const CommandRuns&) = delete;
  CommandRuns& operator=(const CommandRuns&) = delete;

  // Hands `run` to the worker; it never runs when this returns refused or
  // stopping. A run that throws is logged and the next one follows.
  Submitted submit(std::function<void()> run);

  std::size_t waiting_max() const { return waiting_max_; }
  // The text a refused command is answered with.
  std::string refusal() const;
  // Momentary values: a run is on the worker; runs waiting behind it.
  bool running() const;
  std::size_t waiting() const;

 private:
  struct State {
    std::mutex mu;  // busy, queue
    bool busy = false;  // a worker is started and has not yet found the queue empty
    std::deque<std::function<void()>> queue;  // waiting behind the running one
  };
  // The worker's loop: `first`, then the waiting runs in turn. It holds
  // `state` itself, not this object.
  static void work(const std::shared_ptr<State>& state, const std::string& name,
                   const std::function<bool()>& stopping, std::function<void()> first);

  const std::string name_;
  const std::size_t waiting_max_;
  const Starter start_;
  const std::function<bool()> stopping_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace talvenor::events
