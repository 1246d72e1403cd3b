// Device answers and packages from outside: the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "devices/protocol/device_info.h"
#include "devices/upkeep/fw_push.h"
#include "devices/upkeep/fw_push_session.h"

// The transport's log lines are never written here (the fuzz compiler cannot
// build the logging facility).
namespace talvenor::devices::fido_hid::detail {
core::logging::Logger* transport_logger(const char*) { return nullptr; }
bool debug_enabled(core::logging::Logger*) { return false; }
void log_debug(core::logging::Logger*, const std::string&) {}
void log_warning(core::logging::Logger*, const std::string&) {}
}  // namespace talvenor::devices::fido_hid::detail

using namespace talvenor::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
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
    case 3:
      // STATUS answers: any length decodes or names a non-member byte.
      try {
        const FwPushStatus st = decode_fw_status(input);
        if (st.received_hash && st.received_hash->size() != 32) __builtin_trap();
        if (input.size() < 6 && st.bytes_received != 0) __builtin_trap();
      } catch (const std::invalid_argument&) {
      }
      break;
    case 4: {
      // WRITE answers, as the tunnelled and the direct write loops read them.
      const TunnelWriteAnswer a = parse_tunnel_write_answer(input);
      if (a.dev_br && input.size() < 5) __builtin_trap();
      if (a.retry_ms && (input.size() < 7 || a.status != 6)) __builtin_trap();
      const auto prefix = write_digest_prefix(input);
      if (prefix && (prefix->size() != 4 || prefix->data() != input.data() + 5)) __builtin_trap();
      break;
    }
    case 5: {
      // The vendor firmware-version walk.
      const auto version = parse_device_version(input);
      if (version && version->size() > 11) __builtin_trap();
      break;
    }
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
