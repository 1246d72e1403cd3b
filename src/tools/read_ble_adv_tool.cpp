#include "tools/read_ble_adv_tool.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <variant>

#include "core/bytes.h"
#include "platform/std_streams.h"

namespace talvenor::tools::read_ble_adv {

using platform::print_stdout;

namespace {

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }

void put_le32(std::string& out, long long value) {
  if (value < 0 || value > 0xFFFFFFFFLL) {
    throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
  }
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string summaries_request(long long seq, int max_entries) {
  std::string r(1, '\0');
  put_le32(r, seq);
  r.push_back(static_cast<char>(max_entries));
  return r;
}

std::string payload_request(long long seq) {
  std::string r(1, '\x01');
  put_le32(r, seq);
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the loop

int run(const Options& args, const Env& env) {
  std::vector<std::shared_ptr<hid_unit_test::DebugHidDevice>> listed;
  {
    auto listing = hid_unit_test::list_devices(env.backend);
    while (auto d = listing.next()) listed.push_back(std::move(d));
  }
  if (listed.empty()) {
    print_stdout("No HID Debug devices found.");
    return 1;
  }
  print_stdout("Found " + std::to_string(listed.size()) + " HID Debug device(s). Connecting to first...");
  // The listing only counts: the connection opens the device itself.
  for (auto& d : listed) d->close();
  listed.clear();

  std::unique_ptr<hid_unit_test::DebugConnection> conn;
  try {
    conn = std::make_unique<hid_unit_test::DebugConnection>(env.backend, true, env.connection);
    print_stdout("Connected to: " + conn->to_string());
  } catch (const std::exception& e) {
    print_stdout(std::string("Failed to connect to device: ") + e.what());
    print_stdout("Note: If TalvenorDurerService is running, it may be holding the device.");
    return 3;
  }

  const int read_ins = args.read_ins;
  long long next_seq = args.start_seq;
  const int max_entries = std::min(std::max(args.max_entries, 1), 4);

  std::optional<re2::RE2> filter;
  if (args.filter_name && !args.filter_name->empty()) {
    re2::RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    filter.emplace(*args.filter_name, o);
    if (!filter->ok()) {
      print_stdout("Invalid regex pattern '" + *args.filter_name + "': " + filter->error());
      return 4;
    }
  }
  const re2::RE2* name_filter_regex = filter ? &*filter : nullptr;

  if (args.reset_first) {
    const std::string code = std::to_string(args.reset_ins);
    print_stdout("Sending RESET command (ins=" + code + ")...");
    try {
      const std::string reply = conn->safe_call(args.reset_ins).value_or(std::string());
      print_stdout("RESET(ins=" + code + ") OK: " + hex(std::string_view(reply).substr(0, 2)) + "...");
    } catch (const std::exception& e) {
      print_stdout("RESET call failed (ins=" + code + "): " + e.what());
    }
  }
  if (args.info_ins) {
    const std::string code = std::to_string(*args.info_ins);
    print_stdout("Sending INFO command (ins=" + code + ")...");
    try {
      const std::string reply = conn->safe_call(*args.info_ins).value_or(std::string());
      print_stdout("INFO(ins=" + code + "): " + hex(devices::recv_payload_from_response(reply)));
    } catch (const std::exception& e) {
      print_stdout("INFO call failed (ins=" + code + "): " + e.what());
    }
  }

  Counters counters;
  RssiMap rssi_map;
  DeviceInfoMap device_info;
  MacInfoMap mac_to_latest_info;
  auto last_summary = env.clock.monotonic();
  auto fetch = [&](long long seq) {
    return devices::recv_payload_from_response(conn->safe_call(read_ins, payload_request(seq)).value_or(std::string()));
  };

  while (!env.keep_going || env.keep_going()) {
    int reads = 0;
    try {
      while (reads < args.max_reads) {
        const std::string payload = devices::recv_payload_from_response(
            conn->safe_call(read_ins, summaries_request(next_seq, max_entries)).value_or(std::string()));
        if (std::all_of(payload.begin(), payload.end(), [](char c) { return c == '\0'; })) break;
        const auto entry = frame_entry(payload, args.prefixed_len, args.prefixed_len_bytes, args.len_be);
        if (!entry) {
          print_stdout("Unsupported prefixed length size; use 1 or 2");
          return 2;
        }
        if (entry->empty()) break;
        const auto decoded = update_stats(*entry, counters, rssi_map, device_info);
        const AdvRingBatch* batch = decoded ? std::get_if<AdvRingBatch>(&*decoded) : nullptr;
        if (args.log_ads && batch) {
          for (const auto& s : batch->summaries) {
            // Numbered by its place in the reply, dropped invalid summaries counted.
            const long long seq = static_cast<long long>(batch->start_seq_ret) + s.position;
            std::optional<std::string> payload_data;
            const auto known = mac_to_latest_info.find(s.addr);
            InfoRecord info = known == mac_to_latest_info.end() ? InfoRecord{} : InfoRecord{known->second};
            try {
              const std::string data = fetch(seq);
              if (!data.empty()) {
                const auto reply = devices::parse_adv_ring_response(data);
                if (const auto* p = reply ? std::get_if<AdvRingPayload>(&*reply) : nullptr) {
                  payload_data = p->payload_bytes;
                  if (!payload_data->empty()) {
                    if (auto parsed = devices::parse_ad_structures(*payload_data, s.addr)) {
                      device_info[seq] = *parsed;
                      mac_to_latest_info[s.addr] = *parsed;
                      info = std::move(parsed);
                    }
                  }
                }
              }
            } catch (const std::exception& e) {
              if (args.verbose) print_stdout("Failed to fetch payload for seq " + std::to_string(seq) + ": " + e.what());
            }
            if (matches_name_filter(info, name_filter_regex)) {
              log_advertisement_line(s, payload_data ? std::optional<std::string_view>(*payload_data) : std::nullopt,
                                     info);
            }
          }
        } else if (args.verbose && decoded) {
          print_adv_response(*entry, args.raw, args.log_ads);
        }
        if (batch) {
          const long long start = batch->start_seq_ret;
          if (!args.log_ads) {
            for (const auto& s : batch->summaries) {
              const long long seq = start + s.position;
              if (!args.fetch_payloads || device_info.count(seq)) continue;
              try {
                const std::string data = fetch(seq);
                if (!data.empty() && update_stats(data, counters, rssi_map, device_info)) {
                  if (const auto it = device_info.find(seq); it != device_info.end()) {
                    mac_to_latest_info[s.addr] = it->second;
                  }
                }
              } catch (const std::exception& e) {
                if (args.verbose) {
                  print_stdout("Failed to fetch payload for seq " + std::to_string(seq) + ": " + e.what());
                }
              }
            }
          }
          // Past every summary of the reply, the dropped invalid ones included.
          next_seq = start + batch->entries_ret + batch->invalid_dropped;
        }
        ++reads;
      }
    } catch (const std::exception& e) {
      print_stdout("READ failed (ins=" + std::to_string(read_ins) + "): " + e.what());
    }
    const auto now = env.clock.monotonic();
    if (!args.log_ads && now - last_summary >= std::chrono::seconds(1)) {
      print_summary(counters, rssi_map, device_info, mac_to_latest_info, args.top, name_filter_regex, env.clock);
      last_summary = now;
    }
    const double pause = args.interval > 0 ? args.interval : 0.1;
    env.sleeper.sleep_for(std::chrono::duration<double>(pause));
  }
  return 0;
}

}  // namespace talvenor::tools::read_ble_adv
