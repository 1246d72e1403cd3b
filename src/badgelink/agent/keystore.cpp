/*
 * Gives key stores their common refusals and the wording of their messages. The check for a free
 * handle asks the derived store through the virtual `exists`, and the export refusal names the
 * store by its run-time type.
 */
#include "badgelink/agent/keystore.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "badgelink/protocol/errors.h"
#include "core/pytext.h"

namespace talvenor::badgelink {

std::string quoted_handle(std::string_view handle) { return core::pytext::repr_str(handle); }

KeyStore::SecretBytes KeyStore::export_scalar(std::string_view) {
  throw KeyStoreError(type_name() + " does not export private keys");
}

void KeyStore::require_absent(std::string_view handle) {
  if (exists(handle)) throw KeyStoreError("handle " + quoted_handle(handle) + " already in use");
}

std::string KeyStore::type_name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler returns a buffer from malloc, hence `std::free` as the deleter. If it fails, the
  // mangled name is used as it is.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Drop the namespaces in front of the name itself, not those inside
  // template arguments.
  const auto args = name.find('<');
  // Searching backwards from the first "<" turns "a::Store<b::Key>" into "Store<b::Key>"; a search
  // from the end would stop at the "::" inside the argument.
  const auto scope = name.rfind("::", args == std::string::npos ? std::string::npos : args);
  if (scope != std::string::npos && (args == std::string::npos || scope < args)) name.erase(0, scope + 2);
  return name;
}

}  // namespace talvenor::badgelink
