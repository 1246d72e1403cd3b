#pragma once

// The console end of the badge link on HTTP: one route group of eight JSON
// routes (the trust anchor, the steps of a badge enrollment, clock envelopes
// and agent credentials) over an organisation CA and an enrollment service.
// The routes hold no protocol logic and check no caller: access control for
// the prefix belongs to the host. Mounted on core/http_server through
// mount(); calls come on the server's request threads.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/console/qdm_ca.h"
#include "badgelink/console/qdm_enroll.h"
#include "badgelink/console/qdm_store.h"
#include "core/http_server.h"

namespace talvenor::badgelink::qdm_routes {

using crypto::Bytes;
using crypto::ByteView;
using core::http_server::Response;

inline constexpr std::string_view DEFAULT_PREFIX = "/admin/badgelink";
// Bodies above this answer 413 before any route runs.
inline constexpr std::size_t MAX_BODY = 64 * 1024;

// What a route sees of its request: the body as received and the path's
// <enroll_id> segment.
struct RouteRequest {
  std::string body;
  std::map<std::string, std::string> params;
};

struct Route {
  std::string method;
  std::string path;      // below the prefix; "<name>" is one non-empty segment without "/"
  std::string endpoint;  // the handler's name, for log lines
  std::function<Response(const RouteRequest&)> handler;
};

// What make_blueprint built the routes over. Replacing its fields changes
// nothing the routes use.
struct State {
  std::shared_ptr<qdm_ca::OrgCA> ca;
  std::shared_ptr<qdm_enroll::EnrollmentService> service;
};

class RouteGroup {
 public:
  RouteGroup(std::string name, std::string url_prefix) : name(std::move(name)), url_prefix(std::move(url_prefix)) {}

  // `path` as requested (a query string is ignored): 404 for no route under
  // the prefix, 405 for a route of another method, else the route's answer.
  // A route that fails in a way it does not answer itself gives 500 with a
  // plain-text body and an error log line naming the route.
  Response dispatch(std::string_view method, std::string_view path, std::string body) const;

  const std::string name;
  const std::string url_prefix;
  std::vector<Route> routes;
  std::shared_ptr<State> state;
};

// The group as a core::http_server handler (the badge link handler form):
// reads the body Content-Length announces (413 above MAX_BODY), then
// dispatches. The handler keeps the group alive.
core::http_server::Handler mount(std::shared_ptr<const RouteGroup> group);

struct BlueprintOptions {
  std::shared_ptr<qdm_store::EnrollmentStore> store;
  std::optional<Bytes> kek;
  std::string url_prefix{DEFAULT_PREFIX};
};

// The route group "badgelink" and its state holder. Without a CA, a new
// organisation "acme" with its key in memory. The service's StateError for
// a shared store without a kek (or a kek not of 16 bytes) reaches the caller.
std::pair<std::shared_ptr<RouteGroup>, std::shared_ptr<State>> make_blueprint(
    std::shared_ptr<qdm_ca::OrgCA> ca = nullptr, BlueprintOptions options = {});

// URL-safe base64 with its padding.
std::string _b64(ByteView data);
// "=" appended up to a multiple of four, then strict URL-safe base64;
// nullopt for characters outside the alphabet.
std::optional<Bytes> _unb64(std::string_view text);
// The JSON error answer {"error", "detail", "sw"}; sw null when absent.
Response _fail(std::string_view error, std::string_view detail, std::optional<std::uint16_t> sw, int http = 400);

}  // namespace talvenor::badgelink::qdm_routes
