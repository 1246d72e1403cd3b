/*
 * Drives the CTAP2 client against in-memory devices that override call(), so requests and replies
 * are checked as raw bytes with no hardware. A reply is one status byte followed by CBOR; a test
 * loads it, runs the client, then compares the recorded request, the decoded value or the
 * exception. In checked mode the reply must be loaded before the client is built, because
 * construction already sends a request. Two tests hand the same bytes to Python CBOR code for a
 * second opinion on canonical form.
 */
#include "devices/protocol/ctap2_client.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/bytes.h"
#include "devices/protocol/fido_hid.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

// Answers every call with a fixed payload and records what it was sent.
class ScriptedDevice : public CtapDevice {
 public:
  // 0x04 is the CBOR capability bit of CTAPHID; nullopt stands for a device that reports no flags.
  std::optional<std::uint8_t> flags = 0x04;
  std::string answer;
  std::uint8_t last_cmd = 0;
  std::string last_data;
  // Kept as an address so a test can check that the caller's own event was handed through.
  const CancelEvent* last_event = nullptr;
  bool had_keepalive = false;
  fido_hid::HidDescriptor desc{"scripted", 0, 0, 64, 64, {}, {}};

  std::string call(std::uint8_t cmd, std::string_view data, const CancelEvent* event, const OnKeepalive& ka,
                   const CallLimits&) override {
    last_cmd = cmd;
    last_data = std::string(data);
    last_event = event;
    // Records just whether a callback arrived; it is not invoked.
    had_keepalive = static_cast<bool>(ka);
    return answer;
  }
  void close() override {}
  const fido_hid::HidDescriptor& descriptor() const override { return desc; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return flags; }
};

// The optional is dereferenced unchecked, so the argument must be valid hex of even length.
std::string unhex(std::string_view h) { return *core::hex_decode(h); }

TEST(Ctap2Client, SendsCommandAndCanonicalBodyInOneCborMessage) {
  ScriptedDevice dev;
  dev.answer = unhex("00a10102");
  Ctap2 ctap(dev);
  core::cbor::Map body;
  // The text key goes in first on purpose: the integer key can lead on the wire only if the client
  // sorts.
  body.emplace_back("b", 1);
  body.emplace_back(2, true);
  CancelEvent event;
  const auto reply = ctap.send_cbor(0xC9, core::cbor::Value(body), &event, [](std::uint8_t) {});
  // 0x10 is the CTAPHID_CBOR transport command; the CTAP2 command 0xC9 travels as the first data
  // byte.
  EXPECT_EQ(dev.last_cmd, 0x10);
  EXPECT_EQ(core::hex_encode(dev.last_data), "c9a202f5616201");  // integer key first
  EXPECT_EQ(dev.last_event, &event);
  EXPECT_TRUE(dev.had_keepalive);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find(1)->as_int64(), 2);
}

// Status 00 alone yields no value, and 00 with CBOR yields the decoded value. Another status
// raises CtapError, even when bytes follow it, as in 31a0.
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
      const auto r = ctap.send_cbor(0x04);
      // Getting here means nothing was thrown, so a row that expects an error fails. The opposite
      // mistake is caught below, where the thrown code cannot match -1.
      EXPECT_EQ(c.error, -1) << c.answer;
      // Without a body the message is the command byte alone.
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
  // a1 announces one key/value pair that never comes, so success status does not save the reply
  // from a decode error.
  broken.answer = unhex("00a1");
  EXPECT_THROW(Ctap2(broken).send_cbor(0x04), core::cbor::DecodeError);
  // With no status byte at all there is nothing to decide on, which is an error of its own and not
  // an empty result.
  broken.answer = "";
  EXPECT_THROW(Ctap2(broken).send_cbor(0x04), std::runtime_error);
}

TEST(Ctap2Client, RefusesDevicesWithoutTheCborCapability) {
  // 0x0B is 0x08 | 0x02 | 0x01: the low bits around 0x04 are set while the CBOR bit itself is
  // clear, so a test for non-zero flags would not be enough.
  for (std::optional<std::uint8_t> flags : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0x0B}}) {
    ScriptedDevice dev;
    dev.flags = flags;
    // The braces matter: Ctap2(dev) as a statement of its own would declare a new variable named
    // dev.
    EXPECT_THROW(Ctap2{dev}, std::invalid_argument);
  }
}

// ---------------------------------------------------------------- checked mode

std::string hex(std::string_view h) { return *core::hex_decode(h); }

TEST(Ctap2Checked, KeepsTheGetInfoAnswerMadeAtConstruction) {
  ScriptedDevice dev;
  // Status 00, then {1: ["FIDO_2_0"]}.
  dev.answer = hex("00a10181684649444f5f325f30");
  Ctap2 ctap(dev, Ctap2Mode::checked);
  // 04 is getInfo, sent by the constructor before the test makes a call.
  EXPECT_EQ(dev.last_data, hex("04"));
  ASSERT_TRUE(ctap.info_value());
  EXPECT_TRUE(ctap.info_value()->find(1));
  Ctap2 plain(dev);
  EXPECT_FALSE(plain.info_value());
  // A bare error status in answer to getInfo makes the constructor itself throw, so no half-built
  // client is left.
  dev.answer = hex("2e");
  EXPECT_THROW(Ctap2(dev, Ctap2Mode::checked), CtapError);
}

// The same answers are accepted or refused as python3-fido2's strict client does.
TEST(Ctap2Checked, CanonicalCheckAgreesWithFido2Strict) {
  // Each entry is the CBOR alone; the success status is put in front when it is replayed to the
  // client below.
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
    // Hex needs two digits per byte. The last entry has nine, so it becomes a2010201: a map of two
    // pairs whose second key has no value.
    if (h.size() % 2) h.pop_back();
    bodies.push_back(hex(h));
    lines += h + "\n";
  }
  // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/ctap2-oracle-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // popen opens the pipe in one direction. It is used for reading the verdicts, so the input has
  // to reach the script through a redirected file.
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
    // Checked construction consumes a getInfo answer, so a good one is loaded first and swapped
    // for the answer under test afterwards.
    dev.answer = hex("00a10181684649444f5f325f30");
    Ctap2 ctap(dev, Ctap2Mode::checked);
    dev.answer = std::string(1, '\0') + body;
    try {
      ctap.send_cbor(0xC9, core::cbor::Value(0));
      ours += "accept\n";
    } catch (const core::cbor::DecodeError& e) {
      ours += "refuse\n";
      // For reversed keys the reason is pinned too: the bytes are well formed, and order is their
      // only fault.
      if (body == hex("a3034142024131014141")) {
        EXPECT_EQ(e.kind(), core::cbor::DecodeError::Kind::not_canonical);
      }
    }
  }
  // Compared as one string, so the script must print exactly one accept or refuse line per answer,
  // in the same order.
  EXPECT_EQ(ours, verdicts);
}

// ---------------------------------------------------------------- assertions

// Answers calls from a queue and keeps every request.
class QueuedDevice : public ScriptedDevice {
 public:
  std::vector<std::string> answers;
  std::vector<std::string> sent;
  std::string call(std::uint8_t cmd, std::string_view data, const CancelEvent* event, const OnKeepalive& ka,
                   const CallLimits& limits) override {
    // This override does not call the base one, so the last_* fields stay at their defaults; look
    // in sent instead.
    sent.emplace_back(data);
    // An exhausted queue answers with a non-zero status, so an unexpected extra request ends in a
    // CtapError and front() is never called on an empty vector.
    if (answers.empty()) return std::string(1, '\x7f');
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

// Builds a successful assertion reply. A count of 0 leaves member 5 out, as in the follow-up
// replies.
std::string assertion_answer(int count, std::string_view user_id) {
  namespace cbor = core::cbor;
  cbor::Map m;
  cbor::Map cred;
  cred.emplace_back("id", cbor::Value::bytes(std::string(user_id) + "-cred"));
  cred.emplace_back("type", "public-key");
  m.emplace_back(1, cbor::Value(cred));
  // Authenticator data is a 32-byte hash, a flags byte and a big-endian counter, 37 bytes in all.
  // Flags 05 mean user present (01) and user verified (04); the counter is 7. The explicit length
  // 5 keeps the embedded zero bytes.
  m.emplace_back(2, cbor::Value::bytes(std::string(32, 'h') + std::string("\x05\x00\x00\x00\x07", 5)));
  m.emplace_back(3, cbor::Value::bytes("sig"));
  cbor::Map user;
  user.emplace_back("id", cbor::Value::bytes(std::string(user_id)));
  m.emplace_back(4, cbor::Value(user));
  if (count) m.emplace_back(5, count);
  return std::string(1, '\0') + cbor::encode_canonical(cbor::Value(m));
}

TEST(Ctap2Assertions, RequestIsCanonicalWithEmptyListAndMapAndReadsEveryCredential) {
  QueuedDevice dev;
  // Just the first reply carries the total: 3 leads to one initial request and two follow-ups.
  dev.answers = {assertion_answer(3, "u1"), assertion_answer(0, "u2"), assertion_answer(0, "u3")};
  Ctap2 ctap(dev);
  const auto replies = ctap.get_assertions("example.invalid", std::string(32, '\x01'));
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(dev.sent.size(), 3u);
  // 0x02, {1: rpId, 2: hash, 3: [], 5: {}}
  EXPECT_EQ(core::hex_encode(dev.sent[0]), "02a4016f6578616d706c652e696e76616c6964025820" +
                                               std::string(64, '0').replace(0, 64, [] {
                                                 std::string h;
                                                 for (int i = 0; i < 32; ++i) h += "01";
                                                 return h;
                                               }()) +
                                               "0380" + "05a0");
  // 08 is getNextAssertion, which takes no body.
  EXPECT_EQ(dev.sent[1], std::string(1, '\x08'));
  EXPECT_EQ(dev.sent[2], std::string(1, '\x08'));
  EXPECT_EQ(replies[0].number_of_credentials, 3);
  EXPECT_EQ(replies[0].auth_data.counter, 7u);
  EXPECT_TRUE(replies[0].auth_data.is_user_verified());
  EXPECT_EQ(replies[2].user->find("id")->as_bytes() ? *replies[2].user->find("id")->as_bytes() : "", "u3");
  EXPECT_EQ(replies[1].signature, "sig");
}

// A device that claims more credentials than any token holds would keep the
// client asking; it fails at once so the next device is tried.
TEST(Ctap2Assertions, CredentialCountIsBoundedBeforeAnyFollowUp) {
  class Endless : public QueuedDevice {
   public:
    int first_count = 0;
    std::string call(std::uint8_t cmd, std::string_view data, const CancelEvent* event, const OnKeepalive& ka,
                     const CallLimits& limits) override {
      sent.emplace_back(data);
      // Lies above the 256 limit, so a correct client never reaches it, while a runaway one stops
      // with an error instead of hanging the test.
      if (sent.size() > 300) return std::string(1, '\x7f');  // the test's own bound
      return assertion_answer(sent.size() == 1 ? first_count : 0, "u" + std::to_string(sent.size()));
    }
  };
  const struct {
    int count;
    // The rows sit on both sides of the limit: 256 is read in full and 257 is refused. A count of
    // 0 means the member is absent, which still gives one reply.
    std::size_t replies;  // 0: refused
  } cases[] = {{0, 1}, {1, 1}, {255, 255}, {256, 256}, {257, 0}, {54764, 0}, {0x7fffffff, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Endless dev;
    dev.first_count = c.count;
    Ctap2 ctap(dev);
    if (c.replies != 0) {
      EXPECT_EQ(ctap.get_assertions("example.invalid", std::string(32, '\x01')).size(), c.replies);
      // One request per credential, the initial one included.
      EXPECT_EQ(dev.sent.size(), c.replies);
      continue;
    }
    try {
      ctap.get_assertions("example.invalid", std::string(32, '\x01'));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid CTAP2 GetAssertion response: numberOfCredentials " +
                                           std::to_string(c.count) + " is over the 256 read");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(dev.sent.size(), 1u);  // no follow-up asked
  }
}

TEST(Ctap2Assertions, ExtensionsAndOptionsGoInAndBadRepliesFail) {
  namespace cbor = core::cbor;
  QueuedDevice dev;
  dev.answers = {assertion_answer(0, "u")};
  Ctap2 ctap(dev);
  cbor::Map ext;
  ext.emplace_back("hmac", true);
  cbor::Map opts;
  opts.emplace_back("uv", true);
  cbor::Map entry;
  // Added as type then id, yet the expected bytes have id first: in canonical order the shorter
  // text key leads.
  entry.emplace_back("type", "public-key");
  entry.emplace_back("id", cbor::Value::bytes(std::string("\x00\x01", 2)));
  ctap.get_assertion("r", "h", cbor::Array{cbor::Value(entry)}, cbor::Value(ext), opts);
  EXPECT_EQ(core::hex_encode(dev.sent[0]), "02a50161720241680381a262696442000164747970656a7075626c69632d6b6579"
                                           "04a164686d6163f505a1627576f5");
  // No authData / no signature / not a map.
  for (const char* answer : {"00a10341ff", "00a1025825" "abababababababababababababababababababababababababababababababab0100000000",
                             "0080"}) {
    // A successful status with an unusable body is invalid_argument, kept apart from the CtapError
    // that a device's own status raises below.
    dev.answers = {hex(answer)};
    EXPECT_THROW(ctap.get_assertion("r", "h"), std::invalid_argument) << answer;
  }
  dev.answers = {hex("2e")};
  try {
    ctap.get_assertion("r", "h");
    ADD_FAILURE();
  } catch (const CtapError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_CREDENTIALS"), std::string::npos);
  }
}

// python3-cbor2's reading of the request bytes: command 0x02, the members
// meant (allow list and options present even when empty, extensions only when
// given), in canonical order.
TEST(Ctap2Assertions, Cbor2ReadsTheRequestsAsMeant) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  namespace cbor = core::cbor;
  auto entry = [](std::string id, std::optional<cbor::Value> transports = std::nullopt) {
    cbor::Map m;
    m.emplace_back("type", "public-key");
    m.emplace_back("id", cbor::Value::bytes(std::move(id)));
    if (transports) m.emplace_back("transports", *transports);
    return cbor::Value(m);
  };
  cbor::Map ext;
  ext.emplace_back("hmac", true);
  ext.emplace_back("credProtect", 2);
  cbor::Map opts;
  opts.emplace_back("uv", true);
  opts.emplace_back("up", false);
  // The python column is an expression the script evaluates to get the intended map. The rows
  // cover empty members, both extension and option maps, a UTF-8 name, and a 70-byte id whose
  // length no longer fits in the CBOR head byte.
  const struct {
    std::string rp_id, hash;
    cbor::Array allow;
    std::optional<cbor::Value> extensions;
    cbor::Map options;
    const char* python;
  } cases[] = {
      {"example.invalid", std::string(32, '\x01'), {}, std::nullopt, {},
       "{1: 'example.invalid', 2: b'\\x01' * 32, 3: [], 5: {}}"},
      {"r", "h", {entry(std::string("\x00\x01", 2))}, cbor::Value(ext), opts,
       "{1: 'r', 2: b'h', 3: [{'type': 'public-key', 'id': b'\\x00\\x01'}], 4: {'hmac': True, 'credProtect': 2}, "
       "5: {'uv': True, 'up': False}}"},
      {"caf\xC3\xA9.invalid", std::string(32, '\xAB'),
       {entry("a"), entry(std::string(70, 'b'), cbor::Value(cbor::Array{cbor::Value("usb"), cbor::Value("nfc")}))},
       std::nullopt, {},
       "{1: 'caf\\u00e9.invalid', 2: b'\\xab' * 32, 3: [{'type': 'public-key', 'id': b'a'}, "
       "{'type': 'public-key', 'id': b'b' * 70, 'transports': ['usb', 'nfc']}], 5: {}}"},
  };
  std::string input;
  for (const auto& c : cases) {
    QueuedDevice dev;
    dev.answers = {assertion_answer(0, "u")};
    Ctap2 ctap(dev);
    ctap.get_assertion(c.rp_id, c.hash, c.allow, c.extensions, c.options);
    ASSERT_EQ(dev.sent.size(), 1u);
    // A tab separates the request from its meaning and a newline ends the case, so neither may
    // occur inside the expression.
    input += core::hex_encode(dev.sent[0]) + "\t" + c.python + "\n";
  }
  // Python dict equality ignores order, so matching the meaning is not enough. Encoding the value
  // again canonically and comparing bytes is what proves the key order and the shortest lengths.
  const std::vector<std::string> lines = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    sent, meant = line.split("\t")
    raw = bytes.fromhex(sent)
    v = cbor2.loads(raw[1:])
    print(raw[0], v == eval(meant), cbor2.dumps(v, canonical=True) == raw[1:])
)",
                                                               input);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "2 True True") << cases[i].python;
}

// An unnamed code is shown here as UNKNOWN, whereas CtapError's message for 0xF0 stops after the
// number.
TEST(Ctap2Status, NamesReachCtap21AndDisplayForm) {
  const struct {
    std::uint8_t code;
    const char* display;
  } cases[] = {
      {0x2E, "0x2E - NO_CREDENTIALS"},     {0x3D, "0x3D - INTEGRITY_FAILURE"},
      {0x3E, "0x3E - INVALID_SUBCOMMAND"}, {0x3F, "0x3F - UV_INVALID"},
      {0x40, "0x40 - UNAUTHORIZED_PERMISSION"}, {0x41, "0x41 - UNKNOWN"},
      {0xF0, "0xF0 - UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctap_status_display(c.code), c.display);
}

}  // namespace
}  // namespace talvenor::devices
