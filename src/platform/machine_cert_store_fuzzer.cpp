// Bytes as one store file: the reader keeps only blocks that are whole DER
// certificates, whatever the file holds.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/machine_cert_store.h"

using namespace talvenor::platform::machine_cert_store;

// Layout: the first byte picks the file name's suffix, the rest is the file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const NAMES[] = {"a.crt", "a.pem", "a.der", "a.txt"};
  if (size == 0) return 0;
  const std::string name = NAMES[data[0] % 4];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto ders = read_store_file(name, bytes);
  if (name == "a.txt" && !ders.empty()) std::abort();
  if (name == "a.der" && ders.size() > 1) std::abort();
  for (const auto& der : ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr) std::abort();
    X509_free(x);
  }
  return 0;
}
