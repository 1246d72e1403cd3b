#pragma once

// The binding to a token vendor's PKCS#11 (Cryptoki) module, loaded by path
// at run time. Every call that answers anything but CKR_OK throws
// Pkcs11Error carrying the CK_RV.
//
//   auto module = pkcs11::Module::load("/usr/lib/softhsm/libsofthsm2.so");
//   for (CK_SLOT_ID slot : module->slot_list()) { ... }
//
// A module is loaded and initialised (with CKF_OS_LOCKING_OK, so it guards
// itself across threads) once per path per process; it is never finalised
// and stays loaded.

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::pkcs11 {

// "CKR_PIN_INCORRECT"; "CKR_VENDOR_DEFINED+0x5" or "CKR_0x..." for others.
std::string rv_name(CK_RV rv);

class Pkcs11Error : public DeviceError {
 public:
  explicit Pkcs11Error(CK_RV rv);
  CK_RV rv() const noexcept { return rv_; }

 private:
  CK_RV rv_;
};

// One attribute of a template; the value is its raw bytes.
struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
};
Attribute ulong_attribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attribute bool_attribute(CK_ATTRIBUTE_TYPE type, bool value);
Attribute bytes_attribute(CK_ATTRIBUTE_TYPE type, std::string_view value);
// A CK_ULONG read back from its bytes (0 when the length is wrong).
CK_ULONG as_ulong(std::string_view bytes);

// The calls the token provider makes; a fake implements it in tests.
class Binding {
 public:
  virtual ~Binding() = default;
  // Slots holding a token, in the module's order.
  virtual std::vector<CK_SLOT_ID> slot_list() = 0;
  virtual CK_TOKEN_INFO token_info(CK_SLOT_ID slot) = 0;
  // A read-write serial session.
  virtual CK_SESSION_HANDLE open_session(CK_SLOT_ID slot) = 0;
  virtual void login(CK_SESSION_HANDLE session, std::string_view pin) = 0;
  virtual void logout(CK_SESSION_HANDLE session) = 0;
  virtual void close_session(CK_SESSION_HANDLE session) = 0;
  // Init, the whole loop and Final (Final also after a failed loop).
  virtual std::vector<CK_OBJECT_HANDLE> find_objects(CK_SESSION_HANDLE session,
                                                     const std::vector<Attribute>& match) = 0;
  // The value's bytes; empty when the value is empty or the object has no
  // such attribute.
  virtual std::string attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) = 0;
  // (public key, private key).
  virtual std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generate_key_pair(
      CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const std::vector<Attribute>& public_template,
      const std::vector<Attribute>& private_template) = 0;
  virtual CK_OBJECT_HANDLE create_object(CK_SESSION_HANDLE session, const std::vector<Attribute>& object) = 0;
  virtual void destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) = 0;
  // SignInit then Sign with the two-call length probe.
  virtual std::string sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                           std::string_view data) = 0;
};

// A module loaded with dlopen.
class Module final : public Binding {
 public:
  // The process's binding of `path`, loading and initialising it on first
  // use. DeviceError when the file does not load or has no function list;
  // Pkcs11Error when C_Initialize fails (already initialised counts as done).
  static std::shared_ptr<Module> load(const std::string& path);

  const std::string& path() const noexcept { return path_; }

  std::vector<CK_SLOT_ID> slot_list() override;
  CK_TOKEN_INFO token_info(CK_SLOT_ID slot) override;
  CK_SESSION_HANDLE open_session(CK_SLOT_ID slot) override;
  void login(CK_SESSION_HANDLE session, std::string_view pin) override;
  void logout(CK_SESSION_HANDLE session) override;
  void close_session(CK_SESSION_HANDLE session) override;
  std::vector<CK_OBJECT_HANDLE> find_objects(CK_SESSION_HANDLE session, const std::vector<Attribute>& match) override;
  std::string attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) override;
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generate_key_pair(CK_SESSION_HANDLE session,
                                                                  CK_MECHANISM_TYPE mechanism,
                                                                  const std::vector<Attribute>& public_template,
                                                                  const std::vector<Attribute>& private_template) override;
  CK_OBJECT_HANDLE create_object(CK_SESSION_HANDLE session, const std::vector<Attribute>& object) override;
  void destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) override;
  std::string sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                   std::string_view data) override;

 private:
  Module(std::string path, void* handle, CK_FUNCTION_LIST* functions);
  std::string path_;
  void* handle_;
  CK_FUNCTION_LIST* f_;
};

// The module used when no setting names one: OpenSC's, where Debian ships it
// for this architecture.
std::string default_module_path();

}  // namespace talvenor::durer::pkcs11
