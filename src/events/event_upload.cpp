// The pipeline's main loop, its stop, and the upload of unsent rows: chunks
// of 10, oldest first, as MQTT batches when the console switched ingestion
// on, else (and whenever a batch fails) by HTTPS POST to "/push_events/". A
// row is marked sent only after its chunk was accepted.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>

#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/models.h"
#include "events/upload_walk.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

// The record's `timestamp` as a sort key; 0 when it has none (or none that
// is a number).
double timestamp_key(const Json& record) {
  const Json* ts = pd::member(record, "timestamp");
  return ts && ts->is_number() && !ts->is_boolean() ? ts->get<double>() : 0.0;
}

// The pause before the upload after `failures` failed ones in a row: a
// cycle, doubled for each failure, at most five minutes.
std::chrono::seconds upload_backoff(int failures) {
  constexpr std::chrono::seconds cap{300};
  const std::chrono::seconds cycle{CYCLE_WAIT_STEPS};
  if (failures >= 4) return cap;
  return std::min(cap, cycle * (1 << failures));
}

bool row_exists(Session& session, std::int64_t rowid) {
  Statement stmt = session.prepare("SELECT 1 FROM event WHERE rowid = ?");
  stmt.bind(1, rowid);
  return stmt.step();
}

}  // namespace

void EventProcessor::run() {
  exit_flag_.store(false);
  {
    // A stop before this run abandoned the requests of its time, not ours.
    std::lock_guard lock(cancel_mu_);
    if (request_cancel_.stop_requested() && !shut_down_.load()) request_cancel_ = std::stop_source();
  }
  stopping_.store(false);

  // The database refusing a write (a full disk) costs the step, never the
  // loop: a loop that ended would be started again by its supervisor.
  const auto store_step = [this](const char* what, const std::function<void()>& step) {
    try {
      step();
      loop_store_warned_.store(false);
      return true;
    } catch (const DatabaseError& e) {
      if (!loop_store_warned_.exchange(true))
        pd::log().warning("%s failed (tried again later): %s", what, std::string(e.what()));
      return false;
    }
  };
  // Once a start: a run after the loop failed is the same start going on, and
  // a second SERVICE_STARTED would tell the console of a start that did not
  // happen.
  if (!start_sequence_done_.exchange(true)) {
    // Rows older than the cut-off are never uploaded.
    store_step("Marking old events as sent", [this] {
      Session session = open_session();
      if (const std::int64_t old_events_count = pd::mark_pre_cutoff_events_sent(session); old_events_count > 0)
        pd::log().info("Marked %d old events (before May 24, 2025 12:00) as already sent", old_events_count);
    });
    pd::log().info("Performing initial database cleanup on startup...");
    store_step("Database cleanup", [this] { cleanup_old_events(); });
    pd::log().info("Initializing CloudSync configuration...");
    _update_cloud_sync_config();
    if (!_endpoint_logged()) {
      try {
        const std::string base = _get_endpoint_url();
        const std::string single = _join_url(base, "/push_event/");
        const std::string batch = _join_url(base, "/push_events/");
        pd::log().info("Event push base endpoint (startup): %s", base);
        pd::log().info("Event push endpoints (startup): single=%s, batch=%s", single, batch);
        std::lock_guard lock(config_mu_);
        endpoint_logged_ = true;
      } catch (...) {
        // informational only
      }
    }
    _cloud_sync_off_housekeeping();
    generate_service_started_event();
  } else {
    pd::log().info("Event loop running again; the start sequence ran at this start already");
  }
  try {
    _ensure_jwt_refresh_thread();
  } catch (const std::exception& e) {
    pd::log().warning("Failed to start JWT refresh thread: %s", std::string(e.what()));
  }
  // Intervals on the monotonic clock: setting the system time changes
  // neither the daily clean-up nor the MQTT heartbeat.
  using Mono = core::Clock::MonoTime;
  Mono last_cleanup_time = clock().monotonic();
  std::optional<Mono> last_mqtt_heartbeat;  // none: never sent
  const auto seconds = [](double s) { return std::chrono::duration<double>(s); };
  // An upload whose posted rows could not be marked sent (a full disk) is a
  // failed cycle: the next waits the doubling pause, so the console is not
  // sent the same rows every minute.
  int upload_failures = 0;
  std::optional<Mono> next_upload;  // none: at the next cycle

  while (!exit_flag_.load()) {
    for (int i = 0; i < CYCLE_WAIT_STEPS; ++i) {
      if (exit_flag_.load()) break;
      sleeper_->sleep_for(std::chrono::seconds(1));
    }
    const Mono current_time = clock().monotonic();
    if (current_time - last_cleanup_time >= seconds(CLEANUP_INTERVAL_SEC)) {
      pd::log().info("Running scheduled daily database cleanup...");
      store_step("Database cleanup", [this] { cleanup_old_events(); });
      last_cleanup_time = current_time;
    }
    generate_service_heartbeat_event();
    if (!last_mqtt_heartbeat || current_time - *last_mqtt_heartbeat >= seconds(MQTT_HEARTBEAT_INTERVAL_SEC)) {
      _mqtt_publish_heartbeat();
      last_mqtt_heartbeat = current_time;
    }
    try {
      std::unique_ptr<ProcessSampler> fresh;
      std::unique_lock lock(process_mu_);
      ProcessSampler* handle = process_handle_.get();
      if (!handle && deps_.make_process_sampler) {
        fresh = deps_.make_process_sampler();
        handle = fresh.get();
      }
      if (handle)
        pd::log().info("RESOURCE: cpu=%.1f%% mem_mb=%.1f threads=%d", handle->cpu_percent(),
                       handle->rss_bytes() / 1024.0 / 1024.0, handle->thread_count());
    } catch (...) {
      // the resource line is informational
    }

    if (next_upload && clock().monotonic() < *next_upload) continue;
    const bool uploaded = store_step("Event upload", [&] {
      Session session = open_session();
      EventFilter unsent;
      unsent.sent_to_server = SentState::Unsent;
      EventFilter sent;
      sent.sent_to_server = SentState::Sent;
      write_stdout("Unsent events count = " + std::to_string(count_events(session, unsent)));
      write_stdout("Sent events count = " + std::to_string(count_events(session, sent)));
      if (!_should_send_events()) {
        _cloud_sync_off_housekeeping();
        return;
      }
      const std::string endpoint_url = _get_endpoint_url();
      if (endpoint_url.empty()) {
        // No console address (for instance a stored URL of slashes): nothing
        // can be uploaded, and trying would end the loop every cycle.
        if (!empty_base_warned_.exchange(true))
          pd::log().warning("No QDM base URL configured; unsent events stay stored until one is set");
        return;
      }
      empty_base_warned_.store(false);
      if (SEND_LOG_IN_BATCH) _push_unsent_events(session, endpoint_url);
    });
    upload_failures = uploaded ? 0 : std::min(upload_failures + 1, 30);
    if (uploaded) {
      next_upload.reset();
    } else {
      next_upload = clock().monotonic() + upload_backoff(upload_failures);
    }
  }
}

void EventProcessor::stop() {
  // The stopping event's push gets a deadline and starts no settings fetch:
  // a console that trickles its answers cannot hold the stop.
  stopping_.store(true);
  try {
    generate_service_stopping_event();
  } catch (const std::exception& e) {
    // The loop must end whatever happens to the event.
    pd::log().warning("SERVICE_STOPPING event not stored: %s", std::string(e.what()));
  }
  exit_flag_.store(true);
  start_sequence_done_.store(false);  // a run after a stop is a start of its own
  _jwt_refresh_stop_event().request_stop();
  _jwt_refresh_kick_event().request_stop();
  // Requests in flight on any thread give up now, so the threads that make
  // them end soon after; so do the badge link relays, which would otherwise
  // learn of the stop only after the supervisor's join.
  cancel_requests();
  cancel_badgelink_relays();
}

bool EventProcessor::note_unreadable_row(std::int64_t rowid) {
  std::lock_guard lock(unreadable_mu_);
  return unreadable_warned_.insert(rowid).second;
}

void EventProcessor::keep_unreadable_rows(std::set<std::int64_t> met) {
  std::lock_guard lock(unreadable_mu_);
  unreadable_warned_ = std::move(met);
}

void EventProcessor::_push_unsent_events(Session& session, const std::string& endpoint_url) {
  // Every row the walk was given is judged: a good one is sent (or the pass
  // ends), one that cannot be read stays unsent and is passed over.
  std::optional<std::int64_t> judged;  // rowid of the last row judged in this pass
  std::set<std::int64_t> unreadable_met;
  while (!exit_flag_.load()) {
    const std::vector<UploadRow> events_chunk = next_upload_rows(session, judged, EVENT_FILTER_CUTOFF_TIMESTAMP, UPLOAD_CHUNK_ROWS);
    if (events_chunk.empty()) {
      // A pass that walked every row met every unreadable one still stored:
      // the warned rows of any other are gone.
      if (!judged || row_exists(session, *judged)) keep_unreadable_rows(std::move(unreadable_met));
      return;
    }
    judged = events_chunk.back().rowid;
    std::vector<Json> events_data;
    std::vector<std::string> ids;
    events_data.reserve(events_chunk.size());
    for (const UploadRow& row : events_chunk) {
      if (row.data_unreadable) {
        // Once per row, wherever it was stored in upload order.
        unreadable_met.insert(row.rowid);
        if (note_unreadable_row(row.rowid)) {
          pd::log().warning(
              "Event %s has stored data that is not JSON; it stays unsent and the upload passes over it",
              row.event_id);
        }
        continue;
      }
      events_data.push_back(row.data ? *row.data : Json());
      ids.push_back(row.event_id);
    }
    if (events_data.empty()) continue;
    std::stable_sort(events_data.begin(), events_data.end(),
                     [](const Json& a, const Json& b) { return timestamp_key(a) < timestamp_key(b); });

    if (_should_use_mqtt_ingestion()) {
      if (_publish_batch_mqtt(events_data)) {
        set_sent_to_server(session, ids, SentState::Sent);
        session.commit();
        pd::log().info("ingestion source=mqtt chunk_size=%d", ids.size());
        continue;
      }
      pd::log().warning("MQTT ingestion failed; falling back to REST for this chunk");
    }

    try {
      const std::string push_url = _join_url(endpoint_url, "/push_events/");
      pd::log().info("Pushing batch of %d events to: %s", ids.size(), push_url);
      std::size_t request_size = 0;
      const core::http::Response response =
          pd::post_push(*this, push_url, Json(events_data), PUSH_TIMEOUT_SEC, &request_size);
      if (!response.ok()) {
        pd::log().warning("Events chunk rejected (retry next cycle): HTTP %s %s", response.status_code,
                          pd::head(response.text(), 200));
        return;
      }
      set_sent_to_server(session, ids, SentState::Sent);
      session.commit();
      handle_push_response(response, "rest:push_events_batch");
      write_stdout(core::pytext::format("Chunk size: %d, Request size: %d bytes, Connection time: %.2f seconds, Endpoint: %s",
                                        ids.size(), request_size, response.elapsed.count(), push_url));
    } catch (const core::http::RequestError& e) {
      pd::log().warning("Error sending events chunk (retry next cycle): %s", std::string(e.what()));
      return;
    }
  }
}

}  // namespace talvenor::events
