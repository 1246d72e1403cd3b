/*
 * Checks the wallet layer's shared rules without a device: which badge blobs are refused and with
 * what text, which advice a user-verification state leads to, when a log line passes a gate, and
 * what a provider answers when it overrides nothing. The first two run tables of cases against
 * exact messages, so a change of wording in the code has to be made here too. The gate test
 * compares two records, the lines written and the questions put to the gates, since a line can
 * appear in one and not the other.
 */
#include "durer/wallet/wallet_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"

namespace talvenor::durer {
namespace {

// Returns the refusal's text, or an empty string when the blob passes. An exception of another
// type is not caught and fails the test.
std::string icon_error(const std::optional<std::string>& icon) {
  try {
    validate_badge_icon(icon);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

const std::string kSizeTail =
    " bytes, over the 256-byte CTAP limit. The authenticator would silently store an empty field and the badge face "
    "would render blank.";
const std::string kNul =
    "Badge identity blob contains a NUL byte; it is stored as a C string on the device, so everything after the NUL "
    "would be lost.";

// The cases sit on both sides of the limit: 254 letters plus one two-byte character make 256 bytes
// and pass, while 257 letters do not. The 150 two-byte characters would pass if characters were
// counted, but their 300 bytes are refused. The blob of 300 bytes with a NUL at index 10 breaks
// both rules and must report its size, which pins the order of the two checks. The short NUL cases
// give their length explicitly, because a string built from the bare literal would end at the
// first NUL.
TEST(BadgeIcon, SizeIsCountedInUtf8BytesBeforeTheNulTest) {
  std::string two_byte;
  for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";  // 150 characters, 300 bytes
  std::string big_with_nul(300, 'a');
  big_with_nul[10] = '\0';
  const struct {
    std::optional<std::string> icon;
    std::string error;
  } cases[] = {
      {std::nullopt, ""},
      {std::string(), ""},
      {std::string(256, 'x'), ""},
      {std::string(254, 'x') + "\xC3\xA9", ""},
      {std::string(257, 'x'), "Badge identity blob is 257" + kSizeTail},
      {two_byte, "Badge identity blob is 300" + kSizeTail},
      {big_with_nul, "Badge identity blob is 300" + kSizeTail},
      {std::string("\0ab", 3), kNul},
      {std::string("a\0b", 3), kNul},
      {std::string("ab\0", 3), kNul},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icon_error(c.icon), c.error) << (c.icon ? c.icon->size() : 0);
  }
  EXPECT_EQ(BADGE_BLOB_MAX_BYTES, 256u);
  EXPECT_STREQ(DEFAULT_RP_ID, "login.microsoftonline.com");
}

// The states cover each branch of the advice. With "supported" false the listed PIN is ignored,
// both orders of the two methods give the same text, and an empty, null or missing list all count
// as no method.
TEST(UserVerificationNotConfigured, AdviceComparesTheWholeMethodList) {
  const std::string head = "This passkey requires user verification, but the device has none configured. ";
  const struct {
    const char* state;
    const char* advice;
  } cases[] = {
      {R"({})", "This device does not support user verification at all."},
      {R"({"supported": false, "available_methods": ["pin"]})",
       "This device does not support user verification at all."},
      {R"({"supported": true, "available_methods": ["fingerprint"]})",
       "Enrol a fingerprint on the device, then try again."},
      {R"({"supported": true, "available_methods": ["pin"]})", "Set a PIN on the device, then try again."},
      {R"({"supported": true, "available_methods": ["fingerprint", "pin"]})",
       "Enrol a fingerprint or set a PIN on the device, then try again."},
      {R"({"supported": true, "available_methods": ["pin", "fingerprint"]})",
       "Enrol a fingerprint or set a PIN on the device, then try again."},
      {R"({"supported": true, "available_methods": []})", "No user verification method is available on this device."},
      {R"({"supported": true, "available_methods": null})",
       "No user verification method is available on this device."},
      {R"({"supported": true})", "No user verification method is available on this device."},
  };
  for (const auto& c : cases) {
    const WalletJson state = WalletJson::parse(c.state);
    const UserVerificationNotConfiguredError error(state);
    EXPECT_EQ(error.what(), head + c.advice) << c.state;
    EXPECT_EQ(error.uv_state(), state);
    EXPECT_EQ(error.uv_state().dump(), state.dump());  // key order kept
  }
  // A handler for std::runtime_error therefore does not catch the user-verification error, while
  // one for DeviceError does catch an incomplete backup. Changing either base class would silently
  // change which handlers run.
  static_assert(!std::is_base_of_v<std::runtime_error, UserVerificationNotConfiguredError>);
  static_assert(std::is_base_of_v<DeviceError, CofferonBackupIncompleteError>);
}

// Overrides just the one pure virtual method, so its other calls reach the defaults of the base
// class.
class BareProvider : public WalletProvider {
 public:
  std::string class_name() const override { return "BareProvider"; }
};

// A gate holds for the lines of its own thread while it lives: nested, the
// innermost holds and the outer is back after it; another thread and DEBUG
// lines pass ungated; a line the gate leaves out is not written.
TEST(LineGate, HoldsOnItsThreadWhileItLives) {
  core::logging::Logger& logger = core::logging::get_logger("durer.providers.gate_test");
  // Captures from DEBUG up, so that the debug line below can show that it passes by the gate.
  core::logging::ScopedCapture cap("durer.providers.gate_test", core::logging::DEBUG);
  std::vector<std::string> asked;  // "<gate> <level>" per line a gate was asked about
  const auto gate = [&asked](std::string name, bool write) -> LineGate {
    // `name` and `write` are copied because they are parameters of the outer lambda and are gone
    // once it returns; `asked` outlives the gates and is shared by reference.
    return [&asked, name, write](std::string_view logger_name, int level) -> std::optional<std::string> {
      asked.push_back(name + " " + std::string(logger_name) + " " + std::to_string(level));
      if (!write) return std::nullopt;
      return " [" + name + "]";
    };
  };
  write_gated(logger, core::logging::WARNING, "before");
  {
    const LineGateScope outer(gate("outer", true));
    write_gated(logger, core::logging::INFO, "outer info");
    {
      const LineGateScope inner(gate("inner", false));
      // The inner gate refuses this line, so it appears in `asked` but not among the messages, and
      // the outer gate is not asked instead.
      write_gated(logger, core::logging::ERROR, "inner error");
      write_gated(logger, core::logging::DEBUG, "inner debug");
      // A new thread starts with no gate of its own. Joining at once fixes this line's place in
      // the captured order.
      std::thread([&logger] { write_gated(logger, core::logging::WARNING, "other thread"); }).join();
    }
    write_gated(logger, core::logging::WARNING, "outer again");
  }
  write_gated(logger, core::logging::WARNING, "after");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"before", "outer info [outer]", "inner debug", "other thread",
                                                      "outer again [outer]", "after"}));
  // Of the seven lines written above, only three reach a gate: INFO (20) and the second WARNING
  // (30) inside the outer scope, and ERROR (40) in the inner one. The debug line, the other
  // thread's line and those before and after the scopes leave no entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"outer durer.providers.gate_test 20", "inner durer.providers.gate_test 40",
                                             "outer durer.providers.gate_test 30"}));
}

// Calls go through the concrete class with the trailing arguments left out, so this also relies on
// the default arguments in the base class declarations.
TEST(WalletProviderBase, OperationsAnswerNothing) {
  BareProvider p;
  EXPECT_TRUE(p.list_devices().is_null());
  EXPECT_TRUE(p.get_device("x").is_null());
  EXPECT_TRUE(p.generate_key("d", "9a", "ECCP256").is_null());
  EXPECT_TRUE(p.create_csr("d", "9a", WalletJson::object(), WalletJson::object()).is_null());
  EXPECT_TRUE(p.import_certificate("d", "9a", "pem").is_null());
  EXPECT_TRUE(p.list_certificates("d").is_null());
  EXPECT_TRUE(p.read_certificate("d", "9a").is_null());
  // Returns nothing to compare; the check is that the call does not throw.
  p.delete_certificate("d", "9a");
  EXPECT_FALSE(p.sign_data_piv("d", "9a", "data", "ES256").has_value());
  EXPECT_TRUE(p.make_credential("rp", "u", "n", "c", WalletJson::array()).is_null());
  EXPECT_TRUE(p.list_credentials().is_null());
  EXPECT_FALSE(p.delete_credential("id").has_value());
  EXPECT_TRUE(p.get_assertion("rp", "c").is_null());
  // The cast starts from the base type, as it does for a caller that holds only a WalletProvider,
  // and must give null for a provider that lacks the extra interface.
  WalletProvider& base = p;
  EXPECT_EQ(dynamic_cast<KeyAndCsrGenerator*>(&base), nullptr);
}

}  // namespace
}  // namespace talvenor::durer
