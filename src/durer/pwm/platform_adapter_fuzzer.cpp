// The adapters' outside input: what dscl, system_profiler, spctl, wmic,
// mokutil and lsblk print, through their readers. None may raise, crash or
// stall; what they return is a piece of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/pwm/platform_adapter.h"

namespace talvenor::durer::pwm::platform_adapter_detail {
// Lets the readers link without the logging unit; the ones called here do not log.
void log_fallback(const std::string&, const std::string&) {}
}  // namespace talvenor::durer::pwm::platform_adapter_detail

namespace {
// An empty piece counts as inside, since searching for it gives position 0.
bool inside(std::string_view whole, const std::string& piece) { return whole.find(piece) != std::string_view::npos; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer::pwm::platform_adapter_detail;
  // The first byte picks the reader and the rest is the tool's text, so an empty input has nothing
  // to pick with.
  if (size < 1) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      // The high bit of the same byte sets the exit code: 0x00 gives 0, and 0x84 (132 = 6 * 22)
      // gives 1, where dscl_address must return none.
      const ToolRun run{data[0] & 0x80 ? 1 : 0, std::string(out)};
      if (const auto address = dscl_address(run)) {
        if (!inside(out, *address) || address->find('@') == std::string::npos || run.exit_code != 0) std::abort();
      }
      break;
    }
    case 1:
      if (const auto uuid = hardware_uuid(out)) {
        if (!inside(out, *uuid) || !inside(out, "Hardware UUID")) std::abort();
      }
      (void)secure_boot_listed(out);
      (void)secure_enclave_listed(out);
      break;
    case 2:
      if (const auto uuid = wmic_uuid(out)) {
        // wmic_uuid cuts at the next newline, so a returned id holds none.
        if (!inside(out, *uuid) || uuid->find('\n') != std::string::npos) std::abort();
      }
      (void)contains_true(out);
      (void)bitlocker_on(out);
      break;
    case 3: {
      const std::string s = spctl_status(out);
      if (s != "enabled" && s != "disabled") std::abort();
      break;
    }
    case 4:
      // Empty text cannot contain "enabled".
      if (mokutil_enabled(out) && out.empty()) std::abort();
      break;
    default:
      if (lsblk_crypt(out) != inside(out, "crypt")) std::abort();
      break;
  }
  return 0;
}
