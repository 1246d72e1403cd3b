#include "tools/test_durer_repro.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "devices/protocol/fido_hid_diag.h"
#include "platform/std_streams.h"

namespace talvenor::tools::adv_stream {

using platform::print_stdout;
namespace fido_hid = devices::fido_hid;
namespace diag = devices::fido_hid_diag;

namespace {

std::string fixed1(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

std::string hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
  return buf;
}

std::string time_of_day(const core::Clock& clock) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The USB device a HID node hangs under (HID node, interface, device).
std::optional<std::string> usb_device_of(platform::DeviceTree& tree, const std::string& hid_path) {
  const auto node = tree.path_to_instance_id(hid_path);
  if (!node) return std::nullopt;
  for (const std::string& id : tree.ancestors(*node, 3)) {
    const auto found = tree.locate(id);
    if (found && found->kind == platform::DeviceNodeKind::usb_device) return found->instance_id;
  }
  return std::nullopt;
}

struct FidoListing {
  std::vector<std::unique_ptr<diag::CtapHidDevice>> devices;
  std::vector<std::string> instance_ids;  // lower-cased, one per device
};

// Only the FIDO interfaces of the bridge's own USB device are listed and opened
// (each open runs the INIT exchange); a user's other security keys are left alone.
void list_bridge_fido(const StreamEnv& env, const std::string& bridge_path, FidoListing& out) {
  if (env.device_tree == nullptr) return;
  const auto bridge = usb_device_of(*env.device_tree, bridge_path);
  if (!bridge) return;
  for (const auto& descriptor : diag::list_descriptors(env.backend, /*debug_descriptors_only=*/false)) {
    const auto usb = usb_device_of(*env.device_tree, descriptor.path);
    if (!usb || !platform::same_id(*usb, *bridge)) continue;
    const auto id = env.device_tree->path_to_instance_id(descriptor.path);
    out.devices.push_back(fido_hid::open_on<diag::CtapHidDevice>(env.backend, descriptor, {}));
    out.instance_ids.push_back(lower(id.value_or(std::string())));
  }
}

}  // namespace

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const platform::TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const platform::OsError*>(&e)) return "OsError";
  if (dynamic_cast<const devices::HidDebugProtocolError*>(&e)) return "HidDebugProtocolError";
  if (dynamic_cast<const fido_hid::CtapHidNoAnswerError*>(&e)) return "CtapHidNoAnswerError";
  if (dynamic_cast<const fido_hid::CtapHidProtocolError*>(&e)) return "CtapHidProtocolError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

int run_repro_test(const ReproOptions& options, const StreamEnv& env, StreamCounters& counters) {
  std::size_t listed = 0;
  const auto device = first_debug_device(env.backend, listed);
  if (!device) {
    print_stdout("ERROR: no debug HID devices found");
    return 1;
  }
  print_stdout("opened " + std::to_string(listed) + " debug HID(s); using first");
  devices::DebugConnection conn(device, env.channel);
  conn.set_stream_handler([&counters](const std::string& packet) { counters.stream_handler(packet); });

  const auto ack = conn.safe_call(ADV_STREAM_ENABLE).value_or(std::string());
  std::string shown;
  for (std::size_t i = 0; i < ack.size() && i < 2; ++i) shown += hex2(static_cast<std::uint8_t>(ack[i]));
  print_stdout("ADV_STREAM_ENABLE ack: " + (ack.empty() ? std::string("none") : shown));

  const auto start = env.clock.monotonic();
  const auto deadline = start + std::chrono::seconds(options.duration);
  auto at = [&](core::Clock::MonoTime t) { return std::chrono::duration<double>(t - start).count(); };
  double last_status = at(env.clock.monotonic());
  std::optional<double> last_ctap_info, last_fido_init;  // none: asked in the first cycle
  long long bridge_conn_ok = 0, bridge_conn_fail = 0, fido_init_ok = 0, fido_init_fail = 0;
  long long last_stream_count = 0;
  double last_packet_time = at(env.clock.monotonic());
  double longest_gap = 0.0;
  print_stdout("# t,stream_total,unique_macs,bci_ok,bci_fail,window_rate,longest_gap_s");
  auto failure_line = [&](std::string_view what, const std::exception& e) {
    print_stdout("# " + time_of_day(env.clock) + std::string(what) + error_kind(e) + ": " + e.what());
  };
  auto interrupted = [&] { return env.interrupted && env.interrupted->load(); };

  {
    StreamGuard guard([&] { (void)conn.safe_call(ADV_STREAM_DISABLE); });
    while (env.clock.monotonic() < deadline) {
      if (interrupted()) throw std::runtime_error("interrupted");
      const double cycle = at(env.clock.monotonic());
      if (!options.no_bci) {
        try {
          (void)conn.safe_call(devices::INS::BRIDGE_CONN_INFO);
          ++bridge_conn_ok;
        } catch (const std::exception& e) {
          ++bridge_conn_fail;
          failure_line(" BRIDGE_CONN_INFO failed: ", e);
        }
      }
      if (!options.no_ctap_info && (!last_ctap_info || cycle - *last_ctap_info > 30.0)) {
        try {
          (void)conn.get_ctap_info();
        } catch (const std::exception& e) {
          failure_line(" CTAP_INFO failed: ", e);
        }
        last_ctap_info = cycle;
      }
      if (options.fido_init_every > 0 && (!last_fido_init || cycle - *last_fido_init > options.fido_init_every)) {
        last_fido_init = cycle;
        FidoListing listing;
        try {
          list_bridge_fido(env, device->descriptor().path, listing);
          std::size_t target = listing.devices.size();
          for (std::size_t i = 0; i < listing.devices.size(); ++i) {
            if (listing.instance_ids[i].find("mi_00") != std::string::npos) {
              target = i;
              break;
            }
          }
          if (target < listing.devices.size()) {
            listing.devices[target]->close();
            ++fido_init_ok;
          }
          for (std::size_t i = 0; i < listing.devices.size(); ++i) {
            if (i == target) continue;
            try {
              listing.devices[i]->close();
            } catch (const std::exception&) {
              // One failing close never keeps the others open.
            }
          }
        } catch (const std::exception& e) {
          ++fido_init_fail;
          failure_line(" fido_init failed: ", e);
        }
      }
      const auto snap = counters.snapshot();
      if (snap.stream_count > last_stream_count) {
        last_packet_time = cycle;
      } else {
        const double gap = cycle - last_packet_time;
        if (gap > longest_gap) longest_gap = gap;
        if (gap >= 5.0 && gap < 6.0) {
          std::string map = "{";
          for (const auto& [mac, n] : snap.per_mac) {
            if (map.size() > 1) map += ", ";
            map += "'" + mac + "': " + std::to_string(n);
          }
          print_stdout("# " + time_of_day(env.clock) + " GAP: " + fixed1(gap) + "s no stream packets, last MAC count " +
                       map + "}");
        }
      }
      if (cycle - last_status >= 1.0) {
        const long long window = snap.stream_count - last_stream_count;
        last_stream_count = snap.stream_count;
        last_status = cycle;
        print_stdout(std::to_string(static_cast<long long>(cycle)) + "," + std::to_string(snap.stream_count) + "," +
                     std::to_string(snap.unique_macs) + "," + std::to_string(bridge_conn_ok) + "," +
                     std::to_string(bridge_conn_fail) + "," + std::to_string(window) + "," + fixed1(longest_gap));
      }
      if (options.bci_interval > 0) env.sleeper.sleep_for(std::chrono::duration<double>(options.bci_interval));
    }
    try {
      guard.disable_now();
    } catch (const std::exception&) {
      // A failing disable is no reason to hold the summary back.
    }
  }

  const auto snap = counters.snapshot();
  print_stdout("");
  print_stdout("=== final ===");
  print_stdout("  stream packets:       " + std::to_string(snap.stream_count));
  print_stdout("  unique MACs:          " + std::to_string(snap.unique_macs));
  print_stdout("  BRIDGE_CONN_INFO ok:  " + std::to_string(bridge_conn_ok));
  print_stdout("  BRIDGE_CONN_INFO err: " + std::to_string(bridge_conn_fail));
  print_stdout("  longest gap:          " + fixed1(longest_gap) + "s");
  print_stdout("  fido_init ok:         " + std::to_string(fido_init_ok));
  print_stdout("  fido_init err:        " + std::to_string(fido_init_fail));
  return 0;
}

}  // namespace talvenor::tools::adv_stream
