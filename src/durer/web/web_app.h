#pragma once

// The agent's web layer: requests, answers, routers, models, request layers
// and WebSocket routes, with no socket of its own. The server (web_server, or
// web_app_fake in tests) feeds parsed requests to Application::handle and
// WebSocket upgrades to Application::websocket_route.
//
// Handlers are plain functions run on the server's loop with a Context. What a
// handler must wait for (an event broadcast, a deferred part of its answer) it
// queues on its context; the application runs those, in order, through
// completion callbacks before the answer leaves the routes. No coroutines.
//
// Route matching, percent-decoding, model validation, the CORS decision and
// the JSON texts are pure functions here, so the fuzz targets reach them
// without Asio.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"

namespace talvenor::durer {
class PwmOrchestrator;
class WalletProvider;
}  // namespace talvenor::durer

namespace talvenor::durer::auth {
class TokenCheckBounds;
}  // namespace talvenor::durer::auth

namespace talvenor::durer::web_app {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 64 * 1024;
// The lines one local user's requests and sockets may write in a minute
// (refusals, sessions and sockets it opened, its operations): a client that
// asks as fast as it can costs the log this many, and a count.
inline constexpr std::size_t CLIENT_LINES_PER_MINUTE = 20;
// The test notices ("/test-error") one local user may send every console in
// a minute; the rest are answered 429.
inline constexpr std::size_t TEST_NOTICES_PER_MINUTE = 3;

// An answer a handler raises: the status, {"detail": detail} and its headers.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, HeaderList headers = {});
  int status;
  Json detail;
  HeaderList headers;
};

// One failure of a request against its models: {"loc": [...], "msg", "type"}.
struct ValidationIssue {
  Json loc;  // an array starting with "body", "query" or "path"
  std::string msg;
  std::string type;
};
// Raised by validation; answered 422 {"detail": [issues]}.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(std::vector<ValidationIssue> issues);
  std::vector<ValidationIssue> issues;
};

// "%41" -> "A"; a bad escape stays as it stands; "+" is kept unless `plus_space`.
std::string percent_decode(std::string_view text, bool plus_space = false);
// Python's parse_qsl(query, keep_blank_values=True).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

class State;

struct Request {
  std::string method;
  std::string target;  // raw, query included
  std::string path;    // percent-decoded
  std::string query;   // raw, without "?"
  HeaderList headers;  // in arrival order
  std::string body;
  std::optional<std::string> client_ip;  // the peer's address, when the server knows it
  // The local user owning the peer socket (nullopt: unknown), and whether
  // that user has reserved room (root, the console's user).
  std::optional<std::uint32_t> peer_user;
  bool peer_reserved = false;
  std::map<std::string, std::string> path_params;
  State* state = nullptr;  // the application's
  // Blocking work of a dependency: `work` off the loop, then `done` on it.
  // The server sets it (its worker pool); empty runs both inline.
  std::function<void(std::function<void()> work, std::function<void()> done)> offload;

  // Splits `raw_target` into path (decoded) and query.
  void set_target(std::string_view raw_target);
  // First field of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // The last value of a query parameter, as the framework reads scalars.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every field of that name (ASCII case ignored) by one.
  void set_header(std::string_view name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::optional<std::string> header(std::string_view name) const;
};

// JSON as the web framework writes it: compact, UTF-8 kept, "application/json".
std::string json_text(const Json& value);
Response json_response(const Json& value, int status = 200);
// "text/html; charset=utf-8".
Response html_response(std::string page, int status = 200);
Response text_response(std::string text, int status);
// The answer to an HttpError (no body for 1xx, 204 and 304).
Response error_response(const HttpError& error);
Response validation_response(const std::vector<ValidationIssue>& issues);
// The plain-text 500 given when a handler fails with anything else.
Response internal_error_response();

// ---------------------------------------------------------------- models

// kObject: any JSON object; kTextList / kObjectList: a list of those items;
// kModel: an object checked against Field::model; kModelList: a list of those.
enum class FieldType { kText, kInteger, kBoolean, kObject, kTextList, kObjectList, kModel, kModelList };

struct Model;

struct Field {
  std::string name;
  FieldType type = FieldType::kText;
  bool required = true;
  bool nullable = false;  // null accepted (and the default when not required)
  Json default_value = nullptr;
  const Model* model = nullptr;  // kModel
};

struct Model {
  std::vector<Field> fields;
};

// The body as JSON checked against `model`: an object with every field, in
// the model's order, coerced to its type. Throws RequestValidationError.
Json validate_body(const Model& model, std::string_view body);
// Query parameters (texts) checked against `model`, loc "query".
Json validate_query(const Model& model, const Request& request);
// One value against one field; issues appended with `loc`.
std::optional<Json> validate_value(const Field& field, const Json* value, const Json& loc,
                                   std::vector<ValidationIssue>& issues);
// An object against `model`, field by field in the model's order; issues
// appended under `loc`. Members the model does not declare are dropped.
std::optional<Json> validate_object(const Model& model, const Json& value, const Json& loc,
                                    std::vector<ValidationIssue>& issues);

// ---------------------------------------------------------------- CORS

struct CorsConfig {
  std::vector<std::string> allow_origins;
  bool allow_credentials = true;
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "DELETE"};
  bool allow_all_headers = true;
  std::vector<std::string> allow_headers;  // when not allow_all_headers
  int max_age = 600;
};

// The preflight answer (200 "OK" or 400 "Disallowed CORS ..."), or nullopt
// when the request is no preflight.
std::optional<Response> cors_preflight(const CorsConfig& config, const Request& request);
// Headers added to an ordinary answer of a request with an "Origin".
void cors_simple(const CorsConfig& config, const Request& request, Response& response);

// ---------------------------------------------------------------- handlers

using Done = std::function<void()>;
// An operation the application waits for: it calls `done` once, maybe later.
using AsyncOp = std::function<void(Done done)>;

class Context {
 public:
  explicit Context(Request& request) : request(request) {}
  Request& request;
  // What the route's dependency resolved (an operation token, ...).
  std::any resolved;

  // Runs after the handler returns, before the answer leaves the routes, in
  // the order queued.
  void await(AsyncOp op) { ops_.push_back(std::move(op)); }
  // Computes the answer after the queued operations; it may still raise.
  void defer(std::function<Response()> part) { deferred_ = std::move(part); }

 private:
  friend class Application;
  std::vector<AsyncOp> ops_;
  std::function<Response()> deferred_;
};

using Handler = std::function<Response(Context&)>;
// A step run before the handler, on the loop: it may store its result in
// context.resolved and calls `done` once, maybe later, with the failure it
// raised or nullptr. A failure is answered as a handler's would be.
using Dependency = std::function<void(Context& context, std::function<void(std::exception_ptr)> done)>;

// ---------------------------------------------------------------- WebSocket

// What the server gives a WebSocket route: the upgrade request and the
// server's stream, driven by completion callbacks on the loop.
class WebSocket : public core::http_server::WebSocketStream {
 public:
  virtual const Request& request() const = 0;
};

using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

// ---------------------------------------------------------------- routers

struct Route {
  std::string method;  // empty for a WebSocket route
  std::string path;
  Handler handler;
  WebSocketHandler websocket;
  Dependency dependency;  // may be empty
};

class Router {
 public:
  void add(std::string method, std::string path, Handler handler);
  void add(std::string method, std::string path, Dependency dependency, Handler handler);
  void get(std::string path, Handler handler) { add("GET", std::move(path), std::move(handler)); }
  void post(std::string path, Handler handler) { add("POST", std::move(path), std::move(handler)); }
  void websocket(std::string path, WebSocketHandler handler);
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Matches a decoded path against a pattern ("/session/{session_id}"); a
// parameter is one non-empty segment.
bool match_path(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params);

// The outcome of routing, kept pure for the fuzz targets.
struct RouteMatch {
  const Route* route = nullptr;          // path and method matched
  std::vector<std::string> allow;        // path matched, method not: the route's methods
  std::map<std::string, std::string> params;
};
RouteMatch match_route(const std::vector<Route>& routes, std::string_view method, std::string_view path);

// ---------------------------------------------------------------- application

// The application's state, filled by the lifespan.
class State {
 public:
  std::shared_ptr<WalletProvider> wallet_provider;
  std::shared_ptr<PwmOrchestrator> pwm_orchestrator;
  // The key set fetch of the token check; empty: one HTTPS GET.
  std::function<std::string(const std::string& url)> fetch_key_set;
  // What each local user's token checks may take; the web server sets them.
  std::shared_ptr<auth::TokenCheckBounds> token_check_bounds;
  // The server's stop, set by the web server before the start-up: the
  // fetches made for a request or for the start-up end with it.
  std::stop_token stopping;
  // The lines the routes and sockets write for what a client asked, per
  // local user (see client_line).
  std::shared_ptr<core::http_server::LineBudget> client_lines =
      std::make_shared<core::http_server::LineBudget>(CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1));
  // The test notices per local user (TEST_NOTICES_PER_MINUTE).
  std::shared_ptr<core::http_server::LineBudget> test_notices =
      std::make_shared<core::http_server::LineBudget>(TEST_NOTICES_PER_MINUTE, std::chrono::minutes(1));
};

// Whether a line a client provokes at will may be written now, within its
// user's share of `budget`: nullopt when not (it is counted, and the count
// told with that user's next line), else the text to end the line with. A
// DEBUG line takes no share, nor does one the logger leaves out (nullopt).
// No budget: every line is written.
std::optional<std::string> line_share(core::http_server::LineBudget* budget, const std::optional<std::uint32_t>& user,
                                      std::string_view logger, int level, std::string_view what = "");
// The same within the lines of clients, `client_lines` (State::client_lines).
std::optional<std::string> client_line(core::http_server::LineBudget* client_lines,
                                       const std::optional<std::uint32_t>& user, std::string_view logger, int level);
// The same for a line of `request`'s: the application's client_lines, its peer's user.
std::optional<std::string> client_line(const Request& request, std::string_view logger, int level);

using ResponseDone = std::function<void(Response)>;
using Next = std::function<void(std::shared_ptr<Request>, ResponseDone)>;
// A request layer: hands the request on with `next` and answers through `done`.
using Layer = std::function<void(std::shared_ptr<Request>, const Next& next, ResponseDone done)>;

class Application {
 public:
  std::string title;
  std::string description;
  std::string version;
  State state;
  // The lifespan halves, run by the server on its loop.
  std::function<void()> startup;
  std::function<void()> shutdown;
  // The server's loop, set before startup runs.
  boost::asio::any_io_executor executor;

  void include_router(const Router& router, std::string_view prefix = "");
  // Wraps the layers added before it.
  void add_layer(Layer layer);
  const std::vector<Route>& routes() const { return routes_; }

  // Runs one HTTP request through the layers and routes; `done` is called
  // once, maybe after the call returns (when queued operations wait).
  void handle(std::shared_ptr<Request> request, ResponseDone done);
  // The WebSocket route of a decoded path, or nullptr (the server then
  // refuses the upgrade with 403). Path parameters go to `params`.
  const Route* websocket_route(std::string_view path, std::map<std::string, std::string>* params) const;

 private:
  void dispatch(std::shared_ptr<Request> request, ResponseDone done, std::shared_ptr<ResponseDone> outside);
  void run_handler(const Route& route, std::shared_ptr<Request> request, std::shared_ptr<Context> context,
                   ResponseDone done, std::function<void(const std::string&)> fail);

  std::vector<Route> routes_;
  std::vector<Layer> layers_;  // innermost first
};

}  // namespace talvenor::durer::web_app
