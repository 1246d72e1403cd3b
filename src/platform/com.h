// COM for the credential provider: our Linux layer for the few pieces of the
// Component Object Model the provider library and its host use.
//
// - Types with the Windows widths (LLP64: DWORD, ULONG and LONG are 32-bit),
//   wide text as char16_t.
// - GUID with the braced text form ("{F19DCE2C-E00C-482C-8E56-F851A40513BB}").
// - HRESULT and the values the provider uses.
// - IUnknown-style reference counting and the logon interfaces, declared with
//   their operations in the Windows slot order (a vtable layout both sides of
//   the dlopen boundary agree on).
// - A process-wide class table behind CoCreateInstance. Linux registers no
//   class of its own, so a class nobody registered answers
//   REGDB_E_CLASSNOTREG; tests register fakes.
// - Task memory (CoTaskMemAlloc/CoTaskMemFree) with a live count for tests,
//   a string duplicate into task memory, and one wipe call.
// - A 32-bit device-independent bitmap that HBITMAP names (GDI's role for
//   tile pictures), with a live count for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

// ---- Basic types ---------------------------------------------------------

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using UINT = std::uint32_t;
using ULONGLONG = std::uint64_t;
using UINT_PTR = std::uintptr_t;
using WCHAR = char16_t;
using PWSTR = char16_t*;
using LPWSTR = char16_t*;
using PCWSTR = const char16_t*;
using LPCWSTR = const char16_t*;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using HWND = void*;

#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif

// ---- GUID -----------------------------------------------------------------

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, hex digits
// of either case); nullopt for anything else.
std::optional<GUID> parse_guid(std::string_view text);
std::optional<GUID> parse_guid(std::u16string_view text);
// The braced upper-case form, 38 characters.
std::string format_guid(const GUID& guid);
std::u16string format_guid_wide(const GUID& guid);
// As Windows' StringFromGUID2: writes the braced form and a terminating null
// into `out` (room for `cch` characters); returns the characters written
// including the null (39), or 0 when the buffer is null or too small.
int StringFromGUID2(REFGUID guid, char16_t* out, int cch);

// ---- HRESULT and error codes ------------------------------------------------

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// Win32 error codes the provider names (ERROR_TIMEOUT lives in service_host.h).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_BAD_PIPE = 230;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INVALID_STATE = 5023;
inline constexpr DWORD WAIT_TIMEOUT = 258;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Win32 error in the FACILITY_WIN32 space; 0 and values that already look
// like an HRESULT (negative as 32-bit) pass through unchanged.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  const auto e = static_cast<HRESULT>(error);
  return e <= 0 ? e : static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}
// NTSTATUS marked with the FACILITY_NT bit.
inline constexpr HRESULT HRESULT_FROM_NT(NTSTATUS status) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(status) | 0x10000000u);
}

// ---- IUnknown and the class factory ---------------------------------------

// Reference counting base. Concrete classes free themselves when Release
// brings their count to 0; nobody deletes through an interface pointer.
class IUnknown {
public:
  virtual HRESULT QueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

protected:
  ~IClassFactory() = default;
};

// ---- Logon interface records -------------------------------------------------

enum CREDENTIAL_PROVIDER_USAGE_SCENARIO : std::int32_t {
  CPUS_INVALID = 0,
  CPUS_LOGON = 1,
  CPUS_UNLOCK_WORKSTATION = 2,
  CPUS_CHANGE_PASSWORD = 3,
  CPUS_CREDUI = 4,
  CPUS_PLAP = 5,
};

enum CREDENTIAL_PROVIDER_FIELD_TYPE : std::int32_t {
  CPFT_INVALID = 0,
  CPFT_LARGE_TEXT = 1,
  CPFT_SMALL_TEXT = 2,
  CPFT_COMMAND_LINK = 3,
  CPFT_EDIT_TEXT = 4,
  CPFT_PASSWORD_TEXT = 5,
  CPFT_TILE_IMAGE = 6,
  CPFT_CHECKBOX = 7,
  CPFT_COMBOBOX = 8,
  CPFT_SUBMIT_BUTTON = 9,
};

enum CREDENTIAL_PROVIDER_FIELD_STATE : std::int32_t {
  CPFS_HIDDEN = 0,
  CPFS_DISPLAY_IN_SELECTED_TILE = 1,
  CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
  CPFS_DISPLAY_IN_BOTH = 3,
};

enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE : std::int32_t {
  CPFIS_NONE = 0,
  CPFIS_READONLY = 1,
  CPFIS_DISABLED = 2,
  CPFIS_FOCUSED = 3,
};

enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE : std::int32_t {
  CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
  CPGSR_NO_CREDENTIAL_FINISHED = 1,
  CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
  CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

enum CREDENTIAL_PROVIDER_STATUS_ICON : std::int32_t {
  CPSI_NONE = 0,
  CPSI_ERROR = 1,
  CPSI_WARNING = 2,
  CPSI_SUCCESS = 3,
};

enum CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS : std::int32_t {
  CPAO_NONE = 0,
  CPAO_EMPTY_LOCAL = 1,
  CPAO_EMPTY_CONNECTED = 2,
};

// GetCredentialCount's default index when no tile is the default.
inline constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = 0xFFFFFFFFu;

struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
  DWORD dwFieldID = 0;
  CREDENTIAL_PROVIDER_FIELD_TYPE cpft = CPFT_INVALID;
  LPWSTR pszLabel = nullptr;  // task memory when handed across
  GUID guidFieldType{};
};

struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
  ULONG ulAuthenticationPackage = 0;
  GUID clsidCredentialProvider{};
  ULONG cbSerialization = 0;
  BYTE* rgbSerialization = nullptr;  // task memory when handed across
};

struct PROPERTYKEY {
  GUID fmtid{};
  DWORD pid = 0;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
struct PROPVARIANT;  // never filled on Linux

// ---- Bitmaps (HBITMAP) --------------------------------------------------------

// A 32-bit top-down device-independent bitmap: width × height pixels of
// 0xAARRGGBB, row after row.
struct DibBitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;
};
using HBITMAP = DibBitmap*;

// Largest side CreateDibSection32 accepts.
inline constexpr std::int32_t DIB_MAX_SIDE = 4096;
// A zeroed bitmap; `bits` (optional) receives its first pixel. Null (and
// null bits) for a side that is not 1..DIB_MAX_SIDE or when memory runs out.
HBITMAP CreateDibSection32(std::int32_t width, std::int32_t height, std::uint32_t** bits);
// Frees a bitmap; FALSE for null.
BOOL DeleteObject(HBITMAP bitmap);
// Bitmaps created and not yet deleted (tests).
long dib_live_count();

// ---- Logon interfaces, in slot order -------------------------------------------

class ICredentialProviderCredential;

class ICredentialProviderCredentialEvents : public IUnknown {
public:
  virtual HRESULT SetFieldState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                CREDENTIAL_PROVIDER_FIELD_STATE cpfs) = 0;
  virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                           CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis) = 0;
  virtual HRESULT SetFieldString(ICredentialProviderCredential* pcpc, DWORD dwFieldID, LPCWSTR psz) = 0;
  virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* pcpc, DWORD dwFieldID, BOOL bChecked,
                                   LPCWSTR pszLabel) = 0;
  virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* pcpc, DWORD dwFieldID, HBITMAP hbmp) = 0;
  virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                               DWORD dwSelectedItem) = 0;
  virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                          DWORD dwItem) = 0;
  virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                          LPCWSTR pszItem) = 0;
  virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* pcpc, DWORD dwFieldID,
                                       DWORD dwAdjacentTo) = 0;
  virtual HRESULT OnCreatingWindow(HWND* phwndOwner) = 0;

protected:
  ~ICredentialProviderCredentialEvents() = default;
};

class ICredentialProviderCredential : public IUnknown {
public:
  virtual HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT SetSelected(BOOL* pbAutoLogon) = 0;
  virtual HRESULT SetDeselected() = 0;
  virtual HRESULT GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                                CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) = 0;
  virtual HRESULT GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) = 0;
  virtual HRESULT GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) = 0;
  virtual HRESULT GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) = 0;
  virtual HRESULT GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) = 0;
  virtual HRESULT GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems, DWORD* pdwSelectedItem) = 0;
  virtual HRESULT GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) = 0;
  virtual HRESULT SetStringValue(DWORD dwFieldID, LPCWSTR psz) = 0;
  virtual HRESULT SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) = 0;
  virtual HRESULT SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) = 0;
  virtual HRESULT CommandLinkClicked(DWORD dwFieldID) = 0;
  virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                   LPWSTR* ppszOptionalStatusText,
                                   CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;
  virtual HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) = 0;

protected:
  ~ICredentialProviderCredential() = default;
};

class ICredentialProviderCredential2 : public ICredentialProviderCredential {
public:
  virtual HRESULT GetUserSid(LPWSTR* sid) = 0;

protected:
  ~ICredentialProviderCredential2() = default;
};

class ICredentialProviderEvents : public IUnknown {
public:
  virtual HRESULT CredentialsChanged(UINT_PTR upAdviseContext) = 0;

protected:
  ~ICredentialProviderEvents() = default;
};

class ICredentialProviderUser : public IUnknown {
public:
  virtual HRESULT GetSid(LPWSTR* sid) = 0;
  virtual HRESULT GetProviderID(GUID* providerID) = 0;
  virtual HRESULT GetStringValue(REFPROPERTYKEY key, LPWSTR* stringValue) = 0;
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;

protected:
  ~ICredentialProviderUser() = default;
};

class ICredentialProviderUserArray : public IUnknown {
public:
  virtual HRESULT SetProviderFilter(REFGUID guidProviderToFilterTo) = 0;
  virtual HRESULT GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* credentialProviderAccountOptions) = 0;
  virtual HRESULT GetCount(DWORD* userCount) = 0;
  virtual HRESULT GetAt(DWORD userIndex, ICredentialProviderUser** user) = 0;

protected:
  ~ICredentialProviderUserArray() = default;
};

class ICredentialProviderSetUserArray : public IUnknown {
public:
  virtual HRESULT SetUserArray(ICredentialProviderUserArray* users) = 0;

protected:
  ~ICredentialProviderSetUserArray() = default;
};

class ICredentialProvider : public IUnknown {
public:
  virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) = 0;
  virtual HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) = 0;
  virtual HRESULT Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT GetFieldDescriptorCount(DWORD* pdwCount) = 0;
  virtual HRESULT GetFieldDescriptorAt(DWORD dwIndex, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) = 0;
  virtual HRESULT GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault, BOOL* pbAutoLogonWithDefault) = 0;
  virtual HRESULT GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) = 0;

protected:
  ~ICredentialProvider() = default;
};

class ICredentialProviderFilter : public IUnknown {
public:
  virtual HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags, GUID* rgclsidProviders,
                         BOOL* rgbAllow, DWORD cProviders) = 0;
  virtual HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) = 0;

protected:
  ~ICredentialProviderFilter() = default;
};

// Interface identifiers (the Windows values).
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ICredentialProvider{
    0xD27C3481, 0x5A1C, 0x45B2, {0x8A, 0xAA, 0xC2, 0x0E, 0xBB, 0xE8, 0x22, 0x9E}};
inline constexpr IID IID_ICredentialProviderCredential{
    0x63913A93, 0x40C1, 0x481A, {0x81, 0x8D, 0x40, 0x72, 0xFF, 0x8C, 0x70, 0xCC}};
inline constexpr IID IID_ICredentialProviderCredential2{
    0xFD672C54, 0x40EA, 0x4D6E, {0x9B, 0x49, 0xCF, 0xB1, 0xA7, 0x50, 0x7B, 0xD7}};
inline constexpr IID IID_ICredentialProviderCredentialEvents{
    0xFA6FA76B, 0x66B7, 0x4B11, {0x95, 0xF1, 0x86, 0x17, 0x11, 0x18, 0xE8, 0x16}};
inline constexpr IID IID_ICredentialProviderEvents{
    0x34201E5A, 0xA787, 0x41A3, {0xA5, 0xA4, 0xBD, 0x6D, 0xCF, 0x2A, 0x85, 0x4E}};
inline constexpr IID IID_ICredentialProviderFilter{
    0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};
inline constexpr IID IID_ICredentialProviderSetUserArray{
    0x095C1484, 0x1C0C, 0x4388, {0x9C, 0x6D, 0x50, 0x0E, 0x61, 0xBF, 0x84, 0xBD}};
inline constexpr IID IID_ICredentialProviderUserArray{
    0x90C119AE, 0x0F18, 0x4520, {0xA1, 0xF1, 0x11, 0x43, 0x66, 0xA4, 0x0F, 0xE8}};
inline constexpr IID IID_ICredentialProviderUser{
    0x13793285, 0x3EA6, 0x40FD, {0xB4, 0x20, 0x15, 0xF4, 0x7D, 0xA4, 0x1F, 0xBB}};

// ---- Class table behind CoCreateInstance ------------------------------------------

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Makes one object of a registered class: (outer, interface, out) -> HRESULT,
// as IClassFactory::CreateInstance.
using ComClassCreator = std::function<HRESULT(IUnknown* outer, REFIID riid, void** out)>;

// Registers `creator` for `clsid` in this process's class table, replacing an
// earlier one. Returns false for a null creator.
bool register_com_class(REFCLSID clsid, ComClassCreator creator);
// Removes the class; false when it was not registered.
bool unregister_com_class(REFCLSID clsid);

// Sets *out to null, then asks the registered creator (outside the table's
// lock). E_POINTER for a null out, REGDB_E_CLASSNOTREG for a class nobody
// registered or a context without CLSCTX_INPROC_SERVER, CLASS_E_NOAGGREGATION
// is the creator's to answer.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** out);

// Registers a class for the lifetime of the object (tests).
class ScopedComClass {
public:
  ScopedComClass(REFCLSID clsid, ComClassCreator creator);
  ~ScopedComClass();
  ScopedComClass(const ScopedComClass&) = delete;
  ScopedComClass& operator=(const ScopedComClass&) = delete;

private:
  CLSID clsid_;
};

// ---- Task memory and wiping --------------------------------------------------------

// Memory handed across an interface (strings, descriptors, serializations).
// A zero size still gives a unique block; null only when memory runs out.
void* CoTaskMemAlloc(std::size_t size);
// Frees a block from CoTaskMemAlloc; null is ignored.
void CoTaskMemFree(void* block);
// Blocks allocated and not yet freed, process-wide (tests).
long co_task_mem_live_count();

// Copies a null-terminated wide string into task memory. E_INVALIDARG for a
// null source or target, E_OUTOFMEMORY (and *out null) when allocation fails.
HRESULT SHStrDupW(PCWSTR source, PWSTR* out);

// Overwrites `size` bytes with zeros in a way the compiler keeps.
void SecureZeroMemory(void* data, std::size_t size);

// Debugger output: Linux has no debugger channel a logon host listens to, so
// this does nothing.
inline void OutputDebugStringW(PCWSTR) {}
inline void OutputDebugStringA(const char*) {}

}  // namespace talvenor::platform
