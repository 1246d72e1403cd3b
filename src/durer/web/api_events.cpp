/*
 * Keeps the process-wide set of event sockets and carries events out to them. A handshake passes
 * the origin check in websocket_events, is accepted, registered and greeted by
 * EventManager::connect, and then lives in receive_loop, which handles one message at a time and
 * starts the next read from a completion callback. Broadcasts go out independently of that loop,
 * over a copy of the set taken under g_mu. A socket leaves the set when its read loop ends, when a
 * reply fails, or when a broadcast send to it fails.
 */
#include "durer/web/api_events.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/json.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_events {
namespace {

constexpr std::string_view LOGGER = "durer.api.events";

std::mutex g_mu;  // guards g_connections
// Holds shared ownership, so a registered socket stays alive until it is erased here.
std::vector<std::shared_ptr<web_app::WebSocket>> g_connections;
std::atomic<const core::Clock*> g_clock{nullptr};
std::atomic<long long> g_send_timeout_ms{10000};
std::atomic<std::size_t> g_serialisations{0};

std::string dumps(const Json& value) { return core::pytext::dumps(value); }

// A socket's lines are its client's doing (it opens, closes, sends what it
// likes, stops reading): each takes a share of that user's budget.
void socket_line(const web_app::WebSocket& ws, int level, const std::string& text) {
  // No value means that the user's budget is spent and the line is dropped; otherwise the returned
  // text is appended to the line.
  if (const std::optional<std::string> more = web_app::client_line(ws.request(), LOGGER, level))
    web_app_log::line(LOGGER, level, text + *more);
}

// Runs one send with the time-out; `done` gets the error text once.
void send_bounded(const std::shared_ptr<web_app::WebSocket>& ws, const std::string& text,
                  std::function<void(std::string)> done) {
  // Both callbacks share this flag, and whichever runs first reports the result. The timer is not
  // cancelled after a completed send: it still fires, finds the flag set and does nothing.
  auto finished = std::make_shared<bool>(false);
  auto once = std::make_shared<std::function<void(std::string)>>(std::move(done));
  ws->run_after(send_timeout(), [finished, once] {
    if (*finished) return;
    *finished = true;
    (*once)("send timed out");
  });
  ws->send_text(text, [finished, once](std::string error) {
    if (*finished) return;
    *finished = true;
    (*once)(std::move(error));
  });
}

// A recipient whose send failed (its queue full, or a send not written in
// time) has lost an event and its stream may be unusable: it leaves the set
// and is closed, once.
void drop_recipient(const std::shared_ptr<web_app::WebSocket>& ws, const std::string& error) {
  std::size_t erased = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    erased = std::erase(g_connections, ws);
  }
  // One socket can have several broadcast sends out at once. If two of them time out, the first
  // erases the entry and goes on; the second erases nothing and stops here, so there is one
  // warning and one close.
  if (erased == 0) return;  // dropped already, or gone
  socket_line(*ws, web_app_log::WARNING, "Failed to send to WebSocket: " + error);
  ws->close(CLOSE_INTERNAL_ERROR);
}

void receive_loop(std::shared_ptr<web_app::WebSocket> ws);

// Starts the next read only after the answer has been sent, so a client's messages are handled in
// order and replies do not pile up behind one another.
void reply(const std::shared_ptr<web_app::WebSocket>& ws, std::string text) {
  ws->send_text(std::move(text), [ws](std::string error) {
    if (!error.empty()) {
      socket_line(*ws, web_app_log::ERROR, "WebSocket error: " + error);
      EventManager::disconnect(ws);
      return;
    }
    receive_loop(ws);
  });
}

void receive_loop(std::shared_ptr<web_app::WebSocket> ws) {
  ws->read([ws](web_app::WebSocket::Message m) {
    using Kind = web_app::WebSocket::ReadKind;
    if (m.kind == Kind::kClosed) {
      EventManager::disconnect(ws);
      return;
    }
    Classified c;
    if (m.kind == Kind::kError) {
      // For a read error, m.data carries the error text and not a message.
      c = {MessageAction::kEnd, m.data};
    } else if (m.kind == Kind::kBinary) {
      // A binary message has no text: the framework's key error.
      c = {MessageAction::kEnd, "'text'"};
    } else {
      c = classify_client_message(m.data);
    }
    switch (c.action) {
      case MessageAction::kPong:
        reply(ws, pong_text(timestamp_now()));
        return;
      case MessageAction::kErrorReply:
        reply(ws, error_reply_text());
        return;
      case MessageAction::kIgnore:
        // Nothing is sent, so the next read must be started here; for the two replies above,
        // reply() does it.
        receive_loop(ws);
        return;
      case MessageAction::kEnd:
        socket_line(*ws, web_app_log::ERROR, "WebSocket error: " + c.error);
        // No further read follows on this path, so the kClosed branch will not run for this socket
        // and the removal has to happen here.
        EventManager::disconnect(ws);
        ws->close(CLOSE_NORMAL);  // the handler ended: the server closes
        return;
    }
  });
}

}  // namespace

Classified classify_client_message(std::string_view text) {
  core::json::ParseOptions options;
  // Bytes that are not valid UTF-8 count as a parse failure and get the error reply, like any
  // other broken JSON.
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  core::json::ParseResult parsed = core::json::parse(text, options);
  if (!parsed) return {MessageAction::kErrorReply, ""};
  const Json& value = *parsed.value;
  if (!value.is_object()) {
    // The handler reads a member of what it parsed: Python's error for a non-dict.
    return {MessageAction::kEnd,
            "'" + std::string(core::json::python_type_name(value)) + "' object has no attribute 'get'"};
  }
  const Json* type = core::json::member(value, "type");
  // The match is exact and needs a string: {"type":"Ping"} and {"type":1} are both ignored.
  if (type && type->is_string() && type->get_ref<const std::string&>() == "ping") return {MessageAction::kPong, ""};
  return {MessageAction::kIgnore, ""};
}

// Members are written in the order they are added, here and in the other builders; clients see
// type first.
std::string greeting_text(std::string_view timestamp) {
  Json j = Json::object();
  j["type"] = "connected";
  j["message"] = "Durer events connected";
  j["timestamp"] = std::string(timestamp);
  return dumps(j);
}

std::string pong_text(std::string_view timestamp) {
  Json j = Json::object();
  j["type"] = "pong";
  j["timestamp"] = std::string(timestamp);
  return dumps(j);
}

std::string error_reply_text() {
  Json j = Json::object();
  j["type"] = "error";
  j["message"] = "Invalid JSON";
  return dumps(j);
}

std::string timestamp_now() {
  const core::Clock* clock = g_clock.load();
  return core::pytext::isoformat_utc(clock ? clock->now() : std::chrono::system_clock::now());
}

// The clock is not owned: it must outlive its use here, until another call replaces it or null
// brings back the system clock.
void set_clock(const core::Clock* clock) { g_clock.store(clock); }

// Read when a send starts, so a change does not touch the timers of sends already out.
void set_send_timeout(std::chrono::milliseconds timeout) { g_send_timeout_ms.store(timeout.count()); }
std::chrono::milliseconds send_timeout() { return std::chrono::milliseconds(g_send_timeout_ms.load()); }

void EventManager::connect(std::shared_ptr<web_app::WebSocket> websocket, std::function<void(std::string)> done) {
  websocket->accept([websocket, done = std::move(done)](std::string error) mutable {
    if (!error.empty()) {
      done(error);
      return;
    }
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      // A socket registered twice would get every event twice, so an existing entry is kept as it
      // is.
      if (std::find(g_connections.begin(), g_connections.end(), websocket) == g_connections.end())
        g_connections.push_back(websocket);
      count = g_connections.size();
    }
    // Logged after the lock is released, with the count taken while it was held.
    socket_line(*websocket, web_app_log::INFO, "WebSocket connected. Total connections: " + std::to_string(count));
    websocket->send_text(greeting_text(timestamp_now()), std::move(done));
  });
}

void EventManager::disconnect(const std::shared_ptr<web_app::WebSocket>& websocket) {
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Erasing a socket that is no longer in the set changes nothing, but the line below is still
    // written. That is the case after drop_recipient: its close ends the pending read, which then
    // calls this.
    std::erase(g_connections, websocket);
    count = g_connections.size();
  }
  socket_line(*websocket, web_app_log::INFO, "WebSocket disconnected. Total connections: " + std::to_string(count));
}

void EventManager::broadcast(const Json& event, web_app::Done done) {
  std::vector<std::shared_ptr<web_app::WebSocket>> recipients;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The copy lets the sends run without the lock. A send that fails at once calls
    // drop_recipient, which takes g_mu and changes the set; iterating over the set itself under
    // the lock would deadlock.
    recipients = g_connections;
  }
  if (!recipients.empty()) {
    const std::string text = dumps(event);
    g_serialisations.fetch_add(1);
    // Each recipient writes its own queue: none waits on another, nor the caller on any.
    for (const auto& ws : recipients) {
      send_bounded(ws, text, [ws](std::string error) {
        if (!error.empty()) drop_recipient(ws, error);
      });
    }
  }
  // Runs with no client too, and says only that the sends were started, not that they arrived.
  done();
}

std::size_t EventManager::connection_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_connections.size();
}

std::size_t EventManager::serialisations() { return g_serialisations.load(); }

void broadcast_event(std::string event_type, Json data, web_app::Done done) {
  Json event = Json::object();
  event["type"] = std::move(event_type);
  event["data"] = std::move(data);
  event["timestamp"] = timestamp_now();
  EventManager::broadcast(event, std::move(done));
}

void broadcast_event(web_app::Context& context, std::string event_type, Json data) {
  // The lambda moves its captures out, so it can run only once. The event's time stamp is taken
  // when this step runs, not when it is queued.
  context.await([event_type = std::move(event_type), data = std::move(data)](web_app::Done done) mutable {
    broadcast_event(std::move(event_type), std::move(data), std::move(done));
  });
}

void websocket_events(std::shared_ptr<web_app::WebSocket> websocket) {
  bool refuse = false;
  try {
    const std::optional<std::string> origin = websocket->request().header("origin");
    // Read even when there is no Origin header, so a failure to load the settings refuses every
    // handshake.
    const auto settings = get_settings();
    if (origin && !origin->empty()) {
      const auto& allowed = settings->allowed_origins;
      refuse = std::find(allowed.begin(), allowed.end(), *origin) == allowed.end();
    }
  } catch (const std::exception&) {
    refuse = true;  // the admission check failed: refused like a bad origin
  }
  if (refuse) {
    // Closed with 1008 before acceptance: on the wire, 403 to the upgrade.
    websocket->refuse();
    return;
  }
  EventManager::connect(websocket, [websocket](std::string error) {
    if (!error.empty()) {
      // The handler ends: the server closes the connection (it stays
      // registered until a broadcast send to it fails).
      websocket->close(CLOSE_INTERNAL_ERROR);
      return;
    }
    receive_loop(websocket);
  });
}

const web_app::Router& router() {
  static const web_app::Router r = [] {
    web_app::Router out;
    out.websocket("/events", websocket_events);
    return out;
  }();
  return r;
}

namespace detail {
// Only forgets the sockets; it neither closes them nor logs anything.
void reset_connections() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_connections.clear();
}
}  // namespace detail

}  // namespace talvenor::durer::api_events
