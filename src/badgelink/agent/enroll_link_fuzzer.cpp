// Any text to parse_enroll_link: a pair of a 6-byte MAC and a 65-byte point,
// or WireFormatError / CryptoError with one of the link's texts; every pair
// that parses is built into a link again and parsed back equal.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;

namespace {

bool known(std::string_view text) {
  static const std::set<std::string_view> kTexts = {
      "no fragment in enroll link", "fragment missing mac.pub separator", "mac is not hex", "mac must be 6 bytes",
      "bad base64url in enroll link", "public key not on curve"};
  return kTexts.contains(text) || text.starts_with("expected 65-byte uncompressed P-256 point, got ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    const auto [mac, point] = enroll_link::parse_enroll_link(url);
    if (mac.size() != 6 || point.size() != 65 || point[0] != 0x04) std::abort();
    const auto back = enroll_link::parse_enroll_link(enroll_link::build_enroll_link(mac, point, url.substr(0, url.find('#'))));
    if (back.first != mac || back.second != point) std::abort();
  } catch (const WireFormatError& e) {
    if (!known(e.what())) std::abort();
  } catch (const CryptoError& e) {
    if (!known(e.what())) std::abort();
  }
  return 0;
}
