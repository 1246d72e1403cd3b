/*
 * Checks the PIV layer from its byte encoders up to whole signing requests, without a real reader.
 * The encoder, DER and public-key tests call plain functions. The connection, reset and command
 * tests go through Rig, where a fake reader hands a command first to the test's script and then to
 * a software applet, while a command log and a fake sleeper record what happened. Order matters
 * there: readers are added before connecting, and a script set before connecting also answers the
 * opening SELECT. The request tests replace the card with SoftSigner, a software key that records
 * what it was asked to sign.
 */
#include "durer/wallet/pcsc_piv.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/piv_applet.h"

namespace talvenor::durer {
namespace {

namespace sc = platform::smartcard;
using testing::hex_bytes;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }
std::string hex(const Bytes& bytes) { return core::hex_encode(std::string(bytes.begin(), bytes.end())); }
// Takes hex with or without blanks, so an answer can be written as data, a gap, then the two
// status bytes: "aa 61 20".
Bytes vec(std::string_view hexed) {
  const std::string b = hex_bytes(hexed);
  return Bytes(b.begin(), b.end());
}

// ---------------------------------------------------------------- TLV

TEST(PivTlv, EncodesLengthForms) {
  // The lengths sit on both sides of the points where the form changes: up to 127 one byte holds
  // the length itself, from 128 a first byte 81, 82 or 83 tells how many length bytes follow.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "00"},      {127, "7f"},      {128, "8180"},     {255, "81ff"},
      {256, "820100"}, {65535, "82ffff"}, {65536, "83010000"}};
  for (const auto& [n, head] : cases) {
    const std::string value(n, 'x');
    const std::string out = piv::tlv_encode(0x53, value);
    // The head is hex text, so half its size is its byte count, and the 1 skips the one-byte tag
    // 53. For n = 256 the head 82 01 00 is 3 bytes and the whole element 1 + 3 + 256 = 260.
    EXPECT_EQ(hex(out.substr(1, head.size() / 2)), head) << n;
    EXPECT_EQ(out.size(), 1 + head.size() / 2 + n);
    const auto back = piv::tlv_decode(out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].second.size(), n);
  }
}

TEST(PivTlv, EncodesTagFormsAndMultiByteBerTagsDecodeBack) {
  // Tags are plain big-endian numbers written in as few bytes as hold them: 0xFF takes one byte,
  // 0x100 two and 0x10000 three. The encoder does not ask whether the result is a valid BER tag.
  const std::pair<std::uint32_t, std::string> cases[] = {{0x7C, "7c"},   {0xFF, "ff"},     {0x100, "0100"},
                                                         {0x7F49, "7f49"}, {0xFFFF, "ffff"}, {0x10000, "010000"},
                                                         {0x5FC105, "5fc105"}};
  for (const auto& [tag, text] : cases) EXPECT_EQ(hex(piv::tlv_encode(tag, "")), text + "00");
  // These two survive the round trip because their bytes follow the BER rule: the low five bits of
  // 7F and 5F are all set, so more tag bytes follow. In 5F C1 05 the top bit of C1 says one more
  // comes, and 05 ends the tag.
  for (std::uint32_t tag : {0x7F49u, 0x5FC105u}) {
    const auto back = piv::tlv_decode(piv::tlv_encode(tag, "ab"));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, tag);
    EXPECT_EQ(back[0].second, "ab");
  }
  // Not valid BER: 0x0101 reads back as tag 01 with length 1.
  EXPECT_EQ(piv::tlv_decode(hex_bytes("01 01 00"))[0].first, 0x01u);
}

TEST(PivTlv, RefusesWhatCannotBeEncoded) {
  // 1 << 24 is the first number that needs four bytes. Tags and lengths both stop at three, so the
  // encoder throws here instead of dropping the high byte.
  EXPECT_THROW(piv::tlv_encode(1u << 24, ""), std::out_of_range);
  EXPECT_THROW(piv::tlv_encode(0x53, std::string(1u << 24, '\0')), std::out_of_range);
}

TEST(PivTlv, DecodesTopLevelElements) {
  struct Case {
    const char* input;
    std::vector<std::pair<std::uint32_t, std::string>> want;
  };
  const std::string eight = "0102030405060708";
  // The decoder is lenient about lengths and values. 7C 80 announces zero length bytes and so
  // reads as length 0. 7C 84 00 00 announces four, has two, and also gives 0. In the last row FF
  // has its low five bits set and takes the next 00 into the tag, which makes FF00, followed by a
  // zero length.
  const Case cases[] = {
      {"", {}},
      {"80 00 81 08 0102030405060708", {{0x80, ""}, {0x81, hex_bytes(eight)}}},
      {"7F 49 03 86 01 04", {{0x7F49, hex_bytes("86 01 04")}}},
      {"7C 80", {{0x7C, ""}}},
      {"7C 05 01 02", {{0x7C, hex_bytes("01 02")}}},              // value cut short
      {"7C 84 00 00", {{0x7C, ""}}},                             // long form cut short
      {"80 01 aa 80 01 bb", {{0x80, "\xaa"}, {0x80, "\xbb"}}},  // repeated tags kept
      {"00 00 ff 00 00", {{0x00, ""}, {0xFF00, ""}}},           // fillers are elements
  };
  for (const Case& c : cases) EXPECT_EQ(piv::tlv_decode(hex_bytes(c.input)), c.want) << c.input;
  const std::string body(256, 'z');
  // Four length bytes, 00 00 01 00, still mean 256. The decoder accepts leading zeros and longer
  // forms than tlv_encode writes, which stops at 83.
  const auto long_form = piv::tlv_decode(hex_bytes("53 84 00 00 01 00") + body);
  ASSERT_EQ(long_form.size(), 1u);
  EXPECT_EQ(long_form[0].second, body);
  // 127 length bytes: the huge length is clamped to what remains.
  const auto wide = piv::tlv_decode(hex_bytes("53 FF") + std::string(127, '\xff') + "tail");
  ASSERT_EQ(wide.size(), 1u);
  // FF announces 127 length bytes, far more than an integer holds. The decoder must get past all
  // of them without the number wrapping to something small, or the value would not be exactly the
  // four bytes that remain.
  EXPECT_EQ(wide[0].second, "tail");
  // Length bytes running past the end: a length from those present, no value.
  EXPECT_EQ(piv::tlv_decode(hex_bytes("53 FF 01 02")), (piv::TlvList{{0x53, ""}}));
}

TEST(PivTlv, FailsOnACutOrOverlongTag) {
  // A cut tag is an error, unlike a cut value. 7C and 7F 49 lack their length byte, 7F and 5F C1
  // stop inside the tag, and 80 00 5F breaks after a whole element. In 5F C1 85 01 both C1 and 85
  // ask for another byte, which makes four tag bytes, one more than allowed.
  for (const char* input : {"7C", "7F", "5F 00", "7F 49", "5F C1", "80 00 5F", "5F C1 85 01 00"}) {
    EXPECT_THROW(piv::tlv_decode(hex_bytes(input)), std::out_of_range) << input;
  }
  // A failure passes to tlv_find even when the tag stands before the damage.
  EXPECT_THROW(piv::tlv_find(hex_bytes("80 00 7F"), 0x80), std::out_of_range);
}

TEST(PivTlv, FindsTheFirstTopLevelElementOnly) {
  EXPECT_EQ(piv::tlv_find(hex_bytes("80 01 aa 80 01 bb"), 0x80), "\xaa");
  // The 80 lies inside the 7C and is not seen. To reach a nested element a caller has to search
  // the value of the outer one, as the 7C and 53 lookups tested further down need.
  EXPECT_EQ(piv::tlv_find(hex_bytes("7C 02 80 00"), 0x80), std::nullopt);
  EXPECT_EQ(piv::tlv_find("", 0x80), std::nullopt);
}

TEST(PivErrors, Texts) {
  // The two status bytes join into one number, 6A and 82 giving 0x6A82, which callers compare. The
  // text prints the status in upper case and the instruction in lower case; without a third
  // argument the instruction shows as 0x00.
  const piv::PivError e(0x6A, 0x82, 0xCB);
  EXPECT_EQ(e.sw, 0x6A82);
  EXPECT_STREQ(e.what(), "PIV error SW=6A82 (INS=0xcb)");
  EXPECT_STREQ(piv::PivError(0x63, 0xC2).what(), "PIV error SW=63C2 (INS=0x00)");
  const DeviceError& as_device = e;  // the API maps it as a device failure
  EXPECT_EQ(std::string(as_device.what()).substr(0, 9), "PIV error");
  EXPECT_STREQ(piv::CardResetRecoveryError("gone").what(), "gone");
  // An empty reader name counts as no name, so the message does not end in an empty "(reader: )".
  EXPECT_STREQ(piv::CardResetRecoveryError("gone", "").what(), "gone");
  const piv::CardResetRecoveryError named("gone", "Reader A 0");
  EXPECT_STREQ(named.what(), "gone (reader: Reader A 0)");
  EXPECT_EQ(named.reader, "Reader A 0");
}

// ---------------------------------------------------------------- connection rig

struct Rig {
  // The clock comes before the sleeper that refers to it, since members are built in declaration
  // order. Connections made from a Rig refer to its sleeper and reader, so a test must declare the
  // Rig first and let the connection go before it.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  sc::FakeSmartCard pcsc;
  // Keeps the card's state between commands, such as PIN tries, the management key and stored
  // objects. A test that answers through the script leaves this state untouched.
  testing::PivApplet applet;
  // Runs before the applet; none falls through.
  std::function<std::optional<Bytes>(const Bytes&)> script;
  std::vector<std::string> apdus;  // every command the card got, hex

  // The callbacks capture this, so a Rig must stay where it is once a reader is added. Readers
  // added to one Rig share the same applet, script and command log.
  void add(const std::string& reader) {
    pcsc.add_reader(reader);
    pcsc.insert_card(reader, {0x3B, 0x00}, [this](std::span<const std::uint8_t> c) {
      const Bytes cmd(c.begin(), c.end());
      // Logged before the script runs, so commands answered by the script count too. A command
      // struck by a scripted reset does not get this far and is missing from the log, which the
      // reset tests rely on.
      apdus.push_back(hex(cmd));
      if (script) {
        if (auto a = script(cmd)) return *a;
      }
      return applet.answer(c);
    });
    // A card reset also resets the applet's session, which is why the recovery has to select the
    // applet again before the command is resent.
    pcsc.set_on_reset(reader, [this] { applet.reset(); });
  }
  // Connects through a real SELECT, then empties the log so that index 0 is the first command of
  // the test itself. A test that wants to see the SELECT builds its connection by hand.
  std::unique_ptr<PcscPivConnection> connected(const std::string& pattern = "") {
    auto c = std::make_unique<PcscPivConnection>(pattern, pcsc, sleeper);
    c->connect();
    apdus.clear();
    return c;
  }
  // Gives the waits in the order they were asked for. The number of entries and their lengths show
  // which recovery attempt was reached.
  std::vector<long> sleeps_ms() const {
    std::vector<long> out;
    for (auto d : sleeper.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }
};

// SELECT by name: header 00 A4 04 00, length 05, then the five bytes of the PIV application
// identifier, with no expected-length byte at the end.
const std::string kSelect = "00a4040005a000000308";

TEST(PivConnection, ConnectsToTheFirstAnsweringReaderOnly) {
  Rig rig;
  rig.add("Reader A 0");
  rig.add("Reader B 1");
  core::logging::ScopedCapture logs(piv::LOGGER);
  PcscPivConnection piv("", rig.pcsc, rig.sleeper);
  piv.connect();
  EXPECT_EQ(piv.reader_name(), "Reader A 0");
  // One connect call proves that the search stops at the first reader whose SELECT succeeds.
  // Reader B is not opened, so another program's card there is left alone.
  EXPECT_EQ(rig.pcsc.connect_calls(), 1);
  EXPECT_EQ(rig.pcsc.connect_protocols(), std::vector<std::uint32_t>{2});  // T=1 alone
  EXPECT_TRUE(logs.contains("PIV: trying reader 'Reader A 0'"));
  EXPECT_TRUE(logs.contains("PIV: connected to 'Reader A 0', protocol=2"));
  EXPECT_EQ(rig.apdus, std::vector<std::string>{kSelect});
}

TEST(PivConnection, ChoosesReadersByCaseInsensitiveSubstring) {
  // candidate_readers works on the list it is given, so these connections need no context or card.
  // An empty pattern keeps the whole list in its order.
  const PcscPivConnection none("");
  const std::vector<std::string> readers = {"Reader A 0", "Reader B 1"};
  EXPECT_EQ(none.candidate_readers(readers), readers);
  for (const char* pattern : {"READER B", "er b 1"}) {
    EXPECT_EQ(PcscPivConnection(pattern).candidate_readers(readers), std::vector<std::string>{"Reader B 1"});
  }
  try {
    PcscPivConnection("Gamma").candidate_readers({"Reader A 0"});
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "No reader matching 'Gamma'. Available: ['Reader A 0']");
  }
  try {
    // An empty list is an error of its own and is not returned as an empty result, so the caller
    // can tell a missing reader from a pattern that fits none.
    none.candidate_readers({});
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "No PC/SC readers found");
  }
}

TEST(PivConnection, ReportsEveryFailedReaderAndKeepsOnlyTheContext) {
  Rig rig;
  rig.add("Reader A 0");
  rig.add("Reader B 1");
  // The scripted failure is used up by the first connect, Reader A. Reader B then opens normally
  // and fails one step later, at SELECT, so the two kinds of cause stand side by side in the
  // message.
  rig.pcsc.script_connect({sc::SCARD_E_SHARING_VIOLATION, 0});
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("6A 82"); };
  PcscPivConnection piv("", rig.pcsc, rig.sleeper);
  try {
    piv.connect();
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "No PC/SC reader with a responding PIV card. Tried: 'Reader A 0': SCardConnect 0x8010000b; "
                 "'Reader B 1': SELECT PIV failed (PIV error SW=6A82 (INS=0xa4))");
  }
  // After a failed connect the context stays open, but no card handle or reader name may remain.
  // Reader B was really opened, so the zero open cards below show that its handle was closed after
  // the refused SELECT. The context goes with disconnect().
  EXPECT_TRUE(piv.hcontext().has_value());
  EXPECT_FALSE(piv.hcard().has_value());
  EXPECT_FALSE(piv.reader_name().has_value());
  EXPECT_EQ(rig.pcsc.open_cards(), 0);
  piv.disconnect();
  EXPECT_EQ(rig.pcsc.open_contexts(), 0);
}

TEST(PivConnection, ListingFailuresAndTheDestructorReleaseTheContext) {
  Rig rig;
  {
    // The inner block ends the connection's life without a call to disconnect(), so the count
    // after it tests the destructor alone.
    PcscPivConnection piv("", rig.pcsc, rig.sleeper);
    // pcsc-lite (and the fake) answer an empty list with NO_READERS_AVAILABLE.
    try {
      piv.connect();
      FAIL();
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "SCardListReaders failed: 0x8010002e");
    }
    EXPECT_EQ(rig.pcsc.open_contexts(), 1);
  }
  EXPECT_EQ(rig.pcsc.open_contexts(), 0);
}

TEST(PivConnection, SelectStatusDecidesTheReader) {
  Rig rig;
  rig.add("Reader A 0");
  int selects = 0;
  rig.script = [&](const Bytes& c) -> std::optional<Bytes> {
    // 61 0C means that 12 more bytes are waiting, so SELECT is complete only after GET RESPONSE
    // with length 0C. The counter is raised only for a SELECT, and a second SELECT would go on to
    // the applet and make the count 2.
    if (hex(c) == kSelect && selects++ == 0) return vec("61 0C");
    if (hex(c) == "00c000000c") return vec("010203040506070809101112 90 00");
    return std::nullopt;
  };
  rig.connected();
  EXPECT_EQ(selects, 1);

  Rig odd;
  odd.add("Reader A 0");
  // While connecting, the status must be exactly 90 00, and 90 01 rejects the reader. The recovery
  // after a reset is more lenient and looks at the first byte alone.
  odd.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 01"); };
  PcscPivConnection piv("", odd.pcsc, odd.sleeper);
  try {
    piv.connect();
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("SELECT PIV failed (PIV error SW=9001 (INS=0xa4))"), std::string::npos);
  }
}

TEST(PivConnection, BuildsCommandsAndChains) {
  Rig rig;
  rig.add("R");
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 00"); };
  auto piv = rig.connected();
  // Without data and length the command is the bare four-byte header. An expected length of 0 is
  // not the same as none: it adds a final 00 byte, as the second command shows.
  piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
  piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF, {}, 0);
  // 255 bytes are the most one command carries, so this still goes out as a single command with
  // length byte FF.
  piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF, std::string(255, '\x11'));
  ASSERT_EQ(rig.apdus.size(), 3u);
  EXPECT_EQ(rig.apdus[0], "00cb3fff");
  EXPECT_EQ(rig.apdus[1], "00cb3fff00");
  EXPECT_EQ(rig.apdus[2].substr(0, 10), "00cb3fffff");
  EXPECT_EQ(rig.apdus[2].size(), 2 * (5 + 255u));

  rig.apdus.clear();
  // 256 bytes make two commands. The first has class 10, which says more follows, and is 5 + 255 =
  // 260 bytes long. The second has the real class, length 01, the byte 22 and the expected length
  // 10, which belongs on the last part alone.
  piv->send_apdu(0x00, 0xDB, 0x3F, 0xFF, std::string(255, '\x11') + "\x22", 0x10);
  ASSERT_EQ(rig.apdus.size(), 2u);
  EXPECT_EQ(rig.apdus[0].substr(0, 10), "10db3fffff");
  EXPECT_EQ(rig.apdus[0].size(), 2 * 260u);
  EXPECT_EQ(rig.apdus[1], "00db3fff012210");

  rig.apdus.clear();
  // 600 = 255 + 255 + 90, so the third command has length byte 5A.
  piv->send_apdu(0x00, 0xDB, 0x3F, 0xFF, std::string(600, '\x33'));
  ASSERT_EQ(rig.apdus.size(), 3u);
  EXPECT_EQ(rig.apdus[2].substr(0, 10), "00db3fff5a");

  rig.apdus.clear();
  // The first refused part ends the chain. Sending the rest would give the card the tail of a
  // command whose head it turned down.
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("6A 80"); };
  try {
    piv->send_apdu(0x00, 0xDB, 0x3F, 0xFF, std::string(600, '\x33'));
    FAIL();
  } catch (const piv::PivError& e) {
    EXPECT_EQ(e.sw, 0x6A80);
    EXPECT_EQ(e.ins, 0xDB);
  }
  EXPECT_EQ(rig.apdus.size(), 1u);
}

TEST(PivConnection, CollectsGetResponseChains) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // The second status byte sets the length of the next GET RESPONSE: 61 20 asks for 20, 61 10 for
  // 10. Any other request gets 6F 00 and fails. The data before each status is joined in order and
  // the status bytes are dropped.
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    const std::string h = hex(c);
    if (h == "00cb3fff") return vec("aa 61 20");
    if (h == "00c0000020") return vec("bb 61 10");
    if (h == "00c0000010") return vec("cc 90 00");
    return vec("6f 00");
  };
  EXPECT_EQ(hex(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF)), "aabbcc");

  // 63 C2 carries a number in its second byte too, here the PIN tries left, but it is a final
  // status. No GET RESPONSE may follow, and the caller gets the status unchanged.
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("63 C2"); };
  rig.apdus.clear();
  try {
    piv->send_apdu(0x00, 0x20, 0x00, 0x80, "12345678");
    FAIL();
  } catch (const piv::PivError& e) {
    EXPECT_EQ(e.sw, 0x63C2);
  }
  EXPECT_EQ(rig.apdus.size(), 1u);
}

TEST(PivConnection, BoundsTheGetResponseChain) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // 61 00 carries no data, so a limit on collected bytes alone would not end this loop. The number
  // of exchanges has to be bounded as well.
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("61 00"); };  // endless
  rig.apdus.clear();
  try {
    piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "GET RESPONSE limit exceeded");
  }
  // One for the command itself, then GET RESPONSE up to the limit.
  EXPECT_EQ(rig.apdus.size(), 1u + piv::MAX_GET_RESPONSE_EXCHANGES);

  // 64 KiB of collected data is the other bound.
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    // Each answer brings 2000 bytes and promises more. 32 of them hold 64,000 bytes, and the 33rd
    // goes past 65,536.
    Bytes a(2000, 0x55);
    a.push_back(0x61);
    a.push_back(0x00);
    return a;
  };
  EXPECT_THROW(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF), DeviceError);
}

TEST(PivConnection, ShortAnswersAndMissingCardFail) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // An answer needs at least its two status bytes. The message lists the bytes in decimal, so 0x90
  // shows as 144.
  const std::pair<Bytes, std::string> cases[] = {{{}, "Response too short: []"},
                                                 {{0x90}, "Response too short: [144]"}};
  for (const auto& [answer, text] : cases) {
    rig.script = [answer = answer](const Bytes&) -> std::optional<Bytes> { return answer; };
    try {
      piv->transmit(hex_bytes("00cb3fff"));
      FAIL();
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    // The length check holds for GET RESPONSE answers too: the first answer here is whole and only
    // the follow-up is one byte short.
    if (c[1] == 0xC0) return Bytes{0x90};
    return vec("61 05");
  };
  try {
    piv->transmit(hex_bytes("00cb3fff"));
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "Response too short: [144]");
  }
  // After disconnect() a command fails at once and does not open the card again. A connection that
  // was not yet connected behaves the same way.
  piv->disconnect();
  try {
    piv->transmit(hex_bytes("00cb3fff"));
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "Not connected");
  }
  EXPECT_EQ(rig.pcsc.open_contexts(), 0);
  PcscPivConnection fresh("", rig.pcsc, rig.sleeper);
  EXPECT_THROW(fresh.transmit(hex_bytes("00")), DeviceError);
  // disconnect() may be called without a connection and more than once. It must not close a handle
  // it does not hold.
  fresh.disconnect();
  fresh.disconnect();
  EXPECT_EQ(rig.pcsc.dispositions().size(), 1u);  // only the first connection's
}

// ---------------------------------------------------------------- resets

TEST(PivReset, AWarmResetIsRecoveredAndTheCommandResent) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // A reconnect keeps the card handle, while a new connect yields another. Comparing handles later
  // shows which way the recovery went.
  const auto card = piv->hcard();
  core::logging::ScopedCapture logs(piv::LOGGER);
  rig.pcsc.script_reset("R", 1);
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    if (hex(c) == "00cb3fff") return vec("01 90 00");
    return std::nullopt;
  };
  EXPECT_EQ(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF), "\x01");
  EXPECT_EQ(piv->hcard(), card);
  ASSERT_EQ(rig.pcsc.reconnects().size(), 1u);
  EXPECT_EQ(rig.pcsc.reconnects()[0].initialization, sc::SCARD_RESET_CARD);
  // The recovery offers T=0 and T=1 (1 + 2 = 3), while the first connect offers T=1 alone. A reset
  // card may come back on either.
  EXPECT_EQ(rig.pcsc.reconnects()[0].preferred_protocols, 3u);
  EXPECT_EQ(rig.sleeps_ms(), std::vector<long>{300});
  // The first try was struck by the reset and is not in the log. SELECT has to stand before the
  // resend, because the reset card no longer has the PIV applet selected.
  EXPECT_EQ(rig.apdus, (std::vector<std::string>{kSelect, "00cb3fff"}));
  const auto infos = logs.handler().messages_at(core::logging::INFO);
  EXPECT_EQ(infos, (std::vector<std::string>{"PIV: SCARD_W_RESET_CARD recovery attempt 1/6",
                                             "PIV: applet re-selected after card-reset recovery"}));
}

TEST(PivReset, ASecondResetOnTheRetryIsAnOrdinaryFailure) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  int n = 0;
  rig.script = [&](const Bytes& c) -> std::optional<Bytes> {
    // Arms the next reset from inside the recovery's SELECT. That SELECT is already being
    // answered, so the reset strikes the resent command.
    if (hex(c) == kSelect && ++n == 1) rig.pcsc.script_reset("R", 1);  // armed for the resend
    return std::nullopt;
  };
  rig.pcsc.script_reset("R", 1);
  try {
    piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "SCardTransmit failed: 0x80100068");
  }
  // The resend gets no recovery of its own. Otherwise a card that resets on a certain command
  // could keep the caller in an endless loop.
  EXPECT_EQ(rig.pcsc.reconnects().size(), 1u);
}

// A failed transmit with another code goes to the caller with that code. The card handle is left
// as it is and nothing is resent.
TEST(PivReset, NotTransactedIsNoReset) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  rig.pcsc.set_transmit_failure(sc::SCARD_E_NOT_TRANSACTED);
  try {
    piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "SCardTransmit failed: 0x80100016");
  }
  EXPECT_TRUE(rig.pcsc.reconnects().empty());
}

TEST(PivReset, WalksTheLadderWhenReconnectsFail) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // Four failures use up both warm resets and both power cycles. The fifth attempt closes the
  // handle and opens the reader anew, and this connect is not scripted to fail.
  for (int i = 0; i < 4; ++i) rig.pcsc.script_reconnect({sc::SCARD_E_NO_SMARTCARD, 0});
  rig.pcsc.script_reset("R", 1);
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    if (hex(c) == "00cb3fff") return vec("90 00");
    return std::nullopt;
  };
  core::logging::ScopedCapture logs(piv::LOGGER);
  const auto old = piv->hcard();
  piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
  EXPECT_EQ(logs.handler().messages_at(core::logging::WARNING),
            (std::vector<std::string>{"PIV: SCardReconnect(RESET_CARD) failed: 0x8010000c",
                                      "PIV: SCardReconnect(RESET_CARD) failed: 0x8010000c",
                                      "PIV: SCardReconnect(UNPOWER_CARD) failed: 0x8010000c",
                                      "PIV: SCardReconnect(UNPOWER_CARD) failed: 0x8010000c"}));
  const auto reconnects = rig.pcsc.reconnects();
  ASSERT_EQ(reconnects.size(), 4u);
  EXPECT_EQ(reconnects[2].initialization, sc::SCARD_UNPOWER_CARD);
  // A reconnect that fails adds no wait. 500 ms pass before the new connect, and 700 ms after it,
  // before SELECT. That second wait grows with the attempt: 300 on the first, 400 on the second,
  // 700 on the fifth.
  EXPECT_EQ(rig.sleeps_ms(), (std::vector<long>{500, 700}));
  // The old handle is closed with a power cut, so the new connect finds a card that starts cold.
  EXPECT_EQ(rig.pcsc.dispositions().back(), sc::SCARD_UNPOWER_CARD);
  EXPECT_EQ(rig.pcsc.connect_protocols().back(), 3u);
  EXPECT_NE(piv->hcard(), old);
  EXPECT_TRUE(logs.contains("PIV: waiting 0.5s before reconnect"));
  EXPECT_EQ(rig.apdus, (std::vector<std::string>{kSelect, "00cb3fff"}));
}

TEST(PivReset, SelectAnswersDuringRecovery) {
  struct Case {
    std::vector<const char*> answers;  // successive answers to the recovery's commands
    std::vector<long> sleeps;
    const char* log;
  };
  // One answer is used per recovery command, so 61 10 goes to SELECT and aa 90 00 to its GET
  // RESPONSE. A single wait of 300 means the first attempt was enough. 6A 82 fails that attempt,
  // and the second, with its wait of 400, succeeds.
  const Case cases[] = {
      {{"61 10", "aa 90 00"}, {300}, "PIV applet selected"},     // GET RESPONSE completes it
      {{"90 01"}, {300}, ""},                                   // SW2 ignored
      {{""}, {300}, ""},                                        // empty answer counts as success
      {{"6A 82", "90 00"}, {300, 400}, "PIV: SELECT PIV after reconnect SW=6a82"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.add("R");
    auto piv = rig.connected();
    std::size_t next = 0;
    bool recovering = false;
    rig.script = [&](const Bytes& cmd) -> std::optional<Bytes> {
      const std::string h = hex(cmd);
      // The resent command is answered before the list is looked at, so it cannot use up an answer
      // meant for the recovery.
      if (h == "00cb3fff") return vec("90 00");
      if (recovering && next < c.answers.size()) return vec(c.answers[next++]);
      return std::nullopt;
    };
    // The test's own hook has to reset the applet itself. The flag keeps the prepared answers back
    // until the reset has happened.
    rig.pcsc.set_on_reset("R", [&] {
      rig.applet.reset();
      recovering = true;
    });
    rig.pcsc.script_reset("R", 1);
    core::logging::ScopedCapture logs(piv::LOGGER);
    EXPECT_NO_THROW(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF)) << c.answers[0];
    EXPECT_EQ(rig.sleeps_ms(), c.sleeps) << c.answers[0];
    if (std::string(c.log).find("SW=") != std::string::npos) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (c.answers[0] == std::string("61 10")) {
      EXPECT_EQ(rig.apdus[1], "00c0000010");
    }
  }
}

TEST(PivReset, ASelectStillResetIsRetriedWithoutNesting) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // Two resets strike the command and the SELECT that should repair it. The second is handled by
  // the next attempt of the same loop.
  rig.pcsc.script_reset("R", 2);  // the command, then the first recovery SELECT
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    if (hex(c) == "00cb3fff") return vec("90 00");
    return std::nullopt;
  };
  core::logging::ScopedCapture logs(piv::LOGGER);
  piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
  EXPECT_TRUE(logs.contains("PIV: SELECT PIV still gets reset, retrying \u2026"));
  EXPECT_EQ(rig.pcsc.reconnects().size(), 2u);
  // 300 and then 400 are the waits of attempts one and two. A recovery started inside the first
  // would begin again at 300.
  EXPECT_EQ(rig.sleeps_ms(), (std::vector<long>{300, 400}));
}

TEST(PivReset, AllAttemptsFailingNameTheReaderAndKeyGeneration) {
  for (bool keygen : {false, true}) {
    Rig rig;
    rig.add("Reader A 0");
    auto piv = rig.connected();
    // Runs before any failure is scripted, because a scripted reset strikes whatever command comes
    // next.
    ASSERT_NO_THROW(piv->authenticate_mgmt_key(testing::PivApplet::DEFAULT_MGMT_KEY_HEX));
    // Four failed reconnects and two failed connects fill all six attempts.
    for (int i = 0; i < 4; ++i) rig.pcsc.script_reconnect({sc::SCARD_E_NO_SMARTCARD, 0});
    rig.pcsc.script_connect({sc::SCARD_E_NO_SMARTCARD, 0});
    rig.pcsc.script_connect({sc::SCARD_E_NO_SMARTCARD, 0});
    rig.pcsc.script_reset("Reader A 0", 1);
    try {
      if (keygen) {
        piv->generate_key_pair("9a", "ECCP256");
      } else {
        piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF);
      }
      FAIL();
    } catch (const piv::CardResetRecoveryError& e) {
      const std::string head = "PIV card stopped responding and did not recover after 6 attempts";
      const std::string text = e.what();
      EXPECT_EQ(text.substr(0, head.size()), head);
      // The hint about key generation appears only if the lost command was a GENERATE. The
      // connection has to remember that until the message is built, and the flag checked below
      // must be clear afterwards.
      EXPECT_EQ(text.find("on-card key generation") != std::string::npos, keygen);
      EXPECT_TRUE(text.ends_with(keygen ? "template that accepts it (reader: Reader A 0)"
                                        : "after 6 attempts (reader: Reader A 0)"))
          << text;
      EXPECT_EQ(e.reader, "Reader A 0");
    }
    EXPECT_FALSE(piv->hcard().has_value());  // the last connect failed
    EXPECT_FALSE(piv->last_apdu_was_keygen());
    // Only the waits before the two new connects remain, 500 and 1000 ms. With no card opened
    // there is no wait before SELECT.
    EXPECT_EQ(rig.sleeps_ms(), (std::vector<long>{500, 1000}));
    // The context outlives the failed recovery, so disconnect() still has something to release
    // although the card handle is gone.
    piv->disconnect();
    EXPECT_EQ(rig.pcsc.open_contexts(), 0);
    EXPECT_EQ(rig.pcsc.open_cards(), 0);
  }
}

TEST(PivReset, TransmitsWithTheProtocolTheReconnectSettledOn) {
  Rig rig;
  rig.add("R");
  rig.pcsc.set_strict_protocol(true);
  auto piv = rig.connected();
  rig.pcsc.script_reconnect({sc::SCARD_S_SUCCESS, 1});  // the reset card came back on T=0
  rig.pcsc.script_reset("R", 1);
  rig.script = [](const Bytes& c) -> std::optional<Bytes> {
    if (hex(c) == "00cb3fff") return vec("90 00");
    return std::nullopt;
  };
  EXPECT_NO_THROW(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF));
  // The second command meets no reset. It shows that the new protocol is kept for later traffic
  // and not just used for the resend.
  EXPECT_NO_THROW(piv->send_apdu(0x00, 0xCB, 0x3F, 0xFF));
  const auto protocols = rig.pcsc.transmit_protocols();
  EXPECT_EQ(protocols.front(), sc::Protocol::T1);
  EXPECT_EQ(protocols.back(), sc::Protocol::T0);
}

TEST(PivReset, AResetInsideAChainFailsTheCommandAndKeepsTheConnection) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  ASSERT_NO_THROW(piv->authenticate_mgmt_key(testing::PivApplet::DEFAULT_MGMT_KEY_HEX));
  int chunks = 0;
  rig.script = [&](const Bytes& c) -> std::optional<Bytes> {
    // Armed while the first part is answered, so the reset strikes the second. That part does not
    // reach the script, and the count stays at 1.
    if (c[1] == 0xDB && ++chunks == 1) rig.pcsc.script_reset("R", 1);  // hits the second chunk
    return std::nullopt;
  };
  try {
    // With its wrapping the 600 bytes become 618 and go out as 255 + 255 + 108. The reset makes
    // the card forget the first part, so resending only the struck one would store a broken object
    // or none. The command has to fail as a whole.
    piv->put_certificate("9a", std::string(600, '\x30'));
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "Card reset during a chained command; operation not completed");
  }
  EXPECT_EQ(chunks, 1);  // the later chunks were never sent alone
  EXPECT_FALSE(rig.applet.object(0x5FC105).has_value());
  rig.script = nullptr;
  // The recovery itself did run, although the command failed. The applet answers again without a
  // new connect().
  EXPECT_EQ(piv->get_certificate("9a"), std::nullopt);  // still connected and selected
}

// ---------------------------------------------------------------- commands

TEST(PivCommands, VerifyPinBlocks) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 00"); };
  // The PIN block is always eight bytes, filled up with FF: "123456" becomes 31 to 36, then FF FF.
  // An empty PIN gives eight FF bytes and is still sent.
  piv->verify_pin("123456");
  piv->verify_pin("12345678");
  piv->verify_pin("");
  EXPECT_EQ(rig.apdus, (std::vector<std::string>{"0020008008313233343536ffff", "00200080083132333435363738",
                                                 "0020008008ffffffffffffffff"}));
  rig.apdus.clear();
  try {
    piv->verify_pin("123456789");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "PIN must be at most 8 characters");
  }
  // The last two bytes are one non-ASCII character in UTF-8. The PIN is short enough and is
  // refused for its content. Both refusals come before anything is sent, so they cost no PIN try.
  EXPECT_THROW(piv->verify_pin("12\xc3\xa9"), std::invalid_argument);
  EXPECT_TRUE(rig.apdus.empty());
}

TEST(PivCommands, PinTriesOnTheApplet) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // Three tries: the low digit of 63Cx counts those left, 2 and then 1. The third wrong PIN gives
  // 6983, blocked, and so does a fourth.
  for (int expected : {0x63C2, 0x63C1, 0x6983, 0x6983}) {
    try {
      piv->verify_pin("000000");
      FAIL();
    } catch (const piv::PivError& e) {
      EXPECT_EQ(e.sw, expected);
    }
  }
  EXPECT_THROW(piv->verify_pin("123456"), piv::PivError);  // blocked
}

TEST(PivCommands, ManagementKeyAuthentication) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  piv->authenticate_mgmt_key(testing::PivApplet::DEFAULT_MGMT_KEY_HEX);
  EXPECT_TRUE(rig.applet.management_authenticated());
  ASSERT_EQ(rig.apdus.size(), 2u);
  // The first step sends an empty 80 to ask the card for its witness. The second returns the
  // decrypted witness in 80 and adds a challenge of its own. Two elements of 2 + 8 bytes make 20
  // (0x14), and the 7C header brings that to 22 (0x16).
  EXPECT_EQ(rig.apdus[0], "0087039b047c028000");
  EXPECT_EQ(rig.apdus[1].substr(0, 16), "0087039b167c1480");

  // Blanks between pairs are read as bytes.fromhex reads them.
  const std::string spaced = "97 53 18 64 20 97 53 18 64 20 97 53 18 64 20 97 53 18 64 20 97 53 18 64";
  EXPECT_NO_THROW(piv->authenticate_mgmt_key(spaced));

  rig.apdus.clear();
  try {
    // 46 digits are 23 bytes, one too few. The second refusal has the right length but holds no
    // hex digits. Neither may reach the card.
    piv->authenticate_mgmt_key(std::string(46, 'a'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Management key must be 24 bytes (48 hex chars)");
  }
  EXPECT_THROW(piv->authenticate_mgmt_key(std::string(48, 'g')), std::invalid_argument);
  EXPECT_TRUE(rig.apdus.empty());

  struct Case {
    std::vector<const char*> answers;
    const char* text;
  };
  // The rows stop the exchange one step later each time: no 7C, no witness, no 7C in the second
  // answer, no 82 in it, and last an 82 of the right size that does not match the challenge. The
  // card has to prove that it knows the key too.
  const Case cases[] = {
      {{"90 00"}, "No 0x7C tag in auth response"},
      {{"7C 00 90 00"}, "No witness (0x80) in auth response"},
      {{"7C 0A 80 08 0102030405060708 90 00", "90 00"}, "No 0x7C tag in auth step2 response"},
      {{"7C 0A 80 08 0102030405060708 90 00", "7C 00 90 00"}, "No response (0x82) in auth step2"},
      {{"7C 0A 80 08 0102030405060708 90 00", "7C 0A 82 08 0102030405060708 90 00"},
       "Management key authentication failed: card response mismatch"},
  };
  for (const Case& c : cases) {
    std::size_t next = 0;
    rig.script = [&](const Bytes&) -> std::optional<Bytes> { return vec(c.answers[next++]); };
    try {
      piv->authenticate_mgmt_key(testing::PivApplet::DEFAULT_MGMT_KEY_HEX);
      FAIL() << c.text;
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  rig.script = nullptr;
  // Here the applet holds another key, so the refusal comes from real cryptography and not from a
  // scripted answer.
  rig.applet.set_management_key_hex(std::string(48, '1'));
  EXPECT_THROW(piv->authenticate_mgmt_key(testing::PivApplet::DEFAULT_MGMT_KEY_HEX), DeviceError);
}

TEST(PivCommands, GenerateKeyPairTemplates) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 00"); };
  piv->generate_key_pair("9a", "ECCP256");
  piv->generate_key_pair("9a", "eccp256", "once", "always");
  piv->generate_key_pair("9c", "RSA2048", "NEVER", "");
  // The template is AC around 80 with the algorithm, then AA for the PIN policy and AB for the
  // touch policy. "default" and "" leave their element out, so the card's own setting applies.
  // With both set, 3 + 3 + 3 = 9 bytes stand inside AC. Algorithm and policy names ignore case.
  EXPECT_EQ(rig.apdus, (std::vector<std::string>{"0047009a05ac03800111", "0047009a0bac09800111aa0102ab0102",
                                                 "0047009c08ac06800107aa0101"}));
  rig.apdus.clear();
  // Slots, unlike algorithm and policy names, are case-sensitive, so "9A" is refused. Messages
  // repeat the argument as it was given. The log must stay empty, since a GENERATE that went out
  // could replace a key.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { piv->generate_key_pair("9A", "ECCP256"); }, "Invalid slot: 9A"},
      {[&] { piv->generate_key_pair("9a", "RSA1024"); }, "Unsupported algorithm: RSA1024"},
      {[&] { piv->generate_key_pair("9a", "ECCP256", "Default"); },
       "Invalid pin_policy: Default. Must be one of: default, never, once, always"},
      {[&] { piv->generate_key_pair("9a", "ECCP256", "default", "sometimes"); },
       "Invalid touch_policy: sometimes. Must be one of: default, never, always, cached"},
  };
  for (const auto& [call, text] : refusals) {
    try {
      call();
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_TRUE(rig.apdus.empty());
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("69 82"); };
  EXPECT_THROW(piv->generate_key_pair("9a", "ECCP256"), piv::PivError);
  // The flag is cleared when the card refuses as well. If it stayed set, a later failed recovery
  // of some other command would wrongly speak of key generation.
  EXPECT_FALSE(piv->last_apdu_was_keygen());
}

TEST(PivCommands, CertificateObjects) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  // An object that is not there is an ordinary outcome and gives nullopt. Another error status,
  // such as 69 82 further down, throws, so a refusal is not mistaken for an empty slot.
  EXPECT_EQ(piv->get_certificate("9a"), std::nullopt);  // 6A 82
  EXPECT_EQ(rig.apdus.back(), "00cb3fff055c035fc105");
  // The certificate is the 70 inside the 53. If either is missing, the slot counts as empty and no
  // error is raised.
  const std::pair<const char*, std::optional<std::string>> answers[] = {
      {"53 03 71 01 00 90 00", std::nullopt},  // no 70
      {"54 00 90 00", std::nullopt},           // no 53
      {"53 05 70 03 010203 90 00", std::string("\x01\x02\x03")},
  };
  for (const auto& [answer, want] : answers) {
    rig.script = [answer = answer](const Bytes&) -> std::optional<Bytes> { return vec(answer); };
    EXPECT_EQ(piv->get_certificate("9a"), want) << answer;
  }
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("69 82"); };
  EXPECT_THROW(piv->get_certificate("9a"), piv::PivError);
  EXPECT_THROW(piv->get_certificate("9b"), std::invalid_argument);

  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 00"); };
  rig.apdus.clear();
  // Deleting means writing an empty 53 object over the old one. The data is 5 bytes of object name
  // and 53 00, together 7.
  piv->delete_certificate("9c");
  EXPECT_EQ(rig.apdus.back(), "00db3fff075c035fc10a5300");
  rig.apdus.clear();
  piv->put_certificate("9d", std::string(1000, '\x42'));
  ASSERT_EQ(rig.apdus.size(), 4u);  // 1018 bytes of data: 255 * 3 + 253
  // The inner part is 4 + 1000 + 5 = 1009 bytes (0x3F1) and the certificate 1000 (0x3E8). With the
  // 5-byte name and the 4-byte header of 53 that gives 1018. The last part ends with 71 01 00 and
  // FE 00 after the certificate.
  EXPECT_EQ(rig.apdus[0].substr(0, 36), "10db3fffff5c035fc10b538203f1708203e8");
  EXPECT_EQ(rig.apdus[3].substr(0, 10), "00db3ffffd");
  EXPECT_EQ(rig.apdus[3].substr(rig.apdus[3].size() - 12), "42710100fe00");
}

TEST(PivCommands, SignTemplates) {
  Rig rig;
  rig.add("R");
  auto piv = rig.connected();
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("7C 04 82 02 abcd 90 00"); };
  EXPECT_EQ(piv->sign("9c", 0x11, std::string(32, '\x01')), "\xab\xcd");
  // Inside 7C stand an empty 82, which asks for the signature, and the 32-byte digest in 81. That
  // is 2 + 2 + 32 = 36 (0x24), and 38 (0x26) with the header. Algorithm and slot go in the command
  // header.
  EXPECT_EQ(rig.apdus.back().substr(0, 22), "0087119c267c2482008120");
  rig.apdus.clear();
  // An RSA block of 256 bytes needs the long length form: 2 + 4 + 256 = 262 (0x106), plus 4 for
  // the header of 7C makes 266. It goes out as 255 + 11.
  piv->sign("9c", 0x07, std::string(256, '\x01'));
  ASSERT_EQ(rig.apdus.size(), 2u);  // 266 bytes of data, chained
  EXPECT_EQ(rig.apdus[0].substr(0, 18), "1087079cff7c820106");
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("90 00"); };
  EXPECT_THROW(piv->sign("9c", 0x11, "x"), DeviceError);
  rig.script = [](const Bytes&) -> std::optional<Bytes> { return vec("7C 00 90 00"); };
  try {
    piv->sign("9c", 0x11, "x");
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "No signature (0x82) in sign response");
  }
}

// ---------------------------------------------------------------- DER and requests

TEST(PivDer, Encoders) {
  const std::pair<std::size_t, const char*> lengths[] = {{0, "00"},       {127, "7f"},       {128, "8180"},
                                                         {255, "81ff"},   {256, "820100"},   {65535, "82ffff"},
                                                         {65536, "83010000"}, {(1u << 24) - 1, "83ffffff"}};
  for (const auto& [n, want] : lengths) EXPECT_EQ(hex(piv::der_length(n)), want) << n;
  // Same forms and same limit as tlv_encode, but the exception is overflow_error here and
  // out_of_range there.
  EXPECT_THROW(piv::der_length(1u << 24), std::overflow_error);
  // DER integers are signed, so a value whose top bit is set gets a leading zero byte: 127 is 7F,
  // but 128 is 00 80. Zero still takes one byte.
  const std::pair<std::uint64_t, const char*> ints[] = {{0, "020100"},     {1, "020101"},     {127, "02017f"},
                                                        {128, "02020080"}, {255, "020200ff"}, {256, "02020100"},
                                                        {32768, "0203008000"}};
  for (const auto& [v, want] : ints) EXPECT_EQ(hex(piv::der_integer(v)), want) << v;
  const std::pair<const char*, const char*> oids[] = {
      {"1.2.840.113549.1.9.7", "06092a864886f70d010907"},
      {"1.2.840.113549.1.9.14", "06092a864886f70d01090e"},
      {"2.5.29.17", "0603551d11"},
      {"2.16.840.1.101.3.4.2.1", "0609608648016503040201"},
      {"2.999.3", "0603883703"},
  };
  // The first two numbers share one value, 40 * first + second. For 2.999 this is 1079 = 8 * 128 +
  // 55, which takes two base-128 digits, 88 37. That is why a lone "1" cannot be encoded.
  for (const auto& [oid, want] : oids) EXPECT_EQ(hex(piv::der_oid_bytes(oid)), want) << oid;
  try {
    piv::der_oid_bytes("1");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid OID: 1");
  }
  EXPECT_THROW(piv::der_oid_bytes("1.x"), std::invalid_argument);
  // A bit string starts with the count of unused bits, so even an empty one has one byte, 00.
  EXPECT_EQ(hex(piv::der_bitstring("")), "030100");
  EXPECT_EQ(hex(piv::der_context_constructed(0, "")), "a000");
  EXPECT_EQ(hex(piv::der_null()), "0500");
  const std::pair<std::size_t, std::string> upns[] = {{127, "0c7f"}, {128, "0c8180"}, {300, "0c82012c"}};
  for (const auto& [n, head] : upns) {
    const std::string der = piv::der_utf8_string(std::string(n, 'u'));
    EXPECT_EQ(hex(der.substr(0, head.size() / 2)), head);
    EXPECT_EQ(der.size(), n + head.size() / 2);
  }
}

TEST(PivDer, AlgorithmIdentifiersAndDigestInfo) {
  // The RSA identifier ends with a NULL parameter, 05 00, while the ECDSA ones have no parameter
  // at all. A DER comparison would tell the difference.
  EXPECT_EQ(hex(piv::sig_algorithm_identifier("rsa2048")), "300d06092a864886f70d01010b0500");
  EXPECT_EQ(hex(piv::sig_algorithm_identifier("ECCP256")), "300a06082a8648ce3d040302");
  EXPECT_EQ(hex(piv::sig_algorithm_identifier("ECCP384")), "300a06082a8648ce3d040303");
  EXPECT_THROW(piv::sig_algorithm_identifier("ECCP521"), std::invalid_argument);
  const std::string d256 = piv::build_digest_info("rsa2048", std::string(32, '\x07'));
  // A fixed head of 19 bytes and the 32-byte digest give 51. With the 48-byte digest it is 67, and
  // the lengths in the head change from 31 and 20 to 41 and 30.
  EXPECT_EQ(d256.size(), 51u);
  EXPECT_EQ(hex(d256.substr(0, 19)), "3031300d060960864801650304020105000420");
  const std::string d384 = piv::build_digest_info("ECCP384", std::string(48, '\x07'));
  EXPECT_EQ(d384.size(), 67u);
  EXPECT_EQ(hex(d384.substr(0, 19)), "3041300d060960864801650304020205000430");
  try {
    piv::build_digest_info("ed25519", "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "No hash OID for algorithm: ed25519");
  }
}

// Signs with a software key as the card does: PKCS#1 v1.5 padding around the
// given DigestInfo, or ECDSA over the given digest.
class SoftSigner : public PivSigner {
 public:
  explicit SoftSigner(core::pkey::Key key) : key_(std::move(key)) {}
  std::string sign(const std::string& slot, int key_type, std::string_view message) override {
    // Logged before signing and copied out of the view, so a test can read the message after the
    // builder's buffer is gone. Slot and key type are recorded but do not affect the signature.
    calls.push_back({slot, key_type, std::string(message)});
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    // No digest is named in the context, so OpenSSL pads the message as it comes. The caller
    // therefore has to pass a full DigestInfo for RSA, as it must for the card.
    if (key_.type() == core::pkey::KeyType::kRsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::size_t len = 0;
    const auto* m = reinterpret_cast<const unsigned char*>(message.data());
    // The first call has no output buffer and returns the largest possible size. An ECDSA
    // signature is often shorter, so the string is cut to the real length after the second call.
    EVP_PKEY_sign(ctx, nullptr, &len, m, message.size());
    std::string out(len, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, m, message.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
  }
  struct Call {
    std::string slot;
    int key_type;
    std::string message;
  };
  std::vector<Call> calls;

 private:
  core::pkey::Key key_;
};

bool request_verifies(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (!req) return false;
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  // d2i moves p past what it read, so the last comparison rejects bytes after the request. The key
  // belongs to the request and is not freed on its own.
  const bool ok = key && X509_REQ_verify(req, key) == 1 && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_REQ_free(req);
  return ok;
}

piv::NamePtr name_cn(const std::string& cn) {
  piv::NamePtr n(X509_NAME_new());
  piv::add_name_attribute(n.get(), "2.5.4.3", cn);
  return n;
}

// The [0] attributes of a request: their first bytes, in order.
std::vector<std::string> attribute_heads(const std::string& der) {
  // Goes down three levels: the request, its first element with the signed content, and the fields
  // in that. at() throws if a level is empty, so a malformed request fails the test.
  const auto outer = piv::tlv_decode(der);
  const auto info = piv::tlv_decode(outer.at(0).second);
  const auto fields = piv::tlv_decode(info.at(0).second);
  std::vector<std::string> out;
  for (const auto& [tag, value] : fields) {
    if (tag != 0xA0) continue;
    // The element is wrapped again because decoding took off its tag and length. Four hex digits
    // are those two bytes, such as 30 21, which is enough as long as the attributes stay below 128
    // bytes.
    for (const auto& [t, v] : piv::tlv_decode(value)) out.push_back(hex(piv::der_wrap(static_cast<std::uint8_t>(t), v)).substr(0, 4));
  }
  return out;
}

TEST(PivCsr, SignsOnceWithTheAlgorithmsMessage) {
  struct Case {
    const char* algorithm;
    std::function<core::pkey::Key()> key;
    int key_type;
    std::size_t message;
  };
  // EC keys sign the bare digest, 32 or 48 bytes. RSA signs the 51-byte DigestInfo, since the card
  // adds only the padding.
  const Case cases[] = {
      {"ECCP256", [] { return core::pkey::generate_ec("P-256"); }, 0x11, 32},
      {"eccp384", [] { return core::pkey::generate_ec("P-384"); }, 0x14, 48},
      {"RSA2048", [] { return core::pkey::generate_rsa(2048); }, 0x07, 51},
  };
  for (const Case& c : cases) {
    const core::pkey::Key key = c.key();
    SoftSigner signer(key);
    const auto subject = name_cn("alice");
    const std::string der = piv::build_csr_with_piv(signer, "9a", c.algorithm, key, subject.get());
    // One signature per request: on a card each one may ask for the PIN or a touch.
    ASSERT_EQ(signer.calls.size(), 1u);
    EXPECT_EQ(signer.calls[0].slot, "9a");
    EXPECT_EQ(signer.calls[0].key_type, c.key_type);
    EXPECT_EQ(signer.calls[0].message.size(), c.message) << c.algorithm;
    EXPECT_TRUE(request_verifies(der)) << c.algorithm;
    EXPECT_TRUE(attribute_heads(der).empty());
    // The attributes field must be present even when empty, so a request without attributes still
    // holds A0 00.
    EXPECT_NE(hex(der).find("a000"), std::string::npos);
  }
}

TEST(PivCsr, AttributesAreSortedAsASetOf) {
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  SoftSigner signer(key);
  const auto subject = name_cn("alice");
  piv::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  piv::add_dns(names.get(), "a.bcd");
  // DER orders a set by its encoded bytes, so the length byte decides first. The password
  // attribute has 11 + 4 + n bytes: 18 (0x12) for 3, 33 (0x21) for 18 and 35 (0x23) for 20. The
  // one with the DNS name has 33, so the password moves from first to last.
  const std::pair<std::size_t, std::vector<std::string>> cases[] = {
      {3, {"3012", "3021"}}, {18, {"3021", "3021"}}, {20, {"3021", "3023"}}};
  for (const auto& [len, heads] : cases) {
    const std::string der =
        piv::build_csr_with_piv(signer, "9a", "ECCP256", key, subject.get(), names.get(), std::string(len, 'p'));
    EXPECT_EQ(attribute_heads(der), heads) << len;
    EXPECT_TRUE(request_verifies(der));
    // With equal lengths the password (OID ending 07) stands first.
    if (len == 18) {
      EXPECT_LT(hex(der).find("06092a864886f70d010907"), hex(der).find("06092a864886f70d01090e"));
    }
  }
  // Empty password and empty list add nothing.
  piv::GeneralNamesPtr empty(sk_GENERAL_NAME_new_null());
  EXPECT_TRUE(attribute_heads(piv::build_csr_with_piv(signer, "9a", "ECCP256", key, subject.get(), empty.get(), ""))
                  .empty());
}

TEST(PivCsr, RefusesBeforeTheSignerIsAsked) {
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  SoftSigner signer(key);
  const auto subject = name_cn("alice");
  try {
    piv::build_csr_with_piv(signer, "9a", "ECCP521", key, subject.get());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported algorithm: ECCP521");
  }
  EXPECT_THROW(piv::build_csr_with_piv(signer, "9a", "ECCP256", key, subject.get(), nullptr, "p\xc3\xa4ss"),
               std::invalid_argument);
  EXPECT_TRUE(signer.calls.empty());
}

TEST(PivPublicKeys, ParsesGenerateResponses) {
  const core::pkey::Key ec = core::pkey::generate_ec("P-256");
  const std::string spki = core::pkey::public_der(ec);
  // A P-256 public key ends with its uncompressed point: 04 and two coordinates of 32 bytes, 65 in
  // all. This is what the card returns in 86.
  const std::string point = spki.substr(spki.size() - 65);
  const std::string tmpl = piv::tlv_encode(0x7F49, piv::tlv_encode(0x86, point));
  const core::pkey::Key parsed = piv::parse_public_key_from_generate_response(tmpl, "eccp256");
  EXPECT_EQ(core::pkey::public_der(parsed), spki);

  const core::pkey::Key rsa = core::pkey::generate_rsa(2048);
  const auto [n, e] = core::pkey::rsa_public_components(rsa);
  const std::string rsa_tmpl = piv::tlv_encode(0x7F49, piv::tlv_encode(0x81, n) + piv::tlv_encode(0x82, e));
  // The name only selects the RSA form. The size comes from the modulus, so a 2048-bit key is read
  // correctly under "RSA4096".
  EXPECT_EQ(core::pkey::public_der(piv::parse_public_key_from_generate_response(rsa_tmpl, "RSA4096")),
            core::pkey::public_der(rsa));

  struct Case {
    std::string data;
    const char* algorithm;
    const char* text;
    bool value_error;
  };
  // The rows fix the order of the checks. The missing template is reported before an unknown
  // algorithm, and a missing point before an unknown curve. Bad names throw invalid_argument, and
  // bad card data throws DeviceError.
  const Case cases[] = {
      {tmpl, "ECCP521", "Unsupported EC algorithm: ECCP521", true},
      {piv::tlv_encode(0x7F49, ""), "ECCP521", "Missing EC point in response", false},
      {tmpl, "ED25519", "Unsupported algorithm: ED25519", true},
      {"", "ED25519", "No 0x7F49 tag in generate response", false},
      {piv::tlv_encode(0x7F49, piv::tlv_encode(0x81, n)), "RSA2048", "Missing RSA modulus/exponent in response", false},
  };
  for (const Case& c : cases) {
    try {
      piv::parse_public_key_from_generate_response(c.data, c.algorithm);
      FAIL() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.value_error);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const DeviceError& e) {
      EXPECT_FALSE(c.value_error);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Points of the wrong length and moduli OpenSSL refuses.
  for (const std::string& bad : {point.substr(1), point + "x", std::string()}) {
    // 64, 66 and 0 bytes instead of 65. The element is there in each case, so this is a key error
    // and not the "Missing EC point" one.
    EXPECT_THROW(piv::parse_public_key_from_generate_response(piv::tlv_encode(0x7F49, piv::tlv_encode(0x86, bad)),
                                                              "ECCP256"),
                 core::pkey::PkeyError);
  }
  // An empty modulus, one of 8 bits and one of 72,000 bits. Both ends must be turned into
  // PkeyError and must not yield a key.
  for (std::size_t size : {0u, 1u, 9000u}) {
    const std::string t =
        piv::tlv_encode(0x7F49, piv::tlv_encode(0x81, std::string(size, '\xff')) + piv::tlv_encode(0x82, "\x01\x00\x01"));
    EXPECT_THROW(piv::parse_public_key_from_generate_response(t, "RSA2048"), core::pkey::PkeyError) << size;
  }
}

}  // namespace
}  // namespace talvenor::durer
