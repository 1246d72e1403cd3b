// What the hardware wallet writes to a PIV card, read back by other readers:
// OpenSC's pkcs15-tool and its PKCS#11 module (through the agent's own
// PKCS#11 provider) over pcscd + vpcd, with python3-cryptography making the
// certificates and giving their RFC 4514 names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "core/bytes.h"
#include "core/json.h"
#include "core/process.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pkcs11_module.h"
#include "durer/wallet/pkcs11_token.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_applet.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

using testing::kPivReaderName;
using Json = nlohmann::json;

// The agent's default module is OpenSC's on Linux.
const std::string kOpenscModule = pkcs11::default_module_path();

// Looks for the reader daemon, the two OpenSC files and the Python package in that order. The &&
// stops at the first one missing, so Python is asked only when the rest is there.
bool peers_available() {
  return testing::PcscdPeer::available() && std::filesystem::exists("/usr/bin/pkcs15-tool") &&
         std::filesystem::exists(kOpenscModule) && testing::python_has("cryptography");
}
// This has to be a macro because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper and the test body would run on without its peers. Use it
// as the first statement of a test, before a Card starts anything.
#define SKIP_WITHOUT_PEERS()                                                                         \
  if (!peers_available())                                                                           \
  GTEST_SKIP() << "pcscd/vpcd with mount rights, OpenSC (pkcs15-tool, " << kOpenscModule            \
               << ") or python3-cryptography is missing"

// One certificate per PIV slot, made and read by python3-cryptography: names
// with multi-valued RDNs, every escape, non-ASCII text and dotted OIDs; RSA
// (long enough for chained writes and 61xx reads) and EC keys; serials with
// the high bit set. One JSON line per certificate.
constexpr const char* kCertMaker = R"(import sys, json, datetime, hashlib
from cryptography import x509
from cryptography.x509.oid import NameOID, ObjectIdentifier
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

def rdn(*pairs): return x509.RelativeDistinguishedName([x509.NameAttribute(o, v) for o, v in pairs])
N = NameOID
names = {
 "9a": x509.Name([rdn((N.COUNTRY_NAME, "FI")), rdn((N.ORGANIZATION_NAME, "Acme, Inc"), (N.ORGANIZATIONAL_UNIT_NAME, "#Lab")),
                  rdn((N.COMMON_NAME, "Zo\u00eb M\u00fcller "))]),
 "9c": x509.Name([rdn((N.DOMAIN_COMPONENT, "com")), rdn((N.DOMAIN_COMPONENT, "example")), rdn((N.USER_ID, "u1")),
                  rdn((N.STREET_ADDRESS, "1 Main St; Bldg <A>")), rdn((N.COMMON_NAME, ' lead "q" \\ back'))]),
 "9d": x509.Name([rdn((N.LOCALITY_NAME, "Espoo"), (N.STATE_OR_PROVINCE_NAME, "Uusimaa")), rdn((N.COMMON_NAME, "x")),
                  rdn((ObjectIdentifier("1.2.3.4.5"), "dotted")), rdn((N.EMAIL_ADDRESS, "ann@example.com"))]),
 "9e": x509.Name([rdn((N.SERIAL_NUMBER, "42")), rdn((N.COMMON_NAME, "+plus=eq#"))]),
}
keys = {"9a": rsa.generate_private_key(65537, 2048), "9c": ec.generate_private_key(ec.SECP256R1()),
        "9d": ec.generate_private_key(ec.SECP384R1()), "9e": rsa.generate_private_key(65537, 2048)}
serials = {"9a": 1, "9c": 255, "9d": 2**63, "9e": 0x7FFFFFFFFFFFFFFFFFFF}
ca_key = ec.generate_private_key(ec.SECP256R1())
ca = x509.Name([rdn((N.ORGANIZATION_NAME, "Corp"), (N.ORGANIZATIONAL_UNIT_NAME, "PKI")), rdn((N.COMMON_NAME, "Test CA"))])
t = datetime.datetime(2024, 5, 1)
def der_int(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")  # room for the sign bit
    return bytes([2, len(b)]) + b
for slot in ("9a", "9c", "9d", "9e"):
    c = (x509.CertificateBuilder().subject_name(names[slot]).issuer_name(ca).public_key(keys[slot].public_key())
         .serial_number(serials[slot]).not_valid_before(t).not_valid_after(t + datetime.timedelta(days=1))
         .sign(ca_key, hashes.SHA256()))
    der = c.public_bytes(serialization.Encoding.DER)
    back = x509.load_der_x509_certificate(der)
    print(json.dumps({"slot": slot, "der": der.hex(), "subject": back.subject.rfc4514_string(),
                      "issuer": back.issuer.rfc4514_string(), "serial": "%X" % back.serial_number,
                      "serial_der": der_int(back.serial_number).hex(),
                      "sha1": hashlib.sha1(der).hexdigest()}))
)";

// What Python says about one certificate, kept as the reference for both tests. Only der holds raw
// bytes; the rest is text. serial is upper-case hex without padding, while serial_der is the whole
// DER INTEGER in lower-case hex. Serial 255 gives "FF" and "020200ff", the extra 00 keeping the
// number positive.
struct MadeCert {
  std::string slot, der, subject, issuer, serial, serial_der, sha1;
};

// Runs the Python script once and parses its output line by line, in the order 9a, 9c, 9d, 9e.
// Each run generates new keys, so two calls give different certificates: a test calls this once
// and compares everything with that result.
std::vector<MadeCert> make_certs() {
  std::vector<MadeCert> out;
  for (const std::string& line : testing::python_lines(kCertMaker, "")) {
    const Json j = Json::parse(line);
    out.push_back({j["slot"], core::pytext::bytes_fromhex(j["der"].get<std::string>()), j["subject"], j["issuer"], j["serial"],
                   j["serial_der"], j["sha1"]});
  }
  return out;
}

// The name with the members of each multi-valued RDN sorted: python's
// version may keep them in set order.
std::string rdn_sorted(const std::string& text) {
  // There is a current RDN with a current member from the start, so back().back() is valid even
  // for an empty text or one that begins with a separator.
  std::vector<std::vector<std::string>> rdns(1, std::vector<std::string>(1));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash is copied together with the character after it, so an escaped separator does not
    // split: "O=Acme\, Inc+OU=\#Lab" stays one RDN with two members. In a hex escape such as \C3
    // the second digit follows as an ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      rdns.back().back() += text.substr(i, 2);
      ++i;
    } else if (c == ',') {
      rdns.emplace_back(1);
    } else if (c == '+') {
      rdns.back().emplace_back();
    } else {
      rdns.back().back() += c;
    }
  }
  std::string out;
  for (auto& r : rdns) {
    // Only members within one RDN are sorted. The order of the RDNs is kept, so a name listed back
    // to front still compares as different.
    std::sort(r.begin(), r.end());
    // The separators are also written after the last item: "OU=b+O=a,CN=x" becomes
    // "O=a+OU=b+,CN=x+,". The result is only good for comparing with another one made here.
    for (const std::string& a : r) out += a + "+";
    out += ",";
  }
  return out;
}

// Brings Python's SHA-1 hex into the form of the wallet's thumbprints: "0a1b" becomes "0A:1B".
std::string upper_pairs(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ":";
    out += hex.substr(i, 2);
  }
  // The parameter is unsigned char because std::toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// OpenSC's key references of the four slots.
const std::map<std::string, std::string> kOpenscId = {{"9a", "01"}, {"9c", "02"}, {"9d", "03"}, {"9e", "04"}};

// The simulated environment of one test. Member order matters: dir comes first because conf and
// home are built from its path, and destruction runs backwards, so card goes before the applet it
// answers from and before the pcscd it is connected to. Wallets get a pointer to bus, so they must
// not be used after the Card is gone.
struct Card {
  testing::TempDir dir{"piv-opensc"};
  // OpenSC keeps no cache of card files, and anything it writes stays in here.
  testing::ScopedEnv conf{
      "OPENSC_CONF",
      dir.write("opensc.conf", "app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n").string()};
  testing::ScopedEnv home{"HOME", dir.path().string()};
  std::unique_ptr<testing::PcscdPeer> pcscd;
  testing::PivApplet applet;
  std::unique_ptr<testing::VirtualCard> card;
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();

  // For tests that need no look at the empty reader. The order is fixed, since insert() takes its
  // port from the daemon that start_reader() creates.
  bool start() {
    start_reader();
    return insert();
  }
  void start_reader() {
    // The CHUID is put into the applet before there is a reader, so the card has it from its first
    // command on.
    const auto chuid = testing::piv_chuid();
    applet.set_object(testing::kPivChuidTag, std::string(chuid.begin(), chuid.end()));
    pcscd = testing::start_piv_reader();
  }
  bool insert() {
    card = std::make_unique<testing::VirtualCard>(pcscd->vpcd_port(), applet.responder(), testing::piv_atr());
    // The control code is ignored: each one passed to this hook resets the applet. The lambda
    // holds this, so a Card must stay where it was built.
    card->set_on_control([this](std::uint8_t) { applet.reset(); });
    if (!card->insert()) return false;
    // Waits until the card is visible through the reader; otherwise a tool started right
    // afterwards could still find the reader empty. An empty answer counts as failure.
    return !testing::wait_for_card_reader().empty();
  }
  HardwareWalletProvider wallet() { return HardwareWalletProvider(settings, &bus); }
};

// Runs the tool with the given arguments and a limit of 60 seconds. A failed run is not reported
// here, so callers check ok() before they use the output.
core::ProcessResult pkcs15_tool(std::vector<std::string> args) {
  args.insert(args.begin(), "pkcs15-tool");
  return core::run_process(args, std::chrono::seconds(60));
}

// "ID : 01" -> "Encoded serial : 02 01 01" of each certificate pkcs15-tool lists.
std::map<std::string, std::string> listed_serials(const std::string& listing) {
  std::map<std::string, std::string> out;
  static const std::regex id_re(R"(^\s*ID\s*:\s*([0-9A-Fa-f]+)\s*$)");
  // Tag, length and content are captured apart because the tool prints spaces between them. Joined
  // and lower-cased, "02 02 00FF" becomes "020200ff", the form of MadeCert::serial_der.
  static const std::regex serial_re(R"(^\s*Encoded serial\s*:\s*([0-9A-Fa-f]{2}) ([0-9A-Fa-f]{2}) ([0-9A-Fa-f]+)\s*$)");
  std::string id;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, id_re)) {
      // The ID is remembered until the next one, since it stands on a line before its serial. A
      // serial with no ID before it is dropped, and the later comparison then fails on the missing
      // entry.
      id = m[1];
    } else if (std::regex_match(line, m, serial_re) && !id.empty()) {
      out[id] = core::pytext::lower(m[1].str() + m[2].str() + m[3].str());
    }
  }
  return out;
}

TEST(PivOpenscPeers, Pkcs15ToolReadsBackWhatTheWalletImportedAndDeleted) {
  SKIP_WITHOUT_PEERS();
  Card c;
  ASSERT_TRUE(c.start());
  auto wallet = c.wallet();
  const auto certs = make_certs();
  ASSERT_EQ(certs.size(), 4u);
  // The wallet is given PEM while the reference is DER, so the byte comparison below also covers
  // the conversion.
  for (const MadeCert& m : certs) wallet.import_certificate(kPivReaderName, m.slot, core::x509::from_der(m.der).pem());

  const auto listed = pkcs15_tool({"--list-certificates"});
  ASSERT_TRUE(listed.ok()) << listed.output;
  std::map<std::string, std::string> want;
  for (const MadeCert& m : certs) want[kOpenscId.at(m.slot)] = m.serial_der;
  // Whole maps are compared, so a missing, additional or swapped certificate fails as well as a
  // wrong serial.
  EXPECT_EQ(listed_serials(listed.output), want) << listed.output;

  for (const MadeCert& m : certs) {
    const auto read = pkcs15_tool({"--read-certificate", kOpenscId.at(m.slot)});
    ASSERT_TRUE(read.ok()) << read.output;
    // Parsing starts at the PEM header, whatever the tool printed before it.
    const auto begin = read.output.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos) << read.output;
    EXPECT_EQ(core::hex_encode(core::x509::from_pem(read.output.substr(begin)).der()), core::hex_encode(m.der))
        << m.slot;
    // The wallet's own reading of the same object.
    const WalletJson ours = wallet.read_certificate(kPivReaderName, m.slot);
    ASSERT_TRUE(ours.is_object()) << m.slot;
    EXPECT_EQ(ours["thumbprint"], upper_pairs(m.sha1)) << m.slot;
  }

  wallet.delete_certificate(kPivReaderName, "9d");
  const auto after = pkcs15_tool({"--list-certificates"});
  ASSERT_TRUE(after.ok()) << after.output;
  // "03" is slot 9d. The other three must still be listed with unchanged serials.
  want.erase("03");
  EXPECT_EQ(listed_serials(after.output), want) << after.output;
}

TEST(PivOpenscPeers, OpenscModuleListsWhatThePivLayerListsWithCryptographysNames) {
  SKIP_WITHOUT_PEERS();
  Card c;
  c.start_reader();
  // The module stays loaded for the process: it first sees the reader empty,
  // so nothing of a card from an earlier test stays in its slot.
  Pkcs11TokenProvider opensc(kOpenscModule);
  EXPECT_EQ(opensc.list_devices(), WalletJson::array());
  ASSERT_TRUE(c.insert());
  auto wallet = c.wallet();
  const auto certs = make_certs();
  ASSERT_EQ(certs.size(), 4u);
  for (const MadeCert& m : certs) wallet.import_certificate(kPivReaderName, m.slot, core::x509::from_der(m.der).pem());
  const WalletJson piv = wallet.list_certificates(kPivReaderName);

  // The same provider is asked again after the insertion, so this also shows that it notices a
  // card that arrived after loading.
  const WalletJson devices = opensc.list_devices();
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  const std::string device = devices[0]["device_id"];
  const WalletJson listed = opensc.list_certificates(device);

  // The same certificates, by thumbprint, through both layers.
  std::set<std::string> piv_prints, p11_prints;
  for (const auto& e : piv) piv_prints.insert(e["thumbprint"]);
  for (const auto& e : listed) p11_prints.insert(e["thumbprint"]);
  EXPECT_EQ(p11_prints, piv_prints);
  // The sets above hide duplicates; this count catches a certificate that the module lists twice.
  ASSERT_EQ(listed.size(), certs.size()) << listed.dump();

  for (const MadeCert& m : certs) {
    const std::string id = kOpenscId.at(m.slot);
    const WalletJson one = opensc.read_certificate(device, id);
    ASSERT_TRUE(one.is_object()) << m.slot;
    EXPECT_EQ(one["slot_name"], "external");
    EXPECT_EQ(one["thumbprint"], upper_pairs(m.sha1)) << m.slot;
    // The serial is expected without zero padding: slot 9a gives "1", not "01".
    EXPECT_EQ(one["serial_number"], m.serial) << m.slot;
    EXPECT_EQ(rdn_sorted(one["subject"]), rdn_sorted(m.subject)) << one["subject"] << " / " << m.subject;
    EXPECT_EQ(rdn_sorted(one["issuer"]), rdn_sorted(m.issuer)) << one["issuer"] << " / " << m.issuer;
  }
}

}  // namespace
}  // namespace talvenor::durer
