#include "durer_v2/cloud/cloud_sync.h"

#include <cmath>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "cloud/durer_v2_computer_info.h"
#include "cloud/durer_v2_settings_cache.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/json_values.h"
#include "core/pytext.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "durer_v2/cloud/db_models.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/cloud/durer_mqtt.h"
#include "durer_v2/cloud/settings_client.h"
#include "durer_v2/cloud/store_cap.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"

namespace talvenor::durer_v2 {

namespace dv = talvenor::devices;
using Json = nlohmann::ordered_json;

namespace {

const core::structlog::Logger& log() { return cloud_sync_log(); }

std::int64_t whole_seconds(const core::Clock& clock) {
  auto s = int_part(clock.time());
  return s ? *s : 0;
}

std::string push_url(const ServiceContext& ctx, std::string_view path) {
  return std::string(core::pytext::rstrip(ctx.config->cloud_sync_url, "/")) + std::string(path);
}

core::http::RequestOptions push_options(Json body, std::stop_token cancel) {
  core::http::RequestOptions o;
  o.json = std::move(body);
  o.headers.set("User-Agent", PUSH_USER_AGENT);
  o.timeout = core::http::Seconds(PUSH_TIMEOUT_S);
  o.cancel = std::move(cancel);
  o.upload = core::http::UploadAnswer::json;  // a login page is no delivery
  o.upload_shape = settings::qdm_http::is_push_answer;  // nor a gateway's own JSON
  return o;
}

core::http::Response post(const std::string& url, const core::http::RequestOptions& options) {
  return core::http::post(settings::transport_guard(), url, options, settings::qdm_http::session_options());
}

bool truthy(const Json* v) { return v && core::json::truthy(*v); }

// The stored "mqtt" block when it names a broker (the test DurerMqtt::enabled
// makes, before it judges the block's other members).
std::optional<Json> stored_broker_block() {
  const std::optional<Json> section = cloud::durer_v2::get_effective_machine_settings();
  if (!section || !section->is_object()) return std::nullopt;
  const Json* block = core::json::member(*section, "mqtt");
  if (!block || !block->is_object() || !truthy(core::json::member(*block, "host"))) return std::nullopt;
  return *block;
}

// The text of a block no client can be made of; "" for a sound one.
std::string refused_text(const std::optional<Json>& block) {
  if (!block || !malformed_mqtt_member(*block)) return "";
  return core::pytext::dumps_compact(*block);
}

}  // namespace

std::int64_t py_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) throw std::invalid_argument("integer out of range");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    if (auto t = int_part(v.get<double>())) return *t;
    throw std::invalid_argument("cannot convert float " + core::pytext::repr_float(v.get<double>()) + " to integer");
  }
  if (v.is_string()) {
    if (auto i = core::pytext::parse_int(v.get<std::string>())) return *i;
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                core::pytext::repr_str(v.get<std::string>()));
  }
  throw std::invalid_argument("int() argument must be a string or a number, not '" +
                              std::string(core::json::python_type_name(v)) + "'");
}

int backoff_seconds(std::int64_t failures) {
  if (failures <= 0) return _BACKOFF_BASE;
  if (failures >= 6) return _BACKOFF_MAX;  // 5 * 2^6 = 320 is past the cap already
  return std::min(_BACKOFF_BASE << failures, _BACKOFF_MAX);
}

std::int64_t boot_counter_value(const Json& stored) {
  if (stored.is_object()) {
    auto it = stored.find("value");
    if (it == stored.end() || !core::json::truthy(*it)) return 0;
    return py_int(*it);
  }
  if (stored.is_number() || stored.is_boolean()) return py_int(stored);
  return 0;
}

Json make_wire_data(std::string_view event_type, const Json& serialized, const std::optional<Json>& canonical) {
  Json wire = Json::object();
  wire["event_type"] = std::string(event_type);
  for (auto it = serialized.begin(); it != serialized.end(); ++it) wire[it.key()] = it.value();
  if (canonical)
    for (auto it = canonical->begin(); it != canonical->end(); ++it) wire[it.key()] = it.value();
  return wire;
}

// ---------------------------------------------------------------- state

struct CloudSyncService::State : std::enable_shared_from_this<State> {
  explicit State(Options o)
      : options(std::move(o)),
        clock(options.clock ? *options.clock : core::system_clock()),
        start_mono(clock.monotonic()),
        instance_id(core::uuid4()),
        owner_key("cloud_sync:" + instance_id) {}

  Options options;
  const core::Clock& clock;
  const core::Clock::MonoTime start_mono;  // the heartbeat's uptime: a wall clock set back never shortens it
  const std::string instance_id;
  const std::string owner_key;  // the bus registrations of this instance

  std::atomic<std::shared_ptr<const ServiceContext>> ctx;
  std::atomic<std::int64_t> consecutive_failures{0};
  std::atomic<std::shared_ptr<CloudSyncMqtt>> mqtt;
  // Between start and stop: a stored document naming a broker may bring the
  // MQTT side up (never from the final send of stop).
  std::atomic<bool> running{false};
  std::mutex mqtt_init_mu;  // one MQTT decision at a time; guards refused_block
  // The malformed block the last decision met (its client warned about it):
  // the same block again makes no other client, so no other warning.
  std::string refused_block;
  // Abandons every request of the current start (pushes, batches, their
  // settings fetches) when stop reaches its bound.
  mutable std::mutex cancel_mu;  // guards cancel
  std::stop_source cancel;
  std::atomic<bool> initial_push_done{false};
  std::atomic<std::int64_t> boot_seq{0};
  std::mutex seq_lock;  // guards seq
  // The bus's workers take turns to store their rows: the database's busy
  // handler would have each sleep out the others' write locks in whole
  // milliseconds. A turn is waited for only briefly, so a commit held up by
  // a file locked elsewhere leaves the others to their own attempts.
  std::timed_mutex persist_mu;
  // Rows a store that cannot be written refused (a full disk, a read-only
  // folder) since a row was last stored: said once an outage, then counted.
  std::atomic<std::int64_t> unstored_full{0};
  std::atomic<bool> unstored_disk_full{false};  // what the outage was, for its count line
  std::int64_t seq = 0;
  std::mutex upload_mu;  // one batch upload at a time (the final send waits for one in flight)
  // Under upload_mu: the end of the last cycle and the rows then waiting
  // (for the backlog's rates), and the last backlog warning.
  std::optional<core::Clock::MonoTime> last_cycle_end;
  std::int64_t last_cycle_waiting = 0;
  std::optional<core::Clock::MonoTime> last_backlog_warning;
  // Under upload_mu: unsent rows whose stored data is not JSON, warned about once and passed
  // over by later batches (they stay unsent), so that they never hold up the rows behind them.
  std::vector<std::string> unreadable_ids;
  // Bus handlers run under it shared; the destructor takes it alone, so no
  // handler is inside the state once the service is gone.
  std::shared_mutex handler_guard;
  bool closed = false;  // under handler_guard

  // Owned by the host's thread (start/stop/destructor) only.
  std::shared_ptr<core::WaitEvent> stop_event;
  core::NamedThread batch_thread;
  core::NamedThread heartbeat_thread;
  // Set by each loop's thread as it ends: stop's joins wait on the clock.
  std::shared_ptr<core::WaitEvent> batch_done;
  std::shared_ptr<core::WaitEvent> heartbeat_done;
  std::vector<core::NamedThread> leftovers;  // threads that outlived their stop's join
  std::shared_ptr<devices::EventBus> subscribed_bus;

  bool enabled_now() const {
    auto c = ctx.load();
    return c && c->config && c->config->cloud_sync_enabled;
  }

  Json machine_info() { return options.machine_info ? options.machine_info() : cloud::durer_v2::get_machine_info(); }

  std::stop_source cancel_source() const {
    std::lock_guard lock(cancel_mu);
    return cancel;
  }
  std::stop_token cancel_token() const { return cancel_source().get_token(); }

  std::int64_t next_seq() {
    std::lock_guard lock(seq_lock);
    return ++seq;
  }

  // ---- boot counter
  std::int64_t bump_boot_seq() {
    try {
      Session session = get_session();
      std::optional<KeyValueStore> row = events::find_key_value(session, BOOT_SEQ_KEY);
      std::int64_t old = 0;
      if (row && row->value) old = boot_counter_value(*row->value);
      if (old == INT64_MAX) throw std::overflow_error("boot counter out of range");
      const std::int64_t next = old + 1;
      events::put_key_value(session, BOOT_SEQ_KEY, Json::object({{"value", next}}));
      session.commit();
      return next;
    } catch (const std::exception& e) {
      log().warning("bump_boot_seq_failed", {{"error", e.what()}});
      return 0;
    }
  }

  // ---- handler
  void on_event(const TypedEvent& event) {
    const std::string event_type(event_class_name(event));
    const Json serialized = _serialize_event(event);
    std::optional<Json> canonical;
    try {
      const Json info = machine_info();
      canonical = build_canonical_from_typed(event, info, instance_id, boot_seq.load(), next_seq(), {}, clock);
    } catch (const CanonicalBuildError& e) {
      log().warning("canonical_build_failed", {{"event_type", event_type}, {"error", e.what()}});
    } catch (const std::exception&) {
      log().log_exception(core::logging::ERROR, "canonical_build_error", {{"event_type", event_type}});
    }
    const Json wire = make_wire_data(event_type, serialized, canonical);

    const std::optional<double> ts = event_timestamp(event);
    const std::optional<std::int64_t> row_time = int_part(ts ? *ts : clock.time());
    // A time without an integer value fails the handler (the bus logs it).
    if (!row_time) throw std::invalid_argument("event timestamp has no integer value");
    const bool before_cutoff = *row_time < _EVENT_FILTER_CUTOFF;
    try {
      Event row{core::uuid4(), *row_time, wire, before_cutoff};
      std::unique_lock turn(persist_mu, std::defer_lock);
      (void)turn.try_lock_for(PERSIST_TURN_WAIT);
      Session session = get_session();
      add(session, row);
      session.commit();
      if (const std::int64_t missed = unstored_full.exchange(0); missed > 0)
        log().warning("events_not_stored",
                      {{"count", missed},
                       {"message", std::to_string(missed) + " events could not be stored while " +
                                       (unstored_disk_full.load() ? "the disk was full" : "the store could not be written")}});
      if (before_cutoff) log().debug("event_filtered_before_cutoff", {{"event_type", event_type}});
    } catch (const events::DatabaseError& e) {
      // A store that cannot be written (a full disk, a read-only folder)
      // refuses every row: one line an outage, then a count; the live message
      // below still goes. A busy or damaged file is an error of its own.
      const bool unwritable = e.code() == SQLITE_FULL || e.code() == SQLITE_READONLY || e.code() == SQLITE_IOERR ||
                              e.code() == SQLITE_CANTOPEN || e.code() == SQLITE_PERM;
      if (!unwritable) {
        log().log_exception(core::logging::ERROR, "event_persist_error", {{"event_type", event_type}});
      } else if (unstored_full.fetch_add(1) == 0) {
        unstored_disk_full.store(e.code() == SQLITE_FULL);
        log().warning("event_not_stored",
                      {{"event_type", event_type}, {"error", e.what()}, {"counted_until_storing_works", true}});
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::ERROR, "event_persist_error", {{"event_type", event_type}});
    }

    // One push in the instance's life: the flag is taken before the push and
    // put back only when the push fails before its own guard.
    if (!before_cutoff && enabled_now() && !initial_push_done.exchange(true)) {
      try {
        immediate_push(event_type, wire);
      } catch (...) {
        initial_push_done.store(false);
        throw;
      }
      bring_up_mqtt_if_named();
    }
    mqtt_publish(event_type, wire);
  }

  // ---- delivery
  void immediate_push(const std::string& event_type, const Json& wire_data) {
    auto c = ctx.load();
    if (!c) return;
    const std::string url = push_url(*c, "/push_event/");
    Json body = Json::object();
    body["timestamp"] = whole_seconds(clock);
    body["machine_info"] = machine_info();
    body["event_type"] = event_type;
    for (auto it = wire_data.begin(); it != wire_data.end(); ++it) body[it.key()] = it.value();
    try {
      const core::http::Response r = post(url, push_options(std::move(body), cancel_token()));
      if (r.status_code < 400) {  // an upload: below 400 only a delivery comes back
        process_response(r);
        log().info("immediate_push_ok", {{"event_type", event_type}});
      } else {
        log().debug("immediate_push_failed", {{"status", r.status_code}});
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "immediate_push_error");
    }
  }

  // One cycle of the upload: batches of _BATCH_SIZE, oldest first, one
  // after another while the console takes full ones, within the cycle's
  // _CYCLE_SEND_BUDGET (or at most `max_batches`, the final send's bound)
  // and not past `stop`; a short batch or a failure ends it. A cycle (not
  // the final send) that leaves more rows waiting than it found says so,
  // unless it sent every row it found (rows that came meanwhile wait for
  // the next, no backlog).
  void send_batch(std::optional<int> max_batches = std::nullopt, const core::WaitEvent* stop = nullptr) {
    std::lock_guard upload(upload_mu);
    const bool cycle = !max_batches;
    const core::Clock::MonoTime started = clock.monotonic();
    const std::optional<std::int64_t> waiting_before = cycle ? count_unsent() : std::nullopt;
    bool sent_any = false;
    std::int64_t sent_rows = 0;
    BatchOutcome outcome = BatchOutcome::none;
    for (int batches = 1;; ++batches) {
      outcome = send_one_batch(sent_rows);
      sent_any = sent_any || outcome == BatchOutcome::full || outcome == BatchOutcome::short_batch;
      if (outcome != BatchOutcome::full || (stop && stop->is_set())) break;
      if (max_batches ? batches >= *max_batches : clock.monotonic() - started >= _CYCLE_SEND_BUDGET) break;
    }
    if (sent_any) cleanup_old_events();
    // Rows left behind: the budget or the stop ended a run of full batches,
    // or the console refused one.
    const bool left_behind = outcome == BatchOutcome::full || outcome == BatchOutcome::failed;
    if (cycle) note_backlog(waiting_before, sent_rows, left_behind);
  }

  std::optional<std::int64_t> count_unsent() {
    try {
      Session session = get_session();
      events::EventFilter unsent;
      unsent.sent_to_server = events::SentState::Unsent;
      return events::count_events(session, unsent);
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "unsent_count_error");
      return std::nullopt;
    }
  }

  // Under upload_mu. Rates over the time since the last cycle ended (since
  // the start for the first): rows stored and rows sent a minute.
  void note_backlog(const std::optional<std::int64_t>& waiting_before, std::int64_t sent_rows, bool left_behind) {
    const std::optional<std::int64_t> waiting_after = count_unsent();
    if (!waiting_before || !waiting_after) return;
    const core::Clock::MonoTime now = clock.monotonic();
    const core::Clock::MonoTime since = last_cycle_end.value_or(start_mono);
    const std::int64_t waiting_then = last_cycle_end ? last_cycle_waiting : *waiting_before;
    last_cycle_end = now;
    last_cycle_waiting = *waiting_after;
    if (!left_behind || *waiting_after <= *waiting_before) return;
    if (last_backlog_warning && now - *last_backlog_warning < BACKLOG_WARNING_INTERVAL) return;
    last_backlog_warning = now;
    const double minutes = std::max(std::chrono::duration<double>(now - since).count() / 60.0, 1.0 / 60.0);
    const std::int64_t stored = std::max<std::int64_t>(*waiting_after - waiting_then + sent_rows, 0);
    log().warning("unsent_backlog_growing", {{"unsent", *waiting_after},
                                             {"grew_by", *waiting_after - *waiting_before},
                                             {"sent", sent_rows},
                                             {"stored_per_min", std::llround(stored / minutes)},
                                             {"sent_per_min", std::llround(sent_rows / minutes)}});
  }

  // none: no row to send (or no context, or stop's bound); failed: the console refused.
  enum class BatchOutcome { full, short_batch, none, failed };

  // `sent_rows` grows by the rows the console took.
  BatchOutcome send_one_batch(std::int64_t& sent_rows) {
    auto c = ctx.load();
    if (!c) return BatchOutcome::none;
    const std::string url = push_url(*c, "/push_events/");
    // A session only for the statements, none across the request: sessions
    // take turns on the database (db_session.h).
    std::vector<events::Event> rows;
    {
      Session session = get_session();
      events::EventFilter unsent;
      unsent.sent_to_server = events::SentState::Unsent;
      unsent.event_id_not_in = unreadable_ids;
      rows = events::query_events(session, unsent, events::EventOrder::TimestampAscending, _BATCH_SIZE,
                                  events::UnreadableData::Report);
    }
    if (rows.empty()) return BatchOutcome::none;
    Json list = Json::array();
    std::vector<std::string> ids;
    for (const auto& r : rows) {
      if (r.data_unreadable) {
        // Beyond the bound a further one is still left out of this batch, only asked for again.
        if (unreadable_ids.size() < UNREADABLE_ROWS_PASSED_OVER) unreadable_ids.push_back(r.event_id);
        log().warning("event_data_unreadable", {{"event_id", r.event_id}, {"kept_unsent", true}});
        continue;
      }
      list.push_back(r.data ? *r.data : Json());
      ids.push_back(r.event_id);
    }
    if (ids.empty()) return BatchOutcome::short_batch;
    Json body = Json::object();
    body["events"] = std::move(list);
    body["machine_info"] = machine_info();
    core::http::Response resp;
    try {
      resp = post(url, push_options(std::move(body), cancel_token()));
      resp.raise_for_status();
    } catch (const core::http::Cancelled&) {
      // Stop's bound, not the console: no failure is counted.
      log().debug("batch_send_cancelled", {{"count", rows.size()}});
      return BatchOutcome::none;
    } catch (const core::http::RequestError&) {
      const std::int64_t failures = consecutive_failures.fetch_add(1) + 1;
      log().log_exception(core::logging::WARNING, "batch_send_failed",
                          {{"failures", failures}, {"next_backoff_s", backoff_seconds(failures)}});
      return BatchOutcome::failed;
    }
    {
      Session session = get_session();
      events::set_sent_to_server(session, ids, events::SentState::Sent);
      session.commit();
    }
    consecutive_failures.store(0);
    sent_rows += static_cast<std::int64_t>(rows.size());
    log().info("batch_sent", {{"count", rows.size()}});
    process_response(resp);
    return rows.size() == static_cast<std::size_t>(_BATCH_SIZE) ? BatchOutcome::full : BatchOutcome::short_batch;
  }

  void process_response(const core::http::Response& resp) {
    try {
      const Json doc = resp.json();
      const Json* eff = doc.is_object() ? core::json::member(doc, "effective_settings") : nullptr;
      if (eff && eff->is_object()) {
        const std::optional<Json> cached = cloud::durer_v2::get_effective_settings();
        if (!cached || !core::json::values_equal(*cached, *eff)) log_effective_settings(*eff);
        cloud::durer_v2::set_effective_settings(*eff);
        log().info("effective_settings_stored_from_push");
        return;
      }
      const Json info = machine_info();
      const Json* id = core::json::member(info, "machine_id");
      log().info("push_response_no_settings_fetching_via_get");
      const std::optional<Json> fetched =
          get_effective_settings(id && id->is_string() ? id->get<std::string>() : std::string(), cancel_token());
      if (fetched && fetched->is_object()) {
        log_effective_settings(*fetched);
        cloud::durer_v2::set_effective_settings(*fetched);
        log().info("effective_settings_stored_from_get");
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "process_response_error");
    }
  }

  static void log_effective_settings(const Json& eff) {
    try {
      static const Json kEmpty = Json::object();
      auto section = [&](std::string_view name) -> const Json& {
        const Json* v = core::json::member(eff, name);
        return truthy(v) ? *v : kEmpty;
      };
      const Json& bridge = section("bridge_settings");
      const Json& machine = section("machine_settings");
      log().info("effective_settings_received",
                 {{"bridge_override", truthy(core::json::member(eff, "bridge_override_enabled"))},
                  {"machine_override", truthy(core::json::member(eff, "machine_override_enabled"))},
                  {"bridge_keys", bridge.is_object() ? bridge.size() : 0},
                  {"machine_keys", machine.is_object() ? machine.size() : 0}});
      const Json* mqtt = machine.is_object() ? core::json::member(machine, "mqtt") : nullptr;
      if (mqtt && mqtt->is_object()) {
        auto field = [&](std::string_view k) {
          const Json* v = core::json::member(*mqtt, k);
          return v ? *v : Json();
        };
        // Only these four: the block's credentials never reach the log.
        log().info("mqtt_settings_from_cloud", {{"host", field("host")},
                                                {"port", field("port")},
                                                {"tls", field("tls")},
                                                {"topic_prefix", field("topic_prefix")}});
      }
    } catch (...) {
      // A summary that fails leaves no record; the document is stored all the same.
    }
  }

  void cleanup_old_events() {
    try {
      const std::int64_t cutoff = whole_seconds(clock) - _CLEANUP_AGE;
      Session session = get_session();
      events::EventFilter old;
      old.sent_to_server = events::SentState::Sent;
      old.timestamp_below = cutoff;
      const std::int64_t n = events::delete_events(session, old);
      session.commit();
      if (n != 0) log().debug("old_events_cleaned", {{"count", n}});
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "cleanup_error");
    }
  }

  // The unsent rows alone are past the cap (warned once until the store is
  // back within it). Set by the batch thread (and the test step).
  std::atomic<bool> unsent_over_cap{false};

  // One pass of the store's size cap (store_cap.h), with its line when it
  // deleted rows; a store that only unsent rows keep past the cap is warned
  // about once. With the switch off nothing will ever send the unsent rows:
  // past the cap the oldest of them go too, warned about in each pass that
  // drops any.
  void keep_store_within_cap(const core::WaitEvent* stop = nullptr) {
    auto c = ctx.load();
    if (!c || !c->config) return;
    const std::int64_t cap = std::max<std::int64_t>(c->config->db_max_size_mb, 1) * 1024 * 1024;
    const bool sync_off = !c->config->cloud_sync_enabled;
    try {
      // A stop ends the pass between chunks: the writer is done before the store is closed.
      const CapPass pass = enforce_store_cap(cap, [stop] { return stop != nullptr && stop->is_set(); },
                                             sync_off ? UnsentRows::DropOldest : UnsentRows::Keep);
      if (pass.deleted > 0)
        log().info("store_cap_trimmed",
                   {{"deleted", pass.deleted}, {"store_bytes", pass.after.used_bytes}, {"cap_bytes", cap}});
      if (pass.unsent_dropped > 0)
        log().warning("store_cap_unsent_rows_dropped",
                      {{"dropped", pass.unsent_dropped},
                       {"store_bytes", pass.after.used_bytes},
                       {"cap_bytes", cap},
                       {"detail", "cloud sync is off: the " + std::to_string(pass.unsent_dropped) +
                                      " oldest unsent events were deleted to keep the store within its cap and "
                                      "are lost for good; switching cloud sync on later will not send them"}});
      if (pass.unsent_over_cap && !unsent_over_cap)
        log().warning("store_cap_unsent_rows_kept", {{"store_bytes", pass.after.used_bytes}, {"cap_bytes", cap}});
      if (pass.unsent_over_cap || pass.after.used_bytes <= cap) unsent_over_cap.store(pass.unsent_over_cap);
    } catch (const std::exception&) {
      log().log_exception(core::logging::WARNING, "store_cap_error");
    }
  }

  // Under mqtt_init_mu.
  void init_mqtt() {
    try {
      const std::string refused = refused_text(stored_broker_block());
      const Json info = machine_info();
      std::shared_ptr<CloudSyncMqtt> client =
          options.make_mqtt ? options.make_mqtt(info) : std::make_shared<DurerMqtt>(info);
      if (client && client->enabled()) {
        mqtt.store(client);
        // A stop that found no client yet: stored before this read, so one
        // of the two sees the other.
        if (!running.load()) client->stop_connecting();
        client->set_status("online");
        log().info("mqtt_initialised");
      } else {
        log().debug("mqtt_not_enabled_no_host");
        mqtt.store(nullptr);
        refused_block = refused;
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "mqtt_init_skipped");
      mqtt.store(nullptr);
    }
  }

  // The decision of start, taken again while the service runs, once a stored
  // document names a broker and no client is up (settings arrive after start:
  // this host keeps none on disk). Called outside the upload lock, so the
  // final send of stop never waits behind a connect.
  // A malformed block already refused is not tried again until it changes.
  void bring_up_mqtt_if_named() {
    if (!running.load() || mqtt.load()) return;
    const std::optional<Json> block = stored_broker_block();
    if (!block) return;
    std::unique_lock lock(mqtt_init_mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another thread is deciding now
    if (!running.load() || mqtt.load()) return;
    const std::string refused = refused_text(block);
    if (!refused.empty() && refused == refused_block) return;
    init_mqtt();
  }

  void mqtt_publish(const std::string& event_type, const Json& event_data) {
    std::shared_ptr<CloudSyncMqtt> client = mqtt.load();
    if (!client) return;
    try {
      Json body = Json::object();
      const Json* ts = core::json::member(event_data, "timestamp");
      body["timestamp"] = ts ? *ts : Json(clock.time());
      body["event_type"] = event_type;
      for (auto it = event_data.begin(); it != event_data.end(); ++it) body[it.key()] = it.value();
      if (event_type == dv::BleAdvertisementReceived::NAME) {
        const std::string topic = client->get_advertisement_topic();
        if (!topic.empty()) {
          client->publish_to_topic(topic, body, 1);
          return;
        }
      }
      client->publish_event(body);
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "mqtt_publish_error");
    }
  }

  // ---- loops (each holds the state and its own stop event)
  static void batch_loop(const std::shared_ptr<State>& self, const std::shared_ptr<core::WaitEvent>& stop) {
    try {
      while (!stop->is_set()) {
        const std::int64_t failures = self->consecutive_failures.load();
        const int wait_s = failures == 0 ? _BATCH_INTERVAL : backoff_seconds(failures);
        if (stop->wait_for(std::chrono::seconds(wait_s), self->clock)) break;
        const bool enabled = self->enabled_now();
        if (enabled) {
          try {
            self->send_batch(std::nullopt, stop.get());
          } catch (const std::exception&) {
            // A failed cycle like a refused batch (a store that cannot mark
            // the posted rows sent, a full disk): the back-off applies, so
            // the same rows are not posted again every interval.
            const std::int64_t failures = self->consecutive_failures.fetch_add(1) + 1;
            log().log_exception(core::logging::ERROR, "batch_send_error",
                                {{"failures", failures}, {"next_backoff_s", backoff_seconds(failures)}});
          }
        }
        if (stop->is_set()) break;
        self->keep_store_within_cap(stop.get());  // rows are stored with the switch off too
        if (enabled) self->bring_up_mqtt_if_named();
      }
    } catch (const std::exception&) {
      // An escaped exception would end the process: the loop ends instead.
      log().log_exception(core::logging::ERROR, "batch_loop_error");
    }
  }

  static void heartbeat_loop(const std::shared_ptr<State>& self, const std::shared_ptr<core::WaitEvent>& stop) {
    try {
      while (!stop->is_set()) {
        if (stop->wait_for(std::chrono::seconds(_HEARTBEAT_INTERVAL), self->clock)) break;
        auto c = self->ctx.load();
        if (!c) continue;
        const auto devices = c->device_manager->devices();
        const auto bridges = c->device_manager->bridges();
        c->event_bus->publish(std::make_shared<const dv::DurerHeartbeat>(
            std::chrono::duration<double>(self->clock.monotonic() - self->start_mono).count(), static_cast<std::int64_t>(devices.size()),
            static_cast<std::int64_t>(bridges.size()), self->clock));
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::ERROR, "heartbeat_error");
    }
  }

  template <class T>
  void subscribe_one(devices::EventBus& bus) {
    std::weak_ptr<State> weak = weak_from_this();
    bus.subscribe<T>("CloudSyncService._on_event", owner_key, [weak](const T& ev) {
      auto self = weak.lock();
      if (!self) return;
      std::shared_lock guard(self->handler_guard);
      if (!self->closed) self->on_event(TypedEvent(&ev));
    });
  }
  template <class T>
  void unsubscribe_one(devices::EventBus& bus) {
    bus.unsubscribe<T>(owner_key);
  }
  void subscribe_all(devices::EventBus& bus) {
    subscribe_one<dv::DeviceConnected>(bus);
    subscribe_one<dv::DeviceDisconnected>(bus);
    subscribe_one<dv::DeviceInfoUpdated>(bus);
    subscribe_one<dv::CrashDetected>(bus);
    subscribe_one<dv::FirmwareUpdateAvailable>(bus);
    subscribe_one<dv::FirmwareUpdateProgress>(bus);
    subscribe_one<dv::BridgeSettingsApplied>(bus);
    subscribe_one<dv::UserSessionChanged>(bus);
    subscribe_one<dv::DurerHeartbeat>(bus);
    subscribe_one<dv::BleAdvertisementReceived>(bus);
  }
  void unsubscribe_all(devices::EventBus& bus) {
    unsubscribe_one<dv::DeviceConnected>(bus);
    unsubscribe_one<dv::DeviceDisconnected>(bus);
    unsubscribe_one<dv::DeviceInfoUpdated>(bus);
    unsubscribe_one<dv::CrashDetected>(bus);
    unsubscribe_one<dv::FirmwareUpdateAvailable>(bus);
    unsubscribe_one<dv::FirmwareUpdateProgress>(bus);
    unsubscribe_one<dv::BridgeSettingsApplied>(bus);
    unsubscribe_one<dv::UserSessionChanged>(bus);
    unsubscribe_one<dv::DurerHeartbeat>(bus);
    unsubscribe_one<dv::BleAdvertisementReceived>(bus);
  }

  void join_leftovers() {
    for (auto& t : leftovers) t.join();
    leftovers.clear();
  }
};

// ---------------------------------------------------------------- service

CloudSyncService::CloudSyncService() : CloudSyncService(Options{}) {}
CloudSyncService::CloudSyncService(Options options) : st_(std::make_shared<State>(std::move(options))) {}

CloudSyncService::~CloudSyncService() {
  if (st_->stop_event) st_->stop_event->set();
  st_->running.store(false);
  st_->cancel_source().request_stop();  // no request of this start holds the joins below
  if (st_->subscribed_bus) st_->unsubscribe_all(*st_->subscribed_bus);
  st_->batch_thread.join();
  st_->heartbeat_thread.join();
  st_->join_leftovers();
  // A handler still running holds the state; it must not end up owning the
  // bus (whose last owner would then be one of the bus's own workers).
  std::unique_lock guard(st_->handler_guard);
  st_->closed = true;
  st_->ctx.store(nullptr);
  st_->subscribed_bus.reset();
  st_->mqtt.store(nullptr);
}

void CloudSyncService::start(const ServiceContext& ctx) {
  State& s = *st_;
  // A start without a stop first ends the running loops before new ones begin.
  if (s.stop_event) s.stop_event->set();
  for (core::NamedThread* t : {&s.batch_thread, &s.heartbeat_thread})
    if (t->joinable()) s.leftovers.push_back(std::move(*t));
  s.join_leftovers();
  s.ctx.store(std::make_shared<const ServiceContext>(ctx));
  {
    std::lock_guard lock(s.cancel_mu);
    s.cancel = std::stop_source();
  }
  s.boot_seq.store(s.bump_boot_seq());
  if (ctx.event_bus && s.subscribed_bus != ctx.event_bus) {
    if (s.subscribed_bus) s.unsubscribe_all(*s.subscribed_bus);
    s.subscribe_all(*ctx.event_bus);
    s.subscribed_bus = ctx.event_bus;
  }
  s.running.store(true);
  {
    std::lock_guard lock(s.mqtt_init_mu);
    s.init_mqtt();
  }
  auto stop = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  s.stop_event = stop;
  auto self = st_;
  auto batch_done = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  auto heartbeat_done = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  s.batch_done = batch_done;
  s.heartbeat_done = heartbeat_done;
  s.batch_thread = core::NamedThread("cloud_sync_batch", [self, stop, batch_done] {
    State::batch_loop(self, stop);
    batch_done->set();
  });
  s.heartbeat_thread = core::NamedThread("cloud_sync_heartbeat", [self, stop, heartbeat_done] {
    State::heartbeat_loop(self, stop);
    heartbeat_done->set();
  });
  log().info("cloud_sync_started");
}

void CloudSyncService::stop() {
  State& s = *st_;
  s.running.store(false);
  if (s.stop_event) s.stop_event->set();
  // A loop may be in an MQTT connect beside a broker that drops every SYN.
  if (auto m = s.mqtt.load()) m->stop_connecting();
  if (s.subscribed_bus) {
    s.unsubscribe_all(*s.subscribed_bus);
    s.subscribed_bus.reset();
  }
  // The whole stop keeps within its bound, whatever the console does: at the
  // bound every request of this start is abandoned (a batch in flight, the
  // final send, a push on a bus worker), so the joins and the final send end.
  auto within_bound = std::make_shared<core::WaitEvent>(core::WaitEvent::Reset::manual);
  std::stop_source cancel = s.cancel_source();
  const core::Clock* clock = &s.clock;
  core::NamedThread bound("cloud_sync_stop_bound", [within_bound, cancel, clock]() mutable {
    if (within_bound->wait_for(std::chrono::seconds(CLOUD_SYNC_STOP_BOUND_S), *clock)) return;
    log().warning("stop_bound_reached", {{"bound_s", CLOUD_SYNC_STOP_BOUND_S}});
    cancel.request_stop();
  });
  const std::pair<core::NamedThread*, core::WaitEvent*> loops[] = {{&s.batch_thread, s.batch_done.get()},
                                                                   {&s.heartbeat_thread, s.heartbeat_done.get()}};
  for (const auto& [t, done] : loops) {
    if (!t->joinable()) continue;
    if (done && done->wait_for(std::chrono::seconds(STOP_JOIN_TIMEOUT_S), s.clock))
      t->join();  // its loop has returned: the thread ends at once
    else
      s.leftovers.push_back(std::move(*t));
  }
  try {
    s.send_batch(1);  // waits for a cycle still in flight on the upload lock
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "final_flush_error");
  }
  within_bound->set();
  bound.join();
  log().info("cloud_sync_stopped");
}

std::optional<bool> CloudSyncService::is_healthy() {
  if (st_->batch_thread.is_alive()) return true;
  return !st_->enabled_now();
}

void CloudSyncService::_on_event(const TypedEvent& event) { st_->on_event(event); }
void CloudSyncService::_immediate_push(const std::string& event_type, const Json& wire_data) {
  st_->immediate_push(event_type, wire_data);
}
void CloudSyncService::_send_batch() { st_->send_batch(); }
void CloudSyncService::_process_response(const core::http::Response& resp) { st_->process_response(resp); }
void CloudSyncService::_log_effective_settings(const Json& eff) { State::log_effective_settings(eff); }
void CloudSyncService::_cleanup_old_events() { st_->cleanup_old_events(); }
void CloudSyncService::_keep_store_within_cap() { st_->keep_store_within_cap(); }
void CloudSyncService::_init_mqtt(const ServiceContext&) {
  std::lock_guard lock(st_->mqtt_init_mu);
  st_->init_mqtt();
}
void CloudSyncService::_mqtt_publish(const std::string& event_type, const Json& event_data) {
  st_->mqtt_publish(event_type, event_data);
}
std::int64_t CloudSyncService::_bump_boot_seq() { return st_->bump_boot_seq(); }
std::int64_t CloudSyncService::_next_seq() { return st_->next_seq(); }
Json CloudSyncService::_get_machine_info() { return st_->machine_info(); }
const std::string& CloudSyncService::instance_id() const { return st_->instance_id; }
std::int64_t CloudSyncService::boot_seq() const { return st_->boot_seq.load(); }
std::int64_t CloudSyncService::consecutive_failures() const { return st_->consecutive_failures.load(); }
bool CloudSyncService::initial_push_done() const { return st_->initial_push_done.load(); }

}  // namespace talvenor::durer_v2
