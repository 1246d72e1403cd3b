// Packed logons compared byte for byte with what python3's struct packs for
// the Windows 64-bit layouts.
#include "provider/logon_package.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "core/process.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::provider {
namespace {

using namespace platform;

std::string hex(const BYTE* p, DWORD n) { return core::hex_encode(std::span<const std::uint8_t>(p, n)); }

// Quoting makes the whole program a single shell argument, with its newlines and quotes intact.
std::string python_hex(const std::string& program) {
  return ::talvenor::testing::shell_output("python3 -c " + ::talvenor::testing::shell_quote(program));
}

// UNICODE_STRING: lengths, 4 bytes of padding, the buffer as an offset.
constexpr const char* kPrelude =
    "import struct\n"
    "def us(n, off): return struct.pack('<HH4xQ', n, n, off)\n"
    "def w(t): return t.encode('utf-16-le')\n";

// The null domain is the interesting part: it has length 0 but still carries offset 88, the same
// as the user name that follows it.
TEST(LogonPackagePython, CertificateLogonMatchesStructPacking) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  KERB_CERTIFICATE_UNLOCK_LOGON k;
  ASSERT_EQ(InitCertificateUnlockLogon(u"1234", nullptr, u"alice", CPUS_LOGON, &k), S_OK);
  std::vector<BYTE> csp(100);
  // The cast keeps the low 8 bits, so the pattern wraps at i = 96; the Python side does the same
  // with & 0xFF.
  for (std::size_t i = 0; i < csp.size(); ++i) csp[i] = static_cast<BYTE>(0xA0 + i);
  // These four bytes are the little-endian length word 100, equal to the vector's size, so the
  // whole block is packed.
  csp[0] = 100;
  csp[1] = csp[2] = csp[3] = 0;
  BYTE* buffer = nullptr;
  DWORD size = 0;
  ASSERT_EQ(PackCertificateUnlockLogon(k, csp, &buffer, &size), S_OK);
  const std::string ours = hex(buffer, size);
  CoTaskMemFree(buffer);

  // Headers follow the record's order of domain, user name, PIN, while the text runs PIN, domain,
  // user name: 80 + 8 = 88, then 88 + 10 = 98 for the CSP block. The final zero is the logon id.
  const std::string theirs = python_hex(std::string(kPrelude) +
                                        "csp = struct.pack('<I', 100) + bytes((0xA0 + i) & 0xFF for i in range(4, 100))\n"
                                        "head = struct.pack('<i4x', 13) + us(0, 88) + us(10, 88) + us(8, 80)\n"
                                        "head += struct.pack('<IIQQ', 0, 100, 98, 0)\n"
                                        "b = head + w('1234') + w('alice') + csp\n"
                                        "assert len(b) == 198\n"
                                        "print(b.hex(), end='')\n");
  EXPECT_EQ(size, 198u);
  EXPECT_EQ(ours, theirs);
}

TEST(LogonPackagePython, InteractiveUnlockLogonMatchesStructPacking) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  KERB_INTERACTIVE_UNLOCK_LOGON i;
  // The sharp s is one UTF-16 unit, so the password is 7 characters and 14 bytes.
  ASSERT_EQ(InitInteractiveUnlockLogon(u"CORP", u"anna", u"pa\u00dfwort", CPUS_UNLOCK_WORKSTATION, &i), S_OK);
  BYTE* buffer = nullptr;
  DWORD size = 0;
  ASSERT_EQ(PackInteractiveUnlockLogon(i, &buffer, &size), S_OK);
  const std::string ours = hex(buffer, size);
  CoTaskMemFree(buffer);

  // The doubled backslash hands Python an escape rather than the character itself, so the command
  // line stays ASCII. Offsets are computed from the lengths here: 64, 72 and 80.
  const std::string theirs = python_hex(std::string(kPrelude) +
                                        "d, u, p = w('CORP'), w('anna'), w('pa\\u00dfwort')\n"
                                        "head = struct.pack('<i4x', 7) + us(len(d), 64) + us(len(u), 64 + len(d))\n"
                                        "head += us(len(p), 64 + len(d) + len(u)) + struct.pack('<Q', 0)\n"
                                        "assert len(head) == 64\n"
                                        "print((head + d + u + p).hex(), end='')\n");
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace talvenor::provider
