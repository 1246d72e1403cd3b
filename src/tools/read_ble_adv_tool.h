#pragma once

// The advertisement ring reader: a console tool that polls a bridge's advertisement
// ring over the test connection, in cycles without end. Each cycle drains up to a set
// number of READ replies, counts their summaries per address, can fetch each
// advertisement's data by its ring sequence number, and either logs one line per
// advertisement or prints a statistics summary at most once a second.
//
// Below the loop: the printers, the statistics update, the name filter and the
// summary, which keep no state of their own (the loop owns the records).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "core/clock.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid.h"
#include "tools/hid_unit_test_debug.h"
#include "tools/ordered_counts.h"

namespace talvenor::tools::read_ble_adv {

using devices::AdvRingBatch;
using devices::AdvRingPayload;
using devices::AdvRingReply;
using devices::AdvRingSummary;
using devices::ParsedAdvertisement;

struct Counters {
  long long total = 0;     // summaries counted
  long long unparsed = 0;  // entries that gave no usable record
  OrderedCounts<std::string> per_mac;
};

struct RssiAccumulator {
  long long sum = 0;
  long long cnt = 0;
};

using RssiMap = std::map<std::string, RssiAccumulator>;
// Sequence number to the advertising data of its payload.
using DeviceInfoMap = std::map<std::int64_t, ParsedAdvertisement>;
// Address to its latest advertising data.
using MacInfoMap = std::map<std::string, ParsedAdvertisement>;
// nullopt stands for the empty record.
using InfoRecord = std::optional<ParsedAdvertisement>;

// Prints one ring entry: raw hex, or decoded (log lines or the verbose view).
void print_adv_response(std::string_view entry, bool raw, bool log_mode = false);
// Counts one entry; the decoded reply, or nullopt (counted as unparsed).
std::optional<AdvRingReply> update_stats(std::string_view entry, Counters& counters, RssiMap& rssi_map,
                                         DeviceInfoMap& device_info);
// No filter: true. A filter: a search in display name, device type and manufacturer.
bool matches_name_filter(const InfoRecord& info, const re2::RE2* name_filter_regex);
void log_advertisement_line(const AdvRingSummary& summary, std::optional<std::string_view> payload_data = std::nullopt,
                            const InfoRecord& info = std::nullopt);
// The summary header and the busiest addresses (top_n none: all). `clock` gives the
// time stamp (local time of day).
void print_summary(const Counters& counters, const RssiMap& rssi_map, const DeviceInfoMap& device_info,
                   const MacInfoMap& mac_to_latest_info, std::optional<int> top_n = 20,
                   const re2::RE2* name_filter_regex = nullptr, const core::Clock& clock = core::system_clock());

// sum / cnt rounded to the nearest integer, an exact half to the even one.
long long mean_half_even(long long sum, long long cnt);
// Local time as "YYYY-MM-DDTHH:MM:SS".
std::string local_iso_seconds(core::Clock::WallTime t);
// The entry a READ payload carries: the length-prefixed bytes, or the payload
// without its trailing zeros. nullopt for a prefix width other than 1 or 2 that
// meets a long enough payload.
std::optional<std::string> frame_entry(std::string_view payload, bool prefixed_len, int prefixed_len_bytes,
                                       bool len_be);

struct Options {
  std::optional<int> info_ins = devices::INS::ADV_RING_INFO;
  int read_ins = devices::INS::ADV_RING_READ;
  int reset_ins = devices::INS::ADV_RING_RESET;
  long long start_seq = 0;
  int max_entries = 4;
  std::optional<std::string> filter_name;
  bool reset_first = false;
  int max_reads = 16;
  bool prefixed_len = false;
  int prefixed_len_bytes = 1;
  bool len_be = false;
  bool log_ads = false;
  bool verbose = false;
  bool raw = false;
  bool fetch_payloads = false;
  int top = 20;
  double interval = 0.5;
};

struct Env {
  platform::hid::HidBackend& backend;
  const core::Clock& clock;
  core::Sleeper& sleeper;
  hid_unit_test::ConnectionOptions connection;
  // Asked before each cycle; the loop has no end while it is empty or says true.
  std::function<bool()> keep_going;
};

// Result codes of the exits of its own: 1 no device, 2 an unsupported prefix width,
// 3 no connection, 4 a bad filter; 0 when keep_going ended the cycles.
int run(const Options& args, const Env& env);

}  // namespace talvenor::tools::read_ble_adv
