// The PKCS#11 token provider over SoftHSM v2, each measurement beside its
// bare counterpart in the same run:
//   sign_data_piv (slot look-up, open, login, find, sign, logout, close)  vs
//     open, login, find, sign, logout, close made bare through the binding
//   list_certificates over 100 certificates  vs  a bare find and two attribute
//     reads (CKA_VALUE, CKA_ID) each
//   import_certificate among 1 and 1,000 RSA public keys (the modulus scan),
//     reported with `modulus_reads_per_op`
//   read_certificate p50/p99 alone, and on a 10 ms schedule while RSA-4096
//     generations hold the provider's lock (reported, no bound)
// `calls_per_op` counts binding calls; sign and list also alternate with
// their bare sequence in one loop (`bare_us`, `over_bare`). Every benchmark
// removes the objects it made, so the token is the same for the next.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/bytes.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "durer/config.h"
#include "durer/wallet/pkcs11_module.h"
#include "durer/wallet/pkcs11_token.h"
#include "tests/fixtures/softhsm_token.h"

namespace {

using namespace talvenor;
using durer::Pkcs11TokenProvider;
namespace p11 = durer::pkcs11;
using Clock = std::chrono::steady_clock;

// Forwards to the module, counting calls and CKA_MODULUS reads.
class CountingBinding final : public p11::Binding {
 public:
  explicit CountingBinding(std::shared_ptr<p11::Binding> real) : real_(std::move(real)) {}
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> modulus_reads{0};

  std::vector<CK_SLOT_ID> slot_list() override { return ++calls, real_->slot_list(); }
  CK_TOKEN_INFO token_info(CK_SLOT_ID slot) override { return ++calls, real_->token_info(slot); }
  CK_SESSION_HANDLE open_session(CK_SLOT_ID slot) override { return ++calls, real_->open_session(slot); }
  void login(CK_SESSION_HANDLE s, std::string_view pin) override { ++calls, real_->login(s, pin); }
  void logout(CK_SESSION_HANDLE s) override { ++calls, real_->logout(s); }
  void close_session(CK_SESSION_HANDLE s) override { ++calls, real_->close_session(s); }
  std::vector<CK_OBJECT_HANDLE> find_objects(CK_SESSION_HANDLE s, const std::vector<p11::Attribute>& m) override {
    return ++calls, real_->find_objects(s, m);
  }
  std::string attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t) override {
    ++calls;
    if (t == CKA_MODULUS) ++modulus_reads;
    return real_->attribute(s, o, t);
  }
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generate_key_pair(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m,
                                                                  const std::vector<p11::Attribute>& pub,
                                                                  const std::vector<p11::Attribute>& priv) override {
    return ++calls, real_->generate_key_pair(s, m, pub, priv);
  }
  CK_OBJECT_HANDLE create_object(CK_SESSION_HANDLE s, const std::vector<p11::Attribute>& o) override {
    return ++calls, real_->create_object(s, o);
  }
  void destroy_object(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) override { ++calls, real_->destroy_object(s, o); }
  std::string sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, std::string_view d) override {
    return ++calls, real_->sign(s, m, k, d);
  }

 private:
  std::shared_ptr<p11::Binding> real_;
};

struct Token {
  std::shared_ptr<p11::Binding> module;
  std::shared_ptr<CountingBinding> counting;
  std::unique_ptr<Pkcs11TokenProvider> provider;
  std::string device_id;
  CK_SLOT_ID slot = 0;
};

Token* token() {
  static std::unique_ptr<Token> t = []() -> std::unique_ptr<Token> {
    if (!testing::SoftHsmToken::available()) return nullptr;
    testing::SoftHsmToken::shared();
    auto out = std::make_unique<Token>();
    out->module = p11::Module::load(testing::kSoftHsmModule);
    out->counting = std::make_shared<CountingBinding>(out->module);
    auto settings = std::make_shared<durer::Settings>();
    settings->hardware_wallet_pin = testing::kSoftHsmPin;
    out->provider = std::make_unique<Pkcs11TokenProvider>(out->counting, testing::kSoftHsmModule,
                                                          [settings] { return settings; });
    const durer::WalletJson devices = out->provider->list_devices();
    if (devices.empty()) return nullptr;
    out->device_id = devices[0]["device_id"];
    for (CK_SLOT_ID s : out->module->slot_list()) {
      if (out->module->token_info(s).flags & CKF_TOKEN_INITIALIZED) {
        out->slot = s;
        break;
      }
    }
    return out;
  }();
  return t.get();
}

// A logged-in session of the bench's own, for making and removing objects.
struct Admin {
  p11::Binding& b;
  CK_SESSION_HANDLE s;
  explicit Admin(Token& t) : b(*t.module), s(b.open_session(t.slot)) { b.login(s, testing::kSoftHsmPin); }
  ~Admin() {
    try {
      b.logout(s);
    } catch (const std::exception&) {
    }
    b.close_session(s);
  }
};

using p11::bool_attribute;
using p11::bytes_attribute;
using p11::ulong_attribute;

CK_OBJECT_HANDLE create_certificate(Admin& a, const std::string& ckid, const core::x509::Certificate& cert) {
  return a.b.create_object(a.s, {ulong_attribute(CKA_CLASS, CKO_CERTIFICATE),
                                 ulong_attribute(CKA_CERTIFICATE_TYPE, CKC_X_509), bool_attribute(CKA_TOKEN, true),
                                 bool_attribute(CKA_PRIVATE, false), bytes_attribute(CKA_ID, ckid),
                                 bytes_attribute(CKA_LABEL, "bench-" + core::hex_encode(ckid)),
                                 bytes_attribute(CKA_SUBJECT, cert.subject_der()),
                                 bytes_attribute(CKA_ISSUER, cert.issuer_der()),
                                 bytes_attribute(CKA_VALUE, cert.der())});
}

// Destroys the objects of class `cls` whose CKA_ID starts with `prefix`.
// Looked up afresh: SoftHSM drops every object handle once all sessions of
// the slot have closed, as the provider's calls in between do.
void destroy_with_prefix(Token& t, CK_OBJECT_CLASS cls, const std::string& prefix) {
  Admin a(t);
  for (CK_OBJECT_HANDLE h : a.b.find_objects(a.s, {ulong_attribute(CKA_CLASS, cls)})) {
    if (a.b.attribute(a.s, h, CKA_ID).starts_with(prefix)) a.b.destroy_object(a.s, h);
  }
}

core::x509::Certificate self_signed(const core::pkey::Key& key, const std::string& cn) {
  core::x509::SelfSignedRequest req;
  req.name = {{"CN", cn}, {"O", "Talvenor Bench"}};
  req.not_before = 1'700'000'000;
  req.not_after = 1'900'000'000;
  req.extensions = {{"keyUsage", "critical,digitalSignature,keyEncipherment"}};
  return core::x509::build_self_signed(key, req);
}

void per_op(benchmark::State& state, const char* name, std::uint64_t count) {
  state.counters[name] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The measured call and its bare counterpart alternate, each timed on its
// own, so load on the machine weighs on both alike: the benchmark's time is
// the measured one's; `bare_us` and `over_bare` are the yardstick and ratio.
void ratio_counters(benchmark::State& state, double measured_s, double bare_s) {
  state.counters["bare_us"] = bare_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_bare"] = bare_s > 0 ? measured_s / bare_s : 0;
}

// --- signing ---

// One owned RSA-2048 pair made by the provider; removed at the end.
struct OwnedKey {
  Token& t;
  std::string slot;
  explicit OwnedKey(Token& tk) : t(tk) {
    const durer::WalletJson r = t.provider->generate_key_and_csr(t.device_id, "", "RSA2048", {{"cn", "bench"}},
                                                                 durer::WalletJson::object(), "default", "default",
                                                                 std::nullopt);
    slot = r["slot"];
  }
  ~OwnedKey() { t.provider->delete_certificate(t.device_id, slot); }
};

const std::string kPayload(256, 'p');

void bare_sign(Token& t, const std::string& ckid) {
  p11::Binding& b = *t.module;
  const CK_SESSION_HANDLE s = b.open_session(t.slot);
  b.login(s, testing::kSoftHsmPin);
  const auto keys = b.find_objects(s, {ulong_attribute(CKA_CLASS, CKO_PRIVATE_KEY), bytes_attribute(CKA_ID, ckid)});
  std::string sig = b.sign(s, CKM_SHA256_RSA_PKCS, keys.at(0), kPayload);
  benchmark::DoNotOptimize(sig.data());
  b.logout(s);
  b.close_session(s);
}

void BM_SignDataPiv(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  OwnedKey key(*t);
  const std::string ckid = Pkcs11TokenProvider::parse_id(key.slot);
  std::uint64_t calls = 0;
  double measured_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const std::uint64_t before = t->counting->calls;
    auto start = Clock::now();
    auto sig = t->provider->sign_data_piv(t->device_id, key.slot, kPayload, "RS256");
    const double one = seconds_since(start);
    calls += t->counting->calls - before;
    benchmark::DoNotOptimize(sig->data());
    state.SetIterationTime(one);
    measured_s += one;
    start = Clock::now();
    bare_sign(*t, ckid);
    bare_s += seconds_since(start);
  }
  per_op(state, "calls_per_op", calls);
  ratio_counters(state, measured_s, bare_s);
}
BENCHMARK(BM_SignDataPiv)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BareSessionSign(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  OwnedKey key(*t);
  const std::string ckid = Pkcs11TokenProvider::parse_id(key.slot);
  for (auto _ : state) bare_sign(*t, ckid);
  state.counters["calls_per_op"] = 6;
}
BENCHMARK(BM_BareSessionSign)->Unit(benchmark::kMicrosecond);

// --- listing ---

// 100 external certificates (P-256 keys), removed at the end.
struct HundredCertificates {
  Token& t;
  explicit HundredCertificates(Token& tk) : t(tk) {
    Admin a(t);
    for (int i = 0; i < 100; ++i) {
      const core::pkey::Key key = core::pkey::generate_ec("P-256");
      create_certificate(a, "EXTL" + std::to_string(1000 + i), self_signed(key, "cert" + std::to_string(i)));
    }
  }
  ~HundredCertificates() { destroy_with_prefix(t, CKO_CERTIFICATE, "EXTL"); }
};

std::uint64_t bare_find_and_reads(Token& t) {
  p11::Binding& b = *t.module;
  const CK_SESSION_HANDLE s = b.open_session(t.slot);
  const auto found = b.find_objects(s, {ulong_attribute(CKA_CLASS, CKO_CERTIFICATE)});
  for (CK_OBJECT_HANDLE h : found) {
    benchmark::DoNotOptimize(b.attribute(s, h, CKA_VALUE).data());
    benchmark::DoNotOptimize(b.attribute(s, h, CKA_ID).data());
  }
  b.close_session(s);
  return found.size();
}

void BM_ListCertificates100(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  HundredCertificates certs(*t);
  std::uint64_t calls = 0;
  double measured_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    const std::uint64_t before = t->counting->calls;
    auto start = Clock::now();
    const durer::WalletJson listed = t->provider->list_certificates(t->device_id);
    const double one = seconds_since(start);
    calls += t->counting->calls - before;
    if (listed.size() != 100) return state.SkipWithError("expected 100 certificates");
    benchmark::DoNotOptimize(listed);
    state.SetIterationTime(one);
    measured_s += one;
    start = Clock::now();
    if (bare_find_and_reads(*t) != 100) return state.SkipWithError("expected 100 certificates");
    bare_s += seconds_since(start);
  }
  per_op(state, "calls_per_op", calls);
  ratio_counters(state, measured_s, bare_s);
}
BENCHMARK(BM_ListCertificates100)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BareFindAndTwoReads100(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  HundredCertificates certs(*t);
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t found = bare_find_and_reads(*t);
    if (found != 100) return state.SkipWithError("expected 100 certificates");
    calls += 3 + 2 * found;
  }
  per_op(state, "calls_per_op", calls);
}
BENCHMARK(BM_BareFindAndTwoReads100)->Unit(benchmark::kMicrosecond);

// --- import among many public keys ---

// `count` RSA public keys: count - 1 with random 2048-bit moduli under
// external ids, and last the owned one whose certificate is imported.
struct PublicKeys {
  Token& t;
  std::string cert_pem;
  std::string ckid = "QCM\x01\x02\x03\x04\x05";
  PublicKeys(Token& tk, int count) : t(tk) {
    Admin a(t);
    auto add = [&](const std::string& id, const std::string& modulus) {
      a.b.create_object(a.s, {ulong_attribute(CKA_CLASS, CKO_PUBLIC_KEY), ulong_attribute(CKA_KEY_TYPE, CKK_RSA),
                              bool_attribute(CKA_TOKEN, true), bytes_attribute(CKA_ID, id),
                              bytes_attribute(CKA_MODULUS, modulus),
                              bytes_attribute(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3))});
    };
    for (int i = 0; i + 1 < count; ++i) {
      std::string modulus(256, '\0');
      core::random_bytes({reinterpret_cast<std::uint8_t*>(modulus.data()), modulus.size()});
      modulus[0] = static_cast<char>(modulus[0] | 0x80);
      modulus[255] = static_cast<char>(modulus[255] | 0x01);
      add("EXTK" + std::to_string(i), modulus);
    }
    const core::pkey::Key key = core::pkey::generate_rsa(2048);
    add(ckid, core::pkey::rsa_public_components(key).first);
    cert_pem = self_signed(key, "imported").pem();
  }
  ~PublicKeys() {
    destroy_with_prefix(t, CKO_PUBLIC_KEY, "EXTK");
    destroy_with_prefix(t, CKO_PUBLIC_KEY, ckid);
  }
};

void BM_ImportCertificateAmongPublicKeys(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  PublicKeys keys(*t, static_cast<int>(state.range(0)));
  const std::uint64_t reads_before = t->counting->modulus_reads;
  const std::string slot = core::hex_encode(keys.ckid);
  for (auto _ : state) {
    const auto start = Clock::now();
    const durer::WalletJson r = t->provider->import_certificate(t->device_id, slot, keys.cert_pem);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(r);
    // Take the certificate off again so the next import is accepted.
    Admin a(*t);
    for (CK_OBJECT_HANDLE h : a.b.find_objects(a.s, {ulong_attribute(CKA_CLASS, CKO_CERTIFICATE),
                                                     bytes_attribute(CKA_ID, keys.ckid)}))
      a.b.destroy_object(a.s, h);
  }
  per_op(state, "modulus_reads_per_op", t->counting->modulus_reads - reads_before);
}
BENCHMARK(BM_ImportCertificateAmongPublicKeys)
    ->ArgName("keys")
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(0.5);

// --- reads while a generation holds the lock ---

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One external certificate to read.
struct OneCertificate {
  Token& t;
  std::string slot = core::hex_encode("EXTREAD");
  explicit OneCertificate(Token& tk) : t(tk) {
    Admin a(t);
    create_certificate(a, "EXTREAD", self_signed(core::pkey::generate_ec("P-256"), "read-me"));
  }
  ~OneCertificate() { destroy_with_prefix(t, CKO_CERTIFICATE, "EXTREAD"); }
};

void latency_counters(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["read_p50_ms"] = percentile(ms, 0.50);
  state.counters["read_p99_ms"] = percentile(ms, 0.99);
  state.counters["read_max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["reads"] = static_cast<double>(ms.size());
}

double read_once(Token& t, const std::string& slot) {
  const auto start = Clock::now();
  const durer::WalletJson r = t.provider->read_certificate(t.device_id, slot);
  if (r.is_null()) throw std::runtime_error("certificate not read");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ReadCertificateAlone(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  OneCertificate cert(*t);
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(read_once(*t, cert.slot));
  latency_counters(state, ms);
}
BENCHMARK(BM_ReadCertificateAlone)->Unit(benchmark::kMicrosecond);

// Two RSA-4096 generate_key_and_csr calls on another thread, 20 ms apart,
// while this thread reads on a fixed 10 ms schedule; each read's latency runs
// from its scheduled start (a read held up delays those due behind it). The
// pairs are deleted afterwards.
void BM_ReadCertificateDuringRsa4096Generation(benchmark::State& state) {
  Token* t = token();
  if (!t) return state.SkipWithError("softhsm2 missing");
  OneCertificate cert(*t);
  std::vector<double> ms;
  std::vector<std::string> made;
  double generation_s = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread generator([&] {
      for (int i = 0; i < 2; ++i) {
        const durer::WalletJson r = t->provider->generate_key_and_csr(
            t->device_id, "", "RSA4096", {{"cn", "big"}}, durer::WalletJson::object(), "default", "default",
            std::nullopt);
        made.push_back(r["slot"]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      done = true;
    });
    auto due = start;
    while (!done) {
      std::this_thread::sleep_until(due);
      if (t->provider->read_certificate(t->device_id, cert.slot).is_null()) {
        generator.join();
        return state.SkipWithError("certificate not read");
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      due += std::chrono::milliseconds(10);
    }
    generator.join();
    generation_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(generation_s);
  }
  for (const auto& slot : made) t->provider->delete_certificate(t->device_id, slot);
  latency_counters(state, ms);
  state.counters["two_generations_s"] = generation_s;
}
BENCHMARK(BM_ReadCertificateDuringRsa4096Generation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
