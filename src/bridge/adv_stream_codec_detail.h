// Inside of the advertisement stream codec: the format's vocabulary, the
// varints and frame reader, identity and badge-status packing, the parsed
// frame records and the row encoder's readers. Used by the codec and its
// tests only.
#pragma once

#include "bridge/adv_stream_codec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace talvenor::bridge::adv_stream_codec {

using Int = Value::Int;
using UInt = unsigned __int128;

// ---------------------------------------------------------------- vocabulary

inline constexpr std::uint8_t ROW_SAMPLES = 0x01;
inline constexpr std::uint8_t ROW_IDENT = 0x02;
inline constexpr std::uint8_t ROW_XQ = 0x04;
inline constexpr std::uint8_t ROW_STATS = 0x08;
inline constexpr std::uint8_t ROW_LAST = 0x10;
inline constexpr std::uint8_t ROW_EXTRA = 0x20;
inline constexpr std::uint8_t ROW_RESERVED = 0xC0;

inline constexpr std::uint8_t DELTA_CONN_FULL = 0x01;
inline constexpr std::uint8_t DELTA_CONN_PATCH = 0x02;
inline constexpr std::uint8_t DELTA_REMOVALS = 0x04;
inline constexpr std::uint8_t DELTA_RESERVED = 0xF8;

inline constexpr std::uint8_t PATCH_PRIMARY_RSSI = 0x01;
inline constexpr std::uint8_t PATCH_PRIMARY_CONNECTED_FOR_MS = 0x02;
inline constexpr std::uint8_t PATCH_SECONDARY_RSSI = 0x04;
inline constexpr std::uint8_t PATCH_SECONDARY_CONNECTED_FOR_MS = 0x08;
inline constexpr std::uint8_t PATCH_RESERVED = 0xF0;

struct PatchLeaf {
  std::uint8_t bit;
  std::string_view section;
  std::string_view key;
};
inline constexpr std::array<PatchLeaf, 4> PATCH_LEAVES{{
    {PATCH_PRIMARY_RSSI, "primary", "rssi"},
    {PATCH_PRIMARY_CONNECTED_FOR_MS, "primary", "connected_for_ms"},
    {PATCH_SECONDARY_RSSI, "secondary", "rssi"},
    {PATCH_SECONDARY_CONNECTED_FOR_MS, "secondary", "connected_for_ms"},
}};

inline constexpr std::uint8_t IDENT_GENERIC = 0;
inline constexpr std::uint8_t IDENT_XQ_AT = 1;
inline constexpr std::uint8_t IDENT_XQ_UNDERSCORE = 2;

inline constexpr std::uint8_t XQ_NONE = 0;
inline constexpr std::uint8_t XQ_PACKED = 1;
inline constexpr std::uint8_t XQ_GENERIC = 2;

inline constexpr double MAX_KEYFRAME_INTERVAL_SEC = 300.0;
inline constexpr int MAX_VALUE_DEPTH = 32;
inline constexpr std::size_t MAX_DEVICES = 4096;
inline constexpr double REPEAT_FIRST_AFTER = 1.5;

inline constexpr std::array<std::string_view, 4> STAT_KEYS{"count", "rssi_min", "rssi_max", "rssi_mean"};
inline constexpr std::array<std::string_view, 2> LAST_KEYS{"rssi_last", "last_ts"};
inline constexpr std::array<std::string_view, 11> ROW_KNOWN_KEYS{
    "device_identifier", "mac_addresses", "name",    "samples",   "xq_payload", "count",
    "rssi_min",          "rssi_max",      "rssi_mean", "rssi_last", "last_ts"};
inline constexpr std::array<std::string_view, 5> XQ_KEYS{"status_bits", "power_time", "hw_version", "fw_version",
                                                         "crash_code"};
inline constexpr std::array<std::string_view, 5> XQ_STATUS_BOOLS{"moving", "steps", "double_tap", "tilt",
                                                                 "has_credentials"};
inline constexpr std::array<std::string_view, 3> XQ_POWER_BOOLS{"low_power", "log_on_cancel", "crash_active"};
inline constexpr std::string_view HEX = "0123456789ABCDEF";

// Index of `key` in KEY_TABLE, or -1.
int key_index(std::string_view key);
bool is_row_known_key(std::string_view key);

// ---------------------------------------------------------------- varints and reader

std::string uvarint(UInt n);
std::string svarint(Int n);
void append_uvarint(std::string& out, UInt n);
void append_svarint(std::string& out, Int n);

// Predicates of the writing side over JSON input.
bool is_int(const Json& v);
bool is_i8(const Json& v);
bool is_number(const Json& v);
// Integer value of a JSON integer.
Int json_int(const Json& v);
// Seconds to whole milliseconds (x 1000.0, ties to even); AdvStreamError when
// the result cannot be held.
Int seconds_to_ms(double seconds);
// a / b as the nearest double (b != 0).
double true_div(Int a, Int b);

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b), i_(0), n_(b.size()) {}
  std::size_t remaining() const { return n_ - i_; }
  std::size_t pos() const { return i_; }
  std::string_view take(std::size_t k);
  unsigned u8();
  int i8();
  unsigned u16le();
  std::uint64_t uvarint();
  std::int64_t svarint();
  std::string text();
  Value value();
  // The next byte without consuming it, 0 at the end.
  unsigned peek() const { return i_ < n_ ? static_cast<unsigned char>(b_[i_]) : 0u; }

 private:
  std::string_view b_;
  std::size_t i_;
  std::size_t n_;
};

std::string cbor_head(int major, std::uint64_t n);
double decode_half(std::uint16_t raw);
Value decode_value_from(Reader& r, int depth);
// The value a receiver rebuilds from the encoding of `v`.
Value normalize(const Value& v);
Value normalize(const Json& v);

// ---------------------------------------------------------------- packing

std::string mac_from_bytes(std::string_view raw);
std::optional<std::array<std::uint8_t, 6>> mac_to_bytes(const Value& mac);
using Ident = std::array<Value, 3>;  // device identifier, MAC addresses, name
std::string pack_ident(const Ident& ident);
std::optional<std::array<std::uint8_t, 11>> pack_xq(const Value& xq);
Value unpack_xq(std::string_view raw);

// ---------------------------------------------------------------- parsed frames

struct Stats {
  std::uint64_t count = 0;
  int rmin = 0;
  int rmax = 0;
  std::int64_t sum = 0;
};

struct Row {
  std::uint8_t flags = 0;
  std::optional<Ident> ident;
  std::optional<std::pair<bool, Value>> xq;
  std::optional<Stats> stats;
  std::optional<std::pair<std::int64_t, int>> last;  // (age ms, RSSI)
  std::optional<std::vector<std::pair<std::int64_t, int>>> samples;  // delta-coded
  std::optional<Value::Map> extra;
};

struct PatchEntry {
  std::string section;
  std::string key;
  std::int64_t value;
};

struct Frame {
  int version = FORMAT_VERSION;
  int type = 0;
  std::uint16_t sid = 0;
  std::uint64_t seq = 0;
  std::uint64_t t_ms = 0;
  std::uint64_t kf_ms = 0;
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::uint64_t> window_ms;
  std::optional<std::string> bridge_id;
  int conn_mode = 0;
  Value connections;
  std::optional<std::vector<PatchEntry>> patch;
  std::vector<std::uint64_t> removals;
  std::vector<std::pair<std::optional<std::uint64_t>, Row>> rows;
  bool is_keyframe() const { return type == FRAME_KEY; }
};

Row parse_row(Reader& r);

// ---------------------------------------------------------------- stream state

struct Window {
  Int count = 0;
  std::optional<int> rmin;
  std::optional<int> rmax;
  Int rsum = 0;
  bool operator==(const Window&) const = default;
};

struct Device {
  Ident ident{Value(), Value(Value::List{}), Value()};
  bool has_xq = false;
  Value xq;
  Int count = 0;
  std::optional<int> rmin;
  std::optional<int> rmax;
  Int rsum = 0;
  std::optional<Int> last_ms;
  std::optional<int> last_rssi;
  Value::Map extra;
  bool present = false;
  // ident_key of the device identifier, worked out once by the encoder that
  // owns the state (never read by a receiver).
  mutable std::optional<std::string> key;

  void reset_window() {
    count = 0;
    rmin.reset();
    rmax.reset();
    rsum = 0;
  }
  void add_samples(const std::vector<int>& rssis);
  Window window() const { return {count, rmin, rmax, rsum}; }
};

std::vector<StreamState::Sample> samples_abs(std::uint64_t t_ms,
                                             const std::optional<std::vector<std::pair<std::int64_t, int>>>& s);
std::vector<StreamState::Sample> update_device(Device& dev, const Row& row, std::uint64_t t_ms);

// ---------------------------------------------------------------- row encoder

Ident input_ident(const Json& row);
// (sample list in ms or nullopt, the row's samples value when it did not fit).
std::pair<std::optional<std::vector<std::pair<Int, int>>>, std::optional<Json>> input_samples(const Json& row);
std::optional<Window> input_window(const Json& row);
std::optional<std::pair<Int, int>> input_last(const Json& row);
// Known keys whose group did not fit, with the row's values (nullptr: missing).
using Unpacked = std::vector<std::pair<std::string_view, const Json*>>;
Value::Map row_extra(const Json& row, const Unpacked& unpacked);
std::optional<std::string> row_bytes(const Json& row, const Device* dev, std::uint64_t t_ms, bool keyframe,
                                     bool exact_window);

std::string ident_key(const Value& device_identifier);
// (bit, new value) per changed leaf, or nullopt when no patch turns old into new.
std::optional<std::vector<std::pair<std::uint8_t, Int>>> connection_patch(const Value& old_v, const Value& new_v);

}  // namespace talvenor::bridge::adv_stream_codec
