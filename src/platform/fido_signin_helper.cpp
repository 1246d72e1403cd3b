// Entra ID sign-in library: Linux has none to bind.
#include "platform/fido_signin_helper.h"

namespace talvenor::platform::fido_signin {

Binding BindSigninHelper() noexcept {
  Binding b;
  b.load_error = ERROR_MOD_NOT_FOUND;
  return b;
}

}  // namespace talvenor::platform::fido_signin
