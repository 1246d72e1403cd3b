// Byte streams that carry MQTT: plain TCP, TLS over TCP, and WebSocket over
// TLS (subprotocol "mqtt", binary messages).
//
// open_stream() runs the whole opening (name look-up, TCP, TLS, WebSocket
// upgrade) on the calling thread by running the given io_context itself, with
// one deadline for all of it. Failures come out as ConnectionError whose text
// carries the operating system's message ("[Errno 111] Connection refused",
// "[Errno -2] Name or service not known"). The host name's look-up
// (core/name_resolver) is part of the opening and ends by the same deadline.
// A stop requested on the token given ends every wait at once
// (ConnectCancelled), the look-up's too.
//
// A ByteStream belongs to its io_context: only the thread that runs that
// io_context may use it.
#pragma once

#include "core/transport_guard.h"
#include "platform/tls_context.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace talvenor::cloud::mqtt {

enum class TransportKind { tcp, websocket };

// Asked with the host name before every look-up and connection; throws (a
// core::ConnectionError kind) to refuse. In production this is the cloud-sync
// gate's transport guard (core::lookup_check over settings/qdm_gate).
using TransportGuard = std::function<void(const std::string& host)>;

// A connection that could not be opened, or a transport-level failure.
class ConnectionError : public core::ConnectionError {
 public:
  explicit ConnectionError(const std::string& message)
      : std::runtime_error(message), core::ConnectionError(message) {}
};

// An opening or write given up because its stop was requested.
class ConnectCancelled : public ConnectionError {
 public:
  ConnectCancelled()
      : std::runtime_error(TEXT), ConnectionError(TEXT) {}
  static constexpr const char* TEXT = "Connection abandoned: the service stops";
};

struct StreamOptions {
  TransportKind kind = TransportKind::tcp;
  // TLS context; none means plain TCP. The WebSocket transport needs one.
  platform::tls::TlsContextPtr tls;
  // Request path of the WebSocket upgrade.
  std::string ws_path = "/mqtt";
};

class ByteStream {
 public:
  using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;
  virtual ~ByteStream() = default;

  // Reads what is available (at least one byte) into `buffer`.
  virtual void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  // Writes all of `buffer` (over WebSocket: one binary message).
  virtual void async_write(boost::asio::const_buffer buffer, Handler handler) = 0;
  // Ends the connection at the TCP level, with no TLS alert and no WebSocket
  // close frame. Pending operations complete with an error. Idempotent.
  virtual void close() = 0;
  // Sends a TCP FIN after everything written so far; reading goes on until
  // the peer closes (closing with unread input would send a reset, which can
  // make the peer drop what we wrote last).
  virtual void shutdown_send() = 0;
  virtual bool is_open() const = 0;
};

// Opens a stream to host:port. `ioc` must not be run by another thread while
// this runs. Throws ConnectionError (or what `guard` throws) on failure,
// ConnectCancelled once `stop` is requested.
std::unique_ptr<ByteStream> open_stream(boost::asio::io_context& ioc, const StreamOptions& options,
                                        const std::string& host, int port, std::chrono::milliseconds timeout,
                                        const TransportGuard& guard, std::stop_token stop = {});

// Writes `bytes` on a stream by running `ioc` on the calling thread until done
// or the deadline; throws ConnectionError on failure or time-out,
// ConnectCancelled once `stop` is requested.
void write_blocking(boost::asio::io_context& ioc, ByteStream& stream, const std::string& bytes,
                    std::chrono::milliseconds timeout, std::stop_token stop = {});

// A client TLS context for verifying a server: the default trust anchors,
// plus the certificates of `ca_pem` when it is non-empty. Peer verification
// and host-name checking are on. Throws platform::tls::TlsError when the PEM
// text holds no usable certificate.
platform::tls::TlsContextPtr make_client_tls_context(const std::string& ca_pem);

// "[Errno N] text" for an error code of the system category, the code's own
// message otherwise.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace talvenor::cloud::mqtt
