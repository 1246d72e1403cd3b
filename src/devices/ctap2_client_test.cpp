/*
 * Runs Ctap2 against a scripted device to check request framing, status handling and the canonical
 * check without hardware. A test sets the answer, calls send_cbor, and then reads what
 * ScriptedDevice::call recorded. Checked mode already sends a request while the client is being
 * built, so a usable get-info answer must be in place before construction and the answer under
 * test goes in afterwards. The last test takes its expected verdicts from a Python script.
 */
#include "devices/ctap2_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/bytes.h"
#include "devices/fido_hid.h"

namespace talvenor::devices {
namespace {

// Answers every call with a fixed payload and records what it was sent.
class ScriptedDevice : public CtapDevice {
 public:
  std::optional<std::uint8_t> flags = 0x04;
  std::string answer;
  std::uint8_t last_cmd = 0;
  std::string last_data;
  const CancelEvent* last_event = nullptr;
  bool had_keepalive = false;
  fido_hid::HidDescriptor desc{"scripted", 0, 0, 64, 64, {}, {}};

  // Copies the data because the view need not outlive the call. The keepalive callback is not
  // invoked; only its presence is noted.
  std::string call(std::uint8_t cmd, std::string_view data, const CancelEvent* event, const OnKeepalive& ka,
                   const CallLimits&) override {
    last_cmd = cmd;
    last_data = std::string(data);
    last_event = event;
    had_keepalive = static_cast<bool>(ka);
    return answer;
  }
  void close() override {}
  const fido_hid::HidDescriptor& descriptor() const override { return desc; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return flags; }
};

// The decoded result is dereferenced unchecked, so pass well-formed hex with an even number of
// digits.
std::string unhex(std::string_view h) { return *core::hex_decode(h); }

TEST(Ctap2Client, SendsCommandAndCanonicalBodyInOneCborMessage) {
  ScriptedDevice dev;
  dev.answer = unhex("00a10102");
  Ctap2 ctap(dev);
  core::cbor::Map body;
  body.emplace_back("b", 1);
  // Added after "b" on purpose, to show that encoding sorts the keys. The expected bytes read:
  // command c9, map of two a2, key 2 with true (02 f5), then "b" with 1 (61 62 01).
  body.emplace_back(2, true);
  CancelEvent event;
  const auto reply = ctap.send_cbor(0xC9, core::cbor::Value(body), &event, [](std::uint8_t) {});
  EXPECT_EQ(dev.last_cmd, 0x10);
  EXPECT_EQ(core::hex_encode(dev.last_data), "c9a202f5616201");  // integer key first
  EXPECT_EQ(dev.last_event, &event);
  EXPECT_TRUE(dev.had_keepalive);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(1)->as_int64(), 2);
}

TEST(Ctap2Client, StatusDecidesTheResult) {
  const struct {
    const char* answer;
    int error;  // CTAP status raised, -1 none
    const char* diag;
  } cases[] = {
      {"00", -1, nullptr},
      {"0082f6f7", -1, "[null, undefined]"},
      {"0005", -1, "5"},
      {"31", 0x31, nullptr},
      {"31a0", 0x31, nullptr},
      {"f0", 0xF0, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedDevice dev;
    dev.answer = unhex(c.answer);
    Ctap2 ctap(dev);
    try {
      // Without a body the message is the command byte alone.
      const auto r = ctap.send_cbor(0x04);
      // Getting here means nothing was thrown, so a row that expects an error fails on this line;
      // the handler below catches the reverse, since -1 matches no status.
      EXPECT_EQ(c.error, -1) << c.answer;
      EXPECT_EQ(dev.last_data, std::string(1, '\x04'));
      if (c.diag) {
        ASSERT_TRUE(r) << c.answer;
        EXPECT_EQ(core::cbor::diagnostic(*r), c.diag);
      } else {
        EXPECT_FALSE(r) << c.answer;
      }
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), c.error) << c.answer;
    }
  }
  EXPECT_STREQ(CtapError(0x31).what(), "CTAP error: 0x31 - PIN_INVALID");
  EXPECT_STREQ(CtapError(0xF0).what(), "CTAP error: 0xF0");

  ScriptedDevice broken;
  // Success status, then a map header that promises one pair and ends. The empty answer further
  // down lacks even the status byte.
  broken.answer = unhex("00a1");
  EXPECT_THROW(Ctap2(broken).send_cbor(0x04), core::cbor::DecodeError);
  broken.answer = "";
  EXPECT_THROW(Ctap2(broken).send_cbor(0x04), std::runtime_error);
}

TEST(Ctap2Client, RefusesDevicesWithoutTheCborCapability) {
  // 0x0B is binary 1011, every low bit except 0x04, the CBOR capability; the empty optional is a
  // device that reports no flags.
  for (std::optional<std::uint8_t> flags : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0x0B}}) {
    ScriptedDevice dev;
    dev.flags = flags;
    // The braces matter: as a statement, Ctap2(dev) would declare a new variable named dev.
    EXPECT_THROW(Ctap2{dev}, std::invalid_argument);
  }
}

// ---------------------------------------------------------------- checked mode

std::string hex(std::string_view h) { return *core::hex_decode(h); }

TEST(Ctap2Checked, KeepsTheGetInfoAnswerMadeAtConstruction) {
  ScriptedDevice dev;
  // Status 00, then a map from 1 to a list holding the text "FIDO_2_0".
  dev.answer = hex("00a10181684649444f5f325f30");
  Ctap2 ctap(dev, Ctap2Mode::checked);
  EXPECT_EQ(dev.last_data, hex("04"));
  ASSERT_TRUE(ctap.info_value());
  EXPECT_TRUE(ctap.info_value()->find(1));
  Ctap2 plain(dev);
  EXPECT_FALSE(plain.info_value());
  dev.answer = hex("2e");
  EXPECT_THROW(Ctap2(dev, Ctap2Mode::checked), CtapError);
}

// The same answers are accepted or refused as python3-fido2's strict client does.
TEST(Ctap2Checked, CanonicalCheckAgreesWithFido2Strict) {
  const std::vector<std::string> answers = {
      "a3014141024131034142",        // canonical
      "a3034142024131014141",        // keys in reverse order
      "a318014141024131034142",      // a key in a longer form than needed
      "a301584141024131034142",      // a length in a longer form than needed
      "a2016141190e3802",            // integer key before a text key
      "a2190e380201614101",          // the two the other way round
      "a2018301020302f5",            // nested array, a boolean
      "a1015f4141ff",                // indefinite-length bytes
      "a20102010",                   // cut short (odd: fixed below)
  };
  std::string lines;
  std::vector<std::string> bodies;
  for (std::string h : answers) {
    // Trimmed before both uses so that the script and the client judge the same bytes. The result
    // a2010201 promises two pairs, but its second key has no value.
    if (h.size() % 2) h.pop_back();
    bodies.push_back(hex(h));
    lines += h + "\n";
  }
  char path[] = "/tmp/ctap2-oracle-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // A pipe opened for reading carries only the script's output, so its input comes from the
  // temporary file.
  FILE* p = popen(("/usr/bin/python3 " TALVENOR_SOURCE_DIR "/tests/fixtures/ctap2_strict_oracle.py < " +
                   std::string(path)).c_str(), "r");
  ASSERT_TRUE(p);
  std::string verdicts;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) verdicts.append(buf, n);
  pclose(p);
  unlink(path);
  std::string ours;
  for (const auto& body : bodies) {
    ScriptedDevice dev;
    dev.answer = hex("00a10181684649444f5f325f30");
    Ctap2 ctap(dev, Ctap2Mode::checked);
    // The status byte is built by count because a "\0" literal would convert to an empty string.
    dev.answer = std::string(1, '\0') + body;
    try {
      ctap.send_cbor(0xC9, core::cbor::Value(0));
      ours += "accept\n";
    } catch (const core::cbor::DecodeError& e) {
      ours += "refuse\n";
      // Reversed keys are well-formed CBOR, so the refusal must be for order and not for a parsing
      // failure.
      if (body == hex("a3034142024131014141")) {
        EXPECT_EQ(e.kind(), core::cbor::DecodeError::Kind::not_canonical);
      }
    }
  }
  // Verdicts are compared as one text, so the script must print the same words, one per line, in
  // the order of the answers.
  EXPECT_EQ(ours, verdicts);
}

}  // namespace
}  // namespace talvenor::devices
