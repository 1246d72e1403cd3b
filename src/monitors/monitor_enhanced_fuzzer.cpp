// Any input through the enhanced monitor's parsing steps. The input is split
// at the first 0x00: a text, then JSON. The text is a device name (the three
// parsers and the instance lookup over Enum keys), the name of a broadcast
// and the USB query's output for the initial state; the whole input is also
// a raw broadcast record for the window procedure; the JSON is USB and CTAP
// descriptions for the matching. Nothing may crash or read past an end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"
#include "platform/device_tree_fake.h"
#include "platform/hid_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/std_streams.h"

namespace me = talvenor::monitors::monitor_enhanced;
namespace dc = talvenor::platform::device_change;
namespace pnp = talvenor::platform::pnp;

namespace {

pnp::FakePnpDevices& enum_keys() {
  static pnp::FakePnpDevices* keys = [] {
    auto* k = new pnp::FakePnpDevices;
    k->add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
    k->add_instance("VID_1915&PID_520B", "7&2A&0&0000", "HIDClass", "HID");
    k->add_instance("VID_1915&PID_520C", "ABCDEF012345", "USB", "USB Composite Device");
    k->fail_instance("VID_1915&PID_520C", "ABCDEF012345", pnp::ERROR_ACCESS_DENIED);
    return k;
  }();
  return *keys;
}

// Records may hold the raw text, which need not be UTF-8.
void render(const me::Json& j) { (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void match(const me::Json& usb, const me::Json& ctap) {
  try {
    (void)me::match_usb_to_ctap(usb, ctap);
  } catch (const nlohmann::json::type_error&) {
    // A member of another kind than text: the stated failure.
  }
  for (const auto& c : ctap.is_array() ? ctap : me::Json::array({ctap})) {
    try {
      (void)me::devices_match(usb, c);
    } catch (const nlohmann::json::type_error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, nullptr);
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stderr, nullptr);
    me::module_logger().set_level(talvenor::core::logging::CRITICAL);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string text(input.substr(0, cut));

  (void)me::extract_vid_pid(text);
  (void)me::extract_serial_from_path(text);
  (void)me::extract_instance_id(text);
  render(me::get_usb_instance_path_from_event(text, enum_keys()));

  static talvenor::core::FakeClock clock;
  static talvenor::platform::hid::VirtualHidBus hid;
  static talvenor::platform::FakeDeviceTree tree;
  pnp::FakePnpDevices query;
  query.set_query_output({0, text});
  me::EnhancedDeviceMonitor monitor(nullptr, 10.0, true, false, clock, &query, &hid, &tree);

  // The raw bytes as a broadcast record, then a well-formed record naming the text.
  const dc::LParam raw{data, size};
  render(me::enhanced_interpret_lparam(raw, enum_keys(), clock));
  for (const std::uintptr_t wparam : {talvenor::monitors::DBT_DEVICEARRIVAL,
                                      talvenor::monitors::DBT_DEVICEREMOVECOMPLETE, std::uintptr_t{7}}) {
    (void)monitor.wnd_proc(1, talvenor::monitors::WM_DEVICECHANGE, wparam, raw);
  }
  const auto record = dc::interface_broadcast(text);
  const dc::LParam named{record.data(), record.size()};
  (void)monitor.wnd_proc(1, talvenor::monitors::WM_DEVICECHANGE, talvenor::monitors::DBT_DEVICEARRIVAL, named);
  (void)monitor.wnd_proc(1, talvenor::monitors::WM_DEVICECHANGE, talvenor::monitors::DBT_DEVICEREMOVECOMPLETE,
                         named);

  // The text as the USB query's output.
  monitor.load_initial_state();
  render(monitor.state_map());

  if (cut == std::string_view::npos) return 0;
  const me::Json doc = me::Json::parse(input.substr(cut + 1), nullptr, false);
  if (doc.is_discarded()) return 0;
  if (doc.is_array() && doc.size() == 2) {
    match(doc[0], doc[1]);
  } else {
    match(doc, doc);
  }
  return 0;
}
