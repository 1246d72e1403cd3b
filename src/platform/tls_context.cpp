#include "platform/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace talvenor::platform::tls {

namespace {

// Cipher choice for TLS 1.2 (TLS 1.3 suites are OpenSSL's defaults): forward
// secrecy and AEAD first, nothing anonymous, no SHA-1 MACs.
constexpr const char* CLIENT_CIPHERS =
    "@SECLEVEL=2:ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:!SHA1:!AESCCM";

std::string openssl_error_text(std::string_view what) {
  std::string text(what);
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

[[noreturn]] void throw_tls(std::string_view what) { throw TlsError(openssl_error_text(what)); }

struct Operations {
  std::mutex mutex;  // guards the three operations (copied out before a call)
  LoadVerifyLocationsOp load_verify_locations;
  LoadDefaultCertsOp load_default_certs;
  HttpsContextFactory https_factory;
};

Operations& operations() {
  static Operations* ops = new Operations();  // used until _exit; never destroyed
  return *ops;
}

// Frees the value of one data slot together with its SSL_CTX.
void free_slot_value(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                     void* /*argp*/) {
  delete static_cast<std::shared_ptr<void>*>(ptr);
}

// One lock for every context's slot writes: slot writes are rare (first use of
// a context by a component), so a shared leaf lock is enough.
std::mutex& slot_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void add_pem_certs(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw_tls("cannot read CA data");
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) {
      BIO_free(bio);
      throw_tls("cannot add CA certificate");
    }
    ++added;
  }
  BIO_free(bio);
  const unsigned long err = ERR_peek_last_error();
  // The loop ends on "no start line" after the last certificate; anything
  // else, or no certificate at all, is a failure.
  if (added > 0 && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return;
  }
  if (added == 0) throw_tls("no certificate found in CA data");
  throw_tls("invalid CA data");
}

void add_der_certs(X509_STORE* store, std::string_view der) {
  if (der.empty()) throw TlsError("no certificate found in CA data");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    if (cert == nullptr) throw_tls("invalid DER certificate in CA data");
    const int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) throw_tls("cannot add CA certificate");
  }
}

}  // namespace

std::string_view purpose_oid(Purpose purpose) {
  return purpose == Purpose::ServerAuth ? "1.3.6.1.5.5.7.3.1" : "1.3.6.1.5.5.7.3.2";
}

// ---- TlsContext ------------------------------------------------------------

namespace {

// Live contexts: entered at creation, left at destruction.
struct ContextRegistry {
  std::mutex mu;  // guards list
  std::vector<std::pair<const TlsContext*, std::weak_ptr<TlsContext>>> list;
};
ContextRegistry& context_registry() {
  static ContextRegistry* r = new ContextRegistry;  // never destroyed: contexts die during exit
  return *r;
}

TlsContextPtr enter_registry(TlsContextPtr ctx) {
  ContextRegistry& r = context_registry();
  std::lock_guard lock(r.mu);
  r.list.emplace_back(ctx.get(), ctx);
  return ctx;
}

struct ObjectCounter {
  const char* name;
  int index_class;
  bool tls;
  std::atomic<std::int64_t> live{0};
};
ObjectCounter g_counters[] = {
    {"SSL_CTX", CRYPTO_EX_INDEX_SSL_CTX, true},   {"SSL", CRYPTO_EX_INDEX_SSL, true},
    {"BIO", CRYPTO_EX_INDEX_BIO, true},           {"X509", CRYPTO_EX_INDEX_X509, false},
    {"X509_STORE", CRYPTO_EX_INDEX_X509_STORE, false}, {"EVP_PKEY", CRYPTO_EX_INDEX_EVP_PKEY, false},
};
// The slot value of an object counted at creation.
char g_counted_mark;
std::atomic<bool> g_counters_installed{false};

void count_new(void* /*parent*/, void* /*ptr*/, CRYPTO_EX_DATA* ad, int idx, long /*argl*/, void* argp) {
  if (CRYPTO_set_ex_data(ad, idx, &g_counted_mark) == 1) {
    static_cast<ObjectCounter*>(argp)->live.fetch_add(1, std::memory_order_relaxed);
  }
}

void count_free(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* argp) {
  // Objects made before the counters started carry no mark.
  if (ptr == &g_counted_mark) static_cast<ObjectCounter*>(argp)->live.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

std::vector<TlsContextPtr> live_contexts() {
  ContextRegistry& r = context_registry();
  std::lock_guard lock(r.mu);
  std::vector<TlsContextPtr> out;
  out.reserve(r.list.size());
  for (const auto& [raw, weak] : r.list) {
    if (TlsContextPtr ctx = weak.lock()) out.push_back(std::move(ctx));
  }
  return out;
}

void install_object_counters() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (ObjectCounter& c : g_counters) {
      if (CRYPTO_get_ex_new_index(c.index_class, 0, &c, count_new, nullptr, count_free) < 0) {
        throw TlsError("cannot register the live-object counters");
      }
    }
    g_counters_installed.store(true);
  });
}

bool object_counters_installed() { return g_counters_installed.load(); }

LiveObjectCounts live_object_counts() {
  LiveObjectCounts out;
  for (const ObjectCounter& c : g_counters) {
    const std::int64_t n = c.live.load(std::memory_order_relaxed);
    if (n <= 0) continue;
    (c.tls ? out.tls : out.crypto).emplace_back(c.name, n);
  }
  return out;
}

TlsContext::TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}

TlsContext::~TlsContext() {
  {
    ContextRegistry& r = context_registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.list, [this](const auto& e) { return e.first == this; });
  }
  SSL_CTX_free(ctx_);
}

TlsContextPtr TlsContext::create_client() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw_tls("cannot create TLS context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, CLIENT_CIPHERS) != 1) {
    SSL_CTX_free(ctx);
    throw_tls("cannot set TLS context defaults");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Chains must lead to a trust anchor for server authentication.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  return enter_registry(TlsContextPtr(new TlsContext(ctx)));
}

namespace {

// Verification fills each certificate's cache of its extensions (key identifiers, usages) on
// first use, and a store's certificates are shared by every connection verifying with it, on any
// thread. Filled here, on the thread that loads them, no verification writes into a certificate
// that another reads. (Certificates a folder lookup brings in later are filled at their first use.)
void settle_certificates(X509_STORE* store) {
  if (store == nullptr || X509_STORE_lock(store) != 1) return;
  ERR_set_mark();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) (void)X509_check_purpose(cert, -1, 0);
  }
  ERR_pop_to_mark();  // a certificate with a bad extension fails later, at its verification
  X509_STORE_unlock(store);
}

}  // namespace

void TlsContext::load_verify_locations(const VerifyLocations& locations) {
  load_verify_locations_op()(*this, locations);
  settle_certificates(cert_store());
}

void TlsContext::load_default_certs(Purpose purpose) {
  load_default_certs_op()(*this, purpose);
  settle_certificates(cert_store());
}

StoreCounts TlsContext::cert_store_stats() const {
  StoreCounts counts;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
  if (store == nullptr) return counts;
  if (!X509_STORE_lock(store)) return counts;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* obj = sk_X509_OBJECT_value(objects, i);
    switch (X509_OBJECT_get_type(obj)) {
      case X509_LU_X509: {
        ++counts.x509;
        if (X509_check_ca(X509_OBJECT_get0_X509(obj))) ++counts.x509_ca;
        break;
      }
      case X509_LU_CRL:
        ++counts.crl;
        break;
      default:
        break;
    }
  }
  X509_STORE_unlock(store);
  return counts;
}

void TlsContext::set_check_hostname(bool on) {
  if (on && verify_mode() == VerifyMode::None) {
    throw std::invalid_argument("host-name checking needs certificate verification");
  }
  check_hostname_.store(on);
}

void TlsContext::set_verify_mode(VerifyMode mode) {
  if (mode == VerifyMode::None && check_hostname_.load()) {
    throw std::invalid_argument("cannot turn verification off while host-name checking is on");
  }
  // A client always asks for the server's certificate; Optional differs from
  // Required only on servers, so both verify here.
  SSL_CTX_set_verify(ctx_, mode == VerifyMode::None ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  verify_mode_.store(mode);
}

void TlsContext::configure_connection(SSL* ssl, std::string_view server_hostname) const {
  const std::string host(server_hostname);
  unsigned char addr[16];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
  if (!host.empty() && !is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    throw_tls("cannot set server name");
  }
  if (!check_hostname_.load()) return;
  if (host.empty()) throw std::invalid_argument("host-name checking needs a server host name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) throw_tls("cannot set the host name to check");
}

SSL* TlsContext::new_connection(std::string_view server_hostname) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) throw_tls("cannot create TLS connection");
  try {
    configure_connection(ssl, server_hostname);
  } catch (...) {
    SSL_free(ssl);
    throw;
  }
  return ssl;
}

SSL_CTX* TlsContext::new_native_reference() const {
  SSL_CTX_up_ref(ctx_);
  return ctx_;
}

X509_STORE* TlsContext::cert_store() const { return SSL_CTX_get_cert_store(ctx_); }

int TlsContext::new_data_slot() {
  const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot_value);
  if (index < 0) throw_tls("cannot allocate a TLS context data slot");
  return index;
}

std::shared_ptr<void> TlsContext::data(int slot) const {
  std::lock_guard lock(slot_mutex());
  auto* value = static_cast<std::shared_ptr<void>*>(SSL_CTX_get_ex_data(ctx_, slot));
  return value ? *value : nullptr;
}

void TlsContext::set_data(int slot, std::shared_ptr<void> value) {
  std::lock_guard lock(slot_mutex());
  auto* held = static_cast<std::shared_ptr<void>*>(SSL_CTX_get_ex_data(ctx_, slot));
  if (held != nullptr) {
    *held = std::move(value);
    return;
  }
  auto* fresh = new std::shared_ptr<void>(std::move(value));
  if (SSL_CTX_set_ex_data(ctx_, slot, fresh) != 1) {
    delete fresh;
    throw_tls("cannot set TLS context data");
  }
}

std::shared_ptr<void> TlsContext::data_or_create(int slot, const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(slot_mutex());
  auto* held = static_cast<std::shared_ptr<void>*>(SSL_CTX_get_ex_data(ctx_, slot));
  if (held != nullptr && *held) return *held;
  std::shared_ptr<void> value = make();
  if (held != nullptr) {
    *held = value;
    return value;
  }
  auto* fresh = new std::shared_ptr<void>(value);
  if (SSL_CTX_set_ex_data(ctx_, slot, fresh) != 1) {
    delete fresh;
    throw_tls("cannot set TLS context data");
  }
  return value;
}

// ---- Trust-loading operations ----------------------------------------------

void native_load_verify_locations(TlsContext& ctx, const VerifyLocations& locations) {
  if (locations.empty()) throw std::invalid_argument("cafile, capath and cadata cannot be all omitted");
  SSL_CTX* native = ctx.native();
  if (locations.cafile || locations.capath) {
    const char* file = locations.cafile ? locations.cafile->c_str() : nullptr;
    const char* path = locations.capath ? locations.capath->c_str() : nullptr;
    if (SSL_CTX_load_verify_locations(native, file, path) != 1) throw_tls("cannot load verify locations");
  }
  if (locations.cadata) {
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    if (const auto* text = std::get_if<std::string>(&*locations.cadata)) {
      add_pem_certs(store, *text);
    } else {
      add_der_certs(store, std::get<CaBytes>(*locations.cadata).der);
    }
  }
}

void native_load_default_certs(TlsContext& ctx, Purpose /*purpose*/) {
  if (SSL_CTX_set_default_verify_paths(ctx.native()) != 1) throw_tls("cannot load default trust anchors");
}

LoadVerifyLocationsOp load_verify_locations_op() {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  return ops.load_verify_locations ? ops.load_verify_locations : LoadVerifyLocationsOp(native_load_verify_locations);
}

void set_load_verify_locations_op(LoadVerifyLocationsOp op) {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  ops.load_verify_locations = std::move(op);
}

LoadDefaultCertsOp load_default_certs_op() {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  return ops.load_default_certs ? ops.load_default_certs : LoadDefaultCertsOp(native_load_default_certs);
}

void set_load_default_certs_op(LoadDefaultCertsOp op) {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  ops.load_default_certs = std::move(op);
}

std::optional<EnumCertificatesOp> system_store_enumeration() { return std::nullopt; }

// ---- Default contexts -------------------------------------------------------

TlsContextPtr create_default_context(Purpose purpose, const VerifyLocations& locations) {
  TlsContextPtr ctx = TlsContext::create_client();
  if (!locations.empty()) {
    ctx->load_verify_locations(locations);
  } else {
    ctx->load_default_certs(purpose);
  }
  return ctx;
}

namespace {
TlsContextPtr initial_https_factory(const HttpsContextRequest& request) {
  return create_default_context(Purpose::ServerAuth, request.locations);
}
}  // namespace

HttpsContextFactory default_https_context_factory() {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  return ops.https_factory ? ops.https_factory : HttpsContextFactory(initial_https_factory);
}

void set_default_https_context_factory(HttpsContextFactory factory) {
  Operations& ops = operations();
  std::lock_guard lock(ops.mutex);
  ops.https_factory = std::move(factory);
}

TlsContextPtr default_https_context(const HttpsContextRequest& request) {
  return default_https_context_factory()(request);
}

// ---- libcurl ----------------------------------------------------------------

CURLcode curl_ssl_ctx_function(CURL* /*curl*/, void* ssl_ctx, void* userptr) {
  try {
    TlsContextPtr holder;
    const TlsContext* source = static_cast<const TlsContext*>(userptr);
    if (source == nullptr) {
      holder = default_https_context();
      source = holder.get();
    }
    if (source == nullptr) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX* side = static_cast<SSL_CTX*>(ssl_ctx);
    // The shared store verifies the peer; the handle keeps a store of its own, since libcurl sets
    // its verification flags on the handle's store after this call, on every connection, while
    // other threads verify with the shared one. Those flags (an anchor may be an intermediate,
    // trusted certificates are tried first) go on this connection's parameters instead.
    // set1 takes a reference: the store outlives either context as needed.
    if (SSL_CTX_set1_verify_cert_store(side, source->cert_store()) != 1 ||
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(side), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) !=
            1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  } catch (...) {
    // curl's callback is a C boundary; no exception may cross it.
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
}

}  // namespace talvenor::platform::tls
