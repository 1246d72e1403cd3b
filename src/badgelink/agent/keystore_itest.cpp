// The key stores against independent peers: python3's json module on the key
// store file, python3-ecdsa's RFC 6979 signer and python3-cryptography's ECDH
// on exported scalars, and openssl pkeyutl verifying a store's signature.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_file.h"
#include "badgelink/agent/keystore_file_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/p256.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink {
namespace {

using Bytes = crypto::Bytes;

// Both overloads give hex text. The tests exchange keys, messages and handles with the peers in
// that form, since raw bytes could contain spaces or newlines and break the line-based formats.
std::string hex(std::span<const std::uint8_t> b) { return core::hex_encode(b); }
std::string hex(std::string_view b) { return core::hex_encode(b); }

// A failed import ends python3 with a failure status, which shell_output raises as an exception,
// and that exception becomes the false answer. The module name goes inside the quoted command as
// it stands, so pass only plain module names.
bool python_has(const std::string& module) {
  try {
    testing::shell_output("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs the script with one argument and returns its standard output split at newlines. An empty
// output line stays in the result as an empty string, so callers can match lines to inputs by
// index.
std::vector<std::string> python_lines(const testing::TempDir& dir, const std::string& script,
                                      const std::string& argument) {
  const auto s = dir.write("peer.py", script);
  std::istringstream out(testing::shell_output("/usr/bin/python3 " + testing::shell_quote(s.string()) + " " +
                                               testing::shell_quote(argument)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

class KeyStorePeers : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keystore-peers"};
  // Declared after dir_ because its initializer reads dir_.path(). The same object goes to each
  // FileKeyStore a test opens, so a store opened later works with the same protection.
  std::shared_ptr<SwitchableProtection> protection_ =
      std::make_shared<SwitchableProtection>(dir_.path() / "machine.key");

  // Calls `use(store, handle, i)` for `per_kind` new keys of each kind
  // (persistent, ephemeral) in a memory store and in a file store.
  template <class F>
  void for_each_key(int per_kind, F&& use) {
    // Both stores live only for this call, so `use` must copy out what it needs, as the callers do
    // by appending to strings and vectors.
    InMemoryKeyStore memory;
    FileKeyStore file(dir_.path() / "keys.json", protection_);
    // Runs on across stores and kinds, so no handle repeats: with per_kind 5 the handles are k0 to
    // k19. The index given to `use` starts again at 0 for each kind.
    int n = 0;
    for (KeyStore* s : {static_cast<KeyStore*>(&memory), static_cast<KeyStore*>(&file)}) {
      for (const bool ephemeral : {false, true}) {
        for (int i = 0; i < per_kind; ++i) {
          const std::string h = "k" + std::to_string(n++);
          s->generate(h, ephemeral);
          SCOPED_TRACE(s->type_name() + (ephemeral ? " ephemeral" : " persistent"));
          use(*s, h, i);
        }
      }
    }
  }
};

TEST_F(KeyStorePeers, TheFileIsJsonDumpsOfItsMapByteForByte) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> handles = {
      "owner", "caf\xc3\xa9", "del\x7f", "key \xf0\x9f\x94\x91", "quote\" back\\slash", "tab\t nl\n cr\r bs\b ff\f",
      "\x01\x1f", "", "\xe2\x80\x94 \xef\xbf\xbf"};
  const auto path = dir_.path() / "keys.json";
  {
    // The inner block ends the store before python3 opens the file, so the comparison is made on
    // what the store left on disk.
    FileKeyStore s(path, protection_);
    for (const auto& h : handles) s.generate(h);
  }
  // Loading and dumping again must give the identical text, which checks separators, escapes and
  // member order at once. Handles are printed as hex so that one holding a newline still takes a
  // single output line.
  const auto lines = python_lines(dir_, R"(import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
d = json.loads(text)
print("same" if json.dumps(d) == text else "differs: " + json.dumps(d))
for k in d:
    print(k.encode("utf-8").hex())
)",
                                  path.string());
  // One verdict line and nine handles make ten lines. This has to be an ASSERT, because the loop
  // below indexes lines by handle.
  ASSERT_EQ(lines.size(), handles.size() + 1);
  EXPECT_EQ(lines[0], "same");
  // A Python dict keeps insertion order, so this also checks that the file lists handles in the
  // order they were generated.
  for (std::size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(lines[i + 1], hex(handles[i])) << i;
}

TEST_F(KeyStorePeers, PythonParsesTheMalformedFilesAsTheStoreDoes) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // Each value is 62 + 2 = 64 hex digits, a 32-byte scalar. They differ, so the result shows which
  // of two repeated members was kept.
  const std::string a = std::string(62, '1') + "0a", b = std::string(62, '2') + "0b";
  const struct {
    std::string name;
    std::string text;
  } files[] = {
      {"bom", "\xEF\xBB\xBF{}"},
      {"repeated", "{\"x\": \"" + a + "\", \"y\": \"" + b + "\", \"x\": \"" + b + "\"}"},
      {"list", "[\"" + a + "\"]"},
      {"plain", "{\"x\": \"" + a + "\"}"},
  };
  std::string listing;
  // The script splits this listing at whitespace, so neither the scratch path nor a file name may
  // contain any.
  for (const auto& f : files) listing += dir_.write(f.name + ".json", f.text).string() + "\n";
  const auto list_file = dir_.write("files.txt", listing);
  // json's decoding error is a ValueError, so a file that does not parse prints "refused", while
  // valid JSON that is no object prints "not-object". The output keeps the order of files[].
  const auto verdicts = python_lines(dir_, R"(import json, sys
for path in open(sys.argv[1]).read().split():
    try:
        d = json.loads(open(path, encoding="utf-8").read())
        print("object " + " ".join(k + "=" + v for k, v in d.items()) if isinstance(d, dict) else "not-object")
    except ValueError:
        print("refused")
)",
                                     list_file.string());
  ASSERT_EQ(verdicts.size(), 4u);
  EXPECT_EQ(verdicts[0], "refused");
  // Python keeps the first place of a repeated member but its last value: x=a, y=b, x=b reads back
  // as x=b, y=b.
  EXPECT_EQ(verdicts[1], "object x=" + b + " y=" + b);
  EXPECT_EQ(verdicts[2], "not-object");
  EXPECT_EQ(verdicts[3], "object x=" + a);

  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto path = dir_.path() / (f.name + ".json");
    // Python tells these two apart, but the store refuses both, and does so in its constructor,
    // before any key can be asked for.
    if (f.name == "bom" || f.name == "list") {
      EXPECT_THROW(FileKeyStore(path, protection_), KeyStoreError);
      continue;
    }
    FileKeyStore s(path, protection_);
    // The repeated member: the last value, at the first place.
    EXPECT_EQ(hex(s.export_scalar("x")), f.name == "repeated" ? b : a);
  }
}

TEST_F(KeyStorePeers, PythonEcdsaSignsExportedScalarsAsTheStoresDo) {
  if (!python_has("ecdsa")) GTEST_SKIP() << "python3-ecdsa is not installed";
  std::string input;
  std::vector<std::string> ours;
  // Five keys of two kinds in two stores give 20 signatures. Message lengths are 0, 17, 34, 51 and
  // 68 bytes, so both the empty message and one longer than a 64-byte SHA-256 block are signed.
  for_each_key(5, [&](KeyStore& s, const std::string& h, int i) {
    const Bytes data = crypto::random_bytes(static_cast<std::size_t>(i * 17));
    input += hex(s.export_scalar(h)) + " " + hex(data) + "\n";
    ours.push_back(hex(s.sign(h, data)));
  });
  const auto in = dir_.write("input.txt", input);
  // RFC 6979 derives the nonce from key and message, so two correct signers agree byte for byte.
  // sigencode_string gives r and s side by side, the store's own form. An empty message leaves one
  // word on its line, and the added "" stands in for the second.
  const auto theirs = python_lines(dir_, R"(import sys, hashlib, ecdsa
from ecdsa.util import sigencode_string
for line in open(sys.argv[1]):
    d, m = (line.split() + [""])[:2]
    sk = ecdsa.SigningKey.from_string(bytes.fromhex(d), curve=ecdsa.NIST256p)
    print(sk.sign_deterministic(bytes.fromhex(m), hashfunc=hashlib.sha256, sigencode=sigencode_string).hex())
)",
                                   in.string());
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << i;
}

TEST_F(KeyStorePeers, PythonCryptographyDerivesTheSameEcdhSecret) {
  if (!python_has("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  std::string input;
  std::vector<std::string> ours;
  for_each_key(2, [&](KeyStore& s, const std::string& h, int) {
    // Only the public half of this fresh key is kept. Python repeats the exchange from the store's
    // exported scalar, so a match checks export_scalar and ecdh together.
    const Bytes peer = crypto::public_bytes(crypto::generate_p256());
    input += hex(s.export_scalar(h)) + " " + hex(peer) + "\n";
    ours.push_back(hex(s.ecdh(h, peer)));
  });
  const auto in = dir_.write("input.txt", input);
  const auto theirs = python_lines(dir_, R"(import sys
from cryptography.hazmat.primitives.asymmetric import ec
for line in open(sys.argv[1]):
    d, p = line.split()
    key = ec.derive_private_key(int(d, 16), ec.SECP256R1())
    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(p))
    print(key.exchange(ec.ECDH(), peer).hex())
)",
                                   in.string());
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << i;
}

TEST_F(KeyStorePeers, OpensslVerifiesAStoresSignatureUnderItsPoint) {
  const auto ossl = [](const std::string& args) { return testing::shell_output("openssl " + args + " 2>&1"); };
  const auto at = [&](const char* name) { return testing::shell_quote((dir_.path() / name).string()); };
  const std::string msg = "badge link key store signature";
  dir_.write("msg.txt", msg);
  // pkeyutl verifies over a digest, not a message, so the hash is made here once; the store is
  // given the message itself.
  ossl("dgst -sha256 -binary -out " + at("digest.bin") + " " + at("msg.txt"));
  // The command names fixed files whose contents are rewritten for each key, so it can be built
  // once, before the loop.
  const std::string verify =
      "pkeyutl -verify -pubin -inkey " + at("pub.pem") + " -in " + at("digest.bin") + " -sigfile " + at("sig.der");
  for_each_key(1, [&](KeyStore& s, const std::string& h, int) {
    const Bytes point = s.public_key(h);
    // The point as PEM through a SubjectPublicKeyInfo: a fixed 26-byte head, then the point.
    const std::string spki = *core::hex_decode("3059301306072a8648ce3d020106082a8648ce3d030107034200") +
                             std::string(point.begin(), point.end());
    // 26 + 65 = 91 bytes. The head is constant, so it fits only the 65-byte uncompressed point
    // that public_key returns.
    dir_.write("pub.der", spki);
    ossl("pkey -pubin -inform DER -in " + at("pub.der") + " -out " + at("pub.pem"));
    // The store gives r and s as 32 bytes each, while pkeyutl expects a DER signature; the 32 is
    // the width of one half.
    Bytes der = core::p256::raw_to_der(s.sign(h, Bytes(msg.begin(), msg.end())), 32);
    dir_.write("sig.der", std::string(der.begin(), der.end()));
    EXPECT_NE(ossl(verify).find("Signature Verified Successfully"), std::string::npos);
    // An altered signature is refused (pkeyutl ends with a failure status).
    der[der.size() - 1] ^= 1;
    // The flipped bit is in the last byte of s. The DER lengths still hold, so the refusal comes
    // from the signature check and not from parsing.
    dir_.write("sig.der", std::string(der.begin(), der.end()));
    EXPECT_THROW(ossl(verify), std::runtime_error);
  });
}

}  // namespace
}  // namespace talvenor::badgelink
