// The cryptographic profile against independent implementations:
// python3-ecdsa's RFC 6979 signer, python3-cryptography (AES-CCM, HKDF, ECDH,
// ECDSA verification) and the openssl command line (HKDF, ECDH, signatures).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "core/p256.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::crypto {
namespace {

// Lower-level codec for the peers' text files; the tests compare hex strings directly, so both
// sides must write lower-case digits.
std::string hex(ByteView b) { return core::hex_encode(b); }
// Turns a peer's hex into bytes and throws on malformed text, so broken peer output ends the test
// with that text instead of being compared as if it were data.
Bytes unhex(const std::string& h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::logic_error("bad hex from a peer: " + h);
  return Bytes(raw->begin(), raw->end());
}

// Probes for a module by importing it and reading success from shell_output not throwing. The name
// goes into a single-quoted shell command as it is, so pass plain module names only.
bool python_has(const std::string& module) {
  try {
    testing::shell_output("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs a peer script with the path of an input file as its only argument and returns its standard
// output line by line. The same two file names serve each call, and the tests pair results with
// their cases by line position, so a script must print exactly one line per case.
std::vector<std::string> python_lines(const testing::TempDir& dir, const std::string& script, const std::string& input) {
  const auto s = dir.write("peer.py", script);
  const auto in = dir.write("input.txt", input);
  std::istringstream out(testing::shell_output("/usr/bin/python3 " + testing::shell_quote(s.string()) + " " +
                                               testing::shell_quote(in.string())));
  std::vector<std::string> lines;
  // getline drops the newline, and a final newline adds no empty entry, so the line count equals
  // the case count.
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Byte equality can be demanded here because both signers derive the nonce from the key and the
// message. With random nonces two correct signatures over the same message would differ, and only
// verification could be tested.
TEST(CryptoPeer, PythonEcdsaSignsDeterministicallyByteForByte) {
  if (!python_has("ecdsa")) GTEST_SKIP() << "python3-ecdsa is not installed";
  testing::TempDir dir("badgelink-ecdsa");
  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < 500; ++i) {
    const auto key = generate_p256();
    // Lengths run from 0 to 96, so i = 0, 97, 194 and so on sign the empty message. Its input line
    // then holds the scalar alone, which is why the script pads the split line with an empty
    // second field.
    const Bytes msg = random_bytes(static_cast<std::size_t>(i % 97));
    input += hex(private_scalar(key)) + " " + hex(msg) + "\n";
    ours.push_back(hex(ecdsa_sign(key, msg)));
  }
  const auto theirs = python_lines(dir, R"(import sys, hashlib, ecdsa
from ecdsa.util import sigencode_string
for line in open(sys.argv[1]):
    d, m = (line.split() + [""])[:2]
    sk = ecdsa.SigningKey.from_string(bytes.fromhex(d), curve=ecdsa.NIST256p)
    print(sk.sign_deterministic(bytes.fromhex(m), hashfunc=hashlib.sha256, sigencode=sigencode_string).hex())
)",
                                   input);
  // The sizes are compared with ASSERT because the loop below indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "key " << i;
}

// Each case is one line of twelve fields separated by spaces. Empty values are written as "-",
// since Python's split() would drop an empty field and shift the ones after it. The script's h()
// and o() map "-" to empty bytes and back.
TEST(CryptoPeer, PythonCryptographyAgreesOnCcmHkdfEcdhAndSignatures) {
  if (!python_has("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  testing::TempDir dir("badgelink-pyca");
  // Ours -> theirs: they open our seals and verify our signatures; HKDF and
  // ECDH are recomputed and printed for comparison.
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // The associated data is 0 to 4 bytes long and the plaintext 0 to 273 (39 * 7), so empty,
    // sub-block and multi-block inputs all occur.
    const Bytes key = random_bytes(16), nonce = random_bytes(13), aad = random_bytes(static_cast<std::size_t>(i % 5));
    const Bytes plain = random_bytes(static_cast<std::size_t>(i * 7));
    // Even cases use an empty salt, which the script hands to HKDF and to CCM as None; odd cases
    // use 32 bytes.
    const Bytes z = random_bytes(32), salt = random_bytes(i % 2 ? 32 : 0);
    const auto a = generate_p256();
    const auto b = generate_p256();
    const Bytes msg = random_bytes(20);
    // Covers the one-shot channel as well as bare CCM. The script opens this with a key from HKDF
    // over z, the salt and the label plus type byte, a nonce of 13 zero bytes, and the salt as
    // associated data.
    const Bytes sealed = channel::seal(z, salt, wire::bytes_of(messages::SESSION_HS_INFO), messages::SESSION_MSG2, plain);
    input += hex(key) + " " + hex(nonce) + " " + (aad.empty() ? "-" : hex(aad)) + " " +
             hex(ccm_encrypt(key, nonce, aad, plain)) + " " + hex(z) + " " + (salt.empty() ? "-" : hex(salt)) + " " +
             hex(sealed) + " " + hex(private_scalar(a)) + " " + hex(public_bytes(b)) + " " + hex(public_bytes(a)) + " " +
             hex(msg) + " " + hex(ecdsa_sign(a, msg)) + "\n";
    // The plaintext is expected twice because ccm_encrypt and channel::seal both sealed it. The
    // closing "ok" is printed only after verify() returned, and a failed open or verification
    // raises in Python before the line is printed.
    expected.push_back((plain.empty() ? "-" : hex(plain)) + " " + (plain.empty() ? "-" : hex(plain)) + " " +
                       hex(ecdh(a, public_bytes(b))) + " ok");
  }
  const auto theirs = python_lines(dir, R"(import sys
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
h = lambda s: b"" if s == "-" else bytes.fromhex(s)
o = lambda b: b.hex() if b else "-"
for line in open(sys.argv[1]):
    key, nonce, aad, ct, z, salt, sealed, da, pb, pa, msg, sig = line.split()
    plain = AESCCM(h(key), tag_length=8).decrypt(h(nonce), h(ct), h(aad) or None)
    k = HKDF(hashes.SHA256(), 16, h(salt) or None, b"session-handshake\x31").derive(h(z))
    opened = AESCCM(k, tag_length=8).decrypt(bytes(13), h(sealed), h(salt) or None)
    priv = ec.derive_private_key(int(da, 16), ec.SECP256R1())
    shared = priv.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), h(pb)))
    s = h(sig)
    ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), h(pa)).verify(
        encode_dss_signature(int.from_bytes(s[:32], "big"), int.from_bytes(s[32:], "big")), h(msg), ec.ECDSA(hashes.SHA256()))
    print(o(plain), o(opened), shared.hex(), "ok")
)",
                                   input);
  // A script that stopped early would return fewer lines, so the count is settled before indexing.
  ASSERT_EQ(theirs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(theirs[i], expected[i]) << "case " << i;

  // Theirs -> ours: their CCM seals open with ours.
  const auto seals = python_lines(dir, R"(import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
for i in range(40):
    key, nonce, aad, pt = os.urandom(16), os.urandom(13), os.urandom(i % 4), os.urandom(i * 5)
    print(key.hex(), nonce.hex(), aad.hex() or "-", pt.hex() or "-", AESCCM(key, tag_length=8).encrypt(nonce, pt, aad or None).hex())
)",
                                  "");
  // This script reads no input and makes its own random cases, so the expected plaintext travels
  // in the same line as the seal.
  ASSERT_EQ(seals.size(), 40u);
  for (const auto& line : seals) {
    std::istringstream f(line);
    std::string key, nonce, aad, pt, ct;
    f >> key >> nonce >> aad >> pt >> ct;
    // The "-" must be turned back into empty bytes before unhex, which throws on text that is not
    // hex.
    EXPECT_EQ(ccm_decrypt(unhex(key), unhex(nonce), aad == "-" ? Bytes{} : unhex(aad), unhex(ct)),
              pt == "-" ? Bytes{} : unhex(pt));
  }
}

// Has no skip of its own, unlike the Python tests, so an openssl command must be on the path. Key
// a is made by the command line and loaded here, while b is made here and exported as a public
// key, so both import directions are exercised.
TEST(CryptoPeer, OpensslCommandLineAgrees) {
  testing::TempDir dir("badgelink-openssl");
  // Standard error is folded into the result, so error text ends up in what the checks below
  // compare or search.
  const auto ossl = [](const std::string& args) { return testing::shell_output("openssl " + args + " 2>&1"); };
  // The one-shot channel's key is HKDF with the label followed by the type byte.
  const Bytes z = random_bytes(32), salt = random_bytes(32);
  const auto key = channel::_key(z, salt, wire::bytes_of(messages::SESSION_HS_INFO), messages::SESSION_MSG2);
  std::string kdf = ossl("kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(z) + " -kdfopt hexsalt:" +
                         hex(salt) + " -kdfopt hexinfo:" + hex(wire::bytes_of("session-handshake\x31")) + " HKDF");
  // The kdf command prints upper-case pairs joined by colons. Dropping colons and newlines and
  // lowering the case turns "AB:CD" into "abcd", the form hex() gives.
  kdf.erase(std::remove_if(kdf.begin(), kdf.end(), [](char c) { return c == ':' || c == '\n'; }), kdf.end());
  std::transform(kdf.begin(), kdf.end(), kdf.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(kdf, hex(key));

  // Keys in PEM for the command line, made by it.
  ossl("ecparam -name prime256v1 -genkey -noout -out " + (dir.path() / "a.pem").string());
  ossl("ec -in " + (dir.path() / "a.pem").string() + " -pubout -out " + (dir.path() / "a.pub").string());
  const std::string text = ossl("ec -in " + (dir.path() / "a.pem").string() + " -text -noout");
  // The private scalar as printed ("priv:" then hex lines up to "pub:").
  std::string priv_hex;
  {
    // The 5 is the length of "priv:". The slice between the two markers still holds colons, spaces
    // and line breaks, which the digit filter removes.
    const auto from = text.find("priv:"), to = text.find("pub:");
    for (char c : text.substr(from + 5, to - from - 5)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) priv_hex.push_back(static_cast<char>(std::tolower(c)));
    }
    while (priv_hex.size() < 64) priv_hex.insert(priv_hex.begin(), '0');
    // Together with the padding above this fixes the width load_private demands: 62 digits gain
    // two zeros in front, 66 digits lose the first two.
    if (priv_hex.size() > 64) priv_hex = priv_hex.substr(priv_hex.size() - 64);  // a leading 00 byte
  }
  const auto a = load_private(unhex(priv_hex));
  const auto b = generate_p256();
  // ECDH: pkeyutl -derive with our public key as the peer.
  const Bytes b_point = public_bytes(b);
  // A SubjectPublicKeyInfo for P-256 is a fixed 26-byte head and the point.
  const Bytes spki_head = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  // The result is 26 + 65 = 91 bytes of DER, written to a file because the command line takes the
  // peer's key from one.
  Bytes spki = spki_head;
  spki.insert(spki.end(), b_point.begin(), b_point.end());
  dir.write("b.der", std::string(spki.begin(), spki.end()));
  ossl("pkey -pubin -inform DER -in " + (dir.path() / "b.der").string() + " -out " + (dir.path() / "b.pub").string());
  ossl("pkeyutl -derive -inkey " + (dir.path() / "a.pem").string() + " -peerkey " + (dir.path() / "b.pub").string() +
       " -out " + (dir.path() / "z.bin").string());
  // The -v option matters: without it od replaces repeated output lines with "*", and bytes would
  // be missing from the comparison.
  const std::string z_theirs = testing::shell_output("od -An -tx1 -v " + (dir.path() / "z.bin").string());
  std::string z_hex;
  for (char c : z_theirs) {
    if (std::isxdigit(static_cast<unsigned char>(c))) z_hex.push_back(c);
  }
  EXPECT_EQ(z_hex, hex(ecdh(a, b_point)));

  // Signatures both ways: theirs (DER) verifies with ours after the turn to
  // r‖s; ours, turned into DER, verifies with pkeyutl.
  const std::string msg = "badge link signature check";
  dir.write("msg.txt", msg);
  ossl("dgst -sha256 -sign " + (dir.path() / "a.pem").string() + " -out " + (dir.path() / "sig.der").string() + " " +
       (dir.path() / "msg.txt").string());
  const std::string der_hex = testing::shell_output("od -An -tx1 -v " + (dir.path() / "sig.der").string());
  std::string clean;
  for (char c : der_hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(c);
  }
  // DER integers vary in length, so the 32 makes each half fixed width and gives the 64 bytes
  // ecdsa_verify insists on.
  const Bytes their_raw = core::p256::der_to_raw(unhex(clean), 32);
  // Their signature is only verified, not compared with ours, as nothing here requires the command
  // line to use a deterministic nonce.
  EXPECT_NO_THROW(ecdsa_verify(public_bytes(a), wire::bytes_of(msg), their_raw));
  const Bytes our_der = core::p256::raw_to_der(ecdsa_sign(a, wire::bytes_of(msg)), 32);
  dir.write("ours.der", std::string(our_der.begin(), our_der.end()));
  // The verdict is read from the printed text, so the test depends on the wording "Verified OK".
  EXPECT_NE(ossl("dgst -sha256 -verify " + (dir.path() / "a.pub").string() + " -signature " +
                 (dir.path() / "ours.der").string() + " " + (dir.path() / "msg.txt").string())
                .find("Verified OK"),
            std::string::npos);
}

}  // namespace
}  // namespace talvenor::badgelink::crypto
