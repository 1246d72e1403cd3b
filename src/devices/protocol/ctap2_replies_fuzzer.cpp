// Any bytes through the three CTAP2 reply parsers: only value errors and the
// CBOR decoder's errors may come out, and a parsed record keeps its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/ctap2_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const devices::Info info = devices::parse_get_info_response(bytes);
    if (info.raw != bytes) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const core::cbor::DecodeError&) {
  }
  try {
    const devices::AuthenticatorData ad = devices::parse_authenticator_data(bytes);
    if (ad.raw != bytes || ad.credential_data.has_value() != ad.is_attested()) std::abort();
    if (ad.extensions && !ad.has_extension_data()) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const core::cbor::DecodeError&) {
  }
  try {
    const auto [record, rest] = devices::parse_attested_credential_data(bytes);
    if (record.aaguid.size() != 16 || rest.size() > size) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const core::cbor::DecodeError&) {
  }
  return 0;
}
