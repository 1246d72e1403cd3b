// extract_cert_info of a 2 KiB certificate (RSA key, a UPN and a long subjectAltName, made by
// the openssl command line), against its yardsticks in the same run:
// - a bare d2i_X509 and X509_free of the same bytes;
// - python3-cryptography building the same summary (common name, serial, dates, UPN,
//   one repr per extension), timed by python itself over a loop, interpreter start excluded.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "monitors/certificate_utils.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace {

using namespace talvenor;
namespace cu = monitors::certificate_utils;

// Times the summary of one certificate of about 2 KiB by three routes: extract_cert_info, a bare
// OpenSSL parse, and a Python script run as a child process. certificate() builds the bytes on
// first use and gives all three the same string, or an empty one when the openssl command is
// missing, which each benchmark turns into a skip. The two C++ routes are timed by the benchmark
// loop, while the Python route measures itself and hands its figure back through manual timing.
constexpr std::size_t kTargetBytes = 2048;

// The number of DNS names sets the size. Numbering starts at 100, so up to 900 names each has the
// same 24 characters, and the certificate grows by an even step of about 26 bytes for each name,
// including its tag and length.
std::string make_2k(std::size_t names) {
  std::string san = "subjectAltName=otherName:msUPN;UTF8:ann.lee@corp.example.com,email:ann.lee@corp.example.com";
  for (std::size_t i = 0; i < names; ++i) san += ",DNS:host" + std::to_string(100 + i) + ".corp.example.com";
  return testing::issue_certificate({.subject = "/CN=Ann Lee/OU=Engineering/O=Talvenor Test",
                                     .key = testing::CertKey::kRsa2048,
                                     .extensions = san +
                                                   "\nbasicConstraints=critical,CA:false\nkeyUsage=critical,"
                                                   "digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth,"
                                                   "1.3.6.1.4.1.311.20.2.2\nsubjectKeyIdentifier=hash",
                                     .serial_hex = "7F0102030405060708090A0B0C0D0E0F10111213"})
      .der;
}

// About 2 KiB: one try, then the name count corrected from its size (each name ~30 bytes).
const std::string& certificate() {
  static const std::string der = [] {
    if (!testing::openssl_available()) return std::string();
    std::size_t names = 30;
    std::string d = make_2k(names);
    // Accepts 2048 to 2112 bytes and makes at most three corrections, since every try runs the
    // openssl command again.
    for (int i = 0; i < 3 && (d.size() < kTargetBytes || d.size() > kTargetBytes + 64); ++i) {
      // The aim is 2064, a little above the lower limit. For example, 1764 bytes leave a gap of
      // 300, which adds 10 names and gives about 2024; the next gap of 40 adds one more and gives
      // about 2050, which is accepted. The arithmetic is signed so that an oversized certificate
      // yields a negative gap and loses names.
      const long gap = static_cast<long>(kTargetBytes) + 16 - static_cast<long>(d.size());
      // The clamp to zero comes before the cast, because a negative count would turn into a huge
      // unsigned one.
      names = static_cast<std::size_t>(std::max<long>(0, static_cast<long>(names) + gap / 30));
      d = make_2k(names);
    }
    return d;
  }();
  return der;
}

void BM_ExtractCertInfo2K(benchmark::State& state) {
  const std::string& der = certificate();
  if (der.empty()) {
    state.SkipWithError("no openssl command");
    return;
  }
  // Kept outside the loop so that the count from the last iteration can be reported as a counter,
  // which shows how much work the summary covered.
  std::size_t extensions = 0;
  for (auto _ : state) {
    cu::CertInfo info = cu::extract_cert_info(der);
    extensions = info.Extensions.size();
    benchmark::DoNotOptimize(info);
  }
  state.counters["bytes"] = static_cast<double>(der.size());
  state.counters["extensions"] = static_cast<double>(extensions);
}
BENCHMARK(BM_ExtractCertInfo2K)->Unit(benchmark::kMicrosecond);

void BM_BareD2iX509(benchmark::State& state) {
  const std::string& der = certificate();
  if (der.empty()) {
    state.SkipWithError("no openssl command");
    return;
  }
  for (auto _ : state) {
    // Set afresh in each iteration, because d2i_X509 moves p past the certificate.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
  state.counters["bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_BareD2iX509)->Unit(benchmark::kMicrosecond);

// The same summary in python3-cryptography; prints seconds per summary over argv[2] rounds.
const char* const PY_SUMMARY = R"PY(
import sys, time, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtensionOID
der = open(sys.argv[1], "rb").read()
rounds = int(sys.argv[2])
def summary(b):
    c = x509.load_der_x509_certificate(b)
    upn = None
    try:
        san = c.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME).value
        for n in san:
            if isinstance(n, x509.OtherName) and n.type_id.dotted_string == "1.3.6.1.4.1.311.20.2.3":
                v = n.value[2:] if n.value[1] < 0x80 else n.value[2 + (n.value[1] & 0x7f):]
                upn = v.strip().decode()
                break
    except x509.ExtensionNotFound:
        pass
    return {"CommonName": c.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
            "SerialNumber": c.serial_number,
            "NotValidBeforeUtc": c.not_valid_before.replace(tzinfo=datetime.timezone.utc).isoformat(),
            "NotValidAfterUtc": c.not_valid_after.replace(tzinfo=datetime.timezone.utc).isoformat(),
            "UserPrincipalName": upn,
            "Extensions": [repr(e.value) for e in c.extensions]}
summary(der)
t = time.perf_counter()
for _ in range(rounds):
    summary(der)
print((time.perf_counter() - t) / rounds)
)PY";

void BM_Python3CryptographySummary(benchmark::State& state) {
  const std::string& der = certificate();
  // The tests run from left to right, so the import is tried only if python3 exists. The "|| true"
  // gives the command a successful exit status even when the import fails; a missing module then
  // shows as output other than "1\n" and leads to the skip.
  if (der.empty() || !testing::python3_available() ||
      testing::shell_output("/usr/bin/python3 -c 'import cryptography; print(1)' 2>/dev/null || true") != "1\n") {
    state.SkipWithError("no openssl command or python3-cryptography");
    return;
  }
  testing::TempDir dir("cert-bench");
  const auto path = dir.write("cert.der", der);
  // The script makes one summary untimed, as a warm-up, then averages over this many, so
  // interpreter start and imports stay out of the figure.
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    std::string out;
    try {
      // With -c, Python puts the arguments that follow the script at sys.argv[1] and sys.argv[2],
      // here the file's path and the round count.
      out = testing::shell_output("/usr/bin/python3 -c " + testing::shell_quote(PY_SUMMARY) + " " +
                                  testing::shell_quote(path.string()) + " " + std::to_string(kRounds));
    } catch (const std::exception&) {
      // A failed command is treated like one that printed nothing: sscanf then finds no number and
      // the benchmark is skipped.
      out.clear();
    }
    double seconds = 0;
    if (std::sscanf(out.c_str(), "%lf", &seconds) != 1 || seconds <= 0) {
      state.SkipWithError("python3 gave no figure");
      return;
    }
    // The script already divides by its rounds, so this is the time of one summary, although the
    // iteration ran thousands.
    state.SetIterationTime(seconds);
  }
  state.counters["bytes"] = static_cast<double>(der.size());
}
// UseManualTime makes the value from SetIterationTime the reported one; without it the child
// process's whole run would be counted.
BENCHMARK(BM_Python3CryptographySummary)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(3);

}  // namespace
