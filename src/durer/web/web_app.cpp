/*
 * Serves HTTP requests for an application and supplies the helpers handlers need for query
 * strings, validated JSON and CORS. A request enters through Application::handle, passes the
 * layers, is matched to a route in dispatch, waits for that route's dependency if it has one, and
 * reaches run_handler, which answers at once or after queued asynchronous steps. HttpError and
 * RequestValidationError thrown on the way become ordinary error answers, while other exceptions
 * are logged and become a 500 that bypasses the layers. Routes must be in place before requests
 * arrive, because dispatch keeps pointers into the route list.
 */
#include "durer/web/web_app.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "durer/wallet/wallet_provider.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app {
namespace {

// Folds only A to Z, whatever the locale, and is defined for negative char values, which
// std::tolower is not.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Statuses below 200, 204 and 304 must not carry a body under HTTP.
bool status_allows_body(int status) { return !(status < 200 || status == 204 || status == 304); }

Json issue_json(const ValidationIssue& issue) {
  Json j = Json::object();
  j["loc"] = issue.loc;
  j["msg"] = issue.msg;
  j["type"] = issue.type;
  return j;
}

// Copies the location so that sibling fields each extend the same parent path without seeing one
// another's names.
Json with_loc(const Json& loc, const std::string& name) {
  Json out = loc;
  out.push_back(name);
  return out;
}

}  // namespace

// The base class is initialised before the members, so the message is built from detail while it
// still holds its value and only then is detail moved. A detail that is not a string is serialised
// to give what() a readable text.
HttpError::HttpError(int status, Json detail, HeaderList headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : core::pytext::dumps(detail)),
      status(status),
      detail(std::move(detail)),
      headers(std::move(headers)) {}

RequestValidationError::RequestValidationError(std::vector<ValidationIssue> issues)
    : std::runtime_error("request validation failed"), issues(std::move(issues)) {}

// Turns %41 into 4 * 16 + 1 = 65, the letter A. A malformed or cut-off escape such as %zz or a
// final % is kept literally rather than refused. Decoded output is not scanned again, so %2B gives
// a plus sign even when plus_space is set.
std::string percent_decode(std::string_view text, bool plus_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Splits on & and = before decoding, so an escaped %26 or %3D stays inside its name or value.
// Empty pieces are dropped, a name without = gets an empty value, and order and duplicates are
// kept: a=1&&b gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The bound includes query.size() because substr accepts that position and yields an empty
  // piece; the step to end + 1 then ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(percent_decode(pair, true), "");
      else
        out.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return out;
}

// The path is decoded here, before routing, so route patterns are compared with decoded text. The
// query stays raw because parse_query must see the real separators before it decodes anything.
void Request::set_target(std::string_view raw_target) {
  target = std::string(raw_target);
  const std::size_t q = raw_target.find('?');
  // Without a question mark q is npos, and substr(0, npos) takes the whole target.
  path = percent_decode(raw_target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(raw_target.substr(q + 1));
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// The last duplicate wins, as in validate_query: for a=1&a=2 the result for a is 2. A parameter
// that is present but empty gives an empty string, not nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (auto& [k, v] : parse_query(query))
    if (k == name) found = std::move(v);
  return found;
}

std::optional<std::string> line_share(core::http_server::LineBudget* budget, const std::optional<std::uint32_t>& user,
                                      std::string_view logger, int level, std::string_view what) {
  // The level is tested before the budget is touched, so a line the logger would discard anyway
  // uses up none of the user's share.
  if (!core::logging::get_logger(logger).enabled_for(level)) return std::nullopt;
  // The result has three meanings: nullopt says do not write the line, an empty string says write
  // it as it is, and other text is to be appended to it. Without a budget, and at debug level or
  // below, lines are not counted.
  if (budget == nullptr || level <= web_app_log::DEBUG) return std::string();
  const core::http_server::LineBudget::Verdict v = budget->take(user);
  if (!v.write) return std::nullopt;
  return core::http_server::LineBudget::dropped_text(user, v.dropped, what);
}

std::optional<std::string> client_line(core::http_server::LineBudget* client_lines,
                                       const std::optional<std::uint32_t>& user, std::string_view logger, int level) {
  return line_share(client_lines, user, logger, level, "client lines");
}

// Takes the budget from the application state that Application::handle attaches to the request; a
// request without state is not limited.
std::optional<std::string> client_line(const Request& request, std::string_view logger, int level) {
  return client_line(request.state != nullptr ? request.state->client_lines.get() : nullptr, request.peer_user, logger,
                     level);
}

// Removes every header of that name, whatever its case, before appending, so exactly one remains.
// Use add_header where repeated headers are wanted.
void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Uses the compact form and leaves non-ASCII characters unescaped, so the body is not limited to
// ASCII.
std::string json_text(const Json& value) {
  core::pytext::DumpOptions options = core::pytext::DumpOptions::compact();
  options.ensure_ascii = false;
  return core::pytext::dumps(value, options);
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = json_text(value);
  r.add_header("content-type", "application/json");
  return r;
}

Response html_response(std::string page, int status) {
  Response r;
  r.status = status;
  r.body = std::move(page);
  r.add_header("content-type", "text/html; charset=utf-8");
  return r;
}

Response text_response(std::string text, int status) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.add_header("content-type", "text/plain; charset=utf-8");
  return r;
}

// For a status without a body, the detail is left out but the error's headers are still sent.
Response error_response(const HttpError& error) {
  Response r;
  r.status = error.status;
  if (status_allows_body(error.status)) {
    Json body = Json::object();
    body["detail"] = error.detail;
    // This replaces the whole response, so the error's own headers must be added after it or they
    // would be lost.
    r = json_response(body, error.status);
  }
  for (const auto& [n, v] : error.headers) r.add_header(n, v);
  return r;
}

Response validation_response(const std::vector<ValidationIssue>& issues) {
  Json list = Json::array();
  for (const auto& issue : issues) list.push_back(issue_json(issue));
  Json body = Json::object();
  body["detail"] = std::move(list);
  return json_response(body, 422);
}

// Carries a fixed text only; what went wrong goes to the log and not to the client.
Response internal_error_response() { return text_response("Internal Server Error", 500); }

// ---------------------------------------------------------------- models

std::optional<Json> validate_value(const Field& field, const Json* value, const Json& loc,
                                   std::vector<ValidationIssue>& issues) {
  // A null pointer means the member is absent, which is different from a JSON null. An absent
  // optional field yields its default as declared, without any type check.
  if (value == nullptr) {
    if (field.required) {
      issues.push_back({loc, "Field required", "missing"});
      return std::nullopt;
    }
    return field.default_value;
  }
  // This is a filled optional holding JSON null, so the caller stores the member instead of
  // treating it as failed.
  if (value->is_null() && field.nullable) return nullptr;
  switch (field.type) {
    case FieldType::kText:
      if (value->is_string()) return *value;
      issues.push_back({loc, "Input should be a valid string", "string_type"});
      return std::nullopt;
    case FieldType::kBoolean:
      if (value->is_boolean()) return *value;
      if (value->is_number_integer() || value->is_number_unsigned()) {
        // Signed and unsigned numbers are widened to one type, so a single comparison covers both.
        // Only 0 and 1 pass; a float such as 1.0 falls through to the bool_type issue.
        const auto n = value->is_number_unsigned() ? static_cast<long double>(value->get<std::uint64_t>())
                                                   : static_cast<long double>(value->get<std::int64_t>());
        if (n == 0 || n == 1) return Json(n == 1);
        issues.push_back({loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing"});
        return std::nullopt;
      }
      if (value->is_string()) {
        if (auto b = parse_bool_word(value->get_ref<const std::string&>())) return Json(*b);
        issues.push_back({loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing"});
        return std::nullopt;
      }
      issues.push_back({loc, "Input should be a valid boolean", "bool_type"});
      return std::nullopt;
    case FieldType::kInteger: {
      if (value->is_number_integer() || value->is_number_unsigned()) return *value;
      if (value->is_number_float()) {
        const double d = value->get<double>();
        // The range is tested before the cast because converting a double outside the int64 range
        // is undefined; 9.2e18 lies just under 2^63. So 3.0 becomes 3, while 3.5 is reported as
        // having a fractional part.
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.2e18 && d <= 9.2e18)
          return Json(static_cast<std::int64_t>(d));
        if (std::isfinite(d) && d != std::floor(d)) {
          issues.push_back({loc, "Input should be a valid integer, got a number with a fractional part",
                            "int_from_float"});
        } else {
          issues.push_back({loc, "Input should be a finite number", "finite_number"});
        }
        return std::nullopt;
      }
      if (value->is_string()) {
        const std::string_view text = core::pytext::strip(value->get_ref<const std::string&>());
        std::int64_t n = 0;
        std::string_view digits = text;
        // std::from_chars takes a leading minus but no plus, so the plus is removed first.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The end check makes the whole text count: " 42 " gives 42 after stripping, but 12abc
        // stops at the a and is refused. A number too large for int64 sets ec and is refused as
        // well.
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return Json(n);
        issues.push_back({loc, "Input should be a valid integer, unable to parse string as an integer",
                          "int_parsing"});
        return std::nullopt;
      }
      issues.push_back({loc, "Input should be a valid integer", "int_type"});
      return std::nullopt;
    }
    case FieldType::kObject:
      if (value->is_object()) return *value;
      issues.push_back({loc, "Input should be a valid dictionary", "dict_type"});
      return std::nullopt;
    case FieldType::kTextList:
    case FieldType::kObjectList:
    case FieldType::kModelList: {
      if (!value->is_array()) {
        issues.push_back({loc, "Input should be a valid list", "list_type"});
        return std::nullopt;
      }
      // Elements are checked by calling validate_value again with a made-up field of the element
      // type, so lists follow the same rules as single values.
      Field item{"", FieldType::kText};
      if (field.type == FieldType::kObjectList) item.type = FieldType::kObject;
      if (field.type == FieldType::kModelList) {
        item.type = FieldType::kModel;
        item.model = field.model;
      }
      // The issue list is shared with the fields checked earlier, so only growth since this point
      // marks this list as bad.
      const std::size_t before = issues.size();
      Json out = Json::array();
      for (std::size_t i = 0; i < value->size(); ++i) {
        Json item_loc = loc;
        // The index joins the location, so a fault in the third element of tags in a body is
        // reported at body, tags, 2. The loop goes on after a bad element to report all of them
        // together.
        item_loc.push_back(i);
        if (auto v = validate_value(item, &(*value)[i], item_loc, issues)) out.push_back(std::move(*v));
      }
      if (issues.size() != before) return std::nullopt;
      return out;
    }
    case FieldType::kModel:
      // A model field without a model is a programming mistake, not bad input, so it is not
      // recorded as an issue; thrown inside a handler it ends as a 500.
      if (field.model == nullptr) throw std::logic_error("model field without a model: " + field.name);
      if (!value->is_object()) {
        issues.push_back({loc, "Input should be a valid dictionary or object to extract fields from",
                          "model_attributes_type"});
        return std::nullopt;
      }
      return validate_object(*field.model, *value, loc, issues);
  }
  // Reached only for a type without a case above. A new field type needs its own case that records
  // an issue on failure, because callers judge success by the issue count and would silently drop
  // the member.
  return std::nullopt;
}

std::optional<Json> validate_object(const Model& model, const Json& value, const Json& loc,
                                    std::vector<ValidationIssue>& issues) {
  const std::size_t before = issues.size();
  Json out = Json::object();
  // Walks the model and not the input, so members the model does not declare are left out of the
  // result. All fields are tried even after a failure, so one answer lists every issue.
  for (const Field& field : model.fields) {
    const Json* member = core::json::member(value, field.name);
    if (auto v = validate_value(field, member, with_loc(loc, field.name), issues)) out[field.name] = std::move(*v);
  }
  if (issues.size() != before) return std::nullopt;
  return out;
}

// Returns only the checked members, with defaults filled in, or throws RequestValidationError. An
// empty body is reported as missing rather than as a JSON syntax error.
Json validate_body(const Model& model, std::string_view body) {
  const Json loc = Json::array({"body"});
  if (body.empty()) throw RequestValidationError({{loc, "Field required", "missing"}});
  core::json::ParseOptions options;
  // Text that is not valid UTF-8 is refused here, at parsing, before any field is looked at.
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  core::json::ParseResult parsed = core::json::parse(body, options);
  if (!parsed) {
    throw RequestValidationError(
        {{Json::array({"body", parsed.error_offset}), "JSON decode error", "json_invalid"}});
  }
  if (!parsed.value->is_object()) {
    throw RequestValidationError(
        {{loc, "Input should be a valid dictionary or object to extract fields from", "model_attributes_type"}});
  }
  std::vector<ValidationIssue> issues;
  std::optional<Json> out = validate_object(model, *parsed.value, loc, issues);
  if (!out) throw RequestValidationError(std::move(issues));
  return std::move(*out);
}

Json validate_query(const Model& model, const Request& request) {
  std::vector<ValidationIssue> issues;
  Json out = Json::object();
  const auto params = parse_query(request.query);
  for (const Field& field : model.fields) {
    // Every query value reaches validate_value as text, so limit=5 passes an integer field through
    // its string branch and comes out as the number 5. Object, list and model fields refuse text,
    // so they cannot be filled from a query.
    std::optional<Json> raw;
    for (const auto& [k, v] : params)
      if (k == field.name) raw = Json(v);
    if (auto v = validate_value(field, raw ? &*raw : nullptr, Json::array({"query", field.name}), issues))
      out[field.name] = std::move(*v);
  }
  if (!issues.empty()) throw RequestValidationError(std::move(issues));
  return out;
}

// ---------------------------------------------------------------- CORS

namespace {
// Compares exactly, including case, scheme and port; there are no wildcards.
bool origin_allowed(const CorsConfig& config, std::string_view origin) {
  return std::find(config.allow_origins.begin(), config.allow_origins.end(), origin) != config.allow_origins.end();
}
}  // namespace

// Returns nullopt unless the request is an OPTIONS request with both Origin and
// Access-Control-Request-Method, so an ordinary OPTIONS request can go on to the routes. All
// checks run before answering, so a refusal can read "Disallowed CORS origin, method".
std::optional<Response> cors_preflight(const CorsConfig& config, const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  const std::optional<std::string> origin = request.header("origin");
  const std::optional<std::string> method = request.header("access-control-request-method");
  if (!origin || !method) return std::nullopt;
  const std::optional<std::string> requested = request.header("access-control-request-headers");

  std::vector<std::string> failures;
  // Only collects headers; the status and body depend on the failures and are chosen at the end.
  Response r;
  if (origin_allowed(config, *origin))
    r.add_header("Access-Control-Allow-Origin", *origin);
  else
    failures.push_back("origin");
  r.add_header("Vary", "Origin");
  r.add_header("Access-Control-Allow-Methods", join(config.allow_methods, ", "));
  r.add_header("Access-Control-Max-Age", std::to_string(config.max_age));
  if (config.allow_credentials) r.add_header("Access-Control-Allow-Credentials", "true");
  if (std::find(config.allow_methods.begin(), config.allow_methods.end(), *method) == config.allow_methods.end())
    failures.push_back("method");
  if (requested) {
    if (config.allow_all_headers) {
      // When all headers are allowed, the requested list is echoed back instead of being checked.
      r.add_header("Access-Control-Allow-Headers", *requested);
    } else {
      // Each requested name, trimmed and lower-cased, must be listed.
      std::string names = core::pytext::lower(*requested);
      std::size_t start = 0;
      bool ok = true;
      while (start <= names.size()) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        const std::string name(core::pytext::strip(std::string_view(names).substr(start, end - start)));
        // Empty names, as left by a trailing comma, are skipped and do not cause a refusal.
        if (!name.empty() && std::none_of(config.allow_headers.begin(), config.allow_headers.end(),
                                          [&](const std::string& h) { return iequals(h, name); }))
          ok = false;
        start = end + 1;
      }
      if (!ok) failures.push_back("headers");
      r.add_header("Access-Control-Allow-Headers", join(config.allow_headers, ", "));
    }
  }
  if (!failures.empty()) {
    Response refusal = text_response("Disallowed CORS " + join(failures, ", "), 400);
    // The refusal keeps the CORS headers gathered so far, but an origin that is not listed has
    // received no Access-Control-Allow-Origin.
    for (auto& h : r.headers) refusal.headers.push_back(std::move(h));
    return refusal;
  }
  Response ok = text_response("OK", 200);
  for (auto& h : r.headers) ok.headers.push_back(std::move(h));
  return ok;
}

// Adds CORS headers to an answer that already exists and leaves it alone when the request has no
// Origin. An origin that is not listed does not block the answer; it only goes without the allow
// header.
void cors_simple(const CorsConfig& config, const Request& request, Response& response) {
  const std::optional<std::string> origin = request.header("origin");
  if (!origin) return;
  if (config.allow_credentials) response.set_header("Access-Control-Allow-Credentials", "true");
  if (origin_allowed(config, *origin)) {
    response.set_header("Access-Control-Allow-Origin", *origin);
    // The old value is read first because set_header removes it; Accept becomes "Accept, Origin",
    // which keeps caches from sharing answers between origins.
    const std::optional<std::string> vary = response.header("vary");
    response.set_header("Vary", vary ? *vary + ", Origin" : "Origin");
  }
}

// ---------------------------------------------------------------- routers

void Router::add(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), {}, {}});
}

void Router::add(std::string method, std::string path, Dependency dependency, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), {}, std::move(dependency)});
}

void Router::websocket(std::string path, WebSocketHandler handler) {
  // The empty method marks a WebSocket route: match_route skips such routes and websocket_route
  // looks only at them.
  routes_.push_back(Route{"", std::move(path), {}, std::move(handler), {}});
}

// Matches the whole path, with literals compared exactly: /a/{id}/b against /a/7/b gives id = 7,
// while a trailing slash on only one side fails. A parameter takes everything up to the next
// slash, and params is written only on success.
bool match_path(std::string_view pattern, std::string_view path, std::map<std::string, std::string>* params) {
  std::map<std::string, std::string> found;
  std::size_t pi = 0;
  std::size_t si = 0;
  while (pi < pattern.size()) {
    if (pattern[pi] == '{') {
      const std::size_t close = pattern.find('}', pi);
      if (close == std::string_view::npos) return false;
      const std::string name(pattern.substr(pi + 1, close - pi - 1));
      std::size_t end = path.find('/', si);
      if (end == std::string_view::npos) end = path.size();
      if (end == si) return false;  // a parameter is one non-empty segment
      found[name] = std::string(path.substr(si, end - si));
      si = end;
      pi = close + 1;
      continue;
    }
    if (si >= path.size() || path[si] != pattern[pi]) return false;
    ++si;
    ++pi;
  }
  if (si != path.size()) return false;
  if (params) *params = std::move(found);
  return true;
}

RouteMatch match_route(const std::vector<Route>& routes, std::string_view method, std::string_view path) {
  RouteMatch out;
  const Route* partial = nullptr;
  std::map<std::string, std::string> params;
  for (const Route& route : routes) {
    if (route.method.empty()) continue;  // WebSocket routes answer no HTTP request
    if (!match_path(route.path, path, &params)) continue;
    // The first route in registration order that fits both path and method wins, so specific paths
    // must be added before parameter patterns that also cover them.
    if (route.method == method) {
      out.route = &route;
      out.params = std::move(params);
      return out;
    }
    if (!partial) partial = &route;
  }
  if (partial) {
    // The methods of the first route matching the path, as the framework answers.
    out.allow.push_back(partial->method);
  }
  return out;
}

// ---------------------------------------------------------------- application

void Application::include_router(const Router& router, std::string_view prefix) {
  // Routes are copied, so those added to the router afterwards do not appear here. The prefix is
  // joined as plain text, with no slash added or removed.
  for (const Route& route : router.routes()) {
    Route r = route;
    r.path = std::string(prefix) + route.path;
    routes_.push_back(std::move(r));
  }
}

void Application::add_layer(Layer layer) { layers_.push_back(std::move(layer)); }

const Route* Application::websocket_route(std::string_view path, std::map<std::string, std::string>* params) const {
  for (const Route& route : routes_)
    if (route.method.empty() && match_path(route.path, path, params)) return &route;
  return nullptr;
}

namespace {

// Runs ops[i..] one after another, then `then`.
void run_ops(std::shared_ptr<std::vector<AsyncOp>> ops, std::size_t i, Done then) {
  if (i >= ops->size()) {
    then();
    return;
  }
  AsyncOp op = (*ops)[i];
  op([ops, i, then = std::move(then)]() mutable { run_ops(ops, i + 1, std::move(then)); });
}

}  // namespace

void Application::handle(std::shared_ptr<Request> request, ResponseDone done) {
  // The request points into this application, and the chain captures this, so the application must
  // outlive the requests it is handling.
  request->state = &state;
  // A copy of the original callback is kept before any layer can wrap it, which is how a failure
  // answers without passing through the layers.
  auto outside = std::make_shared<ResponseDone>(done);
  // Builds the chain from the innermost (the routes) outwards.
  Next chain = [this, outside](std::shared_ptr<Request> req, ResponseDone d) {
    dispatch(std::move(req), std::move(d), outside);
  };
  // Each layer wraps the chain built so far, so the last one added is outermost: with A then B, a
  // request passes B, then A, then the routes, and the answer normally returns the other way.
  for (const Layer& layer : layers_) {
    chain = [layer, inner = std::move(chain)](std::shared_ptr<Request> req, ResponseDone d) {
      layer(std::move(req), inner, std::move(d));
    };
  }
  chain(std::move(request), std::move(done));
}

void Application::dispatch(std::shared_ptr<Request> request, ResponseDone done,
                           std::shared_ptr<ResponseDone> outside) {
  // Any failure but the framework's own answers skips every layer.
  auto fail = [outside, request](const std::string& what) {
    // The client's line budget may suppress the log line, but the 500 below is sent either way.
    if (const auto more = client_line(*request, "durer.server", web_app_log::ERROR))
      web_app_log::server_exception("Exception in application: " + what + *more);
    (*outside)(internal_error_response());
  };
  RouteMatch match = match_route(routes_, request->method, request->path);
  if (!match.route) {
    // A path known only under another method gives 405 with an Allow header; a path that matches
    // no HTTP route gives 404.
    if (!match.allow.empty()) {
      HttpError error(405, "Method Not Allowed", {{"allow", join(match.allow, ", ")}});
      done(error_response(error));
    } else {
      done(error_response(HttpError(404, "Not Found")));
    }
    return;
  }
  request->path_params = std::move(match.params);
  auto context = std::make_shared<Context>(*request);
  // Points into routes_ and is still used when a dependency calls back later, so adding routes
  // meanwhile could leave it dangling.
  const Route* route = match.route;
  if (!route->dependency) {
    run_handler(*route, request, context, std::move(done), std::move(fail));
    return;
  }
  // The flag is shared because the callback given to the dependency and the one used in the catch
  // below can be separate copies. A dependency that calls back and then throws is thus answered
  // once.
  auto answered = std::make_shared<bool>(false);
  auto after = [this, route, request, context, done, fail, answered](std::exception_ptr error) mutable {
    if (*answered) return;  // a dependency calls back once
    *answered = true;
    if (!error) {
      run_handler(*route, request, context, std::move(done), std::move(fail));
      return;
    }
    // Rethrowing lets the stored exception be sorted by type. The two request errors derive from
    // std::runtime_error, so they must be caught before std::exception or they would become a 500.
    try {
      std::rethrow_exception(error);
    } catch (const HttpError& e) {
      done(error_response(e));
    } catch (const RequestValidationError& e) {
      done(validation_response(e.issues));
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  };
  try {
    route->dependency(*context, after);
  } catch (...) {
    after(std::current_exception());
  }
}

void Application::run_handler(const Route& route, std::shared_ptr<Request> request, std::shared_ptr<Context> context,
                              ResponseDone done, std::function<void(const std::string&)> fail) {
  try {
    // The inner lambda limits the log gate to the handler call itself; the queued operations and
    // the deferred answer run outside it.
    Response immediate = [&] {
      // The lines the wallet writes beneath the handler are the requesting client's.
      const LineGateScope lines(
          [&request = *request](std::string_view logger, int level) { return client_line(request, logger, level); });
      return route.handler(*context);
    }();
    // The handler has returned by now, so its queue is complete. It moves to shared storage
    // because the operations may finish long after this function ends.
    auto ops = std::make_shared<std::vector<AsyncOp>>(std::move(context->ops_));
    if (ops->empty() && !context->deferred_) {
      done(std::move(immediate));
      return;
    }
    // When the operations are done, the deferred function supplies the answer if there is one, and
    // the handler's own return value is then discarded. With no operations this still runs at
    // once.
    run_ops(ops, 0, [request, context, done, fail, answer = std::move(immediate)]() mutable {
      if (!context->deferred_) {
        done(std::move(answer));
        return;
      }
      // This may run after run_handler has returned, when the outer try no longer covers it, so
      // the same mapping of exceptions to answers is needed here.
      try {
        Response r = context->deferred_();
        done(std::move(r));
      } catch (const HttpError& e) {
        done(error_response(e));
      } catch (const RequestValidationError& e) {
        done(validation_response(e.issues));
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown exception");
      }
    });
  } catch (const HttpError& e) {
    done(error_response(e));
  } catch (const RequestValidationError& e) {
    done(validation_response(e.issues));
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

}  // namespace talvenor::durer::web_app
