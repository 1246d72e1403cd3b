/*
 * Tests the FIDO2 side of HardwareWalletProvider and the hw helper functions it rests on. The
 * helper tests feed tables of values to encoders, parsers and converters, and compare the client
 * data with Python's own JSON output. The provider tests plug software authenticators into a
 * virtual HID bus, let the provider list, describe or query them, and then check the returned
 * JSON, the log lines and the command bytes each authenticator recorded. An authenticator joins
 * the bus when it is constructed, so construction order sets the order in which the provider meets
 * the devices.
 */
#include "durer/wallet/hardware_wallet.h"
#include "durer/web/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/logging_fake.h"
#include "core/p256.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::durer {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

// ---------------------------------------------------------------- helpers

// Device serials and error texts reach these lines from many call sites:
// whatever one misses, no device text starts a record of its own.
TEST(HardwareWalletLog, NoLineReachesTheSinkWithAControlCharacter) {
  // Captures from DEBUG upwards, so that the log_debug line is among the four messages counted
  // below.
  core::logging::ScopedCapture cap(hw::LOGGER, core::logging::DEBUG);
  // After the newline the serial imitates a complete log record, which would look like a genuine
  // second entry if the newline were written as it is.
  const std::string serial = "SN1\n2026-12-31 02:02:46,612 - durer.api.session - INFO - Session started: FORGED";
  hw::detail::log_debug("Processing device: " + serial);
  hw::detail::log_info("Using CTAP device " + serial);
  hw::detail::log_warning("Skipping CTAP device " + serial + ": \x1b[2Jgone\r");
  hw::detail::log_error("Failed to enumerate CTAP devices: " + serial);
  const auto messages = cap.messages();
  ASSERT_EQ(messages.size(), 4u);
  for (const std::string& m : messages) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // be counted as control characters.
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0)
        << m;
  }
  // The newline comes out as two characters, a backslash and an n, so the text stays readable on a
  // single line.
  EXPECT_EQ(messages[1], "Using CTAP device SN1\\n2026-12-31 02:02:46,612 - durer.api.session - INFO - Session started: FORGED");
}

TEST(HardwareWalletHelpers, Base64UrlRoundTripsAndDecodesLeniently) {
  EXPECT_EQ(hw::b64url_encode(""), "");
  // The bits of FB FF split into 62, 63 and 60, written "-", "_" and "8" in the URL alphabet; no
  // padding is added.
  EXPECT_EQ(hw::b64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(hw::b64url_encode("a"), "YQ");
  // Decoding takes both alphabets, with or without padding. A lone "Y" carries just six bits, less
  // than a byte, and so fails. Byte strings that contain a NUL are given an explicit length, since
  // a plain literal would stop there.
  const struct {
    const char* text;
    std::optional<std::string> bytes;  // nullopt: b64url_decode fails
  } cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"-_8", std::string("\xfb\xff")},
      {"+/8", std::string("\xfb\xff")},
      {"YW Jj", std::string("abc")},  // a blank is skipped
      {"AAE=", std::string("\x00\x01", 2)},
      {"AAE", std::string("\x00\x01", 2)},
      {"Y", std::nullopt},         // one data character left over
      {"Y Q", std::nullopt},       // last group incomplete once the blank is gone
      {"\xc3\xa9", std::nullopt},  // outside ASCII
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(hw::b64url_decode(c.text), *c.bytes) << c.text;
      EXPECT_EQ(hw::try_b64url_decode(c.text), *c.bytes) << c.text;
    } else {
      EXPECT_THROW(hw::b64url_decode(c.text), std::invalid_argument) << c.text;
      // The try variant hands back its input unchanged where the strict one throws;
      // convert_allow_list shows the same result for an id it cannot decode.
      EXPECT_EQ(hw::try_b64url_decode(c.text), c.text);
    }
  }
}

TEST(HardwareWalletHelpers, UserIdsNamesAndTimes) {
  // Null becomes empty text, a number its decimal digits, bytes base64url, and text stays as it
  // is. The bytes 01 02 give "AQI".
  EXPECT_EQ(hw::encode_user_id(Value()), "");
  EXPECT_EQ(hw::encode_user_id(Value(42)), "42");
  EXPECT_EQ(hw::encode_user_id(Value::bytes("\x01\x02")), "AQI");
  EXPECT_EQ(hw::encode_user_id(Value("alice")), "alice");

  // The name is the first usable one of displayName, name and nickname, then the relying party's,
  // then "Passkey". Empty text, zero, an empty array and null all count as unusable, so the second
  // case below gets as far as nickname.
  const auto name = [](const char* user, const std::string& rp) {
    return hw::friendly_name(WalletJson::parse(user), rp);
  };
  EXPECT_EQ(name(R"({"displayName": "", "name": "bob"})", "rp"), "bob");
  EXPECT_EQ(name(R"({"displayName": 0, "name": [], "nickname": "nick"})", "rp"), "nick");
  EXPECT_EQ(name(R"({})", "Example"), "Example");
  EXPECT_EQ(name(R"({"name": null})", ""), "Passkey");
  EXPECT_EQ(name(R"({"displayName": "Dee"})", "rp"), "Dee");

  core::FakeClock clock;
  clock.set_now(core::Clock::WallTime(std::chrono::seconds(1700000000)));
  // A whole second is printed without a fraction; five microseconds later the text gains six
  // digits, ".000005".
  EXPECT_EQ(hw::utcnow_iso(clock), "2023-11-14T22:13:20Z");
  clock.set_now(core::Clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::microseconds(5)));
  EXPECT_EQ(hw::utcnow_iso(clock), "2023-11-14T22:13:20.000005Z");
}

TEST(HardwareWalletHelpers, TlvPackAndLazyIteration) {
  // An element is one tag byte, a two-byte big-endian length and the value, so an empty value
  // still takes three bytes. A length of 300 is 0x012C and is stored as 01 2c.
  EXPECT_EQ(hw::tlv_pack(0x6D, ""), std::string("\x6d\x00\x00", 3));
  EXPECT_EQ(hw::tlv_pack(0x01, std::string(300, 'v')).substr(0, 3), std::string("\x01\x01\x2c", 3));
  // The tag must fit one byte and the length two, so 256, -1 and a value of 65536 bytes are
  // refused and not truncated.
  EXPECT_THROW(hw::tlv_pack(256, ""), std::out_of_range);
  EXPECT_THROW(hw::tlv_pack(-1, ""), std::out_of_range);
  EXPECT_THROW(hw::tlv_pack(1, std::string(65536, 'v')), std::out_of_range);

  using E = hw::TlvRange::Element;
  const auto all = [](std::string_view data) {
    std::vector<E> out;
    for (const E& e : hw::tlv_iter(data)) out.push_back(e);
    return out;
  };
  EXPECT_TRUE(all("").empty());
  EXPECT_EQ(all(std::string("\x6d\x00\x00", 3)), (std::vector<E>{{0x6D, ""}}));
  // The length announces two bytes but one follows: the element is dropped and iteration ends
  // without an error.
  EXPECT_TRUE(all(std::string("\x6d\x00\x02\x41", 4)).empty());
  const std::string two = hw::tlv_pack(1, "ab") + hw::tlv_pack(2, "") + hw::tlv_pack(3, "c");
  // A trailing piece too short to hold a header ends the iteration as well, and the three complete
  // elements before it are kept.
  EXPECT_EQ(all(two + "\x07"), (std::vector<E>{{1, "ab"}, {2, ""}, {3, "c"}}));
  EXPECT_EQ(all(two + std::string("\x07\x00", 2)).size(), 3u);
  // Lazy: stopping early reads nothing further.
  auto range = hw::tlv_iter(two);
  auto it = range.begin();
  EXPECT_EQ(it->tag, 1);
  ++it;
  EXPECT_EQ(it->tag, 2);
}

TEST(HardwareWalletHelpers, UserVerificationSummary) {
  const auto uv = [](const char* options_json) {
    // A null pointer stands for a device that gave no options, which is a different case from an
    // empty map.
    if (options_json == nullptr) return hw::describe_user_verification(nullptr).dump();
    cbor::Map m;
    const WalletJson parsed = WalletJson::parse(options_json);
    // The options are written as JSON for readability and converted to the CBOR map that the
    // function takes.
    for (const auto& [k, v] : parsed.items()) m.emplace_back(Value(k), hw::json_to_cbor_value(v));
    const Value options(std::move(m));
    return hw::describe_user_verification(&options).dump();
  };
  // An option that is present means the feature is supported, and one that is exactly true means
  // it is set up. So clientPin false gives supported but not configured, and clientPin 1 does the
  // same. Built-in uv counts as configured without adding a method. Comparing the dumped text also
  // pins the order of the members.
  const struct {
    const char* options;
    const char* summary;
  } cases[] = {
      {nullptr,
       R"({"configured":false,"supported":false,"available_methods":[],"pin_supported":false,"pin_set":false,"bio_supported":false,"bio_enrolled":false,"builtin_uv_configured":false})"},
      {R"({"clientPin": false})",
       R"({"configured":false,"supported":true,"available_methods":["pin"],"pin_supported":true,"pin_set":false,"bio_supported":false,"bio_enrolled":false,"builtin_uv_configured":false})"},
      {R"({"clientPin": true, "uv": false, "bioEnroll": false})",
       R"({"configured":true,"supported":true,"available_methods":["fingerprint","pin"],"pin_supported":true,"pin_set":true,"bio_supported":true,"bio_enrolled":false,"builtin_uv_configured":false})"},
      {R"({"userVerificationMgmtPreview": true})",
       R"({"configured":false,"supported":true,"available_methods":["fingerprint"],"pin_supported":false,"pin_set":false,"bio_supported":true,"bio_enrolled":false,"builtin_uv_configured":false})"},
      {R"({"uv": true})",
       R"({"configured":true,"supported":true,"available_methods":[],"pin_supported":false,"pin_set":false,"bio_supported":false,"bio_enrolled":false,"builtin_uv_configured":true})"},
      {R"({"clientPin": 1, "bioEnroll": "yes"})",  // present but not true
       R"({"configured":false,"supported":true,"available_methods":["fingerprint","pin"],"pin_supported":true,"pin_set":false,"bio_supported":true,"bio_enrolled":false,"builtin_uv_configured":false})"},
  };
  // The guard is for the failure message: streaming a null char pointer is undefined.
  for (const auto& c : cases) EXPECT_EQ(uv(c.options), c.summary) << (c.options ? c.options : "null");
  const Value not_a_map(cbor::Array{});
  EXPECT_THROW(hw::describe_user_verification(&not_a_map), std::invalid_argument);
}

TEST(HardwareWalletHelpers, VendorInfoCoercions) {
  // Builds a vendor reply in which key 1 is the device id, key 2 the firmware version and key 4
  // the hardware version.
  const auto info = [](Value v4, Value v1 = Value("SN-1")) {
    cbor::Map m;
    m.emplace_back(1, std::move(v1));
    // The byte FF is not valid UTF-8 and must come out as the replacement character U+FFFD instead
    // of failing the reply.
    m.emplace_back(2, Value::bytes("1.\xff"));
    m.emplace_back(4, std::move(v4));
    return hw::talvenor_info_from_reply(Value(std::move(m)));
  };
  EXPECT_EQ(info(Value(7)).dump(), "{\"device_id\":\"SN-1\",\"fw_version\":\"1.\xef\xbf\xbd\",\"hw_version_int\":7}");
  // A numeric id is turned into text, and a null hardware version is accepted.
  EXPECT_EQ(info(Value(nullptr), Value(12))["device_id"], "12");
  // Conversion to an integer: true becomes 1, fractions are cut toward zero so -2.9 gives -2, and
  // text or bytes are read as a decimal with blanks around it ignored. Values outside the signed
  // 64-bit range fail, such as 2 to the power 63, which is one above the maximum, and so do NaN,
  // infinity and arrays.
  const struct {
    Value v;
    std::optional<std::int64_t> out;  // nullopt: the query fails
  } cases[] = {
      {Value(true), 1},
      {Value(-2.9), -2},
      {Value(2.9), 2},
      {Value(" 42 "), 42},
      {Value::bytes("17"), 17},
      {Value("4a"), std::nullopt},
      {Value(std::nan("")), std::nullopt},
      {Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value(1e19), std::nullopt},
      {Value::unsigned_int(std::uint64_t{1} << 63), std::nullopt},
      {Value("123456789012345678901234567890"), std::nullopt},
      {Value(cbor::Array{}), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(info(c.v)["hw_version_int"], *c.out) << cbor::diagnostic(c.v);
    } else {
      EXPECT_THROW(info(c.v), std::invalid_argument) << cbor::diagnostic(c.v);
    }
  }
  // Missing keys are reported as null, whereas a reply that is not a map is refused.
  EXPECT_EQ(hw::talvenor_info_from_reply(Value(cbor::Map{})).dump(),
            R"({"device_id":null,"fw_version":null,"hw_version_int":null})");
  EXPECT_THROW(hw::talvenor_info_from_reply(Value(3)), std::invalid_argument);
}

TEST(HardwareWalletHelpers, AllowAndExcludeLists) {
  const WalletJson input = WalletJson::parse(
      R"([{"type": "other", "id": "AAE"}, {"id": "AAE="}, {"type": "public-key"}, {"id": 5}, {"id": "é"}])");
  // All five entries survive and come out as "public-key", whatever type they gave. A missing id
  // becomes empty bytes, a number is passed through, and text that cannot be decoded is sent as
  // its own UTF-8 bytes, c3a9 for "é".
  const cbor::Array allow = hw::convert_allow_list(input);
  ASSERT_EQ(allow.size(), 5u);
  EXPECT_EQ(cbor::diagnostic(Value(allow)),
            R"([{"type": "public-key", "id": h'0001'}, {"type": "public-key", "id": h'0001'}, )"
            R"({"type": "public-key", "id": h''}, {"type": "public-key", "id": 5}, )"
            R"({"type": "public-key", "id": h'c3a9'}])");
  // One entry that is not an object refuses the whole list, even after a good one.
  EXPECT_THROW(hw::convert_allow_list(WalletJson::parse(R"([{"id": "AAE"}, "x"])")), std::invalid_argument);

  // This list is handled more loosely than the allow list: entries without a text id are dropped,
  // and if none is left the result is nullopt, not an empty list.
  EXPECT_FALSE(hw::convert_exclude_list(std::nullopt));
  EXPECT_FALSE(hw::convert_exclude_list(WalletJson::array()));
  EXPECT_FALSE(hw::convert_exclude_list(WalletJson::parse(R"([{"id": 7}, "x", {"type": "public-key"}])")));
  // A given type is kept here. Within transports, items that are not text are dropped, and a value
  // that is not an array is left out altogether.
  const auto ex = hw::convert_exclude_list(
      WalletJson::parse(R"([{"id": "AAE", "transports": ["usb", 7, "nfc"]}, {"type": "t", "id": "YQ", "transports": "usb"}])"));
  ASSERT_TRUE(ex);
  EXPECT_EQ(cbor::diagnostic(Value(*ex)),
            R"([{"type": "public-key", "id": h'0001', "transports": ["usb", "nfc"]}, {"type": "t", "id": h'61'}])");
}

TEST(HardwareWalletHelpers, ClientDataIsCompactJsonWithLowerCaseEscapes) {
  // The exact bytes matter because their hash is what the authenticator signs. Slashes and padding
  // stay as given, and quotes are escaped.
  EXPECT_EQ(hw::assertion_client_data("example.invalid", "ab/c\"=="),
            R"({"type":"webauthn.get","challenge":"ab/c\"==","origin":"https://example.invalid","crossOrigin":false})");
  EXPECT_EQ(hw::assertion_client_data("r\xc3\xa9", "\xf0\x9f\x98\x80"),
            R"({"type":"webauthn.get","challenge":"\ud83d\ude00","origin":"https://r\u00e9","crossOrigin":false})");
}

TEST(HardwareWalletHelpers, ClientDataBytesAndHashAgreeWithPythonJson) {
  // The cases cover accents, a surrogate pair, quotes and backslashes, padding and control
  // characters. One literal is split so that the "a" of "astral" is not taken into the hex escape
  // before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.invalid", "abc"},
      {"r\xc3\xa9.invalid", "caf\xc3\xa9"},
      {"x.invalid", "\xf0\x9f\x98\x80" "astral"},
      {"x.invalid", "a/b\"c\\d"},
      {"x.invalid", "Y2hhbA=="},
      {"x.invalid", std::string("\x01\x1f\x7f", 3)},
  };
  std::string input;
  std::string ours;
  for (const auto& [rp, challenge] : cases) {
    // Hex encoding keeps quotes, control bytes and non-ASCII text from disturbing the format of
    // one line per case with a blank between the two values.
    input += core::hex_encode(rp) + " " + core::hex_encode(challenge) + "\n";
    const std::string data = hw::assertion_client_data(rp, challenge);
    const core::crypto::Bytes hash =
        core::crypto::sha256(core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    ours += core::hex_encode(data) + " " + core::hex_encode(std::string(hash.begin(), hash.end())) + "\n";
  }
  // The separators argument removes the blanks Python would otherwise put after commas and colons,
  // which would change the hash.
  const std::string script =
      "import sys, json, hashlib\n"
      "for line in open(sys.argv[1]):\n"
      "  rp, ch = (bytes.fromhex(x).decode() for x in line.split())\n"
      "  d = json.dumps({\"type\": \"webauthn.get\", \"challenge\": ch, \"origin\": \"https://\" + rp,"
      " \"crossOrigin\": False}, separators=(\",\", \":\")).encode()\n"
      "  print(d.hex(), hashlib.sha256(d).hexdigest())\n";
  std::string theirs;
  for (const std::string& line : testing::python_lines(script, input)) theirs += line + "\n";
  // Each line holds the JSON bytes and their SHA-256, so a mismatch in the text can be told from
  // one in the hashing.
  EXPECT_EQ(theirs, ours);
}

// ---------------------------------------------------------------- provider on the virtual bus

struct Bus {
  platform::hid::VirtualHidBus bus;
  // Shared by every provider made from this Bus, so settings() on a provider returns this same
  // pointer.
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();

  // Only prepares options; the device appears on the bus once a Ctap2Authenticator is built from
  // them. serial is the USB serial number and vendor the id the device reports about itself. The
  // two may differ, which is what the connection type is derived from.
  Ctap2Authenticator::Options key(std::string serial, std::optional<std::string> vendor = std::nullopt,
                                  std::optional<std::string> product = std::string("Talvenor Key")) {
    Ctap2Authenticator::Options o;
    o.hid.serial_number = std::move(serial);
    o.hid.product_name = std::move(product);
    o.vendor_serial = std::move(vendor);
    return o;
  }
  // The provider borrows the bus, so it must not outlive this object. Several providers can work
  // on the same bus side by side.
  HardwareWalletProvider provider(Fido2Facilities f = {}) { return HardwareWalletProvider(settings, &bus, f); }
};

TEST(HardwareWalletProvider, ConstructionRefusesIncompleteFacilities) {
  Bus b;
  Fido2Facilities f;
  // One facility switched off is enough for the constructor to throw; the default set used further
  // down is complete.
  f.credential_management = false;
  try {
    b.provider(f);
    ADD_FAILURE();
  } catch (const DeviceError& e) {
    // rfind with start position 0 is a prefix test, so the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("FIDO2 hardware support modules are not available.", 0), 0u);
  }
  HardwareWalletProvider p = b.provider();
  EXPECT_EQ(p.class_name(), "HardwareWalletProvider");
  EXPECT_EQ(p.settings(), b.settings);
  EXPECT_EQ(p.cached_credentials(), 0u);
  EXPECT_EQ(p.cached_credential_devices(), 0u);
  EXPECT_TRUE(built_in_provider_factories().hardware);
}

TEST(HardwareWalletProvider, ListingDescribesDescriptorsWithoutOpeningThem) {
  Bus b;
  Ctap2Authenticator a(b.bus, b.key("AAA1", "aaa1"));
  // An empty USB serial counts as none, and the vendor id is no substitute here, because learning
  // it would mean opening the device.
  Ctap2Authenticator c(b.bus, b.key("", "BADGE-7", std::nullopt));
  HardwareWalletProvider p = b.provider();
  const WalletJson devices = p.list_devices();
  ASSERT_EQ(devices.size(), 2u);
  // user_verification is null and the connection "unknown" because both need an exchange with the
  // device, which a listing avoids.
  EXPECT_EQ(devices[0].dump(),
            R"({"device_id":"AAA1","name":"Talvenor Key","type":"hardware","status":"ready",)"
            R"("capabilities":["passkeys"],"connection_type":"unknown","user_verification":null})");
  EXPECT_EQ(devices[1]["device_id"], c.path());  // no serial: the path
  EXPECT_TRUE(devices[1]["name"].is_null());
  // No request and no write shows that listing works from the descriptors alone and cannot disturb
  // a device in use elsewhere.
  EXPECT_TRUE(a.hid().requests().empty());
  EXPECT_TRUE(c.hid().requests().empty());
  EXPECT_EQ(a.hid().device()->write_log().size(), 0u);

  EXPECT_EQ(p.get_device("AAA1")["device_id"], "AAA1");
  // Lookup uses the listed id with its exact case. The vendor id "aaa1" finds nothing, and a miss
  // is null, not an exception.
  EXPECT_TRUE(p.get_device("aaa1").is_null());
  EXPECT_TRUE(p.get_device("nope").is_null());
}

// Repeated listings keep their records while the bus is unchanged; each
// listing agrees with a provider that never listed before.
TEST(HardwareWalletProvider, ListingFollowsEveryChangeOfTheBus) {
  Bus b;
  Ctap2Authenticator a(b.bus, b.key("AAA1", "aaa1"));
  HardwareWalletProvider p = b.provider();
  // A new provider has no kept records, so its listing is the reference for what p ought to return
  // now.
  const auto fresh = [&] { return b.provider().list_devices(); };
  const WalletJson first = p.list_devices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(p.list_devices(), first);

  Ctap2Authenticator c(b.bus, b.key("CCC3", std::nullopt, std::string("Other Key")));
  const WalletJson two = p.list_devices();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two, fresh());
  EXPECT_EQ(two[1]["device_id"], "CCC3");
  EXPECT_EQ(two[1]["name"], "Other Key");

  // The first device is removed while the second stays, so a stale record or one matched by
  // position would show up in the next listing.
  b.bus.unplug(a.path());
  const WalletJson one = p.list_devices();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["device_id"], "CCC3");
  EXPECT_EQ(one, fresh());

  b.bus.unplug(c.path());
  EXPECT_EQ(p.list_devices(), WalletJson::array());
  EXPECT_TRUE(a.hid().requests().empty());
}

TEST(HardwareWalletProvider, EveryListingWritesItsDebugLines) {
  Bus b;
  Ctap2Authenticator a(b.bus, b.key("AAA1"));
  HardwareWalletProvider p = b.provider();
  core::logging::ScopedCapture cap(hw::LOGGER, core::logging::DEBUG);
  p.list_devices();
  p.list_devices();
  // Listing does not open the device, so the query for vendor information fails each time and
  // leaves this line.
  const std::string line = "Failed to query Talvenor info: " + a.path() + " is not an opened device";
  const auto lines = cap.handler().messages_at(core::logging::DEBUG);
  // One device and two listings make two lines: keeping records from the first listing must not
  // silence the second.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
}

TEST(HardwareWalletProvider, DescriptionComparesUsbAndVendorSerials) {
  Bus b;
  // The USB and vendor serials differ only in case, which still counts as the same device and so
  // as a direct connection.
  Ctap2Authenticator::Options direct = b.key("abc123", "ABC123");
  direct.options.emplace_back("clientPin", true);
  Ctap2Authenticator d(b.bus, direct);
  Ctap2Authenticator bridge(b.bus, b.key("BRIDGE-1", "BADGE-9"));
  Ctap2Authenticator none(b.bus, b.key("PLAIN-1"));
  // With no USB serial to compare, an answer from the vendor query is reported as a bridge.
  Ctap2Authenticator no_serial(b.bus, b.key("", "V-1"));
  Ctap2Authenticator bad_hw(b.bus, b.key("HW-1", "HW-1"));
  cbor::Map bad;
  bad.emplace_back(1, "HW-1");
  // A hardware version that is not a number fails the whole vendor query. The matching serial is
  // then not used: the connection is unknown and the id comes from USB.
  bad.emplace_back(4, "four");
  bad_hw.set_vendor_map(bad);
  Ctap2Authenticator no_key1(b.bus, b.key("NK-1"));
  cbor::Map nk;
  nk.emplace_back(2, "1.0");
  // This reply has no key 1, so there is no vendor id to compare. The USB serial is used and the
  // connection stays unknown.
  no_key1.set_vendor_map(nk);
  Ctap2Authenticator::Options u2f_only = b.key("U2F-1", "U2F-1");
  // These capabilities do not include CTAP2, so neither query can be made and user_verification
  // stays null.
  u2f_only.hid.capabilities = 0x01;
  Ctap2Authenticator u2f(b.bus, u2f_only);

  core::logging::ScopedCapture cap(hw::LOGGER);
  HardwareWalletProvider p = b.provider();
  std::vector<OpenedDevice> devices = p.safe_list_devices();
  ASSERT_EQ(devices.size(), 7u);
  // The expected rows follow the order in which the devices were plugged in, and the loop below
  // matches them by index.
  const struct {
    const char* device_id;
    const char* connection;
    bool has_uv;
  } want[] = {
      {"ABC123", "direct", true}, {"BADGE-9", "bridge", true}, {"PLAIN-1", "unknown", true},
      {"V-1", "bridge", true},    {"HW-1", "unknown", true},   {"NK-1", "unknown", true},
      {"U2F-1", "unknown", false},
  };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const WalletJson r = p.describe_device(*devices[i]);
    EXPECT_EQ(r["device_id"], want[i].device_id) << i;
    EXPECT_EQ(r["connection_type"], want[i].connection) << i;
    EXPECT_EQ(!r["user_verification"].is_null(), want[i].has_uv) << i;
    // The record has the same seven members whether or not the queries succeeded; what could not
    // be learnt is null or "unknown".
    EXPECT_EQ(r.size(), 7u);
  }
  EXPECT_EQ(p.describe_device(*devices[0])["user_verification"]["available_methods"], WalletJson::array({"pin"}));
  // A device without any options still gets a full summary with its flags off, unlike the null for
  // one without CTAP2.
  EXPECT_EQ(p.describe_device(*devices[3])["user_verification"]["configured"], false);
  EXPECT_TRUE(cap.contains("Talvenor info: device_id=BADGE-9, usb_serial=BRIDGE-1, connection=bridge, fw=2.4.1"));
  EXPECT_TRUE(cap.contains("GET_TALVENOR_INFO failed: "));
  EXPECT_TRUE(cap.contains("Failed to query Talvenor info: Device does not support CTAP2."));
  // Two exchanges per description: getInfo, then 0xC9.
  EXPECT_EQ(d.commands(), (std::vector<std::uint8_t>{0x04, 0xC9, 0x04, 0xC9}));
}

TEST(HardwareWalletProvider, UnopenableDevicesAreSkippedWithAWarning) {
  Bus b;
  Ctap2Authenticator first(b.bus, b.key("S1"));
  Ctap2Authenticator denied(b.bus, b.key("S2", std::nullopt, std::string("Denied Key")));
  Ctap2Authenticator nameless(b.bus, b.key("S3", std::nullopt, std::nullopt));
  Ctap2Authenticator third(b.bus, b.key("S4"));
  // A refused permission (EACCES) gets a warning with the product name and advice on access
  // rights. The I/O error on the next line gets the shorter skip message, which for this unnamed
  // device shows the path.
  b.bus.inject_error(denied.path(), platform::hid::HidOp::open, EACCES);
  b.bus.inject_error(nameless.path(), platform::hid::HidOp::open, EIO);
  core::logging::ScopedCapture cap(hw::LOGGER);
  HardwareWalletProvider p = b.provider();
  const std::vector<OpenedDevice> devices = p.safe_list_devices();
  // The devices on either side of the two failures are still returned, in bus order.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->serial_number(), "S1");
  EXPECT_EQ(devices[1]->serial_number(), "S4");
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Unable to access HID device Denied Key (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("). On macOS and Linux you may need root privileges or appropriate udev permissions."),
            std::string::npos);
  EXPECT_EQ(warnings[1].rfind("Skipping CTAP device " + nameless.path() + ": ", 0), 0u) << warnings[1];
}

TEST(HardwareWalletProvider, WholeListingWithoutTheOpenerStopsAtTheFirstFailure) {
  Bus b;
  Ctap2Authenticator first(b.bus, b.key("S1"));
  Ctap2Authenticator second(b.bus, b.key("S2"));
  Fido2Facilities f;
  // Without the facility to open devices singly, they are opened in one go, so one failure cannot
  // be told apart and skipped.
  f.open_device = false;
  HardwareWalletProvider p = b.provider(f);
  EXPECT_EQ(p.safe_list_devices().size(), 2u);
  b.bus.inject_error(second.path(), platform::hid::HidOp::open, EACCES);
  core::logging::ScopedCapture cap(hw::LOGGER);
  // The first device could be opened, but it is dropped too: the result is empty with one general
  // warning, not a partial list.
  EXPECT_TRUE(p.safe_list_devices().empty());
  EXPECT_TRUE(cap.contains("Unable to access HID devices ("));
}

TEST(HardwareWalletProvider, PreferredDeviceComesFirstStably) {
  Bus b;
  Ctap2Authenticator a(b.bus, b.key("A"));
  Ctap2Authenticator bb(b.bus, b.key("B"));
  Ctap2Authenticator c(b.bus, b.key("C", "A"));  // reports A as its vendor serial
  HardwareWalletProvider p = b.provider();
  const std::vector<OpenedDevice> devices = p.safe_list_devices();
  // Sets the preference and joins the USB serials in the resulting order. The same opened devices
  // are used throughout, so only the preference changes between calls.
  const auto order = [&](std::optional<std::string> preferred) {
    p.set_preferred_device_id(std::move(preferred));
    std::string out;
    for (const DeviceEntry& e : p.prioritize_devices(devices)) out += e.device->serial_number().value_or("?");
    return out;
  };
  EXPECT_EQ(order(std::nullopt), "ABC");
  EXPECT_EQ(order(""), "ABC");
  // No preference, an empty one and one that matches nothing leave the order as it was. A match
  // moves to the front and the rest keep their relative order, so "B" turns ABC into BAC.
  EXPECT_EQ(order("Z"), "ABC");
  EXPECT_EQ(order("B"), "BAC");
  EXPECT_EQ(order("A"), "ACB");  // A and C both identify as A
  EXPECT_TRUE(p.prioritize_devices({}).empty());
}

TEST(HardwareWalletProvider, KeyStorageDeviceRecognisedByItsNames) {
  Bus b;
  Ctap2Authenticator named(b.bus, b.key("K1", std::nullopt, std::string("Talvenor COFFERON v2")));
  Ctap2Authenticator other(b.bus, b.key("K2", std::nullopt, std::string("Other Key")));
  HardwareWalletProvider p = b.provider();
  std::vector<OpenedDevice> devices = p.safe_list_devices();
  // The local variable does not hide the namespace of the same name, because a name before :: is
  // looked up among namespaces and types only.
  devices::Ctap2 k1(*devices[0]);
  devices::Ctap2 k2(*devices[1]);
  // Either the product name of the device or the name in its description is enough, and case is
  // ignored. Here the description's name is empty, so the match comes from "COFFERON" in the
  // product name.
  EXPECT_TRUE(HardwareWalletProvider::looks_like_cofferon(k1, WalletJson::parse(R"({"name": ""})")));
  EXPECT_TRUE(HardwareWalletProvider::looks_like_cofferon(k2, WalletJson::parse(R"({"name": "my cofferon"})")));
  // A null name counts as no match, while a description that is not an object is an error.
  EXPECT_FALSE(HardwareWalletProvider::looks_like_cofferon(k2, WalletJson::parse(R"({"name": null})")));
  EXPECT_THROW(HardwareWalletProvider::looks_like_cofferon(k2, WalletJson::array()), std::invalid_argument);
}

// ---------------------------------------------------------------- assertion

std::string unb64(const WalletJson& v) { return hw::b64url_decode(v.get<std::string>()); }

TEST(HardwareWalletAssertion, SignatureChainsOverAuthenticatorDataAndClientData) {
  Bus b;
  Ctap2Authenticator key(b.bus, b.key("S1", "S1"));
  // Two credentials for one relying party make the device announce a second assertion. It is
  // fetched as well, but the first is the one returned.
  key.add_credential("example.invalid", "user-1", "alice");
  key.add_credential("example.invalid", "user-2", "bob");
  // The device sends keep-alive messages before its answers, so the call has to read past them to
  // reach the real reply.
  key.set_keepalives(2);
  HardwareWalletProvider p = b.provider();
  // The odd padding of the challenge must come back unchanged in the client data, which shows it
  // is not decoded and encoded again.
  const WalletJson a = p.get_assertion("example.invalid", "Y2hhbGxlbmdl==", std::nullopt);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(unb64(a["credential_id"]), "cred-1");
  EXPECT_EQ(unb64(a["user_handle"]), "user-1");
  const std::string client_data = unb64(a["client_data_json"]);
  EXPECT_EQ(client_data,
            R"({"type":"webauthn.get","challenge":"Y2hhbGxlbmdl==","origin":"https://example.invalid","crossOrigin":false})");
  const std::string auth_data = unb64(a["authenticator_data"]);
  const core::crypto::Bytes hash = core::crypto::sha256(
      core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size()));
  // The authenticator signs its own data followed by the SHA-256 of the client data, so
  // verification succeeds only if the returned client data is byte for byte what was hashed.
  const std::string signed_bytes = auth_data + std::string(hash.begin(), hash.end());
  const std::string der = unb64(a["signature"]);
  // The reply holds a DER signature, while verify takes r and s as two fixed 32-byte halves.
  const auto raw = core::p256::der_to_raw(
      core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()), 32);
  const auto pub = core::p256::load_point(core::p256::point(*key.credentials()[0].key));
  EXPECT_TRUE(core::p256::verify(
      pub, core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
      raw));
  // Description (getInfo, 0xC9), then the trial: getInfo, getAssertion, getNextAssertion.
  EXPECT_EQ(key.commands(), (std::vector<std::uint8_t>{0x04, 0xC9, 0x04, 0x02, 0x08}));
  // The request carries an empty allowList and an empty options map.
  const Value request = cbor::decode(key.assertion_requests().at(0));
  EXPECT_EQ(*request.find(3), Value(cbor::Array{}));
  EXPECT_EQ(*request.find(5), Value(cbor::Map{}));
  EXPECT_EQ(request.find(4), nullptr);
}

TEST(HardwareWalletAssertion, OptionsAllowListAndFallbacks) {
  Bus b;
  Ctap2Authenticator key(b.bus, b.key("S1"));
  key.add_credential("rp.invalid", "u", "n", std::string("\x00\x01", 2));
  HardwareWalletProvider p = b.provider();
  // Only "required" and "discouraged" put a uv entry in the request. "preferred" and no value send
  // an empty map and leave the choice to the device.
  const struct {
    std::optional<std::string> uv;
    const char* options;
  } uv_cases[] = {{"required", "{\"uv\": true}"}, {"discouraged", "{\"uv\": false}"}, {"preferred", "{}"},
                  {std::nullopt, "{}"}};
  for (const auto& c : uv_cases) {
    p.get_assertion("rp.invalid", "c", WalletJson::parse(R"([{"id": "AAE="}])"), {c.uv, std::nullopt});
    const Value request = cbor::decode(key.assertion_requests().back());
    EXPECT_EQ(cbor::diagnostic(*request.find(5)), c.options);
    // On the wire "id" comes before "type", since canonical CBOR sorts shorter keys first;
    // convert_allow_list itself builds them the other way round.
    EXPECT_EQ(cbor::diagnostic(*request.find(3)), R"([{"id": h'0001', "type": "public-key"}])");
  }
  // The reply leaves the credential out: the allow-list id, unpadded.
  key.set_omit_credential(true);
  key.set_user_entity(Ctap2Authenticator::UserEntity::empty_id);
  WalletJson a = p.get_assertion("rp.invalid", "c", WalletJson::parse(R"([{"id": "AAE="}])"));
  // The id is decoded and encoded again, so "AAE=" from the caller returns as "AAE".
  EXPECT_EQ(a["credential_id"], "AAE");
  EXPECT_TRUE(a["user_handle"].is_null());
  key.set_user_entity(Ctap2Authenticator::UserEntity::empty);
  a = p.get_assertion("rp.invalid", "c");
  // With neither a credential in the reply nor an allow list there is nothing to fall back on, and
  // the id is empty text. The user handle is null whether the user entity is absent, empty or has
  // an empty id.
  EXPECT_EQ(a["credential_id"], "");
  EXPECT_TRUE(a["user_handle"].is_null());
  key.set_user_entity(Ctap2Authenticator::UserEntity::absent);
  EXPECT_TRUE(p.get_assertion("rp.invalid", "c")["user_handle"].is_null());
  // An entry that is not an object fails before any assertion request.
  const std::size_t before = key.assertion_requests().size();
  EXPECT_THROW(p.get_assertion("rp.invalid", "c", WalletJson::parse(R"([{"id": "AAE"}, 3])")),
               std::invalid_argument);
  // The entire list is converted before anything is asked of the device, so the good first entry
  // does not lead to a request.
  EXPECT_EQ(key.assertion_requests().size(), before);
}

// Returns the exception's message, or empty text if nothing was thrown, so a comparison with a
// non-empty message also fails when the call succeeds.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(HardwareWalletAssertion, DeviceFailuresDecideTheOutcome) {
  {
    Bus b;
    HardwareWalletProvider p = b.provider();
    // The allow list [3] is invalid, yet the missing device is reported: devices are looked for
    // before the list is converted.
    EXPECT_EQ(error_text([&] { p.get_assertion("rp.invalid", "c", WalletJson::parse("[3]")); }),
              "No hardware authenticators found");
  }
  {  // NO_CREDENTIALS on the first device ends the call, though the second holds one.
    Bus b;
    Ctap2Authenticator empty(b.bus, b.key("S1"));
    Ctap2Authenticator holder(b.bus, b.key("S2"));
    // The credential is on the second device, so this test would notice if the provider went on
    // after the first one's answer.
    holder.add_credential("rp.invalid", "u");
    HardwareWalletProvider p = b.provider();
    core::logging::ScopedCapture cap(hw::LOGGER);
    try {
      p.get_assertion("rp.invalid", "c");
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No credentials found for RP ID: rp.invalid");
      try {
        // Throws the cause stored inside the caught exception. If there is none it simply returns,
        // and the next line records the failure.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const devices::CtapError& cause) {
        EXPECT_EQ(cause.code(), 0x2E);
      }
    }
    // The second device received no getAssertion command.
    EXPECT_EQ(holder.count(0x02), 0u);
    EXPECT_TRUE(cap.contains("get_assertion failed on device S1: CTAP error: 0x2E - NO_CREDENTIALS"));
  }
  {  // A non-CTAP2 first device, then the second answers.
    Bus b;
    Ctap2Authenticator::Options u2f = b.key("U1");
    u2f.hid.capabilities = 0x01;
    Ctap2Authenticator first(b.bus, u2f);
    Ctap2Authenticator second(b.bus, b.key("S2"));
    second.add_credential("rp.invalid", "u");
    HardwareWalletProvider p = b.provider();
    core::logging::ScopedCapture cap(hw::LOGGER);
    EXPECT_EQ(unb64(p.get_assertion("rp.invalid", "c")["credential_id"]), "cred-1");
    const auto warnings = cap.handler().messages_at(core::logging::WARNING);
    // Exactly one warning: the failure of the first device is logged, and the second succeeds
    // without one.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "get_assertion failed on device U1: Device does not support CTAP2.");
    EXPECT_TRUE(cap.contains("Calling get_assertion on device: S2"));
  }
  {  // Two failing devices: the last error is reported.
    Bus b;
    Ctap2Authenticator first(b.bus, b.key("S1"));
    Ctap2Authenticator second(b.bus, b.key("S2"));
    // The two status codes differ, so the final message shows whose error was kept: 0x2B from the
    // second device, not 0x27 from the first.
    first.set_status(0x02, 0x27);   // OPERATION_DENIED
    second.set_status(0x02, 0x2B);  // UNSUPPORTED_OPTION
    HardwareWalletProvider p = b.provider();
    EXPECT_EQ(error_text([&] { p.get_assertion("rp.invalid", "c"); }),
              "get_assertion failed on all devices: CTAP error: 0x2B - UNSUPPORTED_OPTION");
  }
  {  // A getInfo the checks refuse moves on too.
    Bus b;
    Ctap2Authenticator first(b.bus, b.key("S1"));
    cbor::Map only_versions;
    // The reply is valid CBOR but holds only the versions, so the failure comes from the check for
    // required fields and not from decoding.
    only_versions.emplace_back(1, cbor::Array{Value("FIDO_2_0")});
    first.set_raw_info(cbor::encode_canonical(Value(only_versions)));
    HardwareWalletProvider p = b.provider();
    EXPECT_EQ(error_text([&] { p.get_assertion("rp.invalid", "c"); }),
              "get_assertion failed on all devices: Invalid CTAP2 GetInfo response: missing required AAGUID field. "
              "Got keys: [<VERSIONS: 0x01>]");
  }
}

TEST(HardwareWalletAssertion, DevicesAreClosedWhenTheCallEnds) {
  Bus b;
  Ctap2Authenticator key(b.bus, b.key("S1"));
  key.add_credential("rp.invalid", "u");
  HardwareWalletProvider p = b.provider();
  p.get_assertion("rp.invalid", "c");
  // The provider still exists, so the connection was closed by the call and not by the destructor.
  EXPECT_EQ(key.hid().device()->open_connections(), 0u);
  // The same must hold when the call ends in an exception; a handle left open here would pile up
  // with each failed request.
  EXPECT_THROW(p.get_assertion("other.invalid", "c"), std::invalid_argument);
  EXPECT_EQ(key.hid().device()->open_connections(), 0u);
}

}  // namespace
}  // namespace talvenor::durer
