// HTTP(S) client over libcurl.
//
// One wrapper for every console, release-server and crash-host request:
//
//   core::http::Session s(guard);                 // guard: core/transport_guard.h
//   auto r = s.post(url, {.json = body, .timeout = 30s});
//   if (r.ok()) use(r.json());
//
// - Every request of a Session, whatever its method, goes through the one
//   virtual operation `request`, so a subclass (the gated console session)
//   can check something before each request. The one-shot `request`, `get`
//   and `post` below use a Session of their own for one call.
// - Time-out: N seconds for connecting and for each wait for data (connect
//   time-out plus a low-speed bound), not a total; 60 s when none is given.
//   A request whose caller must end by a time (a stop, a command-line check)
//   also names a deadline: the whole request, every hop, within that long.
// - Certificate verification is on by default; trust is the platform TLS
//   layer's store (platform/tls_context.h), or a context given per request.
// - Redirects are followed here, not by libcurl: at most 30 hops; 301/302/303
//   turn a POST (302/303: any method but HEAD) into a GET without a body;
//   Authorization is dropped when the host, port or scheme changes (except
//   http:80 -> https:443 on the same host). Each hop asks the guard again.
//   An upload (RequestOptions::upload) follows no 301/302/303.
// - The transport guard is asked before any name look-up: the URL's host for
//   a direct connection; through a proxy, the URL's host as a tunnel target
//   and the proxy's host as a look-up.
// - Connections are kept per Session in a small pool of easy handles, each
//   used by one thread at a time, by one trust only (a connection verified
//   under one trust never serves a request that names another) and for one
//   origin only (scheme, host, port and proxy), keeping only its last
//   connection. A run of requests to a host keeps the handles it took; when
//   it ends, the idle ones it did not take are closed, so requests made in
//   turn hold one idle connection per host, however many once overlapped.
//   The DNS cache and TLS sessions are shared by all handles of the process
//   through one share handle (a request with a TLS context of its own keeps
//   out of the session cache, since a resumed session is not verified again).
// - No cookies are kept.
// - Status codes are not errors: a 4xx/5xx answer is a Response. Failures to
//   get an answer throw the error kinds below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/transport_guard.h"
#include "platform/tls_context.h"

namespace talvenor::core::http {

// ---------------------------------------------------------------- errors
//
// RequestError                    any failed request (nothing usable came back)
//  +- ConnectionError             no connection (refused, look-up, TLS, proxy,
//  |   |                          guard); settings::CloudSyncDisabled derives
//  |   |                          from it and from core::ConnectionError
//  |   +- SslError, ProxyError, ConnectTimeout
//  +- Timeout                     no data within the time-out once connected
//  +- Cancelled                   the caller's stop token asked to give up
//  +- TooManyRedirects, InvalidUrl, InvalidHeader, HttpError, JsonError
//
// std::runtime_error is a virtual base throughout, so an error with two
// connection-error parents still converts to std::exception unambiguously;
// a class deriving from these calls std::runtime_error(message) itself.

class RequestError : public virtual std::runtime_error {
 public:
  explicit RequestError(const std::string& message) : std::runtime_error(message) {}
};

class ConnectionError : public RequestError {
 public:
  explicit ConnectionError(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

class SslError : public ConnectionError {
 public:
  explicit SslError(const std::string& message)
      : std::runtime_error(message), ConnectionError(message) {}
};

class ProxyError : public ConnectionError {
 public:
  explicit ProxyError(const std::string& message)
      : std::runtime_error(message), ConnectionError(message) {}
};

// The connection was not made within the time-out.
class ConnectTimeout : public ConnectionError {
 public:
  explicit ConnectTimeout(const std::string& message)
      : std::runtime_error(message), ConnectionError(message) {}
};

// Connected, but a wait for data ran out, or the request's deadline did.
class Timeout : public RequestError {
 public:
  explicit Timeout(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

// The transfer's pace kept under the request's floor for its whole window.
class TooSlow : public Timeout {
 public:
  explicit TooSlow(const std::string& message) : std::runtime_error(message), Timeout(message) {}
};

// RequestOptions::cancel was stopped before or during the request.
class Cancelled : public RequestError {
 public:
  explicit Cancelled(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

class TooManyRedirects : public RequestError {
 public:
  explicit TooManyRedirects(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

// Malformed URL, a scheme other than http/https, or a bad proxy URL.
class InvalidUrl : public RequestError {
 public:
  explicit InvalidUrl(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

// A header name or value that cannot be sent (CR, LF, NUL, bad name).
class InvalidHeader : public RequestError {
 public:
  explicit InvalidHeader(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

// Response::raise_for_status on a 4xx/5xx answer.
class HttpError : public RequestError {
 public:
  HttpError(const std::string& message, int status)
      : std::runtime_error(message), RequestError(message), status_code(status) {}
  int status_code;
};

// An upload's answer that is neither a delivery nor a 4xx/5xx (RequestOptions::upload).
class NotDelivered : public RequestError {
 public:
  NotDelivered(const std::string& message, int status)
      : std::runtime_error(message), RequestError(message), status_code(status) {}
  int status_code;
};

// Response::json on a body that is not JSON.
class JsonError : public RequestError {
 public:
  explicit JsonError(const std::string& message)
      : std::runtime_error(message), RequestError(message) {}
};

// ---------------------------------------------------------------- values

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Item> items);

  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  // Replaces every field of that name by one (in the first one's place).
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Removes every field of that name; true when one was there.
  bool erase(std::string_view name);

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Item> items_;
};

using Seconds = std::chrono::duration<double>;
inline constexpr Seconds DEFAULT_TIMEOUT{60.0};
inline constexpr int MAX_REDIRECTS = 30;
// Upper bound of a response body (after decompression) unless a request or
// its session gives its own; a longer body fails the request. The console's
// answers are a few kilobytes, so the default is their bound and only a
// download names a larger one.
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 4u * 1024u * 1024u;
// The bound a download names (installers, firmware packages).
inline constexpr std::size_t DOWNLOAD_MAX_RESPONSE_BYTES = 256u * 1024u * 1024u;

// What a pace floor has seen of one download so far (http_client.cpp).
struct PaceRun;

// A floor on a transfer's pace, for a download of unknown length: a peer that
// sends a byte now and then meets no stall bound. The pace is the bytes moved
// over the last twenty-fourth of the window (5 s of 120 s); a download whose
// pace stays under `bytes_per_sec` for a whole `window` running ends, so a
// pause shorter than the window on a link otherwise above the floor is
// waited out. Its redirects are one download: the run under the floor goes
// on from hop to hop, the connects between them included.
struct PaceFloor {
  std::size_t bytes_per_sec = 0;
  Seconds window{0};
  // Carries the run from request to request, for the hops a caller follows
  // itself (shared_across_hops); none: each request has its own. One
  // request at a time uses it.
  std::shared_ptr<PaceRun> run;
};
// `floor` with a run of its own, to hand every hop of one download.
PaceFloor shared_across_hops(PaceFloor floor);

// What an upload's answer must carry beside its 2xx status.
enum class UploadAnswer {
  any,   // any body
  json,  // a JSON document (or no body at all on a 204)
};

// Query parameters, appended to the URL's query in order.
using Params = std::vector<std::pair<std::string, std::string>>;

// A request body pulled block by block instead of held in memory.
struct BodyReader {
  std::uint64_t length = 0;  // sent as Content-Length
  // Fills up to `max` bytes (at most 64 KiB a call) and returns how many;
  // 0 at the end. A throw abandons the transfer and drops the connection:
  // the request fails with a ConnectionError whose text is the thrown one.
  std::function<std::size_t(char* buffer, std::size_t max)> read;
  // Back to the first byte, for when the body must be sent again (a 307/308
  // redirect, a rewound connection). Empty: the body cannot be sent again.
  std::function<void()> rewind;
};
inline constexpr std::size_t BODY_READER_BLOCK_BYTES = 64 * 1024;

struct RequestOptions {
  Headers headers;     // over the session's headers (same name: this one wins)
  Params params;
  // Body: raw bytes, or JSON (written as Python's json.dumps does, with
  // "Content-Type: application/json" unless a header names another type).
  // `json` wins when both are given.
  std::optional<std::string> data;
  std::optional<nlohmann::ordered_json> json;
  // Streamed body, used when neither `json` nor `data` is given.
  std::optional<BodyReader> body_reader;
  std::optional<Seconds> timeout;         // none: DEFAULT_TIMEOUT
  // Overall bound of the request from the call, redirects included, however
  // steadily its bytes come (a peer that trickles them never meets the stall
  // bound); Timeout when it runs out. None: no overall bound.
  std::optional<Seconds> deadline;
  std::optional<bool> verify;             // none: the session's `verify`
  std::optional<bool> allow_redirects;    // none: true, except HEAD
  // Proxy URL for this request ("http://host:port"); "" means no proxy.
  // None: the session's proxy, else the environment (when trust_env).
  std::optional<std::string> proxy;
  // Trust for this request instead of the platform's default HTTPS context.
  platform::tls::TlsContextPtr tls_context;
  std::optional<std::size_t> max_response_bytes;
  // Streamed response body: the final 2xx answer's body goes here in chunks
  // of at most BODY_READER_BLOCK_BYTES instead of into Response::content
  // (bodies of followed redirects are dropped; other answers are collected
  // as usual). A throw stops the request and reaches the caller unchanged.
  std::function<void(std::string_view chunk)> on_body;
  // With on_body: called once with the streamed answer's status and header
  // fields, before its first chunk (not for an empty body).
  std::function<void(int status, const Headers& headers)> on_body_head;
  // A stop requested on this token abandons the request: at once before a
  // hop starts, otherwise at libcurl's next progress call (within about a
  // second, also while connecting or waiting for data). Throws Cancelled.
  std::stop_token cancel;
  // A transfer whose pace (both ways together, counted once the first hop's
  // connection is made) stays under the floor for its whole window, its
  // redirects included, ends with TooSlow. None: no floor.
  std::optional<PaceFloor> pace_floor;
  // An upload: a request that hands its peer something to keep. It is done
  // only on a 2xx answer to the method it was sent with, from the origin it
  // was sent to (a 307/308 within that origin is followed as usual), whose
  // body is what this names. A 301/302/303 is not followed: it would send the
  // request on as a GET to any host, which is how a captive portal or an
  // inspecting gateway shows its login page. That and every other answer
  // that is neither a delivery nor a 4xx/5xx throw NotDelivered; a 4xx/5xx
  // is returned as usual. None: not an upload. A 307/308 to another origin
  // is not followed either: that origin would have the body before its
  // answer could be judged.
  std::optional<UploadAnswer> upload;
  // With `upload`: its 2xx answer is the peer's own only when this holds of
  // its JSON body (the members the caller reads of the peer's answer, or the
  // peer's own marker); JSON of any other shape (a gateway's, a portal's) is
  // NotDelivered too. A 204 without a body keeps its rule. Whatever answer is
  // NotDelivered, the connection that brought it is closed, not kept.
  std::function<bool(const nlohmann::ordered_json& body)> upload_shape;
};

class Response {
 public:
  int status_code = 0;
  std::string reason;   // reason phrase of the status line ("" on HTTP/2)
  std::string url;      // URL of this (final) response
  Headers headers;      // header fields of this response
  std::string content;  // body, decompressed
  std::vector<std::string> history;  // URLs that answered with a redirect, in order
  Seconds elapsed{0.0};

  // status_code < 400.
  bool ok() const { return status_code > 0 && status_code < 400; }
  const std::string& text() const { return content; }
  // HttpError for 4xx/5xx ("404 Client Error: Not Found for url: ...").
  void raise_for_status() const;
  // The body as JSON (depth-limited parser); JsonError when it is not JSON.
  nlohmann::ordered_json json(const core::json::ParseOptions& options = {}) const;
};

// Test hook: replaces the name look-up for the hosts a Session connects to.
// Gets a host name and port, returns IP addresses ("127.0.0.1", "::1").
// Called only after the guard has let the host pass; never for IP literals.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

// What the client is about to send on one hop (the first request or a
// redirect). A HopCheck throws to refuse the hop before anything is sent.
struct Hop {
  std::string_view method;
  std::string_view url;
  std::string_view scheme;  // lower case
  std::string_view host;    // as in the URL, brackets removed
  const Headers& headers;   // the fields that will be sent
  const std::string* body;  // nullptr: no body held in memory
  const nlohmann::ordered_json* json;  // the JSON the body was made from, if any
  const BodyReader* stream;  // a streamed body, if any
  bool redirected;           // false on the first request
};
using HopCheck = std::function<void(const Hop& hop)>;

struct SessionOptions {
  // None: core/name_resolver's look-up (answers kept a minute), ended by the
  // request's connect time-out, deadline and cancel like the rest of a hop.
  Resolver resolver;
  HopCheck hop_check;  // none: no check
  // Idle easy handles kept (each with its one connection) between requests.
  std::size_t max_idle_handles = 4;
  // The body bound of a request that names none; none: DEFAULT_MAX_RESPONSE_BYTES.
  std::optional<std::size_t> max_response_bytes;
};

// ---------------------------------------------------------------- session

class Session {
 public:
  // `guard` must not be null (std::invalid_argument).
  explicit Session(TransportGuardPtr guard, SessionOptions options = {});
  virtual ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The one operation every request passes through. `method` is sent in
  // upper case; `url` must be absolute http or https.
  virtual Response request(std::string_view method, std::string_view url,
                           const RequestOptions& options = {});

  Response get(std::string_view url, const RequestOptions& options = {});
  Response post(std::string_view url, const RequestOptions& options = {});
  Response put(std::string_view url, const RequestOptions& options = {});
  Response patch(std::string_view url, const RequestOptions& options = {});
  Response del(std::string_view url, const RequestOptions& options = {});
  Response head(std::string_view url, const RequestOptions& options = {});
  Response options(std::string_view url, const RequestOptions& options = {});

  // Settings of the session; set them before the session is shared between
  // threads (requests themselves may run on several threads at once).
  bool verify = true;
  Headers headers;                   // sent with every request
  std::optional<std::string> proxy;  // as RequestOptions::proxy
  bool trust_env = true;             // read proxies from the environment
  int max_redirects = MAX_REDIRECTS;

  const TransportGuardPtr& guard() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot requests: a Session for one call.
Response request(TransportGuardPtr guard, std::string_view method, std::string_view url,
                 const RequestOptions& options = {}, SessionOptions session_options = {});
Response get(TransportGuardPtr guard, std::string_view url, const RequestOptions& options = {},
             SessionOptions session_options = {});
Response post(TransportGuardPtr guard, std::string_view url, const RequestOptions& options = {},
              SessionOptions session_options = {});

// ---------------------------------------------------------------- URLs

// Python's urllib.parse.urlsplit: nullopt where it raises ValueError (an
// unclosed or stray IPv6 bracket).
struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
  // Host of the netloc: no user information, no port, brackets removed,
  // lower case; none when the netloc has no host.
  std::optional<std::string> hostname;
};
std::optional<UrlParts> urlsplit(std::string_view url);

// The host libcurl connects to for `url` (brackets removed, as written
// otherwise), or none when it has none or libcurl cannot parse it.
std::optional<std::string> curl_url_host(std::string_view url);

// RFC 3986 section 5.2.4: the path with "." and ".." segments removed.
std::string remove_dot_segments(std::string_view path);
// RFC 3986 section 5.2.2: `ref` resolved against the absolute `base` (a
// reference with a scheme stands alone, its dot segments removed); `ref`
// unchanged when either does not split.
std::string urljoin(std::string_view base, std::string_view ref);

// True for 127.0.0.0/8, ::1 and "localhost" (any case, trailing dots ignored).
bool is_loopback_host(std::string_view host);

// application/x-www-form-urlencoded text of one value (Python's quote_plus).
std::string quote_plus(std::string_view text);

}  // namespace talvenor::core::http
