// Device answers and packages from outside: the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "devices/fw_push.h"

using namespace talvenor::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        const std::string payload = decode_fw_answer(input);
        if (payload.size() > input.size()) __builtin_trap();
      } catch (const FwPushError&) {
      } catch (const FwAnswerMalformed&) {
      }
      break;
    case 1:
      parse_dfu_version(input);
      break;
    default:
      try {
        const DfuPackage package = extract_dfu_package_bytes(input);
        if (package.init_pkt.size() > DFU_MEMBER_LIMIT || package.fw_bin.size() > DFU_MEMBER_LIMIT) __builtin_trap();
      } catch (const FwPushError&) {
      } catch (const DfuPackageError&) {
      }
      break;
  }
  return 0;
}
