/*
 * Tests credential management end to end against a software authenticator on a virtual HID bus.
 * Device builds the chain from bus to authenticator, opened HID device and checked Ctap2 client;
 * manager() then trades the PIN for a token and returns a CredentialManagement that uses it. Tests
 * add credentials directly to the authenticator, work through the manager, and inspect the stored
 * credentials and recorded requests. Support detection and the parsing helpers are tested without
 * a device.
 */
#include "devices/ctap2_credman.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "devices/fido_hid.h"
#include "tests/fixtures/ctap2_authenticator.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

// Gives the raw 32-byte digest as a string, the form in which enumerate_creds takes a relying
// party.
std::string rp_hash(std::string_view rp) {
  const auto d = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(rp.data()), rp.size()});
  return std::string(d.begin(), d.end());
}

// Members are declared in order of dependence, so destruction runs backwards: the client goes
// first and the bus last.
struct Device {
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<Ctap2Authenticator> key;
  std::unique_ptr<fido_hid::CtapHidDevice> device;
  std::unique_ptr<Ctap2> ctap;

  // The option name selects which credential-management command the authenticator offers. Options
  // must be complete before the client is built, because checked mode fetches them during
  // construction.
  explicit Device(const char* option, cbor::Array versions = {Value("FIDO_2_0"), Value("FIDO_2_1")}) {
    Ctap2Authenticator::Options o;
    o.versions = std::move(versions);
    o.options.emplace_back("clientPin", true);
    o.options.emplace_back(option, true);
    o.pin = "1234";
    o.pin_uv_protocols = {Value(2), Value(1)};
    key = std::make_unique<Ctap2Authenticator>(bus, o);
    device = fido_hid::open_device(bus, key->path());
    ctap = std::make_unique<Ctap2>(*device, Ctap2Mode::checked);
  }
  ~Device() { device->close(); }
  // Requests a token limited to the credential-management permission, with the PIN set in the
  // constructor.
  std::unique_ptr<CredentialManagement> manager() {
    ClientPin pin(*ctap);
    return std::make_unique<CredentialManagement>(*ctap, pin.protocol(),
                                                  pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT));
  }
};

TEST(CredentialManagement, SupportFollowsOptionsAndVersions) {
  // Encodes and parses a real get-info map, so is_supported sees what a device answer would give.
  // Key 1 holds versions, 3 the sixteen-byte AAGUID and 4 the options.
  const auto info = [](cbor::Array versions, cbor::Map options) {
    cbor::Map m;
    m.emplace_back(1, Value(std::move(versions)));
    m.emplace_back(3, Value::bytes(std::string(16, 'a')));
    m.emplace_back(4, Value(std::move(options)));
    return parse_get_info_response(cbor::encode_canonical(Value(std::move(m))));
  };
  const auto opts = [](const char* name, bool v) {
    cbor::Map m;
    m.emplace_back(name, v);
    return m;
  };
  // An option that is present but false does not count, and the preview option needs FIDO_2_1_PRE
  // among the versions.
  EXPECT_TRUE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credMgmt", true))));
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credMgmt", false))));
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1")}, opts("credentialMgmtPreview", true))));
  EXPECT_TRUE(CredentialManagement::is_supported(info({Value("FIDO_2_1_PRE")}, opts("credentialMgmtPreview", true))));
  EXPECT_FALSE(CredentialManagement::is_supported(info({Value("FIDO_2_1_PRE")}, opts("credentialMgmtPreview", false))));
}

TEST(CredentialManagement, EnumeratesAndDeletesOnBothCommands) {
  for (const char* option : {"credMgmt", "credentialMgmtPreview"}) {
    // The versions are the same in both rounds, so the option alone decides the command.
    Device d(option, {Value("FIDO_2_0"), Value("FIDO_2_1_PRE")});
    d.key->add_credential("a.example.invalid", "u1", "alice", std::string("id-a1"));
    d.key->add_credential("b.example.invalid", "u2", "bob", std::string("id-b1"));
    // Added after b's credential so that a's two are not adjacent: three credentials must still
    // give two relying parties, and two entries for a.
    d.key->add_credential("a.example.invalid", "u3", "carol", std::string("id-a2"));
    auto cm = d.manager();
    const std::uint8_t cmd = std::string(option) == "credMgmt" ? CTAP_CREDENTIAL_MGMT : CTAP_CREDENTIAL_MGMT_PRE;
    EXPECT_EQ(cm->command(), cmd);
    const std::vector<cbor::Map> rps = cm->enumerate_rps();
    ASSERT_EQ(rps.size(), 2u);
    const Value first(rps[0]);
    EXPECT_EQ(*first.find(credman::RESULT_RP)->find("id")->as_text(), "a.example.invalid");
    const std::vector<cbor::Map> creds = cm->enumerate_creds(*first.find(credman::RESULT_RP_ID_HASH)->as_bytes());
    ASSERT_EQ(creds.size(), 2u);
    EXPECT_EQ(*Value(creds[1]).find(credman::RESULT_CREDENTIAL_ID)->find("id")->as_bytes(), "id-a2");

    cbor::Map descriptor;
    descriptor.emplace_back("type", "public-key");
    descriptor.emplace_back("id", Value::bytes("id-a1"));
    cm->delete_cred(Value(descriptor));
    EXPECT_EQ(d.key->credentials().size(), 2u);
    try {
      // The credential is gone by now, so the same request must fail with 0x2E, no credentials,
      // and not pass silently.
      cm->delete_cred(Value(descriptor));
      FAIL() << "second delete succeeded";
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), 0x2E);
    }
    // Authenticated subcommands carry protocol and param; GetNext neither.
    for (const Value& r : d.key->requests(cmd)) {
      const std::int64_t sub = *r.find(credman::KEY_SUBCOMMAND)->as_int64();
      const bool next = sub == credman::ENUMERATE_RPS_NEXT || sub == credman::ENUMERATE_CREDS_NEXT;
      // Comparing with next checks both directions: the field must be missing from GetNext
      // requests and present in the others.
      EXPECT_EQ(r.find(credman::KEY_PROTOCOL) == nullptr, next) << sub;
      EXPECT_EQ(r.find(credman::KEY_PIN_UV_AUTH_PARAM) == nullptr, next) << sub;
    }
  }
}

TEST(CredentialManagement, EmptyDeviceAndEmptyRpAreNoCredentials) {
  Device d("credMgmt");
  auto cm = d.manager();
  try {
    // Having nothing to list surfaces as the device's error and not as an empty vector, so callers
    // must handle 0x2E.
    cm->enumerate_rps();
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x2E);
  }
  try {
    cm->enumerate_creds(rp_hash("nobody.invalid"));
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x2E);
  }
}

TEST(CredentialManagement, TotalsAreBounded) {
  // The limit of 10000 is inclusive. The row with 1 shifted by 32 would turn into 0 if cut to 32
  // bits, so the range check has to precede any narrowing.
  const struct {
    std::optional<Value> total;
    bool ok;
  } cases[] = {
      {Value(0), true}, {Value(1), true}, {Value(10000), true}, {Value(10001), false},
      {Value(std::int64_t{1} << 32), false}, {Value(-1), false}, {Value("3"), false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    cbor::Map first;
    first.emplace_back(credman::RESULT_RP, Value(cbor::Map{}));
    // The empty optional leaves the key out, which must be refused like a wrong type.
    if (c.total) first.emplace_back(credman::RESULT_TOTAL_RPS, *c.total);
    if (c.ok) {
      EXPECT_EQ(credman_detail::total(first, credman::RESULT_TOTAL_RPS), c.total->as_int64());
    } else {
      EXPECT_THROW(credman_detail::total(first, credman::RESULT_TOTAL_RPS), std::invalid_argument);
    }
  }
  // A payload that is not a map is an error, while no payload at all counts as an empty map.
  EXPECT_THROW(credman_detail::answer_map(Value(5)), std::invalid_argument);
  EXPECT_TRUE(credman_detail::answer_map(std::nullopt).empty());
}

}  // namespace
}  // namespace talvenor::devices
