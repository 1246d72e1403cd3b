/*
 * Drives the wallet's PIN and UV authorisation from two sides. A scripted client returns tokens or
 * throws chosen errors, which pins down the order of permissions, the number of calls and the text
 * for each failure. Simulated authenticators on a virtual HID bus then show which client object a
 * device gets and which client-PIN requests the Cofferon wrapper really sends. The environment's
 * PIN variable is controlled wherever a wallet provider is used, because a PIN found there would
 * turn the UV path into the PIN path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "durer/wallet/cofferon_client_pin.h"
#include "durer/wallet/hardware_wallet.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using devices::CtapError;
using testing::Ctap2Authenticator;

// A client-PIN object whose answers the test scripts, one per call.
class ScriptedPin : public devices::PinTokenClient {
 public:
  using Step = std::function<std::string()>;
  // Step n answers call n of its kind. The permission lists double as call counters, so each holds
  // one entry per call, including calls whose step throws.
  std::vector<Step> pin_steps;
  std::vector<Step> uv_steps;
  std::vector<std::optional<std::uint8_t>> pin_permissions;
  std::vector<std::optional<std::uint8_t>> uv_permissions;

  std::shared_ptr<const devices::PinProtocol> protocol() const override {
    return std::make_shared<devices::PinProtocolV1>();
  }
  std::string get_pin_token(const std::string&, std::optional<std::uint8_t> permissions,
                            const std::optional<std::string>&) override {
    // Recorded before the step runs, since the step may throw. The size after the push is the
    // call's number, counted from one.
    pin_permissions.push_back(permissions);
    return next(pin_steps, pin_permissions.size());
  }
  std::string get_uv_token(std::optional<std::uint8_t> permissions, const std::optional<std::string>&,
                           const devices::CancelEvent*, const devices::OnKeepalive&) override {
    uv_permissions.push_back(permissions);
    return next(uv_steps, uv_permissions.size());
  }
  std::pair<std::int64_t, std::optional<Value>> get_pin_retries() override { return {8, std::nullopt}; }

 private:
  // A call beyond the script throws logic_error. The wallet catches CtapError, invalid_argument
  // and runtime_error, so this one gets through and fails the test instead of passing as a device
  // error.
  static std::string next(std::vector<Step>& steps, std::size_t n) {
    if (n > steps.size()) throw std::logic_error("unscripted call");
    return steps[n - 1]();
  }
};

// The code is captured by value because the step runs long after this function has returned.
ScriptedPin::Step ctap(std::uint8_t code) {
  return [code]() -> std::string { throw CtapError(code); };
}
ScriptedPin::Step token() {
  return [] { return std::string(32, 't'); };
}

// rethrow_if_nested does nothing when the exception carries no cause, so an empty result means
// that none was attached.
std::string nested_text(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "";
}

// The provider is given a pointer to the bus and a share of the settings, so the Wallet must
// outlive it. Settings changed after provider() was called are seen by the provider.
struct Wallet {
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  testing::ScopedEnv env{"DURER_HARDWARE_PIN", std::nullopt};
  HardwareWalletProvider provider() { return HardwareWalletProvider(settings, &bus); }
};

TEST(HardwareWalletPin, PinComesFromSettingsThenEnvironment) {
  Wallet w;
  auto p = w.provider();
  EXPECT_FALSE(p.get_pin().has_value());
  setenv("DURER_HARDWARE_PIN", "", 1);
  EXPECT_FALSE(p.get_pin().has_value());
  setenv("DURER_HARDWARE_PIN", "  ", 1);
  EXPECT_EQ(p.get_pin(), "  ");  // blanks are a PIN, unchanged
  // The variable still holds two blanks here, so the result shows that settings win over the
  // environment.
  w.settings->hardware_wallet_pin = "5678";
  EXPECT_EQ(p.get_pin(), "5678");
}

// Each row runs one scripted answer through obtain_pin_token with PIN "1234". The 0x2C row expects
// no cause, because its text is thrown after the loop and not inside a handler.
TEST(HardwareWalletPin, PinPathOutcomes) {
  const struct {
    ScriptedPin::Step step;
    const char* text;         // nullptr: the token comes back
    const char* cause;        // expected nested text, "" for none
  } cases[] = {
      {token(), nullptr, ""},
      {ctap(0x31), "Hardware wallet PIN is incorrect.", "CTAP error: 0x31 - PIN_INVALID"},
      {ctap(0x35), "Hardware wallet PIN must be initialised before managing passkeys.", "CTAP error: 0x35 - PIN_NOT_SET"},
      {ctap(0x2C), "Hardware wallet PIN is incorrect or the authenticator rejected the PIN token request.", ""},
      {ctap(0x33), "Credential management PIN operation failed: 0x33 - PIN_AUTH_INVALID",
       "CTAP error: 0x33 - PIN_AUTH_INVALID"},
  };
  Wallet w;
  w.settings->hardware_wallet_pin = "1234";
  auto p = w.provider();
  for (const auto& c : cases) {
    ScriptedPin pin;
    pin.pin_steps = {c.step};
    if (c.text == nullptr) {
      EXPECT_EQ(p.obtain_pin_token(pin), std::string(32, 't'));
    } else {
      try {
        p.obtain_pin_token(pin);
        // A non-fatal failure, so the remaining rows still run. It throws nothing that the handler
        // below could mistake for the wallet's error.
        ADD_FAILURE() << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(nested_text(e), c.cause) << c.text;
      }
    }
    // Exactly the credential-management permission, once, and never the UV path.
    EXPECT_EQ(pin.pin_permissions, (std::vector<std::optional<std::uint8_t>>{0x04}));
    EXPECT_TRUE(pin.uv_permissions.empty());
  }
}

// With no PIN set, obtain_pin_token goes to the UV path. The rows show that the last failure picks
// the text: 0x2B followed by invalid_argument gives the "does not expose UV token support" text,
// not the one for 0x2B.
TEST(HardwareWalletPin, UvPathOutcomes) {
  // invalid_argument derives from logic_error, so the wallet's runtime_error handler would not see
  // it; it has a handler and a final text of its own.
  const auto value_error = []() -> std::string { throw std::invalid_argument("no uv"); };
  const auto runtime_error = []() -> std::string { throw std::runtime_error("Cofferon did not return a UV token"); };
  const struct {
    std::vector<ScriptedPin::Step> steps;
    const char* text;
    // How many requests the client must have seen. 0x35 stops after one, while the other failures
    // go on to the request without permissions.
    std::size_t calls;
  } cases[] = {
      {{token()}, nullptr, 1},
      {{ctap(0x2B), token()}, nullptr, 2},
      {{ctap(0x2B), ctap(0x2B)}, "Credential management PIN operation failed: 0x2B - UNSUPPORTED_OPTION", 2},
      {{ctap(0x35)}, "Hardware wallet requires initial PIN setup before managing passkeys.", 1},
      {{ctap(0x2B), value_error}, "Hardware wallet does not expose UV token support for credential management operations.",
       2},
      {{runtime_error, runtime_error},
       "Hardware wallet could not provide a UV authorisation token. Configure a PIN or manage credentials directly on "
       "the device.",
       2},
  };
  Wallet w;
  auto p = w.provider();
  for (const auto& c : cases) {
    ScriptedPin pin;
    pin.uv_steps = c.steps;
    if (c.text == nullptr) {
      EXPECT_EQ(p.obtain_pin_token(pin), std::string(32, 't'));
    } else {
      try {
        p.obtain_pin_token(pin);
        ADD_FAILURE() << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
    // cm first, then no permission; cm is tried once although it is also the argument.
    const std::vector<std::optional<std::uint8_t>> order{0x04, std::nullopt};
    // Compares with the first `calls` entries of the order: one call expects just 0x04, two expect
    // 0x04 and then no permission.
    EXPECT_EQ(pin.uv_permissions, std::vector<std::optional<std::uint8_t>>(order.begin(), order.begin() + c.calls));
    EXPECT_TRUE(pin.pin_permissions.empty());
  }
}

// A null pin_text leaves map_pin_error unchecked for that code, and a null translated means that
// both functions must give the same text. Each row needs at least one of the two, since a null
// must not reach the string comparison.
TEST(HardwareWalletPin, StatusTables) {
  const struct {
    std::uint8_t code;
    const char* pin_text;
    const char* translated;
  } cases[] = {
      {0x31, "Hardware wallet PIN is incorrect.", nullptr},
      {0x32, "Hardware wallet PIN is blocked. Reset the device to continue.", nullptr},
      {0x34, "PIN authentication is temporarily blocked. Reconnect the device.", nullptr},
      {0x35, "Set a PIN on the hardware wallet before listing passkeys.", nullptr},
      {0x38, "PIN token expired. Reconnect the device and try again.", nullptr},
      {0x2C, "Authenticator rejected the credential-management permission request.", nullptr},
      {0x40, "Authenticator denied credential-management permissions.", nullptr},
      {0x33, "Credential management PIN operation failed: 0x33 - PIN_AUTH_INVALID",
       "Hardware wallet returned error: 0x33 - PIN_AUTH_INVALID"},
      {0x2B, "Credential management PIN operation failed: 0x2B - UNSUPPORTED_OPTION",
       "Authenticator does not support credential management."},
      {0x22, nullptr, "The hardware wallet rejected the credential identifier."},
      {0x2F, nullptr, "Timed out while waiting for confirmation on the hardware wallet."},
      {0x3A, nullptr, "Hardware wallet operation timed out."},
      {0x2D, nullptr, "Hardware wallet cancelled the operation."},
      {0x2E, nullptr, "Hardware wallet returned error: 0x2E - NO_CREDENTIALS"},
      {0xE7, "Credential management PIN operation failed: 0xE7 - UNKNOWN", "Hardware wallet returned error: 0xE7 - UNKNOWN"},
  };
  for (const auto& c : cases) {
    const CtapError e(c.code);
    if (c.pin_text) {
      EXPECT_EQ(std::string(HardwareWalletProvider::map_pin_error(e).what()), c.pin_text);
    }
    // For 0x31 this falls back to pin_text, which checks that translate_ctap_error passes the
    // shared codes on to map_pin_error.
    const char* translated = c.translated ? c.translated : c.pin_text;
    EXPECT_EQ(std::string(HardwareWalletProvider::translate_ctap_error(e).what()), translated);
  }
}

// ---------------------------------------------------------------- client-PIN object and the wrapper

struct Opened {
  // Declared before ctap, which is built on *device. Members are initialised in this order and
  // destroyed in reverse, so ctap is gone before the device is.
  std::unique_ptr<devices::fido_hid::CtapHidDevice> device;
  std::unique_ptr<devices::Ctap2> ctap;
  Opened(platform::hid::VirtualHidBus& bus, const std::string& path)
      : device(devices::fido_hid::open_device(bus, path)),
        ctap(std::make_unique<devices::Ctap2>(*device, devices::Ctap2Mode::checked)) {}
  // The body runs before the members are destroyed, so the device can still be closed here. Tests
  // declare Opened after its authenticator, so the channel closes first.
  ~Opened() { device->close(); }
};

// The simulated key has PIN "1234" in every case; client_pin decides just whether it announces
// that. This gives a key that can serve PIN requests but that the library's client turns down.
Ctap2Authenticator::Options key(const char* product, bool client_pin, bool token_option = true) {
  Ctap2Authenticator::Options o;
  o.hid.product_name = std::string(product);
  if (client_pin) o.options.emplace_back("clientPin", true);
  if (token_option) o.options.emplace_back("pinUvAuthToken", true);
  o.options.emplace_back("credMgmt", true);
  o.pin = "1234";
  return o;
}

// Three keys separate the two conditions: a Cofferon that announces clientPin, a Cofferon that
// does not, and another product that does not. The wrapper must appear for the second alone.
TEST(HardwareWalletPin, LibraryClientFirstThenTheKeyStorageWrapper) {
  Wallet w;
  auto p = w.provider();
  Ctap2Authenticator normal(w.bus, key("Talvenor Cofferon", true));
  Ctap2Authenticator bare_vault(w.bus, key("Talvenor Cofferon", false));
  Ctap2Authenticator bare_other(w.bus, key("Other Key", false));
  {
    Opened o(w.bus, normal.path());
    auto client = p.create_client_pin(*o.ctap, nullptr, WalletJson{{"name", "Talvenor Cofferon"}});
    // The name alone must not select the wrapper: this key is a Cofferon too, but the library's
    // client accepts it.
    EXPECT_NE(dynamic_cast<devices::ClientPin*>(client.get()), nullptr);
  }
  {
    Opened o(w.bus, bare_vault.path());
    auto client = p.create_client_pin(*o.ctap, nullptr, WalletJson{{"name", "Talvenor Cofferon"}});
    auto* wrapper = dynamic_cast<CofferonClientPin*>(client.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->supports_permissions());
    EXPECT_EQ(client->protocol()->version(), 1);
  }
  {
    Opened o(w.bus, bare_other.path());
    try {
      p.create_client_pin(*o.ctap, nullptr, WalletJson{{"name", "Other Key"}});
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Authenticator does not expose the PIN/UV protocol required for credential management.");
      // The library's own refusal must survive as the nested cause of the wallet's text.
      EXPECT_EQ(nested_text(e), "Authenticator does not support ClientPin");
    }
  }
}

TEST(CofferonClientPin, SpeaksProtocolOneWithOrWithoutPermissions) {
  platform::hid::VirtualHidBus bus;
  for (bool token_option : {false, true}) {
    // Made anew in each pass, so the request list read below starts empty.
    Ctap2Authenticator vault(bus, key("Cofferon", false, token_option));
    Opened o(bus, vault.path());
    CofferonClientPin pin(*o.ctap);
    EXPECT_EQ(pin.supports_permissions(), token_option);
    // The relying-party id is passed so that the check for field 0x0A below has something to find
    // when permissions are sent.
    const std::string t1 = pin.get_pin_token("1234", devices::ClientPin::CREDENTIAL_MGMT, std::string("rp.invalid"));
    EXPECT_EQ(t1.size(), 32u);
    // Permissions of 0 must take the plain token request even on a key that supports permissions;
    // the last 5 in the expected list shows it.
    pin.get_pin_token("1234", 0);
    std::vector<std::int64_t> subs;
    // In a client-PIN request, field 1 is the PIN protocol and field 2 the subcommand.
    for (const Value& r : vault.requests(devices::CTAP_CLIENT_PIN)) {
      EXPECT_EQ(r.find(1)->as_int64(), 1);
      subs.push_back(*r.find(2)->as_int64());
    }
    // Each token call sends a key agreement (2) and then the token request: 9 with permissions, 5
    // without. Two calls therefore make four requests, and just the second entry depends on the
    // token option.
    EXPECT_EQ(subs, (std::vector<std::int64_t>{2, token_option ? 9 : 5, 2, 5}));
    // Index 1 is the token request of the first call; index 0 is its key agreement. Permissions
    // (9) and relying party (0x0A) must be left out for a key without the token option.
    const Value first = vault.requests(devices::CTAP_CLIENT_PIN)[1];
    EXPECT_EQ(first.find(9) != nullptr, token_option);
    EXPECT_EQ(first.find(0x0A) != nullptr, token_option);
    // Two calls, two platform keys.
    EXPECT_NE(cbor::encode_canonical(*first.find(3)),
              cbor::encode_canonical(*vault.requests(devices::CTAP_CLIENT_PIN)[3].find(3)));
    // The token works for credential management.
    devices::CredentialManagement cm(*o.ctap, pin.protocol(), pin.get_pin_token("1234", devices::ClientPin::CREDENTIAL_MGMT));
    // Without the token option, only the token request and the construction of cm are exercised.
    if (token_option) {
      EXPECT_NO_THROW(cm.get_metadata());
    }
    // Asked before the wrong PIN below, so no failed attempt has come first in this pass.
    EXPECT_EQ(pin.get_pin_retries(), (std::pair<std::int64_t, std::optional<Value>>{8, std::nullopt}));
    try {
      pin.get_pin_token("99");
      FAIL();
    } catch (const CtapError& e) {
      // The wrapper lets the status through as a CtapError, which obtain_pin_token needs in order
      // to pick its text.
      EXPECT_EQ(e.code(), 0x31);
    }
  }
  EXPECT_THROW(
      {
        Ctap2Authenticator v(bus, key("Cofferon", false));
        Opened o(bus, v.path());
        CofferonClientPin pin(*o.ctap, /*protocol_available=*/false);
      },
      std::runtime_error);
}

// The key announces uv but neither clientPin nor pinUvAuthToken. Subcommand 6 asks for a token by
// user verification, with the permissions in field 9.
TEST(CofferonClientPin, UvTokenSendsTheCallersPermissions) {
  platform::hid::VirtualHidBus bus;
  Ctap2Authenticator::Options o = key("Cofferon", false, false);
  o.options.emplace_back("uv", true);
  Ctap2Authenticator vault(bus, o);
  Opened opened(bus, vault.path());
  CofferonClientPin pin(*opened.ctap);
  EXPECT_EQ(pin.get_uv_token(devices::ClientPin::CREDENTIAL_MGMT).size(), 32u);
  // The caller's permissions go out although the device lacks pinUvAuthToken.
  const Value req = vault.requests(devices::CTAP_CLIENT_PIN).back();
  EXPECT_EQ(req.find(2)->as_int64(), 6);
  EXPECT_EQ(req.find(9)->as_int64(), 4);
}

// A reply that lacks the token is no CTAP status, so the wrapper raises a runtime_error. The test
// checks it directly, then checks how the wallet wraps it.
TEST(CofferonClientPin, UvReplyWithoutATokenIsTheWrappersRuntimeError) {
  platform::hid::VirtualHidBus bus;
  // Without this, a PIN in the environment would send the wallet down the PIN path and change both
  // the text and the request list.
  testing::ScopedEnv env("DURER_HARDWARE_PIN", std::nullopt);
  Ctap2Authenticator::Options o = key("Cofferon", false, false);
  o.options.emplace_back("uv", true);
  o.uv_reply_without_token = true;
  Ctap2Authenticator vault(bus, o);
  Opened opened(bus, vault.path());
  CofferonClientPin pin(*opened.ctap);
  try {
    pin.get_uv_token(devices::ClientPin::CREDENTIAL_MGMT);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cofferon did not return a UV token");
  }
  // Through the wallet's UV path (no PIN configured): cm, then no permission, then the text.
  HardwareWalletProvider wallet(std::make_shared<Settings>(), &bus);
  try {
    // Uses the same wrapper and device as above, so these requests are added to the vault's list
    // after the direct call's.
    wallet.obtain_pin_token(pin);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Hardware wallet could not provide a UV authorisation token. Configure a PIN or manage credentials "
              "directly on the device.");
    EXPECT_EQ(nested_text(e), "Cofferon did not return a UV token");
  }
  std::vector<std::int64_t> subs;
  for (const Value& r : vault.requests(devices::CTAP_CLIENT_PIN)) subs.push_back(*r.find(2)->as_int64());
  // Three rounds of key agreement (2) and UV token request (6): one from the direct call and two
  // from the wallet, for cm and for no permission.
  EXPECT_EQ(subs, (std::vector<std::int64_t>{2, 6, 2, 6, 2, 6}));
}

}  // namespace
}  // namespace talvenor::durer
