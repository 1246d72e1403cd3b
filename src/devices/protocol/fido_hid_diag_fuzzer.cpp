// libFuzzer target: the diagnostics transport over any report sequence, and its
// discovery over any report descriptor a bridge node could carry. Every outcome
// is an answer or one of the transport's errors; a failed handshake leaves no
// connection open; discovery never throws and lists nothing it cannot describe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>

#include "devices/bridge_ids.h"
#include "devices/protocol/fido_hid_diag.h"
#include "platform/hid_fake.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

class Reports : public fido_hid::CtapHidConnection {
 public:
  // The first half of the reports answers the handshake, the rest the exchange after
  // it: a device answers once asked, so each half is queued by the first packet of its
  // request (the device's flush before a request finds nothing).
  Reports(std::string_view data, std::size_t size) : report_size(size) {
    std::deque<std::string> all;
    while (!data.empty()) {
      all.emplace_back(data.substr(0, size));
      data.remove_prefix(std::min(size, data.size()));
    }
    const std::size_t half = all.size() / 2;
    batches[0].assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.begin() + half));
    batches[1].assign(std::make_move_iterator(all.begin() + half), std::make_move_iterator(all.end()));
  }
  std::deque<std::string> batches[2];
  std::deque<std::string> packets;
  std::size_t requests = 0;
  std::size_t report_size;
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::string read_packet(const platform::hid::Deadline&, std::stop_token) override {
    if (packets.empty()) throw platform::TimeoutError("no more reports");
    std::string p = std::move(packets.front());
    packets.pop_front();
    if (p.size() != report_size) throw platform::OsError(0, "Failed to read full length report from device.");
    return p;
  }
  void write_packet(std::string_view data, const platform::hid::Deadline&, std::stop_token) override {
    if (data.size() < 5 || (static_cast<std::uint8_t>(data[4]) & 0x80) == 0) return;  // a continuation
    if (requests < 2) {
      for (auto& p : batches[requests]) packets.push_back(std::move(p));
      batches[requests].clear();
    }
    ++requests;
  }
  void close() override { ++*closes; }
};

}  // namespace

// The log lines are not part of what is fuzzed (fido_hid_log.cpp needs the
// logging facility, which this compiler cannot build).
namespace talvenor::devices::fido_hid::detail {
core::logging::Logger* transport_logger(const char*) { return nullptr; }
bool debug_enabled(core::logging::Logger*) { return true; }  // the lines are still made
void log_debug(core::logging::Logger*, const std::string&) {}
void log_warning(core::logging::Logger*, const std::string&) {}
}  // namespace talvenor::devices::fido_hid::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes + 2), size - 2);
  const std::size_t report = 8 + bytes[1] % 121;
  if (bytes[0] % 2 == 0) {
    // Handshake and one exchange on whatever the reports say.
    auto conn = std::make_unique<Reports>(input, report);
    const std::shared_ptr<int> closes = conn->closes;
    fido_hid::DeviceOptions options;
    options.nonce = [] { return fido_hid::Nonce{1, 2, 3, 4, 5, 6, 7, 8}; };
    const fido_hid::HidDescriptor d{"fuzz", 1, 2, report, report, std::string("Key"), std::nullopt};
    try {
      fido_hid_diag::CtapHidDevice dev(d, std::move(conn), options);
      try {
        const std::string answer = dev.call(fido_hid::CTAPHID::CBOR, "x");
        if (answer.size() > fido_hid::MAX_PAYLOAD) std::abort();
      } catch (const std::exception&) {
      }
      dev.close();
      try {
        dev.call(fido_hid::CTAPHID::PING);
        std::abort();
      } catch (const fido_hid_diag::CtapHidClosedError&) {
      }
    } catch (const std::exception&) {
    }
    if (*closes != 1) std::abort();
    return 0;
  }
  // A bridge node with this report descriptor.
  platform::hid::VirtualHidBus bus;
  platform::hid::HidNodeRecord r;
  r.vid = TALVENOR_VID;
  r.pid = TALVENOR_BRIDGE_PID;
  bus.plug(r, std::vector<std::uint8_t>(input.begin(), input.end()));
  const auto rows = fido_hid_diag::talvenor_raw_caps_snapshot(bus);
  if (rows.size() != 1) std::abort();
  const bool readable = rows[0]["error"].is_null();
  for (bool debug : {false, true}) {
    const auto list = fido_hid_diag::list_descriptors(bus, debug);
    if (list.size() > 1 || (!readable && !list.empty())) std::abort();
    if (!list.empty() && rows[0][debug ? "matches_debug_filter" : "matches_fido_filter"] != true) std::abort();
  }
  return 0;
}
