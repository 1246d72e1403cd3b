// Client TLS contexts over OpenSSL 3.
//
// A TlsContext owns one SSL_CTX with secure client defaults: TLS 1.2 or newer,
// peer verification required, host-name checking on (the host is set per
// connection with configure_connection). Its two trust-loading operations go
// through process-wide replaceable operations that are looked up on every
// call, so a replacement also applies to contexts that already exist. The
// default HTTPS context factory, used whenever a request brings no context of
// its own, is replaceable for the whole process as well.
//
// Contexts are safe for concurrent handshakes; loading trust while other
// threads handshake is safe too (the X509_STORE locks itself).
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::platform::tls {

// Purpose of the certificates a context trusts (extended key usage).
enum class Purpose { ServerAuth, ClientAuth };
// "1.3.6.1.5.5.7.3.1" for ServerAuth, "1.3.6.1.5.5.7.3.2" for ClientAuth.
std::string_view purpose_oid(Purpose purpose);

enum class VerifyMode { None, Optional, Required };

// A TLS-layer failure; what() carries the OpenSSL error queue text.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Trust anchors given as data: text is PEM (one or more certificates), bytes
// are DER certificates one after the other.
struct CaBytes {
  std::string der = {};
};
using CaData = std::variant<std::string, CaBytes>;

struct VerifyLocations {
  std::optional<std::string> cafile = std::nullopt;
  std::optional<std::string> capath = std::nullopt;
  std::optional<CaData> cadata = std::nullopt;
  bool empty() const { return !cafile && !capath && !cadata; }
};

// Certificates held by a context's trust store (lookups through capath or the
// default hashed folder are counted only once they have been loaded).
struct StoreCounts {
  int x509 = 0;     // X.509 certificates
  int crl = 0;      // revocation lists
  int x509_ca = 0;  // certificates that are CAs
};

class TlsContext;
using TlsContextPtr = std::shared_ptr<TlsContext>;

class TlsContext {
 public:
  // A client context with the secure defaults and no trust anchors loaded.
  static TlsContextPtr create_client();

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Trust loading through the process-wide operations (see below).
  void load_verify_locations(const VerifyLocations& locations);
  void load_default_certs(Purpose purpose = Purpose::ServerAuth);

  StoreCounts cert_store_stats() const;

  // Verification settings. Turning verification off while host-name checking
  // is on is refused (std::invalid_argument), as is turning host-name checking
  // on while verification is off.
  bool check_hostname() const { return check_hostname_.load(); }
  void set_check_hostname(bool on);
  VerifyMode verify_mode() const { return verify_mode_.load(); }
  void set_verify_mode(VerifyMode mode);

  // Prepares a client connection of this context: SNI (names only) and, when
  // host-name checking is on, the name or IP address the peer must prove.
  void configure_connection(SSL* ssl, std::string_view server_hostname) const;
  // SSL_new over this context with configure_connection applied.
  SSL* new_connection(std::string_view server_hostname) const;

  // The SSL_CTX, owned by this object.
  SSL_CTX* native() const { return ctx_; }
  // The SSL_CTX with one more reference, for owners such as asio's context
  // that free what they are given.
  SSL_CTX* new_native_reference() const;
  X509_STORE* cert_store() const;

  // Per-context data slots, freed when the SSL_CTX is freed (OpenSSL ex_data),
  // so a context created later at the same address never sees old data.
  static int new_data_slot();
  std::shared_ptr<void> data(int slot) const;
  void set_data(int slot, std::shared_ptr<void> value);
  // Returns the slot's value, creating it with `make` when empty; atomic per
  // context. `make` runs under the slots' lock and must not use any slot.
  std::shared_ptr<void> data_or_create(int slot, const std::function<std::shared_ptr<void>()>& make);

 private:
  explicit TlsContext(SSL_CTX* ctx);
  SSL_CTX* ctx_;
  std::atomic<bool> check_hostname_{true};
  std::atomic<VerifyMode> verify_mode_{VerifyMode::Required};
};

// ---- Census of live TLS objects -------------------------------------------

// Every TlsContext alive now, in creation order (a context being destroyed
// is left out).
std::vector<TlsContextPtr> live_contexts();

// Starts the process-wide live-object counters (OpenSSL ex_data callbacks on
// creation and destruction), once; later calls do nothing. Objects made
// before the first call are never counted, in either direction.
void install_object_counters();
bool object_counters_installed();

// Live objects by kind, in a fixed order; kinds with no live object are left
// out. TLS: "SSL_CTX", "SSL", "BIO"; certificates and keys: "X509",
// "X509_STORE", "EVP_PKEY".
struct LiveObjectCounts {
  std::vector<std::pair<std::string, std::int64_t>> tls;
  std::vector<std::pair<std::string, std::int64_t>> crypto;
};
LiveObjectCounts live_object_counts();

// ---- Process-wide trust-loading operations --------------------------------
// Every TlsContext's load_verify_locations / load_default_certs calls the
// operation installed at the moment of the call. The native ones read files
// and data into the context's store; load_default_certs reads OpenSSL's
// default paths (the purpose changes nothing on Linux).
using LoadVerifyLocationsOp = std::function<void(TlsContext&, const VerifyLocations&)>;
using LoadDefaultCertsOp = std::function<void(TlsContext&, Purpose)>;

void native_load_verify_locations(TlsContext& ctx, const VerifyLocations& locations);
void native_load_default_certs(TlsContext& ctx, Purpose purpose);

LoadVerifyLocationsOp load_verify_locations_op();
void set_load_verify_locations_op(LoadVerifyLocationsOp op);  // empty -> native
LoadDefaultCertsOp load_default_certs_op();
void set_load_default_certs_op(LoadDefaultCertsOp op);  // empty -> native

// Windows system-store enumeration: Linux has none, so the lookup is empty and
// callers take their "no such operation" path.
struct SystemStoreCert {
  std::string der;
  std::string encoding;
  std::vector<std::string> trust;
};
using EnumCertificatesOp = std::function<std::vector<SystemStoreCert>(std::string_view store_name)>;
std::optional<EnumCertificatesOp> system_store_enumeration();

// ---- Contexts with defaults, and the default HTTPS context factory ---------
// A client context whose trust anchors serve `purpose`: with any of
// `locations` given they are loaded, otherwise the default trust anchors (both
// through the operations above). The context is always a client context; the
// purpose only names the trust being loaded.
TlsContextPtr create_default_context(Purpose purpose = Purpose::ServerAuth,
                                     const VerifyLocations& locations = {});

// The arguments an HTTPS caller may pass; a replacement factory may ignore them.
struct HttpsContextRequest {
  VerifyLocations locations = {};
};
using HttpsContextFactory = std::function<TlsContextPtr(const HttpsContextRequest&)>;

// The factory in force (initially create_default_context for ServerAuth with
// the request's locations: a new context per call).
HttpsContextFactory default_https_context_factory();
void set_default_https_context_factory(HttpsContextFactory factory);  // empty -> initial
// Calls the factory in force.
TlsContextPtr default_https_context(const HttpsContextRequest& request = {});

// ---- libcurl --------------------------------------------------------------
// CURLOPT_SSL_CTX_FUNCTION callback: makes the handle's SSL_CTX verify with
// the X509_STORE of a TlsContext instead of reading a bundle per handle; the
// store is only read, never changed, by the handle (libcurl's own set-up goes
// to the handle's own store, its flags to the connection's parameters). With
// CURLOPT_SSL_CTX_DATA set to a TlsContext* (kept alive by the caller) that
// context's store is used, otherwise the store of default_https_context().
// Set CURLOPT_CAINFO and CURLOPT_CAPATH to nullptr on the handle so curl loads
// nothing itself. Returns CURLE_OK, or CURLE_SSL_CERTPROBLEM when no context
// could be had.
CURLcode curl_ssl_ctx_function(CURL* curl, void* ssl_ctx, void* userptr);

}  // namespace talvenor::platform::tls
