/*
 * Calls the APDU helpers, relay filters, management rules, firmware authorisation and the
 * simulated notifier, secure element and applets directly, with no reader in between. Commands are
 * written as hex text that `h` turns into bytes, and `hx` turns answers back into text, so a
 * failed check prints readable bytes. Table tests walk rows of input and expected answer. Sequence
 * tests keep one object across their steps, so a step relies on the state left by those before it.
 * `Rig` gives the applets a clock the test sets by hand, which puts timeouts and window ends at
 * exact seconds.
 */
#include "badgelink/peers/applets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/fixtures/hex_bytes.h"

namespace talvenor::badgelink::applets {
namespace {

Bytes h(std::string_view hex) {
  const std::string s = testing::hex_bytes(hex);
  return Bytes(s.begin(), s.end());
}

// Uppercase pairs with one space between them and none at the end: 90 and 00 give "90 00", and no
// bytes give "". Expected strings in the tables must be spelled exactly so.
std::string hx(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Reply code, " | ", then the payload. With an empty payload the separator's last space remains,
// as in "81 | ".
std::string hx(const CtapReply& r) { return hx(Bytes{r.first}) + " | " + hx(r.second); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kSelect = h("00 A4 04 00 05 A0 00 00 03 08");
// Eight FF bytes as the PIN: the applets put the stored PIN in their place, while the bare element
// would treat them like any other PIN.
const Bytes kEmptyPinVerify = h("00 20 00 80 08 FF FF FF FF FF FF FF FF");
const Bytes kRightPinVerify = h("00 20 00 80 08 34 37 33 39 31 35 FF FF");  // "473915"
const Bytes kWrongPinVerify = h("00 20 00 80 08 31 32 33 34 35 36 FF FF");
const Bytes kGeneralAuth = h("00 87 07 9A 04 7C 02 81 00");

// --- APDU helpers and relay filters ---

TEST(Apdu, SwIsBigEndianAndRefusesOutOfRange) {
  EXPECT_EQ(sw(0x9000), (std::array<std::uint8_t, 2>{0x90, 0x00}));
  EXPECT_EQ(sw(0x6D00), (std::array<std::uint8_t, 2>{0x6D, 0x00}));
  EXPECT_EQ(sw(0), (std::array<std::uint8_t, 2>{0x00, 0x00}));
  EXPECT_EQ(sw(0xFFFF), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
  // Values outside 16 bits must raise: cut down to 16 bits, 0x10000 would come out as 00 00 and -1
  // as FF FF.
  EXPECT_THROW(sw(0x10000), std::overflow_error);
  EXPECT_THROW(sw(-1), std::overflow_error);
}

// A fifth byte that ends the command is not taken as a data length, so a lone 7F parses with no
// data. Once bytes follow it, 00 means the extended form and is refused, and a length beyond the
// remaining bytes is refused too. Bytes after the counted data are ignored: a length of 02 before
// five bytes yields AA BB.
TEST(Apdu, ParseTable) {
  const struct {
    const char* apdu;
    const char* error;  // nullptr: parses
    const char* header;
    const char* data;
  } rows[] = {
      {"", "APDU shorter than its header", "", ""},
      {"00 A4 04", "APDU shorter than its header", "", ""},
      {"00 A4 04 00", nullptr, "00 A4 04 00", ""},
      {"00 A4 04 00 7F", nullptr, "00 A4 04 00", ""},
      {"00 A4 04 00 00", nullptr, "00 A4 04 00", ""},
      {"00 A4 04 00 00 01", "extended-length APDUs are not supported", "", ""},
      {"00 A4 04 00 05 01 02 03 04", "APDU Lc larger than its data", "", ""},
      {"00 A4 04 00 02 AA BB", nullptr, "00 A4 04 00", "AA BB"},
      {"80 CA 12 34 02 AA BB CC DD EE", nullptr, "80 CA 12 34", "AA BB"},
      {"00 A4 04 00 01 AA", nullptr, "00 A4 04 00", "AA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.apdu);
    // Kept in a named variable because the parsed `data` points into it; a temporary would be gone
    // before the checks below read it.
    const Bytes in = h(row.apdu);
    if (row.error) {
      // Caught by hand instead of with EXPECT_THROW, since the message has to match and not just
      // the type.
      try {
        parse_apdu(in);
        ADD_FAILURE() << "parsed";
      } catch (const ApduError& e) {
        EXPECT_STREQ(e.what(), row.error);
      }
      continue;
    }
    const Apdu a = parse_apdu(in);
    EXPECT_EQ(hx(Bytes{a.cla, a.ins, a.p1, a.p2}), row.header);
    EXPECT_EQ(hx(Bytes(a.data.begin(), a.data.end())), row.data);
    // The data views the caller's bytes, no copy.
    if (!a.data.empty()) {
      EXPECT_EQ(a.data.data(), in.data() + 5);
    }
  }
}

// Callers that catch only std::invalid_argument must go on seeing parse failures.
TEST(Apdu, ApduErrorIsAnInvalidArgument) {
  EXPECT_THROW(parse_apdu(h("00")), std::invalid_argument);
}

// The rows pin down which refusal wins. A malformed command answers 67 00 whatever its
// instruction, a foreign class answers 6D 00 even on a SELECT with a good identifier, and 6A 82 is
// left for a SELECT with the wrong P1 or identifier. The identifier may be longer than the five
// bytes A0 00 00 03 08 but must begin with them, so four bytes fail and eleven pass.
TEST(RelayFilter, CheckApduTable) {
  const struct {
    const char* apdu;
    std::optional<std::uint16_t> answer;
  } rows[] = {
      {"00 A4 04", SW_WRONG_LENGTH},
      {"00 A4 04 00 00 01", SW_WRONG_LENGTH},
      {"00 20 00 80 05 01 02", SW_WRONG_LENGTH},
      {"00 A4 04 00 0B A0 00 00 03 08 00 00 10 00 01 00", std::nullopt},
      {"00 A4 04 00 05 A0 00 00 03 08", std::nullopt},
      {"00 A4 00 00 05 A0 00 00 03 08", SW_FILE_NOT_FOUND},
      {"00 A4 04 00 04 A0 00 00 03", SW_FILE_NOT_FOUND},
      {"00 A4 04 00", SW_FILE_NOT_FOUND},
      {"00 A4 04 00 05 A0 00 00 03 09", SW_FILE_NOT_FOUND},
      {"80 A4 04 00 05 A0 00 00 03 08", SW_INS_NOT_SUPPORTED},
      {"84 20 00 80 00", SW_INS_NOT_SUPPORTED},
      {"00 B0 00 00 00", SW_INS_NOT_SUPPORTED},
      {"10 DB 3F FF 02 53 00", std::nullopt},
      {"00 20 00 80", std::nullopt},
      {"00 87 07 9A 02 7C 00", std::nullopt},
      {"00 CA 7F 68 00", std::nullopt},
      {"00 CB 3F FF 05 5C 03 5F C1 05", std::nullopt},
      {"00 C0 00 00 00", std::nullopt},
      {"00 47 00 9A", std::nullopt},
      {"00 24 00 80", std::nullopt},
      {"00 2C 00 80", std::nullopt},
      {"00 21 00 80", SW_INS_NOT_SUPPORTED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.apdu);
    EXPECT_EQ(check_apdu(h(row.apdu)), row.answer);
  }
}

// Two kinds of refusal are told apart: "BF | 01" for a command that is not relayed or a message
// without content, and an "83 | ..." reply for a message whose content is refused. 0x183 shares
// its low byte with 0x83 and is still refused, so the command must not be cut to a byte before it
// is compared.
TEST(RelayFilter, CheckCtapTable) {
  const struct {
    std::int64_t cmd;
    const char* payload;
    const char* answer;  // nullptr: passes
  } rows[] = {
      {0x82, "", "BF | 01"},
      {0xBF, "04", "BF | 01"},
      {0x00, "", "BF | 01"},
      {-1, "", "BF | 01"},
      {0x183, "04", "BF | 01"},
      {0x81, "", nullptr},
      {0x81, "01 02", nullptr},
      {0xBE, "", nullptr},
      {0x83, "", "BF | 01"},
      {0x83, "00", "83 | 6D 00"},
      {0x83, "00 01 00 00", nullptr},
      {0x83, "00 02", nullptr},
      {0x83, "00 03", nullptr},
      {0x83, "00 04 00 00", "83 | 6D 00"},
      {0x83, "04", nullptr},
      {0x83, "41 A0", nullptr},
      {0x83, "0D", nullptr},
      {0x83, "03", "83 | 01"},
      {0x83, "05", "83 | 01"},
      {0x83, "C9", "83 | 01"},
      {0x83, "42", "83 | 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.cmd) + " " + row.payload);
    const auto answer = check_ctap(row.cmd, h(row.payload));
    if (!row.answer) {
      EXPECT_FALSE(answer.has_value());
    } else {
      // ASSERT, not EXPECT: the next line dereferences the optional.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(hx(*answer), row.answer);
    }
  }
}

// --- Management rules ---

TEST(ManagementRule, FullTable) {
  constexpr auto OB = Scope::OBSERVE;
  constexpr auto OP = Scope::OPS;
  // An empty scope means that no rule grants the operation. For "ext" 0xCA only the listed p1
  // values 1 to 3 have a scope, while for "vendor" 0xCA each value up to 1, even -5, is OBSERVE
  // and the higher ones are OPS. 0x1C2 guards against matching on the low byte alone, and "EXT"
  // and "ext " against loose matching of the kind.
  const struct {
    const char* kind;
    std::int64_t op;
    std::int64_t p1;
    std::optional<Scope> scope;
  } rows[] = {
      {"ext", 0xC2, 0, OB},        {"ext", 0xC2, 200, OB},      {"ext", 0xC1, 0, OP},
      {"ext", 0xC1, 1, {}},        {"ext", 0xC1, -1, {}},       {"ext", 0xCC, 0, OP},
      {"ext", 0xCC, 9, OP},        {"ext", 0xCA, 1, OB},        {"ext", 0xCA, 2, OB},
      {"ext", 0xCA, 3, OP},        {"ext", 0xCA, 0, {}},        {"ext", 0xCA, 4, {}},
      {"ext", 0xF1, 7, {}},        {"ext", 0xB2, 0, {}},        {"ext", 0xA1, 0, {}},
      {"ext", 0xA2, 0, {}},        {"ext", 0xE3, 0, {}},        {"ext", 0xE8, 0, {}},
      {"ext", 0xEA, 0, {}},        {"ext", 0x1C2, 0, {}},       {"vendor", 0xC9, 0, OB},
      {"vendor", 0xC9, 99, OB},    {"vendor", 0xCA, 0, OB},     {"vendor", 0xCA, 1, OB},
      {"vendor", 0xCA, -5, OB},    {"vendor", 0xCA, 2, OP},     {"vendor", 0xCA, 3, OP},
      {"vendor", 0xCA, 250, OP},   {"vendor", 0xC7, 0, {}},     {"vendor", 0xC8, 0, {}},
      {"vendor", 0xCB, 1, {}},     {"vendor", 0xC2, 0, {}},     {"EXT", 0xC2, 0, {}},
      {"Vendor", 0xC9, 0, {}},     {"ext ", 0xC2, 0, {}},       {"", 0xC2, 0, {}},
      {"hid", 0xC9, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(row.op) + " " + std::to_string(row.p1));
    EXPECT_EQ(management_rule(row.kind, row.op, row.p1), row.scope);
  }
  // p1 defaults to 0.
  EXPECT_EQ(management_rule("ext", EXT_STORE_SETTINGS), Scope::OPS);
}

// Here an empty answer means the operation may go in plain, the reverse of the scope table, where
// empty means no permission. The kinds "other" and "" show the difference: they pass here, while
// an unknown kind gets no scope there.
TEST(ManagementRule, PlainTable) {
  const std::optional<std::uint16_t> pass;
  const std::optional<std::uint16_t> refused = SW_SECURITY_NOT_SATISFIED;
  const struct {
    const char* kind;
    std::int64_t op;
    std::int64_t p1;
    std::optional<std::uint16_t> answer;
  } rows[] = {
      {"vendor", 0xC7, 0, pass},    {"vendor", 0xC9, 42, pass},   {"vendor", 0xCB, 1, pass},
      {"vendor", 0xCB, 6, pass},    {"vendor", 0xCB, 0, refused}, {"vendor", 0xCB, 7, refused},
      {"vendor", 0xCA, 1, pass},    {"vendor", 0xCA, 2, pass},    {"vendor", 0xCA, 3, refused},
      {"vendor", 0xCA, 0, refused}, {"vendor", 0xC8, 0, refused}, {"vendor", 0xCC, 0, refused},
      {"ext", 0xF1, 1, pass},       {"ext", 0xF1, 4, pass},       {"ext", 0xF1, 6, pass},
      {"ext", 0xF1, 7, refused},    {"ext", 0xF1, 0, refused},    {"ext", 0xA1, 9, pass},
      {"ext", 0xA2, 0, pass},       {"ext", 0xCC, 3, pass},       {"other", 0xCC, 0, pass},
      {"", 0xCC, 0, pass},          {"ext", 0xCA, 1, pass},       {"ext", 0xCA, 2, pass},
      {"ext", 0xCA, 3, refused},    {"ext", 0xE3, 0, pass},       {"ext", 0xEA, 5, pass},
      {"ext", 0xE7, 0, pass},       {"ext", 0xE8, 0, refused},    {"ext", 0xE2, 0, refused},
      {"ext", 0xEB, 0, refused},    {"ext", 0xC2, 0, refused},    {"ext", 0xB2, 0, refused},
      {"ext", 0xC9, 0, refused},    {"ext", 0xC1, 0, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(row.op) + " " + std::to_string(row.p1));
    EXPECT_EQ(plain_management(row.kind, row.op, row.p1), row.answer);
  }
}

// The accepted bodies start with 01 and then hold one or more whole entries: 00 with five bytes,
// or 14 with nine. The refused ones break that shape through a missing entry, an entry cut short,
// another first byte or another tag. A good entry in front does not excuse a bad tail, as the last
// two rows show.
TEST(ManagementRule, TimeOnlySettingsBodies) {
  const struct {
    const char* body;
    bool time_only;
  } rows[] = {
      {"01 00 11 22 33 44 55", true},
      {"01 14 01 02 03 04 05 06 07 08 09", true},
      {"01 14 01 02 03 04 05 06 07 08 09 00 11 22 33 44 55", true},
      {"01 00 11 22 33 44 55 00 11 22 33 44 55", true},
      {"", false},
      {"01", false},
      {"01 00 11 22 33 44", false},
      {"02 00 11 22 33 44 55", false},
      {"01 01 11 22 33 44 55", false},
      {"01 00 11 22 33 44 55 14 01", false},
      {"01 00 11 22 33 44 55 7E", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const Bytes body = h(row.body);
    EXPECT_EQ(_time_only(body), row.time_only);
    const auto expect = row.time_only ? std::nullopt : std::optional<std::uint16_t>(SW_SECURITY_NOT_SATISFIED);
    EXPECT_EQ(plain_management("ext", EXT_STORE_SETTINGS, 0, body), expect);
    // The same body under P1 1 is never a time-only write.
    EXPECT_EQ(plain_management("ext", EXT_STORE_SETTINGS, 1, body), SW_SECURITY_NOT_SATISFIED);
  }
}

// --- Firmware authorisation ---

Bytes auth_data(std::uint32_t lifetime, std::uint8_t fill = 0x11) {
  Bytes d(32, fill);
  // Writes the lifetime big-endian, top byte first: 86400 is 0x00015180 and becomes 00 01 51 80.
  for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<std::uint8_t>(lifetime >> shift));
  return d;
}

// Before its own request, each row stores an authorisation with digest 22... at 1000 for 100
// seconds. The result then shows whether the request replaced it or left it untouched. 86400 and
// 86401 sit on either side of the longest lifetime.
TEST(FirmwareAuthorization, AuthorizeTable) {
  const struct {
    bool claimed;
    Bytes data;
    std::uint16_t answer;
  } rows[] = {
      {false, auth_data(60), SW_CONDITIONS_NOT_SATISFIED},
      {true, Bytes(35, 0), SW_WRONG_LENGTH},
      {true, cat(auth_data(60), Bytes{0}), SW_WRONG_LENGTH},
      {true, {}, SW_WRONG_LENGTH},
      {true, auth_data(0), SW_WRONG_DATA},
      {true, auth_data(86401), SW_WRONG_DATA},
      {true, auth_data(0xFFFFFFFF), SW_WRONG_DATA},
      {true, auth_data(86400), 0},
      {true, auth_data(1), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(hx(row.data));
    FirmwareAuthorization fw;
    ASSERT_EQ(fw.authorize(true, auth_data(100, 0x22), 1000), 0);
    EXPECT_EQ(fw.authorize(row.claimed, row.data, 5000), row.answer);
    if (row.answer == 0) {
      EXPECT_EQ(fw.sha256, Bytes(32, 0x11));
      // Rebuilds the lifetime from the row's bytes. Byte 32 is left out because an accepted
      // lifetime fits in 24 bits: for 86400 the next line adds 65536 to 20864, so `until` is
      // 91400.
      const std::int64_t lifetime = (row.data[34] << 8) | row.data[35];
      EXPECT_EQ(fw.until, 5000 + (std::int64_t{row.data[33]} << 16) + lifetime);
    } else {
      // A refusal keeps what was held.
      EXPECT_EQ(fw.sha256, Bytes(32, 0x22));
      EXPECT_EQ(fw.until, 1100);
    }
  }
}

TEST(FirmwareAuthorization, ArmedUntilLifetimeRunsOut) {
  FirmwareAuthorization fw;
  EXPECT_FALSE(fw.armed(0));
  ASSERT_EQ(fw.authorize(true, auth_data(60), 1000), 0);
  EXPECT_TRUE(fw.armed(1000));
  EXPECT_TRUE(fw.armed(1059));
  // 1000 + 60 is the first second at which the authorisation no longer counts.
  EXPECT_FALSE(fw.armed(1060));
  fw.clear();
  EXPECT_FALSE(fw.sha256.has_value());
  EXPECT_EQ(fw.until, 0);
  EXPECT_FALSE(fw.armed(1000));
}

TEST(FirmwareAuthorization, UntilIsHeldAtTheTopOfTheRange) {
  FirmwareAuthorization fw;
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  ASSERT_EQ(fw.authorize(true, auth_data(86400), top - 5), 0);
  EXPECT_EQ(fw.until, top);
  // The end second itself is not armed, so top - 1 is the last time that can pass.
  EXPECT_TRUE(fw.armed(top - 1));
}

TEST(FirmwareAuthorization, GateTable) {
  const Bytes digest(32, 0x11);
  const Bytes other(32, 0x12);
  enum class Auth { NONE, RUNNING, EXPIRED };
  // `still_held` tells whether the digest remains after the call. Expiry alone does not erase it;
  // the gate just stops accepting it. An apply on an unlocked device passes even with a foreign
  // digest and does not use the authorisation up. Among the locked rows, only the matching apply
  // empties it.
  const struct {
    bool locked;
    Auth auth;
    std::int64_t subcmd;
    std::optional<Bytes> staged;
    std::uint16_t answer;
    bool still_held;
  } rows[] = {
      {false, Auth::NONE, FW_WRITE, {}, 0, false},
      {false, Auth::NONE, FW_APPLY, {}, 0, false},
      {false, Auth::RUNNING, FW_APPLY, other, 0, true},
      {true, Auth::NONE, FW_STATUS, {}, 0, false},
      {true, Auth::NONE, FW_AUTHORIZE, {}, 0, false},
      {true, Auth::NONE, 0, {}, 0, false},
      {true, Auth::NONE, 8, {}, 0, false},
      {true, Auth::NONE, -1, {}, 0, false},
      {true, Auth::NONE, FW_WRITE, {}, SW_SECURITY_NOT_SATISFIED, false},
      {true, Auth::EXPIRED, FW_INIT, {}, SW_SECURITY_NOT_SATISFIED, true},
      {true, Auth::RUNNING, FW_INIT, {}, 0, true},
      {true, Auth::RUNNING, FW_WRITE, {}, 0, true},
      {true, Auth::RUNNING, FW_FINALIZE, {}, 0, true},
      {true, Auth::RUNNING, FW_ABORT, {}, 0, true},
      {true, Auth::RUNNING, FW_APPLY, {}, SW_SECURITY_NOT_SATISFIED, true},
      {true, Auth::RUNNING, FW_APPLY, other, SW_SECURITY_NOT_SATISFIED, true},
      {true, Auth::RUNNING, FW_APPLY, Bytes(31, 0x11), SW_SECURITY_NOT_SATISFIED, true},
      {true, Auth::RUNNING, FW_APPLY, digest, 0, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    FirmwareAuthorization fw;
    if (row.auth != Auth::NONE) {
      ASSERT_EQ(fw.authorize(true, auth_data(60), 1000), 0);
    }
    // The authorisation runs from 1000 to 1060, so 1030 lies inside it and 1060 is the first
    // second past it.
    const std::int64_t now = row.auth == Auth::EXPIRED ? 1060 : 1030;
    // A view of the row's bytes, which live as long as the table; it stays empty when the row has
    // nothing staged.
    std::optional<ByteView> staged;
    if (row.staged) staged = ByteView(*row.staged);
    EXPECT_EQ(fw.gate(row.locked, row.subcmd, staged, now), row.answer);
    EXPECT_EQ(fw.sha256.has_value(), row.still_held);
  }
}

TEST(FirmwareAuthorization, ApplyUsesTheAuthorisationUp) {
  FirmwareAuthorization fw;
  const Bytes digest(32, 0x11);
  ASSERT_EQ(fw.authorize(true, auth_data(60), 1000), 0);
  EXPECT_EQ(fw.gate(true, FW_APPLY, ByteView(digest), 1001), 0);
  EXPECT_EQ(fw.until, 0);
  // Still within the sixty seconds, so the refusal comes from the first apply having cleared the
  // authorisation, not from expiry.
  EXPECT_EQ(fw.gate(true, FW_APPLY, ByteView(digest), 1002), SW_SECURITY_NOT_SATISFIED);
}

// --- Notifier ---

TEST(SimulatedNotifier, RecordsOrRefusesAsFailSays) {
  SimulatedNotifier failing(true);
  EXPECT_FALSE(failing.find(10, 1));
  EXPECT_FALSE(failing.show_message(1, 0, h("68 69")));
  EXPECT_TRUE(failing.finds.empty());
  EXPECT_TRUE(failing.messages.empty());
  failing.fail = false;
  EXPECT_TRUE(failing.find(10, 1));
  EXPECT_TRUE(failing.find(-3, 7));
  Bytes text = h("68 69");
  EXPECT_TRUE(failing.show_message(5, 2, text));
  text[0] = 0;  // stored as a copy
  EXPECT_EQ(failing.finds, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 1}, {-3, 7}}));
  EXPECT_EQ(failing.messages, (std::vector<SimulatedNotifier::Message>{{5, 2, h("68 69")}}));

  // Calls through the base interface, which is how a holder of NotifyHandlers reaches it.
  NotifyHandlers& handlers = failing;
  EXPECT_TRUE(handlers.find(1, 1));
}

TEST(SimulatedNotifier, FailMayBeSetFromAnotherThread) {
  SimulatedNotifier notifier;
  // This thread touches only the atomic flag. `finds` belongs to the main thread until the join;
  // calling `find` from both threads would race on the vector.
  std::thread toggler([&] {
    for (int i = 0; i < 2000; ++i) notifier.fail = (i % 2) == 0;
  });
  int taken = 0;
  for (int i = 0; i < 2000; ++i) taken += notifier.find(i, 0) ? 1 : 0;
  toggler.join();
  // How many calls get through depends on timing, so no fixed number is expected. What must hold
  // is that each call returning true left one entry and each refused call left none.
  EXPECT_EQ(static_cast<std::size_t>(taken), notifier.finds.size());
}

// --- Secure element ---

TEST(SimSecureElement, EmptyPinIsExactlyEightFfBytes) {
  EXPECT_TRUE(_is_empty_pin(Bytes(8, 0xFF)));
  EXPECT_FALSE(_is_empty_pin(Bytes(7, 0xFF)));
  EXPECT_FALSE(_is_empty_pin(Bytes(9, 0xFF)));
  EXPECT_FALSE(_is_empty_pin(h("FF FF FF FF FF FF FF FE")));
  EXPECT_FALSE(_is_empty_pin({}));
}

// A sequence of (command, answer) steps on one element.
void run(SimSecureElement& se, std::initializer_list<std::pair<Bytes, const char*>> steps) {
  // The steps share one element, so their order is part of the test: a step sees the selection,
  // verification and tries left by those before it. A malformed command would raise out of this
  // helper and fail the test, so it has no place in a list.
  int i = 0;
  for (const auto& [command, answer] : steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + ": " + hx(command));
    EXPECT_EQ(hx(se.apdu(command)), answer);
  }
}

// Already padded to eight bytes, because SimSecureElement compares its reference PIN as given; the
// padding happens in SimulatedApplets.
const Bytes kPin = h("31 32 33 34 FF FF FF FF");
const Bytes kSePin = h("00 20 00 80 08 31 32 33 34 FF FF FF FF");
const Bytes kSeWrong = h("00 20 00 80 08 31 32 33 35 FF FF FF FF");
// VERIFY with no data asks for the state and costs no try: 90 00 when verified, else 63 Cx.
const Bytes kStatus = h("00 20 00 80");
const Bytes kGetData = h("00 CB 3F FF 05 5C 03 5F C1 05");

TEST(SimSecureElement, Sequences) {
  {
    SCOPED_TRACE("nothing before SELECT");
    // The early PIN is turned away before it is compared, so the closing status query still counts
    // three tries. The SELECT with identifier 12 34 works because the element itself does not
    // check identifiers.
    SimSecureElement se(kPin);
    run(se, {{kSePin, "69 85"}, {kGetData, "69 85"}, {kGeneralAuth, "69 85"},
             {h("00 A4 04 00 02 12 34"), "61 05 4F 03 00 01 00 90 00"}, {kStatus, "63 C3"}});
  }
  {
    SCOPED_TRACE("three wrong PINs block it for good");
    // Three tries fall to zero, and after that the right PIN gets 69 83. The status query goes on
    // answering 63 C0, since it is handled before the blocked check. Neither a power cycle nor a
    // new SELECT brings tries back.
    SimSecureElement se(kPin);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kSeWrong, "63 C2"}, {kSeWrong, "63 C1"},
             {kSeWrong, "63 C0"}, {kSePin, "69 83"}, {kStatus, "63 C0"}});
    se.power_cycle();
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kSePin, "69 83"}});
    EXPECT_EQ(se.tries, 0);
  }
  {
    SCOPED_TRACE("right PIN refills; power cycle unverifies");
    // Two wrong PINs leave one try and the right one sets the count back to three. After the power
    // cycle the count is still full but the verification is gone, so the status reads 63 C3 and
    // the key operation answers 69 82.
    SimSecureElement se(kPin);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kSeWrong, "63 C2"}, {kSeWrong, "63 C1"},
             {kSePin, "90 00"}, {kStatus, "90 00"}, {kGeneralAuth, "7C 04 82 02 AB CD 90 00"},
             {kGetData, "53 04 73 69 6D 63 90 00"}});
    EXPECT_EQ(se.tries, 3);
    se.power_cycle();
    EXPECT_FALSE(se.selected);
    EXPECT_FALSE(se.verified);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kStatus, "63 C3"}, {kGeneralAuth, "69 82"}});
  }
  {
    SCOPED_TRACE("a wrong PIN withdraws an earlier verification");
    // The key operation is refused straight after the wrong PIN although the right one came
    // earlier. The last rows show that a VERIFY with another P2 and an unknown instruction both
    // get 6D 00, and that reading data needs a selection but no PIN.
    SimSecureElement se(kPin);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kSePin, "90 00"}, {kSeWrong, "63 C2"},
             {kGeneralAuth, "69 82"}, {h("00 20 00 81 08 31 32 33 34 FF FF FF FF"), "6D 00"},
             {h("00 B0 00 00 00"), "6D 00"}, {h("00 CA 00 00"), "53 04 73 69 6D 63 90 00"}});
  }
  {
    SCOPED_TRACE("a PIN of another length never matches");
    // The four bytes equal the start of the reference PIN, but the lengths differ, so it counts as
    // a wrong PIN and costs a try.
    SimSecureElement se(kPin);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {h("00 20 00 80 04 31 32 33 34"), "63 C2"}});
  }
}

TEST(SimSecureElement, MalformedCommandRaises) {
  SimSecureElement se(kPin);
  EXPECT_THROW(se.apdu(h("00 A4 04")), ApduError);
  EXPECT_THROW(se.apdu(h("00 A4 04 00 00 01")), ApduError);
  // Parsing comes before any state change, so a broken SELECT must not select.
  EXPECT_FALSE(se.selected);
}

// Mend: the tries-left nibble holds at most 15; higher counts must not spill
// into the rest of the status word.
TEST(SimSecureElement, TriesAboveFifteenStayInTheCounterNibble) {
  // With a limit of 16 the status shows F, and after one wrong PIN 15 remain, which is F again.
  // With 15 the drop to 14 shows as E.
  const struct {
    std::int64_t max_tries;
    const char* status;
    const char* after_wrong;
  } rows[] = {
      {3, "63 C3", "63 C2"},   {15, "63 CF", "63 CE"},   {16, "63 CF", "63 CF"},
      {17, "63 CF", "63 CF"},  {256, "63 CF", "63 CF"},  {1, "63 C1", "63 C0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.max_tries);
    SimSecureElement se(kPin, row.max_tries);
    run(se, {{kSelect, "61 05 4F 03 00 01 00 90 00"}, {kStatus, row.status}, {kSeWrong, row.after_wrong}});
    // Only the shown nibble is capped; the count behind it runs on the limit as given.
    EXPECT_EQ(se.tries, row.max_tries - 1);  // counted as given
  }
}

// --- Simulated applets ---

struct Rig {
  // Declared before `applets` so that it is set before the clock can be asked. The clock holds a
  // pointer to this Rig, so a Rig must not be copied or moved: the new applets would go on reading
  // the old object's time.
  std::int64_t now = 1000;
  SimulatedApplets applets;
  explicit Rig(SimulatedApplets::Options options = {}) : applets("473915", with_clock(std::move(options))) {}

  // Replaces whatever clock the options carried; the other options pass through unchanged.
  SimulatedApplets::Options with_clock(SimulatedApplets::Options options) {
    options.clock = [this] { return now; };
    return options;
  }
  std::string apdu(const Bytes& command) { return hx(applets.on_apdu(command)); }
};

TEST(SimulatedApplets, ConstructionDefaultsAndRefusals) {
  SimulatedApplets a;
  EXPECT_EQ(a.se.pin, h("34 37 33 39 31 35 FF FF"));
  EXPECT_EQ(a.se.max_tries, 3);
  EXPECT_EQ(a._uv_timeout, 30);
  EXPECT_TRUE(a.session_bound_pin);
  EXPECT_EQ(a.crash_record, Bytes{0x00});
  EXPECT_EQ(a.piv_unlocked_until, 0);
  // The default clock is the wall clock in whole seconds.
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other, so a few seconds of difference are allowed.
  EXPECT_LE(std::abs(a._clock() - wall), 5);

  EXPECT_EQ(SimulatedApplets("12345678").se.pin, h("31 32 33 34 35 36 37 38"));
  // An empty PIN pads to the same eight FF bytes that stand for "use the stored PIN".
  EXPECT_EQ(SimulatedApplets("").se.pin, Bytes(8, 0xFF));
  EXPECT_THROW(SimulatedApplets("123456789"), std::invalid_argument);
  // C3 and A9 are both above 7F. The PIN is short enough, so it is the character check that
  // raises.
  EXPECT_THROW(SimulatedApplets("12\xC3\xA9"), std::invalid_argument);

  // Timeouts under ten seconds, zero and negative ones included, are raised to ten.
  for (const auto& [given, lifetime] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 10}, {5, 10}, {-7, 10}, {10, 10}, {45, 45}}) {
    EXPECT_EQ(SimulatedApplets("1", {.uv_timeout = given})._uv_timeout, lifetime) << given;
  }
  // The management role is found by dynamic_cast, as the badge does.
  RelayHandlers* relay = &a;
  EXPECT_NE(dynamic_cast<ManagementHandlers*>(relay), nullptr);
}

// Follows one set of applets along a clock moved by hand. The verification is made at 100 with the
// default timeout of 30, so it counts up to and including 130. The unlock window is separate: it
// is counted from a successful PIN, not from the user verification.
TEST(SimulatedApplets, UserVerificationAndUnlockWindowTimeline) {
  Rig r;
  auto& a = r.applets;
  r.now = 100;
  EXPECT_FALSE(a.uv_cached());
  // No verification yet: refused before the element is asked.
  EXPECT_EQ(r.apdu(kEmptyPinVerify), "69 82");
  EXPECT_TRUE(a.needs_user_verification);
  EXPECT_EQ(a.se.tries, 3);
  EXPECT_FALSE(a.se.selected);

  a.user_verify();
  EXPECT_FALSE(a.needs_user_verification);
  // Fresh but not selected: the element refuses, no window.
  EXPECT_EQ(r.apdu(kEmptyPinVerify), "69 85");
  EXPECT_EQ(a.piv_unlocked_until, 0);

  EXPECT_EQ(r.apdu(kSelect), "61 05 4F 03 00 01 00 90 00");
  r.now = 130;
  EXPECT_TRUE(a.uv_cached());
  // Bytes after the empty PIN are dropped in the substitution.
  EXPECT_EQ(r.apdu(cat(kEmptyPinVerify, h("00 99"))), "90 00");
  EXPECT_TRUE(a.se.verified);
  EXPECT_EQ(a.piv_unlocked_until, 130 + SimulatedApplets::UNLOCK_TIME);
  // The verification is not used up.
  EXPECT_EQ(r.apdu(kEmptyPinVerify), "90 00");

  r.now = 131;
  EXPECT_FALSE(a.uv_cached());
  EXPECT_EQ(r.apdu(kEmptyPinVerify), "69 82");
  EXPECT_TRUE(a.needs_user_verification);
  r.now = 50;  // a clock gone back counts as fresh
  EXPECT_TRUE(a.uv_cached());

  // A status query answers 90 00 but never moves the window.
  r.now = 200;
  // The element is still verified from 130: the empty PIN refused at 131 was stopped before it got
  // there.
  EXPECT_EQ(r.apdu(kStatus), "90 00");
  EXPECT_EQ(a.piv_unlocked_until, 130 + SimulatedApplets::UNLOCK_TIME);

  // A wrong PIN leaves the window; the right one moves it on.
  EXPECT_EQ(r.apdu(kWrongPinVerify), "63 C2");
  EXPECT_EQ(a.piv_unlocked_until, 130 + SimulatedApplets::UNLOCK_TIME);
  // A real PIN needs no user verification, so it works although the one made at 100 has run out.
  // It also gives back the try just lost.
  EXPECT_EQ(r.apdu(kRightPinVerify), "90 00");
  const std::int64_t until = 200 + SimulatedApplets::UNLOCK_TIME;
  EXPECT_EQ(a.piv_unlocked_until, until);

  // While the window runs the element wakes selected and verified.
  r.now = until - 1;
  a.se_wake_reset();
  EXPECT_EQ(r.apdu(kGeneralAuth), "7C 04 82 02 AB CD 90 00");
  r.now = until;
  a.se_wake_reset();
  EXPECT_FALSE(a.se.selected);
  // The refusal is 69 85 because the element woke unselected; even the right PIN must follow a
  // SELECT.
  EXPECT_EQ(r.apdu(kRightPinVerify), "69 85");
}

TEST(SimulatedApplets, VerifyWithAnotherP2GoesToTheElementUntouched) {
  Rig r;
  r.apdu(kSelect);
  // Eight FF bytes count as the empty PIN only under P2 80. Here they reach the element as sent,
  // so no user verification is asked for.
  EXPECT_EQ(r.apdu(h("00 20 00 81 08 FF FF FF FF FF FF FF FF")), "6D 00");
  EXPECT_FALSE(r.applets.needs_user_verification);
  EXPECT_EQ(r.apdu(kGetData), "53 04 73 69 6D 63 90 00");
  EXPECT_THROW(r.applets.on_apdu(h("00 20 00")), ApduError);
}

// Runs the same steps with and without a session-bound PIN. Settings, crash record, firmware
// authorisation and the tries count must survive either way; only the session state differs.
TEST(SimulatedApplets, ResetDropsSessionStateOnlyWhenThePinIsSessionBound) {
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound);
    Rig r({.session_bound_pin = bound});
    auto& a = r.applets;
    a.user_verify();
    r.apdu(kSelect);
    ASSERT_EQ(r.apdu(kWrongPinVerify), "63 C2");
    ASSERT_EQ(r.apdu(kEmptyPinVerify), "90 00");
    a.settings = h("01 02");
    a.crash_record = h("01 74");
    ASSERT_EQ(a.fw_auth.authorize(true, auth_data(60), r.now), 0);
    // The successful VERIFY above had refilled the count to 3, so 2 is set by hand: a reset that
    // refilled the tries would then show.
    a.se.tries = 2;  // a later wrong PIN's trace, kept by reset
    const std::int64_t until = a.piv_unlocked_until;

    a.reset();
    EXPECT_EQ(a.settings, h("01 02"));
    EXPECT_EQ(a.crash_record, h("01 74"));
    EXPECT_TRUE(a.fw_auth.armed(r.now));
    EXPECT_EQ(a.se.tries, 2);
    if (bound) {
      EXPECT_EQ(a.piv_unlocked_until, 0);
      EXPECT_FALSE(a._uv_at.has_value());
      EXPECT_FALSE(a.se.selected);
      a.se_wake_reset();
      EXPECT_FALSE(a.se.selected);
      // 69 82 shows that the user verification is gone. Had it survived, the command would have
      // reached the unselected element and come back as 69 85.
      EXPECT_EQ(r.apdu(kEmptyPinVerify), "69 82");
    } else {
      EXPECT_EQ(a.piv_unlocked_until, until);
      EXPECT_TRUE(a.se.verified);
      EXPECT_EQ(r.apdu(kEmptyPinVerify), "90 00");
    }
  }
}

TEST(SimulatedApplets, OnCtapTable) {
  SimulatedApplets a;
  const std::string info = "83 | 00 " + hx(Bytes{'s', 'i', 'm', 'u', 'l', 'a', 't', 'e', 'd', '-', 'g', 'e', 't',
                                                   'I', 'n', 'f', 'o'});
  // 0xBE with no payload gets through `check_ctap` but is not served here, so passing the filter
  // does not promise an answer of substance. Bytes after the leading 04 make no difference to the
  // reply.
  const struct {
    std::int64_t cmd;
    const char* payload;
    std::string answer;
  } rows[] = {
      {0x81, "", "81 | "},          {0x81, "01 02 03", "81 | 01 02 03"}, {0x83, "04 A1 01", info},
      {0x83, "04", info},           {0x83, "01 A0", "83 | 01"},          {0x83, "", "83 | 01"},
      {0xBE, "", "83 | 01"},        {0x82, "04", "83 | 01"},             {0x183, "04", "83 | 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.cmd) + " " + row.payload);
    EXPECT_EQ(hx(a.on_ctap(row.cmd, h(row.payload))), row.answer);
  }
}

// The steps build on each other: a load returns what the last store left. Malformed commands come
// back as 67 00 here, with nothing raised.
TEST(SimulatedApplets, OnExtApduSequence) {
  Rig r;
  auto& a = r.applets;
  const auto ext = [&](const Bytes& apdu) { return hx(a.on_ext_apdu(apdu)); };
  EXPECT_EQ(ext(h("FF C2 00")), "67 00");
  EXPECT_EQ(ext(h("00 C1 00 00 05 01")), "67 00");
  EXPECT_EQ(ext(h("00 C2 00 00")), "90 00");
  EXPECT_EQ(ext(h("00 C1 00 00 07 01 00 11 22 33 44 55")), "90 00");
  // A load goes by its instruction alone; class 80 and the odd P1 and P2 change nothing.
  EXPECT_EQ(ext(h("80 C2 05 09")), "01 00 11 22 33 44 55 90 00");
  EXPECT_EQ(ext(h("00 C1 01 00 02 AA BB")), "90 00");
  EXPECT_EQ(a.security_policy, h("AA BB"));
  EXPECT_EQ(a.settings, h("01 00 11 22 33 44 55"));
  // P1 2 names neither blob, so the store is refused and both keep their contents, as the next two
  // checks confirm.
  EXPECT_EQ(ext(h("00 C1 02 00 01 CC")), "6D 00");
  EXPECT_EQ(a.security_policy, h("AA BB"));
  EXPECT_EQ(a.settings, h("01 00 11 22 33 44 55"));
  // A store without data empties the blob.
  EXPECT_EQ(ext(h("00 C1 01 00")), "90 00");
  EXPECT_TRUE(a.security_policy.empty());
  EXPECT_EQ(ext(h("00 B2 00 00")), hx(Bytes{'s', 'i', 'm', 'u', 'l', 'a', 't', 'e', 'd', '-', 'v', 'a', 'l', 'u',
                                            'e', 0x90, 0x00}));
  for (const char* unserved : {"00 CC 00 00", "00 CA 01 00", "00 A1 00 00", "00 A2 00 00", "00 E3 00 00",
                               "00 E8 00 00", "00 F1 04 00", "00 F1 01 00", "00 00 00 00"}) {
    EXPECT_EQ(ext(h(unserved)), "6D 00") << unserved;
  }
}

TEST(SimulatedApplets, FirmwareAuthoriseThroughTheExtensionCommand) {
  Rig r;
  auto& a = r.applets;
  const auto authorise = [&](const Bytes& data) {
    Bytes apdu = h("00 F1 07 00");
    // The length has to fit in one byte. The longest data used here is 36 bytes, so it does.
    apdu.push_back(static_cast<std::uint8_t>(data.size()));
    return hx(a.on_ext_apdu(cat(apdu, data)));
  };
  EXPECT_EQ(authorise(Bytes(35, 0x11)), "67 00");
  EXPECT_EQ(authorise(auth_data(0)), "6A 80");
  EXPECT_FALSE(a.fw_auth.sha256.has_value());
  EXPECT_EQ(authorise(auth_data(60)), "90 00");
  EXPECT_TRUE(a.fw_auth.armed(r.now + 59));
  // Refused requests leave nothing behind, so the end is counted from the one accepted request
  // alone.
  EXPECT_EQ(a.fw_auth.until, r.now + 60);
}

// One object serves all the calls, so their order counts: 03 stores a record, 02 puts back the
// single 00, and the reads between them show the change.
TEST(SimulatedApplets, OnVendorTable) {
  SimulatedApplets a;
  const auto vendor = [&](std::int64_t cmd, const char* payload) { return hx(a.on_vendor(cmd, h(payload))); };
  EXPECT_EQ(vendor(0xCA, "01"), "CA | 00");
  EXPECT_EQ(vendor(0xCA, "03 FF"), "CA | 00");
  EXPECT_EQ(a.crash_record, h("01 74 65 73 74"));
  EXPECT_EQ(vendor(0xCA, "01"), "CA | 01 74 65 73 74");
  // An empty payload and the unknown 09 both read the record and leave it in place.
  EXPECT_EQ(vendor(0xCA, ""), "CA | 01 74 65 73 74");
  EXPECT_EQ(vendor(0xCA, "09"), "CA | 01 74 65 73 74");
  EXPECT_EQ(vendor(0xCA, "02"), "CA | 00");
  EXPECT_EQ(vendor(0xCA, "01"), "CA | 00");
  EXPECT_EQ(vendor(0xC9, "01 02"),
            "C9 | " + hx(Bytes{'s', 'i', 'm', 'u', 'l', 'a', 't', 'e', 'd', '-', 't', 'a', 'l', 'v', 'e', 'n', 'o',
                               'r', '-', 'i', 'n', 'f', 'o'}));
  EXPECT_EQ(vendor(0xC8, ""),
            "C8 | " + hx(Bytes{'m', 'o', 'c', 'k', 'e', 'd', '-', 'u', 'n', 'l', 'o', 'c', 'k'}));
  // 0x1CA ends in the byte of the crash command but is refused, so the whole command value is
  // compared.
  for (const std::int64_t cmd : {0xC7, 0xCB, 0x01, 0x1CA, -1}) {
    EXPECT_EQ(vendor(cmd, "01"), "BF | 01") << cmd;
    EXPECT_EQ(vendor(cmd, ""), "BF | 01") << cmd;
  }
}

}  // namespace
}  // namespace talvenor::badgelink::applets
