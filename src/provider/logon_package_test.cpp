/*
 * Checks the logon records at fixed byte offsets, then the refusals, the password protection
 * paths, the Negotiate lookup and the descriptor copies. Most pack tests build a record with Init,
 * pack it into a TaskBuffer that frees itself, and read single fields back through the small
 * helpers. Protection and LSA lookups run against scripted doubles as well as the Linux defaults.
 * Several tests compare the count of live task-memory blocks before and after, so a leak on an
 * error path shows up as a failure.
 */
#include "provider/logon_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/lsa_fake.h"

namespace talvenor::provider {
namespace {

using namespace platform;

// Copies the bytes out because the buffer is not assumed to be aligned for the wider type.
std::uint64_t u64_at(const BYTE* p, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}
std::uint32_t u32_at(const BYTE* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
// `bytes` is the UNICODE_STRING length, so the character count is half of it.
std::u16string wide_at(const BYTE* p, std::size_t at, std::size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), p + at, bytes);
  return s;
}
// Follows Buffer as a real pointer, so it suits a record fresh from Init or already unpacked, not
// a packed one whose Buffer is an offset.
std::u16string of(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

// A task-memory buffer freed with the test.
struct TaskBuffer {
  // Starts null so that a refused Pack leaves nothing to free; CoTaskMemFree accepts null.
  BYTE* p = nullptr;
  DWORD size = 0;
  ~TaskBuffer() { CoTaskMemFree(p); }
};

// A CSP block of `n` bytes whose first word is its length.
std::vector<BYTE> csp_block(std::uint32_t n, std::uint32_t first_word) {
  // `first_word` is independent of `n`, which lets a test build a block that claims more or less
  // than it has. `n` must be at least 4 for the word to fit.
  std::vector<BYTE> b(n);
  for (std::uint32_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(0xA0 + i);
  std::memcpy(b.data(), &first_word, 4);
  return b;
}

// Runs all three Init functions over the same scenarios. The value 99 lies outside the named ones
// and must take the same failing path as the unsupported scenarios.
TEST(LogonPackageTest, MessageTypeFollowsTheScenario) {
  struct Case {
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    HRESULT hr;
    std::int32_t interactive, certificate, smart_card;
  };
  const Case cases[] = {
      {CPUS_LOGON, S_OK, 2, 13, 6},
      {CPUS_UNLOCK_WORKSTATION, S_OK, 7, 15, 8},
      {CPUS_CREDUI, S_OK, 0, 0, 0},
      {CPUS_CHANGE_PASSWORD, E_FAIL, 0, 0, 0},
      {CPUS_PLAP, E_FAIL, 0, 0, 0},
      {static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(99), E_FAIL, 0, 0, 0},
  };
  for (const Case& c : cases) {
    KERB_INTERACTIVE_UNLOCK_LOGON i;
    KERB_CERTIFICATE_UNLOCK_LOGON k;
    KERB_SMART_CARD_UNLOCK_LOGON s;
    EXPECT_EQ(InitInteractiveUnlockLogon(u"DOM", u"user", u"pw", c.scenario, &i), c.hr) << c.scenario;
    EXPECT_EQ(InitCertificateUnlockLogon(u"1234", u"DOM", u"user", c.scenario, &k), c.hr) << c.scenario;
    EXPECT_EQ(InitSmartCardUnlockLogon(u"1234", c.scenario, &s), c.hr) << c.scenario;
    // After a failure the records hold no message type worth comparing.
    if (c.hr != S_OK) continue;
    EXPECT_EQ(i.Logon.MessageType, c.interactive);
    EXPECT_EQ(k.Logon.MessageType, c.certificate);
    EXPECT_EQ(s.Logon.MessageType, c.smart_card);
  }
}

// Lengths are bytes, so "Anna" gives 8. The boundary is tested on both sides: 32767 characters fit
// as 65534 bytes, and one more is refused.
TEST(LogonPackageTest, InitCountsBytesAndRefusesNullOrOverlongText) {
  KERB_INTERACTIVE_UNLOCK_LOGON i;
  ASSERT_EQ(InitInteractiveUnlockLogon(u"", u"Anna", u"s3cret", CPUS_LOGON, &i), S_OK);
  EXPECT_EQ(i.Logon.LogonDomainName.Length, 0);
  EXPECT_EQ(i.Logon.UserName.Length, 8);
  EXPECT_EQ(i.Logon.UserName.MaximumLength, 8);
  EXPECT_EQ(i.Logon.Password.Length, 12);
  EXPECT_EQ(of(i.Logon.UserName), u"Anna");
  EXPECT_EQ(i.LogonId.LowPart, 0u);

  EXPECT_EQ(InitInteractiveUnlockLogon(nullptr, u"a", u"b", CPUS_LOGON, &i), E_INVALIDARG);
  EXPECT_EQ(InitInteractiveUnlockLogon(u"a", u"b", nullptr, CPUS_LOGON, &i), E_INVALIDARG);

  const std::u16string longest(32767, u'x');
  const std::u16string too_long(32768, u'x');
  EXPECT_EQ(InitInteractiveUnlockLogon(u"d", longest.c_str(), u"p", CPUS_LOGON, &i), S_OK);
  EXPECT_EQ(i.Logon.UserName.Length, 65534);
  // 0x80070216 is ERROR_ARITHMETIC_OVERFLOW (534, or 0x216) in HRESULT form; the cast avoids
  // comparing a negative signed value with an unsigned literal.
  EXPECT_EQ(static_cast<std::uint32_t>(InitInteractiveUnlockLogon(u"d", too_long.c_str(), u"p", CPUS_LOGON, &i)),
            0x80070216u);

  KERB_CERTIFICATE_UNLOCK_LOGON k;
  EXPECT_EQ(InitCertificateUnlockLogon(u"1", u"D", nullptr, CPUS_LOGON, &k), E_INVALIDARG);
  ASSERT_EQ(InitCertificateUnlockLogon(nullptr, nullptr, u"user", CPUS_LOGON, &k), S_OK);
  EXPECT_EQ(k.Logon.Pin.Length, 0);
  EXPECT_EQ(k.Logon.DomainName.Length, 0);
  EXPECT_NE(k.Logon.Pin.Buffer, nullptr);  // empty, not absent
  EXPECT_EQ(static_cast<std::uint32_t>(InitCertificateUnlockLogon(too_long.c_str(), u"D", u"u", CPUS_LOGON, &k)),
            0x80070216u);

  KERB_SMART_CARD_UNLOCK_LOGON s;
  EXPECT_EQ(InitSmartCardUnlockLogon(nullptr, CPUS_LOGON, &s), E_INVALIDARG);
}

TEST(LogonPackageTest, InteractivePackPlacesStringsAfterTheRecordAndUnpacksBack) {
  // Taken before the first allocation and compared after the inner scope has closed, by which time
  // TaskBuffer must have released the block.
  const long live = co_task_mem_live_count();
  KERB_INTERACTIVE_UNLOCK_LOGON i;
  ASSERT_EQ(InitInteractiveUnlockLogon(u"CORP", u"anna", u"pa\u00dfwort", CPUS_UNLOCK_WORKSTATION, &i), S_OK);
  {
    TaskBuffer b;
    ASSERT_EQ(PackInteractiveUnlockLogon(i, &b.p, &b.size), S_OK);
    ASSERT_EQ(b.size, 64u + 8 + 8 + 14);
    EXPECT_EQ(u32_at(b.p, 0), 7u);
    EXPECT_EQ(u32_at(b.p, 4), 0u);  // padding
    // Length and MaximumLength read as one word: 8 in the low half and 8 in the high half.
    EXPECT_EQ(u32_at(b.p, 8), 0x00080008u);
    // The three offsets follow from the text sizes: domain at 64, user name at 64 + 8 = 72,
    // password at 72 + 8 = 80.
    EXPECT_EQ(u64_at(b.p, 16), 64u);
    EXPECT_EQ(u64_at(b.p, 32), 72u);
    EXPECT_EQ(u64_at(b.p, 48), 80u);
    EXPECT_EQ(u64_at(b.p, 56), 0u);  // logon id
    EXPECT_EQ(wide_at(b.p, 80, 14), u"pa\u00dfwort");

    ASSERT_EQ(UnpackInteractiveUnlockLogonInPlace(b.p, b.size), S_OK);
    KERB_INTERACTIVE_UNLOCK_LOGON back;
    std::memcpy(&back, b.p, sizeof back);
    EXPECT_EQ(back.Logon.MessageType, KerbWorkstationUnlockLogon);
    EXPECT_EQ(of(back.Logon.LogonDomainName), u"CORP");
    EXPECT_EQ(of(back.Logon.UserName), u"anna");
    EXPECT_EQ(of(back.Logon.Password), u"pa\u00dfwort");
    // Shows that unpacking points into the same buffer and does not copy the text elsewhere.
    EXPECT_EQ(reinterpret_cast<BYTE*>(back.Logon.UserName.Buffer), b.p + 72);
    // Pointers are no offsets: a second unpack refuses and changes nothing.
    const std::vector<BYTE> before(b.p, b.p + b.size);
    EXPECT_EQ(UnpackInteractiveUnlockLogonInPlace(b.p, b.size), E_INVALIDARG);
    EXPECT_EQ(std::vector<BYTE>(b.p, b.p + b.size), before);
  }
  EXPECT_EQ(co_task_mem_live_count(), live);
}

TEST(LogonPackageTest, PackRefusesAStringWithALengthButNoText) {
  KERB_INTERACTIVE_UNLOCK_LOGON i;
  // Only the length is set, so Buffer keeps its null default and the pair contradicts itself.
  i.Logon.UserName.Length = 4;
  TaskBuffer b;
  EXPECT_EQ(PackInteractiveUnlockLogon(i, &b.p, &b.size), E_INVALIDARG);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(b.size, 0u);
}

// The unpack either converts a whole packed logon or reports that it
// converted nothing, leaving every byte as it was.
TEST(LogonPackageTest, UnpackRefusesBuffersItCannotConvertAndLeavesThemUnchanged) {
  KERB_INTERACTIVE_UNLOCK_LOGON i;
  // Domain 2 bytes, user name 8 and password 4 give a 78-byte buffer with the password at 74. The
  // cases below rely on these numbers.
  ASSERT_EQ(InitInteractiveUnlockLogon(u"D", u"user", u"pw", CPUS_LOGON, &i), S_OK);
  TaskBuffer packed;
  ASSERT_EQ(PackInteractiveUnlockLogon(i, &packed.p, &packed.size), S_OK);
  const std::vector<BYTE> good(packed.p, packed.p + packed.size);

  struct Case {
    const char* name;
    std::size_t at;       // field to overwrite (-1: none)
    std::uint64_t value;  // written as 16 or 64 bits by `wide`
    int width;
    std::size_t size;  // buffer size handed in
  };
  // Offsets 40, 42 and 48 are the password's Length, MaximumLength and Buffer, and 32 is the user
  // name's Buffer. Only 78 - 74 = 4 bytes remain for the password, so 200 or 300 cannot fit, and a
  // buffer cut to 77 leaves 3. The wrapping offset is 2^64 - 2: adding the length of 4 would wrap
  // round to 2 and look valid, which is why the unpack compares and subtracts instead.
  const Case cases[] = {
      {"63 bytes", 0, 0, 0, 63},
      {"cut before the password ends", 0, 0, 0, good.size() - 1},
      {"offset past the end", 48, 1000, 8, good.size()},
      {"offset wraps", 48, ~std::uint64_t{0} - 1, 8, good.size()},
      {"maximum length past the end", 42, 200, 2, good.size()},
      {"length past the maximum and the end", 40, 300, 2, good.size()},
      {"length at offset zero", 32, 0, 8, good.size()},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> b = good;
    if (c.width == 8) std::memcpy(b.data() + c.at, &c.value, 8);
    if (c.width == 2) {
      const auto v = static_cast<std::uint16_t>(c.value);
      std::memcpy(b.data() + c.at, &v, 2);
    }
    // Taken after the damage is written, so the comparison isolates what the unpack itself
    // changed.
    const std::vector<BYTE> before = b;
    // The size passed in may be smaller than the vector, so the comparison also covers bytes
    // beyond the declared end.
    EXPECT_EQ(UnpackInteractiveUnlockLogonInPlace(b.data(), static_cast<DWORD>(c.size)), E_INVALIDARG) << c.name;
    EXPECT_EQ(b, before) << c.name;
  }
  EXPECT_EQ(UnpackInteractiveUnlockLogonInPlace(nullptr, 100), E_INVALIDARG);

  // Empty strings at offset 0 are a valid record: nothing to point at.
  std::vector<BYTE> empty(64, 0);
  EXPECT_EQ(UnpackInteractiveUnlockLogonInPlace(empty.data(), 64), S_OK);
  EXPECT_EQ(empty, std::vector<BYTE>(64, 0));
}

TEST(LogonPackageTest, CertificatePackLaysOutPinDomainUserThenCsp) {
  KERB_CERTIFICATE_UNLOCK_LOGON k;
  ASSERT_EQ(InitCertificateUnlockLogon(u"1234", nullptr, u"alice", CPUS_LOGON, &k), S_OK);
  // Span and length word are both 100, so the packed tail must equal the whole vector.
  const auto csp = csp_block(100, 100);
  TaskBuffer b;
  ASSERT_EQ(PackCertificateUnlockLogon(k, csp, &b.p, &b.size), S_OK);
  ASSERT_EQ(b.size, 198u);
  EXPECT_EQ(u32_at(b.p, 0), 13u);
  EXPECT_EQ(u64_at(b.p, 48), 80u);  // PIN
  // The empty domain shares offset 88 with the user name because placing it does not move the
  // running offset.
  EXPECT_EQ(u64_at(b.p, 16), 88u);  // domain, empty
  EXPECT_EQ(u32_at(b.p, 8), 0u);
  EXPECT_EQ(u64_at(b.p, 32), 88u);  // user name
  // "alice" is 10 bytes, so both 16-bit lengths are 0x000A.
  EXPECT_EQ(u32_at(b.p, 24), 0x000A000Au);
  EXPECT_EQ(u32_at(b.p, 56), 0u);    // flags
  EXPECT_EQ(u32_at(b.p, 60), 100u);  // CSP length
  EXPECT_EQ(u64_at(b.p, 64), 98u);   // CSP offset
  EXPECT_EQ(u64_at(b.p, 72), 0u);    // logon id
  EXPECT_EQ(wide_at(b.p, 80, 8), u"1234");
  EXPECT_EQ(wide_at(b.p, 88, 10), u"alice");
  EXPECT_EQ(std::vector<BYTE>(b.p + 98, b.p + 198), csp);
}

TEST(LogonPackageTest, CspBlockLengthComesFromItsFirstWordWithinTheSpan) {
  KERB_CERTIFICATE_UNLOCK_LOGON k;
  ASSERT_EQ(InitCertificateUnlockLogon(u"1", u"", u"u", CPUS_LOGON, &k), S_OK);
  KERB_SMART_CARD_UNLOCK_LOGON s;
  ASSERT_EQ(InitSmartCardUnlockLogon(u"9876", CPUS_UNLOCK_WORKSTATION, &s), S_OK);
  {
    // A block shorter than the span it sits in: only its own length is packed.
    const auto csp = csp_block(40, 24);
    TaskBuffer b;
    ASSERT_EQ(PackSmartCardUnlockLogon(s, csp, &b.p, &b.size), S_OK);
    // 48 for the record, 8 for the PIN and 24 for the block; the span's last 16 bytes are missing
    // on purpose.
    ASSERT_EQ(b.size, 48u + 8 + 24);
    EXPECT_EQ(u32_at(b.p, 0), 8u);
    EXPECT_EQ(u32_at(b.p, 8), 0x00080008u);
    EXPECT_EQ(u64_at(b.p, 16), 48u);
    EXPECT_EQ(u32_at(b.p, 24), 24u);
    EXPECT_EQ(u64_at(b.p, 32), 56u);
    EXPECT_EQ(wide_at(b.p, 48, 8), u"9876");
    EXPECT_EQ(std::vector<BYTE>(b.p + 56, b.p + 80), std::vector<BYTE>(csp.begin(), csp.begin() + 24));
  }
  // In order: no bytes at all, too few for the length word, a claim of 17 in a 16-byte span, and a
  // length smaller than the word that holds it.
  const std::vector<BYTE> bad[] = {{}, {1, 2, 3}, csp_block(16, 17), csp_block(16, 3)};
  for (const auto& csp : bad) {
    TaskBuffer b;
    EXPECT_EQ(PackCertificateUnlockLogon(k, csp, &b.p, &b.size), E_INVALIDARG) << csp.size();
    EXPECT_EQ(PackSmartCardUnlockLogon(s, csp, &b.p, &b.size), E_INVALIDARG) << csp.size();
    // A refusal must leave the pointer null, or TaskBuffer would free something it does not own.
    EXPECT_EQ(b.p, nullptr);
  }
}

// Protection that reports a fixed state and wraps text in brackets.
class ScriptedProtection final : public CredentialProtection {
 public:
  // The fields set what each call answers, so a test can fail one stage at a time: the state
  // query, the size query or the real protection call.
  DWORD is_protected_error = ERROR_SUCCESS;
  CRED_PROTECTION_TYPE state = CredUnprotected;
  DWORD size_error = ERROR_INSUFFICIENT_BUFFER;
  DWORD protect_error = ERROR_SUCCESS;
  // Counts both the size query and the filling call, so one successful protection adds 2.
  int protect_calls = 0;

  DWORD CredIsProtectedW(PCWSTR, CRED_PROTECTION_TYPE* type) override {
    *type = state;
    return is_protected_error;
  }
  DWORD CredProtectW(bool as_self, PCWSTR text, DWORD cch_text, PWSTR out, DWORD* cch_out,
                     CRED_PROTECTION_TYPE*) override {
    ++protect_calls;
    // Protection must be asked for without the user-specific option.
    EXPECT_FALSE(as_self);
    // `cch_text` includes the terminator, so one is taken off. "pw" arrives as 3 and becomes
    // "[pw]", which needs 5 with its own terminator.
    const std::u16string wrapped = u"[" + std::u16string(text, cch_text - 1) + u"]";
    // Missing or short room reports the needed size and returns `size_error`, which a test can set
    // to something a real size query would not give.
    if (out == nullptr || *cch_out < wrapped.size() + 1) {
      *cch_out = static_cast<DWORD>(wrapped.size() + 1);
      return size_error;
    }
    // Reached only with enough room, so this error hits the second call, after the output buffer
    // has been allocated.
    if (protect_error != ERROR_SUCCESS) return protect_error;
    std::memcpy(out, wrapped.c_str(), (wrapped.size() + 1) * sizeof(char16_t));
    return ERROR_SUCCESS;
  }
};

// Takes ownership: the text is copied first and the task memory freed, so the pointer must not be
// used afterwards. Null gives a visible marker instead of a crash.
std::u16string take(PWSTR text) {
  std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
  CoTaskMemFree(text);
  return s;
}

TEST(LogonPackageTest, ProtectPasswordFollowsScenarioAndProtectionState) {
  const long live = co_task_mem_live_count();
  PWSTR out = nullptr;
  // Linux: nothing can protect, so only CredUI (which keeps the text) and the
  // empty password succeed.
  EXPECT_EQ(static_cast<std::uint32_t>(ProtectPasswordIfNeeded(u"pw", CPUS_LOGON, &out)), 0x80070032u);
  EXPECT_EQ(out, nullptr);
  // The same password that failed for a logon succeeds here, because CredUI returns before any
  // protection call.
  ASSERT_EQ(ProtectPasswordIfNeeded(u"pw", CPUS_CREDUI, &out), S_OK);
  EXPECT_EQ(take(out), u"pw");
  ASSERT_EQ(ProtectPasswordIfNeeded(nullptr, CPUS_LOGON, &out), S_OK);
  EXPECT_EQ(take(out), u"");

  ScriptedProtection p;
  ASSERT_EQ(ProtectPasswordIfNeeded(u"pw", CPUS_UNLOCK_WORKSTATION, &out, p), S_OK);
  EXPECT_EQ(take(out), u"[pw]");
  EXPECT_EQ(p.protect_calls, 2);  // the size first, then the text

  p.state = CredTrustedProtection;  // already protected: kept as it is
  // The brackets would show up if the text were protected a second time.
  ASSERT_EQ(ProtectPasswordIfNeeded(u"@@pw", CPUS_LOGON, &out, p), S_OK);
  EXPECT_EQ(take(out), u"@@pw");

  p.state = CredUnprotected;
  p.size_error = ERROR_SUCCESS;  // the size call must fail for want of room
  // Success from a call that had no room must not reach the caller as S_OK with a null password.
  EXPECT_EQ(ProtectPasswordIfNeeded(u"pw", CPUS_LOGON, &out, p), E_UNEXPECTED);
  p.size_error = ERROR_INSUFFICIENT_BUFFER;
  p.protect_error = ERROR_ACCESS_DENIED;
  // The size query works and the filling call fails, so the clear copy and the new buffer both
  // have to be released; the count at the end checks that.
  EXPECT_EQ(ProtectPasswordIfNeeded(u"pw", CPUS_LOGON, &out, p), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(co_task_mem_live_count(), live);
}

TEST(LogonPackageTest, NegotiateLookupGivesThePackageOrTheStatusAsHresult) {
  // Starts non-zero so that the later check for 0 proves the function cleared it.
  ULONG id = 99;
  // HRESULT_FROM_NT sets bit 0x10000000 on the status, so STATUS_NOT_SUPPORTED, 0xC00000BB,
  // becomes 0xD00000BB.
  EXPECT_EQ(static_cast<std::uint32_t>(LookupNegotiatePackage(&id)), 0xD00000BBu);
  EXPECT_EQ(id, 0u);

  lsa::FakeLsa fake(42);
  ASSERT_EQ(LookupNegotiatePackage(&id, fake), S_OK);
  EXPECT_EQ(id, 42u);
  fake.remove_package("Negotiate");
  // With the package removed, the status is 0xC00000FE, mapped the same way.
  EXPECT_EQ(static_cast<std::uint32_t>(LookupNegotiatePackage(&id, fake)), 0xD00000FEu);
  EXPECT_EQ(LookupNegotiatePackage(nullptr, fake), E_INVALIDARG);
}

TEST(LogonPackageTest, FieldDescriptorCopiesOwnTheirLabelAndDropTheGuid) {
  const long live = co_task_mem_live_count();
  char16_t label[] = u"Badge";
  // The input carries a non-zero GUID, so the later comparison with GUID_NULL shows it was dropped
  // and not merely copied.
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR in{3, CPFT_LARGE_TEXT, label, IID_IUnknown};
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* copy = nullptr;
  ASSERT_EQ(CopyFieldDescriptorAlloc(in, &copy), S_OK);
  EXPECT_EQ(copy->dwFieldID, 3u);
  EXPECT_EQ(copy->cpft, CPFT_LARGE_TEXT);
  // A different address means the copy can be freed without touching the caller's array.
  EXPECT_NE(copy->pszLabel, label);
  EXPECT_EQ(std::u16string(copy->pszLabel), u"Badge");
  EXPECT_EQ(copy->guidFieldType, GUID_NULL);
  // The label goes first, since its pointer is read from the descriptor freed next.
  CoTaskMemFree(copy->pszLabel);
  CoTaskMemFree(copy);

  in.pszLabel = nullptr;
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR plain;
  ASSERT_EQ(CopyFieldDescriptor(in, &plain), S_OK);
  EXPECT_EQ(plain.pszLabel, nullptr);
  EXPECT_EQ(plain.cpft, CPFT_LARGE_TEXT);
  // With a null label the second copy allocates nothing, so the count matches without another
  // free.
  EXPECT_EQ(co_task_mem_live_count(), live);
}

}  // namespace
}  // namespace talvenor::provider
