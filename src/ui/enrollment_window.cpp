/*
 * Keeps the enrollment window's shared state up to date and carries out its buttons' actions. Slow
 * calls (agent questions, address probes, service restarts) run on workers through injected
 * effects, and their results come back as callbacks on the window thread, which then change the
 * shared holder and render. Two self-rearming timers rebuild the view from the stored state, ask
 * the agent for its status and renew the fast lease. The actions borrow the cycle's view builder,
 * so a view made after a button press and one made by a tick come from the same inputs.
 */
#include "ui/enrollment_window.h"

#include <unistd.h>

#include "core/desktop_user.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::ui::enrollment_window {

namespace {

namespace lg = core::logging;

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.enrollment_window"); }

// Runs its action when the scope ends, however it ends. A timer that cannot
// be armed (the root is gone) ends the cycle.
template <class F>
struct AtExit {
  // Exceptions from the action are swallowed because one escaping a destructor would terminate the
  // program.
  F fn;
  ~AtExit() {
    try {
      fn();
    } catch (const std::exception&) {
    }
  }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

// A view that differs in some other field counts as unchanged, so a tick neither stores nor draws
// it.
bool _same(const View& a, const View& b) {
  return a.status == b.status && a.headline == b.headline && a.detail == b.detail && a.raw == b.raw &&
         a.expires_str == b.expires_str && a.org_id == b.org_id && a.ticket_id == b.ticket_id;
}

AskPair _unpack(const WorkResult& result) {
  if (!result.error) {
    // The pointer form of any_cast yields null on an empty or differently typed value instead of
    // throwing, so those cases fall through to "busy" just as a worker's error does.
    if (const auto* pair = std::any_cast<AskPair>(&result.value)) return *pair;
  }
  return {std::nullopt, "busy"};
}

void Inbox::push(Callback callback, WorkResult result) {
  std::lock_guard lock(mu_);
  items_.emplace_back(std::move(callback), std::move(result));
}

std::size_t Inbox::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::pair<Callback, WorkResult> item;
    {
      // The lock covers just the removal. The callback runs after it is released, so it may push
      // another result, or a worker may, without deadlock.
      std::lock_guard lock(mu_);
      if (items_.empty()) return ran;
      item = std::move(items_.front());
      items_.pop_front();
    }
    // Counted before the call, so a pair whose callback throws, or whose callback is empty, is
    // still part of the returned number.
    ++ran;
    try {
      if (item.first) item.first(item.second);
    } catch (const std::exception& e) {
      // A failing callback must not stop the pump: later results still arrive.
      log().debug("enrollment window: a result's callback failed: %s", e.what());
      std::lock_guard lock(mu_);
      ++dropped_;
    }
  }
}

std::size_t Inbox::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

RefreshCycle::RefreshCycle(Holder& holder, const cloud::KeyStore& ks, CycleEffects effects)
    : holder_(holder), ks_(ks), fx_(std::move(effects)) {
  if (!fx_.ask) fx_.ask = [](const DurerAsk& a) { return _ask_durer(a); };
}

std::optional<View> RefreshCycle::_fresh_view() const {
  try {
    // The holder's probe result feeds the view, so a caller that has a new probe must store it
    // before asking for a fresh view.
    return build_view(ks_, ks_.load_state(), holder_.base_url, holder_.probe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void RefreshCycle::_durer_answer(const WorkResult& result) {
  holder_.asking = false;
  auto [status, link] = _unpack(result);
  // Compared before the move below overwrites the old link. For example, none to "busy" renders,
  // while "up" followed by "up" stores the new record without a render.
  const bool changed = holder_.durer_link != link;
  holder_.durer = std::move(status);
  holder_.durer_link = std::move(link);
  if (changed) fx_.render();
}

void RefreshCycle::_refresh() {
  // The next tick is armed however this one ends.
  const AtExit rearm{[this] { fx_.after(_REFRESH_MS, [this] { _refresh(); }); }};
  try {
    const std::optional<View> fresh = _fresh_view();
    if (fresh && !_same(*fresh, holder_.view)) {
      // A message tied to a status goes away once the status moves on: one stored for "ready" is
      // cleared when the fresh view says "enrolled". A message without a status survives the
      // change.
      if (holder_.message_for && *holder_.message_for != fresh->status) {
        holder_.message.clear();
        holder_.message_for.reset();
      }
      holder_.view = *fresh;
      fx_.render();
    }
    // At most one status question from the ticks is out at a time. With a tick every 2000 ms, an
    // agent that takes 5 seconds to answer would otherwise collect a queue of them; _durer_answer
    // lowers the flag.
    if (!holder_.asking) {
      holder_.asking = true;
      // The worker gets its own copy of the function, so it touches neither this object nor the
      // holder.
      const auto ask = fx_.ask;
      fx_.bg([ask] { return std::any(ask(ask_status())); }, [this](const WorkResult& r) { _durer_answer(r); });
    }
  } catch (const std::exception& e) {
    log().debug("enrollment window: a refresh tick failed: %s", e.what());
  }
}

void RefreshCycle::_renew_fast() {
  const AtExit rearm{[this] { fx_.after(_FAST_RENEW_MS, [this] { _renew_fast(); }); }};
  if (holder_.view.status != "enrolled") {
    const auto ask = fx_.ask;
    // The empty callback discards the answer; the refresh tick is what picks up the agent's state.
    fx_.bg([ask] { return std::any(ask(ask_fast(_FAST_LEASE_SEC))); }, {});
  }
}

bool is_web_address(std::string_view url) {
  const std::string head = core::pytext::lower(url.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

namespace {

// The window runs as root: a browser started as root on the desktop would take input from
// every program of the display and read any file. It opens as the desktop user who asked
// for the window, or not at all.
void xdg_open(const std::string& url) {
  const auto program = core::find_program_absolute("xdg-open");
  if (!program) throw std::runtime_error("xdg-open is not installed");
  // Without root rights the process already runs as an ordinary user, so the browser can inherit
  // its identity directly.
  if (::geteuid() != 0) {
    core::launch_detached({program->string(), url});
    return;
  }
  const auto env = core::inherited_environment();
  const auto user = core::invoking_user(env);
  if (!user) throw std::runtime_error("The desktop user who opened this window is not known.");
  core::launch_detached_as(*user, {program->string(), url}, core::user_environment(*user, env));
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // An exception with an empty text would leave a blank message, so its type name is shown
    // instead. The description has to be taken inside this handler, while the exception is still
    // the current one.
    if (*e.what()) return e.what();
    lg::Record r;
    lg::describe_current_exception(r);
    return r.exc_type;
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

WindowActions::WindowActions(Holder& holder, const cloud::KeyStore& ks, const RefreshCycle& cycle,
                             ActionEffects effects)
    : holder_(holder), ks_(ks), cycle_(cycle), fx_(std::move(effects)) {
  if (!fx_.ask) fx_.ask = [](const DurerAsk& a) { return _ask_durer(a); };
  if (!fx_.probe) fx_.probe = [](const std::string& url) { return probe_qdm(url); };
  if (!fx_.browse) fx_.browse = xdg_open;
  // Must follow the caller's choice of bg: the fallback is a copy of it taken here.
  if (!fx_.bg_keep_alive) fx_.bg_keep_alive = fx_.bg;
  if (!fx_.start_service)
    fx_.start_service = [](const Progress& progress) {
      // Created inside the call, so each start gets its own service control object on the worker
      // that runs it.
      WindowsServiceControl scm;
      ServiceWaitOptions o;
      o.progress = progress;
      return start_durer_service(scm, o);
    };
  if (!fx_.undo)
    fx_.undo = [](const std::optional<std::string>& previous, const Progress& progress) {
      UndoOptions o;
      o.progress = progress;
      return undo_qdm_change(previous, o);
    };
  if (!fx_.read_setting) fx_.read_setting = [] { return read_qdm_setting(); };
  if (!fx_.dashboard_base_url) fx_.dashboard_base_url = [] { return _dashboard_base_url(); };
}

void WindowActions::_say(const std::string& message) {
  holder_.message = message;
  // Cleared on every message, so a caller that wants its text tied to a status has to set
  // message_for after calling _say.
  holder_.message_for.reset();
  fx_.render();
}

bool WindowActions::_close() {
  if (holder_.restarting != 0) {
    _say(std::string(CLOSE_WHILE_RESTARTING));
    return false;
  }
  return true;
}

void WindowActions::_copy(const std::string& value, const std::string& what) {
  fx_.dialogs->set_clipboard(value);
  // Runs before the info box opens, so the toolkit has taken the clipboard by the time the user is
  // told it was copied.
  if (fx_.update) fx_.update();
  fx_.dialogs->info(std::string(_WINDOW_TITLE), what + " copied.", fx_.parent);
}

void WindowActions::_open(const std::string& url) {
  std::string failure;
  if (!is_web_address(url)) {
    failure = "not a web address";
  } else {
    try {
      fx_.browse(url);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  fx_.dialogs->error(std::string(_WINDOW_TITLE), "Could not open a browser.\n\n" + failure + "\n\n" + url, fx_.parent);
}

void WindowActions::take_fresh_view() {
  // When no view can be built, the window keeps the last one.
  if (auto fresh = cycle_._fresh_view()) holder_.view = std::move(*fresh);
}

void WindowActions::nudge() {
  const auto ask = fx_.ask;
  fx_.bg([ask] { return std::any(ask(ask_check_now(0))); }, {});
}

void WindowActions::_check_address() {
  // Dropped before the render so the result for an earlier address is not shown while the new one
  // is being probed.
  holder_.probe.reset();
  fx_.render();
  // Copied here because the worker must not read the holder, whose setting may change while the
  // probe runs.
  const std::string url = holder_.setting.url;
  const auto probe = fx_.probe;
  fx_.bg([probe, url] { return std::any(probe(url)); },
         [this](const WorkResult& r) {
           const Probe* p = r.error ? nullptr : std::any_cast<Probe>(&r.value);
           // A probe that threw becomes an "unreachable" result carrying the error's text, so the
           // view is built from a probe result either way.
           holder_.probe = p ? *p : Probe{"unreachable", r.error ? error_text(r.error) : "no result", false};
           take_fresh_view();
           fx_.render();
         });
}

void WindowActions::_check_now() {
  _say(std::string(CHECKING_WITH_QDM));
  const auto ask = fx_.ask;
  fx_.bg([ask] { return std::any(ask(ask_check_now(CHECK_NOW_WAIT_SEC))); },
         [this](const WorkResult& r) {
           auto [status, link] = _unpack(r);
           holder_.durer = status;
           holder_.durer_link = link;
           take_fresh_view();
           CheckResultOptions options;
           options.durer_link = link;
           _say(describe_check_result(status, holder_.probe, holder_.setting.host(), options));
           // Set after _say, which clears it, and after the fresh view, whose status it names. The
           // next tick that finds another status then removes this check's result.
           holder_.message_for = holder_.view.status;
         });
}

std::optional<ActionResult> WindowActions::confirmed_change(
    std::string_view question, Dialogs::Icon icon, bool default_yes,
    const std::function<ActionResult(const std::optional<cloud::EnrollmentState>&)>& change) {
  const std::string title(_WINDOW_TITLE);
  if (!fx_.dialogs->ask_yes_no(title, std::string(question), fx_.parent, icon, default_yes)) return std::nullopt;
  std::optional<cloud::EnrollmentState> state;
  try {
    // Read after the user has answered, so the change acts on the state as it is then and not as
    // it was when the question appeared.
    state = ks_.load_state();
  } catch (const std::exception& e) {
    fx_.dialogs->error(title, e.what(), fx_.parent);
    return std::nullopt;
  }
  ActionResult result = change(state);
  if (!result.first) {
    fx_.dialogs->error(title, result.second, fx_.parent);
    return std::nullopt;
  }
  return result;
}

void WindowActions::_request_new() {
  const auto done = confirmed_change(CONFIRM_NEW_CODE, Dialogs::Icon::question, true,
                                     [this](const auto& state) { return request_new_code(ks_, state); });
  if (!done) return;
  take_fresh_view();
  _say(done->second);
  nudge();
}

void WindowActions::_start_service() {
  _say(std::string(STARTING_AGENT));
  const auto start = fx_.start_service;
  const auto on_ui = fx_.on_ui;
  // Progress texts reach the window only through the window thread.
  const Progress progress = [on_ui, this](const std::string& text) { on_ui([this, text] { _say(text); }); };
  fx_.bg([start, progress] { return std::any(start(progress)); },
         [this](const WorkResult& r) {
           ServiceResult result{false, ""};
           if (r.error) {
             result.second = error_text(r.error);
           } else if (const auto* v = std::any_cast<ServiceResult>(&r.value)) {
             result = *v;
           }
           // The stored link describes the agent before the start, so it is forgotten until the
           // next answer arrives.
           if (result.first) holder_.durer_link.reset();
           _say(result.second);
         });
}

void WindowActions::_after_qdm_change() {
  try {
    // The steps build on each other: _check_address at the end probes the URL of the setting read
    // here, and its view uses the new base address.
    holder_.setting = fx_.read_setting();
  } catch (const std::exception&) {  // the previous setting stays
  }
  holder_.base_url = fx_.dashboard_base_url();
  holder_.durer_link.reset();
  _check_address();
}

void WindowActions::_undo_change(Report report, OnDone on_done) {
  if (!holder_.undo || holder_.restarting != 0) return;
  const UndoRecord record = *holder_.undo;
  // Raised before the worker starts and lowered in its callback. In between, _close refuses and a
  // second undo returns at once.
  ++holder_.restarting;
  fx_.render();
  const auto undo = fx_.undo;
  const auto on_ui = fx_.on_ui;
  const Progress progress = [on_ui, report](const std::string& text) { on_ui([report, text] { report(text); }); };
  fx_.bg_keep_alive([undo, previous = record.previous, progress] { return std::any(undo(previous, progress)); },
                    [this, on_done](const WorkResult& r) {
                      --holder_.restarting;
                      ChangeOutcome outcome;
                      if (r.error) {
                        outcome.message = error_text(r.error);
                      } else if (const auto* v = std::any_cast<ChangeOutcome>(&r.value)) {
                        outcome = *v;
                      }
                      // A failed undo keeps its record, so the user can try again.
                      if (outcome.ok) holder_.undo.reset();
                      // Stored without _say because _after_qdm_change renders as it starts the
                      // address check.
                      holder_.message = outcome.message;
                      _after_qdm_change();
                      if (on_done) on_done(outcome);
                    });
}

void WindowActions::_reset_identity() {
  const auto done = confirmed_change(CONFIRM_RESET_IDENTITY, Dialogs::Icon::warning, /*default_yes=*/false,
                                     [this](const auto& state) { return reset_identity(ks_, state); });
  if (!done) return;
  // The result is shown in a box of its own, which the user has to answer before the view is
  // rebuilt and the agent is nudged.
  fx_.dialogs->info(std::string(_WINDOW_TITLE), done->second, fx_.parent);
  take_fresh_view();
  fx_.render();
  nudge();
}

}  // namespace talvenor::ui::enrollment_window
