/*
 * Locks the console session once the badge that signed in to it is gone. A sign-in report arms a
 * PresenceLock (IDLE to PENDING), a tick that sees the unlocked console starts the watch
 * (WATCHING), and later ticks compare the badge's link and the reader's state before firing the
 * configured action. An SCardReaderWatcher thread reports reader changes, which cause extra ticks,
 * and lock attempts run on threads of their own. Ticks are serialised by tick_lock_, the watch's
 * fields are guarded by lock_, and neither is held while waiting for another thread. A
 * process-wide registry passes session events to the locks.
 */
#include "logon/presence/cp_presence_lock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/atomic_file.h"
#include "core/outlived_threads.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "platform/program_data.h"

namespace talvenor::logon::cp_presence_lock {

namespace sc = platform::smartcard;
using PyValue = core::pytext::PyValue;

namespace {

// The module's log, through one line function (cp_presence_lock_log.cpp) so
// that the fuzz target can build the module without the logging facility.
constexpr int kDebug = 10;
constexpr int kInfo = 20;
constexpr int kWarning = 30;
constexpr int kError = 40;

// Holds no state, so log() creates one for each call. The level methods differ only in their level
// and in whether the current exception is logged; the latter kind is called from catch handlers.
struct ModuleLog {
  template <class... A>
  void line(int level, bool with_exception, std::string_view fmt, A&&... args) {
    // An array of length zero is not valid C++, so a line without arguments needs its own branch.
    if constexpr (sizeof...(A) == 0) {
      detail::log_line(level, with_exception, fmt, {});
    } else {
      // The array lives only for this call; log_line() receives a view of it.
      const PyValue values[] = {PyValue(std::forward<A>(args))...};
      detail::log_line(level, with_exception, fmt, std::span<const PyValue>(values, sizeof...(A)));
    }
  }
  template <class... A>
  void debug(std::string_view fmt, A&&... a) { line(kDebug, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void info(std::string_view fmt, A&&... a) { line(kInfo, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void warning(std::string_view fmt, A&&... a) { line(kWarning, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void error(std::string_view fmt, A&&... a) { line(kError, false, fmt, std::forward<A>(a)...); }
  template <class... A>
  void exception(std::string_view fmt, A&&... a) { line(kError, true, fmt, std::forward<A>(a)...); }
  template <class... A>
  void log_exception(int level, std::string_view fmt, A&&... a) { line(level, true, fmt, std::forward<A>(a)...); }
};

ModuleLog log() { return {}; }

template <class T>
PyValue py(const std::optional<T>& v) {
  return v ? PyValue(*v) : PyValue();
}

bool contains(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool is_session_source(const std::optional<std::string>& source) {
  return source && contains(SESSION_SOURCES, *source);
}

// Python's str() of a JSON value.
std::string text_of(const Json& v) {
  // A text is returned as it is. Other values go through Python's formatting, so the number 5
  // gives "5".
  if (v.is_string()) return v.get<std::string>();
  return core::pytext::str(PyValue(v));
}

// A JSON integer that fits a session id; none otherwise.
std::optional<SessionId> int_of(const Json& v) {
  // The JSON library stores signed and unsigned integers separately and answers
  // is_number_integer() for both, hence the two branches. An unsigned value above the signed
  // maximum is refused, as the cast would make it negative. Floats, booleans and texts give
  // nothing.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// PresenceLock::removal() tells a pulled card from a lost reader by how this text begins, so a
// change to the wording in evaluate() must be matched there.
std::string repr_reason(std::string_view fmt, const std::string& reader) {
  return core::pytext::format(fmt, PyValue(reader));
}

// The lock attempt this thread runs, if any: the console locker's confirm
// wait reads its cancel, and cancel_attempts does not wait for itself.
struct AttemptScope {
  // Compared with `this` in cancel_attempts() to recognise a call made from inside one of the
  // lock's own attempts.
  const void* lock = nullptr;
  // The lock's current attempt generation; null on a thread that runs no attempt.
  const std::atomic<std::uint64_t>* generation = nullptr;
  // The generation when this attempt was created. Once the two differ, the attempt has been
  // cancelled.
  std::uint64_t mine = 0;
  bool in_calls = false;  // inside its calls to the owner
};
thread_local AttemptScope t_attempt;

// False on a thread that runs no attempt, so a console locker called directly is not cut short.
bool attempt_cancelled() { return t_attempt.generation && t_attempt.generation->load() != t_attempt.mine; }

}  // namespace

// ---- Small functions ----------------------------------------------------------------

std::string norm_mac(const Json& mac) {
  // Null and "" mean no badge. Anything else is turned into text, trimmed, uppercased and given
  // colons, so " aa-bb-cc " becomes "AA:BB:CC". The form of the address is not checked, and a text
  // of blanks also ends up empty.
  if (mac.is_null() || (mac.is_string() && mac.get_ref<const std::string&>().empty())) return "";
  std::string out = core::pytext::upper(core::pytext::strip(text_of(mac)));
  std::replace(out.begin(), out.end(), '-', ':');
  return out;
}

std::string norm_corr(const Json& corr) { return normalize_corr(corr); }

// Gives nothing for a source it does not know, and wire_detail() then leaves the field out.
std::optional<std::string> armed_by(std::string_view source) {
  if (source == SOURCE_LOGON_RESULT || source == SOURCE_SESSION) return std::string(ARMED_BY_TALVENOR_TILE);
  if (source == SOURCE_WINDOWS_FIDO) return std::string(ARMED_BY_WINDOWS_KEY);
  return std::nullopt;
}

// ---- Reader identification -------------------------------------------------------------

namespace {

// A word character as a regular expression's \b sees it: letters, digits and
// "_"; code points outside ASCII count as letters unless they are spaces.
bool is_word_cp(char32_t c) {
  // The ASCII test comes first because isalnum() is defined only for values an unsigned char can
  // hold.
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == U'_';
  return !core::pytext::is_space(c) && core::pytext::is_printable(c);
}

char32_t fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

}  // namespace

// Looks for "ext" as a whole word in any ASCII case. "Reader EXT 0" matches; "Next 1", "Extended"
// and "ext_1" do not, because a letter or underscore touches the word. A missing name does not
// match.
bool is_aux_reader(std::optional<std::string_view> name) {
  if (!name) return false;
  const std::u32string cps = core::pytext::decode_surrogateescape(*name);
  // Written as i + 3 <= size, since size - 3 would wrap around for names shorter than three
  // characters.
  for (std::size_t i = 0; i + 3 <= cps.size(); ++i) {
    if (fold(cps[i]) != U'e' || fold(cps[i + 1]) != U'x' || fold(cps[i + 2]) != U't') continue;
    const bool before = i > 0 && is_word_cp(cps[i - 1]);
    const bool after = i + 3 < cps.size() && is_word_cp(cps[i + 3]);
    if (!before && !after) return true;
  }
  return false;
}

// Picks the one reader that can be told apart with certainty, or none. Candidates must carry the
// mark and must not be auxiliary readers. With a bridge id exactly one serial has to match;
// without one there must be a single candidate.
std::optional<std::string> pick_served_reader(const std::vector<Candidate>& candidates,
                                              const std::optional<std::string>& bridge_id) {
  std::vector<std::pair<std::string, std::string>> main;
  for (const auto& [name, serial] : candidates) {
    const std::string n = name.value_or("");
    // The name is lowercased before the search, so READER_MARK has to be lower case itself to be
    // found.
    if (core::pytext::lower(n).find(READER_MARK) == std::string::npos || is_aux_reader(n)) continue;
    main.emplace_back(n, core::pytext::upper(serial.value_or("")));
  }
  // A known id is binding: if the only candidate has another serial, the result is none, not that
  // candidate. Both sides are uppercased, so "ab12" matches "AB12".
  if (bridge_id && !bridge_id->empty()) {
    const std::string want = core::pytext::upper(core::pytext::strip(*bridge_id));
    std::optional<std::string> hit;
    int hits = 0;
    for (const auto& [n, s] : main) {
      if (s == want) {
        hit = n;
        ++hits;
      }
    }
    // Two readers with the same serial are as ambiguous as no match.
    return hits == 1 ? hit : std::nullopt;
  }
  if (main.size() == 1) return main.front().first;
  return std::nullopt;
}

namespace {

// Releases a context on every way out.
struct ContextGuard {
  // Held by reference, so the API has to outlive the guard.
  sc::SmartCardApi& api;
  sc::Context ctx;
  ~ContextGuard() { api.release_context(ctx); }
};

bool has_mark(const std::string& name) {
  return core::pytext::lower(name).find(READER_MARK) != std::string::npos;
}

}  // namespace

// An empty baseline means there are no such readers; no value means the question could not be
// answered. Callers have to keep the two apart.
std::optional<Baseline> talvenor_readers(sc::SmartCardApi& api) {
  sc::Context ctx = 0;
  sc::Status s = api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  if (sc::is_no_readers(s)) return Baseline{};
  if (s != sc::SCARD_S_SUCCESS) {
    log().debug("presence_lock: SCardEstablishContext %s", sc::status_text(s));
    return std::nullopt;
  }
  // Created only after the context was established: the returns above have nothing to release.
  ContextGuard guard{api, ctx};
  std::vector<std::string> names;
  s = api.list_readers(ctx, names);
  if (sc::is_no_readers(s)) return Baseline{};
  if (s != sc::SCARD_S_SUCCESS) {
    log().debug("presence_lock: SCardListReaders %s", sc::status_text(s));
    return std::nullopt;
  }
  std::vector<sc::ReaderState> states;
  for (const std::string& n : names) {
    if (!n.empty() && has_mark(n)) states.push_back(sc::ReaderState{n});
  }
  if (states.empty()) return Baseline{};
  // A timeout of zero asks for the states as they are now and does not wait for a change.
  s = api.get_status_change(ctx, 0, states);
  if (s != sc::SCARD_S_SUCCESS) {
    log().debug("presence_lock: SCardGetStatusChange %s", sc::status_text(s));
    return std::nullopt;
  }
  Baseline out;
  for (const sc::ReaderState& st : states) {
    // A reader that vanished between the listing and this query is left out and not reported as
    // empty.
    if (st.event_state & (sc::SCARD_STATE_UNAVAILABLE | sc::SCARD_STATE_UNKNOWN)) continue;
    out.emplace_back(st.reader, (st.event_state & sc::SCARD_STATE_PRESENT) != 0);
  }
  return out;
}

// Returns at most one reader with its card state. Every failure gives an empty baseline, and a
// watcher that forms such a baseline ends at once, which leaves only slot 0 watched.
Baseline served_reader_baseline(const std::optional<std::string>& bridge_id, sc::SmartCardApi& api) {
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) return {};
  ContextGuard guard{api, ctx};
  std::vector<std::string> names;
  if (api.list_readers(ctx, names) != sc::SCARD_S_SUCCESS) return {};
  std::vector<Candidate> candidates;
  for (const std::string& n : names) {
    // The serial fetched here is what pick_served_reader() compares with the bridge id.
    if (has_mark(n)) candidates.emplace_back(n, api.reader_parent_serial(ctx, n));
  }
  const std::optional<std::string> chosen = pick_served_reader(candidates, bridge_id);
  if (!chosen) {
    // Logged only when there was something to choose from; no marked readers at all is an ordinary
    // case.
    if (!candidates.empty()) {
      std::vector<PyValue> pairs;
      for (const auto& [n, s] : candidates) pairs.push_back(PyValue::tuple({py(n), py(s)}));
      log().info("presence_lock: no reader identified as bridge %s's among %s -- watching slot 0 only", py(bridge_id),
                 core::pytext::repr(PyValue::list(std::move(pairs))));
    }
    return {};
  }
  std::vector<sc::ReaderState> st{sc::ReaderState{*chosen}};
  if (api.get_status_change(ctx, 0, st) != sc::SCARD_S_SUCCESS) return {};
  return Baseline{{*chosen, (st[0].event_state & sc::SCARD_STATE_PRESENT) != 0}};
}

// Written like a Python dict in baseline order; an empty baseline gives "{}".
std::string baseline_repr(const Baseline& baseline) {
  std::string out = "{";
  for (std::size_t i = 0; i < baseline.size(); ++i) {
    if (i) out += ", ";
    out += core::pytext::repr_str(baseline[i].first);
    out += baseline[i].second ? ": True" : ": False";
  }
  return out + "}";
}

// ---- Reader watcher --------------------------------------------------------------------

struct SCardReaderWatcher::Shared {
  // Called on the watcher's thread, with a reason when something is gone and without one when the
  // readers are whole again. The fields here are shared by the watcher object and its thread, so
  // the thread can outlive the object.
  ReaderChange on_change;
  BridgeId bridge_id;
  // Either a real share or a borrowed pointer that owns nothing; the destructor of the watcher
  // treats the two cases differently.
  std::shared_ptr<sc::SmartCardApi> api;
  // Null until a baseline is given or formed. It is replaced as a whole, so baseline() can read it
  // from other threads without a mutex.
  std::atomic<std::shared_ptr<const Baseline>> baseline;
  std::optional<std::string> reason;  // the watcher thread only
  std::mutex report_mu;  // orders stop's flag before any report that starts after it
  std::atomic<bool> stopping{false};  // set under report_mu
  std::mutex ctx_mu;  // guards ctx
  // Zero unless the thread has an established context in use, so cancel() has something to act on
  // only then.
  sc::Context ctx = 0;
  int wake_fd = -1;   // eventfd: written once by stop, ends every pause

  // Runs when the last share goes, the thread's included, so the thread cannot be left polling a
  // closed descriptor.
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Pauses; true when stop was asked for.
  bool pause(double seconds) {
    // The descriptor is not read anywhere, so after stop has written to it every later poll
    // returns at once. Stop sets the flag before it writes; a pause that misses the flag is
    // therefore still woken. A pause of 0.2 waits at most 200 ms.
    pollfd p{wake_fd, POLLIN, 0};
    if (!stopping) ::poll(&p, 1, static_cast<int>(seconds * 1000));
    return stopping;
  }

  void cancel() {
    // The thread clears ctx under the same mutex before it releases the context, so a cancel
    // cannot reach a released one.
    std::lock_guard lk(ctx_mu);
    if (ctx) api->cancel(ctx);
  }

  void request_stop() {
    // A report that has already passed its own check may still be in its handler when this
    // returns. PresenceLock drops such late reports by their generation.
    std::lock_guard lk(report_mu);
    stopping = true;
  }

  void report(const std::optional<std::string>& r) {
    // Only changes are reported. The first reason is empty, so a watcher that finds everything in
    // place stays silent.
    if (r == reason) return;
    {
      // A report that starts once stop has set the flag is dropped.
      std::lock_guard lk(report_mu);
      if (stopping) return;
    }
    // Stored before the handler runs, so a handler that throws is not called again for the same
    // reason.
    reason = r;
    // An exception let through here would reach run() and end the watcher.
    try {
      on_change(r);
    } catch (...) {
      log().exception("presence_lock: reader change handler failed");
    }
  }

  // Used when the whole smart card service or every reader is gone; the first baseline reader then
  // stands for all of them.
  std::optional<std::string> all_gone() const {
    const auto b = baseline.load();
    if (!b || b->empty()) return std::nullopt;
    return repr_reason("reader %r removed", b->front().first);
  }

  // An empty list is a real answer, no readers. No value is a failure, after which watch() pauses
  // and asks again.
  std::optional<std::vector<std::string>> list(sc::Context c) {
    std::vector<std::string> names;
    const sc::Status s = api->list_readers(c, names);
    if (sc::is_no_readers(s)) return std::vector<std::string>{};
    if (s != sc::SCARD_S_SUCCESS) return std::nullopt;
    return names;
  }

  // Returns the first problem in baseline order, or nothing if all is well.
  std::optional<std::string> evaluate(const Baseline& watched, std::span<const sc::ReaderState> st) const {
    for (std::size_t i = 0; i < watched.size(); ++i) {
      // Entry 0 of the states is the plug-and-play entry, so watched reader i is found at i + 1.
      const std::uint32_t ev = st[i + 1].event_state;
      if (ev & (sc::SCARD_STATE_UNAVAILABLE | sc::SCARD_STATE_UNKNOWN | sc::SCARD_STATE_IGNORE)) {
        return repr_reason("reader %r removed", watched[i].first);
      }
      // An empty reader counts only if it held a card in the baseline; one that was empty from the
      // start is not a removal.
      if (watched[i].second && (ev & sc::SCARD_STATE_EMPTY)) return repr_reason("card removed from %r", watched[i].first);
    }
    return std::nullopt;
  }

  void watch(sc::Context c) {
    // run() calls this only after it has made sure that a baseline exists and is not empty.
    const Baseline base = *baseline.load();
    while (!stopping) {
      // Each round of the outer loop lists the readers again. That is how a reader that was
      // unplugged is noticed when it returns: nothing is missing any more, evaluate() finds no
      // problem, and report() passes on the empty reason.
      const std::optional<std::vector<std::string>> listed = list(c);
      if (!listed) {
        if (pause(1.0)) return;
        continue;
      }
      Baseline watched;
      std::optional<std::string> missing;
      for (const auto& entry : base) {
        if (std::find(listed->begin(), listed->end(), entry.first) != listed->end()) {
          watched.push_back(entry);
        } else if (!missing) {
          missing = entry.first;
        }
      }
      if (missing) report(repr_reason("reader %r removed", *missing));
      std::vector<sc::ReaderState> st(watched.size() + 1);
      st[0].reader = std::string(sc::PNP_READER);
      // The plug-and-play entry carries the known number of readers in its upper 16 bits: three
      // readers give 0x00030000. The cap keeps the shifted number within 32 bits.
      st[0].current_state = static_cast<std::uint32_t>(std::min<std::size_t>(listed->size(), 0xFFFF)) << 16;
      for (std::size_t i = 0; i < watched.size(); ++i) st[i + 1].reader = watched[i].first;
      // The first query returns the present states at once; later ones wait without limit for a
      // change.
      std::uint32_t timeout = 0;
      bool relist = false;
      while (!stopping && !relist) {
        const sc::Status s = api->get_status_change(c, timeout, st);
        // cancel() ended the wait. run() tests the stop flag next, so a cancel without a stop
        // would merely open a new context.
        if (s == sc::SCARD_E_CANCELLED) return;
        // The service or its last reader went away. Returning lets run() release this context and
        // establish another.
        if (sc::is_no_readers(s) || s == sc::SCARD_E_SYSTEM_CANCELLED) {
          report(all_gone());
          return;
        }
        // A watched reader disappeared after it was listed. The new listing will show it as
        // missing.
        if (s == sc::SCARD_E_UNKNOWN_READER) {
          if (pause(0.2)) return;
          relist = true;
          continue;
        }
        if (s != sc::SCARD_S_SUCCESS && s != sc::SCARD_E_TIMEOUT) {
          log().debug("presence_lock: SCardGetStatusChange %s", sc::status_text(s));
          // The pause keeps a lasting error from turning into a busy loop of new contexts.
          pause(1.0);
          return;
        }
        if (s == sc::SCARD_S_SUCCESS) {
          // While a baseline reader is missing, that reason stands. Evaluating the others would
          // find them in order and wrongly report the readers as whole again.
          if (!missing) report(evaluate(watched, st));
          // Only a change seen after a real wait calls for a new listing; the first query merely
          // fills in the states.
          if (timeout != 0 && (st[0].event_state & sc::SCARD_STATE_CHANGED)) {
            relist = true;
            continue;
          }
        }
        // What was just seen becomes the known state, without the change flag, so the next call
        // waits until something differs from it.
        for (sc::ReaderState& r : st) r.current_state = r.event_state & ~sc::SCARD_STATE_CHANGED;
        timeout = sc::INFINITE_TIMEOUT;
      }
      // The inner loop ended because of a stop, not for a new listing.
      if (!relist) return;
    }
  }

  void run() {
    try {
      // Formed here on the watcher's thread when none was given, so a slow bridge id lookup or
      // reader query does not hold up whoever called start().
      if (!baseline.load()) {
        const std::optional<std::string> bid =
            std::holds_alternative<std::optional<std::string>>(bridge_id)
                ? std::get<std::optional<std::string>>(bridge_id)
                : (std::get<1>(bridge_id) ? std::get<1>(bridge_id)() : std::nullopt);
        auto formed = std::make_shared<const Baseline>(served_reader_baseline(bid, *api));
        baseline.store(formed);
        log().info("presence_lock: watching reader %s of bridge %s",
                   formed->empty() ? std::string("none (slot 0 only)") : baseline_repr(*formed), py(bid));
      }
      // There is nothing to watch, so the thread ends.
      if (baseline.load()->empty()) return;
      while (!stopping) {
        sc::Context c = 0;
        const sc::Status s = api->establish_context(sc::SCARD_SCOPE_SYSTEM, c);
        if (sc::is_no_readers(s)) {
          report(all_gone());
          api->wait_for_service(wake_fd);
          pause(0.2);
          continue;
        }
        if (s != sc::SCARD_S_SUCCESS) {
          log().debug("presence_lock: watcher context %s", sc::status_text(s));
          if (pause(1.0)) return;
          continue;
        }
        {
          std::lock_guard lk(ctx_mu);
          // From here on a stop can cancel the wait. A stop that came just before found no
          // context; watch() tests the flag, and stop() repeats its cancel.
          ctx = c;
        }
        // The order matters: first the context is hidden from cancel(), then it is released.
        auto release = [&] {
          {
            std::lock_guard lk(ctx_mu);
            ctx = 0;
          }
          api->release_context(c);
        };
        // The context is released on an exception too, before the outer handler logs it and lets
        // the thread end.
        try {
          watch(c);
        } catch (...) {
          release();
          throw;
        }
        release();
      }
    } catch (...) {
      log().exception("presence_lock: reader watcher died");
    }
  }
};

namespace {
// The process's API lives until the process ends: a share of it needs no owner.
std::shared_ptr<sc::SmartCardApi> borrowed(sc::SmartCardApi& api) {
  // Sharing with an empty owner yields a pointer that is not null but deletes nothing, so the
  // constructor's test for a missing API still sees it as given.
  return std::shared_ptr<sc::SmartCardApi>(std::shared_ptr<void>(), &api);
}
}  // namespace

// Borrows the API. The destructor then waits for the thread however long it takes, because the API
// may not outlive the watcher.
SCardReaderWatcher::SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline, BridgeId bridge_id,
                                       sc::SmartCardApi& api, double stop_timeout_sec)
    : SCardReaderWatcher(std::move(on_change), std::move(baseline), std::move(bridge_id), borrowed(api),
                         stop_timeout_sec, false) {}

// Shares the API. A thread that overruns its stop may then be left to end on its own, since it
// owns all it uses.
SCardReaderWatcher::SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline, BridgeId bridge_id,
                                       std::shared_ptr<sc::SmartCardApi> api, double stop_timeout_sec)
    : SCardReaderWatcher(std::move(on_change), std::move(baseline), std::move(bridge_id), std::move(api),
                         stop_timeout_sec, true) {}

SCardReaderWatcher::SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline, BridgeId bridge_id,
                                       std::shared_ptr<sc::SmartCardApi> api, double stop_timeout_sec, bool api_held)
    : shared_(std::make_shared<Shared>()), stop_timeout_sec_(stop_timeout_sec), api_held_(api_held) {
  shared_->on_change = std::move(on_change);
  shared_->bridge_id = std::move(bridge_id);
  // A null API means the system's own, which lives as long as the process.
  shared_->api = api ? std::move(api) : borrowed(sc::system_smartcard());
  if (baseline) shared_->baseline.store(std::make_shared<const Baseline>(std::move(*baseline)));
  shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without the descriptor a stop could not end a pause, so construction fails.
  if (shared_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SCardReaderWatcher::~SCardReaderWatcher() {
  stop(stop_timeout_sec_);  // flag, wake, cancel its wait, bounded join
  // Never started, or already joined by the stop above.
  if (!thread_.joinable()) return;
  if (thread_.tid() == core::current_tid()) {
    // Dropped from inside its own callback: a thread cannot wait for itself.
    // It holds its own share of the state and ends once the callback returns.
    thread_.detach();
    return;
  }
  // Its waits are cancelled; what can still hold it is a call it made (a
  // reader listing, the bridge id). Named as the hang log names it.
  const pid_t tid = thread_.tid();
  const std::string name = core::thread_name(tid).value_or(thread_.name());
  if (api_held_) {
    // It holds a share of all it uses: it runs on, owned until it ends.
    log().error("presence_lock: reader watcher %s (tid %d) still running %ss after its stop -- left to end on its own",
                name, static_cast<std::int64_t>(tid), stop_timeout_sec_);
    core::keep_outlived(std::move(thread_));
    return;
  }
  // A borrowed API may go with us: never left running on it.
  log().error("presence_lock: reader watcher %s (tid %d) still running %ss after its stop -- waiting for it", name,
              static_cast<std::int64_t>(tid), stop_timeout_sec_);
  while (!thread_.join_for(std::chrono::milliseconds(50))) shared_->cancel();
}

// Works once: started_ stays set after a stop, so a later start() does nothing.
void SCardReaderWatcher::start() {
  if (started_) return;
  // The thread captures this share and not the watcher itself, which may be destroyed while the
  // thread still runs.
  auto shared = shared_;
  thread_ = core::NamedThread("PresenceLockReaders", [shared] { shared->run(); });
  started_ = true;  // after the thread exists: one that could not start is tried at the next start()
}

// Sets the flag, then wakes a pause, then cancels a blocked reader wait. A thread that tests the
// flag after any of these steps sees the stop. It may be called repeatedly, and returns without an
// error if the thread outlasts the timeout.
void SCardReaderWatcher::stop(double timeout_sec) {
  shared_->request_stop();
  const std::uint64_t one = 1;
  (void)!::write(shared_->wake_fd, &one, sizeof one);
  shared_->cancel();
  // The watcher's own thread may ask for the stop but cannot wait for itself.
  if (!started_ || !thread_.joinable() || thread_.tid() == core::current_tid()) return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(timeout_sec * 1e6));
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Waits in steps of at most 50 ms so that the cancel below can be repeated; with 120 ms left
    // the steps are about 50, 50 and 20. A deadline already past gives a wait of zero, not a
    // negative one.
    const auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                     std::max(left, std::chrono::steady_clock::duration{}));
    if (thread_.join_for(step)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    // A wait entered after the flag was tested: cancel it again.
    shared_->cancel();
  }
}

bool SCardReaderWatcher::on_own_thread() const { return thread_.tid() == core::current_tid(); }

// Empty until a baseline has been given or formed; an empty baseline inside the value means that
// no reader is watched.
std::optional<Baseline> SCardReaderWatcher::baseline() const {
  const auto b = shared_->baseline.load();
  if (!b) return std::nullopt;
  return *b;
}

// ---- State file ----------------------------------------------------------------------------

namespace {
// 65536 bytes are still accepted; anything longer counts as unreadable.
constexpr std::size_t kMaxStateFile = 64 * 1024;
}

std::filesystem::path default_store_path() {
  return platform::program_data_dir(platform::ProgramDataRule::UnsetOrEmptyToDefault) / std::string(STORE_FILE);
}

// Every failure ends as no record, and no file or a JSON value that is not an object does so
// without a log line. The caller need not tell these cases apart: there is nothing to take back.
std::optional<Json> PresenceLockStore::load() const {
  try {
    const std::optional<std::string> text = core::read_file_if_exists(path_);
    if (!text) return std::nullopt;
    if (text->size() > kMaxStateFile) {
      log().debug("presence_lock: unreadable %s", path_.string());
      return std::nullopt;
    }
    if (!core::pytext::is_valid_utf8(*text)) {
      log().debug("presence_lock: unreadable %s", path_.string());
      return std::nullopt;
    }
    Json j = Json::parse(*text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const core::FileError&) {
    log().log_exception(kDebug, "presence_lock: unreadable %s", path_.string());
  } catch (const Json::exception&) {
    log().log_exception(kDebug, "presence_lock: unreadable %s", path_.string());
  }
  return std::nullopt;
}

// False after a logged file error. Other exceptions pass through, and persist() catches them.
bool PresenceLockStore::save(const Json& record) const {
  try {
    core::AtomicWriteOptions options;
    options.mode = core::PRIVATE_FILE_MODE;
    options.create_parents = true;
    core::atomic_write(path_, core::pytext::dumps(record), options);
    return true;
  } catch (const core::FileError& e) {
    log().warning("presence_lock: could not save %s: %s", path_.string(), std::strerror(e.error_number()));
    return false;
  } catch (const std::filesystem::filesystem_error& e) {
    log().warning("presence_lock: could not save %s: %s", path_.string(), e.code().message());
    return false;
  }
}

void PresenceLockStore::clear() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // A file that is already gone counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log().warning("presence_lock: could not remove %s: %s", path_.string(), ec.message());
  }
}

std::optional<SavedWatch> usable_record(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  // A missing key reads as null, which the checks below refuse, so no separate test for presence
  // is needed.
  auto get = [&](const char* key) { return record.contains(key) ? record.at(key) : Json(); };
  const Json version = get("version");
  // The version has to be a JSON integer; 1.0 or "1" would be refused even if the current version
  // were 1.
  if (!version.is_number_integer() || int_of(version) != STORE_VERSION) return std::nullopt;
  SavedWatch w;
  w.mac = norm_mac(get("mac"));
  const std::optional<SessionId> sid = int_of(get("session_id"));
  const std::optional<std::int64_t> stamp = int_of(get("logon_time"));
  // All three are required. Presence is tested and not truth, so session 0 is a usable id.
  if (w.mac.empty() || !sid || !stamp) return std::nullopt;
  w.session_id = *sid;
  w.logon_time = *stamp;
  return w;
}

// ---- The presence lock ---------------------------------------------------------------------------

std::shared_ptr<PresenceLock> PresenceLock::create(PresenceLockInputs inputs) {
  // The lock has to be owned by a shared_ptr from the start: start_watcher() takes a weak share of
  // it and fire() a full one for the attempt's thread.
  return std::shared_ptr<PresenceLock>(new PresenceLock(std::move(inputs)));
}

PresenceLock::PresenceLock(PresenceLockInputs inputs)
    : in_(std::move(inputs)), clock_(in_.clock ? *in_.clock : core::system_clock()) {
  // Every counter exists from the beginning, which lets snapshot() look each one up without a
  // test.
  for (std::string_view k : STAT_KEYS) stats_[std::string(k)] = 0;
  // The saved watch is not read here; the first ticks do that, once the console can be asked.
  restore_pending_ = in_.store != nullptr;
}

PresenceLock::~PresenceLock() {
  stop_watcher();
  std::vector<core::NamedThread> threads;
  {
    std::lock_guard lk(runner_mu_);
    // Taken out under the mutex and joined outside it, so no thread is waited for with runner_mu_
    // held.
    threads.swap(attempts_);
  }
  for (core::NamedThread& t : threads) {
    if (t.tid() == core::current_tid()) {
      t.detach();  // the last attempt let go of the lock: it is ending
    } else {
      t.join();  // past its body: an attempt holds the lock while it runs
    }
  }
}

// Ages, timeouts and retries are measured on this clock, which changes of the system time do not
// move. wall() serves only for times that are saved or span a restart.
double PresenceLock::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

double PresenceLock::wall() const { return clock_.time(); }

// A failing input yields an empty default result, so callers have to read empty as unknown. An
// input function that was never set throws when it is called and ends the same way.
template <class F>
auto PresenceLock::safe(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: input failed");
    return {};
  }
}

// Holds the tick lock. The outermost holder, once it has let go, stops the
// reader watchers the tick ended and runs the ticks that reader reports left
// for it: nothing that waits for another thread happens under the tick lock.
class PresenceLock::TickHold {
 public:
  explicit TickHold(PresenceLock& lock, bool may_wait = true) : lock_(lock), may_wait_(may_wait), held_(true) {
    lock_.tick_lock_.lock();
    enter();
  }
  // Takes the tick lock only when it is free (or this thread holds it).
  TickHold(PresenceLock& lock, std::try_to_lock_t, bool may_wait)
      : lock_(lock), may_wait_(may_wait), held_(lock.tick_lock_.try_lock()) {
    // The lock can be taken again by its holder, so success here may mean a nested hold; enter()
    // counts the levels.
    if (held_) enter();
  }
  ~TickHold() {
    if (!held_) return;
    // The depth is guarded by the tick lock itself, so it has to be read before the unlock.
    const bool outer = --lock_.tick_depth_ == 0;
    std::vector<core::NamedThread> replaced;
    if (outer) {
      // Cleared while the lock is still held; afterwards it could wipe out the entry of the next
      // holder.
      lock_.tick_owner_.store(std::thread::id{});
      replaced.swap(lock_.replaced_attempts_);  // this holder's to join
    }
    lock_.tick_lock_.unlock();
    // Runs after the unlock, because it waits for threads that may themselves want the tick lock.
    if (outer) lock_.after_tick(may_wait_, std::move(replaced));
  }
  TickHold(const TickHold&) = delete;
  TickHold& operator=(const TickHold&) = delete;
  bool held() const { return held_; }

 private:
  void enter() {
    if (lock_.tick_depth_++ == 0) lock_.tick_owner_.store(std::this_thread::get_id());
  }
  PresenceLock& lock_;
  // False on a watcher's thread: waiting there for an attempt that is stopping this very watcher
  // would block both.
  const bool may_wait_;
  const bool held_;
};

// May be asked without the lock. Only the thread itself stores its own id, so the answer for the
// calling thread cannot change in between.
bool PresenceLock::holds_tick() const { return tick_owner_.load() == std::this_thread::get_id(); }

void PresenceLock::after_tick(bool may_wait, std::vector<core::NamedThread> replaced) noexcept {
  try {
    // Comes first: an attempt joined below could still depend on a watcher that has yet to be
    // stopped.
    reap_watchers();
    // The attempts the tick's new one replaced are joined here, within a
    // bound, unless this is a watcher's thread (which such an attempt may be
    // stopping); what is left is joined once it has ended, at a later tick.
    if (!replaced.empty()) {
      // One deadline for all replaced attempts together, so several slow ones do not add up.
      const auto deadline =
          std::chrono::steady_clock::now() + core::to_clock_duration(std::chrono::duration<double>(ATTEMPT_JOIN_SEC));
      std::vector<core::NamedThread> left;
      for (core::NamedThread& t : replaced) {
        if (!may_wait || t.tid() == core::current_tid() ||
            !t.join_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}))) {
          left.push_back(std::move(t));
        }
      }
      if (may_wait && !left.empty()) log().warning("presence_lock: an earlier lock attempt is still running");
      std::lock_guard lk(runner_mu_);
      // Put back in front, which keeps the newest attempt last.
      attempts_.insert(attempts_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    }
    // With the present time as the deadline this only collects threads that have already ended.
    join_attempts(std::chrono::steady_clock::now(), AttemptJoin::ended);
    // Reader reports that found the tick lock taken.
    while (reader_pending_.load()) {
      // Each round takes and releases the lock anew. tick_locked() clears the pending flag, so the
      // loop continues only if another report arrived meanwhile.
      TickHold again(*this, std::try_to_lock, may_wait);
      if (!again.held()) break;  // its holder runs them
      tick_locked();
    }
  } catch (...) {
    log().exception("presence_lock: tick follow-up failed");
  }
}

PresenceLock::WatchView PresenceLock::view() const {
  // Copies all fields in one go, so they belong to the same watch and can be used without the
  // lock.
  std::lock_guard lk(lock_);
  return WatchView{state_, mac_, session_id_, source_, expect_session_, armed_at_, armed_mono_, armed_elapsed_};
}

void PresenceLock::set_state(std::string_view state) {
  // The caller holds lock_. idle_ mirrors the state so that a tick can test it without taking the
  // lock.
  state_ = std::string(state);
  idle_ = state == IDLE;
}

void PresenceLock::bump(std::string_view key, int delta) {
  // The caller holds lock_. A counter does not fall below zero, whatever the delta.
  std::int64_t& v = stats_[std::string(key)];
  v = std::max<std::int64_t>(0, v + delta);
}

std::string PresenceLock::action() {
  try {
    // Read anew at each use, so a changed setting takes effect at the next tick. A missing value
    // is normalised like a null one, and a configuration that throws gives the default action.
    const std::optional<Json> v = in_.config ? in_.config() : std::nullopt;
    return normalize_action(v ? *v : Json());
  } catch (...) {
    return std::string(DEFAULT_ACTION);
  }
}

std::string PresenceLock::state() const {
  // Each getter locks for itself, so two calls in a row can see two different watches. Code that
  // needs fields that match uses view().
  std::lock_guard lk(lock_);
  return state_;
}
std::optional<std::string> PresenceLock::mac() const {
  std::lock_guard lk(lock_);
  return mac_;
}
std::optional<SessionId> PresenceLock::session_id() const {
  std::lock_guard lk(lock_);
  return session_id_;
}
std::optional<std::string> PresenceLock::source() const {
  std::lock_guard lk(lock_);
  return source_;
}
double PresenceLock::armed_at() const {
  std::lock_guard lk(lock_);
  return armed_at_;
}
std::optional<std::string> PresenceLock::last_reason() const {
  std::lock_guard lk(lock_);
  return last_reason_;
}
std::map<std::string, std::int64_t> PresenceLock::stats() const {
  std::lock_guard lk(lock_);
  return stats_;
}

namespace {

// int(ntstatus) == 0, as the logon screen reports success.
bool signed_in_ok(const Json& ntstatus) {
  // Asked first because is_number_integer() is also true for unsigned values.
  if (ntstatus.is_number_unsigned()) return ntstatus.get<std::uint64_t>() == 0;
  if (ntstatus.is_number_integer()) return ntstatus.get<std::int64_t>() == 0;
  if (ntstatus.is_number_float()) {
    const double d = ntstatus.get<double>();
    // The fraction is dropped as int() would do it, so 0.0 is a success and 1.5 is not. Infinity
    // and NaN are not successes.
    return std::isfinite(d) && std::trunc(d) == 0.0;
  }
  if (ntstatus.is_string()) {
    const std::optional<std::int64_t> v = core::pytext::parse_int(ntstatus.get_ref<const std::string&>());
    return v && *v == 0;
  }
  // Null, booleans, arrays and objects all count as a sign-in that did not succeed.
  return false;
}

}  // namespace

// Takes the logon screen's own verdict, which ranks above a session event. A refusal is
// remembered, a success without a badge is timed, and a success with a badge either confirms the
// watch armed from the session event or replaces whatever is armed.
void PresenceLock::note_logon(const Json& mac_in, const Json& ntstatus, const Json& corr) {
  const bool ok = signed_in_ok(ntstatus);
  // Done even while the action is off, so the refusal is known if the feature is turned on before
  // the session event arrives.
  if (!ok) remember_failed(corr);
  if (action() == ACTION_NONE) return;
  const std::string mac = norm_mac(mac_in);
  if (ok && mac.empty()) {
    std::lock_guard lk(lock_);
    // note_session_logon() arms nothing for NONBADGE_SIGNIN_HOLD_SEC after this moment.
    ok_nonbadge_mono_ = mono();
    return;
  }
  if (!ok) return;
  {
    std::lock_guard lk(lock_);
    // The same sign-in was already armed from its session event. Only the source changes: the
    // watch goes on in its present state, and "armed" is not counted twice.
    if (state_ != IDLE && source_ == SOURCE_SESSION && mac_ == mac) {
      source_ = std::string(SOURCE_LOGON_RESULT);
      bump("armed_from_session", -1);
      log().info("presence_lock: logon_result confirms the session arm on %s", mac);
      return;
    }
  }
  // Any other watch gives way. This happens before the new one is set up, so the old record cannot
  // be taken back later, and outside lock_, because the watcher's thread may need that lock to
  // finish.
  stop_watcher();
  forget();
  {
    std::lock_guard lk(lock_);
    source_ = std::string(SOURCE_LOGON_RESULT);
    expect_session_.reset();
    mac_ = mac;
    // Not known yet; the tick that finds the console unlocked fills it in.
    session_id_.reset();
    armed_at_ = wall();
    armed_mono_ = mono();
    armed_elapsed_ = 0.0;
    set_state(PENDING);
    acted_ = false;
    last_reason_.reset();
    bump("armed");
  }
  log().info("presence_lock: armed on %s (badge sign-in); waiting for the desktop", mac);
}

// Arms from a session event, and returns true only if this call did so. Unlike note_logon() it
// never replaces a watch, and it remembers which session must turn up on the console.
bool PresenceLock::note_session_logon(const Json& mac_in, std::optional<SessionId> session_id, const Json& corr,
                                      std::string_view source_in) {
  // An unknown source counts as SOURCE_SESSION, so the counter name built from it below is always
  // that of a known source.
  const std::string source(contains(SESSION_SOURCES, source_in) ? source_in : SOURCE_SESSION);
  if (action() == ACTION_NONE) return false;
  const std::string mac = norm_mac(mac_in);
  if (mac.empty() || !session_id) return false;
  const std::string key = norm_corr(corr);
  {
    std::lock_guard lk(lock_);
    // The screen has just reported a sign-in without a badge, so this event most likely belongs to
    // it and the badge named in it must not arm a watch.
    if (ok_nonbadge_mono_ && mono() - *ok_nonbadge_mono_ < NONBADGE_SIGNIN_HOLD_SEC) {
      log().info("presence_lock: not arming on %s from session %s -- a non-badge tile of ours just signed in", mac,
                 *session_id);
      return false;
    }
    // An empty key means the sign-in carried no correlation and cannot be matched to a refusal.
    if (!key.empty() && std::find(failed_corrs_.begin(), failed_corrs_.end(), key) != failed_corrs_.end()) {
      log().info("presence_lock: not arming on %s from session %s -- Windows refused that sign-in", mac, *session_id);
      return false;
    }
    if (state_ != IDLE) {
      if (mac_ != mac) {
        log().warning("presence_lock: session %s names badge %s but a watch on %s is already armed (%s) -- keeping it",
                      *session_id, mac, py(mac_), py(source_));
      }
      return false;
    }
    source_ = source;
    // tick_locked() starts the watch only when this very session is the unlocked console.
    expect_session_ = session_id;
    mac_ = mac;
    session_id_.reset();
    armed_at_ = wall();
    armed_mono_ = mono();
    armed_elapsed_ = 0.0;
    set_state(PENDING);
    acted_ = false;
    last_reason_.reset();
    bump("armed");
    bump("armed_from_" + source);
  }
  if (source == SOURCE_WINDOWS_FIDO) {
    log().info("presence_lock: armed on %s from session %s's sign-in with Windows' security-key tile", mac,
               *session_id);
  } else {
    log().info("presence_lock: armed on %s from session %s's badge sign-in (no logon_result yet)", mac, *session_id);
  }
  return true;
}

// Ends a watch that was armed from this session's event, and returns whether it did. Watches armed
// by the logon screen are left to the tick, which sees the console's state for itself.
bool PresenceLock::note_session_locked(std::optional<SessionId> session_id) {
  if (!session_id) return false;
  // Keeps ticks out between the check and the disarm. The watcher is then stopped when this hold
  // is released.
  TickHold tick(*this);
  bool ours = false;
  {
    std::lock_guard lk(lock_);
    // A pending watch knows only the session it expects, while a running one knows the session it
    // watches, so the id is compared with a different field in each state.
    ours = is_session_source(source_) && ((state_ == PENDING && expect_session_ == session_id) ||
                                          (state_ == WATCHING && session_id_ == session_id));
  }
  if (ours) {
    disarm(core::pytext::format(
        "session %s locked or signed off after a badge sign-in armed from its session event", *session_id));
  }
  return ours;
}

void PresenceLock::remember_failed(const Json& corr) {
  const std::string key = norm_corr(corr);
  if (key.empty()) return;
  std::lock_guard lk(lock_);
  // A repeated refusal keeps its place in the list; when the list overflows, the oldest entry goes
  // first.
  if (std::find(failed_corrs_.begin(), failed_corrs_.end(), key) != failed_corrs_.end()) return;
  failed_corrs_.push_back(key);
  while (failed_corrs_.size() > FAILED_VERDICT_MAX) failed_corrs_.erase(failed_corrs_.begin());
}

void PresenceLock::disarm(const std::string& why) {
  std::optional<std::string> was;
  {
    std::lock_guard lk(lock_);
    // A second call finds the watch idle and does nothing, so concurrent endings are logged once.
    if (state_ == IDLE) return;
    was = mac_;
    // last_reason_ is left as it is, so snapshot() can still show why the last watch acted.
    set_state(IDLE);
    mac_.reset();
    session_id_.reset();
    source_.reset();
    expect_session_.reset();
  }
  // Outside lock_, since stopping may wait for the watcher's thread. Clearing the saved record
  // keeps a restart from reviving an ended watch.
  stop_watcher();
  forget();
  log().info("presence_lock: disarmed (%s) -- was watching %s", why, py(was));
}

// Ends only the reader watcher. The armed state and the saved record stay, so the next run of the
// agent can take the watch back.
void PresenceLock::stop() { stop_watcher(); }

// Cancels all attempts started so far and waits until the deadline for them to stop calling the
// owner and to end. True means none is left running, apart from one that makes this call itself.
bool PresenceLock::cancel_attempts(std::chrono::steady_clock::time_point deadline) {
  // An owner stopping from inside an attempt of this lock does not wait for it.
  const bool own = t_attempt.lock == this;
  // The calling attempt is counted among those running, and among those in calls if it has got
  // that far. The wait below must allow for it or it would never be satisfied.
  const int own_calls = own && t_attempt.in_calls ? 1 : 0;
  bool quiet = false;
  {
    std::unique_lock lk(attempt_mu_);
    // Raised under attempt_mu_, the mutex under which an attempt enters its owner calls. An
    // attempt has therefore either been counted already or will see the new generation and make no
    // calls.
    attempt_gen_.fetch_add(1);
    quiet = attempt_cv_.wait_until(lk, deadline, [&] {
      return attempt_calls_ <= own_calls && attempts_running_ <= (own ? 1 : 0);
    });
  }
  // The counters also cover attempts started through run_async; this join is for the threads the
  // lock owns.
  const bool joined = join_attempts(deadline, AttemptJoin::all);
  if (!quiet || !joined) log().warning("presence_lock: a cancelled lock attempt is still running");
  return quiet && joined;
}

// Joins either all attempts or only those that have ended, and puts back what is left. The calling
// thread itself is put back without counting as a failure.
bool PresenceLock::join_attempts(std::chrono::steady_clock::time_point deadline, AttemptJoin which) {
  std::vector<core::NamedThread> threads;
  {
    std::lock_guard lk(runner_mu_);
    if (which == AttemptJoin::all) {
      threads.swap(attempts_);
    } else {
      for (std::size_t i = 0; i < attempts_.size();) {
        if (attempts_[i].is_alive()) {
          ++i;
          continue;
        }
        threads.push_back(std::move(attempts_[i]));
        // The next element moves to this index, so i is not advanced.
        attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  std::vector<core::NamedThread> left;
  bool all = true;
  for (core::NamedThread& t : threads) {
    if (t.tid() == core::current_tid()) {
      left.push_back(std::move(t));
      continue;
    }
    // Once the deadline has passed the wait is zero, so threads that have ended are still
    // collected.
    if (!t.join_for(std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}))) {
      left.push_back(std::move(t));
      all = false;
    }
  }
  std::lock_guard lk(runner_mu_);
  // Back before any attempt started meanwhile: the newest stays last.
  attempts_.insert(attempts_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
  return all;
}

// ---- Persistence ------------------------------------------------------------------------------------

void PresenceLock::persist() {
  // Saves the running watch so that a restarted agent can take it back. Without a store nothing is
  // kept.
  if (!in_.store) return;
  const WatchView w = view();
  const std::optional<SessionId>& sid = w.session_id;
  const std::optional<std::string>& mac = w.mac;
  const std::optional<std::string>& source = w.source;
  const double armed = w.armed_at;
  std::optional<std::int64_t> stamp;
  // The logon time ties the record to this one logon: a session number may be used again later,
  // but not with the same logon time.
  if (in_.logon_time && sid) stamp = safe([&] { return in_.logon_time(*sid); });
  if (!stamp) {
    log().info("presence_lock: logon time of session %s unknown -- this watch will not survive a restart", py(sid));
    // A watch that cannot be verified later is not saved, and an older record must not stay behind
    // in its place.
    forget();
    return;
  }
  Json record = Json::object();
  record["version"] = STORE_VERSION;
  record["mac"] = mac ? Json(*mac) : Json();
  record["session_id"] = *sid;
  record["logon_time"] = *stamp;
  record["source"] = source ? Json(*source) : Json();
  record["armed_at"] = armed;
  record["saved_at"] = wall();
  try {
    in_.store->save(record);
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: save failed");
  }
}

// A failure is logged and goes no further, as the watch in memory does not depend on the file.
void PresenceLock::forget() {
  if (!in_.store) return;
  try {
    in_.store->clear();
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: clear failed");
  }
}

void PresenceLock::restore(double now, const std::optional<std::string>& cstate, std::optional<SessionId> csid) {
  // The waiting time starts at the first try, not when the lock was created.
  if (!restore_since_mono_) restore_since_mono_ = now;
  std::optional<Json> rec;
  try {
    rec = in_.store->load();
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: load failed");
  }
  if (!rec || !rec->is_object()) {
    restore_pending_ = false;
    return;
  }
  // The console cannot be read yet. The restore stays pending and each tick tries again, until
  // RESTORE_WAIT_SEC have passed and the record is dropped.
  if (!cstate || !csid) {
    if (now - *restore_since_mono_ <= RESTORE_WAIT_SEC) return;
    restore_pending_ = false;
    forget();
    log().info("presence_lock: saved watch dropped -- the console could not be read");
    return;
  }
  // From here on there is an answer either way, so the restore is not tried again.
  restore_pending_ = false;
  const std::optional<SavedWatch> saved = usable_record(*rec);
  // Read separately so that the log can name the badge even if the record as a whole is refused.
  const std::string mac = norm_mac(rec->contains("mac") ? rec->at("mac") : Json());
  std::optional<std::string> why;
  // Each check must pass, and the first to fail supplies the reason: same session, unlocked now,
  // same logon time, and still signed in through our provider. An input that fails or is not set
  // counts as a failed check, so a doubtful record is not taken back.
  if (!saved) {
    why = "the saved record is not usable";
  } else if (*csid != saved->session_id) {
    why = core::pytext::format("the console is session %s, not %s", *csid, saved->session_id);
  } else if (*cstate != machine::UNLOCKED) {
    why = core::pytext::format("session %s is %s", saved->session_id, *cstate);
  } else if (!in_.logon_time ||
             safe([&] { return in_.logon_time(saved->session_id); }) != std::optional<std::int64_t>(saved->logon_time)) {
    why = core::pytext::format("session %s is a different logon now", saved->session_id);
  } else if (!in_.signed_in_by_us || !safe([&] { return in_.signed_in_by_us(saved->session_id); }).value_or(false)) {
    why = core::pytext::format("Windows no longer names our provider as session %s's logon provider",
                               saved->session_id);
  }
  if (why) {
    forget();
    log().info("presence_lock: not taking back the saved watch on %s -- %s", mac, *why);
    return;
  }
  // The saved arming time, when it reads as a usable number.
  double armed = 0.0;
  if (const Json* a = rec->contains("armed_at") ? &rec->at("armed_at") : nullptr) {
    if (a->is_number()) {
      armed = a->get<double>();
    } else if (a->is_string()) {
      armed = core::pytext::parse_float(a->get_ref<const std::string&>()).value_or(0.0);
    }
  }
  const double wall_now = wall();
  // Without a usable saved time the watch counts as armed now. Infinity, NaN and 0 are treated the
  // same way.
  if (!std::isfinite(armed) || armed == 0.0) armed = wall_now;
  std::string source(SOURCE_LOGON_RESULT);
  if (const Json* s = rec->contains("source") ? &rec->at("source") : nullptr; s && s->is_string() &&
                                                                             !s->get_ref<const std::string&>().empty()) {
    source = s->get<std::string>();
  }
  {
    std::lock_guard lk(lock_);
    set_state(WATCHING);
    mac_ = saved->mac;
    session_id_ = saved->session_id;
    source_ = source;
    expect_session_.reset();
    armed_at_ = armed;
    armed_mono_ = now;
    // The monotonic clock cannot be compared across runs, so the time before the restart is kept
    // as a fixed amount. Armed at wall time 1000 and taken back at 1600, it holds 600; a removal
    // 30 seconds later reports 630.
    armed_elapsed_ = wall_now - armed;  // the one wall-clock span: across the restart
    acted_ = false;
    last_reason_.reset();
    bump("restored");
  }
  log().warning("presence_lock: took back the watch on %s in console session %s after an agent restart", saved->mac,
                saved->session_id);
  // Called after lock_ is released, because the new watcher may report at once.
  start_watcher();
}

// ---- Watch ------------------------------------------------------------------------------------------

void PresenceLock::start_watcher() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(watcher_mu_);
    // Only set aside here: destroying it could wait for its thread, which may itself want
    // watcher_mu_.
    if (watcher_) retired_.push_back(Retired{std::move(watcher_)});  // never two at once
    reader_reason_.reset();
    // Reports carrying an older number are dropped by on_reader_change(), even if they are still
    // on their way.
    generation = ++watcher_gen_;
  }
  // Without a factory the watch relies on the badge's link alone.
  if (!in_.reader_watcher) return;
  try {
    // A weak share: the lock owns the watcher, so a full share in the callback would keep both
    // alive forever.
    std::weak_ptr<PresenceLock> weak = weak_from_this();
    std::unique_ptr<ReaderWatch> w = in_.reader_watcher([weak, generation](const std::optional<std::string>& reason) {
      if (auto self = weak.lock()) self->on_reader_change(generation, reason);
    });
    if (!w) throw std::runtime_error("the reader-watcher factory gave no watcher");
    ReaderWatch* raw = w.get();
    {
      // Stored before it is started, so a report made during the start can already end the watch
      // and retire its watcher.
      std::lock_guard lk(watcher_mu_);
      watcher_ = std::move(w);
    }
    raw->start();
  } catch (...) {
    log().exception("presence_lock: reader watcher did not start -- only slot 0 is watched");
    std::lock_guard lk(watcher_mu_);
    // The number moves on so that a watcher that got partly started is not heard.
    ++watcher_gen_;
    if (watcher_) retired_.push_back(Retired{std::move(watcher_)});
  }
}

void PresenceLock::stop_watcher() {
  {
    std::lock_guard lk(watcher_mu_);
    // Cleared along with the watcher, so removal() cannot act on the reason of a watch that has
    // ended.
    reader_reason_.reset();
    ++watcher_gen_;  // whatever it still reports is dropped
    if (watcher_) retired_.push_back(Retired{std::move(watcher_)});
  }
  // Its thread may be waiting to hand the tick a report: never stopped under
  // the tick lock, whose holder stops it once it lets go.
  if (!holds_tick()) reap_watchers();
}

// Stops and destroys the retired watchers. They are taken out of the list first, because both
// steps can wait for a thread that needs watcher_mu_.
void PresenceLock::reap_watchers() {
  std::vector<Retired> batch;
  {
    std::lock_guard lk(watcher_mu_);
    batch.swap(retired_);
  }
  std::vector<Retired> keep;
  for (Retired& r : batch) {
    // A watcher kept for a later round is not stopped a second time.
    if (!r.stopped) {
      r.stopped = true;
      try {
        r.watch->stop();
      } catch (...) {
        log().log_exception(kDebug, "presence_lock: reader watcher stop failed");
      }
    }
    // Its own thread cannot wait for it: another thread drops it later.
    if (r.watch->on_own_thread()) keep.push_back(std::move(r));
  }
  batch.clear();  // the stopped watchers go, outside watcher_mu_
  if (keep.empty()) return;
  std::lock_guard lk(watcher_mu_);
  for (Retired& r : keep) retired_.push_back(std::move(r));
}

// Runs on the watcher's thread. It records the reason for removal() to read and, if something is
// gone, runs a tick at once instead of leaving it to the next one.
void PresenceLock::on_reader_change(std::uint64_t generation, const std::optional<std::string>& reason) {
  // An empty text means the same as no reason.
  const std::optional<std::string> r = (reason && reason->empty()) ? std::nullopt : reason;
  bool changed = false;
  {
    std::lock_guard lk(watcher_mu_);
    if (generation != watcher_gen_) {
      // From a watcher already stopped (its stop may have timed out): not this watch's.
      log().debug("presence_lock: report of a stopped reader watcher dropped (%s)", py(r));
      return;
    }
    changed = r != reader_reason_;
    reader_reason_ = r;
  }
  if (changed) log().info("presence_lock: reader side %s", r ? *r : std::string("whole again"));
  // Readers that are whole again need no hurry; the next tick notices and resets the watch.
  if (!r) return;
  // Never waits for the tick lock: its holder may be stopping this very
  // watcher. A tick under way runs again for the report once it is done;
  // failing that, the next tick reads it.
  reader_pending_ = true;
  // The pending flag is set before this try. If the holder lets go in between, either this try
  // succeeds or the holder's after_tick() sees the flag, so the report is not lost.
  TickHold hold(*this, std::try_to_lock, false);
  if (hold.held()) tick_locked();
}

void PresenceLock::tick() {
  TickHold hold(*this);
  tick_locked();
}

// Anything but a clear answer counts as the bridge, so removal() names USB only when the transport
// input says so.
std::string PresenceLock::via() {
  if (!in_.transport) return std::string(VIA_BRIDGE);
  const std::string mac = this->mac().value_or("");
  const std::optional<std::string> r = safe([&] { return in_.transport(mac); });
  if (r && (*r == VIA_USB || *r == VIA_BRIDGE)) return *r;
  return std::string(VIA_BRIDGE);
}

// Decides whether the badge is gone, and how. The badge's link is asked first; only if it is on
// slot 0, or the link cannot be read, does the reader's last report decide. Nothing returned means
// present as far as can be told.
std::optional<PresenceLock::Removal> PresenceLock::removal() {
  const std::string mac = this->mac().value_or("");
  const std::optional<Json> linked = safe([&] { return in_.connected(); });
  if (linked && linked->is_object()) {
    bool on_slot0 = false;
    std::optional<std::string> where;
    for (const auto& [key, slot] : linked->items()) {
      // The keys are normalised like the watched address, so "aa-bb-cc" in the map matches
      // "AA:BB:CC".
      const std::string k = norm_mac(Json(key));
      if (slot.is_string() && slot.get_ref<const std::string&>() == SLOT_0 && k == mac) on_slot0 = true;
      // Remembers the first slot given for this badge. A null slot becomes an empty text and is
      // then treated as a lost link, not as a move.
      if (!where && k == mac) where = slot.is_null() ? std::string() : text_of(slot);
    }
    if (!on_slot0) {
      if (where && !where->empty()) {
        return Removal{std::string(TRIGGER_SLOT_MOVED), core::pytext::format("badge moved to the %s slot", *where)};
      }
      if (via() == VIA_USB) return Removal{std::string(TRIGGER_USB_UNPLUGGED), "badge unplugged from USB"};
      return Removal{std::string(TRIGGER_BRIDGE_LOST), "badge disconnected from the bridge"};
    }
  }
  std::optional<std::string> reader;
  {
    std::lock_guard lk(watcher_mu_);
    reader = reader_reason_;
  }
  if (!reader || reader->empty()) return std::nullopt;
  // Tests only the beginning of the text, which evaluate() writes for a card that was pulled;
  // every other reason counts as a lost reader.
  if (reader->rfind("card removed", 0) == 0) return Removal{std::string(TRIGGER_CARD_REMOVED), *reader};
  return Removal{std::string(TRIGGER_READER_REMOVED), *reader};
}

void PresenceLock::tick_locked() {
  // Cleared before anything is read: a report that arrives during this tick sets it again and
  // causes another run.
  reader_pending_ = false;  // this tick reads every report made so far
  // Idle with nothing to take back: whatever the action, there is nothing to do.
  if (idle_ && !restore_pending_) return;
  const std::string act = action();
  // Turning the feature off also drops the saved record, so turning it on again does not revive an
  // old watch.
  if (act == ACTION_NONE) {
    if (restore_pending_) {
      restore_pending_ = false;
      forget();
    }
    if (state() != IDLE) disarm("turned off");
    return;
  }
  // A fresh sign-in takes precedence over the saved watch.
  if (state() != IDLE) restore_pending_ = false;
  if (state() == IDLE && !restore_pending_) return;

  const double now = mono();
  // Read once, so every decision in this tick rests on the same view of the console.
  const std::optional<machine::ConsoleState> console = safe([&] { return in_.console(); });
  const std::optional<std::string> cstate = console ? console->state : std::nullopt;
  const std::optional<SessionId> csid = console ? std::optional<SessionId>(console->session_id) : std::nullopt;

  if (restore_pending_) {
    restore(now, cstate, csid);
    // Either nothing was taken back or the restore is still waiting for the console.
    if (state() == IDLE) return;
  }

  const WatchView w = view();
  const std::string& st = w.state;
  const std::optional<std::string>& src = w.source;
  const std::optional<std::string>& mac = w.mac;
  const std::optional<SessionId>& expect = w.expect_session;
  const double armed = w.armed_mono;
  const bool unlocked = cstate == machine::UNLOCKED;
  // An unreadable console is neither unlocked nor down. The branches below rely on that: it
  // neither starts nor ends a running watch.
  const bool down = cstate == machine::LOCKED || cstate == machine::SIGNED_OUT;

  if (st == PENDING && is_session_source(src)) {
    const double age = now - armed;
    if (unlocked && csid == expect) {
      // confirmed: the watch starts below
    } else if (age <= SESSION_ARM_SETTLE_SEC && (!cstate || cstate == machine::LOCKED) && (!csid || csid == expect)) {
      // Shortly after the event the console may still show the lock screen or not be readable; the
      // watch stays pending as long as no other session is seen.
      return;
    } else if (down || unlocked) {
      // The console gives a definite answer that does not fit: another session, or still locked
      // after the settling time.
      disarm(core::pytext::format("session %s is no longer the unlocked console (%s, session %s)", py(expect),
                                  py(cstate), py(csid)));
      return;
    } else if (age > SESSION_ARM_TIMEOUT_SEC) {
      disarm(core::pytext::format("could not confirm session %s on the console", py(expect)));
      return;
    } else {
      return;
    }
  }
  if (st == PENDING) {
    // A watch armed by the logon screen takes whichever session reaches the desktop, since the
    // screen's report does not name one.
    if (!(unlocked && csid)) {
      if (now - armed > ARM_TIMEOUT_SEC) disarm("the console never reached a desktop after the badge sign-in");
      return;
    }
    {
      std::lock_guard lk(lock_);
      set_state(WATCHING);
      session_id_ = csid;
    }
    log().info("presence_lock: watching %s on slot 0 in console session %s (action=%s)", py(mac), *csid, act);
    // Saved before the watcher starts. A report during the start may end the watch and clear the
    // record; saving afterwards would bring the record back.
    persist();
    start_watcher();
    if (state() != WATCHING) return;  // a report during the start ended it
  }

  if (down) {
    disarm(core::pytext::format("console is %s", *cstate));
    return;
  }
  const std::optional<SessionId> watched = session_id();
  // An unreadable session does not end the watch; only a different one does.
  if (csid && csid != watched) {
    disarm(core::pytext::format("console session changed %s -> %s", py(watched), *csid));
    return;
  }
  const std::optional<Removal> gone = removal();
  if (!gone) {
    bool was = false;
    {
      std::lock_guard lk(lock_);
      was = acted_;
      // The badge is present, so its next absence is a new one and may fire again.
      acted_ = false;
      last_reason_.reset();
    }
    if (was) log().info("presence_lock: %s back on slot 0", py(mac));
    return;
  }
  // The badge is gone but the console cannot be read. Nothing is marked as acted on, so a later
  // tick still fires.
  if (!unlocked) return;
  bool retry = false;
  {
    std::lock_guard lk(lock_);
    retry = acted_;
    if (acted_) {
      // Each absence fires once. Only the lock action repeats, and only when no attempt is running
      // and LOCK_RETRY_SEC have passed since the last one.
      if (!(act == ACTION_LOCK && !locking_ && now - acted_mono_ >= LOCK_RETRY_SEC)) return;
    } else {
      // A new absence may again report one failure to the event sink.
      fail_reported_ = false;
    }
    // Marked before firing, so a tick that follows at once does not start a second attempt.
    acted_ = true;
    acted_mono_ = now;
    last_reason_ = gone->reason;
  }
  fire(act, gone->reason, gone->trigger, retry);
}

// ---- Firing -------------------------------------------------------------------------------------------

void PresenceLock::notify(const std::string& kind, const Json& data) {
  if (!in_.emit) return;
  try {
    in_.emit(kind, Json(data));
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: emit failed");
  }
}

void PresenceLock::fire(const std::string& act, const std::string& reason, const std::string& trigger, bool) {
  const WatchView w = view();
  const std::optional<std::string>& mac = w.mac;
  const std::optional<SessionId>& sid = w.session_id;
  const std::optional<std::string>& source = w.source;
  const double armed = w.armed_at;
  Json detail = Json::object();
  detail["mac"] = mac ? Json(*mac) : Json();
  detail["session_id"] = sid ? Json(*sid) : Json();
  detail["reason"] = reason;
  detail["trigger"] = trigger;
  detail["transport"] = via();
  detail["source"] = source ? Json(*source) : Json();
  // Zero stands for an unknown arming time.
  if (armed == 0.0) {
    detail["since_sign_in_sec"] = nullptr;
  } else {
    // Whole seconds toward zero, never negative; a wild saved time saturates.
    const double since = std::trunc(mono() - w.armed_mono + w.armed_elapsed);
    // 12.9 seconds become 12. The test is written as !(since > 0) so that NaN also gives 0, and
    // the limit of 9.2e18 lies just below the largest 64-bit value, which keeps the cast in range.
    detail["since_sign_in_sec"] =
        !(since > 0) ? std::int64_t{0}
                     : (since >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(since));
  }

  if (act == ACTION_LOG) {
    {
      std::lock_guard lk(lock_);
      bump("would_lock");
    }
    log().warning("presence_lock: WOULD LOCK session %s -- %s: %s (action=log)", py(sid), py(mac), reason);
    notify("badge_absent_would_lock", detail);
    report_event(std::string(OUTCOME_WOULD_LOCK), detail);
    return;
  }
  // Holds back retries until the attempt has finished.
  locking_ = true;
  log().warning("presence_lock: LOCKING session %s -- %s: %s", py(sid), py(mac), reason);
  // Noted before the attempt starts, because the session's lock event can arrive before the
  // attempt returns and take_recent_lock() must find the detail by then.
  remember_lock(detail["session_id"], detail);
  // Stands for no session; lock_in_session() refuses negative ids.
  const SessionId target = sid.value_or(-1);
  try {
    // The attempt owns a share, so the lock cannot be destroyed while the attempt's body runs.
    std::shared_ptr<PresenceLock> self = shared_from_this();
    // Lets go of the lock before its thread ends: a last reference dropped
    // there goes while the thread still counts as running.
    std::function<void()> job = [self, target, detail, gen = attempt_gen_.load()]() mutable {
      self->attempt(target, detail, gen);
      self.reset();
    };
    if (in_.run_async) {
      in_.run_async(std::move(job));
    } else {
      core::NamedThread t("PresenceLock", std::move(job));
      std::lock_guard lk(runner_mu_);
      // The attempts before it are joined by this tick once it has let go of
      // the tick lock, never under it (one may be waiting for that lock).
      for (core::NamedThread& a : attempts_) replaced_attempts_.push_back(std::move(a));
      attempts_.clear();
      attempts_.push_back(std::move(t));
    }
  } catch (...) {
    // The attempt never started: nothing is in flight and nothing was locked.
    log().exception("presence_lock: could not start the lock attempt");
    // Without this reset no retry would ever be allowed.
    locking_ = false;
    Json failed = detail;
    failed["ok"] = false;
    attempt_failed(target, std::move(failed));
  }
}

void PresenceLock::attempt(SessionId sid, Json detail, std::uint64_t generation) {
  {
    std::lock_guard lk(attempt_mu_);
    // Counted here for cancel_attempts(), which also has to wait for attempts that run_async
    // started on threads the lock does not own.
    ++attempts_running_;
  }
  // Counted out, and the thread's attempt scope restored, on every way out.
  struct Leave {
    PresenceLock& lock;
    // Restored at the end, which matters when run_async runs the job directly on a thread that is
    // already inside another attempt.
    AttemptScope outer;
    ~Leave() {
      // Read before the scope is overwritten on the next line; otherwise the call counter would
      // not be lowered.
      const bool in_calls = t_attempt.in_calls;
      t_attempt = outer;
      std::lock_guard lk(lock.attempt_mu_);
      --lock.attempts_running_;
      if (in_calls) --lock.attempt_calls_;
      lock.attempt_cv_.notify_all();
    }
  } leave{*this, t_attempt};
  t_attempt = AttemptScope{this, &attempt_gen_, generation, false};
  if (attempt_cancelled()) {
    locking_ = false;
    log().info("presence_lock: lock attempt on session %s cancelled before it began", sid);
    return;
  }
  bool ok = false;
  try {
    // A locker that is not set or throws counts as a failed lock.
    ok = in_.locker && in_.locker(sid);
  } catch (...) {
    log().exception("presence_lock: locker raised");
  }
  locking_ = false;
  {
    // From here on the attempt calls its owner (emit, reader watcher,
    // store): only while not cancelled, and counted for cancel_attempts.
    std::lock_guard lk(attempt_mu_);
    // Tested under the mutex that cancel_attempts() uses to raise the generation, so no owner call
    // can begin after a cancel has seen the attempts quiet.
    if (attempt_gen_.load() == generation) {
      ++attempt_calls_;
      t_attempt.in_calls = true;
    }
  }
  if (!t_attempt.in_calls) {
    log().info("presence_lock: lock attempt on session %s cancelled -- its outcome (%s) is not acted on", sid,
               ok ? "locked" : "not locked");
    return;
  }
  detail["ok"] = ok;
  if (!ok) {
    attempt_failed(sid, std::move(detail));
    return;
  }
  {
    std::lock_guard lk(lock_);
    bump("locked");
  }
  // The watch ends with the successful lock; the next sign-in arms a new one. It is ended before
  // the reports go out, so their receivers already see it idle.
  disarm("locked the console");
  report_event(std::string(OUTCOME_LOCKED), detail);
  notify("badge_absent_locked", detail);
}

void PresenceLock::attempt_failed(SessionId sid, Json detail) {
  // Nothing was locked, so a later lock of this session must not be explained by this attempt.
  forget_lock(detail["session_id"]);
  {
    std::lock_guard lk(lock_);
    bump("lock_failed");
  }
  log().error("presence_lock: could not lock session %s -- retrying in %.0fs", sid, LOCK_RETRY_SEC);
  // The event sink hears of the first failure of an absence only, while notify() passes on every
  // one.
  if (!fail_reported_.exchange(true)) report_event(std::string(OUTCOME_LOCK_FAILED), detail);
  notify("badge_absent_lock_failed", detail);
}

Json PresenceLock::snapshot() {
  const std::string act = action();
  // Stays null while no watcher runs or its baseline has not been formed; an empty object means
  // that no reader is watched.
  Json readers;
  {
    std::lock_guard lk(watcher_mu_);
    if (watcher_) {
      if (std::optional<Baseline> b = watcher_->baseline()) {
        readers = Json::object();
        for (const auto& [name, present] : *b) readers[name] = present;
      }
    }
  }
  // Taken only after watcher_mu_ has been released, so the two are not held together here.
  std::lock_guard lk(lock_);
  Json out = Json::object();
  out["state"] = state_;
  out["mac"] = mac_ ? Json(*mac_) : Json();
  out["session_id"] = session_id_ ? Json(*session_id_) : Json();
  out["action"] = act;
  out["source"] = source_ ? Json(*source_) : Json();
  out["readers"] = readers;
  out["last_reason"] = last_reason_ ? Json(*last_reason_) : Json();
  Json stats = Json::object();
  for (std::string_view k : STAT_KEYS) stats[std::string(k)] = stats_.at(std::string(k));
  out["stats"] = stats;
  return out;
}

// ---- Console locker ------------------------------------------------------------------------------------

bool lock_in_session(SessionId session_id, platform::sessions::SessionApi& api) {
  // Checked before the cast below, which would otherwise turn 4294967297 into session 1.
  if (session_id < 0 || session_id > std::numeric_limits<std::uint32_t>::max()) {
    log().warning("presence_lock: WTSQueryUserToken(%s) failed: %d", session_id, EINVAL);
    return false;
  }
  const auto sid = static_cast<std::uint32_t>(session_id);
  const platform::sessions::SessionQuery q = api.query_session(sid);
  // A session without a user has nobody to lock out, and is reported like a failed query.
  if (!q.ok() || q.info.user_name.empty()) {
    log().warning("presence_lock: WTSQueryUserToken(%s) failed: %d", session_id, q.ok() ? ENOENT : q.error);
    return false;
  }
  if (const int err = api.lock_session(sid); err != 0) {
    log().warning("presence_lock: CreateProcessAsUser failed: %d", err);
    return false;
  }
  // The request was accepted. Whether the session really locked is for make_console_locker() to
  // confirm.
  return true;
}

bool disconnect_session(SessionId session_id) {
  // A seat switch would leave the session unlocked one VT switch away and
  // terminating it destroys the user's work: there is no safe disconnect.
  log().warning("presence_lock: WTSDisconnectSession(%s) failed: %d", session_id, ERROR_NOT_SUPPORTED);
  // As the default fallback of make_console_locker(), this makes an unconfirmed lock end as
  // failed, and the presence lock then tries again.
  return false;
}

Locker make_console_locker(std::function<std::optional<machine::ConsoleState>()> console, double confirm_sec,
                           std::function<bool(SessionId)> lock, std::function<bool(SessionId)> disconnect,
                           std::function<void(double)> sleep, const core::Clock* clock) {
  if (!lock) lock = [](SessionId sid) { return lock_in_session(sid); };
  if (!disconnect) disconnect = disconnect_session;
  if (!sleep) sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  // Only the pointer is kept, so a clock passed in has to outlive the locker.
  const core::Clock* c = clock ? clock : &core::system_clock();
  return [=](std::optional<SessionId> session_id) -> bool {
    if (!session_id) return false;
    const SessionId sid = *session_id;
    // A different session on the console counts as down, because the watched one is no longer in
    // front. An unreadable console does not count as a confirmation.
    auto is_down = [&] {
      const std::optional<machine::ConsoleState> rec = console();
      if (!rec) return false;
      if (static_cast<SessionId>(rec->session_id) != sid) return true;
      return rec->state == machine::LOCKED || rec->state == machine::SIGNED_OUT;
    };
    auto wait = [&] {
      const auto deadline = c->monotonic() + core::to_clock_duration(std::chrono::duration<double>(confirm_sec));
      while (c->monotonic() < deadline) {
        // The console is checked before the cancel, so a lock that took effect is still reported
        // as such.
        if (is_down()) return true;
        if (attempt_cancelled()) return false;
        sleep(CONFIRM_POLL_SEC);
      }
      // One last look after the deadline; with a confirm time of 0 it is the only one.
      return is_down();
    };
    try {
      // A refused request skips the wait and goes straight on to the fallback.
      if (lock(sid) && wait()) {
        log().warning("presence_lock: console session %d locked", sid);
        return true;
      }
    } catch (...) {
      log().exception("presence_lock: in-session lock raised");
    }
    // A cancelled attempt must not go on to the fallback.
    if (attempt_cancelled()) {
      log().info("presence_lock: lock of session %d not confirmed -- the attempt was cancelled", sid);
      return false;
    }
    log().warning("presence_lock: in-session lock not confirmed -- disconnecting session %d instead", sid);
    try {
      return disconnect(sid) && wait();
    } catch (...) {
      log().exception("presence_lock: disconnect raised");
      return false;
    }
  };
}

// ---- Process-wide registry ----------------------------------------------------------------------------

namespace {

struct Registry {
  std::mutex mu;  // guards everything below; no callable is called while held
  SessionSink sink;
  std::shared_ptr<PresenceLock> sink_lock;
  std::uint64_t sink_token = 0;
  // Starts at 1, since token 0 means that no sink is set.
  std::uint64_t next_token = 1;
  std::vector<std::shared_ptr<PresenceLock>> extra;
  EventSink event_sink;
  // Session key to the time and detail of a lock this module started. take_recent_lock() removes
  // an entry as it reads it.
  std::map<std::string, std::pair<double, Json>> recent;
};

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends
  return *r;
}

// Null selects the system clock. A clock set here has to stay alive until it is replaced.
std::atomic<const core::Clock*> g_clock{nullptr};

double registry_now() {
  const core::Clock* c = g_clock.load();
  return std::chrono::duration<double>((c ? *c : core::system_clock()).monotonic().time_since_epoch()).count();
}

std::string session_key(const Json& session_id) {
  // The number 7 and the text "7" give the same key, so an event may name its session either way.
  if (const std::optional<SessionId> n = int_of(session_id)) return std::to_string(*n);
  return text_of(session_id);
}

}  // namespace

void set_clock(const core::Clock* clock) { g_clock.store(clock); }

// Replaces any earlier sink and returns a token for clear_session_sink(). An empty sink clears the
// entry, drops the lock passed with it and returns 0.
std::uint64_t set_session_sink(SessionSink sink, std::shared_ptr<PresenceLock> lock) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.sink = std::move(sink);
  r.sink_lock = r.sink ? std::move(lock) : nullptr;
  r.sink_token = r.sink ? r.next_token++ : 0;
  return r.sink_token;
}

void clear_session_sink(std::optional<std::uint64_t> only_if) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // With a token only that sink is removed, so an owner that shuts down late does not take away
  // its successor's.
  if (only_if && r.sink_token != *only_if) return;
  r.sink = nullptr;
  r.sink_lock = nullptr;
  r.sink_token = 0;
}

void register_lock(const std::shared_ptr<PresenceLock>& lock) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // Null is ignored and a lock is entered once. The entry is a full share, so a registered lock
  // lives until it is unregistered.
  if (lock && std::find(r.extra.begin(), r.extra.end(), lock) == r.extra.end()) r.extra.push_back(lock);
}

void unregister_lock(const std::shared_ptr<PresenceLock>& lock) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  if (auto it = std::find(r.extra.begin(), r.extra.end(), lock); it != r.extra.end()) r.extra.erase(it);
}

void set_event_sink(EventSink sink) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.event_sink = std::move(sink);
}

// The sink is copied under the mutex and called after it is released, so it may use the registry
// itself. Its exceptions are logged and go no further.
void report_event(const std::string& outcome, const Json& detail) {
  EventSink sink;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    sink = r.event_sink;
  }
  if (!sink) return;
  try {
    sink(outcome, Json(detail));
  } catch (...) {
    log().log_exception(kDebug, "presence_lock: event sink failed");
  }
}

void remember_lock(const Json& session_id, const Json& detail) {
  if (session_id.is_null()) return;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  const double now = registry_now();
  // Old entries are dropped whenever a new one is added, which keeps the map from growing with
  // sessions that never report back.
  std::erase_if(r.recent, [&](const auto& kv) { return now - kv.second.first > LOCK_TAG_SEC; });
  r.recent[session_key(session_id)] = {now, detail};
}

void forget_lock(const Json& session_id) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.recent.erase(session_key(session_id));
}

// Hands out the detail of a recent lock once, so a second lock of the same session is not
// explained by the first attempt.
Json take_recent_lock(const Json& session_id, double max_age) {
  if (session_id.is_null()) return nullptr;
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.recent.find(session_key(session_id));
  if (it == r.recent.end()) return nullptr;
  // Moved out before the erase, which destroys the entry.
  auto [when, detail] = std::move(it->second);
  r.recent.erase(it);
  // An entry that is too old has been removed all the same.
  if (registry_now() - when > max_age) return nullptr;
  return detail;
}

// Renames and selects fields for sending: "mac" becomes "badge_mac" and the source becomes
// "armed_by". Null fields are left out, and session_id and ok are not passed on.
Json wire_detail(const Json& detail) {
  Json out = Json::object();
  if (!detail.is_object()) return out;
  auto field = [&](const char* key) { return detail.contains(key) ? detail.at(key) : Json(); };
  auto put = [&](const char* key, const Json& v) {
    if (!v.is_null()) out[key] = v;
  };
  put("trigger", field("trigger"));
  put("reason", field("reason"));
  put("badge_mac", field("mac"));
  put("transport", field("transport"));
  const Json source = field("source");
  if (source.is_string()) {
    if (std::optional<std::string> by = armed_by(source.get_ref<const std::string&>())) out["armed_by"] = *by;
  }
  put("since_sign_in_sec", field("since_sign_in_sec"));
  return out;
}

// Tells every known lock that the session locked or ended, and returns whether any of them gave up
// its watch for it.
bool note_session_end(const Json& session_id) {
  std::vector<std::shared_ptr<PresenceLock>> locks;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    // A copy, because note_session_locked() may wait for a tick and must not do so with the
    // registry's mutex held.
    locks = r.extra;
    if (r.sink && r.sink_lock) locks.insert(locks.begin(), r.sink_lock);
  }
  // An id that is not an integer becomes none, which every lock answers with false.
  const std::optional<SessionId> sid = int_of(session_id);
  bool result = false;
  for (const auto& lock : locks) {
    try {
      // The loop does not stop at the first hit; each lock has to hear of the event.
      if (lock->note_session_locked(sid)) result = true;
    } catch (...) {
      log().exception("presence_lock: session end failed");
    }
  }
  return result;
}

// Arms a watch from a session's sign-in data. Several conditions must hold: a badge method, a
// ceremony begun at our logon tile, a badge address, and no conflict over who signed in. The sink
// has the last word, and its answer is returned.
bool note_session_badge_logon(const Json& session_id, const Json& auth_info, const Json& session_info) {
  try {
    if (!auth_info.is_object()) return false;
    auto field = [&](const char* key) { return auth_info.contains(key) ? auth_info.at(key) : Json(); };
    const Json method = field("auth_method");
    if (!method.is_string() || !contains(BADGE_METHODS, method.get_ref<const std::string&>())) return false;
    if (field("initiator") != INITIATOR_CP_CEREMONY) return false;
    const Json mac = field("cp_badge_mac");
    if (mac.is_null() || (mac.is_string() && mac.get_ref<const std::string&>().empty())) return false;
    // Null and "" both become empty, which the comparison below reads as unknown.
    auto sid_text = [](const Json& v) {
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::string();
      return core::pytext::upper(core::pytext::strip(text_of(v)));
    };
    const std::string ceremony_sid = sid_text(field("cp_subject_sid"));
    const std::string session_sid =
        session_info.is_object() && session_info.contains("Sid") ? sid_text(session_info.at("Sid")) : std::string();
    // Only two known and different identities stop the arming; if either is missing, the other is
    // not held against it.
    if (!ceremony_sid.empty() && !session_sid.empty() && ceremony_sid != session_sid) {
      log().info("presence_lock: session %s is %s but the ceremony signed in %s -- not arming", PyValue(session_id),
                 session_sid, ceremony_sid);
      return false;
    }
    SessionSink sink;
    {
      Registry& r = registry();
      std::lock_guard lk(r.mu);
      sink = r.sink;
    }
    // Called outside the mutex, as in report_event(). With no sink set, nobody could arm a watch.
    if (!sink) return false;
    return sink(mac, session_id, field("transaction_id"), method.get<std::string>());
  } catch (...) {
    log().exception("presence_lock: session arm failed");
    return false;
  }
}

}  // namespace talvenor::logon::cp_presence_lock
