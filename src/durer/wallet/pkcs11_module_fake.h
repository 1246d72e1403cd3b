#pragma once

// An in-memory PKCS#11 binding for tests: tokens in slots, objects as
// attribute maps, sessions, a log of the calls and switches for failures a
// real module rarely produces.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "durer/wallet/pkcs11_module.h"

namespace talvenor::durer::pkcs11::testing {

struct FakeToken {
  std::string serial;        // blank-padded to 16 on read
  std::string manufacturer;  // blank-padded to 32
  std::string model;         // blank-padded to 16
  bool initialized = true;
  std::string pin = "123456";
};

class FakeBinding final : public Binding {
 public:
  // Slot ids are 0, 1, ... in the order added.
  CK_SLOT_ID add_token(FakeToken token);
  CK_OBJECT_HANDLE add_object(CK_SLOT_ID slot, std::vector<Attribute> attributes);
  // Every call by name ("C_Login", ...), in order.
  std::vector<std::string> calls;
  std::size_t count(const std::string& call) const;
  std::size_t open_sessions() const { return sessions_.size(); }

  // Failures to answer with, by call name.
  std::map<std::string, CK_RV> fail;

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

  // Destroying a private key also removes the public key of the same id.
  // When set, a generated public key carries it as CKA_MODULUS.
  std::string generated_modulus;
  bool drop_public_with_private = false;
  // Handles destroyed, in order; mechanisms signed with.
  std::vector<CK_OBJECT_HANDLE> destroyed;
  std::vector<CK_MECHANISM_TYPE> mechanisms;

  // The last search template.
  std::vector<Attribute> last_match;

 private:
  void enter(const std::string& call);
  CK_SLOT_ID slot_of(CK_SESSION_HANDLE session) const;
  std::vector<FakeToken> tokens_;
  struct Object {
    CK_SLOT_ID slot;
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
  };
  std::map<CK_OBJECT_HANDLE, Object> objects_;
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions_;
  CK_OBJECT_HANDLE next_object_ = 1;
  CK_SESSION_HANDLE next_session_ = 1;
};

}  // namespace talvenor::durer::pkcs11::testing
