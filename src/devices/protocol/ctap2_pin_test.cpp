/*
 * Checks the client side of CTAP2 clientPIN in two stages. The protocol objects are first driven
 * alone, with fixed inputs compared against Python and with malformed keys and tokens. ClientPin
 * then runs against an emulated authenticator: Model puts that authenticator on a virtual HID bus,
 * opens it as a CTAPHID device and builds a Ctap2 on top. The authenticator records the requests
 * it gets, so the tests check which subcommands and members were sent as well as the tokens and
 * error codes that came back.
 */
#include "devices/protocol/ctap2_pin.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/p256.h"
#include "devices/protocol/ctap2_credman.h"
#include "devices/protocol/fido_hid.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string hex(std::string_view s) { return core::hex_encode(s); }

// Fills whatever buffer is asked for with one repeated byte, which makes the random IV of protocol
// two predictable: 0x24 here matches the iv in the Python script.
RandomSource fixed_random(std::uint8_t fill) {
  return [fill](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), fill); };
}

// The protocols' primitives against python3-cryptography, with fixed inputs.
TEST(PinProtocols, PrimitivesAgreeWithPythonCryptography) {
  if (!testing::python_has("cryptography")) GTEST_SKIP() << "python3-cryptography missing";
  const std::string z(32, '\x42');
  // 32 characters, exactly two AES blocks, because neither side of the comparison pads.
  const std::string pt = "0123456789abcdef0123456789ABCDEF";
  PinProtocolV1 v1;
  PinProtocolV2 v2(fixed_random(0x24));
  const core::SecretBytes k1 = v1.kdf(view(z));
  const core::SecretBytes k2 = v2.kdf(view(z));
  // Protocol one uses a single SHA-256 digest for both AES and HMAC. Protocol two derives two
  // 32-byte keys and joins them, the HMAC key first and the AES key second.
  ASSERT_EQ(k1.size(), 32u);
  ASSERT_EQ(k2.size(), 64u);
  // One hex value per line in the order the script prints them; the two texts are compared whole,
  // so a new value has to be added at the same place on both sides.
  std::string ours;
  ours += hex(std::string(k1.begin(), k1.end())) + "\n";
  ours += hex(v1.encrypt(k1, pt)) + "\n";
  ours += hex(v1.authenticate(k1, pt)) + "\n";
  ours += hex(std::string(k2.begin(), k2.end())) + "\n";
  ours += hex(v2.encrypt(k2, pt)) + "\n";
  ours += hex(v2.authenticate(k2, pt)) + "\n";
  // The script spells out the differences between the protocols: the first encrypts with a zero IV
  // and cuts the HMAC to 16 bytes, the second puts its IV in front of the ciphertext and keeps all
  // 32 HMAC bytes.
  const std::string script = R"(
import sys, hashlib, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
z = bytes([0x42]) * 32
pt = b"0123456789abcdef0123456789ABCDEF"
def cbc(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()
k1 = hashlib.sha256(z).digest()
print(k1.hex())
print(cbc(k1, bytes(16), pt).hex())
print(hmac.new(k1, pt, hashlib.sha256).digest()[:16].hex())
def hk(info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes(32), info=info).derive(z)
k2 = hk(b"CTAP2 HMAC key") + hk(b"CTAP2 AES key")
print(k2.hex())
iv = bytes([0x24]) * 16
print((iv + cbc(k2[32:], iv, pt)).hex())
print(hmac.new(k2[:32], pt, hashlib.sha256).digest().hex())
)";
  std::string theirs;
  for (const std::string& line : testing::python_lines(script, "")) theirs += line + "\n";
  EXPECT_EQ(ours, theirs);
  // Decryption gets no IV argument, so for protocol two the round trip also shows that it is taken
  // from the front of the ciphertext.
  EXPECT_EQ(v1.decrypt(k1, v1.encrypt(k1, pt)), pt);
  EXPECT_EQ(v2.decrypt(k2, v2.encrypt(k2, pt)), pt);
}

TEST(PinProtocols, TokenLengthsAndKeyAgreementChecks) {
  PinProtocolV1 v1;
  // 48 is a whole number of AES blocks and is still refused, so block alignment alone does not
  // make a token valid.
  for (std::size_t n : {0u, 15u, 33u, 48u}) EXPECT_THROW(v1.validate_token(std::string(n, 'x')), std::invalid_argument) << n;
  EXPECT_EQ(v1.validate_token(std::string(16, 'x')).size(), 16u);
  EXPECT_EQ(v1.validate_token(std::string(32, 'x')).size(), 32u);
  // Five bytes do not fill an AES block and nothing pads them, so encrypt has to throw.
  EXPECT_THROW(v1.encrypt(std::vector<std::uint8_t>(32), "short"), std::invalid_argument);

  const core::p256::PrivateKey peer = core::p256::generate();
  const core::p256::Bytes p = core::p256::point(peer);
  // The first byte of the encoded point is its format marker, so x is bytes 1 to 32 and y bytes 33
  // to 64.
  const std::string x(reinterpret_cast<const char*>(p.data()) + 1, 32);
  const std::string y(reinterpret_cast<const char*>(p.data()) + 33, 32);
  // Labels 1, -1, -2 and -3 are the COSE key type, curve, x and y. The parameters are plain Values
  // so that a case can pass a wrong type as well as a wrong number.
  const auto key = [&](Value kty, Value crv, Value xv, Value yv) {
    cbor::Map m;
    m.emplace_back(1, std::move(kty));
    m.emplace_back(-1, std::move(crv));
    m.emplace_back(-2, std::move(xv));
    m.emplace_back(-3, std::move(yv));
    return Value(std::move(m));
  };
  // The accepted key comes first: it shows that the helper builds a usable key, so each refusal
  // below comes from the one thing changed in it.
  const PinProtocol::Encapsulation good = v1.encapsulate(key(2, 1, Value::bytes(x), Value::bytes(y)));
  EXPECT_EQ(good.shared_secret.size(), 32u);
  // The platform key is a COSE_Key for ECDH-ES+HKDF-256 on P-256.
  EXPECT_EQ(Value(good.key_agreement).find(3)->as_int64(), -25);
  const Value bad[] = {
      Value(7),
      key(3, 1, Value::bytes(x), Value::bytes(y)),                   // RSA key type
      key(2, 2, Value::bytes(x), Value::bytes(y)),                   // P-384
      key(2, 1, Value::bytes(x.substr(1)), Value::bytes(y)),         // short x
      key(2, 1, Value(x), Value::bytes(y)),                          // text x
      key(2, 1, Value::bytes(x), Value::bytes(std::string(32, 1))),  // not on the curve
  };
  for (const Value& v : bad) EXPECT_THROW(v1.encapsulate(v), std::invalid_argument) << cbor::diagnostic(v);
}

// ---------------------------------------------------------------- on the model

struct Model {
  // Members are destroyed in reverse order, so the Ctap2 goes before the device it refers to, and
  // the bus goes last.
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<Ctap2Authenticator> key;
  std::unique_ptr<fido_hid::CtapHidDevice> device;
  std::unique_ptr<Ctap2> ctap;

  explicit Model(Ctap2Authenticator::Options o) {
    // The authenticator has to exist first, because its path is what open_device looks up on the
    // bus.
    key = std::make_unique<Ctap2Authenticator>(bus, std::move(o));
    device = fido_hid::open_device(bus, key->path());
    ctap = std::make_unique<Ctap2>(*device, Ctap2Mode::checked);
  }
  // Runs before any member is destroyed, so the device is closed while the authenticator and the
  // bus still exist.
  ~Model() { device->close(); }

  static Ctap2Authenticator::Options options(cbor::Array protocols, bool token_option = true,
                                             std::optional<std::string> pin = std::string("1234")) {
    Ctap2Authenticator::Options o;
    o.pin_uv_protocols = std::move(protocols);
    // Says whether a PIN is set, not just that PINs are supported, and must be read before pin is
    // moved from below.
    o.options.emplace_back("clientPin", pin.has_value());
    o.options.emplace_back("credMgmt", true);
    // Left out altogether when not wanted, rather than sent as false.
    if (token_option) o.options.emplace_back("pinUvAuthToken", true);
    o.pin = std::move(pin);
    return o;
  }
  // The subcommands of every clientPIN request so far.
  std::vector<std::int64_t> subcommands() const {
    // Member 2 of a clientPIN request is the subcommand: 2 asks for the key agreement key, 5 for a
    // plain PIN token, 6 for a token by built-in verification and 9 for a PIN token with
    // permissions.
    std::vector<std::int64_t> out;
    for (const Value& r : key->requests(CTAP_CLIENT_PIN)) out.push_back(*r.find(2)->as_int64());
    return out;
  }
};

TEST(ClientPin, PrefersProtocolTwoAndRefusesWhatItCannotUse) {
  // Both orders of 1 and 2 must give 2, so the choice does not follow the device's order of
  // preference.
  const struct {
    cbor::Array protocols;
    int expected;  // 0: refused
  } cases[] = {
      {{Value(1)}, 1}, {{Value(2)}, 2}, {{Value(1), Value(2)}, 2}, {{Value(2), Value(1)}, 2}, {{Value(3)}, 0}, {{}, 0},
  };
  for (const auto& c : cases) {
    Model m(Model::options(c.protocols));
    if (c.expected == 0) {
      // The constructor itself refuses, before a token is ever asked for.
      EXPECT_THROW(ClientPin{*m.ctap}, std::invalid_argument);
    } else {
      EXPECT_EQ(ClientPin(*m.ctap).protocol()->version(), c.expected);
    }
  }
  // Protocol 1 is usable, but no clientPin entry is added here, so a matching protocol is not
  // enough.
  Ctap2Authenticator::Options no_pin_option;
  no_pin_option.pin_uv_protocols = {Value(1)};
  Model m(no_pin_option);
  EXPECT_THROW(ClientPin{*m.ctap}, std::invalid_argument);
}

TEST(ClientPin, TokensByPinWorkForCredentialManagementOnBothProtocols) {
  for (int protocol : {1, 2}) {
    Model m(Model::options({Value(protocol)}));
    ClientPin pin(*m.ctap);
    const std::string token = pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT);
    EXPECT_EQ(token.size(), 32u);
    // The model checks the pinUvAuthParam made with the token.
    CredentialManagement cm(*m.ctap, pin.protocol(), token);
    EXPECT_EQ(cm.get_metadata().size(), 2u) << protocol;
    // One key agreement followed by one token request with permissions.
    EXPECT_EQ(m.subcommands(), (std::vector<std::int64_t>{2, 9}));
    const Value req = m.key->requests(CTAP_CLIENT_PIN).back();
    EXPECT_EQ(req.find(1)->as_int64(), protocol);
    // Member 9 carries the permission bits, 4 being credential management; member 0x0A, the RP ID,
    // stays out because none was passed.
    EXPECT_EQ(req.find(9)->as_int64(), 4);
    EXPECT_EQ(req.find(0x0A), nullptr);
  }
}

TEST(ClientPin, PermissionsNeedTheTokenOptionAndEachCallAgreesAfresh) {
  Model legacy(Model::options({Value(1)}, /*token_option=*/false));
  ClientPin pin(*legacy.ctap);
  pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT, std::string("example.invalid"));
  pin.get_pin_token("1234");
  // Without the pinUvAuthToken option the permission and the RP ID are dropped silently and
  // subcommand 5 is used.
  EXPECT_EQ(legacy.subcommands(), (std::vector<std::int64_t>{2, 5, 2, 5}));
  for (const Value& r : legacy.key->requests(CTAP_CLIENT_PIN)) {
    EXPECT_EQ(r.find(9), nullptr);
    EXPECT_EQ(r.find(0x0A), nullptr);
  }
  const auto reqs = legacy.key->requests(CTAP_CLIENT_PIN);
  // Requests 1 and 3 are the two token requests, and member 3 is the platform's public key.
  // Different keys show that a new pair is made per call.
  EXPECT_NE(cbor::encode_canonical(*reqs[1].find(3)), cbor::encode_canonical(*reqs[3].find(3)));

  Model modern(Model::options({Value(2)}));
  ClientPin p2(*modern.ctap);
  p2.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT, std::string("example.invalid"));
  // Zero permissions select subcommand 5 even on a device that supports 9.
  p2.get_pin_token("1234", 0);
  EXPECT_EQ(modern.subcommands(), (std::vector<std::int64_t>{2, 9, 2, 5}));
  EXPECT_EQ(*modern.key->requests(CTAP_CLIENT_PIN)[1].find(0x0A)->as_text(), "example.invalid");
}

TEST(ClientPin, DeviceRefusalsArriveAsCtapErrors) {
  {
    Model m(Model::options({Value(2)}));
    ClientPin pin(*m.ctap);
    try {
      pin.get_pin_token("0000", ClientPin::CREDENTIAL_MGMT);
      // FAIL records the failure and returns from the test, so the catch below does not hide it.
      FAIL() << "wrong PIN accepted";
    } catch (const CtapError& e) {
      // 0x31 is the CTAP status for an invalid PIN.
      EXPECT_EQ(e.code(), 0x31);
    }
    // The wrong PIN above used up one of eight tries.
    EXPECT_EQ(pin.get_pin_retries().first, 7);
    EXPECT_FALSE(pin.get_pin_retries().second.has_value());
  }
  {
    // clientPin is present but false here. The constructor must accept that, so that the device
    // can answer 0x35, PIN not set.
    Model m(Model::options({Value(1)}, true, std::nullopt));
    m.key->set_pin(std::nullopt);
    ClientPin pin(*m.ctap);
    try {
      pin.get_pin_token("1234");
      FAIL();
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), 0x35);
    }
  }
  {
    Ctap2Authenticator::Options o = Model::options({Value(2)});
    // 0x03 lacks bit 0x04 for credential management, so the device answers 0x40, unauthorized
    // permission.
    o.grantable_permissions = 0x03;
    Model m(o);
    try {
      ClientPin(*m.ctap).get_pin_token("1234", ClientPin::CREDENTIAL_MGMT);
      FAIL();
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), 0x40);
    }
  }
}

TEST(ClientPin, UvTokensFollowTheDevicesBuiltInVerification) {
  Ctap2Authenticator::Options o = Model::options({Value(2)});
  o.options.emplace_back("uv", true);
  Model with_uv(o);
  ClientPin pin(*with_uv.ctap);
  const std::string token = pin.get_uv_token(ClientPin::CREDENTIAL_MGMT);
  CredentialManagement cm(*with_uv.ctap, pin.protocol(), token);
  EXPECT_NO_THROW(cm.get_metadata());
  // Subcommand 6 replaces 9: the token is obtained without a PIN.
  EXPECT_EQ(with_uv.subcommands(), (std::vector<std::int64_t>{2, 6}));

  Model without(Model::options({Value(2)}));
  try {
    ClientPin(*without.ctap).get_uv_token(ClientPin::CREDENTIAL_MGMT);
    FAIL();
  } catch (const CtapError& e) {
    // The constructor succeeds, since clientPin is there; the missing uv option shows up only when
    // the token is requested, as 0x2B, unsupported option.
    EXPECT_EQ(e.code(), 0x2B);
  }
}

TEST(ClientPin, BadTokensAreValueErrors) {
  Ctap2Authenticator::Options o = Model::options({Value(1)});
  // 48 bytes decrypt without trouble, being three blocks, so it is the length check on the token
  // that raises std::invalid_argument.
  o.token_length = 48;
  Model m(o);
  EXPECT_THROW(ClientPin(*m.ctap).get_pin_token("1234"), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::devices
