// libFuzzer target: text as an object id (only the not-found refusal may
// come back) and bytes as a certificate object's CKA_VALUE through the
// summary over the fake binding (only the certificate reader's error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/x509.h"
#include "durer/wallet/pkcs11_module_fake.h"
#include "durer/wallet/pkcs11_token.h"

namespace talvenor::durer::pkcs11_token {
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
}  // namespace talvenor::durer::pkcs11_token

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    try {
      Pkcs11TokenProvider::parse_id(input);
    } catch (const NotFoundError&) {
    }
    return 0;
  }
  auto fake = std::make_shared<pkcs11::testing::FakeBinding>();
  const CK_SLOT_ID slot = fake->add_token({"F1", "M", "X"});
  const CK_OBJECT_HANDLE cert = fake->add_object(
      slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_CERTIFICATE), pkcs11::bytes_attribute(CKA_VALUE, input)});
  Pkcs11TokenProvider provider(fake, "fuzz.so");
  Pkcs11TokenProvider::Session session(provider, "pkcs11-F1", false);
  try {
    const WalletJson info = provider.cert_info(session.handle(), cert);
    if (info.size() != 11) std::abort();
  } catch (const talvenor::core::x509::X509Error&) {
  }
  session.close();
  return 0;
}
