// Unpacks arbitrary bytes as a packed password logon (as SetSerialization
// hands them over): a refused buffer stays unchanged, an accepted one points
// only inside itself. Then packs strings cut from the input and checks that
// unpacking gives them back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "provider/logon_package.h"

using namespace talvenor::provider;
using namespace talvenor::platform;

namespace {

void check_unpack(const std::uint8_t* data, std::size_t size) {
  std::vector<BYTE> buffer(data, data + size);
  const std::vector<BYTE> before = buffer;
  const HRESULT hr = UnpackInteractiveUnlockLogonInPlace(buffer.data(), static_cast<DWORD>(buffer.size()));
  if (FAILED(hr)) {
    if (buffer != before) __builtin_trap();
    return;
  }
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  std::memcpy(&logon, buffer.data(), sizeof logon);
  for (const UNICODE_STRING* s : {&logon.Logon.LogonDomainName, &logon.Logon.UserName, &logon.Logon.Password}) {
    if (s->Buffer == nullptr) {
      if (s->Length != 0) __builtin_trap();
      continue;
    }
    const auto* begin = reinterpret_cast<const BYTE*>(s->Buffer);
    if (begin < buffer.data() || begin + s->Length > buffer.data() + buffer.size()) __builtin_trap();
    volatile BYTE sink = 0;
    for (std::size_t i = 0; i < s->Length; ++i) sink = sink ^ begin[i];  // read every byte under ASan
  }
}

void check_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Three strings of the input's characters, split at the first two bytes.
  std::u16string text;
  for (std::size_t i = 2; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    text.push_back(c == 0 ? u'?' : c);
  }
  const std::size_t a = std::min<std::size_t>(data[0], text.size());
  const std::size_t b = std::min<std::size_t>(a + data[1], text.size());
  const std::u16string domain = text.substr(0, a), user = text.substr(a, b - a), password = text.substr(b);
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  if (FAILED(InitInteractiveUnlockLogon(domain.c_str(), user.c_str(), password.c_str(), CPUS_LOGON, &logon))) {
    return;
  }
  BYTE* packed = nullptr;
  DWORD packed_size = 0;
  if (FAILED(PackInteractiveUnlockLogon(logon, &packed, &packed_size))) __builtin_trap();
  if (FAILED(UnpackInteractiveUnlockLogonInPlace(packed, packed_size))) __builtin_trap();
  KERB_INTERACTIVE_UNLOCK_LOGON back;
  std::memcpy(&back, packed, sizeof back);
  auto text_of = [](const UNICODE_STRING& s) {
    return s.Length == 0 ? std::u16string() : std::u16string(s.Buffer, s.Length / 2);
  };
  if (text_of(back.Logon.LogonDomainName) != domain || text_of(back.Logon.UserName) != user ||
      text_of(back.Logon.Password) != password) {
    __builtin_trap();
  }
  CoTaskMemFree(packed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_unpack(data, size);
  check_round_trip(data, size);
  return 0;
}
