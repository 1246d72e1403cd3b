#include "cloud/mqtt/mqtt_transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/name_resolver.h"

namespace talvenor::cloud::mqtt {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
  }
  return ec.message();
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a connect attempt has before the next address is tried beside it
// (RFC 8305's connection attempt delay).
constexpr std::chrono::milliseconds CONNECTION_ATTEMPT_DELAY{250};

// Runs `ioc` on this thread until `done` is set or the deadline passes. On
// time-out `on_timeout` cancels the pending operation, whose handler then
// runs before this returns. Returns false on time-out; throws
// ConnectCancelled, after the same cancelling, once `stop` is requested.
bool run_until_done(asio::io_context& ioc, const bool& done, Clock::time_point deadline,
                    const std::function<void()>& on_timeout, const std::stop_token& stop) {
  ioc.restart();
  // Wakes the wait below; a handler posted before restart() is kept.
  std::stop_callback wake(stop, [&ioc] { asio::post(ioc, [] {}); });
  while (!done) {
    if (stop.stop_requested()) {
      on_timeout();
      ioc.restart();
      ioc.run();
      ioc.restart();
      throw ConnectCancelled();
    }
    if (ioc.run_one_until(deadline) == 0) {
      if (done) break;
      if (ioc.stopped() && Clock::now() < deadline) {
        // Out of work without completion: nothing will ever finish it.
        ioc.restart();
        return false;
      }
      on_timeout();
      ioc.restart();
      ioc.run();  // lets the cancelled handlers run; nothing else is pending
      ioc.restart();
      return false;
    }
  }
  return true;
}

// Starts one asynchronous operation through `start(handler)` and runs `ioc`
// until its handler has run; the operation's result, or none on time-out
// (after `on_timeout` cancelled it).
template <class Start>
std::optional<boost::system::error_code> await_op(asio::io_context& ioc, Clock::time_point deadline, Start&& start,
                                                  const std::function<void()>& on_timeout,
                                                  const std::stop_token& stop) {
  bool done = false;
  boost::system::error_code result;
  start([&](const boost::system::error_code& e, auto&&...) {
    result = e;
    done = true;
  });
  if (!run_until_done(ioc, done, deadline, on_timeout, stop)) return std::nullopt;
  return result;
}

std::string timeout_text(const char* stage, std::chrono::milliseconds timeout) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(timeout.count()) / 1000.0);
  return std::string("Connection timed out (") + stage + " timeout after " + secs + " s)";
}

// The endpoints of host:port, looked up by the connect's deadline; a stop
// ends the look-up at once, and nothing of it outlives the call.
std::vector<tcp::endpoint> resolve(const std::string& host, int port, Clock::time_point deadline,
                                   std::chrono::milliseconds timeout, const std::stop_token& stop) {
  const core::names::LookupResult r = core::names::look_up(host, deadline, stop);
  switch (r.status) {
    case core::names::LookupStatus::ok:
      break;
    case core::names::LookupStatus::cancelled:
      throw ConnectCancelled();
    case core::names::LookupStatus::timed_out:
      throw ConnectionError(timeout_text("name look-up", timeout));
    // With what the name server said ("Domain name not found", "Timeout while contacting DNS servers").
    case core::names::LookupStatus::not_found:
      throw ConnectionError("[Errno " + std::to_string(EAI_NONAME) + "] " + ::gai_strerror(EAI_NONAME) + ": " + r.error);
    default:
      throw ConnectionError("[Errno " + std::to_string(EAI_AGAIN) + "] " + ::gai_strerror(EAI_AGAIN) + ": " + r.error);
  }
  std::vector<tcp::endpoint> out;
  for (const std::string& text : r.addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (!ec) out.emplace_back(address, static_cast<unsigned short>(port));
  }
  if (out.empty()) throw ConnectionError("[Errno " + std::to_string(EAI_NONAME) + "] " + ::gai_strerror(EAI_NONAME));
  return out;
}

// Connects `socket` to the first endpoint that answers, racing them: the
// next starts when the last has had CONNECTION_ATTEMPT_DELAY without an
// answer, or at once when it fails, so an address whose SYNs vanish (a
// broken IPv6 path) costs that delay, not the whole time-out. The families
// take turns, the resolver's first first.
void connect_tcp(asio::io_context& ioc, tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                 Clock::time_point deadline, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  std::vector<tcp::endpoint> order;
  {
    std::vector<tcp::endpoint> first, other;
    for (const auto& ep : endpoints)
      (ep.protocol() == endpoints.front().protocol() ? first : other).push_back(ep);
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
      if (i < first.size()) order.push_back(first[i]);
      if (i < other.size()) order.push_back(other[i]);
    }
  }
  std::vector<std::unique_ptr<tcp::socket>> attempts;  // stable: handlers hold their index
  std::size_t next = 0;
  std::size_t pending = 0;
  std::optional<std::size_t> winner;
  bool done = false;
  boost::system::error_code last = asio::error::host_not_found;
  asio::steady_timer delay(ioc);
  std::uint64_t armed = 0;  // the delay's current arming; an earlier one's expiry is stale

  std::function<void()> start_next = [&] {
    if (winner || next >= order.size()) {
      if (!winner && pending == 0) done = true;
      return;
    }
    const std::size_t index = attempts.size();
    attempts.push_back(std::make_unique<tcp::socket>(ioc));
    ++pending;
    attempts[index]->async_connect(order[next++], [&, index](const boost::system::error_code& ec) {
      --pending;
      if (winner) return;  // lost the race; closed by the winner
      if (!ec) {
        winner = index;
        done = true;
        return;
      }
      last = ec;
      ++armed;
      start_next();  // a failure needs no delay
    });
    if (next < order.size()) {
      const std::uint64_t mine = ++armed;
      delay.expires_after(CONNECTION_ATTEMPT_DELAY);
      delay.async_wait([&, mine](const boost::system::error_code& ec) {
        if (!ec && mine == armed) start_next();
      });
    }
  };
  const auto end_all = [&] {
    boost::system::error_code ignored;
    delay.cancel();
    for (std::size_t i = 0; i < attempts.size(); ++i)
      if (!winner || i != *winner) attempts[i]->close(ignored);
  };
  start_next();
  const bool in_time = run_until_done(ioc, done, deadline, end_all, stop);
  if (in_time) {
    // The losers' handlers and the delay's run before their sockets go.
    end_all();
    ioc.restart();
    ioc.run();
    ioc.restart();
  }
  if (!in_time) throw ConnectionError(timeout_text("connect", timeout));
  if (!winner) throw ConnectionError(os_error_text(last));
  socket = std::move(*attempts[*winner]);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

// One ByteStream over any of the three layerings: a TCP socket, TLS over it,
// or a WebSocket over TLS. Closing and half-closing always act on the TCP
// socket underneath, so no TLS alert or WebSocket close frame is sent.
template <class Layers>
class AsioStream final : public ByteStream {
 public:
  explicit AsioStream(asio::io_context& ioc) : layers_(ioc) {}
  // The TLS layerings own a reference to the context they were built with.
  AsioStream(asio::io_context& ioc, SSL_CTX* ctx) : ctx_(std::in_place, ctx), layers_(ioc, *ctx_) {}
  Layers& layers() { return layers_; }

  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    layers_.async_read_some(buffer, std::move(handler));
  }
  void async_write(asio::const_buffer buffer, Handler handler) override {
    if constexpr (requires { layers_.binary(true); }) {
      layers_.async_write(buffer, std::move(handler));  // one WebSocket message
    } else {
      asio::async_write(layers_, buffer, std::move(handler));
    }
  }
  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(layers_).close(ec);
  }
  void shutdown_send() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(layers_).shutdown(tcp::socket::shutdown_send, ec);
  }
  bool is_open() const override { return beast::get_lowest_layer(layers_).is_open(); }

 private:
  std::optional<ssl::context> ctx_;  // declared first: the layers hold on to it
  Layers layers_;
};

using TcpStream = AsioStream<tcp::socket>;
using TlsStream = AsioStream<ssl::stream<tcp::socket>>;
using WsStream = AsioStream<websocket::stream<ssl::stream<tcp::socket>>>;

std::string tls_error_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: " + ec.message();
  if (ssl != nullptr) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (certificate verify failed: ";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  return text;
}

void tls_handshake(asio::io_context& ioc, ssl::stream<tcp::socket>& stream, const platform::tls::TlsContext& ctx,
                   const std::string& host, Clock::time_point deadline, std::chrono::milliseconds timeout,
                   const std::stop_token& stop) {
  try {
    ctx.configure_connection(stream.native_handle(), host);
  } catch (const std::exception& e) {
    throw ConnectionError(std::string("TLS set-up failed: ") + e.what());
  }
  boost::system::error_code ec;
  const auto result = await_op(
      ioc, deadline, [&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); },
      [&] { stream.lowest_layer().close(ec); }, stop);
  if (!result) throw ConnectionError(timeout_text("TLS handshake", timeout));
  if (*result) throw ConnectionError(tls_error_text(*result, stream.native_handle()));
}

std::string host_header(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) h += ":" + std::to_string(port);
  return h;
}

}  // namespace

std::unique_ptr<ByteStream> open_stream(asio::io_context& ioc, const StreamOptions& options, const std::string& host,
                                        int port, std::chrono::milliseconds timeout, const TransportGuard& guard,
                                        std::stop_token stop) {
  if (port < 1 || port > 65535) throw ConnectionError("port out of range: " + std::to_string(port));
  if (options.kind == TransportKind::websocket && !options.tls) {
    throw ConnectionError("the WebSocket transport needs TLS");
  }
  if (guard) guard(host);
  const auto deadline = Clock::now() + timeout;
  const std::vector<tcp::endpoint> endpoints = resolve(host, port, deadline, timeout, stop);

  if (options.kind == TransportKind::websocket) {
    auto s = std::make_unique<WsStream>(ioc, options.tls->new_native_reference());
    auto& ws = s->layers();
    connect_tcp(ioc, beast::get_lowest_layer(ws), endpoints, deadline, timeout, stop);
    tls_handshake(ioc, ws.next_layer(), *options.tls, host, deadline, timeout, stop);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    ws.binary(true);
    // The broker may answer without naming a subprotocol; that is accepted.
    websocket::response_type response;
    const std::string path = options.ws_path.empty() ? "/mqtt" : options.ws_path;
    boost::system::error_code ec;
    const auto result = await_op(
        ioc, deadline,
        [&](auto handler) { ws.async_handshake(response, host_header(host, port), path, std::move(handler)); },
        [&] { beast::get_lowest_layer(ws).close(ec); }, stop);
    if (!result) throw ConnectionError(timeout_text("WebSocket upgrade", timeout));
    if (*result) {
      std::string text = "WebSocket upgrade failed: " + result->message();
      if (response.result_int() != 0) text += " (HTTP " + std::to_string(response.result_int()) + ")";
      throw ConnectionError(text);
    }
    return s;
  }

  if (options.tls) {
    auto s = std::make_unique<TlsStream>(ioc, options.tls->new_native_reference());
    connect_tcp(ioc, s->layers().next_layer(), endpoints, deadline, timeout, stop);
    tls_handshake(ioc, s->layers(), *options.tls, host, deadline, timeout, stop);
    return s;
  }

  auto s = std::make_unique<TcpStream>(ioc);
  connect_tcp(ioc, s->layers(), endpoints, deadline, timeout, stop);
  return s;
}

void write_blocking(asio::io_context& ioc, ByteStream& stream, const std::string& bytes,
                    std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto result = await_op(
      ioc, Clock::now() + timeout, [&](auto handler) { stream.async_write(asio::buffer(bytes), std::move(handler)); },
      [&] { stream.close(); }, stop);
  if (!result) throw ConnectionError(timeout_text("write", timeout));
  if (*result) throw ConnectionError(os_error_text(*result));
}

namespace {

[[noreturn]] void throw_trust_error(const char* what) {
  std::string text = what;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  throw platform::tls::TlsError(text);
}

// Makes `to` trust what `from` trusts. The certificates and revocation lists
// are shared by reference, not parsed again, and what is added to `to` later
// never reaches `from`.
void share_trust_anchors(X509_STORE* from, X509_STORE* to) {
  if (X509_STORE_lock(from) != 1) throw_trust_error("cannot read the default trust anchors");
  bool ok = true;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(from);
  for (int i = 0; ok && i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509* cert = X509_OBJECT_get0_X509(object)) {
      ok = X509_STORE_add_cert(to, cert) == 1;  // takes its own reference
    } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) {
      ok = X509_STORE_add_crl(to, crl) == 1;
    }
  }
  X509_STORE_unlock(from);
  if (!ok) throw_trust_error("cannot share the default trust anchors");
}

}  // namespace

platform::tls::TlsContextPtr make_client_tls_context(const std::string& ca_pem) {
  // The process's default HTTPS context already holds the system trust
  // anchors; reading the system bundle again for every connection costs tens
  // of milliseconds and about a megabyte while connected.
  auto ctx = platform::tls::TlsContext::create_client();
  if (auto shared = platform::tls::default_https_context()) {
    share_trust_anchors(shared->cert_store(), ctx->cert_store());
  } else {
    ctx->load_default_certs(platform::tls::Purpose::ServerAuth);
  }
  if (!ca_pem.empty()) {
    platform::tls::VerifyLocations locations;
    locations.cadata = platform::tls::CaData(ca_pem);
    ctx->load_verify_locations(locations);
  }
  return ctx;
}

}  // namespace talvenor::cloud::mqtt
