#include "durer/pwm/broker.h"

#include <openssl/crypto.h>

#include <regex>
#include <stdexcept>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "settings/qdm_gate.h"

namespace talvenor::durer::pwm {

namespace {

constexpr const char* kTokenHeader = "X-Internal-Token";

std::string pick(const std::optional<std::string>& given, const std::string& setting) {
  return (given && !given->empty()) ? *given : setting;
}

std::string py_str(const Json* value) { return value == nullptr ? "None" : core::pytext::str(core::pytext::PyValue(*value)); }

const Json& object_body(const Json& body, const char* what) {
  if (!body.is_object()) throw std::runtime_error(std::string(what) + " answer is not a JSON object");
  return body;
}

const Json& required_key(const Json& body, const char* key) {
  const Json* v = core::json::member(body, key);
  if (v == nullptr) throw std::out_of_range(std::string("missing key '") + key + "'");
  return *v;
}

std::string required_text(const Json& body, const char* key) {
  const Json& v = required_key(body, key);
  if (!v.is_string()) throw std::invalid_argument(std::string("'") + key + "' is not a text");
  return v.get<std::string>();
}

// A text member of an answer, none when absent or null.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json* v = core::json::member(body, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw ValidationError(std::string("'") + key + "' is not a text");
  return v->get<std::string>();
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// A success answer's body as JSON; core::http::JsonError when it is not JSON.
Json decode(std::string_view body) {
  core::json::ParseResult parsed = core::json::parse(body);
  if (!parsed.value) throw core::http::JsonError("answer is not JSON: " + parsed.error);
  return std::move(*parsed.value);
}

// The entry's platforms: a text is parsed as JSON; anything empty falls back.
Json platforms_of(const Json* p) {
  const Json fallback = Json::array({"windows", "darwin"});
  if (p != nullptr && p->is_string()) {
    // A text naming an empty list (or null, or "") is empty too.
    std::optional<Json> parsed = core::json::try_parse(p->get<std::string>());
    return parsed && core::json::truthy(*parsed) ? *parsed : fallback;
  }
  if (p == nullptr || !core::json::truthy(*p)) return fallback;
  return *p;
}

}  // namespace

namespace broker_detail {

bool safe_session_id(std::string_view id) {
  // Dot segments are unreserved characters, yet "." and ".." still move the
  // target path; an empty id leaves an empty segment ("sessions//password").
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

namespace {

int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) throw std::invalid_argument("Invalid isoformat string");
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') throw std::invalid_argument("Invalid isoformat string");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

DateTime parse_expires_at(std::string_view raw) {
  std::string text;
  for (const char c : raw) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  static const std::regex kFraction(R"((\.\d{6})\d+)");
  text = std::regex_replace(text, kFraction, "$1");
  const std::string_view s = text;
  const auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument("Invalid isoformat string: " + core::pytext::repr_str(s));
  };
  // YYYY-MM-DD[(T| )HH[:MM[:SS[.f{1,6}]]]][(+|-)HH[:]MM]
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') throw bad();
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (year < 1 || !ymd.ok()) throw bad();
  int hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  std::size_t pos = 10;
  std::optional<std::chrono::minutes> offset;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') throw bad();
    ++pos;
    hour = digits(s, pos, 2);
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      minute = digits(s, pos + 1, 2);
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        second = digits(s, pos + 1, 2);
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
          std::size_t n = 0;
          ++pos;
          while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
          if (n == 0 || n > 6) throw bad();
          micros = digits(s, pos, n);
          for (std::size_t i = n; i < 6; ++i) micros *= 10;
          pos += n;
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) throw bad();
    if (pos < s.size()) {
      // +HH:MM or +HHMM
      const bool colon = s.size() == pos + 6 && s[pos + 3] == ':';
      if ((s[pos] != '+' && s[pos] != '-') || (!colon && s.size() != pos + 5)) throw bad();
      const int oh = digits(s, pos + 1, 2), om = digits(s, pos + (colon ? 4 : 3), 2);
      if (oh > 23 || om > 59) throw bad();
      offset = std::chrono::minutes((s[pos] == '-' ? -1 : 1) * (oh * 60 + om));
    }
  }
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + std::chrono::microseconds(micros);
  if (offset) local -= *offset;
  // A wall time holds about 1677..2262; a later (or earlier) date would overflow it.
  using Wall = core::Clock::WallTime;
  const auto earliest = std::chrono::ceil<std::chrono::microseconds>(Wall::min());
  const auto latest = std::chrono::floor<std::chrono::microseconds>(Wall::max());
  if (local < earliest || local > latest) throw std::invalid_argument("expiresAt out of range: " + std::string(text));
  return DateTime{std::chrono::time_point_cast<Wall::duration>(local), offset};
}

}  // namespace broker_detail

BrokerClient::BrokerClient(const std::optional<std::string>& base_url,
                           const std::optional<std::string>& session_broker_url,
                           const std::optional<std::string>& internal_token, Options options)
    : base_url(pick(base_url, get_settings()->pwm_broker_url)),
      session_broker_url(pick(session_broker_url, get_settings()->pwm_session_broker_url)),
      internal_token_(pick(internal_token, get_settings()->pwm_internal_token)),
      options_(std::move(options)) {
  if (!options_.guard) options_.guard = settings::transport_guard();
}

BrokerClient::~BrokerClient() { wipe(internal_token_); }

std::shared_ptr<core::http::Session> BrokerClient::make_client() const {
  auto session = std::make_shared<core::http::Session>(options_.guard);
  if (!internal_token_.empty()) session->headers.set(kTokenHeader, internal_token_);
  return session;
}

std::shared_ptr<core::http::Session> BrokerClient::client() {
  std::lock_guard lock(mu_);
  if (!client_) client_ = make_client();
  return client_;
}

std::shared_ptr<core::http::Session> BrokerClient::session_client() {
  std::lock_guard lock(mu_);
  if (!session_client_) session_client_ = make_client();
  return session_client_;
}

void BrokerClient::close() {
  std::shared_ptr<core::http::Session> policy, session;
  {
    std::lock_guard lock(mu_);
    policy = std::move(client_);
    session = std::move(session_client_);
  }
}

core::http::Response BrokerClient::send(core::http::Session& session, std::string_view method,
                                        const std::string& url, std::optional<Json> body) const {
  core::http::RequestOptions request;
  request.timeout = options_.timeout;
  request.cancel = options_.cancel;
  request.allow_redirects = false;
  request.json = std::move(body);
  core::http::Response r = session.request(method, url, request);
  if (request.json) {
    // The request body may carry the assertion; wipe the copy we built.
    for (auto& [key, value] : request.json->items()) {
      if (value.is_string()) wipe(value.get_ref<std::string&>());
    }
  }
  return r;
}

namespace {

// Any status outside 200..299 (redirects included) is a failure.
void check_status(const core::http::Response& r) {
  if (r.status_code >= 200 && r.status_code < 300) return;
  const char* kind = r.status_code >= 500 ? "Server error" : r.status_code >= 400 ? "Client error" : "Redirect";
  throw core::http::HttpError(std::string(kind) + " '" + std::to_string(r.status_code) + " " + r.reason +
                                  "' for url '" + r.url + "'",
                              r.status_code);
}

std::string join(const std::string& base, std::string_view path) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;
  return out;
}

// Refused before anything is sent: such an id would change the request target.
void require_safe_id(const std::string& id) {
  if (!broker_detail::safe_session_id(id)) {
    throw core::http::InvalidUrl(id.empty() ? std::string("session identifier is empty")
                                            : "session identifier has characters outside letters, digits and \"-_.~\"");
  }
}

}  // namespace

std::optional<StringMatcher> BrokerClient::parse_matcher(const Json* data) {
  if (data == nullptr || !core::json::truthy(*data)) return std::nullopt;
  if (!data->is_object()) throw ValidationError("matcher is not an object: " + py_str(data));
  Json record = Json::object();
  const Json* value = core::json::member(*data, "value");
  record["value"] = value != nullptr ? *value : Json("");
  if (const Json* t = core::json::member(*data, "matchType")) {
    record["match_type"] = *t;
  } else if (const Json* t2 = core::json::member(*data, "match_type")) {
    record["match_type"] = *t2;
  } else {
    record["match_type"] = "contains";
  }
  return StringMatcher::from_json(record);
}

AppProfile BrokerClient::parse_profile(const Json& entry) {
  if (!entry.is_object()) throw ValidationError("profile entry is not an object");
  const auto either = [&](const char* first, const char* second) -> Json {
    if (const Json* v = core::json::member(entry, first)) return *v;
    if (const Json* v = core::json::member(entry, second)) return *v;
    return Json("");
  };
  Json record = Json::object();
  record["id"] = either("appId", "id");
  record["name"] = either("appName", "name");
  if (const Json* d = core::json::member(entry, "description")) record["description"] = *d;
  record["platforms"] = platforms_of(core::json::member(entry, "platforms"));
  const Json* matching = core::json::member(entry, "matching");
  const Json empty = Json::object();
  if (matching == nullptr || !core::json::truthy(*matching)) matching = &empty;
  if (!matching->is_object()) throw ValidationError("matching is not an object: " + py_str(matching));
  Json criteria = Json::object();
  if (const Json* all = core::json::member(*matching, "matchAll")) criteria["match_all"] = *all;
  record["matching"] = criteria;
  if (const Json* e = core::json::member(entry, "enabled")) record["enabled"] = *e;
  if (const Json* p = core::json::member(entry, "priority")) record["priority"] = *p;
  AppProfile profile = AppProfile::from_json(record);
  profile.matching.window_title = parse_matcher(core::json::member(*matching, "windowTitle"));
  profile.matching.window_class = parse_matcher(core::json::member(*matching, "windowClass"));
  profile.matching.process_name = parse_matcher(core::json::member(*matching, "processName"));
  return profile;
}

namespace {

// A request our own stop ended is no failure: one INFO line instead of an ERROR.
void log_request_failed(const std::string& what, const core::http::RequestError& e) {
  if (dynamic_cast<const core::http::Cancelled*>(&e) != nullptr)
    broker_detail::log_info("Did not " + what + ", the service stops: " + e.what());
  else
    broker_detail::log_error("Failed to " + what + ": " + e.what());
}

}  // namespace

std::vector<AppProfile> BrokerClient::get_profiles() {
  core::http::Response r;
  try {
    r = send(*client(), "GET", join(base_url, "/internal/pwm/policies"), std::nullopt);
    check_status(r);
  } catch (const core::http::Cancelled& e) {
    // Our own stop ended it: no failure.
    broker_detail::log_info(std::string("Profiles not fetched from broker, the service stops: ") + e.what());
    return {};
  } catch (const core::http::RequestError& e) {
    broker_detail::log_error(std::string("Failed to fetch profiles from broker: ") + e.what());
    return {};
  }
  return broker_detail::profiles_from_body(r.content);
}

std::vector<AppProfile> broker_detail::profiles_from_body(std::string_view body) {
  const Json data = decode(body);
  // The entries as Python iterates them: a list's items, an object's keys,
  // a text's characters; null, numbers and truth values do not iterate.
  std::vector<Json> entries;
  const auto iterate = [&](const Json& v) {
    if (v.is_array()) {
      entries.assign(v.begin(), v.end());
    } else if (v.is_object()) {
      for (const auto& item : v.items()) entries.emplace_back(item.key());
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        entries.emplace_back(s.substr(i, n));
        i += n;
      }
    } else {
      throw std::runtime_error("profiles answer does not hold a list: " + py_str(&v));
    }
  };
  if (data.is_array()) {
    iterate(data);
  } else if (data.is_object()) {
    const Json* profiles = core::json::member(data, "profiles");
    if (profiles != nullptr) iterate(*profiles);
  } else {
    throw std::runtime_error("profiles answer is neither a list nor an object");
  }
  std::vector<AppProfile> out;
  for (const Json& entry : entries) {
    try {
      AppProfile profile = BrokerClient::parse_profile(entry);
      broker_detail::log_debug("Parsed profile: " + profile.id + " - " + profile.name);
      out.push_back(std::move(profile));
    } catch (const std::exception& e) {
      const Json* app_id = entry.is_object() ? core::json::member(entry, "appId") : nullptr;
      broker_detail::log_warning("Failed to parse profile " + (app_id != nullptr ? py_str(app_id) : "unknown") +
                                 ": " + e.what());
    }
  }
  broker_detail::log_info("Loaded " + std::to_string(out.size()) + " profiles from QCM backend");
  return out;
}

std::optional<std::string> BrokerClient::resolve_user_from_wallet(const std::vector<std::string>& credential_ids,
                                                                  const std::optional<std::string>& rp_id) {
  if (credential_ids.empty()) {
    broker_detail::log_warning("No credential IDs provided for user resolution");
    return std::nullopt;
  }
  Json body = Json::object();
  body["credentialIds"] = credential_ids;
  body["rpId"] = rp_id ? Json(*rp_id) : Json(nullptr);
  core::http::Response r;
  try {
    r = send(*client(), "POST", join(base_url, "/internal/pwm/resolve-user"), std::move(body));
    if (r.status_code == 404) {
      broker_detail::log_warning("No matching credentials found in QCM database");
      return std::nullopt;
    }
    check_status(r);
  } catch (const core::http::RequestError& e) {
    log_request_failed("resolve user from wallet credentials", e);
    return std::nullopt;
  }
  return broker_detail::user_from_body(r.content);
}

std::optional<std::string> broker_detail::user_from_body(std::string_view body) {
  const Json data = decode(body);
  object_body(data, "resolve-user");
  const Json* upn = core::json::member(data, "userUpn");
  broker_detail::log_info("Resolved user " + py_str(upn) + " from wallet credentials (display: " +
                          py_str(core::json::member(data, "displayName")) + ")");
  if (upn == nullptr || upn->is_null()) return std::nullopt;
  return upn->is_string() ? upn->get<std::string>() : py_str(upn);
}

std::optional<SessionCreated> BrokerClient::create_session(const CredentialRequest& request) {
  Json body = Json::object();
  body["durerId"] = "qcm-agent";
  body["appId"] = request.app_id;
  body["userUpn"] = request.user_upn;
  core::http::Response r;
  try {
    r = send(*session_client(), "POST", join(session_broker_url, "/api/v1/sessions"), std::move(body));
    check_status(r);
  } catch (const core::http::RequestError& e) {
    log_request_failed("create session", e);
    return std::nullopt;
  }
  return broker_detail::session_from_body(r.content);
}

SessionCreated broker_detail::session_from_body(std::string& body) {
  Json data;
  try {
    data = decode(body);
  } catch (...) {
    wipe(body);
    throw;
  }
  wipe(body);
  object_body(data, "session");
  SessionCreated out;
  out.session_id = required_text(data, "sessionId");
  std::string challenge_text = required_text(data, "fidoChallenge");
  core::LenientBase64 challenge = core::base64_decode_lenient(challenge_text);
  wipe(challenge_text);
  wipe(data["fidoChallenge"].get_ref<std::string&>());
  if (!challenge.bytes) throw std::invalid_argument(challenge.reason);
  out.fido_challenge = std::move(*challenge.bytes);
  out.rp_id = required_text(data, "rpId");
  if (const Json* ttl = core::json::member(data, "ttlSeconds")) {
    if (!ttl->is_number_integer()) throw std::invalid_argument("'ttlSeconds' is not an integer");
    out.ttl_seconds = ttl->get<std::int64_t>();
  }
  out.expires_at = broker_detail::parse_expires_at(required_text(data, "expiresAt"));
  return out;
}

CredentialResponse BrokerClient::get_password(const std::string& session_id, std::string_view fido_assertion) {
  core::http::Response r;
  try {
    require_safe_id(session_id);
    Json body = Json::object();
    body["fidoAssertion"] = core::base64_encode(fido_assertion);
    r = send(*session_client(), "POST", join(session_broker_url, "/api/v1/sessions/" + session_id + "/password"),
             std::move(body));
    check_status(r);
  } catch (const core::http::RequestError& e) {
    wipe(r.content);
    log_request_failed("get password", e);
    CredentialResponse failed;
    failed.success = false;
    failed.error = e.what();
    return failed;
  }
  return broker_detail::password_from_body(r.content, session_id);
}

CredentialResponse broker_detail::password_from_body(std::string& body, const std::string& session_id) {
  Json data;
  try {
    data = decode(body);
  } catch (...) {
    wipe(body);
    throw;
  }
  wipe(body);
  const auto wipe_json = [&] {
    if (!data.is_object()) return;
    for (auto& [key, value] : data.items()) {
      if (value.is_string()) wipe(value.get_ref<std::string&>());
    }
  };
  CredentialResponse out;
  try {
    object_body(data, "password");
    out.success = true;
    out.username = optional_text(data, "username");
    out.password = optional_text(data, "password");
    out.domain = optional_text(data, "domain");
    out.session_id = session_id;
    out.ttl_seconds = 30;
  } catch (...) {
    wipe_json();
    throw;
  }
  wipe_json();
  return out;
}

bool BrokerClient::complete_session(const std::string& session_id, const std::string& session_token, bool success) {
  try {
    require_safe_id(session_id);
    Json body = Json::object();
    body["result"] = success ? "success" : "failed";
    body["sessionToken"] = session_token;
    const core::http::Response r = send(
        *session_client(), "POST", join(session_broker_url, "/api/v1/sessions/" + session_id + "/complete"), std::move(body));
    check_status(r);
    return true;
  } catch (const core::http::RequestError& e) {
    log_request_failed("complete session", e);
    return false;
  }
}

bool BrokerClient::health_check() {
  try {
    return send(*client(), "GET", join(base_url, "/health"), std::nullopt).status_code == 200;
  } catch (...) {
    return false;
  }
}

}  // namespace talvenor::durer::pwm
