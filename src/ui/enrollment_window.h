// The enrollment window's state and the decisions of its refresh cycle, kept
// apart from Tk: the window state `holder`, the result queue that workers
// hand their results to, the view comparison and the two self-rearming
// timers (the refresh tick and the fast-lease renewal) over injected effects.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/enrollment/enrollment_key_store.h"
#include "ui/control_link.h"
#include "ui/dialogs.h"
#include "ui/durer_asks.h"
#include "ui/enrollment_view.h"
#include "ui/qdm_address.h"

namespace talvenor::ui::enrollment_window {

inline constexpr std::string_view _WINDOW_TITLE = "Talvenor - Enroll this machine";
inline constexpr std::string_view CLOSE_WHILE_RESTARTING =
    "The Talvenor agent is restarting - wait until it has finished before closing this window, or it may be left "
    "stopped.";
inline constexpr int _REFRESH_MS = 2000;
inline constexpr int _FAST_RENEW_MS = 30000;
inline constexpr int PUMP_MS = 100;
inline constexpr std::string_view WORKER_THREAD_NAME = "enroll_ui_call";
// How long a closing window waits for a worker that is not a restart.
inline constexpr std::chrono::seconds WORKER_JOIN_BOUND{20};
inline constexpr double CHECK_NOW_WAIT_SEC = 10.0;
inline constexpr std::string_view CHECKING_WITH_QDM = "Checking with the QDM...";
inline constexpr std::string_view STARTING_AGENT = "Starting the Talvenor agent...";
inline constexpr std::string_view CONFIRM_NEW_CODE =
    "Discard this machine's pending enrollment request and ask the QDM for a new code?\n\nThe old code stops "
    "working. The machine stays unenrolled either way.";
inline constexpr std::string_view CONFIRM_RESET_IDENTITY =
    "Replace this machine's identity key?\n\nUse this only when the QDM no longer recognises this machine. An "
    "administrator has to confirm the new key before the machine can rejoin, so it will not report in until they do.";

// The pending undo of an address change whose new console failed its check.
struct UndoRecord {
  std::optional<std::string> previous;  // none: the built-in address was in force
  std::string message;
  bool operator==(const UndoRecord&) const = default;
};

// The window state; only the window thread reads or writes it.
struct Holder {
  View view;
  std::string base_url;
  QdmSetting setting;
  std::optional<Probe> probe;
  std::optional<LinkJson> durer;          // the agent's last enrollment record
  std::optional<std::string> durer_link;  // "up", "busy", "not_running"; none until an answer
  std::string message;
  bool asking = false;
  int restarting = 0;
  std::optional<UndoRecord> undo;
  std::optional<std::string> message_for;  // the status `message` belongs to; none: no status
};

// A worker's result: its value, or the error it raised.
struct WorkResult {
  std::any value;
  std::exception_ptr error;
};

using AskPair = std::pair<std::optional<LinkJson>, std::string>;

// The seven fields the window compares: status, headline, detail, raw,
// expires_str, org_id, ticket_id.
bool _same(const View& a, const View& b);
// The agent answer a worker handed back; anything but one is (none, "busy").
AskPair _unpack(const WorkResult& result);

// Callbacks with their results, added from any thread, taken on the window thread.
class Inbox {
 public:
  using Callback = std::function<void(const WorkResult&)>;
  void push(Callback callback, WorkResult result);
  // Runs every pair, also those added while it drains; a callback that
  // throws is dropped (the window keeps running; the worker's error has
  // nowhere else to go) and counted. Returns how many ran.
  std::size_t drain();
  std::size_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<Callback, WorkResult>> items_;
  std::size_t dropped_ = 0;
};

// What the cycle reaches beyond `holder`.
struct CycleEffects {
  std::function<void()> render;
  // A callback on the window thread after `ms` milliseconds.
  std::function<void(int ms, std::function<void()> fn)> after;
  // Runs `work` on a worker; `done` (may be empty) gets its result on the window thread.
  std::function<void(std::function<std::any()> work, Inbox::Callback done)> bg;
  // One ask of the agent (empty: _ask_durer); runs on the worker.
  std::function<AskPair(const DurerAsk& ask)> ask;
};

// The refresh tick and the fast-lease renewal of one window.
class RefreshCycle {
 public:
  RefreshCycle(Holder& holder, const cloud::KeyStore& ks, CycleEffects effects);

  // A view of the stored state now, or none when it cannot be built.
  std::optional<View> _fresh_view() const;
  // Stores an answer's record and link; renders when the link changed.
  void _durer_answer(const WorkResult& result);
  // One tick: takes a changed view, asks the agent unless a question is
  // out, and arms the next tick (also when this one failed).
  void _refresh();
  // One renewal: asks for the fast lease unless the view is "enrolled";
  // arms the next renewal either way.
  void _renew_fast();

 private:
  Holder& holder_;
  const cloud::KeyStore& ks_;
  CycleEffects fx_;
};

// Only an address beginning with "http://" or "https://" (any case) goes to
// the browser: the base address comes unchecked from the command line or the
// registry, and the window may run as root.
bool is_web_address(std::string_view url);

// What the actions reach beyond `holder`.
struct ActionEffects {
  std::function<void()> render;
  std::function<void(std::function<std::any()> work, Inbox::Callback done)> bg;
  // A worker the process waits for, even after the window has closed (the
  // agent restarts of an address change). Empty: `bg`.
  std::function<void(std::function<std::any()> work, Inbox::Callback done)> bg_keep_alive;
  // Runs `fn` on the window thread (from any thread).
  std::function<void(std::function<void()> fn)> on_ui;
  // Starts the agent's service (empty: start_durer_service on the real one).
  std::function<ServiceResult(const Progress& progress)> start_service;
  // Puts `previous` back and restarts the agent (empty: undo_qdm_change).
  std::function<ChangeOutcome(const std::optional<std::string>& previous, const Progress& progress)> undo;
  std::function<QdmSetting()> read_setting;            // empty: read_qdm_setting
  std::function<std::string()> dashboard_base_url;     // empty: _dashboard_base_url()
  std::function<AskPair(const DurerAsk& ask)> ask;       // empty: _ask_durer
  std::function<Probe(const std::string& url)> probe;   // empty: probe_qdm
  std::function<void(const std::string& url)> browse;   // empty: xdg-open, detached
  std::function<void()> update;                         // lets the toolkit take the clipboard; may be empty
  Dialogs* dialogs = nullptr;
  std::string parent = ".";
};

// The window's small services and its four actions on the enrollment.
class WindowActions {
 public:
  WindowActions(Holder& holder, const cloud::KeyStore& ks, const RefreshCycle& cycle, ActionEffects effects);

  // Sets a message of no status and renders.
  void _say(const std::string& message);
  // False (and the refusal said) while a restart is under way.
  bool _close();
  void _copy(const std::string& value, const std::string& what);
  void _open(const std::string& url);

  void _check_address();
  void _check_now();
  void _request_new();
  void _reset_identity();

  void _start_service();
  // The setting read again, the base address derived again, the link
  // forgotten, and the address checked.
  void _after_qdm_change();
  using Report = std::function<void(const std::string&)>;
  using OnDone = std::function<void(const ChangeOutcome&)>;
  // Nothing while no undo is recorded or a restart runs.
  void _undo_change(Report report, OnDone on_done = {});

 private:
  void take_fresh_view();
  void nudge();
  // The question asked, the state read and `change` made: its result when it
  // succeeded; otherwise none, with any failure shown in an error box.
  std::optional<ActionResult> confirmed_change(
      std::string_view question, Dialogs::Icon icon, bool default_yes,
      const std::function<ActionResult(const std::optional<cloud::EnrollmentState>&)>& change);

  Holder& holder_;
  const cloud::KeyStore& ks_;
  const RefreshCycle& cycle_;
  ActionEffects fx_;
};

}  // namespace talvenor::ui::enrollment_window
