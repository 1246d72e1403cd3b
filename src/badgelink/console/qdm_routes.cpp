/*
 * Serves the badge link's HTTP routes, turning JSON requests into calls on one CA and one
 * enrollment service. A request enters through the handler from mount(), which bounds and reads
 * the body, and goes on to RouteGroup::dispatch(), which picks the route by path and method. Route
 * bodies signal bad input by throwing MissingKey or BadValue, which answering() turns into JSON
 * errors, and answer badge link errors themselves. Whatever else escapes is logged in dispatch()
 * and becomes a plain 500. make_blueprint() ties it together: its handlers share ownership of the
 * CA and the service.
 */
#include "badgelink/console/qdm_routes.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badgelink::qdm_routes {

namespace {

using json = nlohmann::ordered_json;
using qdm_enroll::BadgeIdentity;
using qdm_enroll::EnrollmentService;

core::logging::Logger& logger() { return core::logging::get_logger("talvenor_durer.badgelink.routes"); }

// A request key that is absent: answered "KeyError" with the key's name.
struct MissingKey {
  // Not derived from std::exception, so answering() has to be around the code that throws it.
  // Elsewhere it would end in the catch-all of dispatch() as a server error, as BadValue would
  // too.
  std::string key;
};
// A value that does not decode or convert: answered "ValueError".
struct BadValue {
  std::string text;
};
// A JSON type the route cannot use: the server error.
struct UnusableType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Response json_answer(int status, const json& body) {
  Response r;
  r.status = status;
  r.body = core::pytext::dumps(body);
  // The length is taken from the serialized text in bytes, so the body has to be set before the
  // headers.
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(r.body.size())}};
  return r;
}

Response text_answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(r.body.size())}};
  return r;
}

std::string error_name(const BadgeLinkError& e) {
  // AttestationRefused keeps its base's class name; the answer names it.
  if (dynamic_cast<const attestation::AttestationRefused*>(&e)) return "AttestationRefused";
  return std::string(e.class_name());
}

Response fail_badgelink(const BadgeLinkError& e, int http = 400) {
  // The error's own code travels in "sw", which is null for the request errors that answering()
  // reports.
  return _fail(error_name(e), e.what(), e.code(), http);
}

// The body as JSON whatever its content type; unparsable (invalid UTF-8
// included) or false-like reads as {}.
json read_object(const std::string& body) {
  auto parsed = core::json::try_parse(body, {.max_depth = core::json::MAX_DEPTH_LIMIT,
                                             .invalid_utf8 = core::json::InvalidUtf8::kRefuse});
  // A body of null or [] thus counts as an empty object, and the route then complains about its
  // first required key, or runs on its defaults as the clock route can.
  if (!parsed || !core::json::truthy(*parsed)) return json::object();
  // Valid JSON of another shape, such as a non-empty array, is not caught by answering() and is
  // answered with 500.
  if (!parsed->is_object()) throw UnusableType("request body is not an object");
  return std::move(*parsed);
}

// The reference points into body, which has to outlive it. The same goes for the text that
// text_of() returns.
const json& required(const json& body, const std::string& key) {
  const json* v = core::json::member(body, key);
  if (!v) throw MissingKey{key};
  return *v;
}

const std::string& text_of(const json& v, std::string_view key) {
  if (!v.is_string()) throw UnusableType(std::string(key) + " is not text");
  return v.get_ref<const std::string&>();
}

Bytes unb64_or_fail(const std::string& text) {
  auto bytes = _unb64(text);
  if (!bytes) throw BadValue{"Incorrect base64url text"};
  return std::move(*bytes);
}

Bytes hex_or_fail(const std::string& text) {
  auto raw = core::hex_decode(text);
  if (!raw) throw BadValue{"non-hexadecimal number found in fromhex() arg"};
  return Bytes(raw->begin(), raw->end());
}

// Python's int() of a JSON value.
std::int64_t int_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // Above the signed maximum, 9223372036854775807, the conversion below would wrap to a negative
    // number, so such values are refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      throw BadValue{"scope out of range"};
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity and NaN have no integer value, and casting them would be undefined.
    if (!std::isfinite(d)) throw BadValue{"cannot convert float " + core::pytext::repr_float(d) + " to integer"};
    const double t = std::trunc(d);
    // The bound lies a little under 2^63, about 9.223e18, which keeps the cast below defined.
    // Fractions are cut towards zero: 2.9 gives 2, and -0.5 gives 0.
    if (t < -9.2e18 || t > 9.2e18) throw BadValue{"scope out of range"};
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto n = core::pytext::parse_int(s);
    if (!n) throw BadValue{"invalid literal for int() with base 10: " + core::pytext::repr_str(s)};
    return *n;
  }
  throw UnusableType("scope is not a number or text");
}

json identity_object(const BadgeIdentity& id, bool with_owner_pub) {
  json out = json::object();
  out["org_id"] = id.org_id;
  out["mac"] = core::hex_encode(id.mac);
  out["owner_kid"] = core::hex_encode(id.owner_kid());
  // The full key is left out of the status answer and included when a frame completes the
  // enrollment. Keys go out as base64url, while the MAC and key id are hex.
  if (with_owner_pub) out["owner_pub"] = _b64(id.owner_pub);
  out["assurance"] = id.assurance;
  return out;
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Runs a route body, answering the failures every body route answers alike.
template <class F>
Response answering(F&& body) {
  // Just the two request errors are handled here. UnusableType and other exceptions pass through
  // to dispatch().
  try {
    return body();
  } catch (const MissingKey& e) {
    return _fail("KeyError", e.key, std::nullopt);
  } catch (const BadValue& e) {
    return _fail("ValueError", e.text, std::nullopt);
  }
}

// ---------------------------------------------------------------- routes

Response anchor(const qdm_ca::OrgCA& ca) {
  return json_answer(200, json{{"org_id", ca.org_id}, {"anchor_pub", _b64(ca.anchor_pub())}});
}

Response enroll_start(EnrollmentService& service, const RouteRequest& req) {
  return answering([&] {
    const json body = read_object(req.body);
    try {
      Bytes mac, bootstrap;
      // A link takes precedence: with one present, "mac" and "bootstrap_pub" are not looked at.
      // Without it both are required, the first in hex and the second in base64url, and the key
      // has to load as a public key before an enrollment is created.
      if (const json* link = core::json::member(body, "link")) {
        std::tie(mac, bootstrap) = enroll_link::parse_enroll_link(text_of(*link, "link"));
      } else {
        mac = hex_or_fail(text_of(required(body, "mac"), "mac"));
        bootstrap = unb64_or_fail(text_of(required(body, "bootstrap_pub"), "bootstrap_pub"));
        (void)crypto::load_public(bootstrap);
      }
      auto [enroll_id, hello] = service.create(std::move(mac), std::move(bootstrap));
      return json_answer(200, json{{"enroll_id", enroll_id}, {"hello", _b64(hello)}});
    } catch (const BadgeLinkError& e) {
      return fail_badgelink(e);
    }
  });
}

Response enroll_frame(EnrollmentService& service, const RouteRequest& req) {
  const std::string& enroll_id = req.params.at("enroll_id");
  // Filled in by the lambda below, whose return value is needed for the failure answer. It stays
  // empty when the service has no frame to send back.
  std::optional<Bytes> reply;
  Response failed = answering([&] {
    const json body = read_object(req.body);
    const Bytes frame = unb64_or_fail(text_of(required(body, "frame"), "frame"));
    try {
      reply = service.handle(enroll_id, frame);
    } catch (const BadgeLinkError& e) {
      return fail_badgelink(e);
    }
    // 0 is no HTTP status. It tells the code below that the frame was accepted and that the real
    // answer is still to be built.
    return Response{0, {}, {}};
  });
  if (failed.status != 0) return failed;
  // Failures from here on are the server's.
  const auto identity = service.completion(enroll_id);
  json out = json::object();
  out["reply"] = reply ? json(_b64(*reply)) : json(nullptr);
  out["done"] = identity.has_value();
  // A completed enrollment is reported as "claimed" without asking the service for a status.
  // Otherwise the status may be missing and then reads as null.
  out["status"] = identity ? json("claimed") : optional_text(service.status(enroll_id));
  if (identity) out["identity"] = identity_object(*identity, true);
  return json_answer(200, out);
}

Response enroll_code(EnrollmentService& service, const RouteRequest& req) {
  return answering([&] {
    const json body = read_object(req.body);
    const json& code = required(body, "code");
    // A code sent as a JSON number is turned into its text, 123456 into "123456". JSON numbers
    // have no leading zeros, so a code like 012345 has to be sent as a string.
    const std::string text = code.is_string() ? code.get<std::string>() : core::pytext::str(core::pytext::PyValue(code));
    try {
      const Bytes reply = service.enter_code(req.params.at("enroll_id"), text);
      return json_answer(200, json{{"reply", _b64(reply)}});
    } catch (const ClaimCodeError& e) {
      // Caught ahead of BadgeLinkError, its base, because this answer has another shape: it tells
      // the client how many tries are left instead of giving a detail text.
      return json_answer(400, json{{"error", "wrong_code"}, {"attempts_left", e.attempts_left()}});
    } catch (const BadgeLinkError& e) {
      return fail_badgelink(e);
    }
  });
}

Response enroll_result(EnrollmentService& service, const RouteRequest& req) {
  const std::string& enroll_id = req.params.at("enroll_id");
  std::optional<Bytes> reply;
  try {
    reply = service.result(enroll_id);
  } catch (const BadgeLinkError& e) {
    // This route reads by id and takes no body, so a badge link error is answered as not found
    // rather than as a bad request.
    return fail_badgelink(e, 404);
  }
  json out = json::object();
  // A missing and an empty frame both read as null, so a client has one case to test for.
  out["reply"] = reply && !reply->empty() ? json(_b64(*reply)) : json(nullptr);
  out["status"] = optional_text(service.status(enroll_id));
  return json_answer(200, out);
}

Response enroll_status(EnrollmentService& service, const RouteRequest& req) {
  const auto identity = service.completion(req.params.at("enroll_id"));
  if (!identity) return json_answer(200, json{{"done", false}});
  return json_answer(200, json{{"done", true}, {"identity", identity_object(*identity, false)}});
}

Response clock_route(const qdm_ca::OrgCA& ca, const RouteRequest& req) {
  return answering([&] {
    const json body = read_object(req.body);
    try {
      qdm_ca::ClockOptions options;
      // An empty or null nonce counts as none, and the envelope is issued without one from the
      // request.
      if (const json* nonce = core::json::member(body, "nonce"); nonce && core::json::truthy(*nonce)) {
        options.nonce = unb64_or_fail(text_of(*nonce, "nonce"));
      }
      // A nonce that was sent has to decode to exactly 16 bytes, which takes 22 base64url
      // characters without padding.
      if (!options.nonce.empty() && options.nonce.size() != 16) throw BadValue{"nonce must be 16 bytes"};
      const auto envelope = ca.issue_clock(options);
      return json_answer(200, json{{"envelope", _b64(envelope.encode())},
                                   {"epoch", envelope.epoch()},
                                   {"t_issue", envelope.t_issue()}});
    } catch (const BadgeLinkError& e) {
      return fail_badgelink(e);
    }
  });
}

Response durer_credential(const qdm_ca::OrgCA& ca, const RouteRequest& req) {
  return answering([&] {
    const json body = read_object(req.body);
    try {
      const Bytes durer_pub = unb64_or_fail(text_of(required(body, "durer_pub"), "durer_pub"));
      (void)crypto::load_public(durer_pub);
      qdm_ca::DurerOptions options;
      // The default applies when "scope" is absent. A scope in the request replaces it as a whole
      // and is not added to it.
      options.scope = credential::Scope::RELAY | credential::Scope::OBSERVE;
      if (const json* scope = core::json::member(body, "scope")) {
        const std::int64_t bits = int_of(*scope);
        // The credential carries 32 bits.
        if (bits < 0 || bits > 0xFFFFFFFFLL) throw BadValue{"scope must be 0 to 4294967295"};
        // The range check has to come first: 4294967296 would otherwise be narrowed to 0 without
        // notice.
        options.scope = static_cast<credential::Scope>(static_cast<std::uint32_t>(bits));
      }
      const auto cred = ca.issue_durer(durer_pub, options);
      return json_answer(200, json{{"credential", _b64(cred.encode())}, {"anchor_pub", _b64(ca.anchor_pub())}});
    } catch (const BadgeLinkError& e) {
      return fail_badgelink(e);
    }
  });
}

// The path's segments, without the empty ones a leading "/" makes.
std::vector<std::string_view> segments(std::string_view path) {
  // Splits at each slash and keeps empty parts, so "/clock" gives "" and "clock". Pattern and path
  // go through the same split, so their leading empty parts line up. The views point into path,
  // which has to outlive them.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The comparison includes the end of the text, so a trailing slash adds a last empty segment:
  // "/clock/" has three and does not match "/clock".
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(pos, end - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool match(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  // Collected apart and handed over at the end, so a path that fails halfway leaves params
  // untouched.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string_view w = want[i];
    if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
      // A placeholder needs some text: "/enroll//code" does not match with an empty id.
      if (got[i].empty()) return false;
      found[std::string(w.substr(1, w.size() - 2))] = std::string(got[i]);
    } else if (w != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

std::string _b64(ByteView data) { return core::base64url_encode(data); }

std::optional<Bytes> _unb64(std::string_view text) {
  // Callers may leave the padding off: 22 characters get two "=" to reach 24, a multiple of four.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto raw = core::base64url_decode(padded);
  if (!raw) return std::nullopt;
  return Bytes(raw->begin(), raw->end());
}

Response _fail(std::string_view error, std::string_view detail, std::optional<std::uint16_t> sw, int http) {
  json body = json::object();
  body["error"] = std::string(error);
  body["detail"] = std::string(detail);
  // The key is present even without a code, as null, so error answers from here keep one shape.
  body["sw"] = sw ? json(*sw) : json(nullptr);
  return json_answer(http, body);
}

Response RouteGroup::dispatch(std::string_view method, std::string_view path, std::string body) const {
  // The query string is dropped before matching, and so it does not appear in the log lines below
  // either.
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (!path.starts_with(url_prefix)) return text_answer(404, "Not Found");
  const std::string_view rest = path.substr(url_prefix.size());
  bool other_method = false;
  for (const Route& route : routes) {
    RouteRequest request;
    if (!match(route.path, rest, request.params)) continue;
    if (route.method != method) {
      // The search goes on, since a later route may have the same path with the right method. If
      // none does, this flag turns the 404 into a 405.
      other_method = true;
      continue;
    }
    // Moving out of body inside the loop is fine because this pass returns in either case: with
    // the handler's answer or with the 500.
    request.body = std::move(body);
    try {
      return route.handler(request);
    } catch (const std::exception& e) {
      // The text of the exception goes to the log, while the client gets a fixed message without
      // details.
      logger().error("%s: %s %s failed: %s", route.endpoint, std::string(method), std::string(path), e.what());
    } catch (...) {
      logger().error("%s: %s %s failed", route.endpoint, std::string(method), std::string(path));
    }
    return text_answer(500, "Internal Server Error");
  }
  return other_method ? text_answer(405, "Method Not Allowed") : text_answer(404, "Not Found");
}

core::http_server::Handler mount(std::shared_ptr<const RouteGroup> group) {
  return [group = std::move(group)](core::http_server::Request& request) {
    std::size_t length = 0;
    // Without a declared length nothing is read and the route sees an empty body, which
    // read_object() takes as {}.
    if (const auto declared = request.header("Content-Length"); declared && !declared->empty()) {
      const auto n = core::pytext::parse_int(*declared);
      if (!n || *n < 0) return text_answer(400, "Bad Request");
      // Checked before reading, so an oversized body is turned away without being buffered. The
      // cast is sound because negative lengths were refused above, and a body of exactly MAX_BODY
      // bytes is accepted.
      if (static_cast<std::uint64_t>(*n) > MAX_BODY) return text_answer(413, "Payload Too Large");
      length = static_cast<std::size_t>(*n);
    }
    std::string body = length ? request.read_body(length) : std::string();
    return group->dispatch(request.method, request.target, std::move(body));
  };
}

std::pair<std::shared_ptr<RouteGroup>, std::shared_ptr<State>> make_blueprint(std::shared_ptr<qdm_ca::OrgCA> ca,
                                                                              BlueprintOptions options) {
  // Without a CA from the caller, one is made for "acme" over a fresh in-memory key store, so two
  // groups made this way do not share it.
  if (!ca) ca = std::make_shared<qdm_ca::OrgCA>(qdm_ca::OrgCA::create("acme", std::make_shared<InMemoryKeyStore>()));
  auto service = std::make_shared<EnrollmentService>(
      ca, qdm_enroll::ServiceOptions{.store = std::move(options.store), .kek = std::move(options.kek)});
  auto group = std::make_shared<RouteGroup>("badgelink", std::move(options.url_prefix));
  auto state = std::make_shared<State>(State{ca, service});
  auto add = [&](std::string method, std::string path, std::string endpoint,
                 std::function<Response(const RouteRequest&)> h) {
    group->routes.push_back(Route{std::move(method), std::move(path), std::move(endpoint), std::move(h)});
  };
  // The handlers hold shared pointers by value, so the CA and the service live as long as the
  // group does, even if the caller drops the returned state.
  add("GET", "/anchor", "anchor", [ca](const RouteRequest&) { return anchor(*ca); });
  add("POST", "/enroll/start", "enroll_start", [service](const RouteRequest& r) { return enroll_start(*service, r); });
  // The placeholder does not clash with "/enroll/start": matching compares the number of segments
  // first, and that path has one fewer.
  add("POST", "/enroll/<enroll_id>/frame", "enroll_frame",
      [service](const RouteRequest& r) { return enroll_frame(*service, r); });
  add("POST", "/enroll/<enroll_id>/code", "enroll_code",
      [service](const RouteRequest& r) { return enroll_code(*service, r); });
  add("GET", "/enroll/<enroll_id>/result", "enroll_result",
      [service](const RouteRequest& r) { return enroll_result(*service, r); });
  add("GET", "/enroll/<enroll_id>/status", "enroll_status",
      [service](const RouteRequest& r) { return enroll_status(*service, r); });
  add("POST", "/clock", "clock", [ca](const RouteRequest& r) { return clock_route(*ca, r); });
  add("POST", "/durer/credential", "durer_credential",
      [ca](const RouteRequest& r) { return durer_credential(*ca, r); });
  // The group and the caller get the same State, through which the CA and the service can be
  // reached outside the routes.
  group->state = state;
  return {group, state};
}

}  // namespace talvenor::badgelink::qdm_routes
