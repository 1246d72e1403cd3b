/*
 * Checks the MQTT codec against hand-written wire bytes, by round trips and by refusals. Most
 * tests go through two helpers: one builds a byte string from integers, the other feeds a buffer
 * to a fresh decoder and returns its first result. Packets compare with their own equality
 * operators, so a field lost in encoding or decoding shows up as a mismatch. The stream tests keep
 * one decoder over several feeds, to cover arbitrary split points and the error that persists once
 * set.
 */
#include "cloud/mqtt/mqtt_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor::cloud::mqtt {
namespace {

using namespace std::string_literals;

// Takes ints because values above 0x7F would be narrowing errors in a list of char. push_back
// keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Decodes a whole buffer that holds exactly one packet.
Decoder::Result decode_one(const std::string& wire) {
  // One next() call is enough for a single packet; bytes after it would stay in the decoder
  // without being noticed here.
  Decoder d;
  d.feed(wire);
  return d.next();
}

TEST(MqttCodec, EncodesKnownPacketsByteForByte) {
  struct Case {
    const char* name;
    Packet packet;
    std::string wire;
  };
  Connect connect;
  connect.client_id = "m1-abc";
  connect.keepalive_sec = 60;
  connect.username = "u";
  connect.password = "p";
  // With this will the CONNECT flags byte becomes 0xEE: user name 0x80, password 0x40, will retain
  // 0x20, will QoS 1 0x08, will flag 0x04 and clean session 0x02. The length byte 38 is 10 for the
  // variable header, then 8, 5, 9, 3 and 3 for the five strings with their two-byte prefixes.
  connect.will = Will{"t/s", "offline", 1, true};
  const Case cases[] = {
      {"pingreq", Pingreq{}, bytes({0xC0, 0x00})},
      {"pingresp", Pingresp{}, bytes({0xD0, 0x00})},
      {"disconnect", Disconnect{}, bytes({0xE0, 0x00})},
      {"puback", Puback{0x1234}, bytes({0x40, 0x02, 0x12, 0x34})},
      {"connack refused", Connack{false, 5}, bytes({0x20, 0x02, 0x00, 0x05})},
      {"publish qos0", Publish{"a/b", "hi", 0, false, false, 0}, bytes({0x30, 0x07, 0, 3, 'a', '/', 'b', 'h', 'i'})},
      {"publish qos1 retained", Publish{"a", "x", 1, true, false, 7}, bytes({0x33, 0x06, 0, 1, 'a', 0, 7, 'x'})},
      {"subscribe", Subscribe{9, {{"c/#", 1}}}, bytes({0x82, 0x08, 0, 9, 0, 3, 'c', '/', '#', 1})},
      {"unsubscribe", Unsubscribe{10, {"c"}}, bytes({0xA2, 0x05, 0, 10, 0, 1, 'c'})},
      {"connect with will and credential",
       connect,
       bytes({0x10, 38,  0, 4, 'M', 'Q', 'T', 'T', 4, 0xEE, 0, 60, 0, 6, 'm', '1', '-', 'a', 'b', 'c', 0, 3, 't',
              '/', 's', 0, 7, 'o', 'f', 'f', 'l', 'i', 'n', 'e', 0,   1, 'u', 0, 1, 'p'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.packet), c.wire);
    auto r = decode_one(c.wire);
    ASSERT_EQ(r.status, Decoder::Result::Status::packet) << r.error;
    EXPECT_EQ(*r.packet, c.packet);
  }
}

TEST(MqttCodec, RoundTripsEveryPacketType) {
  Connect bare;
  bare.client_id = "";
  bare.clean_session = true;
  bare.keepalive_sec = 0;
  // The values sit at edges: an empty client id, a keep-alive of 0, a two-byte UTF-8 character in
  // a topic, the largest packet id and the failure code 0x80. The payload passes its length of 3
  // explicitly, since its first byte is NUL.
  const Packet packets[] = {
      bare,
      Connack{true, 0},
      Publish{"t/\xC3\xA9", std::string("\0\x01\xFF", 3), 1, false, true, 65535},
      Puback{1},
      Subscribe{2, {{"a", 0}, {"b/+", 1}}},
      Suback{2, {0, 1, 0x80}},
      Unsubscribe{3, {"a", "b/+"}},
      Unsuback{3},
      Pingreq{},
      Pingresp{},
      Disconnect{},
  };
  for (const auto& p : packets) {
    SCOPED_TRACE(packet_type_name(packet_type(p)));
    auto r = decode_one(encode(p));
    ASSERT_EQ(r.status, Decoder::Result::Status::packet) << r.error;
    EXPECT_EQ(*r.packet, p);
  }
}

TEST(MqttCodec, RemainingLengthBoundariesAndNoWrap) {
  // Each pair of rows is the largest value of one field size and the smallest of the next. 128
  // becomes 0x80 0x01: the low seven bits are 0 with the continuation bit set, then 1 counts for
  // 128.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {16383, bytes({0xFF, 0x7F})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {2097151, bytes({0xFF, 0xFF, 0x7F})},
      {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
      {268435455, bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& [value, wire] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(encode_remaining_length(value), wire);
    auto r = decode_remaining_length(wire);
    ASSERT_EQ(r.status, RemainingLength::Status::ok);
    EXPECT_EQ(r.value, value);
    EXPECT_EQ(r.field_bytes, wire.size());
    // Every proper prefix asks for more.
    EXPECT_EQ(decode_remaining_length(wire.substr(0, wire.size() - 1)).status,
              wire.size() == 1 ? RemainingLength::Status::need_more : RemainingLength::Status::need_more);
  }
  // One more than the largest value four bytes can hold.
  EXPECT_THROW(encode_remaining_length(268435456), EncodeError);
  // A fifth length byte is malformed, not a larger number.
  EXPECT_EQ(decode_remaining_length(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01})).status,
            RemainingLength::Status::malformed);
  // The fourth byte still has its continuation bit set, so the field is refused at once instead of
  // asking for a fifth byte.
  EXPECT_EQ(decode_remaining_length(bytes({0x80, 0x80, 0x80, 0x80})).status, RemainingLength::Status::malformed);
}

TEST(MqttCodec, DecodesAcrossAnySplitOfTheStream) {
  std::string stream;
  // The 300-byte payload gives a remaining length of 2 + 3 + 2 + 300 = 307, which takes two length
  // bytes. Small chunks therefore split the length field itself, not just the bodies.
  const Packet packets[] = {Connack{false, 0}, Publish{"x/y", std::string(300, 'z'), 1, false, false, 5},
                            Pingresp{}, Suback{4, {1}}, Publish{"q", "", 0, true, false, 0}};
  for (const auto& p : packets) stream += encode(p);
  // The stream is 326 bytes long, so a chunk of 1000 delivers all five packets in a single feed,
  // while a chunk of 1 delivers each byte alone.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(chunk);
    Decoder d;
    std::vector<Packet> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      d.feed(std::string_view(stream).substr(i, chunk));
      // One feed may complete several packets, so next() is called until it asks for more.
      for (;;) {
        auto r = d.next();
        ASSERT_NE(r.status, Decoder::Result::Status::error) << r.error;
        if (r.status == Decoder::Result::Status::need_more) break;
        got.push_back(*r.packet);
      }
    }
    ASSERT_EQ(got.size(), std::size(packets));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], packets[i]);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(MqttCodec, RefusesMalformedPacketsWithAnError) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // For PUBLISH the low four bits of the first byte are flags, with QoS in bits 1 and 2: 0x34
  // carries QoS 2, 0x36 carries QoS 3, and 0x38 sets DUP at QoS 0.
  const Case cases[] = {
      {"unknown type 0", bytes({0x00, 0x00})},
      {"unknown type 15", bytes({0xF0, 0x00})},
      {"QoS 2 publish", bytes({0x34, 0x05, 0, 1, 'a', 0, 1})},
      {"QoS 3 publish", bytes({0x36, 0x05, 0, 1, 'a', 0, 1})},
      {"PUBREC", bytes({0x50, 0x02, 0, 1})},
      {"PUBREL", bytes({0x62, 0x02, 0, 1})},
      {"publish topic longer than body", bytes({0x30, 0x03, 0, 5, 'a'})},
      {"publish qos1 without packet id", bytes({0x32, 0x03, 0, 1, 'a'})},
      {"publish packet id 0", bytes({0x32, 0x05, 0, 1, 'a', 0, 0})},
      {"publish topic invalid UTF-8", bytes({0x30, 0x04, 0, 2, 0xC3, 0x28})},
      {"publish topic with NUL", bytes({0x30, 0x04, 0, 2, 'a', 0})},
      {"publish topic with wildcard", bytes({0x30, 0x03, 0, 1, '#'})},
      {"publish empty topic", bytes({0x30, 0x02, 0, 0})},
      {"publish DUP on QoS 0", bytes({0x38, 0x03, 0, 1, 'a'})},
      {"connack wrong length", bytes({0x20, 0x03, 0, 0, 0})},
      {"connack reserved flags", bytes({0x20, 0x02, 0x02, 0})},
      {"connack header flags", bytes({0x21, 0x02, 0, 0})},
      {"puback short", bytes({0x40, 0x01, 0})},
      {"puback long", bytes({0x40, 0x03, 0, 1, 0})},
      {"puback id 0", bytes({0x40, 0x02, 0, 0})},
      {"subscribe wrong flags", bytes({0x80, 0x06, 0, 1, 0, 1, 'a', 0})},
      {"subscribe no topics", bytes({0x82, 0x02, 0, 1})},
      {"subscribe bad qos byte", bytes({0x82, 0x06, 0, 1, 0, 1, 'a', 3})},
      {"suback bad code", bytes({0x90, 0x03, 0, 1, 0x03})},
      {"suback no codes", bytes({0x90, 0x02, 0, 1})},
      {"unsubscribe no topics", bytes({0xA2, 0x02, 0, 1})},
      {"pingresp with body", bytes({0xD0, 0x01, 0})},
      {"disconnect with flags", bytes({0xE1, 0x00})},
      {"connect wrong protocol", bytes({0x10, 0x0A, 0, 4, 'M', 'Q', 'T', 'X', 4, 2, 0, 60, 0, 0})},
      {"connect level 3", bytes({0x10, 0x0C, 0, 4, 'M', 'Q', 'T', 'T', 3, 2, 0, 60, 0, 0})},
      {"connect reserved flag", bytes({0x10, 0x0C, 0, 4, 'M', 'Q', 'T', 'T', 4, 3, 0, 60, 0, 0})},
      {"connect password without user", bytes({0x10, 0x0F, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x42, 0, 60, 0, 0, 0, 1, 'p'})},
      {"connect truncated", bytes({0x10, 0x04, 0, 4, 'M', 'Q'})},
      {"connect trailing bytes", bytes({0x10, 0x0D, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60, 0, 0, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_one(c.wire);
    EXPECT_EQ(r.status, Decoder::Result::Status::error);
    // The text matters as well as the status, because failed() is derived from a non-empty error.
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(MqttCodec, OversizedPacketIsRefusedBeforeItsBodyArrivesAndErrorsStick) {
  Decoder d(1024);
  // Just the type byte and the length are fed, one byte over the limit, so the refusal cannot
  // depend on the body.
  d.feed(bytes({0x30}) + encode_remaining_length(1025));
  auto r = d.next();
  ASSERT_EQ(r.status, Decoder::Result::Status::error);
  EXPECT_NE(r.error.find("too large"), std::string::npos);
  // A byte stream cannot be re-synchronised: later input changes nothing.
  d.feed(encode(Pingresp{}));
  EXPECT_EQ(d.next().status, Decoder::Result::Status::error);
  EXPECT_TRUE(d.failed());
  // A failed decoder drops what it is fed, so a peer that keeps sending cannot make its buffer
  // grow.
  EXPECT_EQ(d.buffered(), 0u);

  Decoder fits(1024);
  fits.feed(encode(Publish{"t", std::string(1021, 'x'), 0, false, false, 0}));  // 3 + 1021 = 1024
  // The limit is inclusive: a remaining length equal to it is accepted.
  EXPECT_EQ(fits.next().status, Decoder::Result::Status::packet);
}

TEST(MqttCodec, EncodeRefusesWhatCannotGoOnTheWire) {
  Connect pw_only;
  pw_only.password = "secret";
  EXPECT_THROW(encode(pw_only), EncodeError);
  // One byte more than a two-byte length prefix can express.
  EXPECT_THROW(encode(Publish{std::string(65536, 'a'), "", 0, false, false, 0}), EncodeError);
  EXPECT_THROW(encode(Publish{"a", "", 1, false, false, 0}), EncodeError);  // QoS 1 needs an id
  EXPECT_THROW(encode(Publish{"a", "", 2, false, false, 1}), EncodeError);
  EXPECT_THROW(encode(Subscribe{1, {}}), EncodeError);
  // Starts non-empty so that a partly appended packet would be visible after the throw.
  std::string out = "keep";
  EXPECT_THROW(encode_to(Puback{0}, out), EncodeError);
  EXPECT_EQ(out, "keep");
}

TEST(MqttCodec, Utf8RuleOfMqttStrings) {
  EXPECT_TRUE(valid_mqtt_utf8(""));
  EXPECT_TRUE(valid_mqtt_utf8("plain/ascii"));
  // Sequences of two, three and four bytes.
  EXPECT_TRUE(valid_mqtt_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // The s suffix keeps the full length of 3; as a plain C string the text would end at the NUL and
  // pass as "a".
  EXPECT_FALSE(valid_mqtt_utf8("a\0b"s));
  EXPECT_FALSE(valid_mqtt_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(valid_mqtt_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(valid_mqtt_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_mqtt_utf8("\xE2\x82"));          // truncated
}

}  // namespace
}  // namespace talvenor::cloud::mqtt
