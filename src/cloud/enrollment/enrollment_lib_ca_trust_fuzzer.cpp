// Bytes split into DER chain entries and PEM roots: the chain check answers a
// match or one of its refusals, or raises X509Error for undecodable keys or
// extensions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cloud/enrollment/enrollment_lib_ca_trust.h"
#include "core/x509.h"

using namespace talvenor::cloud::enrollment_lib::ca_trust;

namespace {

bool known_reason(const std::string& r) {
  static const std::set<std::string> fixed = {"empty chain",
                                              "no trusted roots configured",
                                              "no valid trusted roots could be parsed",
                                              "leaf cert is not currently within its validity period",
                                              "chain does not anchor to a trusted root",
                                              "path-building depth exceeded",
                                              "trusted root is expired",
                                              "intermediate is not a CA cert (BasicConstraints)",
                                              "intermediate cert expired"};
  return fixed.count(r) != 0 || r.rfind("chain parse error: ", 0) == 0 ||
         r.rfind("leaf missing required EKU(s): [", 0) == 0;
}

}  // namespace

// Layout: one byte of chain-entry count, then each entry as a 2-byte length
// and its bytes; the rest are PEM roots separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  std::vector<std::string> chain;
  const std::size_t count = size > 0 ? data[pos++] % 8 : 0;
  for (std::size_t i = 0; i < count && pos + 2 <= size; ++i) {
    std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    chain.emplace_back(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  std::vector<std::string> roots;
  std::string cur;
  for (; pos < size; ++pos) {
    if (data[pos] == 0) {
      roots.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[pos]));
    }
  }
  if (!cur.empty()) roots.push_back(cur);
  try {
    const CAMatchResult r = verify_chain_against_trusted_roots(chain, roots, {.now = 1700000000});
    if (r.matched != r.matched_root_fingerprint.has_value() || r.matched == r.reason.has_value()) std::abort();
    if (r.reason && !known_reason(*r.reason)) std::abort();
  } catch (const talvenor::core::x509::X509Error&) {
  }
  return 0;
}
