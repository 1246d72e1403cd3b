/*
 * Turns the C interface of a PKCS#11 library into calls that return values or throw. Module::load
 * opens and initialises the library and enters it in a registry shared by the process; the other
 * methods go through the function list obtained there. Callers open a session from a slot, log in
 * where needed, work with object handles and close the session themselves, as nothing here closes
 * it for them. Attribute owns its bytes and raw_template lends them to the library for one call.
 * The registry's mutex covers loading only, so later calls rely on the library's own locking.
 */
#include "durer/wallet/pkcs11_module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#ifndef TALVENOR_PKCS11_DEFAULT_MODULE
// A name without a slash makes dlopen search the system's library directories. It applies only
// when the build defines no path.
#define TALVENOR_PKCS11_DEFAULT_MODULE "opensc-pkcs11.so"
#endif

namespace talvenor::durer::pkcs11 {

namespace {

struct RvName {
  CK_RV rv;
  const char* name;
};

// The return values of PKCS#11 v2.40 and 3.0 by name.
constexpr RvName RV_NAMES[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

// Lower-case hex without padding. A 64-bit value needs at most 18 characters and the terminator,
// so the buffer is large enough.
std::string hex_rv(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

// The one place where a return value becomes an exception. Methods that tolerate a certain code
// must test for it before they call this.
void check(CK_RV rv) {
  if (rv != CKR_OK) throw Pkcs11Error(rv);
}

// The template as CK_ATTRIBUTEs pointing into `attrs` (which must outlive it).
std::vector<CK_ATTRIBUTE> raw_template(const std::vector<Attribute>& attrs) {
  std::vector<CK_ATTRIBUTE> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) {
    // CK_ATTRIBUTE has a non-const pointer because the same struct also receives values. The
    // templates built here are input only, which is what makes the const_cast acceptable; do not
    // use them for reading attributes.
    out.push_back(CK_ATTRIBUTE{a.type, const_cast<char*>(a.value.data()), static_cast<CK_ULONG>(a.value.size())});
  }
  return out;
}

// A static inside the function is created on first use, and thread-safely, so load() also works
// while other static objects are still being initialised.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: modules stay loaded for the life of the process.
std::map<std::string, std::shared_ptr<Module>>& registry() {
  // The key is the path exactly as given, so two spellings of one file make two entries. The
  // library is then still the same one, and load() accepts its answer that it is already
  // initialised.
  static auto* r = new std::map<std::string, std::shared_ptr<Module>>;
  return *r;
}

}  // namespace

std::string rv_name(CK_RV rv) {
  for (const auto& n : RV_NAMES)
    if (n.rv == rv) return n.name;
  // Codes from the vendor range are shown as an offset, which is how vendors usually number them.
  // The named codes were looked up first; an unnamed one below the range, such as 0x1ff, becomes
  // "CKR_0x1ff".
  if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED+" + hex_rv(rv - CKR_VENDOR_DEFINED);
  return "CKR_" + hex_rv(rv);
}

// The text has both name and number, as in "CKR_PIN_INCORRECT (0xa0)". The number is also kept in
// rv_, so callers can tell errors apart without parsing the message.
Pkcs11Error::Pkcs11Error(CK_RV rv) : DeviceError(rv_name(rv) + " (" + hex_rv(rv) + ")"), rv_(rv) {}

// Stores the number in the machine's own size and byte order, as the library expects it in memory.
// as_ulong is the inverse.
Attribute ulong_attribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return {type, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
}

Attribute bool_attribute(CK_ATTRIBUTE_TYPE type, bool value) {
  // Goes through CK_BBOOL because the library reads exactly that type, one byte, and not a C++
  // bool.
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return {type, std::string(reinterpret_cast<const char*>(&b), sizeof b)};
}

Attribute bytes_attribute(CK_ATTRIBUTE_TYPE type, std::string_view value) { return {type, std::string(value)}; }

CK_ULONG as_ulong(std::string_view bytes) {
  CK_ULONG v = 0;
  // A missing attribute arrives as an empty string and so gives 0, which cannot be told from a
  // stored 0. Where that matters, callers look at the bytes first.
  if (bytes.size() != sizeof v) return 0;
  // Copied because a string_view need not be aligned for a CK_ULONG.
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// Only hands out the configured name; whether it can be loaded shows in Module::load.
std::string default_module_path() { return TALVENOR_PKCS11_DEFAULT_MODULE; }

// ---------------------------------------------------------------- module

Module::Module(std::string path, void* handle, CK_FUNCTION_LIST* functions)
    : path_(std::move(path)), handle_(handle), f_(functions) {}

std::shared_ptr<Module> Module::load(const std::string& path) {
  // Held until the end, so two threads asking for the same path cannot both initialise it. A slow
  // module therefore also delays the loading of others.
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  if (const auto it = r.find(path); it != r.end()) return it->second;
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call. RTLD_LOCAL
  // keeps the symbols of several modules apart, as they all export the same function names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read and may return null, so it is called once and the
    // result kept.
    const char* why = dlerror();
    throw DeviceError("Cannot load PKCS#11 module " + path + ": " + (why ? why : "unknown reason"));
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  // The order matters: the function is called only if the symbol exists, and the list is examined
  // only after success. Nothing has been initialised yet, so the library can be closed again.
  if (!get_list || get_list(&functions) != CKR_OK || !functions) {
    dlclose(handle);
    throw DeviceError("Not a PKCS#11 module (no function list): " + path);
  }
  // The zeroed fields mean that no mutex callbacks are supplied; together with the flag this tells
  // the module to use the system's locks.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = functions->C_Initialize(&args);
  // Already initialised is fine, since other code in the process may use the same library. After
  // any other error nothing is registered, so the next load() of this path tries again.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // The library stays loaded: a module may have started threads.
    throw Pkcs11Error(rv);
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<Module> module(new Module(path, handle, functions));
  r.emplace(path, module);
  return module;
}

// Asks for the number of slots, then for their IDs. CK_TRUE limits both calls to slots with a
// token in them.
std::vector<CK_SLOT_ID> Module::slot_list() {
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  // The count may grow between the two calls.
  for (;;) {
    check(f_->C_GetSlotList(CK_TRUE, nullptr, &count));
    slots.resize(count);
    const CK_RV rv = f_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    // A token was added in between, so the count is asked for again.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    check(rv);
    // The count may also have dropped: with 3 at first and 2 now, the last element was never
    // filled and must go.
    slots.resize(count);
    return slots;
  }
}

// The text fields of the result have fixed widths, padded with blanks and not terminated, so
// callers must go by the field size.
CK_TOKEN_INFO Module::token_info(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  check(f_->C_GetTokenInfo(slot, &info));
  return info;
}

CK_SESSION_HANDLE Module::open_session(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // The serial flag is mandatory in PKCS#11, and the read-write flag is needed to create or
  // destroy objects stored on the token. No notification callback is given. The caller owns the
  // handle and has to pass it to close_session.
  check(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
  return session;
}

void Module::login(CK_SESSION_HANDLE session, std::string_view pin) {
  // The length goes along, so the PIN needs no terminator. The login applies to the token, and so
  // to all sessions this process has open with it.
  check(f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                    static_cast<CK_ULONG>(pin.size())));
}

// Throws like the other calls, so cleanup code that runs during another exception has to catch it.
void Module::logout(CK_SESSION_HANDLE session) { check(f_->C_Logout(session)); }

void Module::close_session(CK_SESSION_HANDLE session) { check(f_->C_CloseSession(session)); }

std::vector<CK_OBJECT_HANDLE> Module::find_objects(CK_SESSION_HANDLE session, const std::vector<Attribute>& match) {
  std::vector<CK_ATTRIBUTE> tmpl = raw_template(match);
  // An empty match finds every object the session may see. If this call fails no search is active,
  // and throwing straight away leaves nothing to finish.
  check(f_->C_FindObjectsInit(session, tmpl.empty() ? nullptr : tmpl.data(), static_cast<CK_ULONG>(tmpl.size())));
  std::vector<CK_OBJECT_HANDLE> out;
  CK_RV rv = CKR_OK;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG got = 0;
    rv = f_->C_FindObjects(session, batch, 32, &got);
    // Only an empty batch ends the search: 70 objects arrive as 32, 32, 6 and then 0. An error
    // leaves the loop without throwing, so that the search is still closed below.
    if (rv != CKR_OK || got == 0) break;
    out.insert(out.end(), batch, batch + got);
  }
  // Without this the session would keep its search open and the next C_FindObjectsInit on it would
  // be refused with CKR_OPERATION_ACTIVE.
  const CK_RV final_rv = f_->C_FindObjectsFinal(session);
  // The loop's error is reported first, as an error from closing may only be its consequence.
  check(rv);
  check(final_rv);
  return out;
}

std::string Module::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE probe{type, nullptr, 0};
  CK_RV rv = f_->C_GetAttributeValue(session, object, &probe, 1);
  // The library marks a value it will not reveal with this length, so a sensitive attribute also
  // comes back empty instead of throwing. Other errors go on to check().
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
  check(rv);
  if (probe.ulValueLen == 0) return {};
  std::string value(probe.ulValueLen, '\0');
  CK_ATTRIBUTE read{type, value.data(), probe.ulValueLen};
  check(f_->C_GetAttributeValue(session, object, &read, 1));
  // The second call reports what it really wrote, which may be less than announced.
  value.resize(read.ulValueLen);
  return value;
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Module::generate_key_pair(CK_SESSION_HANDLE session,
                                                                        CK_MECHANISM_TYPE mechanism,
                                                                        const std::vector<Attribute>& public_template,
                                                                        const std::vector<Attribute>& private_template) {
  // No mechanism parameter is passed, so only mechanisms that work without one fit here. Key size
  // or curve belongs in the public template.
  CK_MECHANISM mech{mechanism, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub = raw_template(public_template);
  std::vector<CK_ATTRIBUTE> priv = raw_template(private_template);
  CK_OBJECT_HANDLE pub_handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE priv_handle = CK_INVALID_HANDLE;
  check(f_->C_GenerateKeyPair(session, &mech, pub.data(), static_cast<CK_ULONG>(pub.size()), priv.data(),
                              static_cast<CK_ULONG>(priv.size()), &pub_handle, &priv_handle));
  return {pub_handle, priv_handle};
}

CK_OBJECT_HANDLE Module::create_object(CK_SESSION_HANDLE session, const std::vector<Attribute>& object) {
  std::vector<CK_ATTRIBUTE> tmpl = raw_template(object);
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  // Whether the object survives the session is decided by the caller's template, through
  // CKA_TOKEN.
  check(f_->C_CreateObject(session, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()), &handle));
  return handle;
}

void Module::destroy_object(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  check(f_->C_DestroyObject(session, object));
}

std::string Module::sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                         std::string_view data) {
  CK_MECHANISM mech{mechanism, nullptr, 0};
  // Starts the operation that both C_Sign calls below belong to. The data is passed on as it is;
  // whether it gets hashed depends on the mechanism.
  check(f_->C_SignInit(session, &mech, key));
  auto* in = reinterpret_cast<CK_BYTE*>(const_cast<char*>(data.data()));
  CK_ULONG len = 0;
  // With a null buffer this only asks for the length and leaves the operation active, which is why
  // no second C_SignInit follows.
  check(f_->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), nullptr, &len));
  std::string out(len, '\0');
  check(f_->C_Sign(session, in, static_cast<CK_ULONG>(data.size()), reinterpret_cast<CK_BYTE*>(out.data()), &len));
  // The announced length may be an upper bound, so the signature is cut to what was written;
  // otherwise zero bytes would trail it.
  out.resize(len);
  return out;
}

}  // namespace talvenor::durer::pkcs11
