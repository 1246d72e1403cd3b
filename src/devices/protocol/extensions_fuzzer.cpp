// libFuzzer target: both settings readers take any answer body (with either P1) without
// crashing or reading past its end; refusals are std::invalid_argument only; every
// decoded reading fingerprints to 64 hex digits, the same for equal readings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/protocol/extensions.h"

namespace {

using namespace talvenor::devices;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<DecodedSettings> decode_or_refuse(std::string_view body, std::int64_t p1) {
  try {
    return decode_settings_body(body, p1);
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // a refused body is a valid outcome
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const SettingsView view = parse_settings_body(in);
    check(view.version == data[0]);
  } catch (const std::invalid_argument&) {
    check(size == 0);
  }

  const auto values = decode_or_refuse(in, SETTINGS_P1_VALUES);
  const auto policy = decode_or_refuse(in, SETTINGS_P1_POLICY);
  for (const auto* r : {&values, &policy}) {
    if (!*r) continue;
    check((*r)->unknown_ids.size() <= 1);
    check((*r)->unknown_ids.empty() || !(*r)->complete);
  }
  if (values) {
    const std::string fp = settings_fingerprint(*values, policy ? &*policy : nullptr);
    check(fp.size() == 64 && fp.find_first_not_of("0123456789abcdef") == std::string::npos);
    const DecodedSettings copy = *values;
    check(settings_fingerprint(copy, policy ? &*policy : nullptr) == fp);
  }
  return 0;
}
