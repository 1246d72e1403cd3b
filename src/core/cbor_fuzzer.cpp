// libFuzzer target: CBOR decoding never crashes and stays within its bounds, and
// whatever it accepts encodes and decodes back to the same value, in both orders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/cbor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::core;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const cbor::DecodeOptions options{.max_depth = 16, .max_length = 64 * 1024};
  cbor::Value value;
  std::size_t used = 0;
  try {
    auto r = cbor::decode_prefix(input, options);
    value = std::move(r.first);
    used = r.second;
  } catch (const cbor::DecodeError& e) {
    if (e.offset() > size || std::string_view(e.what()).empty()) std::abort();
    return 0;
  }
  if (used == 0 || used > size) std::abort();

  // Definite lengths may take a byte more than an indefinite container did.
  const cbor::DecodeOptions again{.max_depth = 16, .max_length = 2 * options.max_length};
  const std::string plain = cbor::encode(value);
  try {
    if (!(cbor::decode(plain, again) == value)) std::abort();
    const std::string canonical = cbor::encode_canonical(value);
    const cbor::Value sorted = cbor::decode(canonical, again);
    // Canonical bytes are a fixed point.
    if (cbor::encode(sorted) != canonical || cbor::encode_canonical(sorted) != canonical) std::abort();
  } catch (const cbor::DecodeError&) {
    std::abort();
  }
  (void)cbor::diagnostic(value);
  return 0;
}
