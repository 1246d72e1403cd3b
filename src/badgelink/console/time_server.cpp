/*
 * Answers HTTP requests for signed time. The handler sends POST to do_POST and other methods to
 * do_GET, and both build their replies with _send. A clock request has its declared length
 * checked, its body read and its nonce extracted, and then the authority issues the envelope that
 * goes back in base64. Bad nonces and an unsynchronised clock travel as exceptions, which do_POST
 * turns into 400 and 503. serve puts the handler into a listening server, and main builds the
 * authority from the key file and runs that server.
 */
#include "badgelink/console/time_server.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badgelink::time_server {

namespace {

namespace lg = core::logging;
using json = nlohmann::ordered_json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

lg::Logger& logger() { return lg::get_logger(LOGGER_NAME); }

json error_body(std::string_view code) { return json{{"error", std::string(code)}}; }

// A refused time request: answered 400 {"error": "bad_nonce"}.
struct BadNonce {};

bool b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Python's b64decode(text, validate=True): the standard alphabet with at most
// two "=" at the end, then the padding rules of the decoder.
std::optional<std::string> b64decode_validating(std::string_view text) {
  // Steps back over at most two "=": "AQ==" leaves two characters to check, while "A===" also
  // stops at 2 and is refused for the "=" at index 1.
  std::size_t data_end = text.size();
  while (data_end > 0 && text[data_end - 1] == '=' && text.size() - data_end < 2) --data_end;
  for (std::size_t i = 0; i < data_end; ++i) {
    if (!b64_char(text[i])) return std::nullopt;
  }
  return core::base64_decode_lenient(text).bytes;
}

// The nonce of a time request body; BadNonce for anything else.
crypto::Bytes nonce_of(std::string_view raw) {
  // An empty body is read as an object without a nonce and so ends in BadNonce below.
  if (raw.empty()) raw = "{}";
  // json.loads of bytes drops a UTF-8 byte-order mark.
  if (raw.starts_with(kUtf8Bom)) raw.remove_prefix(kUtf8Bom.size());
  // Nesting beyond the limit and invalid UTF-8 make the parse fail, which the client sees as a bad
  // nonce like any other malformed body.
  const auto parsed = core::json::parse(raw, {.max_depth = 128, .invalid_utf8 = core::json::InvalidUtf8::kRefuse});
  if (!parsed) throw BadNonce{};
  const json* nonce = core::json::member(*parsed.value, "nonce");
  if (nonce == nullptr || !nonce->is_string()) throw BadNonce{};
  // The number of decoded bytes is not checked here; the nonce goes to the authority as it is.
  const auto bytes = b64decode_validating(nonce->get_ref<const std::string&>());
  if (!bytes) throw BadNonce{};
  return crypto::Bytes(bytes->begin(), bytes->end());
}

}  // namespace

Response _send(int status, const Payload& payload) {
  Response r;
  r.status = status;
  const bool text = std::holds_alternative<std::string>(payload);
  // The alternative held by the payload decides both the body and its Content-Type. The body is
  // set before the headers because Content-Length is taken from its final size in bytes.
  r.body = text ? std::get<std::string>(payload) : core::pytext::dumps(std::get<json>(payload));
  r.headers = {{"Content-Type", text ? "text/plain" : "application/json"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Cache-Control", "no-store"}};
  return r;
}

Response do_GET(time_service::TimeAuthority& authority, Request& request) {
  // Targets are compared whole, so "/healthz/" does not match "/healthz" and gets the 404.
  if (request.target == "/v1/keys") {
    json key{{"kid", core::hex_encode(authority.kid)},
             {"pub", core::hex_encode(authority.public_key)},
             {"epoch", authority.epoch}};
    return _send(200, json{{"keys", json::array({key})}});
  }
  if (request.target == "/healthz") {
    // The explicit std::string selects the text alternative of Payload, so health replies are
    // text/plain while the other replies here are JSON.
    return authority._synchronised() ? _send(200, std::string("ok")) : _send(503, std::string("not synchronised"));
  }
  return _send(404, error_body("not_found"));
}

namespace {

// A positive whole number as int() reads it that does not fit 64 bits: the
// same text with every digit zero reads (so only the size failed), and no
// sign '-' is in it.
bool too_long_a_number(std::string_view text) {
  // "99999999999999999999" becomes twenty zeros, which parse, so only its size was wrong. "12x"
  // becomes "00x" and still fails, and a long negative number is ruled out by its sign.
  std::string zeros(text);
  for (char& c : zeros) {
    if (c >= '1' && c <= '9') c = '0';
  }
  return core::pytext::parse_int(zeros).has_value() && zeros.find('-') == std::string::npos;
}

}  // namespace

Response do_POST(time_service::TimeAuthority& authority, Request& request) {
  if (request.target != "/v1/clock") return _send(404, error_body("not_found"));
  try {
    // A missing or empty Content-Length counts as 0, so the request ends as a bad nonce.
    std::int64_t length = 0;
    if (const auto declared = request.header("Content-Length"); declared && !declared->empty()) {
      const auto parsed = core::pytext::parse_int(*declared);
      if (!parsed) {
        // A whole number too large for 64 bits is still a length, and too large.
        if (too_long_a_number(*declared)) return _send(413, error_body("too_large"));
        throw BadNonce{};
      }
      length = *parsed;
    }
    // 1024 passes and 1025 is refused, before any of the body is read. MAX_BODY is cast to signed
    // because in an unsigned comparison -1 would become a huge number and get 413 in place of 400.
    if (length > static_cast<std::int64_t>(MAX_BODY)) return _send(413, error_body("too_large"));
    // A negative length is refused before any read.
    if (length < 0) throw BadNonce{};
    // The cast to size_t relies on both checks above: length now lies between 0 and MAX_BODY.
    const std::string raw = request.read_body(static_cast<std::size_t>(length));
    // nonce_of runs first, so a malformed request never reaches the signer.
    const auto envelope = authority.issue(nonce_of(raw));
    json answer = json::object();
    answer["envelope"] = core::base64_encode(envelope.encode());
    // Read from the envelope just encoded, so the plain time and the signed one agree.
    answer["t"] = envelope.t_issue();
    return _send(200, answer);
  } catch (const BadNonce&) {
    return _send(400, error_body("bad_nonce"));
  } catch (const CredentialError&) {
    // A CredentialError gets the same answer as an unreadable nonce, so the client cannot tell the
    // two apart.
    return _send(400, error_body("bad_nonce"));
  } catch (const time_service::NotSynchronised& e) {
    // The reason goes to the log only; the client gets just the error code.
    logger().warning("time authority: %s", e.what());
    return _send(503, error_body("not_synchronised"));
  }
}

// Client and line are passed as arguments, so a "%" in a request line is not taken for a format
// directive.
void log_message(const std::string& client, const std::string& line) { logger().info("%s %s", client, line); }

// The lambda holds a shared_ptr, so the authority lives at least as long as the handler. Methods
// other than POST, not just GET, go to do_GET.
core::http_server::Handler make_handler(std::shared_ptr<time_service::TimeAuthority> authority) {
  return [authority = std::move(authority)](Request& request) {
    return request.method == "POST" ? do_POST(*authority, request) : do_GET(*authority, request);
  };
}

std::unique_ptr<core::http_server::HttpServer> serve(std::shared_ptr<time_service::TimeAuthority> authority,
                                                     std::string host, int port,
                                                     core::http_server::ServerOptions base) {
  // Must precede the cast to 16 bits below, which would turn 65536 into 0.
  if (port < 0 || port > 65535) throw std::overflow_error("port must be 0-65535");
  base.host = std::move(host);
  base.port = static_cast<std::uint16_t>(port);
  base.server_banner = std::string(SERVER_VERSION);
  base.access_log = log_message;
  base.error_log = log_message;
  auto server = std::make_unique<core::http_server::HttpServer>(std::move(base), make_handler(std::move(authority)));
  // Listening before returning lets a failure to bind reach the caller here, not later in
  // serve_forever.
  server->listen();
  return server;
}

int main(const std::vector<std::string>& argv) {
  std::string key_path;
  std::string floor_path;
  std::string host = "0.0.0.0";
  int port = 8080;
  std::int64_t epoch = 1;
  CLI::App app{"Talvenor time authority", "talvenor_time_authority"};
  app.add_option("--key", key_path, "PEM private key (P-256)")->required();
  app.add_option("--floor", floor_path, "file keeping the highest time signed")->required();
  app.add_option("--host", host);
  app.add_option("--port", port);
  app.add_option("--epoch", epoch);
  try {
    std::vector<std::string> args(argv.rbegin(), argv.rend());  // CLI11 takes them reversed
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would
    // end with status 2.
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "talvenor_time_authority: error: " << e.what() << std::endl;
    return 2;
  }

  auto& root = lg::get_logger();
  root.set_level(lg::INFO);
  auto handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
  handler->set_formatter(std::make_shared<lg::Formatter>("%(asctime)s %(levelname)s %(message)s"));
  // Handlers already on the root logger are removed, so the stderr handler is the only one left on
  // it.
  root.clear_handlers();
  root.add_handler(handler);

  try {
    time_service::TimeAuthorityOptions options;
    options.floor_path = floor_path;
    options.epoch = epoch;
    auto authority = std::make_shared<time_service::TimeAuthority>(
        time_service::TimeAuthority::from_pem(core::read_file(key_path), std::move(options)));
    // Logged before the port is checked or opened, so this line shows the settings asked for, not
    // that the server is listening.
    logger().info("time authority kid %s epoch %d on %s:%d", core::hex_encode(authority->kid), epoch, host, port);
    auto server = serve(authority, host, port);
    server->serve_forever();
  } catch (const std::exception& e) {
    // Failures from reading the key up to serving, a port out of range among them, end with status
    // 1, apart from the 2 for usage errors.
    std::cerr << "talvenor_time_authority: error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace talvenor::badgelink::time_server
