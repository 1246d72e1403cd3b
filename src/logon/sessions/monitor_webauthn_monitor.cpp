// WebAuthNMonitor: state, FIDO activity gate, buffers and verdicts, channel
// handlers, emission, identity recording, diagnostics and the run loop.
#include <algorithm>
#include <chrono>
#include <map>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/line_log.h"
#include "logon/sessions/monitor_webauthn.h"

namespace talvenor::logon::monitor_webauthn {

namespace py = core::pytext;
using platform::event_log::Action;

namespace {

const LineLog& logger() {
  static constexpr LineLog log(LOGGER_NAME);
  return log;
}

// The transaction label for log lines keeps the first 16 characters and shows "-" when there is
// none, so an empty identifier stays visible in the log.
std::string tx_label(const std::string& tx) { return tx.empty() ? std::string("-") : detail::head(tx, 16); }
std::string sid_label(const std::string& sid) { return sid.empty() ? std::string("-") : detail::head(sid, 20); }

// A data item's text when it is present and not empty.
const std::string* item(const Json& data, const char* name) {
  // Absent, not text and empty text give the same null result, so callers can copy a field with
  // one test. The pointer refers into the caller's JSON and is good only while that object lives
  // unchanged.
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

// data.get(name, fallback) for a log line.
std::string item_or(const Json& data, const char* name, const char* fallback) {
  // Unlike item(), a field that is present but empty gives the empty text, not the fallback. The
  // fallback stands in only for a missing name, and values that are not text go through
  // Python-style str().
  auto it = data.find(name);
  if (it == data.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return py::str(py::PyValue(*it));
}

// Python's truth of a JSON value.
using core::json::truthy;

// str() of a value, with a missing or false value as the empty text.
std::string text_of(const Json& v) {
  // Python truth decides here, so null, false, a numeric 0 and empty text all become "". The text
  // "0" is not empty and comes back as "0", which matters where error codes are picked.
  if (!truthy(v)) return {};
  if (v.is_string()) return v.get<std::string>();
  return py::str(py::PyValue(v));
}

// Builds the XPath filter for an event log subscription. For the identifiers 1000 and 1001 it
// gives *[System[(EventID=1000 or EventID=1001)]]. An empty list would leave empty parentheses, so
// callers pass at least one identifier.
std::string eid_query(std::initializer_list<std::int64_t> ids) {
  std::string q = "*[System[(";
  bool first = true;
  for (auto id : ids) {
    if (!first) q += " or ";
    first = false;
    q += "EventID=" + std::to_string(id);
  }
  return q + ")]]";
}

// Same shape as eid_query, but it filters by severity. The AAD and device registration channels
// are subscribed this way, so their handler must cope with identifiers it has no list of.
std::string level_query() {
  std::string q = "*[System[(";
  bool first = true;
  for (auto level : ENTRA_ERROR_LEVELS) {
    if (!first) q += " or ";
    first = false;
    q += "Level=" + std::to_string(level);
  }
  return q + ")]]";
}

// Pairs groups of event identifiers with the data items worth copying for them.
// _collect_send_recv_events looks an event up here, and an identifier in no row yields an entry
// with just its event_id.
const std::vector<std::pair<std::vector<std::int64_t>, std::vector<const char*>>>& transport_rows() {
  static const std::vector<std::pair<std::vector<std::int64_t>, std::vector<const char*>>> rows = {
      {{2225, 2226, 2272, 2273}, {"RequestCommand", "ResponseCommand", "Request", "Response", "Error"}},
      {{2224}, {"DevicePath", "Manufacturer", "Product", "DeviceErr", "Status", "Error"}},
      {{2327, 2328}, {"Reader", "Request", "Response", "ApduStatus", "Error"}},
  };
  return rows;
}

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale. The
// item name "RequestCommand" becomes the output key "requestcommand".
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- construction

WebAuthNMonitor::WebAuthNMonitor(EventHandler event_handler, Collaborators collaborators)
    : event_handler_(std::move(event_handler)),
      clock_(collaborators.clock ? *collaborators.clock : core::system_clock()),
      sleeper_(collaborators.sleeper),
      event_log_(std::move(collaborators.event_log)),
      classify_(std::move(collaborators.classify)) {
  // Without an injected sleeper the monitor builds one on its own stop signal, so stop() can wake
  // the run loop in the middle of a sleep. An injected sleeper is not owned: it must outlive the
  // monitor, and stop() does not signal it, so the loop sees the flag once that sleep returns.
  if (!sleeper_) {
    own_stop_ = std::make_unique<core::StopSignal>(clock_);
    own_sleeper_ = std::make_unique<core::SignalSleeper>(*own_stop_);
    sleeper_ = own_sleeper_.get();
  }
  if (!event_log_) event_log_ = platform::event_log::system_event_log();
  // The default classifier asks the logon-screen attribution module. Tests and the fuzz target
  // pass their own function here, which keeps them apart from that module's state.
  if (!classify_) classify_ = [](const std::string& tx) { return cp_login_attribution::classify(Json(tx)); };
}

WebAuthNMonitor::~WebAuthNMonitor() {
  // The delivery threads call into this object: they end first.
  stop();
}

// Wall time goes into records people read. Ages, cutoffs and due times use mono(), so a change of
// the system clock can't expire the buffers or release a verdict early.
double WebAuthNMonitor::wall() const { return clock_.time(); }
double WebAuthNMonitor::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

Json WebAuthNMonitor::classify(const std::string& tx) { return classify_(tx); }

// The caller must have checked that EventID is present and an integer, because at() and get()
// throw otherwise. The event is shared by pointer between buffers and pending verdicts, so one
// evicted from a buffer stays alive for whoever still holds it.
AuthEventPtr WebAuthNMonitor::make_event(std::string log, const Json& parsed) {
  auto ev = std::make_shared<AuthEvent>();
  ev->timestamp = wall();
  ev->received_mono = mono();
  ev->log = std::move(log);
  ev->event_id = parsed.at("EventID").get<std::int64_t>();
  // Only records of the WebAuthn channel carry a transaction here. Hello events keep an empty
  // identifier, which is why lookups by transaction must refuse an empty one.
  if (ev->log == "webauthn") {
    if (auto it = parsed.find("TransactionId"); it != parsed.end()) ev->transaction_id = text_of(*it);
  }
  if (auto it = parsed.find("UserID"); it != parsed.end()) ev->user_sid = text_of(*it);
  ev->data = parsed;
  return ev;
}

std::size_t WebAuthNMonitor::buffer_size() {
  // The mutex is not recursive, so this must not be called with _lock held. The handlers call it
  // for their log lines after _add_to_buffer has released the lock.
  std::lock_guard<std::mutex> lock(_lock);
  return _buffer.size();
}

std::size_t WebAuthNMonitor::subscription_count() {
  std::lock_guard<std::mutex> lock(_subs_lock);
  return _subscriptions.size();
}

std::size_t WebAuthNMonitor::pending_verdict_count() {
  std::lock_guard<std::mutex> lock(_lock);
  std::size_t n = 0;
  // Counts verdicts, not transactions: one transaction holding a CTAP error and a failed assertion
  // adds 2.
  for (const auto& [tx, list] : _pending_verdicts.items) n += list.size();
  return n;
}

// ---------------------------------------------------------------- FIDO gate

void WebAuthNMonitor::_track_open_transaction(std::int64_t eid, const std::string& tx_id, double now_wall,
                                              double now_mono) {
  // A record without a transaction can't be paired with its counterpart. It neither opens an entry
  // nor moves the time of the last end, although _record_fido_activity still counts it in the
  // ring.
  if (tx_id.empty()) return;
  if (is_fido_start(eid)) {
    OpenTx tx{eid == EID_MAKECRED_START ? "makecredential" : "getassertion", now_wall, now_mono};
    std::lock_guard<std::mutex> lock(_lock);
    _open_transactions.put(tx_id, std::move(tx));
  } else if (is_fido_end(eid)) {
    std::lock_guard<std::mutex> lock(_lock);
    _open_transactions.erase(tx_id);
    _last_fido_end_monotonic = mono();
  }
}

void WebAuthNMonitor::_record_fido_activity(std::int64_t eid, double now_wall, double now_mono) {
  // The ring takes starts and ends whether or not they have a transaction, and nothing else. It
  // feeds _recent_fido_summary, which counts by identifier and needs no pairing.
  if (!is_fido_start(eid) && !is_fido_end(eid)) return;
  std::lock_guard<std::mutex> lock(_lock);
  _fido_ring.push_back({now_wall, now_mono, eid});
  while (_fido_ring.size() > FIDO_RING_MAX_SIZE) _fido_ring.pop_front();
}

bool WebAuthNMonitor::is_fido_in_progress() {
  // An open transaction counts only while it is younger than BUFFER_MAX_AGE_SEC. If the end record
  // is lost, the gate therefore closes by itself, even when _prune_buffer has not yet removed the
  // entry.
  const double cutoff = mono() - BUFFER_MAX_AGE_SEC;
  std::lock_guard<std::mutex> lock(_lock);
  for (const auto& [tx, open] : _open_transactions.items) {
    if (open.started_mono >= cutoff) return true;
  }
  return false;
}

Json WebAuthNMonitor::active_transactions() {
  const double now = mono();
  const double cutoff = now - BUFFER_MAX_AGE_SEC;
  std::vector<std::pair<std::string, OpenTx>> copy;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // The entries are copied under the lock and the JSON is built afterwards, so the delivery
    // threads wait only for the copy. Entries past the cutoff are skipped below, which keeps the
    // list in step with is_fido_in_progress.
    copy.assign(_open_transactions.items.begin(), _open_transactions.items.end());
  }
  Json out = Json::array();
  for (const auto& [tx, open] : copy) {
    if (open.started_mono < cutoff) continue;
    Json rec = Json::object();
    rec["transaction_id"] = tx;
    rec["kind"] = open.kind;
    rec["age_sec"] = py::round(now - open.started_mono, 2);
    out.push_back(std::move(rec));
  }
  return out;
}

std::optional<double> WebAuthNMonitor::seconds_since_last_fido_end() {
  // An empty result means no end has been seen yet. Callers must not read it as zero seconds,
  // which would mean that a transaction ended just now.
  std::optional<double> last;
  {
    std::lock_guard<std::mutex> lock(_lock);
    last = _last_fido_end_monotonic;
  }
  if (!last) return std::nullopt;
  return mono() - *last;
}

bool WebAuthNMonitor::is_fido_recently_active(double quiet_window_sec) {
  if (is_fido_in_progress()) return true;
  // The comparison is strict: with a quiet window of 5 seconds, an end 4.9 seconds ago still
  // counts as active and one exactly 5 seconds ago does not. If no end was seen, the answer is
  // false.
  const auto since = seconds_since_last_fido_end();
  return since && *since < quiet_window_sec;
}

Json WebAuthNMonitor::_recent_fido_summary(double window_sec) {
  const double now = mono();
  const double cutoff = now - window_sec;
  std::vector<FidoEntry> copy;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // The window can't reach further back than the ring does. Entries that _prune_buffer or the
    // size limit has removed are missing from the counts, however large window_sec is.
    for (const auto& e : _fido_ring) {
      if (e.mono >= cutoff) copy.push_back(e);
    }
  }
  std::int64_t started = 0, succeeded = 0, failed = 0;
  std::optional<double> newest;
  for (const auto& e : copy) {
    // Registration and sign-in are counted together. Ring entries 1003, 1005, 1003, 1004 give
    // started 2, failed 1 and succeeded 1. A start whose end lies outside the window, or has not
    // come yet, leaves started higher than the other two together.
    if (e.eid == 1003 || e.eid == 1000) {
      ++started;
    } else if (e.eid == 1004 || e.eid == 1001) {
      ++succeeded;
    } else if (e.eid == 1005 || e.eid == 1002) {
      ++failed;
    }
    if (!newest || e.mono > *newest) newest = e.mono;
  }
  Json out = Json::object();
  out["window_sec"] = window_sec;
  Json counts = Json::object();
  counts["started"] = started;
  counts["succeeded"] = succeeded;
  counts["failed"] = failed;
  out["counts"] = std::move(counts);
  // The age of the newest entry in the window, or null when the window is empty, so that "nothing
  // happened" differs from an age of 0.
  out["last_fido_age_sec"] = newest ? Json(py::round(now - *newest, 2)) : Json();
  return out;
}

// ---------------------------------------------------------------- buffers and verdicts

void WebAuthNMonitor::_add_to_buffer(AuthEventPtr ev) {
  std::lock_guard<std::mutex> lock(_lock);
  // New events go to the back, and past the size limit the oldest leave from the front. Searches
  // that want the newest match therefore walk the buffer in reverse.
  _buffer.push_back(std::move(ev));
  while (_buffer.size() > BUFFER_MAX_SIZE) _buffer.pop_front();
}

void WebAuthNMonitor::_prune_buffer() {
  // One reading of the clock serves the four cutoffs, so the stores are judged at the same moment.
  // The deques are trimmed from the front until a young enough entry appears, which relies on
  // entries being appended in order of arrival.
  const double now = mono();
  const double cutoff = now - BUFFER_MAX_AGE_SEC;
  const double ring_cutoff = now - FIDO_RING_MAX_AGE_SEC;
  const double dedupe_cutoff = now - ENTRA_DEDUPE_SEC;
  std::lock_guard<std::mutex> lock(_lock);
  while (!_buffer.empty() && _buffer.front()->received_mono < cutoff) _buffer.pop_front();
  while (!_transport_buffer.empty() && _transport_buffer.front()->received_mono < cutoff) {
    _transport_buffer.pop_front();
  }
  while (!_fido_ring.empty() && _fido_ring.front().mono < ring_cutoff) _fido_ring.pop_front();
  // The dedupe map is ordered by key, not by age, so the whole map is walked. erase() returns the
  // following iterator, and stepping the erased one instead would be invalid.
  for (auto it = _entra_dedupe.begin(); it != _entra_dedupe.end();) {
    it = it->second < dedupe_cutoff ? _entra_dedupe.erase(it) : std::next(it);
  }
  // Removes transactions whose end never arrived and badge samples of transactions that went
  // quiet. Without this a lost end record would stay in the store for good.
  _open_transactions.erase_if([&](const OpenTx& t) { return t.started_mono < cutoff; });
  _tx_served.erase_if([&](const Served& s) { return s.at_mono < cutoff; });
}

void WebAuthNMonitor::_defer_verdict(AuthEventPtr auth_ev, const std::string& change) {
  // With no transaction, no later record could cancel this verdict, so waiting would gain nothing
  // and it goes out at once. _emit_event takes _lock itself, so this call must stay ahead of the
  // lock below.
  if (auth_ev->transaction_id.empty()) {
    _emit_event(*auth_ev, change);
    return;
  }
  const double due = mono() + VERDICT_GRACE_SEC;
  std::lock_guard<std::mutex> lock(_lock);
  // The key is copied because auth_ev is moved into the list before put() uses the key; reading it
  // through auth_ev at that point would go through an empty pointer.
  const std::string tx = auth_ev->transaction_id;
  // Several verdicts can wait under one transaction, for example a CTAP error followed by a failed
  // assertion. They keep their order and each has its own due time.
  if (auto* list = _pending_verdicts.find(tx)) {
    list->push_back({change, std::move(auth_ev), due});
  } else {
    std::vector<Verdict> fresh;
    fresh.push_back({change, std::move(auth_ev), due});
    _pending_verdicts.put(tx, std::move(fresh));
  }
}

void WebAuthNMonitor::_resolve_pending_verdicts(std::int64_t eid, const std::string& tx_id) {
  if (tx_id.empty()) return;
  // A new start or a success shows that the earlier failure was not the final outcome. A failure
  // record does not pass this test, so it leaves the waiting verdicts alone and adds its own
  // later. Example: 1005 waits, then 1004 arrives for the same transaction within the grace time,
  // and the failure is dropped unsent.
  if (!is_fido_start(eid) && eid != EID_MAKECRED_OK && eid != EID_GETASSERTION_OK) return;
  std::vector<Verdict> dropped;
  {
    std::lock_guard<std::mutex> lock(_lock);
    auto* list = _pending_verdicts.find(tx_id);
    if (!list) return;
    // Taking the list and erasing the entry happen under one lock. A flush running at the same
    // time sees either the whole list or nothing, so a verdict can't be both emitted and
    // suppressed.
    dropped = std::move(*list);
    _pending_verdicts.erase(tx_id);
    _verdicts_suppressed += dropped.size();
  }
  std::string labels;
  for (const auto& v : dropped) {
    if (!labels.empty()) labels += ", ";
    labels += v.change;
  }
  logger().info("WebAuthN tx=%s %s after %d interim failure verdict(s) \u2014 suppressing (%s)", detail::head(tx_id, 16),
                is_fido_start(eid) ? "restarted" : "succeeded", dropped.size(), labels);
}

void WebAuthNMonitor::_flush_pending_verdicts(bool force) {
  // Ripe verdicts are collected under the lock and emitted after it is released, because
  // _emit_event locks the same mutex to look up the device and transport events. With force set,
  // verdicts still in their grace time count as ripe too.
  const double now = mono();
  std::vector<std::pair<std::string, AuthEventPtr>> emissions;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Emptied transactions are noted and erased after the loop, since erasing one inside it would
    // pull the entry out from under the iteration.
    std::vector<std::string> emptied;
    for (auto& [tx, list] : _pending_verdicts.items) {
      const auto is_ripe = [&](const Verdict& v) { return force || v.due_mono <= now; };
      const auto ripe = static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_ripe));
      if (ripe == 0) continue;
      std::vector<Verdict> remaining;
      // Splits the list in order. Ripe events are copied as shared pointers for emission, the
      // others move to the remaining list. With due times 10 and 12 and the clock at 11, the first
      // goes out and the second stays.
      for (auto& v : list) {
        if (is_ripe(v)) {
          emissions.emplace_back(v.change, v.event);
        } else {
          remaining.push_back(std::move(v));
        }
      }
      _verdicts_emitted += ripe;
      list = std::move(remaining);
      if (list.empty()) emptied.push_back(tx);
    }
    for (const auto& tx : emptied) _pending_verdicts.erase(tx);
  }
  // Each emission on its own: one that fails to build its record is logged
  // and the verdicts after it still go out (they are already counted).
  for (const auto& [change, ev] : emissions) {
    try {
      _emit_event(*ev, change);
    } catch (...) {
      logger().exception("Error emitting deferred %s verdict (tx=%s)", change, tx_label(ev->transaction_id));
    }
  }
}

// ---------------------------------------------------------------- emission

AuthEventPtr WebAuthNMonitor::_lookup_device_info(const std::string& transaction_id) {
  std::lock_guard<std::mutex> lock(_lock);
  // Searches from the newest event back, so if a transaction reported its device twice the later
  // report wins. The shared pointer keeps the event alive after the lock is released, even if the
  // buffer drops it.
  for (auto it = _buffer.rbegin(); it != _buffer.rend(); ++it) {
    if ((*it)->event_id == EID_CTAP_DEVICE_INFO && (*it)->transaction_id == transaction_id) return *it;
  }
  return nullptr;
}

Json WebAuthNMonitor::_collect_send_recv_events(const std::string& transaction_id) {
  std::vector<AuthEventPtr> found;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Collects at most ten transport events, newest first, so a long exchange loses its oldest
    // messages and not the ones nearest its outcome. The JSON is built after the lock is released.
    for (auto it = _transport_buffer.rbegin(); it != _transport_buffer.rend() && found.size() < 10; ++it) {
      if (!is_send_recv((*it)->event_id) || (*it)->transaction_id != transaction_id) continue;
      found.push_back(*it);
    }
  }
  Json out = Json::array();
  for (const auto& ev : found) {
    Json entry = Json::object();
    entry["event_id"] = std::to_string(ev->event_id);
    for (const auto& [ids, items] : transport_rows()) {
      if (std::find(ids.begin(), ids.end(), ev->event_id) == ids.end()) continue;
      for (const char* name : items) {
        if (const std::string* v = item(ev->data, name)) entry[ascii_lower(name)] = *v;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void WebAuthNMonitor::_emit_event(const AuthEvent& auth_ev, const std::string& change) {
  // Builds one record for the event handler. _lock must not be held on entry, as the device and
  // transport lookups take it. Without a handler nothing is looked up or classified.
  if (!event_handler_) return;
  const Json& data = auth_ev.data;
  const std::string& tx = auth_ev.transaction_id;
  Json rec = Json::object();
  rec["change"] = change;
  rec["source_log"] = auth_ev.log;
  rec["source_event_id"] = auth_ev.event_id;
  if (!tx.empty()) rec["transaction_id"] = tx;
  static const std::pair<const char*, const char*> own[] = {
      {"Error", "error_code"},        {"Win32Error", "win32_error"}, {"HResult", "hresult"},
      {"Command", "command"},         {"DevicePath", "device_path"}, {"PairedName", "paired_name"},
      {"AAGuid", "aaguid"},           {"ProviderName", "provider"},
  };
  // Items missing or empty in the event are left out of the record, so the receiver can take a key
  // that is present as having a value.
  for (const auto& [from, to] : own) {
    if (const std::string* v = item(data, from)) rec[to] = *v;
  }
  if (!tx.empty()) {
    if (AuthEventPtr info = _lookup_device_info(tx); info && !info->data.empty()) {
      static const std::pair<const char*, const char*> from_info[] = {
          {"AAGuid", "aaguid"}, {"DevicePath", "device_path"}, {"ProviderName", "provider"}};
      // The device info event fills gaps only: a value the event carries itself stays. An
      // assertion without an AAGuid, for instance, takes it from the device info of the same
      // transaction.
      for (const auto& [from, to] : from_info) {
        if (rec.contains(to)) continue;
        if (const std::string* v = item(info->data, from)) rec[to] = *v;
      }
    }
  }
  if (const std::string* v = item(data, "AuthenticationErrorStatus")) rec["auth_error_status"] = *v;
  if (const std::string* v = item(data, "AuthenticationErrorSubStatus")) rec["auth_error_substatus"] = *v;
  // WebAuthn work done by the system account would name SYSTEM as the user. That name and the
  // LocalSystem SID S-1-5-18 are left out, so the record does not present them as the person
  // signing in.
  if (const std::string* v = item(data, "UserName"); v && *v != "SYSTEM") rec["username"] = *v;
  if (const std::string* v = item(data, "UserSid"); v && v->find("S-1-5-18") == std::string::npos) {
    rec["user_sid"] = *v;
  }
  if (!tx.empty()) {
    Json transport = _collect_send_recv_events(tx);
    if (!transport.empty()) rec["ctap_transport"] = std::move(transport);
    // The classifier runs outside the try below, so an exception from it leaves this method
    // without the record being sent. The channel handlers and the flush loop catch and log it.
    // When it names no initiator, the key is still present with null.
    const Json attribution = classify(tx);
    rec["initiator"] = attribution.is_object() && attribution.contains("initiator") ? attribution["initiator"] : Json();
  }
  // The handler is foreign code. Its exception is logged and stops here, so the caller's next
  // steps, such as recording the badge identity after a success, still run.
  try {
    event_handler_(Json::object(), rec);
  } catch (...) {
    logger().exception("Error emitting webauthn error event");
  }
}

// ---------------------------------------------------------------- handlers

int WebAuthNMonitor::_on_webauthn_event(Action action, const std::string& xml) {
  // Runs on the event log's delivery threads. It answers 0 for any input, and the catch at the end
  // keeps exceptions from reaching those threads.
  if (action != Action::Deliver) return 0;
  try {
    const Json parsed = _parse_evt_xml(xml);
    auto eid_it = parsed.find("EventID");
    // No identifier, or one that is text: nothing is touched.
    if (eid_it == parsed.end() || !eid_it->is_number_integer()) return 0;
    AuthEventPtr ev = make_event("webauthn", parsed);
    const std::int64_t eid = ev->event_id;
    const std::string& tx = ev->transaction_id;
    _track_open_transaction(eid, tx, ev->timestamp, ev->received_mono);
    _record_fido_activity(eid, ev->timestamp, ev->received_mono);
    // Waiting verdicts are resolved before the switch handles this record. A success or restart
    // thus clears older failures first, and a failure deferred further down can't be dropped by
    // its own record.
    _resolve_pending_verdicts(eid, tx);
    // These events are buffered before the switch emits anything, so a receiver that asks for the
    // recent sign-in method from inside its callback already finds this success, and the identity
    // step finds the event's device path.
    if (eid == EID_GETASSERTION_START || eid == EID_GETASSERTION_OK || eid == EID_CTAP_DEVICE_INFO) {
      _add_to_buffer(ev);
      logger().info("WebAuthN EID %d buffered (tx=%s, sid=%s, buf_size=%d)", eid, tx_label(tx),
                    sid_label(ev->user_sid), buffer_size());
    }
    switch (eid) {
      case EID_MAKECRED_START:
        logger().info("WebAuthN EID 1000 MakeCredential started (tx=%s)", tx_label(tx));
        _emit_event(*ev, "fido_register_started");
        break;
      case EID_MAKECRED_OK:
        logger().info("WebAuthN EID 1001 MakeCredential succeeded (tx=%s)", tx_label(tx));
        _emit_event(*ev, "fido_register_succeeded");
        break;
      case EID_MAKECRED_FAIL:
        logger().info("WebAuthN EID 1002 MakeCredential FAILED (tx=%s, error=%s)", tx_label(tx),
                      item_or(ev->data, "Error", "?"));
        // A failure may be interim, as the user can retry under the same transaction. It waits for
        // the grace time and goes out from _flush_pending_verdicts unless a start or success
        // cancels it.
        _defer_verdict(ev, "fido_register_failed");
        break;
      case EID_GETASSERTION_START:
        _sample_served_badge(tx);
        logger().info("WebAuthN EID 1003 GetAssertion started (tx=%s)", tx_label(tx));
        _emit_event(*ev, "fido_auth_started");
        break;
      case EID_GETASSERTION_OK:
        // The second badge sample must be taken before the identity step below, which asks
        // _served_badge_for to compare it with the one taken at the start.
        _sample_served_badge(tx);
        logger().info("WebAuthN EID 1004 GetAssertion succeeded (tx=%s)", tx_label(tx));
        _emit_event(*ev, "fido_auth_succeeded");
        (void)_maybe_record_credential_identity(*ev);
        break;
      case EID_GETASSERTION_FAIL:
        _add_to_buffer(ev);
        logger().info("WebAuthN EID 1005 GetAssertion FAILED (tx=%s)", tx_label(tx));
        _defer_verdict(ev, "fido_auth_failed");
        break;
      case EID_CTAP_ERROR:
        logger().info("WebAuthN EID 2103 CTAP error (tx=%s, error=%s)", tx_label(tx), item_or(ev->data, "Error", "?"));
        _defer_verdict(ev, "fido_device_error");
        break;
      case EID_BLE_DEVICE_ERROR:
        logger().info("WebAuthN EID 2263 BLE error (device=%s)", item_or(ev->data, "DevicePath", "?"));
        _emit_event(*ev, "fido_ble_error");
        break;
      default:
        if (is_send_recv(eid)) {
          {
            std::lock_guard<std::mutex> lock(_lock);
            // Transport events have a buffer of their own, so a chatty exchange can't push sign-in
            // results out of _buffer. Its Response items are later decoded for the credential's
            // user.
            _transport_buffer.push_back(ev);
            while (_transport_buffer.size() > TRANSPORT_BUFFER_MAX_SIZE) _transport_buffer.pop_front();
          }
          logger().debug("WebAuthN EID %d transport event (tx=%s)", eid, tx_label(tx));
        }
        break;
    }
  } catch (...) {
    logger().exception("Error processing WebAuthN event");
  }
  return 0;
}

int WebAuthNMonitor::_on_hello_event(Action action, const std::string& xml) {
  if (action != Action::Deliver) return 0;
  try {
    const Json parsed = _parse_evt_xml(xml);
    auto eid_it = parsed.find("EventID");
    if (eid_it == parsed.end() || !eid_it->is_number_integer()) return 0;
    AuthEventPtr ev = make_event("hello", parsed);
    if (ev->event_id == EID_HELLO_SIGNIN_OK) {
      // A PIN success is only remembered, for get_recent_auth_method to report as "hello"; no
      // record is emitted. A PIN failure is the opposite case: it is emitted at once and not
      // buffered.
      _add_to_buffer(ev);
      logger().info("Hello EID 5001 PIN sign-in OK (user=%s, sid=%s, buf_size=%d)", item_or(ev->data, "UserName", "?"),
                    sid_label(ev->user_sid), buffer_size());
    } else if (ev->event_id == EID_HELLO_SIGNIN_FAIL) {
      logger().info("Hello EID 7001 PIN sign-in FAILED (user=%s)", item_or(ev->data, "UserName", "?"));
      _emit_event(*ev, "pin_auth_failed");
    }
  } catch (...) {
    logger().exception("Error processing HelloForBusiness event");
  }
  return 0;
}

int WebAuthNMonitor::_on_aad_event(Action action, const std::string& xml) { return _on_entra_event("aad", action, xml); }

int WebAuthNMonitor::_on_udr_event(Action action, const std::string& xml) {
  return _on_entra_event("user_device_registration", action, xml);
}

int WebAuthNMonitor::_on_entra_event(const std::string& source, Action action, const std::string& xml) {
  if (action != Action::Deliver) return 0;
  Json parsed;
  // Parsing has its own catch, so malformed XML is logged and ends here. _handle_entra_parsed
  // catches its own failures, which lets it be called with a record that is already parsed.
  try {
    parsed = _parse_evt_xml(xml);
  } catch (...) {
    logger().exception("Error processing Entra event");
    return 0;
  }
  _handle_entra_parsed(source, parsed);
  return 0;
}

void WebAuthNMonitor::_handle_entra_parsed(const std::string& source, const Json& parsed) {
  try {
    auto eid_it = parsed.find("EventID");
    // Here a text identifier is accepted, unlike in the WebAuthn and Hello handlers; only a
    // missing or null one is ignored.
    if (eid_it == parsed.end() || eid_it->is_null()) return;
    const Json eid = *eid_it;
    const double now = mono();
    std::string error_code;
    // The first name with a value that is not empty wins, in this order. If ErrorCode is empty and
    // Status is "0x1", the code is "0x1". A numeric 0 also counts as empty, so the search goes on
    // past it.
    for (const char* name : {"ErrorCode", "Error", "HResult", "Status", "ResultCode", "NTSTATUS", "Win32Error"}) {
      auto it = parsed.find(name);
      if (it != parsed.end()) {
        std::string v = text_of(*it);
        if (!v.empty()) {
          error_code = std::move(v);
          break;
        }
      }
    }
    bool duplicate = false, over_budget = false;
    std::uint64_t seen_total = 0;
    {
      std::lock_guard<std::mutex> lock(_lock);
      seen_total = ++_entra_seen;
      // The key is channel, identifier and error code, so the same error on another channel is not
      // a duplicate. A text identifier can't fill the integer slot: it takes INT64_MIN there and
      // joins the error code in the text part, which keeps it apart from numeric ones.
      const auto key = std::make_tuple(source, eid.is_number_integer() ? eid.get<std::int64_t>() : INT64_MIN,
                                       eid.is_number_integer() ? error_code : eid.dump() + "\n" + error_code);
      auto it = _entra_dedupe.find(key);
      duplicate = it != _entra_dedupe.end() && now - it->second < ENTRA_DEDUPE_SEC;
      // The time is refreshed even for a suppressed record. An error that keeps repeating at
      // intervals shorter than ENTRA_DEDUPE_SEC is thus reported once and stays quiet until a long
      // enough gap.
      _entra_dedupe[key] = now;
      // Emit times older than the window leave first, and what remains is compared with
      // ENTRA_MAX_EMITS. Suppressed records add no time, so a flood can't use up the budget beyond
      // what was really sent.
      while (!_entra_emit_times.empty() && now - _entra_emit_times.front() > ENTRA_EMIT_WINDOW_SEC) {
        _entra_emit_times.pop_front();
      }
      over_budget = _entra_emit_times.size() >= ENTRA_MAX_EMITS;
      if (duplicate || over_budget) {
        ++_entra_suppressed;
      } else {
        _entra_emit_times.push_back(now);
        while (_entra_emit_times.size() > ENTRA_MAX_EMITS) _entra_emit_times.pop_front();
        ++_entra_emitted;
      }
    }
    const std::string code_label = error_code.empty() ? "-" : error_code;
    if (duplicate || over_budget) {
      logger().debug("Entra %s EID %d suppressed (%s, error=%s)", source, py::PyValue(eid),
                     duplicate ? "duplicate" : "rate-limited", code_label);
      return;
    }
    // The recent FIDO counts go along so that the receiver can tell whether a cloud error came
    // near a security key sign-in. They are read after the suppression check, so dropped records
    // don't cost a scan of the ring.
    Json correlation = _recent_fido_summary();
    Json event_data = Json::object();
    event_data["change"] = "logon_cloud_error";
    event_data["source_log"] = source;
    event_data["source_event_id"] = eid;
    auto level_it = parsed.find("Level");
    event_data["level"] = level_it != parsed.end() ? *level_it : Json();
    event_data["fido_correlation"] = correlation;
    event_data["seen_total"] = seen_total;
    if (!error_code.empty()) event_data["error_code"] = error_code;
    if (auto it = parsed.find("TimeCreated"); it != parsed.end() && !text_of(*it).empty()) {
      event_data["logged_at"] = text_of(*it);
    }
    if (auto it = parsed.find("UserID"); it != parsed.end() && !text_of(*it).empty()) {
      event_data["user_sid"] = text_of(*it);
    }
    Json details = Json::object();
    // Keeps at most 12 further items, with 200 characters of each, so one large record can't swell
    // the event. Items with their own field above and items without a value are skipped and don't
    // use up a place.
    for (auto it = parsed.begin(); it != parsed.end() && details.size() < 12; ++it) {
      const std::string& k = it.key();
      if (k == "EventID" || k == "Level" || k == "UserID" || k == "TimeCreated") continue;
      const std::string v = text_of(*it);
      if (v.empty()) continue;
      details[k] = detail::head(v, 200);
    }
    if (!details.empty()) event_data["entra_details"] = std::move(details);
    {
      // Stored before the handler is called, so diagnostics show the last reported error even if
      // the handler fails.
      std::lock_guard<std::mutex> lock(_lock);
      _entra_last = event_data;
    }
    logger().info("Entra %s EID %d error=%s (fido in last %ds: %s)", source, py::PyValue(eid), code_label,
                  static_cast<std::int64_t>(correlation["window_sec"].get<double>()),
                  py::repr(py::PyValue(correlation["counts"])));
    if (event_handler_) {
      try {
        event_handler_(Json::object(), event_data);
      } catch (...) {
        logger().exception("Error emitting Entra logon event");
      }
    }
  } catch (...) {
    logger().exception("Error classifying Entra event");
  }
}

// ---------------------------------------------------------------- recent method

std::optional<Json> WebAuthNMonitor::_assertion_credential_user(const std::string& transaction_id) {
  std::vector<std::string> responses;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Response texts are copied newest first and decoded after the lock is released. The first one
    // that gives a user is returned, so undecodable responses are passed over.
    // _transaction_identity is stricter and looks for conflicts among them.
    for (auto it = _transport_buffer.rbegin(); it != _transport_buffer.rend(); ++it) {
      if ((*it)->transaction_id != transaction_id) continue;
      if (const std::string* r = item((*it)->data, "Response")) responses.push_back(*r);
    }
  }
  for (const auto& r : responses) {
    if (auto user = _assertion_user_from_response(r)) return user;
  }
  return std::nullopt;
}

Json WebAuthNMonitor::get_recent_auth_method(double max_age_sec, const Json& expected_user) {
  const double cutoff = mono() - max_age_sec;
  std::vector<AuthEventPtr> assertions;
  bool hello = false;
  AuthEventPtr device_info;
  {
    std::lock_guard<std::mutex> lock(_lock);
    for (auto it = _buffer.rbegin(); it != _buffer.rend(); ++it) {
      const auto& ev = *it;
      // The walk goes from newest to oldest, so the first event before the cutoff ends it. It
      // follows that the front of assertions is the newest success and device_info is the newest
      // device report.
      if (ev->received_mono < cutoff) break;
      if (ev->event_id == EID_GETASSERTION_OK) {
        assertions.push_back(ev);
      } else if (ev->event_id == EID_HELLO_SIGNIN_OK) {
        hello = true;
      } else if (ev->event_id == EID_CTAP_DEVICE_INFO && !device_info) {
        device_info = ev;
      }
    }
  }
  // A FIDO success in the window takes precedence over a PIN sign-in, whichever is newer. With
  // 1004 seen 12 seconds ago and 5001 seen 2 seconds ago, a window of 15 seconds gives "fido" and
  // one of 10 seconds gives "hello".
  if (!assertions.empty()) {
    const std::string tx = assertions.front()->transaction_id;
    const std::optional<Json> cred = _assertion_credential_user(tx);
    // A mismatch needs both sides: an expected user and a user decoded from the assertion. If
    // either is missing there is nothing to compare and the result stays "fido".
    if (expected_user.is_object() && !expected_user.empty() && cred && !_credential_matches_user(*cred, expected_user)) {
      std::string session_user;
      // Picks the session name for the mismatch report, Upn before UserName. It is for display and
      // plays no part in the comparison above.
      for (const char* key : {"Upn", "UserName"}) {
        auto it = expected_user.find(key);
        if (it != expected_user.end() && it->is_string() && !it->get<std::string>().empty()) {
          session_user = it->get<std::string>();
          break;
        }
      }
      Json mismatch = Json::object();
      mismatch["transaction_id"] = tx;
      mismatch["credential_user"] = (*cred)["name"];
      mismatch["session_user"] = session_user;
      Json out = Json::object();
      out["auth_method"] = "unknown";
      out["mismatch"] = std::move(mismatch);
      return out;
    }
    Json out = Json::object();
    out["auth_method"] = "fido";
    out["transaction_id"] = tx;
    if (cred && !(*cred)["name"].get<std::string>().empty()) out["credential_user"] = (*cred)["name"];
    if (device_info) {
      auto get = [&](const char* name) { return item_or(device_info->data, name, ""); };
      out["aaguid"] = get("AAGuid");
      // The newest device report may belong to another transaction. The model and provider are
      // given regardless, but the path names one concrete device and is given only if the
      // transaction matches.
      if (device_info->transaction_id == tx) out["device_path"] = get("DevicePath");
      out["provider"] = get("ProviderName");
    }
    const Json attribution = classify(tx);
    if (attribution.is_object()) {
      // Attribution is merged last, so a key it shares with the fields above replaces them.
      for (auto it = attribution.begin(); it != attribution.end(); ++it) out[it.key()] = it.value();
    }
    return out;
  }
  Json out = Json::object();
  out["auth_method"] = hello ? "hello" : "unknown";
  return out;
}

// ---------------------------------------------------------------- served badge and devices

void WebAuthNMonitor::_sample_served_badge(const std::string& transaction_id) {
  if (transaction_id.empty()) return;
  // Notes which badge the bridge is serving at this moment. The provider is called without the
  // lock, as it is outside code that may take time or call back into the monitor.
  const auto provider = std::get<2>(detail::identity_settings());
  // The sample stays unknown unless exactly one badge is in the served slot. No badge, two badges,
  // a missing provider and a failed read all end the same way, so the uncertainty is recorded and
  // not skipped.
  std::string observed(SERVED_UNKNOWN);
  if (provider) {
    try {
      Json badges = provider();
      if (!truthy(badges)) badges = Json::object();
      if (!badges.is_object()) throw std::invalid_argument("connected badges are not a map");
      std::set<std::string> macs;
      for (auto it = badges.begin(); it != badges.end(); ++it) {
        if (py::lower(py::strip(text_of(it.value()))) != SERVED_SLOT) continue;
        macs.insert(_norm_mac(it.key()));
      }
      // _norm_mac can give an empty text for a key; dropping it keeps such a key from being
      // counted as a badge.
      macs.erase("");
      if (macs.size() == 1) observed = *macs.begin();
    } catch (...) {
      logger().log_exception(LOG_DEBUG, "webauthn: connected-badge read failed");
      observed = std::string(SERVED_UNKNOWN);
    }
  }
  const double now_wall = wall();
  const double now_mono = mono();
  std::lock_guard<std::mutex> lock(_lock);
  Served* rec = _tx_served.find(transaction_id);
  if (!rec) {
    // At the limit, the transaction sampled longest ago makes room for the new one. The scan goes
    // by at_mono, and the key is copied because the original string belongs to the entry being
    // erased.
    if (_tx_served.size() >= TX_SERVED_MAX) {
      auto oldest = _tx_served.items.begin();
      for (auto it = _tx_served.items.begin(); it != _tx_served.items.end(); ++it) {
        if (it->second.at_mono < oldest->second.at_mono) oldest = it;
      }
      _tx_served.erase(std::string(oldest->first));
    }
    rec = &_tx_served.put(transaction_id, Served{now_wall, now_mono, {}, 0});
  }
  rec->at_wall = now_wall;
  // Refreshing the time keeps a transaction from being pruned while samples still come in. The set
  // collects each distinct observation, so a badge change between start and success shows up as
  // two entries.
  rec->at_mono = now_mono;
  rec->macs.insert(observed);
  rec->samples += 1;
}

std::pair<std::optional<std::string>, std::string> WebAuthNMonitor::_served_badge_for(const std::string& transaction_id) {
  std::set<std::string> macs;
  int samples = 0;
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (Served* rec = _tx_served.find(transaction_id)) {
      macs = rec->macs;
      samples = rec->samples;
    }
  }
  // Too few samples or a single unknown one spoils the result, and this is tested before a change.
  // The set {A} gives A, {A, B} gives "served_slot_changed", and {A, unknown} gives
  // "served_slot_unknown".
  if (samples < SERVED_SAMPLES_MIN || macs.empty() || macs.count(std::string(SERVED_UNKNOWN))) {
    return {std::nullopt, "served_slot_unknown"};
  }
  if (macs.size() > 1) return {std::nullopt, "served_slot_changed"};
  return {*macs.begin(), ""};
}

std::pair<std::optional<Json>, std::string> WebAuthNMonitor::_transaction_identity(const std::string& transaction_id) {
  std::vector<std::string> responses;
  {
    std::lock_guard<std::mutex> lock(_lock);
    for (const auto& ev : _transport_buffer) {
      if (ev->transaction_id != transaction_id) continue;
      if (const std::string* r = item(ev->data, "Response")) responses.push_back(*r);
    }
  }
  // Keyed by name and display name, so the same user decoded from several responses counts once.
  // Two different users leave the transaction without an identity, as there is no ground to prefer
  // one of them.
  std::map<std::pair<std::string, std::string>, Json> users;
  for (const auto& r : responses) {
    if (auto user = _assertion_user_from_response(r)) {
      users[{(*user)["name"].get<std::string>(), (*user)["display_name"].get<std::string>()}] = *user;
    }
  }
  if (users.empty()) return {std::nullopt, "no_credential_user"};
  if (users.size() > 1) return {std::nullopt, "credential_user_conflict"};
  return {users.begin()->second, ""};
}

std::pair<std::set<std::string>, std::set<std::string>> WebAuthNMonitor::_transaction_devices(
    const std::string& transaction_id) {
  std::vector<AuthEventPtr> events;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Both buffers are read under one lock, since the path can appear in a device info or result
    // event as well as in a transport event.
    for (const auto& ev : _buffer) {
      if (ev->transaction_id == transaction_id) events.push_back(ev);
    }
    for (const auto& ev : _transport_buffer) {
      if (ev->transaction_id == transaction_id) events.push_back(ev);
    }
  }
  std::set<std::string> paths, names;
  for (const auto& ev : events) {
    if (auto it = ev->data.find("DevicePath"); it != ev->data.end()) {
      const std::string p(py::strip(text_of(*it)));
      // Paths are lowercased so that one device written in different letter case does not count as
      // two. Callers that search a path must use lowercase text. Paired names are only stripped
      // and keep their case.
      if (!p.empty()) paths.insert(py::lower(p));
    }
    if (auto it = ev->data.find("PairedName"); it != ev->data.end()) {
      const std::string n(py::strip(text_of(*it)));
      if (!n.empty()) names.insert(n);
    }
  }
  return {std::move(paths), std::move(names)};
}

std::set<std::string> WebAuthNMonitor::transaction_device_paths(const std::string& transaction_id) {
  // An empty identifier would match the buffered events that carry none, such as PIN sign-ins, and
  // mix unrelated devices. It is answered here with an empty set.
  if (transaction_id.empty()) return {};
  return _transaction_devices(transaction_id).first;
}

std::pair<std::optional<Json>, std::string> WebAuthNMonitor::transaction_identity(const std::string& transaction_id) {
  if (transaction_id.empty()) return {std::nullopt, "no_transaction"};
  return _transaction_identity(transaction_id);
}

// ---------------------------------------------------------------- identity recording

void WebAuthNMonitor::_identity_refused(const std::string& reason, const std::string& tx) {
  {
    std::lock_guard<std::mutex> lock(_lock);
    // One counter per reason, starting at 0 for a reason seen the first time. Together with the
    // last refusal they appear in credential_identity_diagnostics.
    const std::int64_t prev = _identity_refusals.contains(reason) ? _identity_refusals[reason].get<std::int64_t>() : 0;
    _identity_refusals[reason] = prev + 1;
    Json last = Json::object();
    last["refused"] = reason;
    last["transaction_id"] = detail::head(tx, 16);
    last["at"] = py::round(wall(), 3);
    _identity_last = std::move(last);
  }
  logger().debug("webauthn: not recording a badge identity for tx=%s (%s)", tx_label(tx), reason);
}

std::optional<std::string> WebAuthNMonitor::_maybe_record_credential_identity(const AuthEvent& auth_ev) {
  // Ties the user named in the assertion to one badge, and gives up with a reason as soon as one
  // piece of evidence is missing or contradicts another. The first failed check decides the reason
  // that is counted, so reordering the checks changes the diagnostics.
  const std::string tx = auth_ev.transaction_id;
  const auto [enabled, cache, provider] = detail::identity_settings();
  (void)provider;
  auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
    _identity_refused(reason, tx);
    return std::nullopt;
  };
  if (!enabled) return refuse("disabled");
  if (!cache) return refuse("no_cache");
  if (tx.empty()) return refuse("no_transaction");
  auto [user, why] = _transaction_identity(tx);
  if (!user) return refuse(why);
  auto [paths, names] = _transaction_devices(tx);
  if (paths.empty()) return refuse("no_device_evidence");
  // Two paths under one transaction leave open which device answered, so neither is used.
  if (paths.size() > 1) return refuse("two_devices");
  const std::string path = *paths.begin();
  std::string mac, route;
  // A Bluetooth path contains the badge's address, so the path itself identifies it. Paired names
  // that contain an address must agree with it; names without one are ignored.
  if (auto hex = match_ble_device_path(path)) {
    mac = _mac_from_hex(*hex);
    route = "device_path";
    for (const auto& n : names) {
      if (auto other = search_paired_name_mac(n); other && _mac_from_hex(*other) != mac) {
        return refuse("paired_name_conflict");
      }
    }
  } else if (path.find(TALVENOR_USB_ID) != std::string::npos) {
    // A USB path identifies the bridge and not the badge behind it, so the badge comes from the
    // samples taken at start and success. If those are unclear, their reason is passed on as the
    // refusal.
    auto [served, reason] = _served_badge_for(tx);
    if (!served) return refuse(reason);
    mac = *served;
    route = "bridge_slot";
  } else {
    return refuse("foreign_device");
  }
  std::string cp_mac;
  try {
    const Json attribution = classify(tx);
    if (attribution.is_object()) {
      if (auto it = attribution.find("cp_badge_mac"); it != attribution.end()) cp_mac = text_of(*it);
    }
  } catch (...) {
    // A classifier failure is treated like a missing logon-screen badge: the check below is
    // skipped and the evidence gathered so far decides.
    cp_mac.clear();  // no logon-screen badge
  }
  // The two addresses may be written differently, so the logon-screen one is normalized before
  // comparing.
  if (!cp_mac.empty() && _norm_mac(cp_mac) != mac) return refuse("cp_badge_conflict");
  try {
    // The cache is called without the lock. The recorded count and the last entry change only
    // after it succeeds; an exception becomes the refusal "cache_error".
    cache->record_credential_identity(mac, "fido", item_or(*user, "name", ""), item_or(*user, "display_name", ""));
  } catch (...) {
    logger().log_exception(LOG_WARNING, "webauthn: could not record the badge identity for %s", mac);
    return refuse("cache_error");
  }
  {
    std::lock_guard<std::mutex> lock(_lock);
    ++_identity_recorded;
    Json last = Json::object();
    last["mac"] = mac;
    last["route"] = route;
    last["transaction_id"] = detail::head(tx, 16);
    last["at"] = py::round(wall(), 3);
    _identity_last = std::move(last);
  }
  logger().info("webauthn: %s identified its owner from a CTAP assertion (tx=%s, via %s)", mac, detail::head(tx, 16),
                route);
  return mac;
}

Json WebAuthNMonitor::credential_identity_diagnostics() {
  // The settings are read before the lock is taken, and the counters are then read together under
  // it, so they fit one another.
  const auto [enabled, cache, provider] = detail::identity_settings();
  Json out = Json::object();
  out["enabled"] = enabled;
  out["cache_wired"] = cache != nullptr;
  out["connected_provider_wired"] = static_cast<bool>(provider);
  std::lock_guard<std::mutex> lock(_lock);
  out["recorded"] = _identity_recorded;
  out["refused"] = _identity_refusals;
  out["tracked_transactions"] = _tx_served.size();
  out["last"] = _identity_last && !_identity_last->empty() ? *_identity_last : Json();
  return out;
}

// ---------------------------------------------------------------- diagnostics

Json WebAuthNMonitor::get_diagnostics() {
  // The lock is taken and released section by section, because the helpers called here lock the
  // same mutex. Numbers from different sections can therefore differ slightly if events arrive in
  // between.
  const double now = mono();
  Json out = Json::object();
  out["subscriptions_active"] = subscription_count();
  out["exit_flag"] = exit_flag_.load();
  std::vector<AuthEventPtr> snapshot;
  std::size_t pending = 0;
  std::uint64_t emitted = 0, suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Copying the pointers is enough to work on the events after the lock is released. The sizes,
    // ages and recent list below come from this one snapshot and agree with one another.
    snapshot.assign(_buffer.begin(), _buffer.end());
    for (const auto& [tx, list] : _pending_verdicts.items) pending += list.size();
    emitted = _verdicts_emitted;
    suppressed = _verdicts_suppressed;
  }
  out["verdicts_pending"] = pending;
  out["verdicts_emitted"] = emitted;
  out["verdicts_suppressed"] = suppressed;
  out["verdict_grace_sec"] = VERDICT_GRACE_SEC;
  out["buffer_size"] = snapshot.size();
  out["buffer_max_size"] = BUFFER_MAX_SIZE;
  out["buffer_max_age_sec"] = BUFFER_MAX_AGE_SEC;
  std::map<std::int64_t, std::int64_t> counts;
  std::optional<double> oldest, newest;
  for (const auto& ev : snapshot) {
    ++counts[ev->event_id];
    const double age = now - ev->received_mono;
    // The oldest event has the greatest age and the newest the smallest. Both stay unset for an
    // empty buffer and are reported as null.
    if (!oldest || age > *oldest) oldest = age;
    if (!newest || age < *newest) newest = age;
  }
  Json by_id = Json::object();
  for (const auto& [eid, n] : counts) by_id[eid_label(eid)] = n;
  out["buffer_by_event_id"] = std::move(by_id);
  out["buffer_oldest_age_sec"] = oldest ? Json(py::round(*oldest, 1)) : Json();
  out["buffer_newest_age_sec"] = newest ? Json(py::round(*newest, 1)) : Json();
  Json entra = Json::object();
  {
    std::lock_guard<std::mutex> lock(_lock);
    entra["seen"] = _entra_seen;
    entra["emitted"] = _entra_emitted;
    entra["suppressed"] = _entra_suppressed;
    entra["max_emits_per_window"] = ENTRA_MAX_EMITS;
    entra["emit_window_sec"] = ENTRA_EMIT_WINDOW_SEC;
    entra["dedupe_sec"] = ENTRA_DEDUPE_SEC;
    entra["last_error"] = _entra_last ? *_entra_last : Json();
  }
  out["entra"] = std::move(entra);
  out["recent_fido_summary"] = _recent_fido_summary();
  out["credential_identity"] = credential_identity_diagnostics();
  out["current_auth_method"] = get_recent_auth_method(15.0);
  out["fido_in_progress"] = is_fido_in_progress();
  out["active_transactions"] = active_transactions();
  Json recent = Json::array();
  // Shows the last five events, newest first. Transaction and user identifiers are cut to 16 and
  // 20 characters, as in the log lines.
  for (auto it = snapshot.rbegin(); it != snapshot.rend() && recent.size() < 5; ++it) {
    const auto& ev = *it;
    Json rec = Json::object();
    rec["age_sec"] = py::round(now - ev->received_mono, 2);
    rec["log"] = ev->log;
    rec["event_id"] = ev->event_id;
    rec["eid_label"] = eid_label(ev->event_id);
    rec["transaction_id"] = detail::head(ev->transaction_id, 16);
    rec["user_sid"] = detail::head(ev->user_sid, 20);
    recent.push_back(std::move(rec));
  }
  out["recent_buffer_events"] = std::move(recent);
  return out;
}

// ---------------------------------------------------------------- run loop

void WebAuthNMonitor::sleep_one_second() { sleeper_->sleep_for(std::chrono::seconds(1)); }

void WebAuthNMonitor::close_subscriptions() {
  std::vector<platform::event_log::SubscriptionPtr> old;
  {
    std::lock_guard<std::mutex> lock(_subs_lock);
    // The swap hands the list to one caller. If run() and stop() close at the same time, the
    // second finds it empty and no subscription is closed twice.
    old.swap(_subscriptions);
  }
  old.clear();  // closes each, outside the lock
}

void WebAuthNMonitor::subscribe_channel(const std::string& channel, const std::string& query,
                                        int (WebAuthNMonitor::*handler)(Action, const std::string&),
                                        const std::string& failure_text) {
  try {
    // The callback holds a plain pointer to this monitor, so a subscription must be closed before
    // the monitor goes away; the destructor does that through stop().
    auto sub = event_log_->subscribe(channel, query,
                                     [this, handler](Action a, const std::string& xml) { (this->*handler)(a, xml); });
    {
      std::lock_guard<std::mutex> lock(_subs_lock);
      // The flag is checked under _subs_lock, and stop() sets it before taking that lock. Either
      // the subscription is in the list when stop() swaps it out, or the flag is seen here and it
      // is not added. Checking before the lock would leave a gap between the two.
      if (!exit_flag_.load()) {
        _subscriptions.push_back(std::move(sub));
      }
    }
    // A subscription made after stop() came is closed at once (here, when
    // the lock refused it).
    sub.reset();
    logger().info("Subscribed to %s", channel);
  } catch (...) {
    // A channel that can't be opened costs only its own detection. run() goes on to subscribe to
    // the others.
    logger().log_exception(LOG_WARNING, "Could not subscribe to %s \u2014 %s", channel, failure_text);
  }
}

void WebAuthNMonitor::run() {
  // The flag is cleared only when the monitor is built: a stop that came
  // before this run (the supervisor's ordered stop racing a restart) wins.
  if (exit_flag_.load()) {
    _flush_pending_verdicts(true);
    logger().info("WebAuthNMonitor exiting");
    return;
  }
  // Subscriptions left from an earlier run would deliver every record twice.
  close_subscriptions();
  bool available = false;
  // An exception from the check counts as not available, so it can't end the run loop's thread.
  try {
    available = event_log_->available();
  } catch (...) {
    available = false;
  }
  if (!available) {
    // Without the event log the loop just idles until stop() is called, so run() does not return
    // early to its caller.
    logger().error("Event log API not available \u2014 WebAuthNMonitor disabled");
    while (!exit_flag_.load()) sleep_one_second();
    return;
  }
  subscribe_channel(std::string(WEBAUTHN_LOG),
                    eid_query({EID_MAKECRED_START, EID_MAKECRED_OK, EID_MAKECRED_FAIL, EID_GETASSERTION_START,
                               EID_GETASSERTION_OK, EID_GETASSERTION_FAIL, EID_CTAP_DEVICE_INFO, EID_CTAP_ERROR,
                               EID_BLE_DEVICE_ERROR, EID_USB_SEND_RECV_OK, EID_USB_SEND_RECV_ERR, EID_BLE_SEND_RECV_OK,
                               EID_BLE_SEND_RECV_ERR, EID_NFC_TRANSMIT_OK, EID_NFC_TRANSMIT_ERR, EID_USB_CONNECT_ERR}),
                    &WebAuthNMonitor::_on_webauthn_event, "FIDO auth detection disabled");
  subscribe_channel(std::string(HELLO_LOG), eid_query({EID_HELLO_SIGNIN_OK, EID_HELLO_GESTURE, EID_HELLO_SIGNIN_FAIL}),
                    &WebAuthNMonitor::_on_hello_event, "PIN auth detection disabled");
  const std::string levels = level_query();
  subscribe_channel(std::string(AAD_LOG), levels, &WebAuthNMonitor::_on_aad_event,
                    "Entra ID sign-in failure capture disabled");
  subscribe_channel(std::string(UDR_LOG), levels, &WebAuthNMonitor::_on_udr_event,
                    "device registration failure capture disabled");
  if (subscription_count() == 0) logger().warning("No event log subscriptions active \u2014 monitor idle");
  // Each pass sleeps first, then prunes and flushes, so a deferred verdict goes out at the first
  // pass after its due time, normally about a second late at most.
  while (!exit_flag_.load()) {
    sleep_one_second();
    _prune_buffer();
    _flush_pending_verdicts();
  }
  // On the way out the verdicts still in their grace time are sent too, as no later pass would do
  // it.
  _flush_pending_verdicts(true);
  logger().info("WebAuthNMonitor exiting");
}

void WebAuthNMonitor::stop() {
  // The flag goes first, so that the woken loop and a subscribe_channel in progress both see it;
  // then the sleep is ended and the subscriptions are closed. A second call, such as the
  // destructor's, finds nothing left to close.
  exit_flag_.store(true);
  if (own_stop_) own_stop_->request_stop();
  close_subscriptions();
}

}  // namespace talvenor::logon::monitor_webauthn
