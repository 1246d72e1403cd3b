// The key-storage vault's backup parser against a bare walk of its elements
// in the same loop (same_run_ratio.h gives the ratio counter):
// _parse_cofferon_backup of a 64 KiB answer against a tlv_iter walk of the
// same bytes (bound 3x); a protocol-2 PIN token from a key on the virtual bus
// (zero latency) against the bare OpenSSL calls of the platform's side (one
// key generation and ECDH, the two HKDF keys, AES-256-CBC of the PIN hash and
// of the token) plus two bare clientPIN exchanges with the same key (bound
// 1.5x; the model's own side of the agreement is inside the path's exchanges);
// list_credentials of one key with 50 credentials under 5 RPs against the
// bare CTAP exchanges it needs on an opened device (key agreement, token,
// metadata, RPs, the credentials of each RP) (bound 1.3x); a 7.5 KB vault
// read from a key paced at one report per millisecond (paced_hid.h) against
// the reports it exchanged times 1 ms (goal 1.1x).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/paced_hid.h"
#include "bench/same_run_ratio.h"
#include "core/crypto.h"
#include "core/p256.h"
#include "core/clock_fake.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/ctap2_credman.h"
#include "devices/protocol/ctap2_pin.h"
#include "devices/protocol/fido_hid.h"
#include "durer/wallet/hardware_wallet.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/scoped_env.h"

namespace {

using talvenor::bench::same_run_ratio;

namespace hw = talvenor::durer::hw;

std::string tlv(char tag, std::string_view v) { return hw::tlv_pack(static_cast<unsigned char>(tag), v); }

// Metadata, then passkey records up to just under 64 KiB, then 90 00.
std::string backup_answer() {
  std::string out = tlv('m', std::string(32, '\x11')) + tlv('c', std::string("\x00\x07", 2)) +
                    tlv('s', "SN-0001-4471") + tlv('r', "\x00");
  const std::string tail("\x90\x00", 2);
  for (int i = 0; i < 255; ++i) {
    std::string rec = tlv('i', std::string(1, static_cast<char>(i))) + tlv('C', std::string(160, static_cast<char>(i))) +
                      tlv('I', "user-" + std::to_string(i)) + tlv('N', "person" + std::to_string(i) + "@example.invalid") +
                      tlv('D', "Person Number " + std::to_string(i)) + tlv('O', "") +
                      tlv('R', "rp" + std::to_string(i % 5) + ".example.invalid");
    if (out.size() + rec.size() + tail.size() > 65536) break;
    out += rec;
  }
  return out + tail;
}

void BM_ParseBackupAgainstTlvWalk(benchmark::State& state) {
  const std::string raw = backup_answer();
  const hw::CofferonDataset d = hw::parse_cofferon_backup(raw);
  if (!d.metadata || !d.metadata->complete || d.credentials.empty()) {
    state.SkipWithError("the answer did not parse as a complete backup");
    return;
  }
  const std::string_view body(raw.data(), raw.size() - 2);
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(hw::parse_cofferon_backup(raw)); },
      [&] {
        std::size_t n = 0;
        for (const auto& e : hw::tlv_iter(body)) n += e.value.size() + e.tag;
        benchmark::DoNotOptimize(n);
      });
  state.counters["answer_bytes"] = static_cast<double>(raw.size());
  state.counters["credentials"] = static_cast<double>(d.credentials.size());
}
BENCHMARK(BM_ParseBackupAgainstTlvWalk)->Unit(benchmark::kMicrosecond);

// AES-256-CBC without padding over `in`, as protocol 2 does.
std::string aes256_cbc(bool encrypt, const std::string& key, const std::string& iv, const std::string& in) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void BM_ProtocolTwoPinTokenAgainstBareCalls(benchmark::State& state) {
  namespace dv = talvenor::devices;
  namespace cbor = talvenor::core::cbor;
  talvenor::platform::hid::VirtualHidBus bus;
  talvenor::testing::Ctap2Authenticator::Options o;
  o.hid.product_name = std::string("Talvenor Key");
  o.options.emplace_back("clientPin", true);
  o.options.emplace_back("pinUvAuthToken", true);
  o.pin_uv_protocols = {cbor::Value(2)};
  o.pin = "1234";
  o.pin_retries = 1000000;
  talvenor::testing::Ctap2Authenticator key(bus, o);
  auto device = dv::fido_hid::open_device(bus, key.path());
  dv::Ctap2 ctap(*device, dv::Ctap2Mode::checked);
  dv::ClientPin pin(ctap);
  if (pin.protocol()->version() != 2 || pin.get_pin_token("1234", dv::ClientPin::CREDENTIAL_MGMT).size() != 32) {
    state.SkipWithError("no protocol-2 token");
    device->close();
    return;
  }
  const auto peer = talvenor::core::p256::load_point(talvenor::core::p256::point(talvenor::core::p256::generate()));
  const std::string iv(16, '\x01'), hash(16, '\x02'), token_ct(32, '\x03');
  const std::vector<std::uint8_t> salt(32, 0);
  const std::string hmac_info = "CTAP2 HMAC key", aes_info = "CTAP2 AES key";
  const auto bytes = [](const std::string& t) {
    return talvenor::core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  same_run_ratio(
      state, 1.5, [&] { benchmark::DoNotOptimize(pin.get_pin_token("1234", dv::ClientPin::CREDENTIAL_MGMT)); },
      [&] {
        const auto eph = talvenor::core::p256::generate();
        benchmark::DoNotOptimize(talvenor::core::p256::point(eph));
        const auto z = talvenor::core::p256::ecdh(eph, peer);
        const auto zs = talvenor::core::crypto::sha256(z);
        const auto hmac_key = talvenor::core::crypto::hkdf_sha256(zs, salt, bytes(hmac_info), 32);
        const auto aes_key = talvenor::core::crypto::hkdf_sha256(zs, salt, bytes(aes_info), 32);
        benchmark::DoNotOptimize(hmac_key);
        const std::string k(aes_key.begin(), aes_key.end());
        benchmark::DoNotOptimize(aes256_cbc(true, k, iv, hash));
        benchmark::DoNotOptimize(aes256_cbc(false, k, iv, token_ct));
        for (int i = 0; i < 2; ++i)
          benchmark::DoNotOptimize(dv::pin_detail::send_client_pin(ctap, 2, dv::client_pin::GET_PIN_RETRIES));
      });
  device->close();
}
BENCHMARK(BM_ProtocolTwoPinTokenAgainstBareCalls)->Unit(benchmark::kMicrosecond);

void BM_ListFiftyCredentialsAgainstBareExchanges(benchmark::State& state) {
  namespace dv = talvenor::devices;
  namespace cbor = talvenor::core::cbor;
  talvenor::platform::hid::VirtualHidBus bus;
  talvenor::testing::Ctap2Authenticator::Options o;
  o.hid.serial_number = "A";
  o.hid.product_name = std::string("Talvenor Key");
  o.options.emplace_back("clientPin", true);
  o.options.emplace_back("credMgmt", true);
  o.options.emplace_back("pinUvAuthToken", true);
  o.pin_uv_protocols = {cbor::Value(2), cbor::Value(1)};
  o.pin = "1234";
  o.pin_retries = 1000000;
  talvenor::testing::Ctap2Authenticator key(bus, o);
  for (int rp = 0; rp < 5; ++rp)
    for (int c = 0; c < 10; ++c)
      key.add_credential("rp" + std::to_string(rp) + ".invalid", "uid-" + std::to_string(rp * 10 + c),
                         "user" + std::to_string(c), "cred-" + std::to_string(rp * 10 + c));
  talvenor::testing::ScopedEnv env{"DURER_HARDWARE_PIN", std::nullopt};
  auto settings = std::make_shared<talvenor::durer::Settings>();
  settings->hardware_wallet_pin = "1234";
  talvenor::core::FakeClock clock;
  clock.set_now(talvenor::core::Clock::WallTime(std::chrono::seconds(1700000000)));
  talvenor::durer::HardwareWalletProvider wallet(settings, &bus, {}, clock);
  if (wallet.list_credentials().size() != 50) {
    state.SkipWithError("the wallet did not list the 50 credentials");
    return;
  }
  std::size_t bare_listed = 0;
  same_run_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(wallet.list_credentials()); },
      [&] {
        auto device = dv::fido_hid::open_device(bus, key.path());
        {
          dv::Ctap2 ctap(*device, dv::Ctap2Mode::checked);
          dv::ClientPin pin(ctap);
          dv::CredentialManagement cm(ctap, pin.protocol(), pin.get_pin_token("1234", dv::ClientPin::CREDENTIAL_MGMT));
          benchmark::DoNotOptimize(cm.get_metadata());
          bare_listed = 0;
          for (const auto& rp : cm.enumerate_rps()) {
            for (const auto& [k, v] : rp) {
              if (k.as_int64() == 4) bare_listed += cm.enumerate_creds(*v.as_bytes()).size();
            }
          }
        }
        device->close();
      });
  if (bare_listed != 50) state.SkipWithError("the bare exchanges did not find the 50 credentials");
}
BENCHMARK(BM_ListFiftyCredentialsAgainstBareExchanges)->Unit(benchmark::kMicrosecond);

void BM_VaultReadAtOneReportPerMs(benchmark::State& state) {
  namespace dv = talvenor::devices;
  using Clock = std::chrono::steady_clock;
  talvenor::platform::hid::VirtualHidBus bus;
  talvenor::testing::Ctap2Authenticator::Options o;
  o.hid.product_name = std::string("Cofferon");
  o.hid.serial_number = std::string("CF-1");
  talvenor::testing::Ctap2Authenticator::Vault vault;
  vault.enabled = true;
  talvenor::testing::Ctap2Authenticator key(bus, o);
  // Records of about 100 bytes until the backup reaches 7.5 KB.
  for (int i = 0; i < 255 && key.vault_record().size() < 7500; ++i) {
    vault.credentials.push_back({static_cast<std::uint8_t>(i), "cred-" + std::to_string(i), "user-" + std::to_string(i),
                                 std::string(60, static_cast<char>('a' + i % 26)), "", "", "rp.invalid"});
    key.set_vault(vault);
  }
  const std::size_t record_bytes = key.vault_record().size();
  talvenor::bench::PacedHidBackend paced(bus, std::chrono::milliseconds(1));
  talvenor::durer::HardwareWalletProvider wallet(std::make_shared<talvenor::durer::Settings>(), &paced);
  auto device = dv::fido_hid::open_device(paced, key.path());
  dv::Ctap2 ctap(*device, dv::Ctap2Mode::checked);
  if (wallet.cofferon_backup(ctap).credentials.size() != vault.credentials.size()) {
    state.SkipWithError("the vault read did not give every credential");
    device->close();
    return;
  }
  Clock::duration in_path{};
  std::uint64_t reports = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    paced.reset_count();
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(wallet.cofferon_backup(ctap));
    in_path += Clock::now() - t0;
    reports += paced.reports();
    ++calls;
  }
  device->close();
  if (calls == 0 || reports == 0) return;
  talvenor::bench::report_ratio(state, in_path, paced.period() * static_cast<std::int64_t>(reports),
                                static_cast<double>(calls), 1.1);
  state.counters["reports_per_call"] = static_cast<double>(reports) / static_cast<double>(calls);
  state.counters["record_bytes"] = static_cast<double>(record_bytes);
}
BENCHMARK(BM_VaultReadAtOneReportPerMs)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
