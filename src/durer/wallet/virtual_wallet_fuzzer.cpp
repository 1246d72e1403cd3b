// libFuzzer target: the software wallet's outside inputs. Bytes as a
// certificate PEM (only the parser's refusal may come back), JSON values
// through the CBOR writer (type and range errors only) and JSON of any kind
// as the passkey options (std::invalid_argument only).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/x509.h"
#include "durer/wallet/virtual_wallet.h"

namespace {

using talvenor::durer::WalletJson;

WalletJson parse(const std::string& text) {
  return WalletJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static VirtualWalletProvider* wallet = [] {
    auto* w = new VirtualWalletProvider;
    w->generate_key(virtual_wallet::DEVICE_ID, "9a", "EC");
    return w;
  }();
  switch (data[0] % 5) {
    case 0:
      try {
        wallet->import_certificate(virtual_wallet::DEVICE_ID, "9a", input);
      } catch (const std::invalid_argument&) {
      } catch (const talvenor::core::x509::X509Error&) {
        // A certificate that parses but whose key or extensions do not decode.
      }
      break;
    case 1: {
      const WalletJson value = parse(input);
      if (value.is_discarded()) return 0;
      try {
        const std::string out = virtual_wallet::encode_cbor(value);
        if (out.empty()) std::abort();
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      break;
    }
    default: {
      const WalletJson value = parse(input);
      if (value.is_discarded()) return 0;
      try {
        if (data[0] % 5 == 2) {
          MakeCredentialOptions o;
          o.authenticator_selection = value;
          o.exclude_credentials = value;
          wallet->make_credential("fuzz.example", "u", "u", "c", value, o);
          // Keep the store small.
          const WalletJson all = wallet->list_credentials();
          if (all.size() > 8) wallet->delete_credential(all.back()["id"].get<std::string>());
        } else if (data[0] % 5 == 3) {
          wallet->get_assertion("example.com", "c", value);
        } else {
          wallet->create_csr(virtual_wallet::DEVICE_ID, "9a", value, value);
        }
      } catch (const std::invalid_argument&) {
      } catch (const std::runtime_error& e) {
        // The slot holds a key: no runtime failure is expected.
        (void)e;
        std::abort();
      }
      break;
    }
  }
  return 0;
}
