// Bytes as the certificates of a scripted store: predicates, rank, both
// scans, the chain walk and the diagnostics report take any certificate,
// parsed or not, without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/machine/cert_store.h"
#include "core/clock_fake.h"
#include "platform/machine_cert_store_fake.h"

using namespace talvenor::cloud::cert_store;
namespace mcs = talvenor::platform::machine_cert_store;

// Layout: entries of one byte naming the store (mod 3: My, CA, Root), a
// 2-byte length and the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> my, ca, root;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const int where = data[pos] % 3;
    const std::size_t len = (static_cast<std::size_t>(data[pos + 1]) << 8 | data[pos + 2]) % 4096;
    pos += 3;
    const std::size_t n = len < size - pos ? len : size - pos;
    std::string entry(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    (where == 0 ? my : where == 1 ? ca : root).push_back(std::move(entry));
  }
  mcs::FakeBackend fake;
  fake.set_store("My", my);
  fake.set_store("CA", ca);
  fake.set_store("Root", root);
  talvenor::core::FakeClock clock;
  Module::Deps deps;
  deps.backend = &fake;
  deps.clock = &clock;
  deps.hostname = [] { return std::string("ws17"); };
  Module m(deps);
  std::size_t walked = 0;
  for (const auto& der : my) {
    const auto cert = _parse_cert(der);
    if (!cert) continue;
    const std::string cn = _cert_cn(*cert);
    (void)_cert_has_client_auth_eku(*cert);
    (void)_cert_is_currently_valid(*cert, 1767225600);
    (void)_cert_rank(cn, std::string("ws17"), cert->not_after());
    (void)_key_algo(*cert);
    if (walked++ >= 3) continue;  // a few walks per input keep the runs fast
    const auto chain = m._walk_issuer_chain(der, nullptr);
    if (chain.empty() || chain.size() > 11 || chain.front() != der) std::abort();
  }
  if (_sha256_hex(my.empty() ? std::string() : my.front()).size() != 64) std::abort();
  // No store holds a key: nothing is selected or listed.
  if (m.find_adcs_client_auth_cert(1767225600) != nullptr) std::abort();
  if (!m.list_adcs_client_auth_certs(1767225600)->empty()) std::abort();
  const auto report = m.inspect_adcs_certs();
  if (report["total_certs"] != my.size() || report["candidates"].size() > my.size()) std::abort();
  return 0;
}
