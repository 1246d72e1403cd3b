/*
 * Refuses each store operation defined here with a KeyStoreError that names it; the arguments are
 * ignored and no key is made or looked up.
 */
#include "badgelink/agent/keystore_secure_element.h"

#include <string>

#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink {

void SecureElementKeyStore::_refuse(std::string_view what) {
  // The type name is fixed text: a store derived from this one says the same.
  throw KeyStoreError("SecureElementKeyStore." + std::string(what) +
                      " not implemented \u2014 wire it to the ST-SAFE applet (see module docstring)");
}

// These functions need no return statement because _refuse is declared [[noreturn]]; if it could
// return, the ones with a result would run off their end.
KeyStore::Bytes SecureElementKeyStore::generate(std::string_view, bool) { _refuse("generate"); }
KeyStore::Bytes SecureElementKeyStore::public_key(std::string_view) { _refuse("public"); }
KeyStore::Bytes SecureElementKeyStore::sign(std::string_view, ByteView) { _refuse("sign"); }
KeyStore::SecretBytes SecureElementKeyStore::ecdh(std::string_view, ByteView) { _refuse("ecdh"); }
bool SecureElementKeyStore::exists(std::string_view) { _refuse("exists"); }
void SecureElementKeyStore::remove(std::string_view) { _refuse("delete"); }

}  // namespace talvenor::badgelink
