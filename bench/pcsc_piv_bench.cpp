// PIV over PC/SC, each measurement beside its bare counterpart in the same run:
//   PcscPivConnection connect + get_certificate + disconnect   vs  the same
//     context, list, connect, SELECT, GET DATA (61 xx followed) made bare
//     through platform/smartcard; both through pcscd + vpcd and the PIV applet
//   HardwareWalletProvider::list_certificates (four slots filled)  vs  four
//     such bare sequences, and vs those and OpenSSL's own parse of the four
//     objects; the per-slot work off the card (parse, PEM, summary record)
//     alone and alternating with OpenSSL's parse, and the parse alone
//   build_csr_with_piv with a software signer (P-256, RSA-2048)  vs  OpenSSL's
//     X509_REQ_sign of the same request (prebuilt), and vs building that
//     request with OpenSSL and signing it; core::pkey::public_der alone as a
//     breakdown (both builders encode the public key once)
//   one warm reset (made by a second pcsc-lite client) recovered by transmit
//     with the real sleeper  vs  a 0.3 s pause plus one bare SELECT round trip
// The two pcscd comparisons also alternate with their bare sequence in one
// loop (`bare_us`, `over_bare`); the bare benchmarks report `transmits_per_op`
// from the applet's log.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/pkey.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/config.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pcsc_piv.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_applet.h"
#include "tests/fixtures/piv_card.h"

namespace {

using namespace talvenor;
using durer::PcscPivConnection;
namespace piv = durer::piv;
namespace sc = platform::smartcard;
using Bytes = std::vector<std::uint8_t>;

// The objects that CardPeer fills and the four-slot runs read. The first entry must stay the one
// that belongs to slot 9a: BM_PivConnectGetCertificate reads "9a" through the connection and
// compares it with a bare read of kSlotObjects[0].
constexpr std::uint32_t kSlotObjects[] = {0x5FC105, 0x5FC10A, 0x5FC10B, 0x5FC101};

// Each call generates a new P-256 key, so the certificates differ in more than their names.
// Callers do this outside their timed loops, since key generation would swamp what they measure.
std::string certificate_der(const std::string& cn) {
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  core::x509::SelfSignedRequest req;
  req.name = {{"CN", cn}, {"O", "Talvenor Bench"}};
  req.not_before = 1'700'000'000;
  req.not_after = 1'900'000'000;
  req.extensions = {{"keyUsage", "critical,digitalSignature,keyEncipherment"},
                    {"subjectAltName", "otherName:msUPN;UTF8:" + cn + "@example.invalid"}};
  return core::x509::build_self_signed(key, req).der();
}

// pcscd with vpcd, the PIV applet as the card, a certificate in every slot.
// The card is pulled before pcscd stops (members go in reverse order).
struct CardPeer {
  std::unique_ptr<testing::PcscdPeer> pcscd;
  // Declared before the card, so destroyed after it: the card's responder and its control callback
  // both work on this applet.
  testing::PivApplet applet;
  std::unique_ptr<testing::VirtualCard> card;
  // The plain DER, without the card object's wrapping, kept so that BM_WalletListCertificates can
  // give OpenSSL the same certificates the card serves.
  std::map<std::uint32_t, std::string> ders;  // each slot object's certificate
  bool ready = false;

  CardPeer() {
    // The order counts: the reader must run before its port can be given to the virtual card, and
    // the objects are stored before the card is inserted, so no client meets a half-filled card.
    pcscd = testing::start_piv_reader();
    for (std::uint32_t tag : kSlotObjects) {
      // The low byte of the tag names the subject: 0x5FC105 gives "slot5" and 0x5FC10A gives
      // "slot10".
      const std::string der = certificate_der("slot" + std::to_string(tag & 0xFF));
      ders[tag] = der;
      const Bytes object = testing::piv_certificate_object(Bytes(der.begin(), der.end()));
      applet.set_object(tag, std::string(object.begin(), object.end()));
    }
    card = std::make_unique<testing::VirtualCard>(pcscd->vpcd_port(), applet.responder(), testing::piv_atr());
    // Whatever the control byte, the applet is reset, so a selection made earlier does not outlive
    // a reset of the card. That is why a client has to SELECT again afterwards.
    card->set_on_control([this](std::uint8_t) { applet.reset(); });
    // Both must hold: the card went in, and a reader with a card was reported. Otherwise peer()
    // hands out nothing.
    ready = card->insert() && !testing::wait_for_card_reader().empty();
  }
};

// Builds the peer on the first call and shares it among the benchmarks, which therefore see the
// same card and the same growing log. Returns null when pcscd is not available or the card did not
// become ready; that outcome is kept, so later calls do not try again. The static keeps ownership
// of what the pointer refers to.
CardPeer* peer() {
  static std::unique_ptr<CardPeer> p = []() -> std::unique_ptr<CardPeer> {
    if (!testing::PcscdPeer::available()) return nullptr;
    return std::make_unique<CardPeer>();
  }();
  return p && p->ready ? p.get() : nullptr;
}

std::string select_apdu() {
  // The length is given because the text begins with a zero byte, which would otherwise end the
  // string at once. The last byte, 05, is the length of the data that follows, so PIV_AID must be
  // five bytes long.
  std::string apdu("\x00\xA4\x04\x00\x05", 5);
  for (std::uint8_t b : piv::PIV_AID) apdu += static_cast<char>(b);
  return apdu;
}

// Builds GET DATA for a three-byte object tag. For 0x5FC105 the tag bytes are 5F C1 05, the TLV is
// 5C 03 5F C1 05, and the command is 00 CB 3F FF 05 followed by those five bytes.
std::string get_data_apdu(std::uint32_t tag) {
  const std::string oid{static_cast<char>(tag >> 16), static_cast<char>((tag >> 8) & 0xFF),
                        static_cast<char>(tag & 0xFF)};
  const std::string data = piv::tlv_encode(0x5C, oid);
  // The length goes into a single byte, so the data must stay below 256 bytes; a three-byte tag
  // needs five.
  return std::string("\x00\xCB\x3F\xFF", 4) + static_cast<char>(data.size()) + data;
}

// One command and its 61 xx chain, bare; the collected data without the status.
std::string exchange(sc::SmartCardApi& api, sc::CardHandle card, sc::Protocol proto, const std::string& apdu) {
  Bytes response;
  const auto* p = reinterpret_cast<const std::uint8_t*>(apdu.data());
  // The status is the last two bytes, so a shorter answer is refused before anything indexes from
  // the end.
  if (api.transmit(card, proto, {p, apdu.size()}, response) != sc::SCARD_S_SUCCESS || response.size() < 2)
    throw std::runtime_error("transmit failed");
  std::string data(response.begin(), response.end() - 2);
  // 61 xx means that more data waits. Its second byte becomes the length asked for: an answer
  // ending in 61 20 leads to 00 C0 00 00 20. The command array copies that byte first, because
  // transmit then overwrites the response it came from.
  while (response[response.size() - 2] == 0x61) {
    const std::uint8_t get_response[] = {0x00, 0xC0, 0x00, 0x00, response[response.size() - 1]};
    if (api.transmit(card, proto, get_response, response) != sc::SCARD_S_SUCCESS || response.size() < 2)
      throw std::runtime_error("GET RESPONSE failed");
    data.append(response.begin(), response.end() - 2);
  }
  // Only the last status decides, as those before it were 61 xx. A refusal throws, so a failed
  // read cannot pass for a fast one.
  if (response[response.size() - 2] != 0x90) throw std::runtime_error("card refused");
  return data;
}

// Context, list, connect (first reader with the PIV name), SELECT, GET DATA of
// `tag`, disconnect, release: what the wallet does for one slot, bare.
std::string bare_read(std::uint32_t tag) {
  // A context of its own for each call, as a new PcscPivConnection is made for each iteration on
  // the measured side. Keeping one open between calls would make the yardstick too cheap.
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS)
    throw std::runtime_error("no context");
  std::vector<std::string> readers;
  api.list_readers(ctx, readers);
  std::string data;
  for (const auto& r : readers) {
    // The machine may have other readers. They are passed over by name, and a matching one that
    // cannot be connected is passed over as well.
    if (r.find(testing::kPivReaderName) == std::string::npos) continue;
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    if (api.connect(ctx, r, sc::SCARD_SHARE_SHARED, 2, card, proto) != sc::SCARD_S_SUCCESS) continue;
    // The active protocol reported by connect decides how transmit is called: 1 is T=0, and any
    // other value is taken as T=1.
    const sc::Protocol p = proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1;
    // GET DATA is answered by the selected application, so SELECT comes first. Its own answer is
    // dropped; exchange has already checked its status.
    exchange(api, card, p, select_apdu());
    data = exchange(api, card, p, get_data_apdu(tag));
    api.disconnect(card, sc::SCARD_LEAVE_CARD);
    break;
  }
  api.release_context(ctx);
  // Still empty when no reader matched or none could be connected, so a missing card is reported
  // here and not as an empty certificate.
  if (data.empty()) throw std::runtime_error("no reader with the card");
  return data;
}

// Divides the commands logged by the applet since `before` by the iterations. The log is shared by
// all runs on this peer, so `before` must be taken right ahead of the loop. GET RESPONSE commands
// count too: SELECT, GET DATA and two of those, all answered by the applet, make 4 per operation.
void transmits_counter(benchmark::State& state, CardPeer& p, std::size_t before) {
  state.counters["transmits_per_op"] =
      static_cast<double>(p.applet.received().size() - before) / static_cast<double>(state.iterations());
}

// --- connect plus one GET DATA ---

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The measured sequence and its bare counterpart alternate, each timed on its
// own, so load on the machine weighs on both alike: the benchmark's time is
// the measured one's; `bare_us` and `over_bare` are the yardstick and ratio.
void ratio_counters(benchmark::State& state, double measured_s, double bare_s) {
  // A total of 0.5 s over 100 iterations gives 5000 us. The ratio is taken from the two totals, so
  // one slow iteration weighs by its length. It is 0 when no bare time was collected.
  state.counters["bare_us"] = bare_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_bare"] = bare_s > 0 ? measured_s / bare_s : 0;
}

void BM_PivConnectGetCertificate(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  double measured_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    // The clock covers the connection's constructor and destructor as well, since the block ends
    // before the time is read. It also means that the connection is gone when the bare read
    // begins.
    auto start = Clock::now();
    {
      PcscPivConnection conn(testing::kPivReaderName);
      conn.connect();
      auto der = conn.get_certificate("9a");
      // An absent certificate ends the run, because a read that returned nothing would look faster
      // than the yardstick.
      if (!der) return state.SkipWithError("no certificate read");
      benchmark::DoNotOptimize(der->data());
      conn.disconnect();
    }
    const double one = seconds_since(start);
    // Only this part is reported as the iteration's time; the bare read below goes into the
    // counters alone.
    state.SetIterationTime(one);
    measured_s += one;
    start = Clock::now();
    benchmark::DoNotOptimize(bare_read(kSlotObjects[0]).data());
    bare_s += seconds_since(start);
  }
  ratio_counters(state, measured_s, bare_s);
}
// Manual time is required here: with the default clock the bare read in the same loop would be
// added to the measured sequence.
BENCHMARK(BM_PivConnectGetCertificate)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BareConnectSelectGetData(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  const std::size_t before = p->applet.received().size();
  for (auto _ : state) benchmark::DoNotOptimize(bare_read(kSlotObjects[0]).data());
  transmits_counter(state, *p, before);
}
BENCHMARK(BM_BareConnectSelectGetData)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- list_certificates ---

// OpenSSL's own parse of a DER certificate, freed at once.
void openssl_parse(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one and the string stays as it was.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) throw std::runtime_error("not a certificate");
  benchmark::DoNotOptimize(cert);
  X509_free(cert);
}

void BM_WalletListCertificates(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  // An empty virtual bus in place of real HID devices, so the listing depends on the smart card
  // alone. Declared before the wallet, which is given its address, so that it is destroyed later.
  platform::hid::VirtualHidBus bus;
  auto settings = std::make_shared<durer::Settings>();
  durer::HardwareWalletProvider wallet(settings, &bus);
  double measured_s = 0;
  double bare_s = 0;
  double parse_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const durer::WalletJson listed = wallet.list_certificates(testing::kPivReaderName);
    const double one = seconds_since(start);
    // Checked after the clock was read. A listing that missed a slot would have done less work
    // than the four bare reads beside it.
    if (listed.size() != 4) return state.SkipWithError("expected four certificates");
    benchmark::DoNotOptimize(listed);
    state.SetIterationTime(one);
    measured_s += one;
    start = Clock::now();
    for (std::uint32_t tag : kSlotObjects) benchmark::DoNotOptimize(bare_read(tag).data());
    bare_s += seconds_since(start);
    start = Clock::now();
    // Timed apart from the bare reads, so that the card traffic and the parsing can be put into
    // the ratio separately.
    for (std::uint32_t tag : kSlotObjects) openssl_parse(p->ders[tag]);
    parse_s += seconds_since(start);
  }
  ratio_counters(state, measured_s, bare_s);
  // The yardstick with OpenSSL's own parse of the objects read.
  state.counters["over_bare_and_parse"] = measured_s / (bare_s + parse_s);
}
BENCHMARK(BM_WalletListCertificates)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_BareFourSlotReads(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  const std::size_t before = p->applet.received().size();
  for (auto _ : state) {
    // Four complete sequences, each with its own context, connection and SELECT, so
    // `transmits_per_op` is the sum over four slots.
    for (std::uint32_t tag : kSlotObjects) benchmark::DoNotOptimize(bare_read(tag).data());
  }
  transmits_counter(state, *p, before);
}
BENCHMARK(BM_BareFourSlotReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Breakdown: what read_certificate does per slot off the card (parse the DER,
// armour it, make the summary record), with no card at all.
void BM_CertificateSummaryOffCard(benchmark::State& state) {
  // One certificate for the whole run, made before the loop, so that neither key generation nor
  // signing is timed.
  const std::string der = certificate_der("offcard");
  for (auto _ : state) {
    const core::x509::Certificate cert = core::x509::from_der(der);
    durer::WalletJson info = durer::cert_summary::record(cert, "9a");
    info["certificate_pem"] = durer::cert_summary::trimmed(cert.pem());
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_CertificateSummaryOffCard)->Unit(benchmark::kMicrosecond);

// The same off-card work alternating with OpenSSL's own parse of the same
// certificate (`openssl_us`, `over_openssl`).
void BM_CertificateSummaryOverOpensslParse(benchmark::State& state) {
  const std::string der = certificate_der("offcard");
  double measured_s = 0;
  double openssl_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const core::x509::Certificate cert = core::x509::from_der(der);
    durer::WalletJson info = durer::cert_summary::record(cert, "9a");
    info["certificate_pem"] = durer::cert_summary::trimmed(cert.pem());
    benchmark::DoNotOptimize(info);
    // Taken before `start` is set again for OpenSSL's turn; the two parts must not overlap.
    const double one = seconds_since(start);
    start = Clock::now();
    openssl_parse(der);
    openssl_s += seconds_since(start);
    measured_s += one;
    state.SetIterationTime(one);
  }
  state.counters["openssl_us"] = openssl_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_openssl"] = measured_s / openssl_s;
}
BENCHMARK(BM_CertificateSummaryOverOpensslParse)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_CertificateParseOnly(benchmark::State& state) {
  const std::string der = certificate_der("offcard");
  for (auto _ : state) benchmark::DoNotOptimize(core::x509::from_der(der));
}
BENCHMARK(BM_CertificateParseOnly)->Unit(benchmark::kMicrosecond);

// --- certificate requests ---

// Signs as the card does: RSA pads the DigestInfo with PKCS#1 v1.5, EC signs
// the digest into a DER ECDSA-Sig-Value.
class SoftwareSigner final : public durer::PivSigner {
 public:
  // Takes its own key object, so RequestInputs keeps the one that the request builder reads the
  // public key from.
  explicit SoftwareSigner(core::pkey::Key key) : key_(std::move(key)) {}
  // The slot and the algorithm number are ignored; the type of the key decides the padding. No
  // digest is set on the context, so the message is signed as it arrives and has to be the
  // finished DigestInfo or digest.
  std::string sign(const std::string&, int, std::string_view message) override {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    std::string out;
    std::size_t len = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    // The chain stops at the first step that fails, a null context included. The first
    // EVP_PKEY_sign call only reports the largest possible size, `out` is grown to it by the comma
    // expression, and the second call writes the signature and sets the real length.
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                    (key_.type() != core::pkey::KeyType::kRsa ||
                     EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
                    EVP_PKEY_sign(ctx, nullptr, &len, m, message.size()) == 1 && (out.resize(len), true) &&
                    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, m, message.size()) == 1;
    // Freed before the check, so the throw does not leave the context behind.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("software sign failed");
    // A DER-encoded ECDSA signature varies in length. For P-256 the first call reports up to 72
    // bytes and the result is often 70 or 71, so the unused end must be cut off.
    out.resize(len);
    return out;
  }

 private:
  core::pkey::Key key_;
};

// Both request builders use this one password, so the two requests carry the same attribute.
const char* const kPassword = "challenge-1234";

// What both request builders start from, so that they are compared on the same key, subject and
// alternative names. The object owns all of it; the builders get plain pointers and must not
// outlive it.
struct RequestInputs {
  core::pkey::Key key;
  std::string algorithm;
  piv::NamePtr name{X509_NAME_new()};
  piv::GeneralNamesPtr names{GENERAL_NAMES_new()};

  explicit RequestInputs(bool rsa)
      : key(rsa ? core::pkey::generate_rsa(2048) : core::pkey::generate_ec("P-256")),
        algorithm(rsa ? "RSA2048" : "ECCP256") {
    piv::add_name_attribute(name.get(), "2.5.4.3", "alice");
    piv::add_name_attribute(name.get(), "2.5.4.10", "Talvenor Bench");
    piv::add_upn(names.get(), "alice@example.invalid");
    piv::add_email(names.get(), "alice@example.invalid");
  }
};

void BM_BuildCsrWithPivSoftwareSigner(benchmark::State& state) {
  // Argument 0 selects P-256 and 1 selects RSA-2048; the other request benchmarks read it the same
  // way.
  RequestInputs inputs(state.range(0) != 0);
  SoftwareSigner signer(inputs.key);
  const std::optional<std::string> password = kPassword;
  for (auto _ : state) {
    const std::string der =
        piv::build_csr_with_piv(signer, "9a", inputs.algorithm, inputs.key, inputs.name.get(), inputs.names.get(), password);
    benchmark::DoNotOptimize(der.data());
  }
}
BENCHMARK(BM_BuildCsrWithPivSoftwareSigner)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqDeleter>;

// Makes an unsigned request from the shared inputs. OpenSSL copies the name and takes its own
// reference to the key, so the inputs can serve again in the next iteration.
ReqPtr openssl_request(const RequestInputs& inputs) {
  ReqPtr req(X509_REQ_new());
  // Zero is the encoded value of version 1, the version that PKCS#10 defines.
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_subject_name(req.get(), inputs.name.get());
  X509_REQ_set_pubkey(req.get(), inputs.key.get());
  X509_REQ_add1_attr_by_NID(req.get(), NID_pkcs9_challengePassword, V_ASN1_PRINTABLESTRING,
                            reinterpret_cast<const unsigned char*>(kPassword),
                            static_cast<int>(std::strlen(kPassword)));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_add1_i2d(&exts, NID_subject_alt_name, inputs.names.get(), 0, X509V3_ADD_DEFAULT);
  X509_REQ_add_extensions(req.get(), exts);
  // The request has taken the extensions in encoded form, so the stack and its elements still
  // belong to this function and are freed here.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return req;
}

// Can be called again on the same request, as a new signature replaces the earlier one.
// BM_OpensslX509ReqSign relies on this and builds its request only once.
std::string sign_and_encode(X509_REQ* req, const core::pkey::Key& key) {
  if (X509_REQ_sign(req, key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_REQ_sign failed");
  // A null pointer makes i2d_X509_REQ allocate the buffer itself, so it has to go back through
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

void BM_OpensslX509ReqSign(benchmark::State& state) {
  RequestInputs inputs(state.range(0) != 0);
  ReqPtr req = openssl_request(inputs);
  for (auto _ : state) benchmark::DoNotOptimize(sign_and_encode(req.get(), inputs.key).data());
}
BENCHMARK(BM_OpensslX509ReqSign)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpensslBuildAndSignRequest(benchmark::State& state) {
  RequestInputs inputs(state.range(0) != 0);
  for (auto _ : state) {
    // Inside the loop, unlike in BM_OpensslX509ReqSign, so the difference between the two is the
    // cost of building the request.
    ReqPtr req = openssl_request(inputs);
    benchmark::DoNotOptimize(sign_and_encode(req.get(), inputs.key).data());
  }
}
BENCHMARK(BM_OpensslBuildAndSignRequest)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Breakdown: the SubjectPublicKeyInfo encoding both request builders make.
void BM_PublicKeyDer(benchmark::State& state) {
  RequestInputs inputs(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(core::pkey::public_der(inputs.key).data());
}
BENCHMARK(BM_PublicKeyDer)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --- card reset ---

// Resets the card as another program sharing the reader does.
bool reset_from_other_client() {
  // A context of its own makes this a separate client to pcscd. The handle held by the benchmark
  // is not told at once; it learns of the reset from a later call.
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) return false;
  std::vector<std::string> readers;
  api.list_readers(ctx, readers);
  bool done = false;
  for (const auto& r : readers) {
    if (r.find(testing::kPivReaderName) == std::string::npos) continue;
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    // Shared access, because the benchmark's connection stays open on the same card and exclusive
    // access would be refused.
    if (api.connect(ctx, r, sc::SCARD_SHARE_SHARED, 3, card, proto) == sc::SCARD_S_SUCCESS) {
      // The reset is made by the way of disconnecting, not by a command. `done` stays false when
      // no reader matched, none could be connected or this call failed.
      done = api.disconnect(card, sc::SCARD_RESET_CARD) == sc::SCARD_S_SUCCESS;
      break;
    }
  }
  api.release_context(ctx);
  return done;
}

// Counts the reset answers our handle meets, so a run that met none is refused.
class CountingPcsc final : public sc::SmartCardApi {
  using Status = sc::Status;

 public:
  // Raised in transmit alone. A reset that shows up in another call, such as status or
  // begin_transaction, is passed on without being counted.
  int resets = 0;
  Status establish_context(std::uint32_t scope, sc::Context& out) override { return real().establish_context(scope, out); }
  Status release_context(sc::Context ctx) override { return real().release_context(ctx); }
  Status cancel(sc::Context ctx) override { return real().cancel(ctx); }
  Status list_readers(sc::Context ctx, std::vector<std::string>& out) override { return real().list_readers(ctx, out); }
  Status get_status_change(sc::Context ctx, std::uint32_t t, std::span<sc::ReaderState> s) override {
    return real().get_status_change(ctx, t, s);
  }
  void wait_for_service(int fd) override { real().wait_for_service(fd); }
  std::optional<std::string> reader_parent_serial(sc::Context c, const std::string& r) override {
    return real().reader_parent_serial(c, r);
  }
  std::optional<std::string> reader_instance_id(sc::Context c, const std::string& r) override {
    return real().reader_instance_id(c, r);
  }
  Status connect(sc::Context ctx, const std::string& reader, std::uint32_t share, std::uint32_t protocols,
                 sc::CardHandle& card, std::uint32_t& active) override {
    return real().connect(ctx, reader, share, protocols, card, active);
  }
  Status transmit(sc::CardHandle card, sc::Protocol protocol, std::span<const std::uint8_t> command,
                  std::vector<std::uint8_t>& response) override {
    // The status goes back unchanged after counting, so the connection sees the reset and can
    // recover from it as it would without this wrapper.
    const Status s = real().transmit(card, protocol, command, response);
    if (s == piv::SCARD_W_RESET_CARD) ++resets;
    return s;
  }
  Status status(sc::CardHandle card, std::vector<std::uint8_t>& atr) override { return real().status(card, atr); }
  Status disconnect(sc::CardHandle card, std::uint32_t d) override { return real().disconnect(card, d); }
  Status reconnect(sc::CardHandle card, std::uint32_t share, std::uint32_t protocols, std::uint32_t init,
                   std::uint32_t& active) override {
    return real().reconnect(card, share, protocols, init, active);
  }
  Status begin_transaction(sc::CardHandle card) override { return real().begin_transaction(card); }
  Status end_transaction(sc::CardHandle card, std::uint32_t d) override { return real().end_transaction(card, d); }

 private:
  static sc::SmartCardApi& real() { return sc::system_smartcard(); }
};

void BM_WarmResetRecovered(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  // Declared before the connection, which is given a reference to it and so must be destroyed
  // first.
  CountingPcsc pcsc;
  PcscPivConnection conn(testing::kPivReaderName, pcsc);
  // Connected once for the whole run. The handle has to be open already when the other client
  // resets the card, or there would be nothing to recover.
  conn.connect();
  const std::string select = select_apdu();
  for (auto _ : state) {
    // The reset is made before the clock starts, so only the recovery and the SELECT are timed.
    if (!reset_from_other_client()) return state.SkipWithError("the other client could not reset the card");
    const auto start = Clock::now();
    const PcscPivConnection::Answer a = conn.transmit(select);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // Success is judged by the first status byte. A recovery that ended in a refusal would
    // otherwise count as a valid time.
    if (a.sw1 != 0x90) return state.SkipWithError("SELECT refused after the recovery");
  }
  // Exactly one reset per iteration: 6 for 6 iterations. Fewer means that some iteration timed a
  // plain SELECT, more that a recovery met a further reset; neither is comparable with
  // BM_PauseAndBareSelect.
  if (pcsc.resets != static_cast<int>(state.iterations())) return state.SkipWithError("not every iteration met a reset");
  state.counters["resets_met_per_op"] = static_cast<double>(pcsc.resets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WarmResetRecovered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_PauseAndBareSelect(benchmark::State& state) {
  CardPeer* p = peer();
  if (!p) return state.SkipWithError("pcscd, vpcd or mount rights are missing");
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  std::vector<std::string> readers;
  api.list_readers(ctx, readers);
  sc::CardHandle card = 0;
  std::uint32_t proto = 0;
  bool connected = false;
  for (const auto& r : readers) {
    if (r.find(testing::kPivReaderName) == std::string::npos) continue;
    // The connection is made outside the loop and kept, because the yardstick is one pause and one
    // round trip without any connecting.
    connected = api.connect(ctx, r, sc::SCARD_SHARE_SHARED, 2, card, proto) == sc::SCARD_S_SUCCESS;
    if (connected) break;
  }
  // With no card to use, the context is released before the early return, since nothing else would
  // do it.
  if (!connected) {
    api.release_context(ctx);
    return state.SkipWithError("no card in the reader");
  }
  const sc::Protocol pr = proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1;
  const std::string select = select_apdu();
  for (auto _ : state) {
    const auto start = Clock::now();
    // Inside the timed part on purpose: these 300 ms are the 0.3 s that the recovery is set
    // against, so what BM_WarmResetRecovered takes beyond this run is its own overhead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    benchmark::DoNotOptimize(exchange(api, card, pr, select).data());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The card is left as it is, without a reset, and the handle is given up before the context it
  // was opened in.
  api.disconnect(card, sc::SCARD_LEAVE_CARD);
  api.release_context(ctx);
}
BENCHMARK(BM_PauseAndBareSelect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace
