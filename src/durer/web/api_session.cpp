/*
 * Keeps browser sessions in process memory and serves the routes that start, approve, finish and
 * read them. start_session settles which origin counts, checks it against the settings and stores
 * a record; consent and finish_session then change that record's consent flag, and a refusal
 * through finish_session also removes it. The records and their age order sit in two containers
 * that must hold the same identifiers, so one mutex covers both. Log lines about a request go
 * through log_outside, which charges them to the caller's budget.
 */
#include "durer/web/api_session.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>

#include "core/bytes.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_session {
namespace {

constexpr std::string_view LOGGER = "durer.api.session";

using web_app::Field;
using web_app::FieldType;
using web_app::Json;

std::mutex g_mu;  // guards g_sessions and g_order
// Keyed by session identifier. Whatever inserts or erases here must do the same in g_order under
// the same lock, or the drop of the oldest would pick an identifier that has no record.
std::map<std::string, Json> g_sessions;
std::list<std::string> g_order;  // identifiers, oldest first

// Every line of these routes is one a client asks for: each takes a share of
// its user's budget, the fields from outside escaped.
void log_outside(const web_app::Request& request, int level, std::string_view fmt,
                 std::initializer_list<std::string_view> values) {
  // Without a value the line is not written at all. The suffix joins the format before the values
  // are filled in, so the number of %s marks still has to match the values.
  const std::optional<std::string> more = web_app::client_line(request, LOGGER, level);
  // The count's text is ours and holds no "%".
  if (more) web_app_log::line_outside(LOGGER, level, std::string(fmt) + *more, values);
}

// Builds the error without throwing it; callers write "throw not_found()", and a lock they hold is
// released as the exception leaves its scope.
web_app::HttpError not_found() { return web_app::HttpError(404, "Session not found"); }

}  // namespace

const web_app::Model SessionStartRequest{{
    Field{"origin", FieldType::kText, true, false, nullptr},
    Field{"user_agent", FieldType::kText, false, true, nullptr},
}};
const web_app::Model SessionFinishRequest{{
    Field{"session_id", FieldType::kText, true, false, nullptr},
    Field{"consent_granted", FieldType::kBoolean, true, false, nullptr},
}};
const web_app::Model ConsentQuery{{
    Field{"session_id", FieldType::kText, true, false, nullptr},
    Field{"action", FieldType::kText, false, true, nullptr},
}};

std::string consent_url(const std::string& session_id) {
  // The identifier is appended without URL encoding, which suits the hex digits and hyphens of the
  // uuid4 that start_session passes.
  return "https://localhost:17620/v1/consent?session_id=" + session_id;
}

// The identifier goes into the markup as it stands, with no HTML escaping. consent() calls this
// only after finding it in the table, whose keys all come from uuid4; a new caller has to keep to
// that.
std::string prompt_page(const std::string& id) {
  return "\n    <html><body>\n"
         "      <h2>Allow origin to use Durer?</h2>\n"
         "      <p>Session: " + id + "</p>\n"
         "      <a href=\"/v1/consent?session_id=" + id + "&action=allow\">Allow</a>\n"
         "      &nbsp;|&nbsp;\n"
         "      <a href=\"/v1/consent?session_id=" + id + "&action=deny\">Deny</a>\n"
         "    </body></html>\n    ";
}

std::string result_page(const std::string& id, bool granted) {
  return std::string("\n        <html><body>\n        <h2>Consent ") + (granted ? "granted" : "denied") +
         "</h2>\n        <p>Session: " + id + "</p>\n        </body></html>\n        ";
}

web_app::Response start_session(web_app::Context& context) {
  const Json body = web_app::validate_body(SessionStartRequest, context.request.body);
  const auto settings = get_settings();
  const std::string payload_origin = body["origin"].get<std::string>();
  const std::string client = context.request.client_ip.value_or("unknown");
  // An empty header counts as none. Read out of the optional at once: GCC 12 at -O3 loses
  // track of a reset optional string's state and warns that it may be unset.
  const std::string header = context.request.header("origin").value_or("");
  std::string origin;
  // The header outranks the body: with an allowed header and a different payload origin the
  // session still starts, under the header's origin, and the mismatch is just logged.
  if (!header.empty()) {
    origin = header;
    if (payload_origin != origin) {
      log_outside(context.request, web_app_log::WARNING,
                  "Origin mismatch detected! Header: %s, Payload: %s. Using header value. Possible forgery attempt from %s",
                  {origin, payload_origin, client});
    }
  } else {
    origin = payload_origin;
    log_outside(context.request, web_app_log::INFO, "No Origin header present, using payload origin: %s (client: %s)", {origin, client});
  }
  const auto& allowed = settings->allowed_origins;
  // Whole strings are compared, so a trailing slash or another letter case is refused, and an
  // empty list admits nobody.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
    log_outside(context.request, web_app_log::WARNING, "Rejected session start from disallowed origin: %s (client: %s)", {origin, client});
    throw web_app::HttpError(403, "Origin not allowed");
  }
  const std::string id = core::uuid4();
  Json record = Json::object();
  record["origin"] = origin;
  record["user_agent"] = body["user_agent"];
  record["consent_granted"] = false;
  record["created_at"] = core::pytext::isoformat_utc(std::chrono::system_clock::now());
  // The record keeps null for a missing address; the word "unknown" is for log lines only.
  record["client_ip"] = context.request.client_ip ? Json(*context.request.client_ip) : Json(nullptr);
  std::optional<std::string> dropped;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // At 10000 records the front of g_order goes first, leaving 9999, and the new record makes
    // 10000 again. Room is made and filled under one lock, so the cap holds between concurrent
    // starts.
    if (g_sessions.size() >= SESSIONS_MAX && !g_order.empty()) {
      dropped = g_order.front();
      g_order.pop_front();
      g_sessions.erase(*dropped);
    }
    g_sessions[id] = std::move(record);
    g_order.push_back(id);
  }
  // Logged after the lock is released, so that writing a line does not hold up other session
  // calls.
  if (dropped) log_outside(context.request, web_app_log::WARNING, "Session table full: dropped the oldest session %s", {*dropped});
  log_outside(context.request, web_app_log::INFO, "Session started: %s for origin: %s (client: %s)", {id, origin, client});
  Json answer = Json::object();
  answer["session_id"] = id;
  answer["consent_url"] = consent_url(id);
  return web_app::json_response(answer);
}

web_app::Response finish_session(web_app::Context& context) {
  const Json body = web_app::validate_body(SessionFinishRequest, context.request.body);
  const std::string id = body["session_id"].get<std::string>();
  const bool granted = body["consent_granted"].get<bool>();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_sessions.find(id);
    if (it == g_sessions.end()) throw not_found();
    it->second["consent_granted"] = granted;
    // A refusal ends the session: later reads of this identifier answer 404. A grant keeps the
    // record, so finishing again with a grant succeeds again. The removal from g_order walks the
    // list, at most SESSIONS_MAX entries.
    if (!granted) {
      g_sessions.erase(it);
      g_order.remove(id);
    }
  }
  Json answer = Json::object();
  answer["success"] = granted;
  answer["message"] = granted ? "Session established successfully" : "Consent denied";
  return web_app::json_response(answer);
}

web_app::Response get_session(web_app::Context& context) {
  std::optional<Json> record = session_record(context.request.path_params["session_id"]);
  if (!record) throw not_found();
  return web_app::json_response(*record);
}

web_app::Response consent(web_app::Context& context) {
  const Json query = web_app::validate_query(ConsentQuery, context.request);
  const std::string id = query["session_id"].get<std::string>();
  const Json& action = query["action"];
  // Three outcomes: "allow" and "deny" match exactly, and anything else, such as "Allow" or no
  // action, leaves this empty. The flag then stays as it was and the prompt page is shown.
  std::optional<bool> decision;
  if (action.is_string() && action == "allow") decision = true;
  if (action.is_string() && action == "deny") decision = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_sessions.find(id);
    if (it == g_sessions.end()) throw not_found();
    // A denial here only clears the flag. The record stays, and finish_session can still grant it.
    if (decision) it->second["consent_granted"] = *decision;
  }
  return web_app::html_response(decision ? result_page(id, *decision) : prompt_page(id));
}

const web_app::Router& router() {
  static const web_app::Router r = [] {
    web_app::Router out;
    out.post("/session/start", start_session);
    out.post("/session/finish", finish_session);
    // The name in braces must equal the key get_session reads from path_params.
    out.get("/session/{session_id}", get_session);
    out.get("/consent", consent);
    return out;
  }();
  return r;
}

std::optional<Json> session_record(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_sessions.find(session_id);
  if (it == g_sessions.end()) return std::nullopt;
  // Copied while the lock is held, so a later finish or drop cannot change what the caller is
  // using.
  return it->second;
}

std::size_t session_count() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_sessions.size();
}

namespace detail {
void reset_sessions() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sessions.clear();
  g_order.clear();
}
}  // namespace detail

}  // namespace talvenor::durer::api_session
