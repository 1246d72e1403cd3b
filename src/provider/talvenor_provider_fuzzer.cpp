// SetSerialization's intake: any buffer LogonUI might hand in. An accepted
// copy is an interactive logon whose strings lie inside the copy; a refused
// one leaves the stored copy exactly as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "provider/logon_package.h"
#include "provider/provider_dll.h"
#include "provider/talvenor_provider.h"

using namespace talvenor::platform;
using namespace talvenor::provider;

namespace {

constexpr ULONG kNegotiate = 0x51;

void check_inside(const CpSerializationSlot& slot, const UNICODE_STRING& s) {
  if (s.Length == 0) return;
  const auto* begin = reinterpret_cast<const BYTE*>(s.Buffer);
  const std::size_t reach = s.Length > s.MaximumLength ? s.Length : s.MaximumLength;
  if (begin < slot.data() || begin + reach > slot.data() + slot.size()) std::abort();
  volatile BYTE sum = 0;
  for (std::size_t i = 0; i < s.Length; ++i) sum = static_cast<BYTE>(sum + begin[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::vector<BYTE> buffer(data + 1, data + size);
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION cs{};
  cs.clsidCredentialProvider = (mode & 1) ? GUID{} : CLSID_TalvenorProvider;
  cs.ulAuthenticationPackage = (mode & 2) ? kNegotiate + 1 : kNegotiate;
  cs.cbSerialization = static_cast<ULONG>(buffer.size());
  cs.rgbSerialization = buffer.empty() || (mode & 4) ? nullptr : buffer.data();

  CpSerializationSlot slot;
  // A stored copy first, so a refusal can be seen to keep it.
  static std::vector<BYTE> seed = [] {
    KERB_INTERACTIVE_UNLOCK_LOGON logon{};
    InitInteractiveUnlockLogon(u"D", u"user", u"pw", CPUS_LOGON, &logon);
    BYTE* buf = nullptr;
    DWORD n = 0;
    PackInteractiveUnlockLogon(logon, &buf, &n);
    std::vector<BYTE> out(buf, buf + n);
    CoTaskMemFree(buf);
    return out;
  }();
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION first{kNegotiate, CLSID_TalvenorProvider,
                                                     static_cast<ULONG>(seed.size()), seed.data()};
  if (slot.Accept(&first, kNegotiate) != S_OK) std::abort();
  const std::vector<BYTE> before(slot.data(), slot.data() + slot.size());

  const HRESULT hr = slot.Accept(&cs, kNegotiate);
  if (hr == S_OK) {
    if (slot.size() != buffer.size() || slot.size() < sizeof(KERB_INTERACTIVE_UNLOCK_LOGON)) std::abort();
    const auto* logon = reinterpret_cast<const KERB_INTERACTIVE_UNLOCK_LOGON*>(slot.data());
    if (logon->Logon.MessageType != KerbInteractiveLogon) std::abort();
    check_inside(slot, logon->Logon.LogonDomainName);
    check_inside(slot, logon->Logon.UserName);
    check_inside(slot, logon->Logon.Password);
  } else {
    if (hr != E_INVALIDARG && hr != E_OUTOFMEMORY) std::abort();
    // The unpacked seed points into the copy; compare the bytes as stored.
    if (slot.size() != before.size() || std::memcmp(slot.data(), before.data(), before.size()) != 0) std::abort();
  }
  return 0;
}
