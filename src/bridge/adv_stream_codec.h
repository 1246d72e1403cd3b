// Compact advertisement stream: one bridge's advertisement summaries as a
// stream of keyframes and deltas, and the way back from frames to summaries.
//
// The codec's own value type holds integers from -2^64 to 2^64 - 1 exactly
// (one bit wider than int64) and maps in insertion order; summaries arrive as
// JSON and leave as JSON, converted at the edges. Every fault in the data is
// an AdvStreamError (a std::invalid_argument); nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::bridge::adv_stream_codec {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- value model

class Value {
 public:
  using Int = __int128;
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;  // text keys, insertion order
  enum class Kind { Null, Bool, Int, Float, Text, List, Map };

  Value() noexcept : v_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  static Value boolean(bool b) { Value v; v.v_ = b; return v; }
  static Value integer(Int i) { Value v; v.v_ = i; return v; }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_text() const noexcept { return kind() == Kind::Text; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_map() const noexcept { return kind() == Kind::Map; }

  bool as_bool() const { return std::get<bool>(v_); }
  Int as_int() const { return std::get<Int>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  List& as_list() { return std::get<List>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // Map entry by key, or nullptr (also when this is not a map).
  const Value* find(std::string_view key) const;
  // Map: replaces the value of an existing key in its place, else appends.
  void set(std::string key, Value value);

  // Exact equality: kind by kind (1, 1.0 and true differ), floats bit for bit.
  friend bool operator==(const Value& a, const Value& b);

  // JSON numbers, texts, arrays and objects to values and back. Integers
  // outside int64/uint64 become the nearest double in JSON.
  static Value from_json(const Json& j);
  Json to_json() const;

 private:
  std::variant<std::monostate, bool, Int, double, std::string, List, Map> v_;
};

// ---------------------------------------------------------------- exported names

inline constexpr int FORMAT_VERSION = 1;
inline constexpr int FRAME_KEY = 1;
inline constexpr int FRAME_DELTA = 2;
inline constexpr std::size_t KEY_TABLE_SIZE = 47;
extern const std::array<std::string_view, KEY_TABLE_SIZE> KEY_TABLE;

class AdvStreamError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A frame of another format version or frame type.
class AdvStreamUnsupported : public AdvStreamError {
 public:
  using AdvStreamError::AdvStreamError;
};

std::string encode_value(const Value& v);
Value decode_value(std::string_view raw);

struct Frame;  // adv_stream_codec_detail.h
Frame parse_frame(std::string_view data);
// (version, frame type, sid, seq, t_ms).
std::tuple<int, int, std::uint64_t, std::uint64_t, std::uint64_t> peek_header(std::string_view data);

inline constexpr double DEFAULT_KEYFRAME_INTERVAL_SEC = 5.0;

struct Device;  // adv_stream_codec_detail.h

// The model of one stream as a receiver holds it; no lock, one owner.
class StreamState {
 public:
  using Int = Value::Int;
  using Sample = std::pair<Int, int>;  // (time in ms, RSSI)

  StreamState();
  ~StreamState();
  StreamState(const StreamState&);
  StreamState& operator=(const StreamState&);

  // Applies one parsed frame whole, or throws and changes nothing.
  void apply(const Frame& f);

  std::optional<double> interval_seconds() const;
  std::optional<double> window_seconds() const;
  double keyframe_interval_seconds() const;
  Value device_row(std::size_t idx, bool with_samples = true) const;
  Value summary(bool with_samples = true) const;

  bool synced = false;
  std::optional<std::uint64_t> sid;
  std::optional<std::uint64_t> seq;
  std::uint64_t t_ms = 0;
  std::uint64_t kf_ms = 0;
  std::optional<std::uint64_t> interval_ms;
  std::optional<std::uint64_t> window_ms;
  std::optional<std::string> bridge_id;
  Value connections;
  // Records are shared between successive tables and never changed once a
  // frame was applied: a later frame copies a record before changing it.
  std::vector<std::shared_ptr<const Device>> table;
  std::vector<std::size_t> present;
  std::map<std::size_t, std::vector<Sample>> frame_samples;

 private:
  struct Plan;
  Plan plan_key(const Frame& f) const;
  Plan plan_delta(const Frame& f) const;
  Value plan_connections(const Frame& f) const;
};

// The sending side of one stream. Not thread-safe: its owner serialises calls.
class AdvStreamEncoder {
 public:
  // Two random bytes for a stream id the caller did not give.
  using SidSource = std::function<std::uint16_t()>;
  using WallSeconds = std::function<double()>;

  explicit AdvStreamEncoder(Value keyframe_interval = Value(DEFAULT_KEYFRAME_INTERVAL_SEC),
                            std::optional<std::int64_t> sid = std::nullopt, bool exact_window = false,
                            SidSource sid_source = {}, WallSeconds wall = {});
  ~AdvStreamEncoder();

  // The next frame for `summary`, or nullopt when it brings nothing new.
  // Throws (AdvStreamError and others) and then leaves the encoder unchanged.
  std::optional<std::string> encode(const Json& summary);
  void force_keyframe() { force_key_ = true; }

  // Seconds; any value: numbers, numeric texts; others fall back to 5.0.
  Value keyframe_interval;
  const bool exact_window;

  std::uint16_t sid() const { return sid_; }
  std::uint64_t seq() const { return seq_; }
  std::uint64_t frames_key() const { return frames_key_; }
  std::uint64_t frames_delta() const { return frames_delta_; }
  std::uint64_t bytes_out() const { return bytes_out_; }
  // The encoder's mirror of what a receiver holds.
  const StreamState& state() const { return *state_; }

  // Keyframe interval in whole milliseconds (0: every frame a keyframe).
  std::uint64_t kf_ms() const;

 private:
  friend struct EncoderAccess;
  std::string key_body(std::uint64_t t_ms, const std::vector<const Json*>& rows, const Value& connections,
                       const std::string& bridge_id, std::optional<std::uint64_t> interval_ms,
                       std::optional<std::uint64_t> window_ms, std::uint64_t kf_ms) const;
  // nullopt: nothing to send; "missing" (second) true: only a keyframe can carry it.
  std::pair<std::optional<std::string>, bool> delta_body(std::uint64_t t_ms, const std::vector<const Json*>& rows,
                                                         const Value& connections) const;

  std::uint16_t sid_;
  std::uint64_t seq_ = 0;
  std::unique_ptr<StreamState> state_;
  std::optional<std::uint64_t> last_key_ms_;
  bool force_key_ = true;
  std::uint64_t frames_key_ = 0;
  std::uint64_t frames_delta_ = 0;
  std::uint64_t bytes_out_ = 0;
  WallSeconds wall_;
};

// The receiving side of many streams (machine id, sid). Thread-safe.
class AdvStreamReassembler {
 public:
  static constexpr std::size_t MAX_STREAMS = 8192;
  static constexpr std::size_t MAX_STREAMS_PER_MACHINE = 16;

  struct Stats {
    std::uint64_t frames = 0, applied = 0, duplicates = 0, out_of_sync = 0, malformed = 0, unsupported = 0,
                  repeats = 0;
  };

  explicit AdvStreamReassembler(std::optional<double> repeat_interval = std::nullopt,
                                std::function<double()> clock = {});

  std::optional<Value> feed(const std::string& machine_id, std::string_view payload,
                            std::optional<double> now = std::nullopt);
  std::vector<Value> tick(std::optional<double> now = std::nullopt);
  bool is_live(const std::string& machine_id, const std::optional<Json>& bridge_device_id = std::nullopt,
               std::optional<double> now = std::nullopt);
  std::size_t stream_count();
  Stats stats();
  static double dead_after(const StreamState& state);

  std::size_t max_streams = MAX_STREAMS;
  std::size_t max_streams_per_machine = MAX_STREAMS_PER_MACHINE;

 private:
  struct Stream {
    StreamState state;
    double applied_at = 0.0;
    double repeat_at = 0.0;
  };
  using Key = std::pair<std::string, std::uint16_t>;
  bool alive(const Stream& s, double now) const;
  double interval(const StreamState& st) const;
  Value message(const std::string& machine_id, const Stream& s, const char* kind, double at, bool with_samples) const;
  bool make_room(const std::string& machine_id, double now);
  void prune(double now);
  void erase(const Key& key);

  std::optional<double> repeat_interval_;
  std::function<double()> clock_;
  std::mutex lock_;
  std::list<std::pair<Key, Stream>> streams_;  // insertion order
  std::map<Key, std::list<std::pair<Key, Stream>>::iterator> index_;
  Stats stats_;
};

}  // namespace talvenor::bridge::adv_stream_codec
