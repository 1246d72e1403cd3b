// libFuzzer target: the report-descriptor and uevent parsers over arbitrary
// sysfs bytes. A descriptor either parses within the kernel's limits or is
// refused with ReportDescriptorError; nothing else may escape.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/hid.h"

using namespace talvenor::platform::hid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const auto info = parse_report_descriptor(bytes);
    if (info.max_input_size > MAX_REPORT_SIZE || info.max_output_size > MAX_REPORT_SIZE) {
      std::abort();
    }
    if (size > MAX_REPORT_DESCRIPTOR_SIZE) std::abort();
  } catch (const ReportDescriptorError&) {
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uevent = parse_uevent(text);
  for (const auto& [key, value] : uevent) {
    if (key.empty() || key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) {
      std::abort();
    }
    if (const auto id = parse_hid_id(value)) {
      // Every accepted field is at most eight hex digits and fits 16 bits.
      if (value.size() > 26) std::abort();
    }
  }
  (void)parse_hid_id(text);
  return 0;
}
