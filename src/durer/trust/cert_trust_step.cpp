// Where the privileged trust step works and what environment it runs in: nothing
// of its caller's says where its change goes (its certificate is checked by
// cloud::qcm_cert_trust::local_service_certificate).

#include <unistd.h>

#include <cstdlib>

#include "durer/trust/cert_trust.h"
#include "platform/machine_cert_store.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

fs::path privileged_step_ca_dir(const TrustEnvironment& env, bool as_root) {
  const fs::path machine = std::string(platform::machine_cert_store::DEFAULT_LOCAL_CA_DIR);
  if (!env.local_ca_dir.empty()) return env.local_ca_dir;
  if (as_root) return machine;
  const char* dir = std::getenv("TALVENOR_LOCAL_CA_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : machine;
}

std::map<std::string, std::string> privileged_step_environment() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}, {"LANG", "C"}, {"HOME", "/root"}};
}

bool enter_privileged_step_environment(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr || argv[1] != PRIVILEGED_TRUST_STEP || ::geteuid() != 0) return false;
  // Every variable of the caller goes, then the step's own are set; a step
  // that cannot make its environment does not run.
  if (::clearenv() != 0) std::abort();
  for (const auto& [name, value] : privileged_step_environment()) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) std::abort();
  }
  return true;
}


}  // namespace talvenor::durer
