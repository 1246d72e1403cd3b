/*
 * Defines the PEM text of the installer-signing key from an included literal.
 */
#include "update/security_keys.h"

namespace talvenor::update {

const std::string_view MSI_UPDATE_PUBLIC_KEY_PEM =
#include "update/msi_update_public_key.inc"
    ;

}  // namespace talvenor::update
