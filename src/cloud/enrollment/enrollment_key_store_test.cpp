#include "cloud/enrollment/enrollment_key_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/pkey.h"
#include "platform/dpapi_fake.h"
#include "platform/named_mutex.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud {
namespace {

namespace fs = std::filesystem;
namespace crypto = enrollment_lib::crypto;

std::string pub_der(const IdentityKeypair& p) { return core::pkey::public_der(p.public_key); }

// A data protection layer whose unseal fails in a chosen way.
class FailingProtection final : public platform::dpapi::DataProtection {
 public:
  explicit FailingProtection(bool bad_blob) : bad_blob_(bad_blob) {}
  std::string protect(std::string_view) override { throw platform::dpapi::DpapiError("no key"); }
  platform::dpapi::SecretBytes unprotect(std::string_view) override {
    if (bad_blob_) throw platform::dpapi::DpapiBadBlob("does not open");
    throw platform::dpapi::DpapiError("machine key unreadable");
  }
  std::string protect_with_entropy(std::string_view p, std::string_view) override { return protect(p); }
  platform::dpapi::SecretBytes unprotect_with_entropy(std::string_view b, std::string_view) override {
    return unprotect(b);
  }

 private:
  bool bad_blob_;
};

class KeyStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "TalvenorDurer"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_{"key-store"};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
};

TEST_F(KeyStoreTest, SealedKeyIsCreatedOnceAndLoadsTheSameEveryTime) {
  KeyStore s(root());
  EXPECT_TRUE(s.is_dpapi());
  IdentityKeypair a = s.load_or_create_keypair();
  IdentityKeypair b = KeyStore(root()).load_or_create_keypair();
  EXPECT_EQ(pub_der(a), pub_der(b));
  EXPECT_EQ(files(), std::vector<std::string>{"identity.key.dpapi"});
  struct stat st {};
  ASSERT_EQ(::stat(s.key_path_dpapi.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The blob opens only with the store's entropy, to its PEM text.
  std::string blob = core::read_file(s.key_path_dpapi);
  EXPECT_THROW(dpapi_.layer().unprotect(blob), platform::dpapi::DpapiBadBlob);
  EXPECT_EQ(_dpapi_unprotect(blob).view(), crypto::serialize_private_key_pem(a.private_key));
}

TEST_F(KeyStoreTest, SealedFileWinsOverPemAndRotationLeavesOnlySealedFiles) {
  KeyStore s(root());
  IdentityKeypair pem_pair = crypto::generate_identity_keypair();
  core::atomic_write(s.key_path_pem, crypto::serialize_private_key_pem(pem_pair.private_key));
  EXPECT_EQ(pub_der(s.load_or_create_keypair()), pub_der(pem_pair));
  EXPECT_EQ(files(), std::vector<std::string>{"identity.key.pem"});  // loading rewrites nothing

  IdentityKeypair fresh = s.rotate_keypair();
  EXPECT_EQ(files(), (std::vector<std::string>{"identity.key.dpapi", "previous.key.dpapi"}));
  EXPECT_EQ(pub_der(*s.load_previous_keypair()), pub_der(pem_pair));
  EXPECT_EQ(pub_der(s.load_or_create_keypair()), pub_der(fresh));

  // A PEM file beside a sealed one is ignored.
  core::atomic_write(s.key_path_pem, crypto::serialize_private_key_pem(pem_pair.private_key));
  EXPECT_EQ(pub_der(s.load_or_create_keypair()), pub_der(fresh));

  IdentityKeypair third = s.rotate_keypair();
  EXPECT_EQ(pub_der(*s.load_previous_keypair()), pub_der(fresh));
  s.clear_previous_keypair();
  s.clear_previous_keypair();
  EXPECT_FALSE(s.load_previous_keypair());
  EXPECT_EQ(pub_der(s.load_or_create_keypair()), pub_der(third));
}

TEST_F(KeyStoreTest, RotationWithoutCurrentKeyLeavesPreviousFiles) {
  KeyStore s(root());
  IdentityKeypair old = crypto::generate_identity_keypair();
  core::atomic_write(s.prev_key_path_pem, crypto::serialize_private_key_pem(old.private_key));
  s.rotate_keypair();
  EXPECT_EQ(pub_der(*s.load_previous_keypair()), pub_der(old));
}

TEST_F(KeyStoreTest, ForeignSealedKeyIsSetAsideAndReplaced) {
  KeyStore s(root());
  IdentityKeypair first = s.load_or_create_keypair();
  std::string foreign = "TDP\x01" + std::string(60, 'z');
  core::atomic_write(s.key_path_dpapi, foreign);
  IdentityKeypair second = s.load_or_create_keypair();
  EXPECT_NE(pub_der(first), pub_der(second));
  EXPECT_EQ(core::read_file(root() / "identity.key.dpapi.unreadable"), foreign);
  EXPECT_EQ(pub_der(s.load_or_create_keypair()), pub_der(second));
}

TEST_F(KeyStoreTest, UnreadableMachineKeyRaisesAndKeepsTheIdentity) {
  KeyStore s(root());
  s.load_or_create_keypair();
  std::string sealed = core::read_file(s.key_path_dpapi);
  platform::dpapi::set_machine_protection(std::make_shared<FailingProtection>(false));
  EXPECT_THROW(s.load_or_create_keypair(), platform::dpapi::DpapiError);
  EXPECT_THROW(s.rotate_keypair(), platform::dpapi::DpapiError);
  EXPECT_EQ(core::read_file(s.key_path_dpapi), sealed);
  EXPECT_EQ(files(), std::vector<std::string>{"identity.key.dpapi"});
  platform::dpapi::set_machine_protection(nullptr);
}

TEST_F(KeyStoreTest, KeyFilesThatDoNotParse) {
  KeyStore s(root());
  core::atomic_write(s.key_path_pem, "");
  EXPECT_ANY_THROW(s.load_or_create_keypair());
  EXPECT_ANY_THROW(s.rotate_keypair());
  EXPECT_EQ(core::read_file(s.key_path_pem), "");
  core::atomic_write(s.prev_key_path_pem, "");
  EXPECT_FALSE(s.load_previous_keypair());
  // An RSA key is not an identity key.
  core::atomic_write(s.key_path_pem, core::pkey::private_pkcs8_pem(core::pkey::generate_rsa(1024)));
  EXPECT_THROW(s.load_or_create_keypair(), std::invalid_argument);
}

TEST_F(KeyStoreTest, PlainModeWritesPemAndDropsAStaleSealedFile) {
  KeyStore sealed(root());
  sealed.load_or_create_keypair();
  KeyStore plain(root(), true);
  EXPECT_FALSE(plain.is_dpapi());
  IdentityKeypair p = plain.rotate_keypair();
  EXPECT_EQ(files(), (std::vector<std::string>{"identity.key.pem", "previous.key.pem"}));
  EXPECT_EQ(pub_der(plain.load_or_create_keypair()), pub_der(p));
  EXPECT_EQ(core::read_file(plain.key_path_pem), crypto::serialize_private_key_pem(p.private_key));
}

TEST_F(KeyStoreTest, StateRoundTripsAndIsWrittenAsPythonWritesIt) {
  KeyStore s(root());
  EXPECT_FALSE(s.load_state());
  EnrollmentState only{.machine_id = "m-1"};
  s.save_state(only);
  EXPECT_EQ(core::read_file(s.state_path),
            "{\n  \"machine_id\": \"m-1\",\n  \"org_id\": null,\n  \"ticket_id\": null,\n  \"enrolled\": false,\n"
            "  \"approval_code\": null,\n  \"approval_code_expires_at\": null\n}");
  EXPECT_EQ(*s.load_state(), only);
  struct stat st {};
  ASSERT_EQ(::stat(s.state_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EnrollmentState full{"PC-\xc3\xa9-\xf0\x9f\x94\x91", "org \"1\"", "t-9", true, "AB-12", 1767225600};
  s.save_state(full);
  EXPECT_EQ(*s.load_state(), full);
  std::string text = core::read_file(s.state_path);
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  std::vector<std::string> py = testing::python_lines(
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "import io\nb=io.StringIO()\njson.dump(d,b,indent=2)\n"
      "print(b.getvalue()==open(sys.argv[1]).read())\n",
      text);
  EXPECT_EQ(py, std::vector<std::string>{"True"});
}

TEST_F(KeyStoreTest, StateFilesThatAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"machine_id": "m"})", true},
      {R"({"machine_id": "m", "org_id": null, "approval_code_expires_at": 5})", true},
      {R"({})", false},
      {R"([])", false},
      {R"({"machine_id": "m", "extra": 1})", false},
      {R"({"machine_id": 7})", false},
      {R"({"machine_id": "m", "enrolled": 1})", false},
      {R"({"machine_id": "m", "org_id": 3})", false},
      {R"({"machine_id": "m", "approval_code_expires_at": 1.5})", false},
      {R"({"machine_id": "m", "approval_code_expires_at": "5"})", false},
      {R"({"machine_id": "m", "ticket_id": ["t"]})", false},
      {"{\"machine_id\": \"m\"", false},
  };
  KeyStore s(root());
  for (const Case& c : cases) {
    core::atomic_write(s.state_path, c.text);
    if (c.ok) {
      EXPECT_EQ(s.load_state()->machine_id, "m") << c.text;
    } else {
      EXPECT_THROW(s.load_state(), std::invalid_argument) << c.text;
    }
  }
}

// Another process holding the store's lock (the enrollment window) holds a
// rotation back; the key made meanwhile is found again under the lock.
TEST_F(KeyStoreTest, KeyChangesWaitForTheCrossProcessLock) {
  KeyStore s(root());
  IdentityKeypair current = s.load_or_create_keypair();
  platform::NamedMutex other(KEY_STORE_MUTEX);
  std::atomic<bool> done{false};
  std::thread holder;
  {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    holder = std::thread([&] {
      platform::NamedMutexLock lock(other, std::nullopt);
      held = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread rotator([&] {
      s.rotate_keypair();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    release = true;
    rotator.join();
    holder.join();
  }
  EXPECT_TRUE(done.load());
  EXPECT_EQ(pub_der(*s.load_previous_keypair()), pub_der(current));
}

TEST_F(KeyStoreTest, FolderIsCreatedAndAFileInTheWayFails) {
  KeyStore s(dir_.path() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(s.root));
  dir_.write("file", "x");
  EXPECT_THROW(KeyStore(dir_.path() / "file" / "sub"), fs::filesystem_error);
}

}  // namespace
}  // namespace talvenor::cloud
