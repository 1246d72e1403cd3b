// libFuzzer target: the single-report exchange and the big CBOR exchange over any
// sequence of input reports (stale replies, v2 frames, endless stream packets, big
// CBOR totals up to 65535 and fetch numbers past 255). Every outcome is a reply that
// answers the request, or one of the channel's errors; nothing reads past a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "devices/protocol/hid_debug.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

// Input reports cut from the fuzz data; a read past the last one times out.
class Reports : public fido_hid::CtapHidConnection {
 public:
  Reports(std::string_view data, std::size_t size) {
    while (!data.empty()) {
      std::string p(data.substr(0, size));
      p.resize(size, '\0');
      packets.push_back(std::move(p));
      data.remove_prefix(std::min(size, data.size()));
    }
  }
  std::string read_packet(const platform::hid::Deadline&, std::stop_token) override {
    if (packets.empty()) throw platform::TimeoutError("no more reports");
    std::string p = std::move(packets.front());
    packets.pop_front();
    ++reads;
    return p;
  }
  void write_packet(std::string_view data, const platform::hid::Deadline&, std::stop_token) override {
    if (data.size() > 128) std::abort();  // never more than one report
    ++writes;
  }
  void close() override {}
  std::deque<std::string> packets;
  std::size_t reads = 0;
  std::size_t writes = 0;
};

}  // namespace

// The log lines are not part of what is fuzzed (the logging facility needs a
// compiler feature this one lacks); they are still made.
namespace talvenor::devices::hid_debug_detail {
bool debug_enabled() { return true; }
void log_debug(const std::string&) {}
void log_warning(const std::string&) {}
void log_error_with_exception(const std::string&) {}
}  // namespace talvenor::devices::hid_debug_detail
namespace talvenor::devices::fido_hid::detail {
core::logging::Logger* transport_logger(const char*) { return nullptr; }
bool debug_enabled(core::logging::Logger*) { return true; }
void log_debug(core::logging::Logger*, const std::string&) {}
void log_warning(core::logging::Logger*, const std::string&) {}
}  // namespace talvenor::devices::fido_hid::detail

// Byte 0: which exchange and the report size; byte 1: instruction or sub-command;
// bytes 2-3: request length of a big CBOR exchange; the rest: the input reports.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const bool big = bytes[0] & 1;
  const std::size_t report_size = (bytes[0] & 2) ? 128 : 64;
  const int code = bytes[1];
  const std::size_t request_len = static_cast<std::size_t>(bytes[2]) << 8 | bytes[3];
  const std::string_view rest(reinterpret_cast<const char*>(bytes + 4), size - 4);

  auto reports = std::make_unique<Reports>(rest, report_size);
  Reports* io = reports.get();
  fido_hid::HidDescriptor descriptor{"/dev/hidraw0", 0x1915, 0x520B, report_size, report_size,
                                     std::string(fido_hid::DEBUG_PRODUCT_NAME), std::nullopt};
  auto device = std::make_shared<DebugHidDevice>(descriptor, std::move(reports));
  DebugConnection conn(device);
  std::size_t streams = 0;
  conn.set_stream_handler([&](const std::string& p) {
    if (p.size() != report_size || static_cast<std::uint8_t>(p[0]) != ADV_STREAM_DATA_INS) std::abort();
    ++streams;
  });
  try {
    if (big) {
      const std::string response = conn.big_cbor_call(code, std::string(request_len, 'q'));
      if (response.size() > 0xFFFF) std::abort();
    } else {
      const auto reply = conn.call_validated(code, std::nullopt, true);
      if (!reply || reply->size() != report_size) std::abort();
      const int b0 = static_cast<std::uint8_t>((*reply)[0]);
      if (b0 != code && b0 != 0) std::abort();
      if (io->reads > static_cast<std::size_t>(MAX_REPORTS_PER_REPLY)) std::abort();
    }
  } catch (const HidDebugProtocolError&) {
  } catch (const HidDebugEncodingError&) {
  } catch (const platform::OsError&) {
  }
  if (streams > io->reads) std::abort();
  device->close();
  return 0;
}
