// Test support for the enrollment service: a scripted console behind the
// service's transport, and machine certificates whose keys sign as the
// platform's key providers do (EC r||s, RSA PKCS#1 v1.5).
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/machine/cert_store.h"
#include "cloud/enrollment/enrollment.h"
#include "core/bytes.h"
#include "core/pkey.h"
#include "core/x509.h"

namespace talvenor::cloud::testing {

// Lets tests of the enrollment client run without a network or a platform key store. A test loads
// replies into FakeConsole by path, routes the service's requests to answer(), then reads back the
// recorded bodies and timeouts. make_cert builds a self-signed certificate whose signer calls into
// PkeyHandle, so signatures come from a real key that the test also holds. One mutex guards the
// console's state, so requests may arrive from several threads.
inline constexpr std::string_view kBase = "https://qdm.test.invalid/api";

struct Reply {
  int status = 200;
  std::string body = "{}";
  bool no_answer = false;  // the transport throws a connection error
};

// Answers the service's POSTs by path: queued replies first, then the fixed one.
class FakeConsole {
 public:
  void push(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    queued_[path].push_back(std::move(r));
  }
  void set(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    fixed_[path] = std::move(r);
  }
  // The URL must start with kBase, which is cut off by length without comparing it: kBase +
  // "/enroll" is looked up as "/enroll", so push and set need the leading slash. With one 503
  // pushed and a 200 set, successive calls get 503, 200, 200.
  core::http::Response answer(const std::string& url, const core::http::RequestOptions& o) {
    std::string path = url.substr(kBase.size());
    Reply r;
    {
      std::lock_guard lk(mu_);
      // Recorded before a reply is picked, so requests that end in a 404 or a connection error
      // count too.
      sent_.push_back({path, o.json ? *o.json : Json()});
      // -1 marks a request sent without a timeout; entries line up by index with sent_.
      timeouts_.push_back(o.timeout ? o.timeout->count() : -1);
      auto& q = queued_[path];
      if (!q.empty()) {
        r = q.front();
        q.pop_front();
      } else if (fixed_.count(path)) {
        r = fixed_[path];
      } else {
        r = Reply{404, R"({"detail": "not found"})"};
      }
    }
    if (r.no_answer) throw core::http::ConnectionError("connection refused");
    core::http::Response resp;
    resp.status_code = r.status;
    resp.content = r.body;
    return resp;
  }
  std::vector<Json> bodies(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (const auto& [p, b] : sent_)
      if (p == path) out.push_back(b);
    return out;
  }
  // Takes no lock itself because bodies() does, and mu_ is not recursive.
  std::size_t count(const std::string& path) const { return bodies(path).size(); }
  std::size_t total() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  std::vector<double> timeouts() const {
    std::lock_guard lk(mu_);
    return timeouts_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> fixed_;
  std::vector<std::pair<std::string, Json>> sent_;
  std::vector<double> timeouts_;
};

// The raw 32 bytes; the challenge carries them base64-encoded.
inline std::string nonce_bytes() { return std::string("0123456789abcdef0123456789abcdef"); }

inline Reply challenge_reply(const std::string& id = "ch_1") {
  return Reply{200, Json{{"challenge_id", id}, {"nonce", core::base64_encode(nonce_bytes())}}.dump()};
}

// A key provider over an OpenSSL key: signs a SHA-256 digest, EC as r||s.
class PkeyHandle final : public platform::machine_cert_store::KeyHandle {
 public:
  PkeyHandle(core::pkey::Key key, bool fail) : key_(std::move(key)), fail_(fail) {}
  // A call with a null out only asks for the length but still signs. On failure neither out nor
  // length is written.
  std::int32_t ncrypt_sign_hash(std::string_view digest, bool pkcs1_sha256, std::string* out,
                                std::uint32_t* length) override {
    if (fail_) return static_cast<std::int32_t>(0x80090016);
    std::string sig = sign(digest, pkcs1_sha256);
    if (out) *out = sig;
    *length = static_cast<std::uint32_t>(sig.size());
    return 0;
  }
  std::unique_ptr<platform::machine_cert_store::CapiHash> create_hash(std::uint32_t) override { return nullptr; }

 private:
  std::string sign(std::string_view digest, bool pkcs1) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    if (pkcs1) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // EVP_PKEY_sign does not hash its input. Naming SHA-256 makes it expect a 32-byte digest and,
    // for PKCS#1 v1.5, wrap it in the DigestInfo prefix.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    std::size_t len = 0;
    const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
    // With a null buffer this yields the maximum size. A DER ECDSA signature can be shorter, for
    // P-256 say 70 bytes of 72, hence the resize after signing.
    EVP_PKEY_sign(ctx, nullptr, &len, d, digest.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, d, digest.size());
    EVP_PKEY_CTX_free(ctx);
    sig.resize(len);
    if (key_.type() == core::pkey::KeyType::kEc) return core::pkey::ecdsa_der_to_raw(key_, sig);
    return sig;
  }
  core::pkey::Key key_;
  bool fail_;
};

// Keeps the key beside the certificate so a test can use it directly, whatever the signer does.
struct TestCert {
  core::pkey::Key key;
  cert_store::MachineCert cert;
};

inline TestCert make_cert(core::pkey::Key key, const std::string& cn, bool signer_fails = false) {
  core::x509::SelfSignedRequest req;
  req.name = {{"CN", cn}};
  req.not_before = 1600000000;
  req.not_after = 2000000000;
  core::x509::Certificate c = core::x509::build_self_signed(key, req);
  cert_store::MachineCert mc;
  mc.der = c.der();
  // Leaf first. The second entry is plain text, not DER, so it can be passed along but not parsed.
  mc.chain_ders = {mc.der, std::string("issuer-der")};
  mc.subject_cn = cn;
  mc.sha256_hex = cert_store::_sha256_hex(mc.der);
  const bool rsa = key.type() == core::pkey::KeyType::kRsa;
  mc.sign = std::make_shared<const cert_store::Signer>(std::make_shared<PkeyHandle>(key, signer_fails),
                                                       platform::machine_cert_store::CERT_NCRYPT_KEY_SPEC, rsa,
                                                       nullptr);
  // The key is moved only here, after the certificate and the signer's handle have used it.
  return TestCert{std::move(key), std::move(mc)};
}

}  // namespace talvenor::cloud::testing
