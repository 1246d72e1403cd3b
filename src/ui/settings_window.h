// The settings window: one Tk window driven by the thread that builds it (the Tk thread).
// Blocking control-pipe calls run on worker threads and come back through the result queue.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ui/control_link.h"
#include "ui/tk.h"

namespace talvenor::ui {

// What a background call gave: its reply, or the error it raised.
using CallValue = std::variant<LinkJson, std::exception_ptr>;
// Runs on the Tk thread with (ok, value).
using CallDone = std::function<void(bool ok, const CallValue& value)>;
// Runs on a worker thread; touches no widget.
using CallFn = std::function<LinkJson(ControlLink& link)>;

// The unbounded queue between the workers (put) and the Tk thread (take, never waiting).
class ResultQueue {
 public:
  struct Item {
    CallDone done;
    bool ok = false;
    CallValue value;
  };
  void put(Item item);
  std::optional<Item> take();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;
};

class SettingsWindow {
 public:
  static constexpr int DRAIN_MS = 100;
  static constexpr const char* CALL_THREAD_NAME = "settings_ui_call";

  // Creates the interpreter (tk::Unavailable without a display) and the window's shared
  // structures, and binds `_cancel_timers` to the root's <Destroy>.
  explicit SettingsWindow(std::shared_ptr<ControlLink> link);
  // Destroys the root if it still stands, cancels the calls still running and
  // joins them (bounded by the link's request time-out).
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  tk::Interp& interp() { return *interp_; }
  const std::string& root() const { return root_; }

  // Background calls and timers.
  void _async(CallFn fn, CallDone done);
  void _later(const std::string& key, int ms, std::function<void()> fn);
  // With an event whose widget is not the root: nothing (a child went).
  void _cancel_timers(const std::optional<tk::Event>& event = std::nullopt);
  void _drain();
  // Schedules the first drain pass; the window's start does this once it is fitted.
  void _start_drain() { _later("drain", DRAIN_MS, [this] { _drain(); }); }

  // The timer table: key -> Tk's id of the latest timer under that key.
  const std::map<std::string, std::string>& timers() const { return _timers; }
  std::weak_ptr<ResultQueue> results() const { return _results; }
  // Calls whose threads have not been joined yet.
  std::size_t calls_in_flight() const { return calls_.size(); }

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished();

  // Declared first: the interpreter goes last, after every member its callbacks reach.
  std::unique_ptr<tk::Interp> interp_;
  std::string root_ = ".";
  bool root_gone_ = false;
  std::shared_ptr<ControlLink> link;
  std::shared_ptr<ResultQueue> _results = std::make_shared<ResultQueue>();
  std::map<std::string, std::string> _timers;
  std::vector<Call> calls_;
};

}  // namespace talvenor::ui
