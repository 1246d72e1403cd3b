// Background calls, timers and the result queue of the settings window.
#include <unistd.h>

#include "core/threads.h"
#include "ui/settings_window.h"
#include "ui/throw_trace.h"

namespace talvenor::ui {
// A write may take only part of the text, so the loop moves on by what was accepted. On a zero or
// negative return the rest is dropped without a report.
void write_to_stderr(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string call_error_text(const CallValue& value) {
  if (const auto* error = std::get_if<std::exception_ptr>(&value); error && *error) {
    try {
      std::rethrow_exception(*error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  }
  return "";
}

void ResultQueue::put(Item item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

// The emptiness check and the pop share one lock. An empty queue gives nullopt, which ends the
// loop in `_drain`.
std::optional<ResultQueue::Item> ResultQueue::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

std::size_t ResultQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Runs `fn` on a thread of its own. `done` travels with the result through the queue and runs
// later, in `_drain`.
void SettingsWindow::_async(CallFn fn, CallDone done) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The worker never sees the window: only the queue, the link and its own flag.
  auto _worker = [fn = std::move(fn), done = std::move(done), results = _results, link = link, finished]() mutable {
    ResultQueue::Item item{std::move(done), false, CallValue{}};
    try {
      item.value = fn(*link);
      item.ok = true;
    } catch (...) {
      // The exception becomes the value, so it does not escape the thread's function, and `ok`
      // stays false.
      item.value = std::current_exception();
    }
    results->put(std::move(item));
    // Set after the put: once `join_finished` sees true, the result is already in the queue.
    finished->store(true);
  };
  calls_.push_back({core::start_thread(CALL_THREAD_NAME, std::move(_worker)), std::move(finished)});
}

void SettingsWindow::_later(const std::string& key, int ms, std::function<void()> fn) {
  if (root_gone_) return;
  try {
    // A repeated key replaces the stored id without cancelling the older timer, which
    // `_cancel_timers` can then no longer reach.
    _timers[key] = interp_->after(ms, std::move(fn));
  } catch (const tk::TclError&) {
  }
}

void SettingsWindow::_cancel_timers(const std::optional<tk::Event>& event) {
  // A child widget's event must leave the timers alone; without an event the cancelling is
  // unconditional.
  if (event && event->widget != root_) return;
  // Set before the cancelling, so that `_later` and `_start_drain` arm nothing more.
  if (event) root_gone_ = true;
  const auto table = _timers;
  for (const auto& [key, id] : table) {
    try {
      interp_->after_cancel(id);
    } catch (...) {
    }
  }
  _timers.clear();
}

void SettingsWindow::_drain() {
  while (auto item = _results->take()) {
    // Each item has its own try, so a throwing `done` stops neither the pass nor the re-arming at
    // its end.
    try {
      throw_trace::Recording where;
      item->done(item->ok, item->value);
    } catch (const std::exception& e) {
      write_to_stderr(std::string("The settings window could not take in the agent's answer: ") + e.what() + "\n" +
                      throw_trace::take_text(e));
    } catch (...) {
      write_to_stderr("The settings window could not take in the agent's answer.\n");
    }
  }
  join_finished();
  _start_drain();
}

void SettingsWindow::_start_drain() {
  // As `_later` under "drain", with one lasting command instead of a new one per pass.
  if (root_gone_) return;
  try {
    if (drain_command_.empty()) drain_command_ = interp_->command([this] { _drain(); });
    _timers["drain"] = interp_->after_command(DRAIN_MS, drain_command_);
  } catch (const tk::TclError&) {
  }
}

void SettingsWindow::join_finished() {
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace talvenor::ui
