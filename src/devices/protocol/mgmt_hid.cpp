/*
 * Talks to a bridge device over a pair of HID connections with framed requests and answers, and
 * keeps cached copies of its advertisements, routes and badge information. A session owns one sid:
 * its call() sends a request in fragments through the client's locked write, while a single reader
 * thread decodes incoming reports and puts each frame in the inbox of the session with that sid,
 * where call() picks answers by op. A puller thread with its own session copies the device's
 * advertisement ring into a cache that subscriptions read by cursor. Sessions, subscriptions and
 * both threads share one MgmtClientState, whose table of open sessions points back at it, so
 * close() has to run to break that cycle; the destructor calls it.
 */
#include "devices/protocol/mgmt_hid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <typeinfo>
#include <utility>

#include "core/bytes.h"
#include "core/pytext.h"

namespace talvenor::devices {

namespace pytext = core::pytext;

namespace {

using detail::LOG_DEBUG;
using detail::LOG_ERROR;
using detail::LOG_INFO;
using detail::LOG_WARNING;

bool log_on(int level) { return detail::mgmt_log_enabled(MGMT_HID_LOGGER_NAME, level); }

template <class... Args>
void log_at(int level, std::string_view fmt, Args&&... args) {
  // Tested before formatting, so a message at a level that is switched off costs no string
  // building.
  if (!log_on(level)) return;
  detail::mgmt_log(MGMT_HID_LOGGER_NAME, level, pytext::format(fmt, std::forward<Args>(args)...));
}

// Same as log_at except for the final true, which adds the trace of the exception being handled,
// so it belongs inside a catch block.
template <class... Args>
void log_exc(int level, std::string_view fmt, Args&&... args) {
  if (!log_on(level)) return;
  detail::mgmt_log(MGMT_HID_LOGGER_NAME, level, pytext::format(fmt, std::forward<Args>(args)...),
                   true);
}

std::string hex2(std::int64_t v) { return pytext::format("%02x", v); }

std::chrono::steady_clock::duration seconds_to_duration(double s) {
  // Written as a negated test so that NaN gives zero as well, along with zero and negative values.
  // A wait of zero length then tests its condition once and returns.
  if (!(s > 0)) return std::chrono::steady_clock::duration::zero();
  // The cap keeps the conversion in range: 1e9 s is 1e18 ns, below the 9.2e18 limit of a 64-bit
  // nanosecond count, with room left to add the current time for a deadline.
  if (s > 1e9) s = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

// Low byte first: 0x1234 becomes 34 12. A value outside 0..0xFFFF throws rather than being cut,
// because a cut route id would address another route.
std::string le16(std::int64_t v) {
  if (v < 0 || v > 0xFFFF) throw std::out_of_range("value does not fit 16 bits: " + std::to_string(v));
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

namespace {
// Builds the text before the object exists, since the base class needs it in the constructor's
// initialiser list. A status without a known name shows as "?", and its number is still in the
// text.
std::string status_error_text(int status, int op) {
  const auto name = status_name(status);
  return "mgmt-hid op=0x" + hex2(op) + " failed: status=0x" + hex2(status) + " (" +
         std::string(name ? *name : "?") + ")";
}
}  // namespace

MgmtHidStatusError::MgmtHidStatusError(int status, int op)
    : MgmtHidError(status_error_text(status, op)), status_(status), op_(op) {}

// Tells a device that has gone from an error that may pass. The former marks the client failed;
// the latter is retried by the reader and the puller. Exceptions other than OsError, such as
// timeouts and protocol errors, count as not gone.
bool is_hid_dead_error(const std::exception& e) noexcept {
  const auto* os = dynamic_cast<const platform::OsError*>(&e);
  return os != nullptr && os->device_gone();
}

// ---------------------------------------------------------------------------
// Client: construction, writer, reader
// ---------------------------------------------------------------------------

namespace {
const core::Clock& pick_clock(const MgmtHidClientOptions& o) {
  return o.clock ? *o.clock : core::system_clock();
}

// Runs in the middle of the state's initialiser list, after both connections have been moved in. A
// throw there means the client's close() never runs, so the connections are closed here before the
// exception leaves. The size must be at least HDR_SIZE + 1, which also lets close() write header
// bytes without a range test.
std::int64_t checked_report_size(std::int64_t size,
                                 std::unique_ptr<platform::hid::ReportConnection>& a,
                                 std::unique_ptr<platform::hid::ReportConnection>& b) {
  auto close_both = [&] {
    if (a) a->close();
    if (b) b->close();
  };
  if (!a || !b) {
    close_both();
    throw std::invalid_argument("management client needs a write and a read connection");
  }
  if (size <= static_cast<std::int64_t>(HDR_SIZE)) {
    close_both();
    throw std::invalid_argument("out_report_size must exceed the 8-byte header, got " +
                                std::to_string(size));
  }
  return size;
}

[[noreturn]] void throw_client_closed() { throw MgmtHidError("management client is closed"); }
}  // namespace

namespace detail {

// Everything a client's sessions, subscriptions and threads use. The client holds it
// by shared pointer and so do they: none of them reaches the client object itself,
// so none is left with a dangling reference when the client goes first.
class MgmtClientState {
 public:
  // Members are initialised in the order they are declared, not in the order of this list. wake_
  // and own_sleeper_ must stay ahead of sleeper_, which may point at own_sleeper_, and both
  // connections ahead of out_report_size_, whose check looks at them.
  MgmtClientState(std::unique_ptr<platform::hid::ReportConnection> write_conn,
                  std::unique_ptr<platform::hid::ReportConnection> read_conn, std::int64_t out_report_size,
                  std::string reader_name, const MgmtHidClientOptions& options)
      : clock_(pick_clock(options)),
        wake_(clock_),
        sleeper_(options.sleeper ? options.sleeper : &own_sleeper_),
        conn_(std::move(write_conn)),
        read_conn_(std::move(read_conn)),
        out_report_size_(checked_report_size(out_report_size, conn_, read_conn_)),
        reader_name_(std::move(reader_name)),
        session_lease_(options.session_lease) {
    // Sids run from 1 to MAX_SESSIONS; 0 is not given to a session.
    for (int sid = 1; sid <= MAX_SESSIONS; ++sid) free_sids_.insert(sid);
  }

  double monotonic_s() const {
    return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
  }
  // Sleeps on the stop signal rather than the thread, so close() can end the pause early.
  bool pause(double seconds) { return wake_.wait_for(seconds_to_duration(seconds)); }
  bool closed() const noexcept { return closed_.load(); }

  void write(std::string_view packet);
  void mark_device_gone(const char* fmt, const std::exception& e, bool stop_puller);
  void handle_read_error(const platform::OsError& e, bool& dead);
  void reader_loop(std::stop_token stop);

  std::shared_ptr<MgmtSession> open_session(const std::shared_ptr<MgmtClientState>& self);
  void release_sid(int sid, const MgmtSession* holder);
  // Wakes every session's wait: after close they fail with the closed error.
  void wake_sessions();

  // Opens the puller's session and reads the ring's head; adv_lock_ held. The session
  // is the puller thread's own.
  std::shared_ptr<MgmtSession> prepare_adv_puller_locked(const std::shared_ptr<MgmtClientState>& self);
  void adv_puller_loop(const std::shared_ptr<MgmtSession>& session);
  void adv_puller_body(const std::shared_ptr<MgmtSession>& session);
  void unregister_adv_subscription(const AdvSubscription* sub);
  // Reports the device sent unasked, counted by the reader.
  std::uint64_t announcements() const {
    std::lock_guard lock(announce_mu_);
    return announcements_;
  }
  // The count changes under the lock that the puller's wait tests it with, so a report arriving
  // between that test and the sleep is not lost. The notification comes after the unlock so that
  // the woken thread does not run straight into a held mutex.
  void count_announcement() {
    {
      std::lock_guard lock(announce_mu_);
      ++announcements_;
    }
    announce_cv_.notify_all();
  }
  // Wakes the puller's wait: a flag it waits on changed.
  void wake_puller() {
    { std::lock_guard lock(announce_mu_); }
    // The flags are atomics set outside the lock. Passing through the mutex first makes sure a
    // waiter that tested them before the change is already asleep when this wake comes; without
    // that it could sleep on with no timer to rescue it.
    announce_cv_.notify_all();
  }
  // Two flags because either can end the puller: adv_puller_stop_ concerns it alone, while stop_
  // ends the whole client, for example after a write found the device gone.
  bool puller_should_end() const { return adv_puller_stop_.load() || stop_.load(); }
  // Until the device announces something after `seen`, or a stop; no timer.
  void wait_for_announcement(std::uint64_t seen);
  // While paused, until resumed or a stop.
  void wait_while_paused();
  std::pair<std::vector<AdvCacheEntry>, std::int64_t> adv_drain(std::int64_t from_cursor) const;
  void tunnel_sleep_for(double seconds) {
    if (seconds > 0) sleeper_->sleep_for(seconds_to_duration(seconds));
  }

  // `clock_` and an outside `sleeper_` belong to the client's owner (MgmtHidClientOptions).
  const core::Clock& clock_;
  core::StopSignal wake_;  // requested by close: cuts the threads' pauses short
  core::SignalSleeper own_sleeper_{wake_};
  core::Sleeper* sleeper_;

  std::unique_ptr<platform::hid::ReportConnection> conn_;
  std::unique_ptr<platform::hid::ReportConnection> read_conn_;
  // Full length of an outgoing report, header included; fixed for the client's life, so it is read
  // without a lock.
  const std::int64_t out_report_size_;
  const std::string reader_name_;
  std::mutex write_lock_;  // one report at a time on conn_

  // Machine-wide hold of a sid among the node's clients (MgmtHidClientOptions).
  const std::function<std::shared_ptr<void>(int sid)> session_lease_;

  mutable std::mutex sid_lock_;  // guards free_sids_, sessions_, leases_
  std::set<int> free_sids_;
  // The open sessions (each holds this state: close() empties the table).
  std::map<int, std::shared_ptr<MgmtSession>> sessions_;
  // The lease of each open session's sid, when the client takes leases.
  std::map<int, std::shared_ptr<void>> leases_;

  // stop_ ends the threads, hid_failed_ tells the owner to rebuild the client, and closed_ makes
  // calls fail. A lost device sets the first two but not closed_, so close() still has its work to
  // do afterwards.
  std::atomic<bool> stop_{false};
  std::atomic<bool> hid_failed_{false};
  std::atomic<bool> reader_started_{false};
  std::atomic<bool> closed_{false};
  // Shared by the client's sessions, so request ids of parallel tunnel calls differ until the
  // 16-bit count wraps.
  std::atomic<std::uint32_t> tunnel_req_id_{0};

  // Read-error reporting of the reader (reader thread only).
  std::int64_t read_errors_unreported_ = 0;
  // Time of the last logged read error; empty while reads succeed, which makes the next error
  // count as a first one.
  std::optional<double> read_error_logged_at_;

  mutable std::mutex adv_lock_;  // guards the advertisement state below
  // Plain pointers, not owned: a subscription takes itself out in close(), which its destructor
  // also calls.
  std::vector<AdvSubscription*> adv_subscribers_;
  // Entries in ascending seq order, which adv_drain's binary search depends on. A ring restart
  // empties it, because numbering then begins again and old entries would break the order.
  std::deque<AdvCacheEntry> adv_cache_;
  std::int64_t adv_cache_dropped_ = 0;
  std::atomic<bool> adv_puller_started_{false};
  std::atomic<bool> adv_puller_stop_{false};
  std::atomic<bool> adv_puller_paused_{false};
  // The next seq to ask the bridge for, and also the starting point of a new subscription.
  std::atomic<std::int64_t> adv_bridge_cursor_{0};
  // Goes up by one at each ring restart. A subscription that holds an older value knows its cursor
  // belongs to the previous numbering.
  std::atomic<std::int64_t> adv_epoch_{0};
  // Monotonic seconds of the puller's last sign of progress; 0.0 means there has been none yet.
  std::atomic<double> adv_puller_last_ok_{0.0};
  std::atomic<bool> adv_puller_waiting_{false};  // idle: up to date, waiting for the device

  // The puller waits here, not on a timer: the reader counts each report the device sent
  // unasked (a push frame, or a report that is no version 2 frame, such as an
  // advertisement stream packet), and flags that end or resume the puller wake it.
  mutable std::mutex announce_mu_;  // guards announcements_; pairs with announce_cv_
  std::condition_variable announce_cv_;
  std::uint64_t announcements_ = 0;

  // One fetched route list with its time and the number of seconds it may be served. The list is
  // shared and constant, so callers can keep reading it after the snapshot has been replaced.
  struct RouteSnapshot {
    double fetched_at = 0.0;
    RouteList routes;
    double lifetime = 0.0;
  };
  mutable std::mutex route_lock_;  // guards routes_cache_, routes_prev_connected_
  std::optional<RouteSnapshot> routes_cache_;
  // The connected macs of the last fetch. It survives invalidate_caches, so the next fetch can
  // still tell whether the set has changed.
  std::optional<std::set<std::string>> routes_prev_connected_;
  std::mutex talvinfo_lock_;  // guards talvinfo_cache_; taken before route_lock_
  // Keyed by mac: the time of the query and its answer. An empty answer is stored too, so a badge
  // that gave none is not asked again on each call.
  std::map<std::string, std::pair<double, std::optional<std::string>>> talvinfo_cache_;
};

}  // namespace detail

using detail::MgmtClientState;

MgmtHidClient::MgmtHidClient(std::unique_ptr<platform::hid::ReportConnection> write_conn,
                             std::unique_ptr<platform::hid::ReportConnection> read_conn,
                             std::int64_t out_report_size, std::string reader_name,
                             MgmtHidClientOptions options)
    : state_(std::make_shared<MgmtClientState>(std::move(write_conn), std::move(read_conn), out_report_size,
                                               std::move(reader_name), options)) {
  start_reader();
}

// Waits up to one second for the reader to report itself running, so that a request sent right
// after construction normally finds it there. If the second runs out, construction goes on
// regardless. The thread captures the shared state, not this object. The wait uses the real steady
// clock, since an injected clock might not advance.
void MgmtHidClient::start_reader() {
  reader_ = core::NamedThread(state_->reader_name_,
                              [state = state_](std::stop_token st) { state->reader_loop(st); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!state_->reader_started_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

MgmtHidClient::~MgmtHidClient() {
  close();
  // A thread that outlived close's bounds ends now that the connections are closed. One
  // still running after this bound is let go: it holds only the shared state, which
  // lives until it ends.
  reader_.request_stop();
  for (core::NamedThread* t : {&reader_, &adv_puller_thread_}) {
    if (t->joinable() && !t->join_for(DESTRUCTOR_JOIN_BOUND)) {
      log_at(LOG_ERROR, "%s still running %d ms after close; letting it go", t->name(),
             static_cast<std::int64_t>(DESTRUCTOR_JOIN_BOUND.count()));
      t->detach();
    }
  }
}

std::int64_t MgmtHidClient::out_report_size() const noexcept { return state_->out_report_size_; }
const std::string& MgmtHidClient::reader_name() const noexcept { return state_->reader_name_; }
bool MgmtHidClient::is_hid_failed() const noexcept { return state_->hid_failed_.load(); }
bool MgmtHidClient::is_stopped() const noexcept { return state_->stop_.load(); }
bool MgmtHidClient::reader_started() const noexcept { return state_->reader_started_.load(); }
void MgmtHidClient::pause_puller() { state_->adv_puller_paused_.store(true); }
void MgmtHidClient::resume_puller() {
  // The stall measure starts afresh from the resume.
  if (state_->adv_puller_paused_.load()) state_->adv_puller_last_ok_.store(state_->monotonic_s());
  state_->adv_puller_paused_.store(false);
  state_->wake_puller();
}
bool MgmtHidClient::puller_paused() const noexcept { return state_->adv_puller_paused_.load(); }
bool MgmtHidClient::adv_puller_started() const noexcept { return state_->adv_puller_started_.load(); }
std::int64_t MgmtHidClient::adv_epoch() const noexcept { return state_->adv_epoch_.load(); }
const core::Clock& MgmtHidClient::clock() const noexcept { return state_->clock_; }
double MgmtHidClient::monotonic_s() const { return state_->monotonic_s(); }
void MgmtHidClient::write(std::string_view packet) { state_->write(packet); }

void MgmtClientState::write(std::string_view packet) {
  // Keeps reports from different sessions and threads from overlapping on the connection. The lock
  // covers one report, so fragments of two sessions may alternate; the sid in each one tells them
  // apart.
  std::lock_guard lock(write_lock_);
  try {
    conn_->write_report(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
  } catch (const platform::OsError& e) {
    if (is_hid_dead_error(e))
      mark_device_gone("mgmt-hid write: device gone (%s); marking client failed for rebuild", e, false);
    // Passed on in either case: marking the client failed informs the owner, but this caller must
    // still learn that its report was not sent.
    throw;
  }
}

// The first device-gone error marks the client failed and stopped, with one log line;
// later ones change nothing.
void MgmtClientState::mark_device_gone(const char* fmt, const std::exception& e, bool stop_puller) {
  if (hid_failed_.exchange(true)) return;
  log_at(LOG_ERROR, fmt, std::string(e.what()));
  if (stop_puller) adv_puller_stop_.store(true);
  stop_.store(true);
  // The puller may be asleep with no timer, and it would not notice stop_ without this wake.
  wake_puller();
}

void MgmtClientState::handle_read_error(const platform::OsError& e, bool& dead) {
  // During shutdown a failing read is expected, so the reader ends without a log line and without
  // marking the client failed.
  if (stop_.load()) {
    dead = true;
    return;
  }
  if (is_hid_dead_error(e)) {
    mark_device_gone(
        "mgmt-hid reader: device gone (%s); stopping. Caller must rebuild MgmtHidClient from a "
        "fresh hid_device to resume.",
        e, true);
    dead = true;
    return;
  }
  // A lasting error would spin: report the first with its trace, then one line per
  // report interval with a count, and pause before the next read.
  const double now = monotonic_s();
  // With failures at 0 s, 1 s and so on, the first is logged at once and the later ones only raise
  // the counter until READ_ERROR_REPORT_S has passed. The next line then carries their number and
  // the interval starts again.
  if (!read_error_logged_at_) {
    log_exc(LOG_ERROR, "mgmt-hid reader OSError: %s", std::string(e.what()));
    read_error_logged_at_ = now;
  } else {
    ++read_errors_unreported_;
    if (now - *read_error_logged_at_ >= MgmtHidClient::READ_ERROR_REPORT_S) {
      log_at(LOG_ERROR, "mgmt-hid reader OSError: %s (%d failed reads since the last report)",
             std::string(e.what()), read_errors_unreported_);
      read_errors_unreported_ = 0;
      read_error_logged_at_ = now;
    }
  }
  pause(MgmtHidClient::READ_ERROR_PAUSE_S);
}

void MgmtClientState::reader_loop(std::stop_token stop) {
  reader_started_.store(true);
  try {
    while (!stop_.load()) {
      std::vector<std::uint8_t> packet;
      try {
        packet = read_conn_->read_report(std::nullopt, stop);
      } catch (const platform::OsError& e) {
        bool dead = false;
        handle_read_error(e, dead);
        if (dead) return;
        continue;
      }
      // A good read ends the error run, so the next failure is again reported immediately and with
      // its trace.
      if (read_error_logged_at_) {
        read_error_logged_at_.reset();
        read_errors_unreported_ = 0;
      }
      if (packet.empty()) continue;
      std::optional<V2Frame> frame = decode(std::span<const std::uint8_t>(packet));
      if (!frame) {
        count_announcement();  // not an answer: something the device pushed
        continue;
      }
      // Either mark makes the frame a push. It is counted to wake the puller and then still goes
      // to its session like other frames.
      if (frame->ins == INS_V2_PUSH || frame->is_push()) count_announcement();
      std::shared_ptr<MgmtSession> target;
      {
        // The shared pointer is copied under the lock and used after it. Delivery then does not
        // hold up opening or closing sessions, and a session released in the meantime stays alive
        // until deliver returns.
        std::lock_guard lock(sid_lock_);
        auto it = sessions_.find(frame->sid);
        if (it != sessions_.end()) target = it->second;
      }
      if (!target) {
        log_at(LOG_DEBUG, "mgmt-hid: frame for unknown sid=%d op=0x%02x ins=0x%02x \u2014 dropping",
               frame->sid, frame->op, frame->ins);
        continue;
      }
      target->deliver(std::move(*frame));
    }
  } catch (...) {
    // Nothing would read any more while every call timed out and the owner, who
    // rebuilds only a failed client, never would: mark the client failed.
    std::string what = "unknown error";
    // Rethrows the current exception just to reach its text; something that is not a
    // std::exception keeps the "unknown error" wording.
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_exc(LOG_ERROR, "mgmt-hid reader ended unexpectedly (%s); marking client failed for rebuild",
            what);
    // Stopped first: whoever sees the client failed sees it stopped too.
    adv_puller_stop_.store(true);
    stop_.store(true);
    hid_failed_.store(true);
    wake_puller();
  }
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

std::shared_ptr<MgmtSession> MgmtHidClient::open_session() { return state_->open_session(state_); }

// Takes the state's own shared pointer as self because the new session must share ownership of it.
// The lease is requested under sid_lock_, so two threads cannot be offered the same sid.
std::shared_ptr<MgmtSession> MgmtClientState::open_session(const std::shared_ptr<MgmtClientState>& self) {
  if (closed_.load()) throw_client_closed();
  std::lock_guard lock(sid_lock_);
  // The lowest free sid that no other client of the node holds: frames of another
  // client's session never reach ours, and ours never wait for each other.
  for (auto it = free_sids_.begin(); it != free_sids_.end(); ++it) {
    const int sid = *it;
    std::shared_ptr<void> lease;
    if (session_lease_) {
      lease = session_lease_(sid);
      // No lease means another client of the node holds this sid; it stays in free_sids_ and can
      // be tried again at a later open.
      if (!lease) continue;
    }
    auto session = std::make_shared<MgmtSession>(self, sid);
    free_sids_.erase(it);
    sessions_[sid] = session;
    if (lease) leases_[sid] = std::move(lease);
    return session;
  }
  // Also reached when free sids remain but a lease was refused for each of them.
  throw MgmtHidError("all " + std::to_string(MAX_SESSIONS) + " sessions in use; close one first");
}

void MgmtClientState::wake_sessions() {
  // The sessions are copied out first, so that no inbox lock is taken while sid_lock_ is held.
  std::vector<std::shared_ptr<MgmtSession>> open;
  {
    std::lock_guard lock(sid_lock_);
    for (const auto& [sid, session] : sessions_) open.push_back(session);
  }
  for (const auto& session : open) {
    // Under the inbox lock: a waiter between its test and its wait cannot miss it.
    std::lock_guard lock(session->inbox_mu_);
    session->inbox_cv_.notify_all();
  }
}

void MgmtHidClient::release_sid(int sid, const MgmtSession* holder) { state_->release_sid(sid, holder); }

// Locals are destroyed in reverse order, so the lock goes before the lease: the lease's release
// code then runs with sid_lock_ free and may take its time. A null holder skips the ownership
// test. The free list is a set, so giving back a sid twice leaves a single entry.
void MgmtClientState::release_sid(int sid, const MgmtSession* holder) {
  std::shared_ptr<void> lease;  // given back outside the lock
  std::lock_guard lock(sid_lock_);
  auto it = sessions_.find(sid);
  if (it != sessions_.end()) {
    // Only the session that holds the sid gives it back.
    if (holder != nullptr && it->second.get() != holder) return;
    sessions_.erase(it);
  }
  if (auto l = leases_.find(sid); l != leases_.end()) {
    lease = std::move(l->second);
    leases_.erase(l);
  }
  if (sid >= 1 && sid <= MAX_SESSIONS) free_sids_.insert(sid);
}

std::vector<int> MgmtHidClient::free_sids() const {
  std::lock_guard lock(state_->sid_lock_);
  return {state_->free_sids_.begin(), state_->free_sids_.end()};
}

// Steps through 1..0xFFFF and leaves out 0: after 65534 comes 65535, then 65536 & 0xFFFF is 0 and
// becomes 1. When another thread gets in first, the failed exchange reloads old and the step is
// worked out again, so two callers do not take the same step.
std::uint16_t next_tunnel_id(std::atomic<std::uint32_t>& counter) noexcept {
  std::uint32_t old = counter.load();
  std::uint32_t next;
  do {
    next = (old + 1) & 0xFFFF;
    if (next == 0) next = 1;
  } while (!counter.compare_exchange_weak(old, next));
  return static_cast<std::uint16_t>(next);
}

std::uint16_t MgmtHidClient::next_tunnel_req_id() { return next_tunnel_id(state_->tunnel_req_id_); }

MgmtSession::MgmtSession(std::shared_ptr<detail::MgmtClientState> client, int sid)
    : client_(std::move(client)), sid_(sid) {
  if (!client_) throw std::invalid_argument("a session needs its client");
}

// The exchange lets just the first call give the sid back. A second one could otherwise release a
// sid that is already in use again.
void MgmtSession::close() {
  if (closed_.exchange(true)) return;
  client_->release_sid(sid_, this);
}

std::size_t MgmtSession::inbox_size() const {
  std::lock_guard lock(inbox_mu_);
  return inbox_.size();
}

// Runs on the reader thread and so never waits for room: when the inbox is full the new frame is
// dropped and the queued ones stay. The warning is logged after the lock is released.
void MgmtSession::deliver(V2Frame frame) {
  const std::uint8_t op = frame.op;
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_.size() < SESSION_INBOX_SIZE) {
      inbox_.push_back(std::move(frame));
      inbox_cv_.notify_one();
      return;
    }
  }
  log_at(LOG_WARNING, "session sid=%d inbox full, dropping frame op=0x%02x", sid_, op);
}

V2Frame MgmtSession::wait_for_frame_with_op(std::int64_t op, double timeout) {
  // One deadline covers the whole wait, so a stream of stale frames cannot prolong it. With a
  // timeout of zero a frame that is already queued is still returned.
  const auto deadline = std::chrono::steady_clock::now() + seconds_to_duration(timeout);
  std::int64_t discarded = 0;
  std::unique_lock lock(inbox_mu_);
  for (;;) {
    if (inbox_.empty())
      inbox_cv_.wait_until(lock, deadline, [this] { return !inbox_.empty() || client_->closed(); });
    // Tested only once the inbox is empty, so an answer that arrived before the close is still
    // handed out.
    if (inbox_.empty() && client_->closed()) throw_client_closed();
    if (inbox_.empty()) {
      throw platform::TimeoutError("no response for sid=" + std::to_string(sid_) + " op=0x" +
                                   hex2(op) + " within " + pytext::repr_float(timeout) +
                                   "s (drained " + std::to_string(discarded) + " stale frame(s))");
    }
    V2Frame frame = std::move(inbox_.front());
    inbox_.pop_front();
    if (frame.op == op) return frame;
    ++discarded;
    // Logs discards 1 to 4 and then 64, 128 and so on, so a flood of stale frames does not flood
    // the log. The inbox is unlocked meanwhile, because the reader needs that lock to deliver.
    if (discarded <= 4 || discarded % 64 == 0) {
      lock.unlock();
      log_at(LOG_DEBUG, "session sid=%d: drained stale frame op=0x%02x (expected 0x%02x) [#%d]", sid_,
             frame.op, op, discarded);
      lock.lock();
    }
  }
}

// One full exchange: send the first fragment, wait for an acknowledgement before each further one,
// then collect the answer frame by frame. A request in three fragments goes init, ack, cont 1,
// ack, cont 2, answer. The timeout applies to each wait, not to the whole call. A session carries
// one call at a time, since a second one would throw away or consume the first one's frames.
std::string MgmtSession::call(std::int64_t op, std::string_view payload, double timeout) {
  if (closed_.load()) throw MgmtHidError("session sid=" + std::to_string(sid_) + " is closed");
  if (client_->closed()) throw_client_closed();
  for (;;) {
    std::optional<std::uint8_t> stale;
    {
      std::lock_guard lock(inbox_mu_);
      // What is queued here was left by an earlier call, perhaps one that timed out. It might
      // carry the same op and would then be taken for the new answer.
      if (inbox_.empty()) break;
      stale = inbox_.front().op;
      inbox_.pop_front();
    }
    log_at(LOG_WARNING, "session sid=%d drained stale frame op=0x%02x", sid_, *stale);
  }
  const std::int64_t size = client_->out_report_size_;
  const FragmentRange fragments = fragment_payload(payload, size);
  auto it = fragments.begin();
  // Read without testing for the end, so the range must give a fragment for an empty payload too;
  // requests such as status() send one.
  const Fragment first = *it;
  client_->write(encode_req_init_multichunk(sid_, op, static_cast<std::int64_t>(payload.size()),
                                           first.chunk, first.is_last, size));
  std::int64_t seq = 1;
  for (++it; it != fragments.end(); ++it, ++seq) {
    const Fragment f = *it;
    const V2Frame ack = wait_for_frame_with_op(op, timeout);
    // A refusal while sending ends the call at once, and the remaining fragments are not sent.
    if (ack.status != STATUS_OK) throw MgmtHidStatusError(ack.status, static_cast<int>(op));
    client_->write(encode_req_cont(sid_, seq, f.chunk, f.is_last, size));
  }
  V2Frame resp = wait_for_frame_with_op(op, timeout);
  if (resp.status != STATUS_OK) throw MgmtHidStatusError(resp.status, static_cast<int>(op));
  if (resp.is_last()) return resp.payload.str();
  std::string out = resp.payload.str();
  // The first frame is already in out, so fetching starts at 1: an answer in three frames needs
  // fetch 1 and fetch 2.
  for (std::int64_t n = 1;; ++n) {
    // The fetch number is one byte on the wire: a response longer than 256 frames fails
    // in the encoder (std::out_of_range) instead of running on.
    client_->write(encode_fetch(sid_, n, size));
    V2Frame next = wait_for_frame_with_op(op, timeout);
    if (next.status != STATUS_OK) throw MgmtHidStatusError(next.status, static_cast<int>(op));
    out.append(next.payload.view());
    if (next.is_last()) return out;
  }
}

// Sends an echo with a random nonce and counts the frames that come before its answer; once the
// nonce is back, what was queued ahead of it has been passed. The count is returned even if the
// nonce never shows up, and then just the log tells the difference.
std::size_t MgmtHidClient::barrier_drain(double timeout) {
  SessionScope session(open_session());
  std::array<std::uint8_t, 16> nonce{};
  core::random_bytes(nonce);
  const std::string_view nonce_view(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::size_t stale = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds_to_duration(timeout);
  write(encode_req_init(session->sid(), OP_ECHO, nonce_view, out_report_size()));
  MgmtSession& s = *session;
  for (;;) {
    std::optional<V2Frame> frame;
    {
      std::unique_lock lock(s.inbox_mu_);
      // At the deadline the loop still works through frames that are already queued and stops when
      // none is left.
      if (std::chrono::steady_clock::now() >= deadline && s.inbox_.empty()) break;
      s.inbox_cv_.wait_until(lock, deadline, [&] { return !s.inbox_.empty(); });
      if (s.inbox_.empty()) break;
      frame = std::move(s.inbox_.front());
      s.inbox_.pop_front();
    }
    // The nonce is compared and not just the op, so an echo answer left from an earlier request
    // counts as stale. This is why the inbox is read directly here instead of through
    // wait_for_frame_with_op.
    if (frame->ins == INS_V2_RESP_INIT && frame->op == OP_ECHO && frame->payload == nonce_view)
      return stale;
    ++stale;
    log_at(LOG_WARNING,
           "barrier_drain: dropped stale frame sid=%d ins=0x%02x op=0x%02x status=0x%02x len=%d",
           frame->sid, frame->ins, frame->op, frame->status, frame->payload.size());
  }
  log_at(LOG_WARNING, "barrier_drain: nonce response not seen in %.1fs (stale_seen=%d)", timeout,
         stale);
  return stale;
}

// ---------------------------------------------------------------------------
// Session operations
// ---------------------------------------------------------------------------

std::string MgmtSession::echo(std::string_view data, double timeout) {
  return call(OP_ECHO, data, timeout);
}

std::vector<SessionStatusRow> MgmtSession::status(double timeout) {
  return parse_status_payload(call(OP_STATUS, {}, timeout));
}

std::vector<RouteInfo> MgmtSession::list_routes(double timeout) {
  return parse_route_list(call(OP_ROUTE_LIST, {}, timeout));
}

std::string MgmtSession::bw_fill(std::int64_t seed, std::int64_t resp_len, double timeout) {
  return call(OP_BW_FILL, encode_bw_fill_request(seed, resp_len), timeout);
}

AdvInfoResult MgmtSession::adv_info(double timeout) {
  return parse_adv_info(call(OP_ADV_INFO, {}, timeout));
}

AdvReadResult MgmtSession::adv_read(std::int64_t cursor, std::int64_t max_entries, double timeout) {
  return parse_adv_read(call(OP_ADV_READ, encode_adv_read_request(cursor, max_entries), timeout));
}

// The seq goes out as four bytes, lowest first: 0x01020304 is sent as 04 03 02 01. A seq outside
// 32 bits throws before anything is written.
AdvPayload MgmtSession::adv_payload(std::int64_t seq, double timeout) {
  if (seq < 0 || seq > 0xFFFFFFFFLL)
    throw std::out_of_range("seq does not fit 32 bits: " + std::to_string(seq));
  std::string req(4, '\0');
  for (int i = 0; i < 4; ++i) req[i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  const std::string reply = call(OP_ADV_PAYLOAD, req, timeout);
  // Four leading bytes and a length byte are needed; a shorter reply is treated as having no
  // payload, not as an error.
  if (reply.size() < 5) return {0, {}};
  const std::size_t n = static_cast<std::uint8_t>(reply[4]);
  // The first member is the length the device stated. The second is what the reply really holds,
  // because substr stops at the end of the string and gives an empty one for a reply of exactly
  // five bytes.
  return {static_cast<std::int64_t>(n), reply.substr(5, n)};
}

void MgmtSession::adv_reset(std::int64_t flags, double timeout) {
  call(OP_ADV_RESET, std::string(1, static_cast<char>(flags & 0xFF)), timeout);
}

std::string MgmtSession::get_device_info(double timeout) { return call(OP_DEVICE_INFO, {}, timeout); }

std::string MgmtSession::get_settings(double timeout) { return call(OP_GET_SETTINGS, {}, timeout); }

void MgmtSession::set_settings(std::string_view settings, double timeout) {
  if (settings.size() < 5)
    throw std::invalid_argument("settings must be \u22655 bytes, got " + std::to_string(settings.size()));
  call(OP_SET_SETTINGS, settings, timeout);
}

SlotsStatus MgmtSession::slots(std::int64_t sub, std::optional<std::int64_t> want_total,
                               double timeout) {
  std::string payload;
  if (sub == SLOTS_ENABLE) {
    // The total travels as a single byte, hence the upper limit; a missing or zero total is
    // refused before anything is sent.
    if (!want_total || *want_total <= 0 || *want_total >= 256)
      throw std::invalid_argument("SLOTS_ENABLE needs want_total 1..255");
    payload = {static_cast<char>(sub), static_cast<char>(*want_total)};
  } else if (sub == SLOTS_QUERY || sub == SLOTS_DISABLE) {
    payload = std::string(1, static_cast<char>(sub));
  } else {
    throw std::invalid_argument("unknown OP_SLOTS sub-op " + std::to_string(sub));
  }
  return parse_slots_status(call(OP_SLOTS, payload, timeout));
}

std::vector<SlotInfo> MgmtSession::list_slots(double timeout) {
  std::vector<SlotInfo> out;
  std::int64_t first = 0;
  // Each page starts where the last one ended: a page with first 0 and 10 slots makes the next
  // request start at 10. The 64-page bound and the stop on an empty page end the loop even if the
  // device keeps reporting more.
  for (int page = 0; page < 64; ++page) {
    SlotList list = parse_slot_list(call(OP_SLOT_LIST, encode_slot_list_request(first), timeout));
    const std::size_t got = list.slots.size();
    for (SlotInfo& s : list.slots) out.push_back(std::move(s));
    if (!list.more || got == 0) break;
    first = static_cast<std::int64_t>(list.first) + static_cast<std::int64_t>(got);
  }
  return out;
}

// The request is the six mac bytes, the address type and one flag byte. Arguments are checked
// first, so a bad one throws with nothing sent.
void MgmtSession::force_connect(std::string_view mac, const ForceConnectOptions& o, double timeout) {
  if (mac.size() != 6) throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(mac.size()));
  if (o.addr_type > 3) throw std::invalid_argument("addr_type out of range: " + std::to_string(o.addr_type));
  std::uint8_t flags = o.kick_current ? FORCE_FLAG_KICK : 0;
  if (o.extended) {
    if (o.kind != SLOT_KIND_BADGE && o.kind != SLOT_KIND_BRIDGE)
      throw std::invalid_argument("unknown slot kind " + std::to_string(o.kind));
    // The extended form builds the flag byte anew from the kind, and kick_current has no part in
    // it. The kind is stored less one, so kind 1 gives 0 in its bits and kind 2 gives 1.
    flags = static_cast<std::uint8_t>(FORCE_FLAG_EXTENDED | ((o.kind - 1) << FORCE_KIND_SHIFT));
  }
  std::string payload(mac);
  payload.push_back(static_cast<char>(o.addr_type & 0xFF));
  payload.push_back(static_cast<char>(flags));
  call(OP_FORCE_CONNECT, payload, timeout);
}

void MgmtSession::disconnect(std::int64_t route_id, double timeout) {
  call(OP_DISCONNECT, le16(route_id), timeout);
}

void MgmtSession::disconnect(std::string_view mac, double timeout) {
  if (mac.size() != 6) throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(mac.size()));
  // The same request with a marker in place of the route id; the mac that follows names the peer.
  call(OP_DISCONNECT, le16(ROUTE_BY_MAC) + std::string(mac), timeout);
}

// ---------------------------------------------------------------------------
// Badge tunnel
// ---------------------------------------------------------------------------

TunnelResult MgmtSession::tunnel_forward(std::int64_t route_id, std::string_view blob,
                                         const ForwardOptions& options) {
  double timeout = options.timeout;
  // Slots beyond the first LEGACY_SLOTS get at least EXT_TUNNEL_TIMEOUT_S; a longer timeout from
  // the caller is kept.
  if (route_id >= route_for_slot(LEGACY_SLOTS)) timeout = std::max(timeout, EXT_TUNNEL_TIMEOUT_S);
  std::optional<std::string_view> mac;
  if (options.mac) mac = std::string_view(*options.mac);
  const std::string request = encode_tunnel_forward_request(route_id, blob, mac);
  TunnelResult r = parse_tunnel_forward_response(call(OP_TUNNEL_FORWARD, request, timeout));
  if (r.status != TUNNEL_PENDING) return r;
  // The time for polling counts from the first answer, not from the start of the request. It is
  // tested between polls, and each poll has the full timeout for its own answer, so the total can
  // be longer than timeout.
  const double deadline = client_->monotonic_s() + timeout;
  while (client_->monotonic_s() < deadline) {
    client_->tunnel_sleep_for(options.poll_interval);
    // Asked after the sleep and before the next poll. A cancelled request returns the same
    // TUNNEL_TIMEOUT result as one that ran out of time.
    if (options.cancelled && options.cancelled()) break;
    r = parse_tunnel_forward_response(call(OP_TUNNEL_POLL, {}, timeout));
    if (r.status != TUNNEL_PENDING) return r;
  }
  return TunnelResult{TUNNEL_TIMEOUT, {}};
}

std::uint16_t MgmtSession::next_req_id() { return next_tunnel_id(client_->tunnel_req_id_); }

// Wraps a badge command in a tunnel request under a fresh request id. The result has two layers:
// outer says whether the bridge got the blob through, inner holds the badge's own status and data.
// When outer fails, inner stays empty, so callers must look at outer first.
TunnelCallResult MgmtSession::tunnel_sub_call(std::int64_t route_id, std::int64_t op,
                                              std::string_view payload,
                                              const TunnelOptions& options) {
  const std::uint16_t req_id = next_req_id();
  const std::string blob = encode_tunnel_sub_request(op, req_id, payload);
  ForwardOptions fwd;
  fwd.mac = options.mac;
  fwd.timeout = options.timeout.value_or(5.0);
  fwd.cancelled = options.cancelled;
  TunnelCallResult result{tunnel_forward(route_id, blob, fwd), std::nullopt};
  if (!result.outer.ok()) return result;
  TunnelSubResult inner = parse_tunnel_sub_response(result.outer.blob);
  // A late answer to an earlier request must not pass for this one.
  if (inner.req_id != req_id)
    throw MgmtHidError(pytext::format("tunnel req_id mismatch: sent 0x%04x, got 0x%04x", req_id,
                                      inner.req_id));
  result.inner = std::move(inner);
  return result;
}

namespace {
// Works on a copy and fills in a timeout only where the caller gave none, so each command can have
// its own default.
TunnelOptions with_default(const TunnelOptions& o, double timeout) {
  TunnelOptions out = o;
  if (!out.timeout) out.timeout = timeout;
  return out;
}
}  // namespace

TunnelCallResult MgmtSession::tunnel_ping(std::int64_t route_id, const TunnelOptions& options) {
  return tunnel_sub_call(route_id, TUNNEL_OP_PING, {}, with_default(options, 5.0));
}

TunnelCallResult MgmtSession::tunnel_get_info(std::int64_t route_id, const TunnelOptions& options) {
  return tunnel_sub_call(route_id, TUNNEL_OP_GET_INFO, {}, with_default(options, 5.0));
}

TunnelCallResult MgmtSession::tunnel_get_talvenor_info(std::int64_t route_id,
                                                       const TunnelOptions& options) {
  return tunnel_sub_call(route_id, TUNNEL_OP_GET_TALVENOR_INFO, {}, with_default(options, 5.0));
}

TunnelCallResult MgmtSession::tunnel_custom_cmd(std::int64_t route_id, std::string_view apdu,
                                                const TunnelOptions& options) {
  return tunnel_sub_call(route_id, TUNNEL_OP_CUSTOM_CMD, apdu, with_default(options, 30.0));
}

TunnelCallResult MgmtSession::tunnel_sleep(std::int64_t route_id, std::int64_t duration_ms,
                                           const SleepOptions& options) {
  // The low 16 bits of the duration go out, lowest byte first: 3000 ms is 0x0BB8 and is sent as B8
  // 0B, followed by the keepalive byte.
  const std::uint16_t d = static_cast<std::uint16_t>(duration_ms & 0xFFFF);
  const std::string payload{static_cast<char>(d & 0xFF), static_cast<char>(d >> 8),
                            static_cast<char>(options.emit_keepalive ? 1 : 0)};
  TunnelOptions t;
  t.mac = options.mac;
  // The badge answers after its sleep, so the default wait is the duration plus two seconds: 3000
  // ms gives 5.0 s.
  t.timeout = options.timeout.value_or(static_cast<double>(duration_ms) / 1000.0 + 2.0);
  return tunnel_sub_call(route_id, TUNNEL_OP_SLEEP, payload, t);
}

TunnelCallResult MgmtSession::tunnel_fill(std::int64_t route_id, const FillOptions& options) {
  const std::uint16_t n = static_cast<std::uint16_t>(options.resp_len & 0xFFFF);
  // Here the length goes high byte first, unlike the duration in tunnel_sleep: 300 is 0x012C and
  // is sent as 01 2C.
  const std::string payload{static_cast<char>(options.seed & 0xFF), static_cast<char>(n >> 8),
                            static_cast<char>(n & 0xFF)};
  TunnelOptions t;
  t.mac = options.mac;
  t.timeout = options.timeout;
  return tunnel_sub_call(route_id, TUNNEL_OP_FILL, payload, t);
}

// Peels off three layers in turn: the bridge's transport status, the badge's command status and
// the status word that ends the extension's response. Each throws with its own message, so the
// text shows how far the command got. What is returned is the body without the status word.
std::string unwrap_tunnel_extension(const TunnelResult& outer,
                                    const std::optional<TunnelSubResult>& inner) {
  if (!outer.ok()) throw MgmtHidError("tunnel transport failed: " + outer.status_name());
  if (!inner || !inner->ok())
    throw MgmtHidError("tunnel custom-cmd failed: " +
                       (inner ? inner->status_name() : std::string("no-sub-result")));
  const std::string& body = inner->payload;
  if (body.size() < 2) throw MgmtHidError("extension response too short: " + core::hex_encode(body));
  // The last two bytes, high byte first: 6A 82 gives 0x6A * 256 + 0x82 = 0x6A82. The casts to
  // unsigned keep bytes from 0x80 up from turning negative. A body of exactly two bytes is a
  // status without data and unwraps to an empty string.
  const unsigned sw = static_cast<unsigned>(static_cast<std::uint8_t>(body[body.size() - 2])) * 256u +
                      static_cast<std::uint8_t>(body[body.size() - 1]);
  if (sw != SW_SUCCESS)
    throw MgmtHidError(pytext::format("extension command rejected: SW=0x%04x", sw));
  return body.substr(0, body.size() - 2);
}

void MgmtSession::set_time(std::int64_t route_id, std::optional<std::int64_t> unix_ts,
                           const SetTimeOptions& options) {
  // Without a given time the client's clock is used, so an injected clock decides what the badge
  // is set to.
  if (!unix_ts) {
    unix_ts = std::chrono::duration_cast<std::chrono::seconds>(client_->clock_.now().time_since_epoch())
                  .count();
  }
  const std::string apdu = build_store_time_apdu(unix_ts, options.tz);
  TunnelOptions t;
  t.mac = options.mac;
  t.timeout = options.timeout;
  const TunnelCallResult r = tunnel_custom_cmd(route_id, apdu, t);
  // Called for its checks: a failure at any of the layers throws, and the returned body is not
  // needed.
  unwrap_tunnel_extension(r.outer, r.inner);
}

std::string MgmtSession::read_settings_raw(std::int64_t route_id, const TunnelOptions& options) {
  const TunnelCallResult r =
      tunnel_custom_cmd(route_id, build_load_settings_apdu(), with_default(options, 30.0));
  return unwrap_tunnel_extension(r.outer, r.inner);
}

SettingsView MgmtSession::read_settings(std::int64_t route_id, const TunnelOptions& options) {
  return parse_settings_body(read_settings_raw(route_id, options));
}

// ---------------------------------------------------------------------------
// Advertisement puller and subscriptions
// ---------------------------------------------------------------------------

std::unique_ptr<AdvSubscription> MgmtHidClient::subscribe_adv() {
  MgmtClientState& s = *state_;
  // Held during the start, including the puller's first question to the device, so two first
  // subscribers cannot start two threads. The answer still arrives, because the reader thread does
  // not take adv_lock_.
  std::lock_guard lock(s.adv_lock_);
  if (!s.adv_puller_started_.load()) {
    std::shared_ptr<MgmtSession> session = s.prepare_adv_puller_locked(state_);
    adv_puller_thread_ = core::NamedThread("mgmt-hid-adv-puller", [state = state_, session = std::move(session)] {
      state->adv_puller_loop(session);
    });
    // Set after the thread exists. If preparing it throws, the flag stays false and the next
    // subscriber tries again.
    s.adv_puller_started_.store(true);
  }
  // Starts at the puller's current position, so a new subscription gets what is pulled from now on
  // and not what the cache already holds. The lock keeps the puller from adding entries before the
  // subscription is registered.
  auto sub = std::make_unique<AdvSubscription>(state_, s.adv_bridge_cursor_.load(), s.adv_epoch_.load(),
                                               s.monotonic_s());
  s.adv_subscribers_.push_back(sub.get());
  return sub;
}

std::shared_ptr<MgmtSession> MgmtClientState::prepare_adv_puller_locked(const std::shared_ptr<MgmtClientState>& self) {
  // A start that fails gives its session back: each failure would otherwise keep one
  // of the six sids for the client's life.
  std::shared_ptr<MgmtSession> session = open_session(self);
  AdvInfoResult info;
  try {
    info = session->adv_info();
  } catch (...) {
    session->close();
    throw;
  }
  if (closed_.load()) {
    // close() has begun: no thread may start behind its join.
    session->close();
    throw MgmtHidError("management client is closed");
  }
  // Begins at the ring's head as reported now, so the older entries in the ring are not fetched.
  adv_bridge_cursor_.store(info.head_seq);
  // Must not stay at 0.0, which adv_puller_stalled_for reads as nothing to measure.
  adv_puller_last_ok_.store(monotonic_s());
  adv_puller_stop_.store(false);
  return session;
}

bool MgmtHidClient::adv_puller_alive() const {
  return state_->adv_puller_started_.load() && adv_puller_thread_.is_alive();
}

void MgmtClientState::adv_puller_loop(const std::shared_ptr<MgmtSession>& session) {
  try {
    adv_puller_body(session);
  } catch (...) {
    // An exception leaving a thread function would end the process, so it stops here;
    // adv_puller_alive then shows that the thread is gone.
    log_exc(LOG_ERROR, "adv puller ended unexpectedly");
  }
}

// seen is the count taken before the last read. If a report has arrived since then the counts
// differ and the wait returns at once. A stop or a pause also satisfies it, so the caller's loop
// has to test those again.
void MgmtClientState::wait_for_announcement(std::uint64_t seen) {
  std::unique_lock lock(announce_mu_);
  adv_puller_waiting_.store(true);
  announce_cv_.wait(lock, [&] {
    return announcements_ != seen || puller_should_end() || adv_puller_paused_.load();
  });
  // Up to date until this moment: the stall measure starts here.
  adv_puller_last_ok_.store(monotonic_s());
  // Cleared after the time is stored. In the other order adv_puller_stalled_for could see the
  // puller as active with a time from before a long quiet spell, and report a stall.
  adv_puller_waiting_.store(false);
}

void MgmtClientState::wait_while_paused() {
  adv_puller_last_ok_.store(monotonic_s());
  std::unique_lock lock(announce_mu_);
  announce_cv_.wait(lock, [&] { return !adv_puller_paused_.load() || puller_should_end(); });
}

void MgmtClientState::adv_puller_body(const std::shared_ptr<MgmtSession>& session) {
  while (!puller_should_end()) {
    if (adv_puller_paused_.load()) {
      wait_while_paused();
      continue;
    }
    // Counted before the read: an announcement during it brings another read.
    const std::uint64_t seen = announcements();
    const std::int64_t cursor = adv_bridge_cursor_.load();
    AdvReadResult r;
    try {
      r = session->adv_read(cursor, MgmtHidClient::ADV_PULLER_MAX_ENTRIES, MgmtHidClient::ADV_READ_TIMEOUT_S);
    } catch (const std::exception& e) {
      // A close ends the read with its "closed" error: nothing to report.
      if (adv_puller_stop_.load() || stop_.load()) return;
      if (is_hid_dead_error(e)) {
        mark_device_gone(
            "adv puller: device gone (%s); stopping. Caller must rebuild MgmtHidClient from a "
            "fresh hid_device to resume.",
            e, false);
        return;
      }
      log_exc(LOG_ERROR, "adv puller read failed; backing off");
      // The cursor has not moved, so the next round asks for the same entries again. close() cuts
      // this pause short.
      pause(MgmtHidClient::ADV_BACKOFF_S);
      continue;
    }
    if (adv_puller_stop_.load() || stop_.load()) return;
    adv_puller_last_ok_.store(monotonic_s());
    // The cursor can be at most one past the head. With cursor 500, head 499 is simply up to date,
    // while head 20 means the ring has started numbering again.
    if (static_cast<std::int64_t>(r.head_seq) + 1 < cursor) {
      log_at(LOG_WARNING,
             "adv puller: bridge ring restarted (head %d, cursor %d); re-reading it from the start",
             r.head_seq, cursor);
      // Cursor, cache and epoch change under one lock, so a reader of the cache does not find old
      // entries beside the new numbering. The loop then reads again from 0 without waiting for an
      // announcement.
      std::lock_guard lock(adv_lock_);
      adv_bridge_cursor_.store(0);
      adv_cache_.clear();
      adv_epoch_.fetch_add(1);
      continue;
    }
    if (r.missed()) {
      log_at(LOG_WARNING, "adv puller fell behind bridge ring; cursor advanced from %d to %d", cursor,
             r.next_cursor);
    }
    {
      std::lock_guard lock(adv_lock_);
      if (r.n_entries != 0) {
        // The reply gives the position after its last entry, so the first seq is worked out
        // backwards: next_cursor 120 with 5 entries gives 115, and the entries become 115 to 119.
        const std::int64_t base_seq =
            static_cast<std::int64_t>(r.next_cursor) - static_cast<std::int64_t>(r.n_entries);
        const bool cache_was_full = adv_cache_.size() == MgmtHidClient::ADV_CACHE_SIZE;
        std::int64_t i = 0;
        for (const AdvSummary& s : r.summaries) {
          if (cache_was_full) ++adv_cache_dropped_;
          // The oldest entry makes room first, so the cache does not grow past ADV_CACHE_SIZE even
          // within a batch.
          if (adv_cache_.size() == MgmtHidClient::ADV_CACHE_SIZE) adv_cache_.pop_front();
          adv_cache_.push_back(AdvCacheEntry{base_seq + i, s, r.base_ts});
          ++i;
        }
      }
      // Moved even when no entries came, and under the same lock as the cache, so a new
      // subscriber's starting point agrees with what has been stored.
      adv_bridge_cursor_.store(r.next_cursor);
    }
    // Caught up: nothing is read again until the device announces something, so a
    // quiet bridge costs no wake-ups.
    if (r.n_entries == 0) wait_for_announcement(seen);
  }
}

// Seconds since the puller last made progress, or no value when there is nothing to judge: no live
// thread, a deliberate pause, or no progress recorded yet. An idle puller gives 0.0, since a quiet
// device is normal.
std::optional<double> MgmtHidClient::adv_puller_stalled_for() const {
  if (!adv_puller_alive()) return std::nullopt;
  if (state_->adv_puller_paused_.load()) return std::nullopt;
  // Waiting for the device after a read that found nothing new is not a stall.
  if (state_->adv_puller_waiting_.load()) return 0.0;
  const double last = state_->adv_puller_last_ok_.load();
  if (last == 0.0) return std::nullopt;
  return monotonic_s() - last;
}

void MgmtClientState::unregister_adv_subscription(const AdvSubscription* sub) {
  std::lock_guard lock(adv_lock_);
  auto it = std::find(adv_subscribers_.begin(), adv_subscribers_.end(), sub);
  if (it != adv_subscribers_.end()) adv_subscribers_.erase(it);
}

std::pair<std::vector<AdvCacheEntry>, std::int64_t> MgmtClientState::adv_drain(
    std::int64_t from_cursor) const {
  std::lock_guard lock(adv_lock_);
  // With an empty cache there is no oldest entry to measure from, so no loss is reported.
  if (adv_cache_.empty()) return {{}, 0};
  const std::int64_t oldest = adv_cache_.front().seq;
  // What was pushed out before the subscriber came back: cursor 100 with oldest 130 gives 30,
  // cursor 150 gives 0.
  const std::int64_t missed = std::max<std::int64_t>(0, oldest - from_cursor);
  // Entries are in ascending order: find the first at or after the cursor.
  auto it = std::lower_bound(adv_cache_.begin(), adv_cache_.end(), from_cursor,
                             [](const AdvCacheEntry& e, std::int64_t c) { return e.seq < c; });
  return {std::vector<AdvCacheEntry>(it, adv_cache_.end()), missed};
}

AdvCacheStats MgmtHidClient::adv_cache_stats() const {
  const MgmtClientState& st = *state_;
  std::lock_guard lock(st.adv_lock_);
  AdvCacheStats s;
  s.subscribers = st.adv_subscribers_.size();
  s.cached_entries = st.adv_cache_.size();
  s.cache_dropped = st.adv_cache_dropped_;
  s.bridge_cursor = st.adv_bridge_cursor_.load();
  // With an empty cache both seq fields keep their defaults, since front() and back() need an
  // entry.
  if (!st.adv_cache_.empty()) {
    s.oldest_seq = st.adv_cache_.front().seq;
    s.newest_seq = st.adv_cache_.back().seq;
  }
  return s;
}

AdvSubscription::AdvSubscription(std::shared_ptr<detail::MgmtClientState> client, std::int64_t start_cursor,
                                 std::int64_t epoch, double opened_at)
    : client_(std::move(client)), cursor_(start_cursor), epoch_(epoch), opened_at_(opened_at) {
  if (!client_) throw std::invalid_argument("a subscription needs its client");
}

AdvSubscription::AdvSubscription(const MgmtHidClient& client, std::int64_t start_cursor, std::int64_t epoch,
                                 double opened_at)
    : AdvSubscription(client.state_, start_cursor, epoch, opened_at) {}

AdvSubscription::~AdvSubscription() { close(); }

// Returns what was cached since the last call, without waiting and without asking the device; an
// empty result means nothing new. delivered_ and missed_ add up over the subscription's life.
std::vector<AdvCacheEntry> AdvSubscription::read() {
  if (closed_) throw MgmtHidError("AdvSubscription is closed");
  if (client_->closed()) throw_client_closed();
  const std::int64_t epoch = client_->adv_epoch_.load();
  // The ring was renumbered since the last read, so the old cursor is meaningless. Starting at 0
  // takes in what the cache has gathered since the restart.
  if (epoch != epoch_) {
    epoch_ = epoch;
    cursor_ = 0;
  }
  auto [entries, missed] = client_->adv_drain(cursor_);
  if (!entries.empty()) {
    // One past the last entry handed out, so the next read neither repeats it nor counts the same
    // gap again.
    cursor_ = entries.back().seq + 1;
    delivered_ += static_cast<std::int64_t>(entries.size());
  }
  missed_ += missed;
  // entries is a name bound to part of a pair, not a local variable, so a plain return would copy
  // the vector.
  return std::move(entries);
}

void AdvSubscription::close() {
  if (closed_) return;
  // The state holds a plain pointer to this object, which must be removed before the object goes
  // away.
  client_->unregister_adv_subscription(this);
  closed_ = true;
}

// ---------------------------------------------------------------------------
// Route and badge-information caches
// ---------------------------------------------------------------------------

RouteList MgmtHidClient::cached_routes(const RouteCacheOptions& options) {
  MgmtClientState& st = *state_;
  // Held during the query as well, so callers arriving together wait for one fetch and then share
  // its result instead of each asking the device.
  std::lock_guard lock(st.route_lock_);
  if (!options.force && st.routes_cache_) {
    double accepted = st.routes_cache_->lifetime;
    // A caller can ask for fresher data but not stretch the lifetime: 10 s left at max_age 3 gives
    // 3, at max_age 60 it stays 10. A max_age of 0 fetches each time.
    if (options.max_age) accepted = std::min(accepted, *options.max_age);
    if (monotonic_s() - st.routes_cache_->fetched_at < accepted) return st.routes_cache_->routes;
  }
  std::vector<RouteInfo> routes;
  {
    // A failure here throws before the cache is touched, so the previous snapshot and its lifetime
    // remain as they were.
    SessionScope s(open_session());
    routes = s->list_routes(options.timeout);
  }
  std::set<std::string> connected;
  for (const RouteInfo& r : routes)
    if (r.connected) connected.insert(r.mac);
  const double previous = st.routes_cache_ ? st.routes_cache_->lifetime : SNAPSHOT_TTL_FAST;
  double lifetime = SNAPSHOT_TTL_FAST;
  // While the same macs stay connected the lifetime grows by half with each fetch, for instance 2
  // s, 3 s, 4.5 s, up to SNAPSHOT_TTL_STABLE. A badge coming or going puts it back to
  // SNAPSHOT_TTL_FAST. Changes to other route fields have no effect on it.
  if (st.routes_prev_connected_ && *st.routes_prev_connected_ == connected)
    lifetime = std::min(previous * 1.5, SNAPSHOT_TTL_STABLE);
  st.routes_prev_connected_ = std::move(connected);
  auto list = std::make_shared<const std::vector<RouteInfo>>(std::move(routes));
  st.routes_cache_ = MgmtClientState::RouteSnapshot{monotonic_s(), list, lifetime};
  return list;
}

std::optional<double> MgmtHidClient::route_snapshot_lifetime() const {
  const MgmtClientState& st = *state_;
  std::lock_guard lock(st.route_lock_);
  if (!st.routes_cache_) return std::nullopt;
  return st.routes_cache_->lifetime;
}

std::optional<std::string> MgmtHidClient::cached_talvenor_info_cbor(std::string_view mac,
                                                                    const TalvInfoOptions& options) {
  MgmtClientState& st = *state_;
  const std::string key(mac);
  // Held through the route lookup and the tunnel call, so one badge is not queried twice at the
  // same time; queries for other badges wait too. cached_routes takes route_lock_ inside it, which
  // fixes the order of the two.
  std::lock_guard lock(st.talvinfo_lock_);
  auto it = st.talvinfo_cache_.find(key);
  if (it != st.talvinfo_cache_.end() && monotonic_s() - it->second.first < options.max_age)
    return it->second.second;
  RouteCacheOptions ro;
  ro.max_age = options.route_max_age;
  ro.timeout = options.timeout;
  const RouteList routes = cached_routes(ro);
  const RouteInfo* target = nullptr;
  for (const RouteInfo& r : *routes) {
    if (r.connected && r.mac == key) {
      target = &r;
      break;
    }
  }
  std::optional<std::string> payload;
  // The device is asked only when the mac is connected and its route states the capability;
  // otherwise the answer is empty without a tunnel call.
  if (target != nullptr && target->supports(TUNNEL_CAP_GET_TALVENOR_INFO)) {
    SessionScope s(open_session());
    TunnelOptions t;
    t.mac = target->mac;
    t.timeout = options.timeout;
    const TunnelCallResult r = s->tunnel_get_talvenor_info(target->route_id(), t);
    // A transport failure or a badge status other than 0 leaves the answer empty and does not
    // throw.
    if (r.outer.ok() && r.inner && r.inner->status == 0) payload = r.inner->payload;
  }
  // Stores empty answers as well, so they too hold for max_age. An exception on the way skips this
  // line and the next call tries again.
  st.talvinfo_cache_[key] = {monotonic_s(), payload};
  return payload;
}

void MgmtHidClient::invalidate_caches() {
  MgmtClientState& st = *state_;
  {
    std::lock_guard lock(st.route_lock_);
    st.routes_cache_.reset();
  }
  // Taken after route_lock_ has been released. cached_talvenor_info_cbor locks these two the other
  // way round, so holding both here could deadlock with it.
  std::lock_guard lock(st.talvinfo_lock_);
  st.talvinfo_cache_.clear();
}

// ---------------------------------------------------------------------------
// Shutdown
// ---------------------------------------------------------------------------

void MgmtHidClient::close() {
  MgmtClientState& s = *state_;
  // The first call does the work; later ones, the destructor's included, return at once. From here
  // on new sessions and calls fail with the closed error.
  if (s.closed_.exchange(true)) return;
  // Set before anything is disturbed, so that errors caused by the shutdown are taken by the
  // reader and the puller as a normal end.
  s.stop_.store(true);
  s.adv_puller_stop_.store(true);
  try {
    // The closing status report goes on session 1; its answer draws the reader out of
    // a blocked read.
    std::string report(static_cast<std::size_t>(s.out_report_size_), '\0');
    report[0] = static_cast<char>(INS_V2_STATUS);
    report[1] = 1;
    report[3] = static_cast<char>(FLAG_FIRST | FLAG_LAST);
    report[7] = static_cast<char>(OP_STATUS);
    s.write(report);
  } catch (...) {
    // Swallowed: close reports nothing.
  }
  // Leaves a moment for that answer to arrive before the waits are ended and the reader is asked
  // to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.wake_.request_stop();
  s.wake_puller();
  // Calls waiting for an answer (the puller's read among them) end with the closed error.
  s.wake_sessions();
  reader_.request_stop();
  // Bounded, so a stuck read cannot hang the caller. If the thread is still running, closing the
  // connections below should bring it out, and the destructor waits for it once more.
  reader_.join_for(std::chrono::seconds(1));
  {
    // A puller start in progress (it holds this lock) is complete before the join.
    std::lock_guard lock(s.adv_lock_);
  }
  // The puller's read in flight may take its full budget.
  adv_puller_thread_.join_for(std::chrono::milliseconds(3500));
  {
    // The table's sessions hold this state: the cycle ends here.
    std::lock_guard lock(s.sid_lock_);
    s.sessions_.clear();
    // Gives the sids back to the node's other clients, including those of sessions the caller
    // never closed.
    s.leases_.clear();
  }
  // The connections go last, after the threads have had their time to finish. Each has its own
  // try, so a failure on one does not leave the other open.
  try {
    s.read_conn_->close();
  } catch (...) {
  }
  try {
    s.conn_->close();
  } catch (...) {
  }
}

}  // namespace talvenor::devices
