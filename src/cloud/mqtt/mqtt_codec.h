// MQTT 3.1.1 packet codec: pure encoding and incremental decoding.
//
// No I/O and no threads. The decoder takes bytes as they arrive from a stream
// (any split), yields whole packets, and turns every malformed, oversized or
// unknown packet into an error result; nothing it is fed can make it throw or
// read out of bounds. Only the packets this agent speaks are supported:
// CONNECT/CONNACK, PUBLISH at QoS 0 and 1, PUBACK, SUBSCRIBE/SUBACK,
// UNSUBSCRIBE/UNSUBACK, PINGREQ/PINGRESP and DISCONNECT. QoS 2 and its
// PUBREC/PUBREL/PUBCOMP exchange are refused as unsupported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::cloud::mqtt {

enum class PacketType : std::uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

// Largest value the four-byte remaining-length field can carry.
inline constexpr std::size_t MAX_REMAINING_LENGTH = 268'435'455;
// Longest UTF-8 string field (two-byte length prefix).
inline constexpr std::size_t MAX_STRING_BYTES = 65'535;

struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  std::string client_id;
  bool clean_session = true;
  std::uint16_t keepalive_sec = 60;
  std::optional<std::string> username;
  std::optional<std::string> password;  // needs a username (3.1.1 rule)
  std::optional<Will> will;
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
  friend bool operator==(const Connack&, const Connack&) = default;
};

struct Publish {
  std::string topic;
  std::string payload;  // bytes
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // QoS 1 only; 0 for QoS 0
  friend bool operator==(const Publish&, const Publish&) = default;
};

struct Puback {
  std::uint16_t packet_id = 0;
  friend bool operator==(const Puback&, const Puback&) = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::pair<std::string, std::uint8_t>> topics;  // filter, requested QoS
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes;  // 0, 1, 2 or 0x80 (failure)
  friend bool operator==(const Suback&, const Suback&) = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> topics;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

struct Unsuback {
  std::uint16_t packet_id = 0;
  friend bool operator==(const Unsuback&, const Unsuback&) = default;
};

struct Pingreq {
  friend bool operator==(const Pingreq&, const Pingreq&) = default;
};
struct Pingresp {
  friend bool operator==(const Pingresp&, const Pingresp&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

using Packet = std::variant<Connect, Connack, Publish, Puback, Subscribe, Suback, Unsubscribe, Unsuback,
                            Pingreq, Pingresp, Disconnect>;

PacketType packet_type(const Packet& packet);
const char* packet_type_name(PacketType type);

// Thrown by encode() when a packet cannot be put on the wire (a string longer
// than 65535 bytes, a packet longer than the remaining-length field allows,
// QoS out of range, a missing packet identifier, a password without user name).
class EncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The whole packet: fixed header, remaining length and body.
std::string encode(const Packet& packet);
// Appends the packet to `out`; on error `out` is left unchanged.
void encode_to(const Packet& packet, std::string& out);

// Remaining-length field. Returns the encoded bytes; throws EncodeError above
// MAX_REMAINING_LENGTH.
std::string encode_remaining_length(std::size_t length);

struct RemainingLength {
  enum class Status { ok, need_more, malformed };
  Status status = Status::need_more;
  std::size_t value = 0;
  std::size_t field_bytes = 0;  // bytes the field took (ok only)
};
// Reads the variable-length field at the start of `bytes`. More than four
// bytes is malformed; the value never wraps.
RemainingLength decode_remaining_length(std::string_view bytes);

// Decodes one packet body whose fixed-header byte and remaining length are
// known. Returns the packet, or the error text.
struct BodyResult {
  std::optional<Packet> packet;
  std::string error;
};
BodyResult decode_body(std::uint8_t header, std::string_view body);

// Incremental decoder over a byte stream.
class Decoder {
 public:
  // Packets whose remaining length exceeds `max_packet_bytes` are refused
  // before their body is buffered.
  explicit Decoder(std::size_t max_packet_bytes = 8u * 1024 * 1024);

  struct Result {
    enum class Status { need_more, packet, error };
    Status status = Status::need_more;
    std::optional<Packet> packet;
    std::string error;
  };

  // Appends received bytes. After an error the decoder stays failed: a byte
  // stream cannot be re-synchronised, so the caller closes the connection.
  void feed(std::string_view bytes);
  // The next whole packet, a request for more bytes, or the (sticky) error.
  Result next();

  bool failed() const { return !error_.empty(); }
  std::size_t buffered() const { return buffer_.size() - offset_; }
  std::size_t max_packet_bytes() const { return max_packet_bytes_; }

 private:
  std::size_t max_packet_bytes_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::string error_;
};

// True when `text` is well-formed UTF-8 without U+0000 (the MQTT string rule).
bool valid_mqtt_utf8(std::string_view text);

}  // namespace talvenor::cloud::mqtt
