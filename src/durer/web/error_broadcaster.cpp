/*
 * Sends error, warning and info reports as "durer.error" events, either at once or by way of an
 * in-memory queue. Immediate sends build a JSON report, hand it to the event layer and signal
 * completion through a callback. The _sync variants only append to a mutex-guarded queue, so
 * queued entries go out when flush_pending_errors is called. The flush drains the queue one entry
 * at a time, each completion starting the next send.
 */
#include "durer/web/error_broadcaster.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "durer/web/api_events.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::error_broadcaster {
namespace {

constexpr std::string_view LOGGER = "durer.core.error_broadcaster";

std::mutex g_mu;  // guards g_pending; never held across a send
std::deque<PendingError> g_pending;

// Takes the lock only for the removal, so the caller can send the returned entry with the mutex
// free. An empty queue gives nullopt.
std::optional<PendingError> pop_oldest() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_pending.empty()) return std::nullopt;
  PendingError e = std::move(g_pending.front());
  g_pending.pop_front();
  return e;
}

// With A and B queued, this pops A and sends it, A's completion pops B, and B's completion finds
// nothing and calls the caller's callback. The queue is read afresh at each step, so entries added
// during a flush are sent too. Sharing the callback by pointer lets every step hold the same one.
void flush_next(std::shared_ptr<web_app::Done> done) {
  std::optional<PendingError> entry = pop_oldest();
  if (!entry) {
    (*done)();
    return;
  }
  try {
    broadcast_error(std::move(entry->source), std::move(entry->message), std::move(entry->details),
                    std::move(entry->severity), [done] { flush_next(done); });
  } catch (const std::exception& e) {
    web_app_log::line(LOGGER, web_app_log::WARNING, std::string("Failed to broadcast queued error: ") + e.what());
    flush_next(done);
  }
}

}  // namespace

web_app::Json error_report(const PendingError& entry, const std::string& timestamp) {
  web_app::Json j = web_app::Json::object();
  j["source"] = entry.source;
  j["message"] = entry.message;
  // The key is present even without details, as JSON null; an empty string stays a string.
  j["details"] = entry.details ? web_app::Json(*entry.details) : web_app::Json(nullptr);
  j["severity"] = entry.severity;
  j["timestamp"] = timestamp;
  return j;
}

void broadcast_error(std::string source, std::string message, std::optional<std::string> details,
                     std::string severity, web_app::Done done) {
  // Built first because source and message are moved from below.
  std::string debug_line = "Broadcasted error event: " + source + " - " + message;
  try {
    // The timestamp is taken here, so a queued entry carries the time of its flush, not of its
    // queuing.
    web_app::Json report =
        error_report(PendingError{std::move(source), std::move(message), std::move(details), std::move(severity)},
                     api_events::timestamp_now());
    api_events::broadcast_event("durer.error", std::move(report),
                                [debug_line = std::move(debug_line), done = std::move(done)] {
                                  web_app_log::line(LOGGER, web_app_log::DEBUG, debug_line);
                                  done();
                                });
  } catch (const std::exception& e) {
    web_app_log::line(LOGGER, web_app_log::WARNING, std::string("Failed to broadcast error event: ") + e.what());
    done();
  }
}

void broadcast_error(web_app::Context& context, std::string source, std::string message,
                     std::optional<std::string> details, std::string severity) {
  // The lambda is mutable so that it can move its captured strings out, which leaves them spent
  // after one run.
  context.await([source = std::move(source), message = std::move(message), details = std::move(details),
                 severity = std::move(severity)](web_app::Done done) mutable {
    broadcast_error(std::move(source), std::move(message), std::move(details), std::move(severity), std::move(done));
  });
}

void broadcast_warning(web_app::Context& context, std::string source, std::string message,
                       std::optional<std::string> details) {
  broadcast_error(context, std::move(source), std::move(message), std::move(details), "warning");
}

void broadcast_info(web_app::Context& context, std::string source, std::string message,
                    std::optional<std::string> details) {
  broadcast_error(context, std::move(source), std::move(message), std::move(details), "info");
}

void broadcast_error_sync(std::string source, std::string message, std::optional<std::string> details,
                          std::string severity) {
  std::string debug_line = "Queued error for broadcast: " + source + " - " + message;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Evicting before the push keeps a full queue at its cap: one out, one in.
    if (g_pending.size() >= PENDING_ERRORS_MAX) g_pending.pop_front();  // the oldest goes, silently
    g_pending.push_back(PendingError{std::move(source), std::move(message), std::move(details), std::move(severity)});
  }
  web_app_log::line(LOGGER, web_app_log::DEBUG, debug_line);
}

void broadcast_warning_sync(std::string source, std::string message, std::optional<std::string> details) {
  broadcast_error_sync(std::move(source), std::move(message), std::move(details), "warning");
}

void broadcast_info_sync(std::string source, std::string message, std::optional<std::string> details) {
  broadcast_error_sync(std::move(source), std::move(message), std::move(details), "info");
}

void flush_pending_errors(web_app::Done done) { flush_next(std::make_shared<web_app::Done>(std::move(done))); }

// A snapshot: other threads may change the queue once the lock is released.
std::size_t pending_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_pending.size();
}

namespace detail {
void reset_pending() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_pending.clear();
}
}  // namespace detail

}  // namespace talvenor::durer::error_broadcaster
