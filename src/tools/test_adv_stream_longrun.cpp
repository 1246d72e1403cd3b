/*
 * Measures how steadily the bridge pushes advertisements over a long run. After a reset and an
 * acknowledged enable, one loop reads slices and keeps totals for packets, summaries, errors,
 * foreign reports and gaps, printing a comma-separated row from time to time. The stream is then
 * switched off over a separate connection, and the totals become a final summary and an exit
 * status. Notes before and during the loop start with "#", which sets them apart from the rows.
 */
#include "tools/test_adv_stream_longrun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/pytext.h"
#include "platform/std_streams.h"
#include "tools/ordered_counts.h"

namespace talvenor::tools::adv_stream {

using platform::print_stdout;

namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  // snprintf cuts a longer text to the buffer instead of writing past it.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
  return buf;
}

double seconds(core::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Entries follow the map's key order, for example "{37: 5, 38: 2}"; an empty map gives "{}".
std::string int_map_text(const std::map<int, long long>& counts) {
  std::string out = "{";
  for (const auto& [key, n] : counts) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(key) + ": " + std::to_string(n);
  }
  return out + "}";
}

// Only the low byte of a key is printed, in quotes: 0 with 5 sightings gives "{'0x00': 5}".
std::string hex_key_map_text(const std::map<int, long long>& counts) {
  std::string out = "{";
  for (const auto& [key, n] : counts) {
    if (out.size() > 1) out += ", ";
    out += "'0x" + hex2(key) + "': " + std::to_string(n);
  }
  return out + "}";
}

// Standard exceptions are printed and not passed on, so a bridge that has gone away does not keep
// the final summary from being printed.
void safe_disable_stream(const std::shared_ptr<devices::DebugHidDevice>& device) {
  try {
    // A connection of its own whose waits add up to the 3 s the disable may take.
    devices::DebugConnectionOptions o;
    o.mutex_timeout = std::chrono::milliseconds(1500);
    o.call_timeout = std::chrono::milliseconds(1500);
    devices::DebugConnection conn(device, o);
    (void)conn.safe_call(ADV_STREAM_DISABLE);
  } catch (const std::exception& e) {
    print_stdout(std::string("# disable-stream failed (non-fatal): ") + e.what());
  }
}

int run_long_run_test(const LongRunOptions& options, const StreamEnv& env) {
  std::size_t listed = 0;
  const auto device = first_debug_device(env.backend, listed);
  if (!device) {
    platform::print_stderr("ERROR: no debug HID devices found - is the bridge plugged in?");
    return 1;
  }
  if (listed > 1) platform::print_stderr("WARN: " + std::to_string(listed) + " debug HIDs found, using the first");
  devices::DebugConnection conn(device, env.channel);
  const std::size_t size_in = device->descriptor().report_size_in;
  print_stdout("# bridge HID: report_size_in=" + std::to_string(size_in) +
               " report_size_out=" + std::to_string(device->descriptor().report_size_out));
  if (size_in < 240) {
    print_stdout("# WARN: report_size_in=" + std::to_string(size_in) + " < 240, FW may not have BIG_HID_REPORT");
  }

  try {
    // A missing reply and an empty one are treated alike. An odd reset reply is only a warning,
    // whereas an exception ends the run with 1.
    const std::string reply = conn.safe_call(ADV_RING_RESET).value_or(std::string());
    if (reply.empty()) {
      print_stdout("# WARN: ADV_RING_RESET returned an empty reply");
    } else if (static_cast<std::uint8_t>(reply[0]) != ADV_RING_RESET) {
      print_stdout("# WARN: ADV_RING_RESET returned unexpected first byte 0x" + hex2(static_cast<std::uint8_t>(reply[0])));
    }
  } catch (const std::exception& e) {
    print_stdout(std::string("# ADV_RING_RESET failed: ") + e.what());
    return 1;
  }
  std::string ack;
  try {
    ack = conn.safe_call(ADV_STREAM_ENABLE).value_or(std::string());
  } catch (const std::exception& e) {
    print_stdout(std::string("# ADV_STREAM_ENABLE failed: ") + e.what());
    return 1;
  }
  // Checked strictly, unlike the reset: without an accepted enable there would be nothing to
  // measure.
  if (ack.size() < 2 || static_cast<std::uint8_t>(ack[0]) != ADV_STREAM_ENABLE || ack[1] != 1) {
    std::string shown;
    for (std::size_t i = 0; i < ack.size() && i < 2; ++i) shown += hex2(static_cast<std::uint8_t>(ack[i]));
    print_stdout("# unexpected ENABLE ack: " + (ack.empty() ? std::string("<none>") : shown));
    return 1;
  }
  print_stdout("# ADV_STREAM enabled, running for " + std::to_string(options.duration_seconds) + "s");

  const auto started = env.clock.monotonic();
  const auto deadline = started + std::chrono::seconds(options.duration_seconds);
  long long total_packets = 0, total_summaries = 0, read_errors = 0, foreign_ins = 0;
  OrderedCounts<std::string> by_mac;
  std::map<int, long long> by_ch, by_adv_type;
  // Holds just the gaps above no_data_warn_seconds. With a limit of 5, a pause of 3 s is not kept
  // and the longest gap still shows as 0.0.
  std::vector<double> long_gaps;
  auto longest = [&] { return long_gaps.empty() ? 0.0 : *std::max_element(long_gaps.begin(), long_gaps.end()); };
  // The column names have to stay in the same order as the values of the row printed in the loop.
  print_stdout("# t_elapsed,packets,summaries,unique_macs,errors,foreign_ins,rate_pkts_per_s,rate_summaries_per_s,"
               "longest_gap_s");
  // Starts at the beginning of the run, so a long wait for the first report counts as a gap too.
  auto last_packet = started;
  auto last_report = started;
  auto stop_requested = [&] { return env.interrupted && env.interrupted->load(); };

  {
    // Every way out of the loop switches the stream off; an error then goes on.
    StreamGuard guard([&] { safe_disable_stream(device); });
    while (!stop_requested() && env.clock.monotonic() < deadline) {
      std::optional<std::string> report;
      try {
        report = read_slice(conn, env.read_slice);
      } catch (const platform::OsError& e) {
        // A failed read is counted and the loop goes on, unlike in the smoke test. The pause keeps
        // a read that fails at once from spinning.
        ++read_errors;
        print_stdout("# read_packet error #" + std::to_string(read_errors) + ": " + e.what());
        env.sleeper.sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      // A slice that ended without a report, or an empty one, changes nothing.
      if (!report || report->empty()) continue;
      const auto now = env.clock.monotonic();
      // A gap is recorded by the report that ends it. A run that stays silent throughout therefore
      // records none and is left to the check for zero summaries.
      const double gap = seconds(now - last_packet);
      if (gap > options.no_data_warn_seconds) {
        long_gaps.push_back(gap);
        print_stdout("# WARN gap of " + fixed(gap, 1) + "s with no stream packets");
      }
      // Set before the first byte is checked, so a foreign report restarts the gap measurement as
      // well.
      last_packet = now;
      const auto first = static_cast<std::uint8_t>((*report)[0]);
      if (first != ADV_STREAM_DATA) {
        ++foreign_ins;
        // Prints the 1st, 101st, 201st and so on, so a flood of foreign reports does not bury the
        // rows.
        if (foreign_ins % 100 == 1) {
          print_stdout("# foreign INS=0x" + hex2(first) + " (count=" + std::to_string(foreign_ins) + ")");
        }
        continue;
      }
      const auto packet = parse_stream_packet(*report);
      if (!packet) continue;
      ++total_packets;
      for (const auto& s : packet->summaries) {
        // Counts the whole summaries found, not the number that the packet declares.
        ++total_summaries;
        by_mac.add(s.addr());
        by_ch[s.ch_index] += 1;
        by_adv_type[s.adv_type_bits] += 1;
      }
      // Reached only when a stream packet arrives, so the interval is a minimum and silence prints
      // no rows.
      if (seconds(now - last_report) >= options.report_interval) {
        const double elapsed = seconds(now - started);
        // At least one second, so an early row does not show an inflated rate: 45 summaries after
        // 0.5 s give 45.0 and not 90.0.
        const double divisor = std::max(elapsed, 1.0);
        // nearbyint sends halves to the even neighbour in the default rounding mode, so 2.5 s
        // prints as 2.
        print_stdout(fixed(std::nearbyint(elapsed), 0) + "," + std::to_string(total_packets) + "," +
                     std::to_string(total_summaries) + "," + std::to_string(by_mac.size()) + "," +
                     std::to_string(read_errors) + "," + std::to_string(foreign_ins) + "," +
                     fixed(static_cast<double>(total_packets) / divisor, 1) + "," +
                     fixed(static_cast<double>(total_summaries) / divisor, 1) + "," + fixed(longest(), 1));
        // Counts from this row and not from the planned time, so a long silence is not followed by
        // a burst of rows.
        last_report = now;
      }
    }
    // Empties the guard as it runs, so the destructor at the end of the block does not disable a
    // second time.
    guard.disable_now();
  }

  // Read after the disable, so the time that took is part of the elapsed time and of the final
  // rates.
  const double e = seconds(env.clock.monotonic() - started);
  const double divisor = std::max(e, 1.0);
  print_stdout("");
  print_stdout("=== final summary (elapsed " + fixed(e, 1) + "s) ===");
  print_stdout("  total stream packets:    " + std::to_string(total_packets));
  print_stdout("  total summaries:         " + std::to_string(total_summaries));
  print_stdout("  rate:                    " + fixed(static_cast<double>(total_summaries) / divisor, 1) + " ads/s");
  print_stdout("  unique MACs:             " + std::to_string(by_mac.size()));
  print_stdout("  read errors:             " + std::to_string(read_errors));
  print_stdout("  foreign INS reports:     " + std::to_string(foreign_ins));
  print_stdout("  channel histogram:       " + int_map_text(by_ch));
  print_stdout("  adv_type histogram:      " + hex_key_map_text(by_adv_type));
  print_stdout("  long gaps (>" + core::pytext::repr_float(options.no_data_warn_seconds) +
               "s): " + std::to_string(long_gaps.size()) + " (max=" + fixed(longest(), 1) + "s)");
  print_stdout("  per-MAC rates:");
  auto ranked = by_mac.items();
  // The stable sort leaves addresses with equal counts in the order that items() gave them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [mac, count] : ranked) {
    print_stdout("    " + mac + ": " + std::to_string(count) + " ads (" +
                 fixed(static_cast<double>(count) / divisor, 2) + "/s)");
  }
  // Comes before the check for zero summaries, so a run with a read error and no data returns 1
  // and not 2. A single error, foreign report or long gap is enough.
  if (read_errors != 0 || foreign_ins != 0 || !long_gaps.empty()) return 1;
  if (total_summaries == 0) {
    print_stdout("  ERROR: zero summaries received \u2014 bridge not scanning?");
    return 2;
  }
  return 0;
}

}  // namespace talvenor::tools::adv_stream
