// CTAP1 client: the extended-length request, the data/status split and the error
// classification, over a scripted CTAP device.
#include "devices/protocol/ctap1.h"

#include <gtest/gtest.h>

#include "devices/protocol/fido_hid.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;

TEST(Ctap1, ExtendedLengthRequest) {
  EXPECT_EQ(encode_extended_apdu(0x00, 0x02, 0x08, 0x00, hex_bytes("AA BB")),
            hex_bytes("00 02 08 00 00 00 02 AA BB 00 00"));
  EXPECT_EQ(encode_extended_apdu(0x80, 0x01, 0x00, 0x03, ""), hex_bytes("80 01 00 03 00 00 00 00 00"));
  const std::string big(300, 'x');
  EXPECT_EQ(encode_extended_apdu(0, 1, 2, 3, big).substr(0, 7), hex_bytes("00 01 02 03 00 01 2C"));
  EXPECT_EQ(encode_extended_apdu(0, 1, 2, 3, std::string(0xFFFF, 'y')).size(), 0xFFFFu + 9);
  EXPECT_THROW(encode_extended_apdu(0, 1, 2, 3, std::string(0x10000, 'z')), std::length_error);
}

TEST(Ctap1, AnswerSplitAndClassification) {
  struct Case {
    const char* answer;
    bool too_short;
    std::string data;
    std::uint16_t sw;
  };
  const Case cases[] = {
      {"", true, "", 0},
      {"90", true, "", 0},
      {"90 00", false, "", 0x9000},
      {"01 02 03 90 00", false, "\x01\x02\x03", 0x9000},
      {"69 85", false, "", 0x6985},
      {"FF 6A 80", false, "\xFF", 0x6A80},
      {"90 00 6D 00", false, std::string("\x90\x00", 2), 0x6D00},
  };
  for (const Case& c : cases) {
    const std::string answer = hex_bytes(c.answer);
    if (c.too_short) {
      EXPECT_THROW(split_apdu_response(answer), Ctap1ResponseError) << c.answer;
      EXPECT_THROW(check_apdu_response(answer), Ctap1ResponseError) << c.answer;
      continue;
    }
    EXPECT_EQ(split_apdu_response(answer), (ApduResponse{c.data, c.sw})) << c.answer;
    if (c.sw == SW_SUCCESS) {
      EXPECT_EQ(check_apdu_response(answer), c.data) << c.answer;
      continue;
    }
    try {
      check_apdu_response(answer);
      ADD_FAILURE() << "no ApduError for " << c.answer;
    } catch (const ApduError& e) {
      EXPECT_EQ(e.sw(), c.sw);
      EXPECT_EQ(e.data(), c.data);
    }
  }
  EXPECT_STREQ(ApduError(0x6985, "ab").what(), "APDU error: 0x6985 2 bytes of data");
}

TEST(Ctap1, OneMessagePerApduAndTransportErrorsPassUnchanged) {
  testing::ScriptedCtapDevice dev;
  Ctap1 ctap1(dev);
  dev.answer = hex_bytes("05 06 90 00");
  EXPECT_EQ(ctap1.send_apdu(0x00, 0x02, 0x08, 0x00, hex_bytes("01")), hex_bytes("05 06"));
  ASSERT_EQ(dev.sent.size(), 1u);
  EXPECT_EQ(dev.sent[0].cmd, fido_hid::CTAPHID::MSG);
  EXPECT_EQ(dev.sent[0].data, hex_bytes("00 02 08 00 00 00 01 01 00 00"));

  dev.answer = hex_bytes("6D 00");
  try {
    ctap1.send_apdu(0, 2, 8, 0);
    ADD_FAILURE() << "no ApduError";
  } catch (const ApduError& e) {
    EXPECT_EQ(e.sw(), 0x6D00);
  }

  dev.fail = true;
  try {
    ctap1.send_apdu(0, 2, 8, 0);
    ADD_FAILURE() << "no transport error";
  } catch (const ApduError&) {
    ADD_FAILURE() << "transport error classified as a status word";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device unplugged");
  }
}

}  // namespace
}  // namespace talvenor::devices
