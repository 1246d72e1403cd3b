#include "platform/dpapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::platform::dpapi {
namespace {

namespace fs = std::filesystem;

TEST(Dpapi, SealedTextsOpenAgainAndEachSealIsFresh) {
  TempMachineProtection p;
  for (std::string text : {std::string(), std::string("1234"), std::string(1000, '\xff'), std::string("a\0b", 3)}) {
    std::string blob = p.layer().protect(text);
    EXPECT_EQ(blob.size(), text.size() + BLOB_OVERHEAD);
    EXPECT_EQ(blob.substr(0, 4), std::string("TDP\x01"));
    EXPECT_EQ(p.layer().unprotect(blob).view(), text);
    EXPECT_NE(p.layer().protect(text), blob);  // a new nonce each time
  }
  // The process-wide layer is the fake's while it lives.
  EXPECT_EQ(machine_protection()->unprotect(machine_protection()->protect("9876")).view(), "9876");
}

TEST(Dpapi, EntropyBindsTheBlobAndAnEmptyOneChangesNothing) {
  TempMachineProtection p;
  DataProtection& d = p.layer();
  const std::string plain = "identity key";
  std::string with = d.protect_with_entropy(plain, "TalvenorDurerIdentity1");
  EXPECT_EQ(with.size(), plain.size() + BLOB_OVERHEAD);
  EXPECT_EQ(d.unprotect_with_entropy(with, "TalvenorDurerIdentity1").view(), plain);
  EXPECT_THROW(d.unprotect(with), DpapiBadBlob);
  EXPECT_THROW(d.unprotect_with_entropy(with, "TalvenorDurerIdentity2"), DpapiBadBlob);
  // Blobs sealed without entropy stay valid under the empty entropy, both ways.
  std::string without = d.protect(plain);
  EXPECT_EQ(d.unprotect_with_entropy(without, "").view(), plain);
  EXPECT_EQ(d.unprotect(d.protect_with_entropy(plain, "")).view(), plain);
  EXPECT_THROW(d.unprotect_with_entropy(without, "x"), DpapiBadBlob);
}

TEST(Dpapi, KeyFileIsMadePrivateOnFirstSeal) {
  TempMachineProtection p;
  EXPECT_FALSE(fs::exists(p.key_file()));
  EXPECT_THROW(p.layer().unprotect(std::string("TDP\x01") + std::string(28, '\0')), DpapiError);
  p.layer().protect("x");
  struct stat st {};
  ASSERT_EQ(::stat(p.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(KEY_BYTES));
  // No temporary key files are left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.key_file().parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(Dpapi, AlteredShortForeignOrOtherKeyBlobsAreRefused) {
  TempMachineProtection p;
  const std::string blob = p.layer().protect("secret-pin");
  // Every byte of header, nonce, text and tag is covered.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_THROW(p.layer().unprotect(bad), DpapiBadBlob) << "byte " << i;
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, BLOB_OVERHEAD - 1, blob.size() - 1}) {
    EXPECT_THROW(p.layer().unprotect(blob.substr(0, n)), DpapiBadBlob) << n;
  }
  EXPECT_THROW(p.layer().unprotect(blob + "x"), DpapiBadBlob);
  TempMachineProtection other;
  other.layer().protect("make a key");
  EXPECT_THROW(other.layer().unprotect(blob), DpapiBadBlob);
}

TEST(Dpapi, UntrustworthyKeyFilesAreRefused) {
  TempMachineProtection p;
  const std::string blob = p.layer().protect("1234");
  fs::path key = p.key_file();
  std::string bytes;
  {
    std::ifstream in(key, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_THROW(p.layer().unprotect(blob), DpapiError);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(p.layer().unprotect(blob).view(), "1234");

  fs::path real = key.parent_path() / "real.key";
  fs::rename(key, real);
  fs::create_symlink(real, key);
  EXPECT_THROW(p.layer().unprotect(blob), DpapiError);
  EXPECT_THROW(p.layer().protect("x"), DpapiError);
  fs::remove(key);
  {
    std::ofstream out(key, std::ios::binary);
    out << bytes << "extra";
  }
  ::chmod(key.c_str(), 0600);
  EXPECT_THROW(p.layer().unprotect(blob), DpapiError);
}

TEST(Dpapi, OverlongTextIsNotSealed) {
  TempMachineProtection p;
  EXPECT_THROW(p.layer().protect(std::string(MAX_PLAIN_BYTES + 1, 'a')), DpapiError);
}

TEST(Dpapi, DefaultKeyPathFollowsTheEnvironment) {
  {
    testing::ScopedEnv key("TALVENOR_DPAPI_KEY", "/tmp/some.key");
    EXPECT_EQ(default_key_path(), fs::path("/tmp/some.key"));
  }
  testing::ScopedEnv none("TALVENOR_DPAPI_KEY", std::nullopt);
  EXPECT_EQ(default_key_path().filename(), "machine.key");
  EXPECT_EQ(default_key_path().parent_path().filename(), "dpapi");
}

TEST(Dpapi, SecretBytesMoveLeavesTheSourceEmpty) {
  SecretBytes a(std::string_view("pin"));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.view(), "pin");
  a = std::move(b);
  EXPECT_EQ(a.view(), "pin");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace talvenor::platform::dpapi
