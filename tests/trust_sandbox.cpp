// Linked into every test program: the machine's trust store and the agent's own
// folders stay out of reach of every test, and of every agent a test starts.
// Each default location whose variable the environment does not already name
// is a private temporary folder of this process: the local CA folder (with
// `update-ca-certificates` on PATH the tests' wrapper, which rebuilds only a
// bundle beside that folder), the pipe folder (its locks and the trust lock
// too), the data folder PROGRAMDATA (the registry hive, the machine key, the
// logs and the update cache follow it), the certificate store and the
// per-user configuration folder. Children inherit them all. A test that unsets one gets it back when it ends, so the tests
// after it in the same process stay inside.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TestSandbox {
 public:
  TestSandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvenor-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // no test may run against the machine's folders
    root_ = pattern;
    owner_ = ::getpid();
    // As /run/talvenor and /var/lib: others may enter, only we may write.
    if (::chmod(root_.c_str(), 0755) != 0) std::abort();
    place("TALVENOR_PIPE_DIR", "run", true);
    place("PROGRAMDATA", "programdata", true);
    place("XDG_CONFIG_HOME", "config", true);
    // Made by the store itself, as /etc/talvenor/certstore is.
    place("TALVENOR_CERT_STORE_DIR", "certstore", false);
    if (place("TALVENOR_LOCAL_CA_DIR", "local-ca", true)) {
      std::error_code ec;
      fs::create_directories(root_ / "bin", ec);
      fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "update_ca_wrapper",
                         root_ / "bin" / "update-ca-certificates", ec);
      if (ec) std::abort();
      const char* path = std::getenv("PATH");
      const std::string joined = (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
      ::setenv("PATH", joined.c_str(), 1);
    }
    // A child that inherited every place keeps no folder of its own.
    if (placed_.empty()) {
      ::rmdir(root_.c_str());
      root_.clear();
    }
  }
  ~TestSandbox() {
    // A forked child that exits through exit() must not take its parent's folders.
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TestSandbox(const TestSandbox&) = delete;
  TestSandbox& operator=(const TestSandbox&) = delete;

  // Every variable this sandbox set that a test left unset or empty is set again.
  void restore() const {
    for (const auto& [name, value] : placed_)
      if (!is_set(name.c_str())) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  }
  // Points `name` at root/sub unless the environment names a place already.
  bool place(const char* name, const char* sub, bool make) {
    if (is_set(name)) return false;
    const fs::path dir = root_ / sub;
    if (make && (::mkdir(dir.c_str(), 0755) != 0 || ::chmod(dir.c_str(), 0755) != 0)) std::abort();
    ::setenv(name, dir.c_str(), 1);
    placed_.emplace_back(name, dir.string());
    return true;
  }

  fs::path root_;
  pid_t owner_ = 0;
  std::vector<std::pair<std::string, std::string>> placed_;
};

const TestSandbox& sandbox() {
  static const TestSandbox instance;
  return instance;
}

class RestoreAfterEachTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { sandbox().restore(); }
};

// Before main: the environment is the sandbox's before any test or fixture reads it.
const bool installed = [] {
  sandbox();
  ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreAfterEachTest);
  return true;
}();

}  // namespace
