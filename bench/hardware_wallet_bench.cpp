// The wallet layer's reply parsing against the bare decoder in the same loop
// (same_run_ratio.h gives the ratio counter): parse_get_info_response of a
// 20-member getInfo reply against core::cbor::decode of the same bytes
// (bound 2x); list_devices over four keys on the virtual bus against a bare
// fido_hid::list_descriptors of the same bus (bound 1.2x), no device opened;
// get_assertion over two zero-latency keys against the bare exchanges it
// makes (per key INIT, getInfo and 0xC9, then getInfo and getAssertion on the
// first) (bound 1.3x); the client data written and hashed against a bare
// SHA-256 of the same bytes (bound 3x); get_assertion over one key paced at
// one report per millisecond (paced_hid.h), against the reports it exchanged
// times 1 ms (goal 1.1x).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/paced_hid.h"
#include "bench/same_run_ratio.h"
#include "core/cbor.h"
#include "core/crypto.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/ctap2_replies.h"
#include "devices/protocol/fido_hid.h"
#include "durer/wallet/hardware_wallet.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctap2_authenticator.h"

namespace {

using talvenor::bench::same_run_ratio;

namespace cbor = talvenor::core::cbor;
using cbor::Value;

// Builds fixed inputs, a CBOR reply and simulated keys on a virtual HID bus, and times
// wallet-layer calls against the lower-level work beneath them. Four benchmarks pass
// same_run_ratio a bound and two lambdas, the wallet or parser path first and its bare counterpart
// second, with the fixtures made outside both. The last one runs its own loop, because its
// baseline is computed from counted reports instead of being timed. Where a bad fixture could make
// a failing call look fast, the path is tried once first and the benchmark stops if the result is
// not as expected.
Value texts(std::initializer_list<const char*> items) {
  cbor::Array a;
  for (const char* t : items) a.emplace_back(t);
  return Value(std::move(a));
}

// A getInfo reply with every member of 0x01 to 0x14, as a recent key sends it.
std::string twenty_member_reply() {
  // The names are not inserted in CTAP2 canonical order, which puts shorter keys first: alwaysUv,
  // with eight characters, comes last. Ordering is left to encode_canonical at the end.
  cbor::Map options;
  for (const char* o : {"rk", "up", "uv", "plat", "clientPin", "credMgmt", "largeBlobs", "pinUvAuthToken", "setMinPINLength",
                        "makeCredUvNotRqd", "alwaysUv"})
    options.emplace_back(Value(o), Value(true));
  cbor::Array algorithms;
  for (int alg : {-7, -8, -35, -257}) {
    cbor::Map m;
    m.emplace_back(Value("alg"), Value(alg));
    m.emplace_back(Value("type"), Value("public-key"));
    algorithms.emplace_back(std::move(m));
  }
  cbor::Map certifications;
  certifications.emplace_back(Value("FIDO"), Value(2));
  certifications.emplace_back(Value("FIPS-CMVP-2"), Value(2));
  cbor::Array protocols;
  protocols.emplace_back(2);
  protocols.emplace_back(1);
  cbor::Map m;
  m.emplace_back(Value(1), texts({"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}));
  m.emplace_back(Value(2), texts({"credProtect", "hmac-secret", "largeBlobKey", "credBlob", "minPinLength"}));
  // A byte string, not text; 16 bytes is the length of an AAGUID.
  m.emplace_back(Value(3), Value::bytes(std::string(16, '\x5a')));
  m.emplace_back(Value(4), Value(std::move(options)));
  m.emplace_back(Value(5), Value(1200));
  m.emplace_back(Value(6), Value(std::move(protocols)));
  m.emplace_back(Value(7), Value(8));
  m.emplace_back(Value(8), Value(128));
  m.emplace_back(Value(9), texts({"usb", "nfc"}));
  m.emplace_back(Value(10), Value(std::move(algorithms)));
  m.emplace_back(Value(11), Value(1024));
  m.emplace_back(Value(12), Value(false));
  m.emplace_back(Value(13), Value(4));
  m.emplace_back(Value(14), Value(328965));
  m.emplace_back(Value(15), Value(32));
  m.emplace_back(Value(16), Value(1));
  m.emplace_back(Value(17), Value(3));
  m.emplace_back(Value(18), Value(2));
  m.emplace_back(Value(19), Value(std::move(certifications)));
  m.emplace_back(Value(20), Value(25));
  return cbor::encode_canonical(Value(std::move(m)));
}

void BM_ParseGetInfoAgainstDecode(benchmark::State& state) {
  const std::string reply = twenty_member_reply();
  const auto info = talvenor::devices::parse_get_info_response(reply);
  // CTAP 2.1 numbers these members 0x14 and 0x0E, so finding both shows that parsing reached the
  // end of the map. Without this check a parser that gave up early would score a better ratio.
  if (!info.remaining_disc_creds || !info.firmware_version) {
    state.SkipWithError("the reply's later members were not read");
    return;
  }
  // Both sides start from identical bytes, so a ratio of 2.0 means that filling the info structure
  // costs as much again as the decode itself.
  same_run_ratio(
      state, 2.0, [&] { benchmark::DoNotOptimize(talvenor::devices::parse_get_info_response(reply)); },
      [&] { benchmark::DoNotOptimize(cbor::decode(reply)); }, 16);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ParseGetInfoAgainstDecode);

void BM_ListDevicesAgainstBareDescriptors(benchmark::State& state) {
  talvenor::platform::hid::VirtualHidBus bus;
  // Declared after the bus and before the provider: destruction runs in reverse, so the provider
  // goes first, then the keys, and the bus they were built on goes last.
  std::vector<std::unique_ptr<talvenor::testing::Ctap2Authenticator>> keys;
  for (int i = 0; i < 4; ++i) {
    talvenor::testing::Ctap2Authenticator::Options o;
    // Both serials differ per key (KEY0 and key0, KEY1 and key1, and so on), so no two of the four
    // share an identity.
    o.hid.serial_number = "KEY" + std::to_string(i);
    o.hid.product_name = std::string("Talvenor Key");
    o.vendor_serial = "key" + std::to_string(i);
    keys.push_back(std::make_unique<talvenor::testing::Ctap2Authenticator>(bus, o));
  }
  talvenor::durer::HardwareWalletProvider provider(std::make_shared<talvenor::durer::Settings>(), &bus);
  if (provider.list_devices().size() != 4) {
    state.SkipWithError("the provider did not list the four keys");
    return;
  }
  same_run_ratio(
      state, 1.2, [&] { benchmark::DoNotOptimize(provider.list_devices()); },
      [&] { benchmark::DoNotOptimize(talvenor::devices::fido_hid::list_descriptors(bus)); });
  // Comparing with plain enumeration is fair only if listing sends nothing to a key. The request
  // logs are not cleared in between, so this covers the trial call as well as the timed ones.
  for (const auto& k : keys) {
    if (!k->hid().requests().empty()) state.SkipWithError("a key was opened by the listing");
  }
}
BENCHMARK(BM_ListDevicesAgainstBareDescriptors)->Unit(benchmark::kMicrosecond);

void BM_GetAssertionOverTwoKeysAgainstBareExchanges(benchmark::State& state) {
  namespace dv = talvenor::devices;
  talvenor::platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<talvenor::testing::Ctap2Authenticator>> keys;
  for (int i = 0; i < 2; ++i) {
    talvenor::testing::Ctap2Authenticator::Options o;
    o.hid.serial_number = "S" + std::to_string(i);
    o.hid.product_name = std::string("Talvenor Key");
    o.vendor_serial = "S" + std::to_string(i);
    keys.push_back(std::make_unique<talvenor::testing::Ctap2Authenticator>(bus, o));
    // Both keys hold a credential for the same relying party, so the first one can answer and the
    // bare side can send its request there too.
    keys.back()->add_credential("example.invalid", "user-" + std::to_string(i), "alice");
  }
  talvenor::durer::HardwareWalletProvider p(std::make_shared<talvenor::durer::Settings>(), &bus);
  const std::string challenge = "Y2hhbGxlbmdl";
  // A result of another size is treated as a failed assertion, which would otherwise be timed as
  // if it were the full exchange.
  if (p.get_assertion("example.invalid", challenge, std::nullopt).size() != 5) {
    state.SkipWithError("no assertion");
    return;
  }
  // Built and hashed once, outside the loop. The bare side only sends the finished hash, so the
  // wallet's own client data work counts towards its surplus.
  const std::string client_data = talvenor::durer::hw::assertion_client_data("example.invalid", challenge);
  const auto hash = talvenor::core::crypto::sha256(
      talvenor::core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size()));
  const std::string cdh(hash.begin(), hash.end());
  same_run_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(p.get_assertion("example.invalid", challenge, std::nullopt)); },
      [&] {
        // Keeps both devices open until the end, as the first is used again after the loop.
        // Growing the vector moves the pointers, not the devices, so references to a device stay
        // valid.
        std::vector<std::unique_ptr<dv::fido_hid::CtapHidDevice>> opened;
        for (const auto& k : keys) {
          opened.push_back(dv::fido_hid::open_device(bus, k->path()));
          dv::Ctap2 ctap(*opened.back());
          // With the INIT made on opening, each key takes three exchanges, six for the two; the
          // block below adds two more, eight in all. This list has to follow the wallet's
          // sequence: if get_assertion gains or drops an exchange, the ratio stops measuring
          // overhead alone.
          benchmark::DoNotOptimize(ctap.send_cbor(0x04));
          benchmark::DoNotOptimize(ctap.send_cbor(0xC9));
        }
        {
          dv::Ctap2 first(*opened.front());
          benchmark::DoNotOptimize(first.send_cbor(0x04));
          benchmark::DoNotOptimize(first.get_assertion("example.invalid", cdh));
        }
        // Closing is inside the timed lambda, and comes after the block above so that no Ctap2
        // object outlives the open device it refers to.
        for (auto& d : opened) d->close();
      });
}
BENCHMARK(BM_GetAssertionOverTwoKeysAgainstBareExchanges)->Unit(benchmark::kMicrosecond);

void BM_ClientDataAgainstBareSha256(benchmark::State& state) {
  // 43 characters is the length of 32 bytes in unpadded base64url.
  const std::string challenge(43, 'c');
  const std::string client_data = talvenor::durer::hw::assertion_client_data("example.invalid", challenge);
  // Points into client_data, which must therefore stay alive and unchanged while the loop runs.
  const talvenor::core::crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(client_data.data()),
                                               client_data.size());
  same_run_ratio(
      state, 3.0,
      [&] {
        // Rebuilt on each call, so this side pays for writing and hashing. The bound of 3.0 leaves
        // the writing about twice the cost of one hash.
        const std::string d = talvenor::durer::hw::assertion_client_data("example.invalid", challenge);
        benchmark::DoNotOptimize(talvenor::core::crypto::sha256(
            talvenor::core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
      },
      [&] { benchmark::DoNotOptimize(talvenor::core::crypto::sha256(bytes)); }, 16);
}
BENCHMARK(BM_ClientDataAgainstBareSha256);

void BM_GetAssertionAtOneReportPerMs(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  talvenor::platform::hid::VirtualHidBus bus;
  talvenor::testing::Ctap2Authenticator::Options o;
  o.hid.serial_number = "S0";
  o.hid.product_name = std::string("Talvenor Key");
  o.vendor_serial = "S0";
  talvenor::testing::Ctap2Authenticator key(bus, o);
  key.add_credential("example.invalid", "user-0", "alice");
  // The provider is given this wrapper instead of the bus, so its reports are both delayed and
  // counted.
  talvenor::bench::PacedHidBackend paced(bus, std::chrono::milliseconds(1));
  talvenor::durer::HardwareWalletProvider p(std::make_shared<talvenor::durer::Settings>(), &paced);
  const std::string challenge = "Y2hhbGxlbmdl";
  if (p.get_assertion("example.invalid", challenge, std::nullopt).size() != 5) {
    state.SkipWithError("no assertion");
    return;
  }
  Clock::duration in_path{};
  std::uint64_t reports = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    // Clears the reports of the trial call or the previous iteration, and does so before the clock
    // starts, so time and count cover the same single call.
    paced.reset_count();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(p.get_assertion("example.invalid", challenge, std::nullopt));
    in_path += Clock::now() - t0;
    reports += paced.reports();
    ++calls;
  }
  // Both values are divisors further on: calls in reports_per_call, and reports through the ideal
  // time.
  if (calls == 0 || reports == 0) return;
  // The ideal is one period per report, summed over the calls. For example, 30 calls of 20 reports
  // each give 600 ms, and 660 ms measured would sit exactly at the 1.1 goal.
  talvenor::bench::report_ratio(state, in_path, paced.period() * static_cast<std::int64_t>(reports),
                                static_cast<double>(calls), 1.1);
  state.counters["reports_per_call"] = static_cast<double>(reports) / static_cast<double>(calls);
}
// The iteration count is fixed because pacing sets the duration: each call waits about a
// millisecond per report, however fast the host is.
BENCHMARK(BM_GetAssertionAtOneReportPerMs)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
