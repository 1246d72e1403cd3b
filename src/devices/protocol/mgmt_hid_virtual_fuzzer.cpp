// libFuzzer target: a fresh virtual bridge takes any sequence of OUT reports without
// crashing, throwing or reading past an end, and answers each with no report or with
// exactly one 240-byte report.
//
// The input is cut into reports: a length byte (0..255), then that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devices/protocol/mgmt_hid_virtual.h"

namespace {

using namespace talvenor::devices;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The log lines are not part of what is fuzzed (mgmt_hid_virtual_log.cpp needs the
// logging facility, which this compiler cannot build).
namespace talvenor::devices::detail {
void vbridge_log_info(const std::string&) {}
void vbridge_log_error_with_exception(const std::string&) {}
}  // namespace talvenor::devices::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  VirtualBridge bridge;
  while (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(in[0]), in.size() - 1);
    const std::string_view report = in.substr(1, n);
    in.remove_prefix(1 + n);
    const std::vector<std::string> replies = bridge.handle_out_packet(report);
    check(replies.size() <= 1);
    for (const std::string& r : replies) {
      check(r.size() == IN_REPORT_SIZE);
      const auto frame = decode(r);
      check(frame.has_value());
      check(frame->ins == INS_V2_RESP_INIT || frame->ins == INS_V2_RESP_CONT);
      check(frame->sid >= 1 && frame->sid <= MAX_SESSIONS);
      check(frame->total_len <= RESP_PAYLOAD_MAX);
    }
  }
  return 0;
}
