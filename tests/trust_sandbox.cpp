// Linked into every test program: the machine's trust store stays out of reach
// of every test, and of every agent a test starts. Unless the environment
// already names one, the local CA folder is a private temporary folder, and
// `update-ca-certificates` on PATH is the tests' wrapper, which rebuilds only
// a bundle beside that folder; unless it names one, the pipe folder (where
// the trust lock lives) is a private temporary folder too. Children inherit
// all three.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TrustSandbox {
 public:
  TrustSandbox() {
    const bool ca_set = is_set("TALVENOR_LOCAL_CA_DIR");
    const bool pipe_set = is_set("TALVENOR_PIPE_DIR");
    if (ca_set && pipe_set) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvenor-trust-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // no test may run against the machine's store
    root_ = pattern;
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!pipe_set) {
      // As /run/talvenor: others may enter, only we may write.
      fs::create_directories(root_ / "run", ec);
      if (ec || ::chmod(root_.c_str(), 0755) != 0 || ::chmod((root_ / "run").c_str(), 0755) != 0) std::abort();
      ::setenv("TALVENOR_PIPE_DIR", (root_ / "run").c_str(), 1);
    }
    if (ca_set) return;
    fs::create_directories(root_ / "local-ca", ec);
    fs::create_directories(root_ / "bin", ec);
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "update_ca_wrapper",
                       root_ / "bin" / "update-ca-certificates", ec);
    if (ec) std::abort();
    ::setenv("TALVENOR_LOCAL_CA_DIR", (root_ / "local-ca").c_str(), 1);
    const char* path = std::getenv("PATH");
    const std::string joined = (root_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", joined.c_str(), 1);
  }
  ~TrustSandbox() {
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TrustSandbox(const TrustSandbox&) = delete;
  TrustSandbox& operator=(const TrustSandbox&) = delete;

 private:
  static bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  }

  std::filesystem::path root_;
};

const TrustSandbox sandbox;

}  // namespace
