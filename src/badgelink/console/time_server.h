#pragma once

// The time authority on the network: POST "/v1/clock" answers a badge's
// base64 nonce with a clock envelope the signer issued; GET "/v1/keys"
// publishes the signer's key id, public key and epoch; GET "/healthz" asks
// the synchronisation predicate. One request per connection over the core
// HTTP server, which bounds connections and read time. Run by its own console
// program (talvenor_time_authority), never by the service.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "badgelink/console/time_service.h"
#include "core/http_server.h"

namespace talvenor::badgelink::time_server {

using core::http_server::Request;
using core::http_server::Response;

// The largest time request body accepted, in bytes.
inline constexpr std::size_t MAX_BODY = 1024;
inline constexpr std::string_view LOGGER_NAME = "badgelink.time_service";
inline constexpr std::string_view SERVER_VERSION = "talvenor-time/1";

// Bytes are sent as text/plain, a JSON value as application/json.
using Payload = std::variant<std::string, nlohmann::ordered_json>;

// One whole answer: Content-Type, Content-Length, Cache-Control "no-store".
Response _send(int status, const Payload& payload);
Response do_GET(time_service::TimeAuthority& authority, Request& request);
// A failure other than a refused nonce or an unsynchronised clock escapes,
// so the HTTP layer logs it and closes the connection without an answer.
Response do_POST(time_service::TimeAuthority& authority, Request& request);
// An access or error line of the HTTP layer, at info on the module's logger.
void log_message(const std::string& client, const std::string& line);

core::http_server::Handler make_handler(std::shared_ptr<time_service::TimeAuthority> authority);

// A listening server (not yet accepting) for the authority. `base` gives the
// limits (connections, read time-out); host, port, banner and
// the log hooks are set here. std::system_error when it cannot listen.
std::unique_ptr<core::http_server::HttpServer> serve(std::shared_ptr<time_service::TimeAuthority> authority,
                                                     std::string host = "0.0.0.0", int port = 8080,
                                                     core::http_server::ServerOptions base = {});

// The console program: --key, --floor, --host, --port, --epoch. Usage errors
// end with status 2; otherwise it serves until the process is ended.
int main(const std::vector<std::string>& argv);

}  // namespace talvenor::badgelink::time_server
