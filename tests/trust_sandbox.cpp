// Linked into every test program: the machine's trust store stays out of reach
// of every test, and of every agent a test starts. Unless the environment
// already names one, the local CA folder is a private temporary folder, and
// `update-ca-certificates` on PATH is the tests' wrapper, which rebuilds only
// a bundle beside that folder. Children inherit both.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TrustSandbox {
 public:
  TrustSandbox() {
    const char* set = std::getenv("TALVENOR_LOCAL_CA_DIR");
    if (set != nullptr && *set != '\0') return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talvenor-trust-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // no test may run against the machine's store
    root_ = pattern;
    namespace fs = std::filesystem;
    std::error_code ec;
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
  std::filesystem::path root_;
};

const TrustSandbox sandbox;

}  // namespace
