#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/bytes.h"
#include "diagnostics/diagnostics.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::diagnostics {
namespace {

using testing::IssueRequest;
using testing::PkiCert;

// python3-cryptography's reading of one DER certificate, in the summary's form.
constexpr const char* CERT_ORACLE = R"PY(
import sys, json
from cryptography import x509
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
ku = []
try:
    k = c.extensions.get_extension_for_class(x509.KeyUsage).value
    for n in ["digital_signature", "key_encipherment", "content_commitment", "data_encipherment",
              "key_agreement", "key_cert_sign", "crl_sign"]:
        if getattr(k, n):
            ku.append(n)
except x509.ExtensionNotFound:
    pass
try:
    eku = [o.dotted_string for o in c.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value]
except x509.ExtensionNotFound:
    eku = []
f = "%Y-%m-%dT%H:%M:%S+00:00"
after = getattr(c, "not_valid_after_utc", None) or c.not_valid_after
before = getattr(c, "not_valid_before_utc", None) or c.not_valid_before
print(json.dumps({"subject": c.subject.rfc4514_string(), "issuer": c.issuer.rfc4514_string(),
                  "not_after": after.strftime(f), "not_before": before.strftime(f),
                  "serial_number": str(c.serial_number), "key_usage": ku, "eku": eku}))
)PY";

// Tokens minted by the standard library: each input line is a JSON case
// {"header": <value or text>, "payload": ..., "raw_header": bool}.
constexpr const char* TOKEN_MINTER = R"PY(
import sys, json, base64
def seg(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
for line in open(sys.argv[1]):
    case = json.loads(line)
    h = case["header"].encode() if case.get("raw_header") else json.dumps(case["header"]).encode()
    parts = [seg(h)]
    if "payload" in case:
        parts.append(seg(json.dumps(case["payload"]).encode()))
        parts.append(seg(b"signature-bytes"))
    print(".".join(parts))
)PY";

bool peers_available() {
  return testing::openssl_available() && testing::python_has("cryptography");
}

struct Pki {
  PkiCert root, inter, leaf;
};

const Pki& pki() {
  static const Pki p = [] {
    Pki out;
    out.root = testing::issue_certificate(
        {.subject = "/CN=Root CA/O=Example", .extensions = "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign"});
    IssueRequest inter{.subject = "/DC=org/DC=example/CN=Issuing CA", .issuer = &out.root,
                       .extensions = "basicConstraints=critical,CA:true"};
    out.inter = testing::issue_certificate(inter);
    IssueRequest leaf{.subject = "/C=FI/O=Acme, Inc+OU=#Lab/CN=Zo\xC3\xAB M\xC3\xBCller /emailAddress=ann@example.com",
                      .issuer = &out.inter,
                      .not_after = "20300101000000Z",
                      .extensions = "keyUsage=critical,nonRepudiation,keyEncipherment\nextendedKeyUsage=clientAuth",
                      .serial_hex = "1F"};
    out.leaf = testing::issue_certificate(leaf);
    return out;
  }();
  return p;
}

// A name text with the attributes of each multi-valued RDN sorted: the
// oracle's version keeps them in a hash set, so their order varies by run.
std::string rdn_sorted(const std::string& text) {
  std::vector<std::vector<std::string>> rdns(1, std::vector<std::string>(1));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
  for (auto& rdn : rdns) {
    std::sort(rdn.begin(), rdn.end());
    for (const std::string& a : rdn) out += a + "+";
    out += ",";
  }
  return out;
}

TEST(CertSummary, MatchesCryptographyOracle) {
  if (!peers_available()) GTEST_SKIP() << "openssl or python3-cryptography missing";
  for (const PkiCert* c : {&pki().root, &pki().inter, &pki().leaf}) {
    const std::vector<std::string> oracle = testing::python_lines(CERT_ORACLE, c->der);
    ASSERT_EQ(oracle.size(), 1u);
    Json ours = _parse_cert_info(c->der);
    Json theirs = Json::parse(oracle[0]);
    for (const char* k : {"subject", "issuer"}) {
      ours[k] = rdn_sorted(ours[k].get<std::string>());
      theirs[k] = rdn_sorted(theirs[k].get<std::string>());
    }
    EXPECT_EQ(ours, theirs);
  }
  // The attributes of a multi-valued RDN in encoded (DER SET) order.
  EXPECT_EQ(_parse_cert_info(pki().leaf.der)["subject"],
            "1.2.840.113549.1.9.1=ann@example.com,CN=Zo\xC3\xAB M\xC3\xBCller\\ ,OU=\\#Lab+O=Acme\\, Inc,C=FI");
  const Json leaf = _parse_cert_info(pki().leaf.der);
  EXPECT_EQ(leaf["serial_number"], "31");
  EXPECT_EQ(leaf["not_after"], "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(leaf["key_usage"], Json::parse(R"(["key_encipherment","content_commitment"])"));
  EXPECT_EQ(leaf["eku"], Json::parse(R"(["1.3.6.1.5.5.7.3.2"])"));
  EXPECT_NE(leaf["subject"].get<std::string>().find("\\, Inc"), std::string::npos);
}

TEST(CertSummary, NotACertificate) {
  for (const std::string& bytes : {std::string(), std::string("\x30\x03\x02\x01\x01", 5), std::string(100, 'A')}) {
    const Json out = _parse_cert_info(bytes);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out["cert_parse_error"].is_string());
  }
}

TEST(CertSummary, PemArmour) {
  EXPECT_EQ(_der_to_pem(""), "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  const std::string one = _der_to_pem(std::string(48, '\x01'));
  EXPECT_EQ(one, "-----BEGIN CERTIFICATE-----\n" + core::base64_encode(std::string(48, '\x01')) +
                     "\n-----END CERTIFICATE-----");
  const std::string two = _der_to_pem(std::string(49, '\x02'));
  const std::string b64 = core::base64_encode(std::string(49, '\x02'));
  EXPECT_EQ(two, "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) +
                     "\n-----END CERTIFICATE-----");
  EXPECT_EQ(b64.size() - 64, 4u);
}

struct Capture {
  std::string machine_id, host;
  Json capabilities;
};

DiagnosticsInputs auth_inputs(Json proofs, Capture& seen) {
  DiagnosticsInputs in;
  in.env.getenv = [](const std::string&) -> std::optional<std::string> { return "PC-7"; };
  in.neighbours.discover_auth_capabilities = [] { return Json{{"is_domain_joined", false}}; };
  in.neighbours.generate_auth_proofs = [proofs, &seen](const std::string& id, const std::string& host, const Json& caps) {
    seen = {id, host, caps};
    return proofs;
  };
  return in;
}

TEST(AuthSection, ProofSummaries) {
  if (!peers_available()) GTEST_SKIP() << "openssl or python3-cryptography missing";
  const Pki& p = pki();
  const Json chain = {core::base64_encode(p.leaf.der), core::base64_encode(p.inter.der), core::base64_encode(p.root.der)};
  Json cases = Json::array();
  cases.push_back({{"header", {{"alg", "RS256"}, {"x5c", chain}, {"x5t#S256", "ab12"}}},
                   {"payload", {{"machine_id", "M1"}, {"hostname", "PC-7"}}}});
  cases.push_back({{"header", {{"alg", "RS256"}, {"x5c", {core::base64_encode(p.root.der), "A"}}}}, {"payload", Json::object()}});
  cases.push_back({{"header", {{"alg", "RS256"}}}, {"payload", {{"public_key_pem", "-----BEGIN PUBLIC KEY-----"}}}});
  cases.push_back({{"header", {{"alg", "RS256"}}}});  // one segment
  cases.push_back({{"header", "not json at all"}, {"raw_header", true}, {"payload", Json::object()}});
  std::string input;
  for (const Json& c : cases) input += c.dump() + "\n";
  const std::vector<std::string> tokens = testing::python_lines(TOKEN_MINTER, input);
  ASSERT_EQ(tokens.size(), cases.size());
  Json proofs = Json::array();
  const char* kinds[] = {"adcs-machine", "entra-device", "self-signed", "s1", "s2"};
  for (std::size_t i = 0; i < tokens.size(); ++i) proofs.push_back({{"cert_type", kinds[i]}, {"jwt", tokens[i]}});
  proofs.push_back({{"cert_type", "no-jwt"}});

  Capture seen;
  HubView hub;
  hub.machine_info = [] { return Json{{"machine_id", "M1"}}; };
  DiagnosticsInputs in = auth_inputs(proofs, seen);
  in.hub = hub;
  const Json out = _collect_auth(in);
  EXPECT_EQ(seen.machine_id, "M1");
  EXPECT_EQ(seen.host, "PC-7");
  EXPECT_EQ(seen.capabilities, Json({{"is_domain_joined", false}}));
  EXPECT_EQ(out["capabilities"], seen.capabilities);
  EXPECT_FALSE(out.contains("proofs_error"));
  ASSERT_EQ(out["proofs"].size(), proofs.size());

  const Json& full = out["proofs"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cert_type", "subject", "issuer", "not_after", "not_before", "serial_number",
                                            "key_usage", "eku", "chain", "thumbprint_sha256"}));
  EXPECT_EQ(full["serial_number"], "31");
  EXPECT_EQ(full["chain"], Json({_der_to_pem(p.leaf.der), _der_to_pem(p.inter.der), _der_to_pem(p.root.der)}));
  EXPECT_EQ(full["thumbprint_sha256"], "ab12");

  const Json& bad_element = out["proofs"][1];
  EXPECT_TRUE(bad_element.contains("subject"));  // the first element was read
  EXPECT_FALSE(bad_element.contains("chain"));
  EXPECT_TRUE(bad_element["parse_error"].is_string());

  EXPECT_EQ(out["proofs"][2].dump(),
            R"({"cert_type":"self-signed","chain":[],"thumbprint_sha256":null,"public_key_pem":"-----BEGIN PUBLIC KEY-----"})");
  for (std::size_t i : {3u, 4u, 5u}) {
    const Json& s = out["proofs"][i];
    EXPECT_EQ(s.size(), 2u) << s;
    EXPECT_TRUE(s["parse_error"].is_string()) << s;
  }
  // The signed tokens never reach the section.
  const std::string dumped = out.dump();
  for (const std::string& t : tokens) EXPECT_EQ(dumped.find(t.substr(t.find('.') + 1)), std::string::npos);
  EXPECT_EQ(dumped.find("hostname"), std::string::npos);
}

TEST(AuthSection, StageFailures) {
  Capture seen;
  DiagnosticsInputs in = auth_inputs(Json::array(), seen);
  in.neighbours.discover_auth_capabilities = []() -> Json { throw std::runtime_error("dsregcmd not found"); };
  in.env.getenv = [](const std::string&) { return std::nullopt; };
  Json out = _collect_auth(in);
  EXPECT_EQ(out.dump(), R"({"capabilities":{"error":"dsregcmd not found"},"proofs":[]})");
  EXPECT_EQ(seen.capabilities, Json({{"error", "dsregcmd not found"}}));
  EXPECT_EQ(seen.machine_id, "unknown");
  EXPECT_EQ(seen.host, "unknown");

  const Json proofs = Json::parse(R"([{"cert_type":"a","jwt":"x"},{"jwt":"y"},{"cert_type":"c","jwt":"z"}])");
  out = _collect_auth(auth_inputs(proofs, seen));
  ASSERT_EQ(out["proofs"].size(), 1u);
  EXPECT_EQ(out["proofs"][0]["cert_type"], "a");
  EXPECT_TRUE(out["proofs_error"].is_string());

  DiagnosticsInputs none;
  out = _collect_auth(none);
  EXPECT_TRUE(out["capabilities"]["error"].get<std::string>().starts_with("import failed: "));
  EXPECT_TRUE(out["proofs_error"].get<std::string>().starts_with("import failed: "));
}

}  // namespace
}  // namespace talvenor::diagnostics
