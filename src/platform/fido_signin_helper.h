// Windows' Entra ID sign-in library (aadauthhelper.dll): our layer for its
// five FIDO sign-in operations, which the provider's FIDO ceremony drives.
//
// The library opens a FIDO authentication session against a security key,
// signals the caller's session event whenever the session has news, reports
// its status (during the nonce stage the info pointer names the passkey's
// account SID) and finally hands over a serialized authentication buffer in
// COM task memory for the Negotiate package.
//
// Linux has no counterpart: binding fails as a missing library would
// (ERROR_MOD_NOT_FOUND), and nothing is loaded by name. Tests use
// FakeSigninHelper (platform/fido_signin_helper_fake.h).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com.h"

namespace talvenor::platform::fido_signin {

// The library a Windows build loads by name.
inline constexpr const char16_t* SIGNIN_LIBRARY_NAME = u"aadauthhelper.dll";

// An open session, opaque to callers.
using Session = void*;
// The session event's "set": the library calls it whenever the session has news.
using SessionSignal = std::function<void()>;

// The five operations (the library's exports).
class SigninHelper {
 public:
  virtual ~SigninHelper() = default;
  // Opens a session tied to the ceremony's correlation GUID.
  virtual HRESULT StartFidoAuthenticationSession(SessionSignal event, const GUID* correlation,
                                                 Session* session) = 0;
  // Asks the key for its assertion (arms the touch); flags 0.
  virtual HRESULT StartSigningFidoClientData(Session session, DWORD flags) = 0;
  // The session's status. `info`, when not null, points at the passkey
  // account's SID (owned by the library).
  virtual HRESULT GetFidoAuthenticationSessionStatus(Session session, std::int32_t* auth_status,
                                                     std::uint32_t* retries, const void** info,
                                                     std::int32_t* force_pin) = 0;
  // The serialized authentication buffer (kind 1), in task memory the
  // caller frees.
  virtual HRESULT GetSerializedAuthBuffer(Session session, DWORD kind, std::uint32_t* cb, void** buffer) = 0;
  virtual void CloseFidoAuthenticationSession(Session session) = 0;
};

// The outcome of binding the library.
struct Binding {
  SigninHelper* helper = nullptr;  // lives for the process; null when unbound
  DWORD load_error = 0;            // the load's error when the library could not be loaded
  bool missing_export = false;     // loaded, but an operation is missing
  bool ok() const { return helper != nullptr; }
};

// Binds the system's library. Linux: never bound (load_error
// ERROR_MOD_NOT_FOUND, 126).
Binding BindSigninHelper() noexcept;

}  // namespace talvenor::platform::fido_signin
