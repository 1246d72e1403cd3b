#pragma once

// The event WebSocket /v1/events: the process-wide set of connected console
// clients, the greeting and ping replies, and broadcast_event, through which
// the agent publishes its events to every client.
//
// Everything runs on the server's loop through completion callbacks. The set
// sits behind a mutex never held across a send, since tests run two
// applications. A broadcast queues its text on every recipient's own bounded
// queue and returns: no recipient waits on another, nor the caller on any. A
// send refused by a full queue, or not written within send_timeout(), fails:
// the recipient is dropped and closed, so a tab that stops reading costs
// nobody else a thing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "durer/web/web_app.h"

namespace talvenor::durer::api_events {

using web_app::Json;

// What one client text asks of the server.
enum class MessageAction { kPong, kErrorReply, kIgnore, kEnd };
struct Classified {
  MessageAction action;
  std::string error;  // kEnd: the text after "WebSocket error: "
};
Classified classify_client_message(std::string_view text);

// The texts the server sends, in the form of json.dumps with its defaults.
std::string greeting_text(std::string_view timestamp);
std::string pong_text(std::string_view timestamp);
std::string error_reply_text();
inline constexpr int CLOSE_NORMAL = 1000;
inline constexpr int CLOSE_POLICY_VIOLATION = 1008;
inline constexpr int CLOSE_INTERNAL_ERROR = 1011;

// The current time stamp of events (isoformat of UTC now).
std::string timestamp_now();
// The clock of the time stamps; the system clock unless a test sets one.
void set_clock(const core::Clock* clock);

// A send not completed within this fails (default 10 s).
void set_send_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds send_timeout();

class EventManager {
 public:
  EventManager() = delete;
  // Accepts, registers, logs the count and sends the greeting; `done` gets
  // the error text of a failed accept or greeting (empty on success).
  static void connect(std::shared_ptr<web_app::WebSocket> websocket, std::function<void(std::string)> done);
  static void disconnect(const std::shared_ptr<web_app::WebSocket>& websocket);
  // Queues `event` on every registered client and runs `done`; a client
  // whose send fails later is dropped and closed.
  static void broadcast(const Json& event, web_app::Done done);
  // Registered clients now.
  static std::size_t connection_count();
  // Serialisations done by broadcasts so far (one per broadcast with a client).
  static std::size_t serialisations();
};

// Builds {"type", "data", "timestamp"} and broadcasts it.
void broadcast_event(std::string event_type, Json data, web_app::Done done);
// The same, queued on a handler's context.
void broadcast_event(web_app::Context& context, std::string event_type, Json data);

// The WebSocket route's handler.
void websocket_events(std::shared_ptr<web_app::WebSocket> websocket);
// The route table: WebSocket "/events".
const web_app::Router& router();

namespace detail {
// Forgets every registered client (tests).
void reset_connections();
}  // namespace detail

}  // namespace talvenor::durer::api_events
