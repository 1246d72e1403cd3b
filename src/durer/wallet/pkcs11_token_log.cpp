// The log lines of the PKCS#11 token provider, in a unit of their own as for
// the other fuzzed modules.
#include "core/logging.h"
#include "durer/wallet/pkcs11_token.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::pkcs11_token {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}
}  // namespace

void log_info(const std::string& message) { write_gated(log(), core::logging::INFO, message); }
void log_warning(const std::string& message) { write_gated(log(), core::logging::WARNING, message); }

}  // namespace talvenor::durer::pkcs11_token
