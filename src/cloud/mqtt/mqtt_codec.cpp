/*
 * Turns MQTT 3.1.1 packets into bytes and bytes back into packets. Encoding builds the body first,
 * since the length field in front of it depends on its size, and reports invalid input by throwing
 * EncodeError. Decoding returns error text instead: decode_body picks a parser from the header
 * byte, and the parsers read through a bounds-checked Reader. Decoder sits on top for streams:
 * feed() appends arriving chunks to a buffer, and next() cuts one packet at a time from it. Both
 * directions accept QoS 0 and 1 for messages and refuse QoS 2.
 */
#include "cloud/mqtt/mqtt_codec.h"

#include <type_traits>

namespace talvenor::cloud::mqtt {

namespace {

// Written by the CONNECT encoder and required by decode_connect, so changing the name or level
// alters both directions at once. Level 4 is MQTT 3.1.1.
constexpr std::string_view PROTOCOL_NAME = "MQTT";
constexpr std::uint8_t PROTOCOL_LEVEL = 4;

// ---- encoding ---------------------------------------------------------------

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// High byte first, as MQTT requires: 0x1234 goes out as 0x12, 0x34. Reader::u16 is the inverse.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_string(std::string& out, std::string_view s, const char* what) {
  // Checked before the cast below, which would otherwise wrap: a 65536-byte string would be
  // announced with length 0 and the peer would misread what follows.
  if (s.size() > MAX_STRING_BYTES) {
    throw EncodeError(std::string(what) + " longer than 65535 bytes");
  }
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

// Applies to published messages and wills. SUBSCRIBE has its own limit of 2, because there the
// value is a requested maximum that the broker may lower.
void check_qos(std::uint8_t qos) {
  if (qos > 1) throw EncodeError("QoS " + std::to_string(qos) + " is not supported");
}

void check_packet_id(std::uint16_t id) {
  if (id == 0) throw EncodeError("packet identifier 0 is not allowed");
}

// Returns the fixed-header byte and writes the body into `body`.
std::uint8_t encode_body(const Packet& packet, std::string& body) {
  // Dispatches at compile time on the packet alternative. A throw can leave `body` partly written,
  // so the caller must discard it then. The returned byte holds the packet type in the high four
  // bits and the flags in the low four.
  return std::visit(
      [&body](const auto& p) -> std::uint8_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Connect>) {
          // MQTT 3.1.1 forbids the password flag without the user name flag, and decode_connect
          // rejects that combination too.
          if (p.password && !p.username) throw EncodeError("password given without user name");
          put_string(body, PROTOCOL_NAME, "protocol name");
          put_u8(body, PROTOCOL_LEVEL);
          // One bit or field per optional part, so the peer knows which strings follow. A clean
          // session with a QoS 1 will, no retain and a user name gives 0x02 | 0x04 | 0x08 | 0x80 =
          // 0x8E.
          std::uint8_t flags = 0;
          if (p.clean_session) flags |= 0x02;
          if (p.will) {
            check_qos(p.will->qos);
            flags |= 0x04;
            flags |= static_cast<std::uint8_t>(p.will->qos << 3);
            if (p.will->retain) flags |= 0x20;
          }
          if (p.password) flags |= 0x40;
          if (p.username) flags |= 0x80;
          put_u8(body, flags);
          put_u16(body, p.keepalive_sec);
          put_string(body, p.client_id, "client identifier");
          // The order is fixed by the protocol: client identifier, will topic, will payload, user
          // name, password. The strings carry no tags, so the flags and this order are all
          // decode_connect has to tell them apart.
          if (p.will) {
            put_string(body, p.will->topic, "will topic");
            put_string(body, p.will->payload, "will payload");
          }
          if (p.username) put_string(body, *p.username, "user name");
          if (p.password) put_string(body, *p.password, "password");
          return 0x10;
        } else if constexpr (std::is_same_v<T, Connack>) {
          put_u8(body, p.session_present ? 1 : 0);
          put_u8(body, p.return_code);
          return 0x20;
        } else if constexpr (std::is_same_v<T, Publish>) {
          check_qos(p.qos);
          put_string(body, p.topic, "topic");
          // A QoS 0 message has no identifier on the wire. Writing one would make the receiver
          // take its two bytes as the start of the payload.
          if (p.qos > 0) {
            check_packet_id(p.packet_id);
            put_u16(body, p.packet_id);
          }
          // The payload has no length prefix; it runs to the end of the body, so it must be
          // written last.
          body.append(p.payload);
          // The low bits carry DUP, QoS and RETAIN. A retained QoS 1 resend gives 0x30 | 0x08 |
          // 0x02 | 0x01 = 0x3B.
          std::uint8_t h = 0x30;
          if (p.dup) h |= 0x08;
          h |= static_cast<std::uint8_t>(p.qos << 1);
          if (p.retain) h |= 0x01;
          return h;
        } else if constexpr (std::is_same_v<T, Puback>) {
          check_packet_id(p.packet_id);
          put_u16(body, p.packet_id);
          return 0x40;
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          check_packet_id(p.packet_id);
          if (p.topics.empty()) throw EncodeError("SUBSCRIBE without topics");
          put_u16(body, p.packet_id);
          for (const auto& [topic, qos] : p.topics) {
            if (qos > 2) throw EncodeError("requested QoS " + std::to_string(qos) + " is malformed");
            put_string(body, topic, "topic filter");
            put_u8(body, qos);
          }
          // The low four bits must be 2 for SUBSCRIBE, and likewise for UNSUBSCRIBE (0xA2).
          // decode_body refuses other values there.
          return 0x82;
        } else if constexpr (std::is_same_v<T, Suback>) {
          check_packet_id(p.packet_id);
          put_u16(body, p.packet_id);
          for (auto rc : p.return_codes) put_u8(body, rc);
          return 0x90;
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          check_packet_id(p.packet_id);
          if (p.topics.empty()) throw EncodeError("UNSUBSCRIBE without topics");
          put_u16(body, p.packet_id);
          for (const auto& topic : p.topics) put_string(body, topic, "topic filter");
          return 0xA2;
        } else if constexpr (std::is_same_v<T, Unsuback>) {
          check_packet_id(p.packet_id);
          put_u16(body, p.packet_id);
          return 0xB0;
        } else if constexpr (std::is_same_v<T, Pingreq>) {
          return 0xC0;
        } else if constexpr (std::is_same_v<T, Pingresp>) {
          return 0xD0;
        } else {
          // Adding an alternative to Packet without a branch above stops the build here instead of
          // being encoded as DISCONNECT.
          static_assert(std::is_same_v<T, Disconnect>);
          return 0xE0;
        }
      },
      packet);
}

// ---- decoding ---------------------------------------------------------------

// Bounds-checked reader over one packet body. Every read reports failure
// instead of reading past the end.
class Reader {
 public:
  // Keeps a view, not a copy, so the packet bytes must outlive the reader.
  explicit Reader(std::string_view data) : data_(data) {}
  bool u8(std::uint8_t& v) {
    if (remaining() < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (remaining() < 2) return false;
    // The casts to unsigned come first because char may be signed: a byte of 0xFF would otherwise
    // widen to -1 and set all the high bits of the result.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data_[pos_]) << 8) |
                                   static_cast<std::uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  // Reads a two-byte length and then that many bytes. With a prefix of 5 and 3 bytes left it
  // fails, leaving `out` untouched but the prefix already consumed, so callers give up on the
  // packet after a failure.
  bool bytes(std::string& out) {
    std::uint16_t n = 0;
    if (!u16(n) || remaining() < n) return false;
    out.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Takes everything left, possibly nothing, and leaves the reader at the end. The result still
  // points into the packet bytes.
  std::string_view rest() {
    auto r = data_.substr(pos_);
    pos_ = data_.size();
    return r;
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A result holds either a packet or error text. Callers tell the two apart by whether `packet` is
// set.
BodyResult fail(std::string text) { return BodyResult{std::nullopt, std::move(text)}; }
BodyResult ok(Packet p) { return BodyResult{std::move(p), {}}; }

// For fields that must be text. Binary fields, such as the will payload and password, go through
// bytes() directly and skip the UTF-8 check.
bool read_text(Reader& r, std::string& out) { return r.bytes(out) && valid_mqtt_utf8(out); }

BodyResult decode_connect(std::string_view body) {
  Reader r(body);
  std::string name;
  std::uint8_t level = 0, flags = 0;
  Connect c;
  if (!r.bytes(name) || !r.u8(level) || !r.u8(flags) || !r.u16(c.keepalive_sec)) {
    return fail("CONNECT: truncated variable header");
  }
  // Name and level are judged before the payload is parsed, because the layout of the rest is only
  // known for this protocol version.
  if (name != PROTOCOL_NAME) return fail("CONNECT: unknown protocol name");
  if (level != PROTOCOL_LEVEL) return fail("CONNECT: unsupported protocol level " + std::to_string(level));
  if (flags & 0x01) return fail("CONNECT: reserved flag set");
  const bool will = flags & 0x04;
  const std::uint8_t will_qos = (flags >> 3) & 0x03;
  const bool will_retain = flags & 0x20;
  const bool has_password = flags & 0x40;
  const bool has_user = flags & 0x80;
  // Without a will, its QoS and retain bits must be zero. For example, flags 0x08 (will QoS 1, no
  // will bit) are refused.
  if (!will && (will_qos != 0 || will_retain)) return fail("CONNECT: will flags without a will");
  if (will_qos > 1) return fail("CONNECT: unsupported will QoS " + std::to_string(will_qos));
  if (has_password && !has_user) return fail("CONNECT: password without user name");
  c.clean_session = flags & 0x02;
  if (!read_text(r, c.client_id)) return fail("CONNECT: bad client identifier");
  // From here on, the reads must follow the order in which encode_body writes the strings; each
  // optional one is read only if its flag was set.
  if (will) {
    Will w;
    w.qos = will_qos;
    w.retain = will_retain;
    if (!read_text(r, w.topic)) return fail("CONNECT: bad will topic");
    if (!r.bytes(w.payload)) return fail("CONNECT: bad will payload");
    c.will = std::move(w);
  }
  if (has_user) {
    std::string u;
    if (!read_text(r, u)) return fail("CONNECT: bad user name");
    c.username = std::move(u);
  }
  if (has_password) {
    std::string p;
    if (!r.bytes(p)) return fail("CONNECT: bad password");
    c.password = std::move(p);
  }
  // Leftover bytes mean the flags and the contents disagree, so the packet is refused rather than
  // partly accepted.
  if (r.remaining() != 0) return fail("CONNECT: trailing bytes");
  return ok(std::move(c));
}

// The packet identifier that opens the variable header; an error result
// when it is missing or 0.
std::optional<BodyResult> read_packet_id(Reader& r, std::uint16_t& id, const char* name) {
  // The sense is inverted: an empty optional means success and `id` is filled in, while a value is
  // the error for the caller to return as it stands.
  if (!r.u16(id)) return fail(std::string(name) + ": truncated packet identifier");
  if (id == 0) return fail(std::string(name) + ": packet identifier 0");
  return std::nullopt;
}

// Needs the whole header byte, since its low bits hold message fields rather than a fixed pattern.
// A header of 0x32 gives QoS 1 with DUP and RETAIN clear.
BodyResult decode_publish(std::uint8_t header, std::string_view body) {
  Publish p;
  p.dup = header & 0x08;
  p.qos = (header >> 1) & 0x03;
  p.retain = header & 0x01;
  if (p.qos == 3) return fail("PUBLISH: QoS 3 is malformed");
  if (p.qos == 2) return fail("PUBLISH: QoS 2 is not supported");
  // DUP marks a redelivery, and QoS 0 messages are never redelivered.
  if (p.qos == 0 && p.dup) return fail("PUBLISH: DUP set on QoS 0");
  Reader r(body);
  if (!r.bytes(p.topic)) return fail("PUBLISH: truncated topic");
  if (!valid_mqtt_utf8(p.topic)) return fail("PUBLISH: topic is not valid UTF-8");
  if (p.topic.empty()) return fail("PUBLISH: empty topic");
  // Wildcards belong in subscription filters; a published topic must name one exact topic.
  if (p.topic.find_first_of("+#") != std::string::npos) return fail("PUBLISH: wildcard in topic");
  if (p.qos > 0) {
    if (auto e = read_packet_id(r, p.packet_id, "PUBLISH")) return *e;
  }
  p.payload.assign(r.rest());
  return ok(std::move(p));
}

// PUBACK and UNSUBACK share this body: just a two-byte identifier. Any type other than PUBACK is
// returned as Unsuback, so a further caller would need its own branch.
BodyResult decode_id_only(PacketType type, std::string_view body) {
  Reader r(body);
  std::uint16_t id = 0;
  if (!r.u16(id) || r.remaining() != 0) {
    return fail(std::string(packet_type_name(type)) + ": remaining length must be 2");
  }
  if (id == 0) return fail(std::string(packet_type_name(type)) + ": packet identifier 0");
  if (type == PacketType::PUBACK) return ok(Puback{id});
  return ok(Unsuback{id});
}

BodyResult decode_subscribe(std::string_view body) {
  Reader r(body);
  Subscribe s;
  if (auto e = read_packet_id(r, s.packet_id, "SUBSCRIBE")) return *e;
  // The packet has no entry count; topic and QoS pairs repeat until the body is used up. An empty
  // list is caught after the loop.
  while (r.remaining() > 0) {
    std::string topic;
    std::uint8_t qos = 0;
    if (!read_text(r, topic) || topic.empty()) return fail("SUBSCRIBE: bad topic filter");
    if (!r.u8(qos)) return fail("SUBSCRIBE: truncated QoS");
    // Also catches reserved bits: 0x04 is greater than 2 and is refused.
    if (qos > 2) return fail("SUBSCRIBE: malformed QoS byte");
    s.topics.emplace_back(std::move(topic), qos);
  }
  if (s.topics.empty()) return fail("SUBSCRIBE: no topic filters");
  return ok(std::move(s));
}

BodyResult decode_suback(std::string_view body) {
  Reader r(body);
  Suback s;
  if (auto e = read_packet_id(r, s.packet_id, "SUBACK")) return *e;
  while (r.remaining() > 0) {
    std::uint8_t rc = 0;
    // The result can be ignored because the loop condition guarantees at least one byte.
    r.u8(rc);
    // Codes 0 to 2 are the granted QoS for a filter, and 0x80 reports that its subscription
    // failed.
    if (rc > 2 && rc != 0x80) return fail("SUBACK: bad return code " + std::to_string(rc));
    s.return_codes.push_back(rc);
  }
  if (s.return_codes.empty()) return fail("SUBACK: no return codes");
  return ok(std::move(s));
}

BodyResult decode_unsubscribe(std::string_view body) {
  Reader r(body);
  Unsubscribe u;
  if (auto e = read_packet_id(r, u.packet_id, "UNSUBSCRIBE")) return *e;
  while (r.remaining() > 0) {
    std::string topic;
    if (!read_text(r, topic) || topic.empty()) return fail("UNSUBSCRIBE: bad topic filter");
    u.topics.push_back(std::move(topic));
  }
  if (u.topics.empty()) return fail("UNSUBSCRIBE: no topic filters");
  return ok(std::move(u));
}

}  // namespace

PacketType packet_type(const Packet& packet) {
  // Indexed by the variant's position, so the entries must stay in the order of Packet's
  // alternatives. Reordering one list without the other yields wrong types with no compile error.
  static constexpr PacketType kTypes[] = {
      PacketType::CONNECT, PacketType::CONNACK,     PacketType::PUBLISH,  PacketType::PUBACK,
      PacketType::SUBSCRIBE, PacketType::SUBACK,    PacketType::UNSUBSCRIBE, PacketType::UNSUBACK,
      PacketType::PINGREQ, PacketType::PINGRESP,    PacketType::DISCONNECT};
  return kTypes[packet.index()];
}

const char* packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::CONNECT: return "CONNECT";
    case PacketType::CONNACK: return "CONNACK";
    case PacketType::PUBLISH: return "PUBLISH";
    case PacketType::PUBACK: return "PUBACK";
    case PacketType::PUBREC: return "PUBREC";
    case PacketType::PUBREL: return "PUBREL";
    case PacketType::PUBCOMP: return "PUBCOMP";
    case PacketType::SUBSCRIBE: return "SUBSCRIBE";
    case PacketType::SUBACK: return "SUBACK";
    case PacketType::UNSUBSCRIBE: return "UNSUBSCRIBE";
    case PacketType::UNSUBACK: return "UNSUBACK";
    case PacketType::PINGREQ: return "PINGREQ";
    case PacketType::PINGRESP: return "PINGRESP";
    case PacketType::DISCONNECT: return "DISCONNECT";
  }
  // Reached for a value cast from a number that matches no enumerator.
  return "UNKNOWN";
}

// Writes seven bits per byte, lowest group first, with the top bit set while more follow. For 300:
// 300 % 128 = 44 with 2 left over, giving 0xAC, then 0x02. Zero still yields one byte, 0x00,
// thanks to the do-while.
std::string encode_remaining_length(std::size_t length) {
  if (length > MAX_REMAINING_LENGTH) {
    throw EncodeError("packet too large: remaining length " + std::to_string(length));
  }
  std::string out;
  do {
    std::uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
  return out;
}

// Reverses the encoding: 0xAC, 0x02 gives 44 + 2 * 128 = 300 with field_bytes 2. Running out of
// input is reported apart from a malformed field, so a stream reader can wait for more bytes.
RemainingLength decode_remaining_length(std::string_view bytes) {
  RemainingLength r;
  std::size_t value = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= bytes.size()) {
      r.status = RemainingLength::Status::need_more;
      return r;
    }
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    value += static_cast<std::size_t>(b & 0x7F) * multiplier;
    if ((b & 0x80) == 0) {
      r.status = RemainingLength::Status::ok;
      r.value = value;
      r.field_bytes = i + 1;
      return r;
    }
    multiplier *= 128;
  }
  // A fourth byte that still has its continuation bit set exceeds the four bytes MQTT allows, and
  // further input cannot repair it.
  r.status = RemainingLength::Status::malformed;
  return r;
}

// Appends to `out`, so several packets can be collected in one string. All checks run before `out`
// is touched, so an EncodeError leaves it unchanged. Topic "a/b" with payload "hi" at QoS 0 has a
// body of 2 + 3 + 2 = 7 bytes and adds 9 in total.
void encode_to(const Packet& packet, std::string& out) {
  std::string body;
  const std::uint8_t header = encode_body(packet, body);
  const std::string length = encode_remaining_length(body.size());
  out.reserve(out.size() + 1 + length.size() + body.size());
  out.push_back(static_cast<char>(header));
  out.append(length);
  out.append(body);
}

std::string encode(const Packet& packet) {
  std::string out;
  encode_to(packet, out);
  return out;
}

// Expects exactly one body, already cut to its remaining length. The flag checks run before the
// body is parsed. PUBLISH skips them because its flags carry data.
BodyResult decode_body(std::uint8_t header, std::string_view body) {
  const std::uint8_t type = header >> 4;
  const std::uint8_t flags = header & 0x0F;
  auto expect_flags = [&](std::uint8_t want, const char* name) -> std::optional<BodyResult> {
    if (flags != want) return fail(std::string(name) + ": bad fixed-header flags");
    return std::nullopt;
  };
  auto expect_empty = [&](const char* name) -> std::optional<BodyResult> {
    if (!body.empty()) return fail(std::string(name) + ": remaining length must be 0");
    return std::nullopt;
  };
  switch (type) {
    case 1:
      if (auto e = expect_flags(0, "CONNECT")) return *e;
      return decode_connect(body);
    case 2: {
      if (auto e = expect_flags(0, "CONNACK")) return *e;
      // This size check is what makes reading body[0] and body[1] below valid.
      if (body.size() != 2) return fail("CONNACK: remaining length must be 2");
      const auto ack_flags = static_cast<std::uint8_t>(body[0]);
      if (ack_flags & 0xFE) return fail("CONNACK: reserved acknowledge flags set");
      return ok(Connack{(ack_flags & 0x01) != 0, static_cast<std::uint8_t>(body[1])});
    }
    case 3:
      return decode_publish(header, body);
    case 4:
      if (auto e = expect_flags(0, "PUBACK")) return *e;
      return decode_id_only(PacketType::PUBACK, body);
    case 8:
      if (auto e = expect_flags(2, "SUBSCRIBE")) return *e;
      return decode_subscribe(body);
    case 9:
      if (auto e = expect_flags(0, "SUBACK")) return *e;
      return decode_suback(body);
    case 10:
      if (auto e = expect_flags(2, "UNSUBSCRIBE")) return *e;
      return decode_unsubscribe(body);
    case 11:
      if (auto e = expect_flags(0, "UNSUBACK")) return *e;
      return decode_id_only(PacketType::UNSUBACK, body);
    case 12:
      if (auto e = expect_flags(0, "PINGREQ")) return *e;
      if (auto e = expect_empty("PINGREQ")) return *e;
      return ok(Pingreq{});
    case 13:
      if (auto e = expect_flags(0, "PINGRESP")) return *e;
      if (auto e = expect_empty("PINGRESP")) return *e;
      return ok(Pingresp{});
    case 14:
      if (auto e = expect_flags(0, "DISCONNECT")) return *e;
      if (auto e = expect_empty("DISCONNECT")) return *e;
      return ok(Disconnect{});
    case 5:
    case 6:
    case 7:
      // The name comes out right only while the enumerators keep the wire numbers 5, 6 and 7 as
      // their values.
      return fail(std::string(packet_type_name(static_cast<PacketType>(type))) + ": QoS 2 is not supported");
    default:
      return fail("unknown packet type " + std::to_string(type));
  }
}

Decoder::Decoder(std::size_t max_packet_bytes) : max_packet_bytes_(max_packet_bytes) {}

void Decoder::feed(std::string_view bytes) {
  if (failed()) return;
  // Drop consumed bytes before growing, so the buffer stays one packet long.
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 4096 && offset_ * 2 > buffer_.size()) {
    // Erasing shifts the unread tail forward, so it waits until more than 4096 bytes and over half
    // the buffer are consumed. With 10000 bytes and offset 6000, it moves 4000 bytes; fewer bytes
    // are moved than were consumed.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

// Returns at most one packet per call, so callers repeat it after each feed() to drain the buffer.
// With an incomplete packet it returns a default Result and consumes nothing, and the next call
// parses the header afresh.
Decoder::Result Decoder::next() {
  Result res;
  if (failed()) {
    res.status = Result::Status::error;
    res.error = error_;
    return res;
  }
  std::string_view pending(buffer_);
  pending.remove_prefix(offset_);
  if (pending.empty()) return res;
  const auto header = static_cast<std::uint8_t>(pending[0]);
  const RemainingLength len = decode_remaining_length(pending.substr(1));
  if (len.status == RemainingLength::Status::malformed) {
    error_ = "malformed remaining length";
  } else if (len.status == RemainingLength::Status::need_more) {
    return res;
  } else if (len.value > max_packet_bytes_) {
    error_ = "packet too large: remaining length " + std::to_string(len.value) + " exceeds " +
             std::to_string(max_packet_bytes_);
  } else {
    const std::size_t head = 1 + len.field_bytes;
    // The subtraction cannot wrap, because a decoded length field means all `head` bytes are
    // present.
    if (pending.size() - head < len.value) return res;
    BodyResult body = decode_body(header, pending.substr(head, len.value));
    if (body.packet) {
      // Only the offset moves here; feed() reclaims the space later. The parsers copy strings out
      // of the buffer, so the packet stays valid after that.
      offset_ += head + len.value;
      res.status = Result::Status::packet;
      res.packet = std::move(body.packet);
      return res;
    }
    error_ = std::move(body.error);
  }
  // Any error drops all buffered bytes, including packets queued behind the bad one. The text is
  // copied from error_, not moved, so it remains there for later calls.
  buffer_.clear();
  offset_ = 0;
  res.status = Result::Status::error;
  res.error = error_;
  return res;
}

bool valid_mqtt_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    // MQTT forbids U+0000 in strings even though it is valid UTF-8.
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length and the top bits of the code point; each
    // continuation byte adds six more. For E2 82 AC: 0x2, then 0x82, then 0x20AC.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead before it, or a lead of 0xF8 and above.
      return false;
    }
    // Guards the reads below against a sequence cut off by the end of the text.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<std::uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // For example, C1 81 decodes to 0x41, which fits in one byte, and ED A0 80 decodes to the
      // surrogate 0xD800. Both are refused.
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace talvenor::cloud::mqtt
