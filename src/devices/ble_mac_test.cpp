/*
 * Checks, with tables of inputs and expected results, how a Bluetooth address and an advertised
 * name turn into a device identity. The first tests take the steps one at a time: mac_bytes yields
 * six raw bytes, name_serial pulls twelve hex digits out of a name, and is_identity_addr_type
 * judges the address type. The resolve_ble_identity tests then feed such inputs in together with
 * the trusted flag and compare device id, printed address and orientation word as one value. The
 * rows share no state, so their order does not matter.
 */
#include "devices/ble_mac.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace talvenor::devices {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Takes ints so that values above 0x7F can stand in braces without a narrowing error, and appends
// them singly so that a zero byte would not end the string.
string raw(std::initializer_list<int> bytes) {
  string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(BleMacBytes, AcceptsSixBytesOrTwelveHexDigitsWithSeparatorsAndSpace) {
  const string want = raw({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  struct Case {
    MacArg mac;
    optional<string> expected;
  };
  const std::array<std::uint8_t, 6> array = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Five and seven bytes sit on either side of the one accepted length.
  const string five = raw({1, 2, 3, 4, 5});
  const string seven = raw({1, 2, 3, 4, 5, 6, 7});
  // Literals are split after a hex escape because the escape swallows every hex digit that
  // follows: "\xA0AABB" would be read as one oversized character.
  const Case cases[] = {
      {MacArg::text("aa:bb:cc:dd:ee:ff"), want},
      {MacArg::text("AA-BB-CC-DD-EE-FF"), want},
      {MacArg::text(" \tAABBCCDDEEFF\n"), want},
      {MacArg::text("\xC2\xA0" "AABBCCDDEEFF\xE2\x80\x83"), want},  // Unicode spaces trimmed
      {MacArg::text("aa:bb : cc-dd-ee-ff"), nullopt},              // inner space stays
      {MacArg::text("AABBCCDDEE"), nullopt},
      {MacArg::text("AABBCCDDEEFF00"), nullopt},
      {MacArg::text("AABBCCDDEEFG"), nullopt},
      {MacArg::text("+ABBCCDDEEFF"), nullopt},
      {MacArg::text(""), nullopt},
      {MacArg::bytes(array), want},
      {MacArg::bytes(five), nullopt},
      {MacArg::bytes(seven), nullopt},
      {MacArg::bytes("aa:bb:cc:dd:ee:ff"), nullopt},  // text handed over as bytes is not parsed
      {MacArg::bytes(":-:-:-"), ":-:-:-"},             // six bytes are bytes, whatever they are
      {MacArg(), nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mac_bytes(c.mac), c.expected) << c.mac.data();
  }
}

TEST(BleNameSerial, FindsTheSerialAfterAtMostOnePrefix) {
  struct Case {
    string name;
    string serial;
  };
  // The ligature row needs upper-casing to come before the length check: one ligature and ten
  // digits are eleven characters in the name, but twelve afterwards.
  const Case cases[] = {
      {"xq@a1b2c3d4e5f6", "A1B2C3D4E5F6"},
      {"  XQ_A1:B2:C3:D4:E5:F6 \n", "A1B2C3D4E5F6"},
      {"ZR@A1-B2-C3-D4-E5-F6", "A1B2C3D4E5F6"},
      {"zr_a1b2c3d4e5f6", "A1B2C3D4E5F6"},
      {"A1B2C3D4E5F6", "A1B2C3D4E5F6"},
      {"XQ@ A1B2C3D4E5F6 ", "A1B2C3D4E5F6"},  // space after the prefix trimmed again
      {"XQ@\xEF\xAC\x80" "2233445566", "FF2233445566"},  // the "ff" ligature upper-cases to FF
      {"XQ@A1B2C3D4E5", ""},
      {"XQ@XQ_A1B2C3D4E5F6", ""},
      {"Talvenor", ""},
      {"XQ@A1B2C3D4E5F6G", ""},
      {"XQ@A1B2 C3D4E5F6", ""},
      {"XQ#A1B2C3D4E5F6", ""},
      {"\xFF\xFE" "A1B2C3D4E5F6", ""},  // not UTF-8: never a serial
      {"", ""},
  };
  for (const Case& c : cases) {
    // A name without a serial gives an empty string, whereas mac_bytes reports failure as nullopt.
    EXPECT_EQ(name_serial(c.name), c.serial) << c.name;
  }
}

TEST(BleIdentityAddrType, OnlyUnknownPublicAndStaticAreStable) {
  EXPECT_TRUE(is_identity_addr_type(nullopt));
  EXPECT_TRUE(is_identity_addr_type(ADDR_TYPE_PUBLIC));
  EXPECT_TRUE(is_identity_addr_type(ADDR_TYPE_RANDOM_STATIC));
  EXPECT_FALSE(is_identity_addr_type(ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE));
  EXPECT_FALSE(is_identity_addr_type(ADDR_TYPE_RANDOM_PRIVATE_NON_RESOLVABLE));
  // Numbers outside the named types are refused, while an absent type is accepted above, so a
  // caller without a type must pass nullopt and not a placeholder number.
  EXPECT_FALSE(is_identity_addr_type(4));
  EXPECT_FALSE(is_identity_addr_type(-1));
}

// One row holds the four arguments in call order and the full result: device id, printed address,
// orientation.
struct ResolveCase {
  const char* what;
  MacArg mac;
  optional<std::string_view> name;
  optional<int> addr_type;
  bool trusted;
  BleIdentity expected;
};

TEST(ResolveBleIdentity, DecidesIdentityAndByteOrder) {
  // The top two bits of the first byte mark the kind of random address: 11 static, 01 resolvable,
  // 00 non-resolvable. 0xC1 starts with 11 and 0x66 with 01, so the static marker shows at one end
  // only and gives away the byte order.
  const string rev = raw({0x66, 0x55, 0x44, 0x33, 0x22, 0xC1});  // C1:22:33:44:55:66 reversed
  const string fwd = raw({0xC1, 0x22, 0x33, 0x44, 0x55, 0x66});
  // 0xC1 and 0xC6 both start with 11, so either order looks static and the bits cannot decide.
  const string both = raw({0xC1, 0x22, 0x33, 0x44, 0x55, 0xC6});
  const string rpa = raw({0x41, 0x22, 0x33, 0x44, 0x55, 0x66});
  // 0x41 starts with 01 but 0x26 with 00, which leaves one end as a resolvable marker; in rpa
  // above, 0x41 and 0x66 both carry it.
  const string rpa_one_end = raw({0x41, 0x22, 0x33, 0x44, 0x55, 0x26});
  const string nrpa = raw({0x01, 0x22, 0x33, 0x44, 0x55, 0x66});
  const string three = raw({1, 2, 3});
  const string palindrome = raw({0xC1, 0x22, 0x33, 0x33, 0x22, 0xC1});
  const auto B = [](const string& s) { return MacArg::bytes(s); };
  // The rows follow the order of decision. A trusted, readable address keeps its bytes as given
  // ("natural"); otherwise a serial in the name picks the order ("name"), then the marker bits do
  // ("heuristic"), and failing those the result is "unresolved". A private or unknown type
  // withholds the device id when it would only repeat the address, yet a serial that matches
  // neither order is kept, without an address.
  const ResolveCase cases[] = {
      {"no address, serial", MacArg(), "XQ@A1B2C3D4E5F6", nullopt, false,
       {"A1B2C3D4E5F6", nullopt, "name"}},
      {"no address, serial, trusted", MacArg::text("xyz"), "XQ@A1B2C3D4E5F6", 2, true,
       {"A1B2C3D4E5F6", nullopt, "name"}},
      {"no address, no serial", B(three), "phone", 1, false,
       {nullopt, nullopt, "unresolved"}},
      {"serial spells reversed order", B(rev), "XQ@C12233445566", ADDR_TYPE_RANDOM_STATIC, false,
       {"C12233445566", "C1:22:33:44:55:66", "name"}},
      {"serial spells forward order", B(fwd), "ZR_C12233445566", ADDR_TYPE_PUBLIC, false,
       {"C12233445566", "C1:22:33:44:55:66", "name"}},
      {"serial spells forward order, address as text", MacArg::text("c1:22:33:44:55:66"),
       "XQ@C12233445566", nullopt, false, {"C12233445566", "C1:22:33:44:55:66", "name"}},
      {"guard drops a serial repeating a private address", B(rev), "XQ@C12233445566",
       ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE, false, {nullopt, "C1:22:33:44:55:66", "name"}},
      {"guard with an unknown type code", B(fwd), "XQ@C12233445566", 7, false,
       {nullopt, "C1:22:33:44:55:66", "name"}},
      {"serial spells neither order", B(fwd), "XQ@A1B2C3D4E5F6", ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE,
       false, {"A1B2C3D4E5F6", nullopt, "name"}},
      {"palindrome takes the forward form", B(palindrome), "C122333322C1", 1, false,
       {"C122333322C1", "C1:22:33:33:22:C1", "name"}},
      {"trusted order with serial", B(rev), "XQ@C12233445566", ADDR_TYPE_RANDOM_STATIC, true,
       {"C12233445566", "66:55:44:33:22:C1", "natural"}},
      {"trusted order, serial equal to private address", B(rev), "XQ@6655443322C1", 3, true,
       {nullopt, "66:55:44:33:22:C1", "natural"}},
      {"trusted order, no serial, identity type", B(rev), nullopt, ADDR_TYPE_PUBLIC, true,
       {"6655443322C1", "66:55:44:33:22:C1", "natural"}},
      {"trusted order, no serial, non-resolvable", B(rev), nullopt,
       ADDR_TYPE_RANDOM_PRIVATE_NON_RESOLVABLE, true, {nullopt, "66:55:44:33:22:C1", "natural"}},
      {"heuristic, marker at first byte", B(fwd), nullopt, nullopt, false,
       {"C12233445566", "C1:22:33:44:55:66", "heuristic"}},
      {"heuristic, marker at last byte", B(rev), nullopt, nullopt, false,
       {"C12233445566", "C1:22:33:44:55:66", "heuristic"}},
      {"heuristic ignores a name without serial", B(rev), "Talvenor badge", 1, false,
       {"C12233445566", "C1:22:33:44:55:66", "heuristic"}},
      {"marker at both ends", B(both), nullopt, ADDR_TYPE_RANDOM_STATIC, false,
       {nullopt, nullopt, "unresolved"}},
      {"resolvable marker at both ends", B(rpa), nullopt, ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE, false,
       {nullopt, nullopt, "unresolved"}},
      {"resolvable marker at one end", B(rpa_one_end), nullopt, ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE,
       false, {nullopt, "41:22:33:44:55:26", "heuristic"}},
      {"non-resolvable marker at one end", B(nrpa), nullopt, ADDR_TYPE_RANDOM_PRIVATE_NON_RESOLVABLE,
       false, {nullopt, "01:22:33:44:55:66", "heuristic"}},
      {"public without serial", B(fwd), nullopt, ADDR_TYPE_PUBLIC, false,
       {nullopt, nullopt, "unresolved"}},
      {"unknown type code without serial", B(fwd), nullopt, 4, false,
       {nullopt, nullopt, "unresolved"}},
      {"empty name counts as no serial", B(fwd), "", nullopt, false,
       {"C12233445566", "C1:22:33:44:55:66", "heuristic"}},
  };
  for (const ResolveCase& c : cases) {
    // Names the row in a failure message, since the loop goes on after a mismatch.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolve_ble_identity(c.mac, c.name, c.addr_type, c.trusted), c.expected);
  }
}

TEST(ResolveBleIdentity, JsonFormKeepsKeyOrderAndNulls) {
  // The trusted argument is left to its default; the orientation "name" below shows that this
  // means an untrusted order.
  const BleIdentity id = resolve_ble_identity(MacArg::bytes(raw({0x66, 0x55, 0x44, 0x33, 0x22, 0xC1})),
                                              "XQ@C12233445566", ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE);
  // Compares text and not parsed JSON, because a parsed comparison could miss a changed key order.
  EXPECT_EQ(to_json(id).dump(),
            R"({"device_id":null,"mac_natural":"C1:22:33:44:55:66","orientation":"name"})");
}

}  // namespace
}  // namespace talvenor::devices
