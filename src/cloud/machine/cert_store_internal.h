// Shared by the cert_store sources.
#pragma once

#include "cloud/machine/cert_store.h"
#include "core/logging.h"

namespace talvenor::cloud::cert_store::detail {

inline core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

}  // namespace talvenor::cloud::cert_store::detail
