/*
 * Answers the token binding's calls from memory, so that code using a binding can run without a
 * real module. Tokens sit in a vector indexed by slot id; objects and sessions sit in maps keyed
 * by handles that count up and are not reused. A binding call first goes through enter, which logs
 * the name and throws the configured failure before any state changes; close_session is the
 * exception. Calls on a session then resolve it to its slot, so open_session has to come first,
 * and a search sees just that slot's objects.
 */
#include "durer/wallet/pkcs11_module_fake.h"

#include <algorithm>
#include <cstring>

namespace talvenor::durer::pkcs11::testing {

namespace {
// An object without CKA_CLASS gets a value that equals neither key class, so the class tests in
// destroy_object simply fail for it.
CK_ULONG class_of(const std::map<CK_ATTRIBUTE_TYPE, std::string>& attrs) {
  const auto it = attrs.find(CKA_CLASS);
  return it == attrs.end() ? CK_UNAVAILABLE_INFORMATION : as_ulong(it->second);
}

// Fills the whole field with blanks first, because these fields have a fixed width and no
// terminating zero. "AB" in a 16-byte field becomes AB and 14 blanks; longer text is cut at the
// field size.
void pad(unsigned char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}
}  // namespace

CK_SLOT_ID FakeBinding::add_token(FakeToken token) {
  tokens_.push_back(std::move(token));
  return tokens_.size() - 1;
}

CK_OBJECT_HANDLE FakeBinding::add_object(CK_SLOT_ID slot, std::vector<Attribute> attributes) {
  Object o{slot, {}};
  // A later attribute of the same type replaces an earlier one; generate_key_pair relies on this.
  for (auto& a : attributes) o.attributes[a.type] = std::move(a.value);
  objects_[next_object_] = std::move(o);
  return next_object_++;
}

std::size_t FakeBinding::count(const std::string& call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

void FakeBinding::enter(const std::string& call) {
  // Logged before the failure is thrown, so a refused call still counts.
  calls.push_back(call);
  if (const auto it = fail.find(call); it != fail.end()) throw Pkcs11Error(it->second);
}

CK_SLOT_ID FakeBinding::slot_of(CK_SESSION_HANDLE session) const {
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) throw Pkcs11Error(CKR_SESSION_HANDLE_INVALID);
  return it->second;
}

std::vector<CK_SLOT_ID> FakeBinding::slot_list() {
  enter("C_GetSlotList");
  std::vector<CK_SLOT_ID> out;
  for (CK_SLOT_ID i = 0; i < tokens_.size(); ++i) out.push_back(i);
  return out;
}

CK_TOKEN_INFO FakeBinding::token_info(CK_SLOT_ID slot) {
  enter("C_GetTokenInfo");
  if (slot >= tokens_.size()) throw Pkcs11Error(CKR_SLOT_ID_INVALID);
  const FakeToken& t = tokens_[slot];
  CK_TOKEN_INFO info{};
  pad(info.label, sizeof info.label, "fake");
  pad(info.serialNumber, sizeof info.serialNumber, t.serial);
  pad(info.manufacturerID, sizeof info.manufacturerID, t.manufacturer);
  pad(info.model, sizeof info.model, t.model);
  info.flags = t.initialized ? CKF_TOKEN_INITIALIZED : 0;
  return info;
}

CK_SESSION_HANDLE FakeBinding::open_session(CK_SLOT_ID slot) {
  enter("C_OpenSession");
  sessions_[next_session_] = slot;
  return next_session_++;
}

void FakeBinding::login(CK_SESSION_HANDLE session, std::string_view pin) {
  enter("C_Login");
  if (tokens_[slot_of(session)].pin != pin) throw Pkcs11Error(CKR_PIN_INCORRECT);
}

void FakeBinding::logout(CK_SESSION_HANDLE session) {
  enter("C_Logout");
  slot_of(session);
}

void FakeBinding::close_session(CK_SESSION_HANDLE session) {
  // Does not use enter: the session is erased before the configured failure is thrown, so
  // open_sessions() drops even when closing reports an error.
  calls.push_back("C_CloseSession");
  slot_of(session);
  sessions_.erase(session);
  if (const auto it = fail.find("C_CloseSession"); it != fail.end()) throw Pkcs11Error(it->second);
}

std::vector<CK_OBJECT_HANDLE> FakeBinding::find_objects(CK_SESSION_HANDLE session,
                                                        const std::vector<Attribute>& match) {
  enter("C_FindObjects");
  // Recorded before the session is checked, so the template is kept even if the handle is invalid.
  last_match = match;
  const CK_SLOT_ID slot = slot_of(session);
  std::vector<CK_OBJECT_HANDLE> out;
  for (const auto& entry : objects_) {
    const Object& o = entry.second;
    const CK_OBJECT_HANDLE handle = entry.first;
    if (o.slot != slot) continue;
    // An attribute the object lacks is a mismatch, and an empty template matches every object in
    // the slot. Results come in ascending handle order, the order of the map.
    const bool all = std::all_of(match.begin(), match.end(), [&](const Attribute& a) {
      const auto it = o.attributes.find(a.type);
      return it != o.attributes.end() && it->second == a.value;
    });
    if (all) out.push_back(handle);
  }
  return out;
}

std::string FakeBinding::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  enter("C_GetAttributeValue");
  slot_of(session);
  const auto it = objects_.find(object);
  if (it == objects_.end()) throw Pkcs11Error(CKR_OBJECT_HANDLE_INVALID);
  const auto a = it->second.attributes.find(type);
  // A missing attribute reads as empty text, not as an error; only an unknown object handle
  // throws.
  return a == it->second.attributes.end() ? std::string() : a->second;
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> FakeBinding::generate_key_pair(
    CK_SESSION_HANDLE session, CK_MECHANISM_TYPE, const std::vector<Attribute>& public_template,
    const std::vector<Attribute>& private_template) {
  enter("C_GenerateKeyPair");
  const CK_SLOT_ID slot = slot_of(session);
  std::vector<Attribute> pub = public_template;
  // Appended last so that it wins over any class given in the caller's template.
  pub.push_back(ulong_attribute(CKA_CLASS, CKO_PUBLIC_KEY));
  if (!generated_modulus.empty()) pub.push_back(bytes_attribute(CKA_MODULUS, generated_modulus));
  std::vector<Attribute> priv = private_template;
  priv.push_back(ulong_attribute(CKA_CLASS, CKO_PRIVATE_KEY));
  // Braced initialisation runs left to right, so the public key gets the lower handle: 1 and 2 in
  // an empty store.
  return {add_object(slot, pub), add_object(slot, priv)};
}

CK_OBJECT_HANDLE FakeBinding::create_object(CK_SESSION_HANDLE session, const std::vector<Attribute>& object) {
  enter("C_CreateObject");
  return add_object(slot_of(session), object);
}

void FakeBinding::destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  enter("C_DestroyObject");
  slot_of(session);
  const auto it = objects_.find(object);
  if (it == objects_.end()) throw Pkcs11Error(CKR_OBJECT_HANDLE_INVALID);
  // Copied because the erase below invalidates the iterator, while the class and id are still
  // needed.
  const Object gone = it->second;
  objects_.erase(it);
  destroyed.push_back(object);
  if (!drop_public_with_private || class_of(gone.attributes) != CKO_PRIVATE_KEY) return;
  // Public keys removed here are not added to destroyed, which lists just the handles asked for.
  // Without a CKA_ID on both sides nothing matches.
  std::erase_if(objects_, [&](const auto& entry) {
    const auto& attrs = entry.second.attributes;
    return class_of(attrs) == CKO_PUBLIC_KEY && attrs.count(CKA_ID) && gone.attributes.count(CKA_ID) &&
           attrs.at(CKA_ID) == gone.attributes.at(CKA_ID);
  });
}

std::string FakeBinding::sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                              std::string_view data) {
  enter("C_Sign");
  slot_of(session);
  if (!objects_.count(key)) throw Pkcs11Error(CKR_KEY_HANDLE_INVALID);
  // Reached only with a known key, so refused signatures leave no mechanism behind.
  mechanisms.push_back(mechanism);
  // Not a signature: the key handle and the data, so tests see which key signed what.
  return "signed-by-" + std::to_string(key) + ":" + std::string(data);
}

}  // namespace talvenor::durer::pkcs11::testing
