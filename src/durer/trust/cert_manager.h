#pragma once

// The certificate trust console tool (program talvenor_durer_cert): status,
// install, uninstall and regenerate of the local HTTPS service's certificate,
// talking to the operator through the given streams only.

#include <iosfwd>
#include <string>
#include <vector>

#include "durer/trust/cert_trust.h"
#include "durer/config.h"

namespace talvenor::durer {

struct CertManagerConsole {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;  // usage errors only
};

// What the commands take from their surroundings; the defaults are the real ones.
struct CertManagerContext {
  TrustEnvironment trust;
  // regenerate's generation; empty `now`: the wall clock.
  TlsUpkeep upkeep;
};

// args[0] is the program name. Returns the exit status: 0 or 1, 2 for a
// usage error (help: 0).
int cert_manager_main(const std::vector<std::string>& args, CertManagerConsole console,
                      const CertManagerContext& context = {});

int cmd_status(const CertificateTrustManager& manager, const std::string& cert_path, CertManagerConsole console);
int cmd_install(const CertificateTrustManager& manager, const std::string& cert_path, CertManagerConsole console);
int cmd_uninstall(const CertificateTrustManager& manager, CertManagerConsole console);
int cmd_regenerate(const std::string& cert_path, CertManagerConsole console, const CertManagerContext& context = {});

}  // namespace talvenor::durer
