/*
 * Exercises the directory-backed system stores, the memory and collection stores, the key handles,
 * the store file reader and the error helpers against real certificates. The fixture points the
 * environment variables for the My and Root directories into a scratch directory, and tests write
 * files there before opening a store. Small helpers turn DER into the PEM, hash and list forms
 * that the expectations compare. Where an error code matters after an earlier call, tests clear
 * the last error first, so that a stale code cannot satisfy the check.
 */
#include "platform/machine_cert_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform::machine_cert_store {
namespace {

namespace fs = std::filesystem;
using testing::CertKey;
using testing::KeyedCertificate;
using testing::ScopedEnv;
using testing::TempDir;

std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Expects DER that parses as a certificate; the PEM text ends with a newline, so results can be
// joined to build bundles.
std::string pem_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return out;
}

// Gives the spelling used in names of files that the Root store writes: 20 hash bytes become 40
// digits, with 0x0a written as "0A".
std::string sha1_upper(const std::string& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// The 20 raw hash bytes, the form find_sha1 takes, unlike the hex text of sha1_upper.
std::string sha1_raw(const std::string& der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Walks the store by handing each context back to next() until null, keeping order and duplicates
// so that tests can compare both.
std::vector<std::string> ders_of(Store& store) {
  std::vector<std::string> out;
  for (CertContext c = store.next(nullptr); c; c = store.next(c)) out.push_back(c->der);
  return out;
}

void write_file(const fs::path& p, const std::string& data, mode_t mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode changes. Setting the mode explicitly keeps the umask from altering it,
  // which the key permission test depends on.
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Three keyed certificates made once for the suite.
class MachineCertStoreLinux : public ::testing::Test {
 protected:
  // Key generation is slow, above all for RSA, so the tests share these certificates and must not
  // modify them.
  static void SetUpTestSuite() {
    rsa_ = new KeyedCertificate(testing::make_keyed_certificate({.subject = "/CN=rsa", .key = CertKey::kRsa2048}));
    ec_ = new KeyedCertificate(testing::make_keyed_certificate({.subject = "/CN=ec", .key = CertKey::kP256}));
    other_ = new KeyedCertificate(testing::make_keyed_certificate({.subject = "/CN=other", .key = CertKey::kP256}));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete other_;
  }
  void SetUp() override { ASSERT_TRUE(testing::openssl_available()); }

  StoreHandle open(std::string_view name, std::uint32_t flags = 0x20004) {
    return system_backend().open_store(CERT_STORE_PROV_SYSTEM_W, flags, name);
  }

  static inline KeyedCertificate* rsa_ = nullptr;
  static inline KeyedCertificate* ec_ = nullptr;
  static inline KeyedCertificate* other_ = nullptr;
  // Declared before the two environment overrides because their initializers use its path;
  // destruction runs in reverse, so the overrides go before the directory.
  TempDir dir_{"cert-store"};
  ScopedEnv store_env_{"TALVENOR_CERT_STORE_DIR", (dir_.path() / "stores").string()};
  ScopedEnv root_env_{"TALVENOR_LOCAL_CA_DIR", (dir_.path() / "local-ca").string()};
};

// A missing My directory reads as an empty store, whereas a missing Root is an error. Asking for
// an existing store makes My fail too.
TEST_F(MachineCertStoreLinux, MissingMyIsEmptyButMissingRootFails) {
  const auto my = open("My");
  ASSERT_TRUE(my);
  EXPECT_EQ(my->next(nullptr), nullptr);
  set_last_error(0);
  EXPECT_EQ(open("Root"), nullptr);
  EXPECT_EQ(last_error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open("My", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
}

TEST_F(MachineCertStoreLinux, StoreFilesAreReadInPathOrderAndOtherFilesSkipped) {
  const fs::path my = dir_.path() / "stores" / "My";
  const std::string r = bytes(rsa_->der), e = bytes(ec_->der), o = bytes(other_->der);
  // The middle block has PEM markers but holds no certificate; it must be skipped without losing
  // the one after it.
  write_file(my / "b.crt", pem_of(e) + "junk\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pem_of(o),
             0644);
  write_file(my / "a.der", r, 0644);
  write_file(my / "c.txt", pem_of(r), 0644);
  write_file(my / "d.pem", pem_of(r), 0644);
  write_file(my / "sub" / "e.crt", pem_of(o), 0644);  // My is not read recursively
  const auto store = open("My");
  ASSERT_TRUE(store);
  // a.der gives r, b.crt gives e and o, c.txt is ignored for its suffix and d.pem gives r again,
  // so the same certificate in two files is listed twice.
  EXPECT_EQ(ders_of(*store), (std::vector<std::string>{r, e, o, r}));
  const auto first = store->next(nullptr);
  EXPECT_EQ(first->file, my / "a.der");
  const auto second = store->next(first);
  // Counts certificates rather than PEM blocks: b.crt has three blocks, two of them usable.
  EXPECT_EQ(second->certs_in_file, 2u);
  // My is read-only.
  EXPECT_FALSE(store->add_encoded(o, CERT_STORE_ADD_USE_EXISTING));
  EXPECT_EQ(last_error().code, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(store->remove(first));
}

TEST_F(MachineCertStoreLinux, RootIsReadRecursively) {
  const fs::path root = dir_.path() / "local-ca";
  write_file(root / "z.crt", pem_of(bytes(rsa_->der)), 0644);
  write_file(root / "corp" / "a.crt", pem_of(bytes(ec_->der)), 0644);
  const auto store = open("Root");
  ASSERT_TRUE(store);
  // Paths are ordered across directories, so corp/a.crt comes before z.crt although it lies
  // deeper.
  EXPECT_EQ(ders_of(*store), (std::vector<std::string>{bytes(ec_->der), bytes(rsa_->der)}));
}

// A certificate's key is the file of the same stem with the suffix .key. The number prefixes make
// path order match the expected array, where 0 stands for success.
TEST_F(MachineCertStoreLinux, KeyAcquisitionCodes) {
  const fs::path my = dir_.path() / "stores" / "My";
  write_file(my / "1-nokey.crt", pem_of(bytes(rsa_->der)), 0644);
  write_file(my / "2-open.crt", pem_of(bytes(rsa_->der)), 0644);
  // The key matches, but the group may read it, and that alone has to give NTE_PERM.
  write_file(my / "2-open.key", rsa_->key_pem, 0640);
  write_file(my / "3-wrong.crt", pem_of(bytes(rsa_->der)), 0644);
  // A valid key of another certificate is reported with the same code as the unparsable one below.
  write_file(my / "3-wrong.key", ec_->key_pem, 0600);
  write_file(my / "4-junk.crt", pem_of(bytes(rsa_->der)), 0644);
  write_file(my / "4-junk.key", "not a key", 0600);
  write_file(my / "5-good.crt", pem_of(bytes(rsa_->der)), 0644);
  write_file(my / "5-good.key", rsa_->key_pem, 0600);
  const auto store = open("My");
  ASSERT_TRUE(store);
  const std::uint32_t expected[] = {CRYPT_E_NO_KEY_PROPERTY, NTE_PERM, NTE_BAD_KEYSET, NTE_BAD_KEYSET, 0};
  std::size_t i = 0;
  for (CertContext c = store->next(nullptr); c; c = store->next(c), ++i) {
    SCOPED_TRACE(c->file.string());
    set_last_error(0);
    const auto key = system_backend().acquire_private_key(c, 0x40040);
    if (expected[i] == 0) {
      ASSERT_TRUE(key);
      EXPECT_EQ(key->key_spec, CERT_NCRYPT_KEY_SPEC);
      EXPECT_TRUE(key->caller_free);
    } else {
      EXPECT_FALSE(key);
      EXPECT_EQ(last_error().code, expected[i]);
    }
  }
  // Shows that the loop reached all five files; an early end would otherwise pass unnoticed.
  EXPECT_EQ(i, 5u);
  // This backend has neither key-provider properties nor CryptoAPI contexts, even for a
  // certificate in the store.
  EXPECT_FALSE(system_backend().key_prov_info(store->next(nullptr)));
  EXPECT_EQ(system_backend().acquire_context("c", "p", 24, 0x40), nullptr);
}

// Checks a signature over an already computed SHA-256 digest, using the public key in the
// certificate.
bool verify_rsa_pkcs1(const std::string& der, const std::string& digest, const std::string& sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
  // The && chain keeps the order OpenSSL needs, with init before the padding and digest settings.
  // Verification returns 1 for a match, 0 for a mismatch and a negative value on error, hence the
  // exact comparison.
  const bool ok = EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // The public key was borrowed from x, so freeing x is enough.
  X509_free(x);
  return ok;
}

TEST(MachineCertStoreKeys, SignaturesHaveTheCngForms) {
  const auto rsa = testing::make_keyed_certificate({.subject = "/CN=rsa", .key = CertKey::kRsa2048});
  const auto ec = testing::make_keyed_certificate({.subject = "/CN=ec", .key = CertKey::kP256});
  // Any 32 bytes serve as a SHA-256 digest here, since the key signs the value without hashing it
  // again.
  const std::string digest(32, '\x5a');
  const auto rkey = key_handle_from_pem(rsa.key_pem);
  ASSERT_TRUE(rkey);
  std::uint32_t n = 0;
  ASSERT_EQ(rkey->ncrypt_sign_hash(digest, true, nullptr, &n), 0);
  // A 2048-bit modulus gives 2048 / 8 = 256 bytes.
  EXPECT_EQ(n, 256u);
  std::string sig;
  ASSERT_EQ(rkey->ncrypt_sign_hash(digest, true, &sig, &n), 0);
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(verify_rsa_pkcs1(bytes(rsa.der), digest, sig));
  EXPECT_NE(rkey->ncrypt_sign_hash(digest, false, &sig, &n), 0);  // RSA needs its padding

  const auto ekey = key_handle_from_pem(ec.key_pem);
  ASSERT_TRUE(ekey);
  ASSERT_EQ(ekey->ncrypt_sign_hash(digest, false, nullptr, &n), 0);
  // CNG returns an ECDSA signature as r and s side by side, 32 + 32 = 64 bytes for P-256, not as
  // DER, whose length varies.
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(ekey->ncrypt_sign_hash(digest, false, &sig, &n), 0);
  EXPECT_EQ(sig.size(), 64u);
  // The CryptoAPI path does not take EC keys, so no hash object is made.
  EXPECT_EQ(ekey->create_hash(CALG_SHA_256), nullptr);
  EXPECT_EQ(last_error().code, NTE_BAD_ALGID);
  EXPECT_TRUE(key_matches_certificate(ec.key_pem, bytes(ec.der)));
  EXPECT_FALSE(key_matches_certificate(ec.key_pem, bytes(rsa.der)));
  EXPECT_EQ(key_handle_from_pem("nothing"), nullptr);
}

TEST_F(MachineCertStoreLinux, RootAddWritesOneFileAndKeepsAnExistingCopy) {
  const fs::path root = dir_.path() / "local-ca";
  // Needed because Root fails to open when its directory is missing.
  fs::create_directories(root);
  const std::string r = bytes(rsa_->der);
  auto store = open("Root", 0x24000);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add_encoded(r, CERT_STORE_ADD_USE_EXISTING));
  // Adding a certificate that is already there succeeds but writes nothing, as the count of one
  // directory entry below confirms.
  ASSERT_TRUE(store->add_encoded(r, CERT_STORE_ADD_USE_EXISTING));
  EXPECT_FALSE(store->add_encoded("not a certificate", CERT_STORE_ADD_USE_EXISTING));
  EXPECT_EQ(last_error().code, CRYPT_E_ASN1_BADTAG);
  const fs::path file = root / ("talvenor-" + sha1_upper(r) + ".crt");
  ASSERT_TRUE(fs::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  EXPECT_EQ(ders_of(*store), std::vector<std::string>{r});
  // close() returns true when the store was changed, and a second call has nothing left to report.
  EXPECT_TRUE(store->close());
  EXPECT_FALSE(store->close());

  store = open("Root", 0x24000);
  EXPECT_EQ(ders_of(*store), std::vector<std::string>{r});
  EXPECT_TRUE(store->add_encoded(r, CERT_STORE_ADD_USE_EXISTING));
  EXPECT_FALSE(store->close());  // nothing changed
}

// Removing a certificate deletes its whole file, so a file that also holds another certificate has
// to be left alone.
TEST_F(MachineCertStoreLinux, RootRemoveDeletesOnlyFilesHoldingThatCertificateAlone) {
  const fs::path root = dir_.path() / "local-ca";
  const std::string r = bytes(rsa_->der), e = bytes(ec_->der), o = bytes(other_->der);
  write_file(root / "a.crt", pem_of(r), 0644);
  write_file(root / "b.crt", pem_of(r), 0644);
  write_file(root / "bundle.crt", pem_of(e) + pem_of(o), 0644);
  auto store = open("Root", 0x24000);
  ASSERT_TRUE(store);
  int removed = 0;
  // Two files hold r, so the search must find it twice and then return null. ASSERT_TRUE on the
  // removal also ends the test if it fails, where the loop could otherwise find the same
  // certificate forever.
  while (auto c = store->find_sha1(sha1_raw(r))) {
    ASSERT_TRUE(store->remove(c));
    ++removed;
  }
  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(fs::exists(root / "a.crt"));
  EXPECT_FALSE(fs::exists(root / "b.crt"));
  const auto in_bundle = store->find_sha1(sha1_raw(o));
  ASSERT_TRUE(in_bundle);
  EXPECT_FALSE(store->remove(in_bundle));
  EXPECT_EQ(last_error().code, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(root / "bundle.crt"));
  // The refused removal leaves the listing intact as well as the file.
  EXPECT_EQ(ders_of(*store), (std::vector<std::string>{e, o}));
  EXPECT_TRUE(store->close());
}

// A collection keeps no certificates of its own here: listing, adding, finding and removing act on
// the attached stores.
TEST(MachineCertStoreMemory, CollectionListsByPriorityAndAddsToTheEnabledSibling) {
  const auto a = testing::make_certificate("/CN=a");
  const auto b = testing::make_certificate("/CN=b");
  const std::string da = bytes(a), db = bytes(b);
  auto first = make_memory_store();
  auto second = make_memory_store();
  ASSERT_TRUE(second->add_encoded(db, CERT_STORE_ADD_USE_EXISTING));
  ASSERT_TRUE(second->add_encoded(db, CERT_STORE_ADD_USE_EXISTING));
  // Adding the same certificate twice leaves one entry.
  EXPECT_EQ(ders_of(*second).size(), 1u);
  auto coll = make_collection_store();
  EXPECT_EQ(coll->next(nullptr), nullptr);
  // The flag makes first the target for additions, and priority 2 lists it ahead of second, which
  // has 1 and no flag. So da lands in first and the collection lists da, then db.
  ASSERT_TRUE(coll->add_to_collection(first, CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG, 2));
  ASSERT_TRUE(coll->add_to_collection(second, 0, 1));
  ASSERT_TRUE(coll->add_encoded(da, CERT_STORE_ADD_USE_EXISTING));
  EXPECT_EQ(ders_of(*first), std::vector<std::string>{da});
  EXPECT_EQ(ders_of(*coll), (std::vector<std::string>{da, db}));
  const auto found = coll->find_sha1(sha1_raw(db));
  ASSERT_TRUE(found);
  ASSERT_TRUE(coll->remove(found));
  // Removal through the collection reaches the sibling that holds the certificate.
  EXPECT_TRUE(ders_of(*second).empty());
  EXPECT_FALSE(first->add_to_collection(second, 0, 1));  // not a collection
}

TEST(MachineCertStoreReader, FileKindsAndBadBlocks) {
  const std::string der = bytes(testing::make_certificate("/CN=r"));
  const std::string pem = pem_of(der);
  struct Case {
    std::string name;
    std::string data;
    std::size_t count;
  };
  // The suffix decides the parser: .crt and .pem take PEM blocks, .der takes exactly one DER
  // certificate with no trailing byte, and .cer is ignored. The opening marker with its newline is
  // 28 characters, so substr(28, 40) takes body text alone and leaves a block with no end marker.
  const Case cases[] = {
      {"x.crt", pem + pem, 2},
      {"x.pem", "text before\n" + pem, 1},
      {"x.der", der, 1},
      {"x.der", der + "x", 0},
      {"x.der", pem, 0},
      {"x.crt", der, 0},
      {"x.cer", pem, 0},
      {"x.crt", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n" + pem, 1},
      {"x.crt", "-----BEGIN CERTIFICATE-----\n" + pem.substr(28, 40), 0},
      {"x.crt", "", 0},
  };
  for (const auto& c : cases) {
    // Names repeat across the cases, so the expected count is added to help tell them apart.
    SCOPED_TRACE(c.name + " " + std::to_string(c.count));
    const auto got = read_store_file(c.name, c.data);
    ASSERT_EQ(got.size(), c.count);
    for (const auto& d : got) EXPECT_EQ(d, der);
  }
}

TEST(MachineCertStoreErrors, CodesAndTexts) {
  EXPECT_EQ(hex_code(5), "0x00000005");
  EXPECT_EQ(hex_code(0x80090008), "0x80090008");
  // A nonzero errno supplies the text ahead of the code; with errno 0 the code is looked up, and
  // an unknown one falls back to its hex form.
  EXPECT_EQ(error_text({5, EACCES}), "Permission denied");
  EXPECT_EQ(error_text({NTE_BAD_ALGID, 0}), "Invalid algorithm specified.");
  EXPECT_EQ(error_text({0x1234, 0}), "Unknown error 0x00001234");
  set_last_error(7, 0);
  // The last error is kept per thread: the new thread sees 0 while this one still holds 7. The
  // join makes sure the inner check has run before the test goes on.
  std::thread([] { EXPECT_EQ(last_error().code, 0u); }).join();
  EXPECT_EQ(last_error().code, 7u);
}

}  // namespace
}  // namespace talvenor::platform::machine_cert_store
