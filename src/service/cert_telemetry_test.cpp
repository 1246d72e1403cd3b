/*
 * Checks call counting against a hand-made function table, since the platform offers none here.
 * Except for the first test, which uses the process-wide telemetry, each test builds its own fake
 * verifier and telemetry, installs the wrappers into the fake's table and then calls through that
 * table, so counts do not carry over between tests. Results are read from snapshots of the
 * statistics, and the last test also reads captured log records.
 */
#include "service/cert_telemetry.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "core/logging_fake.h"

namespace talvenor::service {
namespace {

namespace logging = core::logging;
using platform::CertApiTable;

// A verifier's table: every entry returns its first argument plus a marker
// of its own, so a test can tell that arguments and results pass unchanged.
struct FakeVerifier {
  CertApiTable table;
  std::map<std::string, int> orig_calls;

  FakeVerifier() : FakeVerifier(std::vector<std::string_view>(CRYPT32_WRAPPED_FUNCTIONS.begin(),
                                                              CRYPT32_WRAPPED_FUNCTIONS.end())) {}
  explicit FakeVerifier(const std::vector<std::string_view>& names) {
    // Markers follow the order of the names: with the full list the first function adds 1000 and
    // the seventh 7000, so an argument of 5 comes back as 1005 or 7005.
    std::intptr_t marker = 1000;
    for (std::string_view name : names) {
      const std::string n(name);
      const std::intptr_t m = marker;
      marker += 1000;
      // The entry captures this object's address, so a fake must stay where it was built; a copy's
      // entries would still count into the original.
      table.replace(name, [this, n, m](std::span<const std::intptr_t> args) -> std::intptr_t {
        ++orig_calls[n];
        // A negative first argument stands for a failing function. The call is counted before the
        // throw, so failed calls appear in orig_calls too.
        if (!args.empty() && args[0] < 0) throw std::runtime_error(n + " failed");
        return (args.empty() ? 0 : args[0]) + m;
      });
    }
  }

  // What the verifier itself does: one call through its table.
  std::intptr_t call(std::string_view name, std::intptr_t arg = 7) {
    std::array<std::intptr_t, 2> args{arg, 0};
    return table.call(name, args);
  }
};

// Gives 0 for a name that is not listed, since only functions called at least once have an entry.
std::int64_t count_of(const Crypt32TelemetryStats& s, std::string_view name) {
  for (const auto& [n, c] : s.calls) {
    if (n == name) return c;
  }
  return 0;
}

TEST(CertTelemetryTest, LinuxHasNoPlatformVerifier) {
  EXPECT_EQ(platform::certificate_verifier_table(), nullptr);
  install_crypt32_telemetry();
  Crypt32TelemetryStats s = crypt32_telemetry_stats();
  EXPECT_FALSE(s.available);
  EXPECT_TRUE(s.calls.empty());
  // Compares the whole text, so the order of the keys counts, and so does an empty `calls` being
  // an object rather than null.
  EXPECT_EQ(s.to_json().dump(),
            R"({"available":false,"calls":{},"chain_open_minus_free":0,"store_open_minus_close":0,)"
            R"("ctx_create_minus_free":0})");
}

TEST(CertTelemetryTest, WrappersCountEachFunctionAndPassCallsThrough) {
  FakeVerifier v;
  Crypt32Telemetry t;
  t.install(&v.table);
  ASSERT_TRUE(t.stats().available);

  EXPECT_EQ(v.call("CertGetCertificateChain", 5), 1005);
  EXPECT_EQ(v.call("CertAddEncodedCertificateToStore", 5), 7005);
  for (int i = 0; i < 10; ++i) v.call("CertGetCertificateChain");
  for (int i = 0; i < 10; ++i) v.call("CertFreeCertificateChain");
  for (int i = 0; i < 3; ++i) v.call("CertOpenStore");
  v.call("CertCloseStore");
  v.call("CertFreeCertificateContext");

  Crypt32TelemetryStats s = t.stats();
  EXPECT_EQ(count_of(s, "CertGetCertificateChain"), 11);
  EXPECT_EQ(count_of(s, "CertFreeCertificateChain"), 10);
  EXPECT_EQ(count_of(s, "CertAddEncodedCertificateToStore"), 1);
  // 11 chain builds less 10 frees.
  EXPECT_EQ(s.chain_open_minus_free, 1);
  EXPECT_EQ(s.store_open_minus_close, 2);
  EXPECT_EQ(s.ctx_create_minus_free, -1);  // a name never called counts as 0
  EXPECT_EQ(v.orig_calls["CertGetCertificateChain"], 11);
  // Names appear in the order of their first call.
  EXPECT_EQ(s.calls.front().first, "CertGetCertificateChain");
  // This function is the last one wrapped but the second one called, so the check tells call order
  // from wrapping order.
  EXPECT_EQ(s.calls[1].first, "CertAddEncodedCertificateToStore");

  // A copy does not follow later counting.
  v.call("CertCreateCertificateContext");
  EXPECT_EQ(s.ctx_create_minus_free, -1);
  EXPECT_EQ(t.stats().ctx_create_minus_free, 0);
}

TEST(CertTelemetryTest, NoCallsMeansZeroBalances) {
  FakeVerifier v;
  Crypt32Telemetry t;
  t.install(&v.table);
  Crypt32TelemetryStats s = t.stats();
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(s.chain_open_minus_free, 0);
  EXPECT_EQ(s.store_open_minus_close, 0);
  EXPECT_EQ(s.ctx_create_minus_free, 0);
}

TEST(CertTelemetryTest, MissingEntriesAreSkippedAndNullTableInstallsNothing) {
  FakeVerifier v({"CertOpenStore", "CertCloseStore"});
  Crypt32Telemetry t;
  t.install(&v.table);
  EXPECT_TRUE(t.stats().available);
  // Installing must not add an entry the verifier lacks.
  EXPECT_FALSE(v.table.find("CertGetCertificateChain").has_value());
  v.call("CertOpenStore");
  EXPECT_EQ(t.stats().store_open_minus_close, 1);

  Crypt32Telemetry none;
  none.install(nullptr);
  EXPECT_FALSE(none.stats().available);
}

TEST(CertTelemetryTest, FailingFunctionReachesTheVerifierAndIsCounted) {
  FakeVerifier v;
  Crypt32Telemetry t;
  t.install(&v.table);
  // The exception must come out through the wrapper unchanged, and the call still counts.
  EXPECT_THROW(v.call("CertOpenStore", -1), std::runtime_error);
  EXPECT_EQ(count_of(t.stats(), "CertOpenStore"), 1);
}

// One caller per N: noipa keeps an optimised build from folding the identical instances.
template <int N>
[[gnu::noipa]] void verify_chain_from(FakeVerifier& v) {
  v.call("CertGetCertificateChain");
  // Keeps the call above from being the function's last action. As a tail call it would drop this
  // frame, and the instances could no longer be told apart in the logged stacks.
  asm volatile("");
}

template <int... N>
void verify_chain_from_each(FakeVerifier& v, std::integer_sequence<int, N...>) {
  (verify_chain_from<N>(v), ...);
}

TEST(CertTelemetryTest, ChainBuildsLogCallersAfterWarmupOncePerStackAndAtMostEight) {
  logging::ScopedCapture cap("talvenor_durer.io_hardening");
  FakeVerifier v;
  Crypt32Telemetry t;
  t.install(&v.table);

  // One call site: builds 1 to 6 are silent, the 7th logs, later ones from
  // the same stack do not.
  for (int i = 1; i <= 12; ++i) {
    verify_chain_from<0>(v);
    EXPECT_EQ(cap.records().size(), i < 7 ? 0u : 1u) << "after build " << i;
  }
  ASSERT_EQ(cap.records().size(), 1u);
  const std::string msg = cap.records()[0].message;
  EXPECT_EQ(cap.records()[0].level, logging::WARNING);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(msg.rfind("crypt32 telemetry: CertGetCertificateChain call #7 (this is the native chain-verify "
                      "pathway) from:\n",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("verify_chain_from<0>"), std::string::npos) << msg;
  // The telemetry's own counting frame must be left out of the logged stack.
  EXPECT_EQ(msg.find("State::count"), std::string::npos) << msg;

  // Eight new stacks, but one of the 8 log places is already taken: instances 1 to 7 log and the
  // eighth stays silent. All are still counted, 12 + 8 = 20.
  verify_chain_from_each(v, std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8>{});
  EXPECT_EQ(cap.records().size(), 8u);
  EXPECT_EQ(count_of(t.stats(), "CertGetCertificateChain"), 20);

  // Other functions never log, however often they are called.
  for (int i = 0; i < 20; ++i) v.call("CertOpenStore");
  EXPECT_EQ(cap.records().size(), 8u);
}

}  // namespace
}  // namespace talvenor::service
