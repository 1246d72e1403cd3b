#include "events/command_runs.h"

#include <string>
#include <utility>

#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

CommandRuns::CommandRuns(std::string name, std::size_t waiting_max, Starter start, std::function<bool()> stopping)
    : name_(std::move(name)), waiting_max_(waiting_max), start_(std::move(start)), stopping_(std::move(stopping)) {}

CommandRuns::Submitted CommandRuns::submit(std::function<void()> run) {
  {
    std::lock_guard lock(state_->mu);
    if (stopping_()) return Submitted::stopping;
    if (state_->busy) {
      if (state_->queue.size() >= waiting_max_) return Submitted::refused;
      state_->queue.push_back(std::move(run));
      return Submitted::queued;
    }
    state_->busy = true;
  }
  // Started outside the lock: the owner's start takes locks of its own.
  auto state = state_;
  if (start_(name_, [state, name = name_, stopping = stopping_, run = std::move(run)] {
        work(state, name, stopping, run);
      }))
    return Submitted::started;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(state_->mu);
    state_->busy = false;
    dropped = state_->queue.size();
    state_->queue.clear();
  }
  // This run's own caller answers it; those queued meanwhile only get this line.
  if (dropped > 0) pd::log().info("%d queued %s commands not run: the pipeline is stopping", dropped, name_);
  return Submitted::stopping;
}

void CommandRuns::work(const std::shared_ptr<State>& state, const std::string& name,
                       const std::function<bool()>& stopping, std::function<void()> run) {
  for (;;) {
    // `stopping` never turns back, and submit asks it under the lock: once
    // seen here, nothing more is queued.
    if (stopping()) {
      std::size_t dropped = 1;
      {
        std::lock_guard lock(state->mu);
        dropped += state->queue.size();
        state->queue.clear();
        state->busy = false;
      }
      pd::log().info("%d queued %s commands not run: the pipeline is stopping", dropped, name);
      return;
    }
    try {
      run();
    } catch (...) {
      pd::log().error("%s run failed: %s", name, current_error_text());
    }
    std::lock_guard lock(state->mu);
    if (state->queue.empty()) {
      state->busy = false;
      return;
    }
    run = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

std::string CommandRuns::refusal() const {
  return "too many " + name_ + " commands in progress (1 running, " + std::to_string(waiting_max_) + " waiting)";
}

bool CommandRuns::running() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

std::size_t CommandRuns::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

}  // namespace talvenor::events
