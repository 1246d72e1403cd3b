// The installer-signing public key: the release process signs each agent
// installer's SHA-256 with its private half. It is compiled in from the PEM
// file the build names (MSI_UPDATE_PUBLIC_KEY_FILE); the default file holds a
// key whose private half was discarded, so no installer verifies until a
// release build names the release key.
#pragma once

#include <string_view>

namespace talvenor::update {

// PEM SubjectPublicKeyInfo on P-256, four lines, no final line feed.
extern const std::string_view MSI_UPDATE_PUBLIC_KEY_PEM;

}  // namespace talvenor::update
