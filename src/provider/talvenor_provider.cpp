// CTalvenorProvider: the field descriptor tables and the stored serialization.
// The object's methods and the process-wide state are in
// talvenor_provider_object.cpp.
#include "provider/talvenor_provider.h"

#include <cstdlib>
#include <cstring>

#include "provider/logon_package.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

using namespace platform;

namespace {
// LogonUI gets copies (CopyFieldDescriptorAlloc); the tables themselves are never written.
LPWSTR label(const char16_t* text) { return const_cast<LPWSTR>(text); }
}  // namespace

const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgCredProvFieldDescriptors[CP_OWN_FIELD_COUNT] = {
    {CPFID_TILE_IMAGE, CPFT_TILE_IMAGE, label(u"Image_"), GUID_NULL},
    {CPFID_USERNAME, CPFT_LARGE_TEXT, label(u"Username"), GUID_NULL},
    {CPFID_USERNAME_INFO, CPFT_SMALL_TEXT, label(u"Username Info"), GUID_NULL},
    {CPFID_SUBMIT, CPFT_SUBMIT_BUTTON, label(u"Submit"), GUID_NULL},
    {CPFID_COMMAND_LINK, CPFT_COMMAND_LINK, label(u"Connect badge"), GUID_NULL},
    {CPFID_STATUS, CPFT_SMALL_TEXT, label(u"Status"), GUID_NULL},
};

const FIELD_STATE_PAIR s_rgFieldStatePairs[CP_OWN_FIELD_COUNT] = {
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},          {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},          {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFS_HIDDEN, CPFIS_NONE},                   {CPFS_HIDDEN, CPFIS_NONE},
};

const char* CpProviderBuildStamp() noexcept { return __DATE__ " " __TIME__; }

HRESULT CpSerializationSlot::Accept(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* cs, ULONG negotiate_package) {
  if (cs == nullptr || !(cs->clsidCredentialProvider == CLSID_TalvenorProvider)) return E_INVALIDARG;
  if (cs->ulAuthenticationPackage != negotiate_package) return E_INVALIDARG;
  // The message type is the first 32-bit word: a shorter buffer has none to read.
  if (cs->cbSerialization < sizeof(std::uint32_t) || cs->rgbSerialization == nullptr) return E_INVALIDARG;
  std::uint32_t message_type = 0;
  std::memcpy(&message_type, cs->rgbSerialization, sizeof message_type);
  if (message_type != static_cast<std::uint32_t>(KerbInteractiveLogon)) return E_INVALIDARG;

  const std::size_t size = cs->cbSerialization;
  auto* copy = static_cast<BYTE*>(std::malloc(size));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, cs->rgbSerialization, size);
  // A buffer the unpack leaves as it is (too short for the record, strings
  // outside it) would later be read as pointers: refuse it.
  if (UnpackInteractiveUnlockLogonInPlace(copy, static_cast<DWORD>(size)) != S_OK) {
    SecureZeroMemory(copy, size);
    std::free(copy);
    return E_INVALIDARG;
  }
  Clear();
  data_ = copy;
  size_ = size;
  return S_OK;
}

void CpSerializationSlot::Clear() noexcept {
  if (data_ == nullptr) return;
  // Exactly the bytes allocated: the copy may be shorter than the record plus
  // its strings' maximum lengths.
  SecureZeroMemory(data_, size_);
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace talvenor::provider
