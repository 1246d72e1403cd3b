// A DER list: the plan never removes the served certificate, lists each
// stale thumbprint once and only adds a local-agent certificate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/machine/qcm_cert_trust.h"

using namespace talvenor::cloud::qcm_cert_trust;

// Layout: entries of a 2-byte length and their bytes; the first is the
// served certificate, the others the store.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> ders;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::size_t len = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    const std::size_t n = len < size - pos ? len : size - pos;
    ders.emplace_back(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
  }
  if (ders.empty()) return 0;
  const std::string served = ders.front();
  const std::vector<std::string> store(ders.begin() + 1, ders.end());
  const TrustPlan plan = plan_root_sync(served, store);
  const std::string served_tp = thumbprint(served);
  if (std::find(plan.remove.begin(), plan.remove.end(), served_tp) != plan.remove.end()) std::abort();
  auto sorted = plan.remove;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) std::abort();
  if (plan.add && (*plan.add != served || !is_qcm_localhost_cert(served))) std::abort();
  for (const auto& der : store) (void)is_qcm_localhost_cert(der);
  if (plan_root_sync(std::nullopt, store) != TrustPlan{}) std::abort();
  return 0;
}
