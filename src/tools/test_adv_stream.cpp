/*
 * Runs a short live check of the advertisement stream and turns it into an exit status. Commands
 * go through the debug channel's safe_call, while pushed reports are read by read_slice from the
 * HID connection beneath the same channel. The order is fixed: reset, enable with a checked reply,
 * listen until the deadline or an interrupt, disable, drain, then judge the counts. The device
 * search and the sliced read are also used by the long run test.
 */
#include "tools/test_adv_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/std_streams.h"
#include "tools/ordered_counts.h"

namespace talvenor::tools::adv_stream {

using platform::print_stdout;
namespace hid = platform::hid;

namespace {

std::string hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
  return buf;
}

// A missing reply gives an empty text and a one-byte reply just two digits, so nothing is read
// past the end. A reset reply of 112, 0 shows as "7000".
std::string first_two_hex(const std::optional<std::string>& reply) {
  std::string out;
  if (reply) {
    for (std::size_t i = 0; i < reply->size() && i < 2; ++i) out += hex2(static_cast<std::uint8_t>((*reply)[i]));
  }
  return out;
}

// Longer text is returned whole, never cut: at width 4, "-60" gains one space and "-100" none.
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::shared_ptr<devices::DebugHidDevice> first_debug_device(hid::HidBackend& backend, std::size_t& listed) {
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devices;
  // The listing is read to its end before one is chosen, so that the caller learns the full count
  // and can warn about extra devices.
  auto listing = devices::list_devices(backend);
  while (auto d = listing.next()) devices.push_back(std::move(d));
  listed = devices.size();
  if (devices.empty()) return nullptr;
  // Starts at 1 because the first device stays open for the caller.
  for (std::size_t i = 1; i < devices.size(); ++i) devices[i]->close();
  return devices.front();
}

std::optional<std::string> read_slice(devices::DebugConnection& conn, std::chrono::milliseconds slice) {
  const auto device = conn.hid_device();
  // A missing device or connection is raised as OsError, so callers handle it in the same place as
  // a failed read.
  if (!device) throw platform::OsError(ENODEV, "no debug HID device");
  const auto connection = device->connection();
  if (!connection) throw platform::OsError(EBADF, "debug HID device closed");
  try {
    // The time limit is an absolute point on the HID clock, not on the env.clock that the callers
    // use for their own deadlines.
    return connection->read_packet(hid::Clock::now() + slice);
  } catch (const platform::TimeoutError&) {
    // A quiet slice is normal and lets the caller check its deadline and interrupt flag again;
    // other errors pass through.
    return std::nullopt;
  }
}

int run_smoke_test(const SmokeOptions& options, const StreamEnv& env) {
  std::size_t listed = 0;
  const auto device = first_debug_device(env.backend, listed);
  if (!device) {
    print_stdout("ERROR: no debug HID devices found \u2014 is the bridge plugged in?");
    return 1;
  }
  if (listed > 1) print_stdout("WARNING: " + std::to_string(listed) + " debug HIDs found, using the first");
  devices::DebugConnection conn(device, env.channel);
  const std::size_t size_in = device->descriptor().report_size_in;
  print_stdout("bridge HID: report_size_in=" + std::to_string(size_in) +
               " report_size_out=" + std::to_string(device->descriptor().report_size_out));
  // The size is only reported: a small report does not end the run or change the exit status.
  if (size_in >= 240) {
    print_stdout("[OK] negotiated big HID report (240B) \u2014 Phase A wired through");
  } else {
    print_stdout("[FAIL] report_size=" + std::to_string(size_in) +
                 ", expected >=240 \u2014 Phase A descriptor didn't take effect (FW not flashed, or Windows cached old "
                 "descriptor)");
  }

  print_stdout("");
  print_stdout("[1] reset ring buffer");
  print_stdout("    response[0..2]=" + first_two_hex(conn.safe_call(ADV_RING_RESET)) + " (expect 7000)");

  print_stdout("");
  print_stdout("[2] enable stream");
  const auto ack = conn.safe_call(ADV_STREAM_ENABLE);
  print_stdout("    response[0..2]=" + first_two_hex(ack) + " (expect 7301)");
  // The size test has to come first, since the two bytes are read right after it. A good reply is
  // 115, 1, printed as 7301.
  if (!ack || ack->size() < 2 || static_cast<std::uint8_t>((*ack)[0]) != ADV_STREAM_ENABLE || (*ack)[1] != 1) {
    print_stdout("    [FAIL] FW did not ack ADV_STREAM_ENABLE \u2014 old FW without stream support?");
    return 1;
  }
  print_stdout("    [OK] stream enabled");
  // From here on every way out switches the stream off.
  StreamGuard guard([&] { (void)conn.safe_call(ADV_STREAM_DISABLE); });

  print_stdout("");
  // Taken after the enable, so the set-up does not use up listening time.
  const auto deadline = env.clock.monotonic() + std::chrono::seconds(options.seconds);
  print_stdout("[3] listen for " + std::to_string(options.seconds) + "s \u2014 bridge should push ads spontaneously");
  long long received = 0;
  OrderedCounts<std::string> by_mac;
  // A sorted map, so the histogram comes out in channel order.
  std::map<int, long long> by_ch;
  // The flag pointer may be null, which means that no interrupt is watched.
  auto interrupted = [&] { return env.interrupted && env.interrupted->load(); };
  while (env.clock.monotonic() < deadline && !interrupted()) {
    std::optional<std::string> report;
    try {
      report = read_slice(conn, env.read_slice);
    } catch (const platform::OsError& e) {
      print_stdout(std::string("    read_packet error: ") + e.what());
      // A failed read ends the listening but not the test: the disable, the summary and the
      // verdict still follow.
      break;
    }
    if (!report) continue;
    // Has to come before the first byte is looked at, as an empty report has none.
    if (report->empty()) {
      print_stdout("    unexpected report: empty (skipping)");
      continue;
    }
    if (static_cast<std::uint8_t>((*report)[0]) != ADV_STREAM_DATA) {
      print_stdout("    unexpected report: INS=0x" + hex2(static_cast<std::uint8_t>((*report)[0])) + " (skipping)");
      continue;
    }
    const auto packet = parse_stream_packet(*report);
    if (!packet) continue;
    // Adds the count that the packet declares, while the address and channel counts use the whole
    // summaries in it. A packet declaring 3 but holding 2 adds 3 here and 2 there.
    received += packet->count;
    for (const auto& s : packet->summaries) {
      by_mac.add(s.addr());
      by_ch[s.ch_index] += 1;
    }
    if (!packet->summaries.empty()) {
      const auto& s = packet->summaries.front();
      print_stdout("    +" + std::to_string(packet->count) + " stream  addr=" + s.addr() +
                   " rssi=" + pad_left(std::to_string(s.rssi), 4) + "dBm  ch=" + pad_left(std::to_string(s.ch_index), 2) +
                   "  type=0x" + hex2(s.adv_type_bits));
    }
  }

  print_stdout("");
  print_stdout("[4] disable stream");
  // The guard is emptied first, so its destructor does not send a second disable after the one
  // below, whose reply is to be printed.
  guard.dismiss();
  try {
    print_stdout("    response[0..2]=" + first_two_hex(conn.safe_call(ADV_STREAM_DISABLE)) + " (expect 7400)");
  } catch (const std::exception& e) {
    print_stdout(std::string("    disable failed: ") + e.what());
  }

  long long drained = 0;
  try {
    // Reports already on their way may arrive after the disable. The first quiet read ends the
    // drain, and ten reads of 300 ms cap it at about 3 s by default. Late ads are kept out of the
    // received total.
    for (int i = 0; i < 10; ++i) {
      const auto late = read_slice(conn, env.drain_read);
      if (!late) break;
      if (!late->empty() && static_cast<std::uint8_t>((*late)[0]) == ADV_STREAM_DATA) {
        if (const auto packet = parse_stream_packet(*late)) drained += packet->count;
      }
    }
  } catch (const std::exception&) {
    // A failing read ends the drain; what was counted stays.
  }
  if (drained > 0) print_stdout("    drained " + std::to_string(drained) + " late ads");

  print_stdout("");
  print_stdout("=== summary ===");
  print_stdout("  total stream summaries: " + std::to_string(received));
  print_stdout("  unique MAC addresses:   " + std::to_string(by_mac.size()));
  std::string histogram = "{";
  for (const auto& [ch, n] : by_ch) {
    // Beyond the opening brace there is text only once an entry was written, so the comma goes
    // between entries, as in "{37: 4, 38: 2}".
    if (histogram.size() > 1) histogram += ", ";
    histogram += std::to_string(ch) + ": " + std::to_string(n);
  }
  print_stdout("  channel histogram:      " + histogram + "}");

  if (received == 0) {
    print_stdout("  [FAIL] no stream data \u2014 either no badges in range, FW didn't push, or report_size mismatch on read");
    return 2;
  }
  // Status 3 needs 0 to be the sole channel seen; 0 together with 37 does not count as this
  // failure.
  if (by_ch.size() == 1 && by_ch.begin()->first == 0) {
    print_stdout("  [FAIL] ch_index always 0 \u2014 FW didn't pick up Phase-A ch_index fix");
    return 3;
  }
  if (std::all_of(by_ch.begin(), by_ch.end(), [](const auto& e) { return e.first >= 37 && e.first <= 39; })) {
    print_stdout("  [OK] ch_index values are real (37/38/39) \u2014 Phase A type/ch fix landed");
  }
  return 0;
}

}  // namespace talvenor::tools::adv_stream
