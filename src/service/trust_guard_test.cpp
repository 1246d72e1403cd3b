/*
 * Drives real TLS contexts through an installed trust-store guard and checks which loads reach the
 * operations beneath it. A load goes from the context to the guarded operation and, if let
 * through, to the fixture's counting operation, so the counters show what ran and the guard's
 * statistics show what was skipped. The fixture's operations must be in place before a guard is
 * installed, because installation picks up whatever is current as the operation to call through
 * to. Enumeration is tested over a layer with its own hooks, since the process layer has none to
 * replace. The last two tests check stack cutting and the bounded key set without any context.
 */
#include "service/trust_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/logging_fake.h"
#include "platform/tls_context_fake.h"

namespace talvenor::service {
namespace {

namespace tls = platform::tls;
namespace logging = core::logging;

// PEM data holding the first `n` of 50 CA certificates made once per process.
std::string ca_bundle(std::size_t n) {
  // Made once so that repeated calls give byte-identical bundles: tests that build the same bundle
  // twice count on both having one signature.
  static const std::vector<std::string> pems = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) out.push_back(tls::make_test_ca("guard test CA " + std::to_string(i)).cert_pem);
    return out;
  }();
  std::string bundle;
  // Bundles are prefixes of one another, and an n above 50 simply gives all 50 certificates.
  for (std::size_t i = 0; i < n && i < pems.size(); ++i) bundle += pems[i];
  return bundle;
}

// Passes the PEM as text, with cafile and capath unset, so two such loads differ in signature only
// through their cadata bytes.
tls::VerifyLocations cadata(std::string pem) {
  tls::VerifyLocations loc;
  loc.cadata = tls::CaData(std::move(pem));
  return loc;
}

// Guards installed over the process's operations, which are put back after
// each test; the operations under the guard count the loads that get through.
class TrustGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything is replaced, so TearDown can put back the operations this test found.
    saved_lvl_ = tls::load_verify_locations_op();
    saved_ldc_ = tls::load_default_certs_op();
    // Counts first and then really loads, so an attempt that throws is still counted and
    // cert_store_stats() reports true store sizes.
    tls::set_load_verify_locations_op([this](tls::TlsContext& ctx, const tls::VerifyLocations& loc) {
      ++lvl_calls_;
      tls::native_load_verify_locations(ctx, loc);
    });
    // Only counts and records the purpose. No default trust is loaded, so results do not depend on
    // the certificates of the machine.
    tls::set_load_default_certs_op([this](tls::TlsContext&, tls::Purpose purpose) {
      ++ldc_calls_;
      last_purpose_ = purpose;
    });
    // Process id and test name together keep test processes running side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("trust_guard_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // A guard has no uninstall, so restoring the saved operations is what takes its wrappers out
    // of the layer. It also removes the lambdas above, which hold a pointer to this fixture and
    // must not be called once it is gone.
    tls::set_load_verify_locations_op(saved_lvl_);
    tls::set_load_default_certs_op(saved_ldc_);
    std::filesystem::remove_all(dir_);
  }

  std::string write_file(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is handed to a loader.
    std::ofstream(p) << content;
    return p.string();
  }

  // Atomic because the concurrency test sends loads from several threads.
  std::atomic<int> lvl_calls_{0};
  std::atomic<int> ldc_calls_{0};
  tls::Purpose last_purpose_ = tls::Purpose::ServerAuth;
  std::filesystem::path dir_;

 private:
  tls::LoadVerifyLocationsOp saved_lvl_;
  tls::LoadDefaultCertsOp saved_ldc_;
};

// The constructor already creates a state, so stats() works without install(). The exact string
// also pins the field order, which ordered_json keeps as inserted, and that an empty enum_calls
// prints as an object.
TEST_F(TrustGuardTest, StatisticsBeforeInstallationAreEmpty) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  TrustStoreGuardStats s = guard.stats();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.skips, 0);
  EXPECT_EQ(s.max_store_seen, 0);
  EXPECT_EQ(s.distinct_reload_stacks, 0);
  EXPECT_TRUE(s.enum_calls.empty());
  EXPECT_EQ(s.distinct_enum_stacks, 0);
  EXPECT_EQ(s.to_json().dump(),
            R"({"installed":false,"skips":0,"max_store_seen":0,"distinct_reload_stacks":0,)"
            R"("enum_calls":{},"distinct_enum_stacks":0})");
}

TEST_F(TrustGuardTest, SameFileTwiceIntoOneContextLoadsOnce) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  ASSERT_TRUE(guard.stats().installed);
  tls::VerifyLocations loc;
  loc.cafile = write_file("ca.pem", ca_bundle(2));
  auto ctx = tls::TlsContext::create_client();
  ctx->load_verify_locations(loc);
  // A skip looks like a successful load to the caller: the guarded operation just returns.
  EXPECT_NO_THROW(ctx->load_verify_locations(loc));
  EXPECT_EQ(lvl_calls_, 1);
  EXPECT_EQ(ctx->cert_store_stats().x509, 2);
  EXPECT_EQ(guard.stats().skips, 1);
  // The store size is read at the moment of the skip, when the two certificates of the first load
  // are already in.
  EXPECT_EQ(guard.stats().max_store_seen, 2);

  // Another context is a separate store: its first load runs.
  auto other = tls::TlsContext::create_client();
  other->load_verify_locations(loc);
  EXPECT_EQ(lvl_calls_, 2);
  EXPECT_EQ(other->cert_store_stats().x509, 2);
}

TEST_F(TrustGuardTest, SignaturesTellLoadsApart) {
  const std::string pem = ca_bundle(1);
  tls::VerifyLocations file_only;
  // The file need not exist: the signature covers the path text and does not open the path.
  file_only.cafile = "/x/ca.pem";
  tls::VerifyLocations file_and_text = file_only;
  file_and_text.cadata = tls::CaData(pem);
  tls::VerifyLocations file_and_bytes = file_only;
  file_and_bytes.cadata = tls::CaData(tls::CaBytes{pem});
  tls::VerifyLocations swapped;
  // The same path in the other position gives a different pair, so cafile and capath cannot be
  // confused.
  swapped.capath = "/x/ca.pem";
  tls::VerifyLocations none_text;
  // A path spelled None prints with quotes, while an unset path prints without them, so the two
  // pairs hash differently.
  none_text.cafile = "None";

  const std::string sig = load_verify_locations_signature(file_only);
  EXPECT_EQ(sig.rfind("lvl:", 0), 0u);
  // Four characters of "lvl:" plus 40 hex digits for the 20 bytes of a SHA-1 digest.
  EXPECT_EQ(sig.size(), 4u + 40u);
  EXPECT_NE(sig, load_verify_locations_signature(file_and_text));
  EXPECT_EQ(load_verify_locations_signature(file_and_text), load_verify_locations_signature(file_and_bytes));
  EXPECT_NE(sig, load_verify_locations_signature(swapped));
  EXPECT_NE(load_verify_locations_signature(tls::VerifyLocations{}), load_verify_locations_signature(none_text));
  EXPECT_EQ(load_default_certs_signature(tls::Purpose::ServerAuth), "ldc:1.3.6.1.5.5.7.3.1");
  EXPECT_EQ(load_default_certs_signature(tls::Purpose::ClientAuth), "ldc:1.3.6.1.5.5.7.3.2");
}

TEST_F(TrustGuardTest, DifferentCadataRunsAndSameBytesAsTextIsSkipped) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  ctx->load_verify_locations(cadata(ca_bundle(1)));
  // The first certificate is in this bundle too, but signatures compare whole inputs, not single
  // certificates, so the load runs.
  ctx->load_verify_locations(cadata(ca_bundle(2)));
  EXPECT_EQ(lvl_calls_, 2);
  tls::VerifyLocations as_bytes;
  as_bytes.cadata = tls::CaData(tls::CaBytes{ca_bundle(2)});
  ctx->load_verify_locations(as_bytes);
  EXPECT_EQ(lvl_calls_, 2);
  EXPECT_EQ(guard.stats().skips, 1);
}

TEST_F(TrustGuardTest, DefaultTrustIsGuardedPerPurpose) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  ctx->load_default_certs();
  ctx->load_default_certs();
  EXPECT_EQ(ldc_calls_, 1);
  // The purpose's OID is part of the signature, so another purpose on the same context counts as a
  // first load.
  ctx->load_default_certs(tls::Purpose::ClientAuth);
  EXPECT_EQ(ldc_calls_, 2);
  EXPECT_EQ(last_purpose_, tls::Purpose::ClientAuth);
  EXPECT_EQ(guard.stats().skips, 1);
}

// The signature is recorded before the original operation runs, so a load that throws still counts
// as seen. The repeat returns quietly without reaching the loader, which is why the count stays at
// 1.
TEST_F(TrustGuardTest, FailedFirstLoadReportsItsErrorAndARepeatIsSkipped) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  tls::VerifyLocations missing;
  missing.cafile = (dir_ / "missing.pem").string();
  EXPECT_THROW(ctx->load_verify_locations(missing), tls::TlsError);
  EXPECT_NO_THROW(ctx->load_verify_locations(missing));
  EXPECT_EQ(lvl_calls_, 1);
  EXPECT_EQ(guard.stats().skips, 1);
}

// Signatures live in the context's own data slot and end with it. A record keyed by address would
// take a new context at a reused address for the old one and leave its store empty.
TEST_F(TrustGuardTest, NewContextAfterDestroyedOneLoadsNormally) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  const tls::VerifyLocations loc = cadata(ca_bundle(1));
  for (int i = 0; i < 5; ++i) {
    auto ctx = tls::TlsContext::create_client();  // often at the address of the last one
    ctx->load_verify_locations(loc);
    EXPECT_EQ(ctx->cert_store_stats().x509, 1);
  }
  EXPECT_EQ(lvl_calls_, 5);
  EXPECT_EQ(guard.stats().skips, 0);
}

TEST_F(TrustGuardTest, SkipIntoSmallStoreIsCountedButNotLogged) {
  logging::ScopedCapture cap("talvenor_durer.io_hardening");
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  // One below the limit of 50: the skip is counted and its size recorded, but note_skip returns
  // before capturing a stack.
  const tls::VerifyLocations loc = cadata(ca_bundle(49));
  ctx->load_verify_locations(loc);
  ctx->load_verify_locations(loc);
  TrustStoreGuardStats s = guard.stats();
  EXPECT_EQ(s.skips, 1);
  EXPECT_EQ(s.max_store_seen, 49);
  EXPECT_EQ(s.distinct_reload_stacks, 0);
  EXPECT_EQ(cap.records().size(), 0u);
}

// One caller per N: noipa keeps an optimised build from folding the identical instances.
template <int N>
[[gnu::noipa]] void reload_from_caller(tls::TlsContext& ctx, const tls::VerifyLocations& loc) {
  ctx.load_verify_locations(loc);
  asm volatile("");  // keeps the call from becoming a tail call
}

// The comma fold calls the instances from left to right. Each is a function of its own, so each
// puts a different entry into the stack key.
template <int... N>
void reload_from_callers(tls::TlsContext& ctx, const tls::VerifyLocations& loc, std::integer_sequence<int, N...>) {
  (reload_from_caller<N>(ctx, loc), ...);
}

TEST_F(TrustGuardTest, SkipIntoLargeStoreLogsEachCallerOnceAndAtMostEight) {
  logging::ScopedCapture cap("talvenor_durer.io_hardening");
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  // Exactly the limit, which already counts as large because only sizes below 50 are left
  // unlogged.
  const tls::VerifyLocations loc = cadata(ca_bundle(50));
  ctx->load_verify_locations(loc);

  // One caller skipping three times: one warning naming that caller.
  for (int i = 0; i < 3; ++i) reload_from_caller<100>(*ctx, loc);
  ASSERT_EQ(cap.records().size(), 1u);
  const logging::Record rec = cap.records()[0];
  EXPECT_EQ(rec.level, logging::WARNING);
  EXPECT_EQ(rec.message.rfind("trust-store guard: skipped a redundant whole-store reload on a context already "
                              "holding 50 certs - THIS caller is the leak source; load trust once and reuse "
                              "the context:\n",
                              0),
            0u)
      << rec.message;
  EXPECT_NE(rec.message.find("reload_from_caller<100>"), std::string::npos) << rec.message;
  // The guard's own frames are not shown.
  EXPECT_EQ(rec.message.find("note_skip"), std::string::npos) << rec.message;
  EXPECT_EQ(guard.stats().distinct_reload_stacks, 1);

  // Nine more distinct callers: only seven more warnings.
  reload_from_callers(*ctx, loc, std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8, 9>{});
  // One warning from the first caller plus seven of these nine fills the cap of 8, so the last two
  // callers add none.
  EXPECT_EQ(cap.records().size(), 8u);
  TrustStoreGuardStats s = guard.stats();
  EXPECT_EQ(s.distinct_reload_stacks, 8);
  // Three skips from the first caller and nine from the others. Skips are counted before the cap
  // is checked, so unlogged ones are included.
  EXPECT_EQ(s.skips, 12);
  EXPECT_EQ(s.max_store_seen, 50);
  EXPECT_EQ(lvl_calls_, 1);
}

TEST_F(TrustGuardTest, SecondInstallationChangesNothing) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  const tls::VerifyLocations loc = cadata(ca_bundle(1));
  ctx->load_verify_locations(loc);  // guarded twice would skip this first load
  ctx->load_verify_locations(loc);
  EXPECT_EQ(lvl_calls_, 1);
  EXPECT_EQ(guard.stats().skips, 1);
}

// Inserting the signature under the state's lock lets exactly one of the eight threads through,
// leaving 8 - 1 = 7 skips. The guard does not make skipping threads wait for the loading one, so
// the counts are read after the joins, and max_store_seen, which depends on timing, is not
// checked.
TEST_F(TrustGuardTest, ConcurrentIdenticalLoadsRunOnce) {
  TrustStoreGuard guard(TlsLayerHooks::process());
  guard.install();
  auto ctx = tls::TlsContext::create_client();
  const tls::VerifyLocations loc = cadata(ca_bundle(3));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx->load_verify_locations(loc); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lvl_calls_, 1);
  EXPECT_EQ(guard.stats().skips, 7);
  EXPECT_EQ(ctx->cert_store_stats().x509, 3);
}

TEST_F(TrustGuardTest, FailedInstallationLeavesGuardUninstalledAndRetries) {
  TlsLayerHooks hooks = TlsLayerHooks::process();
  bool fail = true;
  auto real_set = hooks.set_load_default_certs;
  hooks.set_load_default_certs = [&](tls::LoadDefaultCertsOp op) {
    // install() replaces the verify-locations operation before this one, so throwing here leaves
    // the first attempt half in place.
    if (fail) throw std::runtime_error("replacement refused");
    real_set(std::move(op));
  };
  TrustStoreGuard guard(hooks);
  EXPECT_NO_THROW(guard.install());
  EXPECT_FALSE(guard.installed());
  EXPECT_FALSE(guard.stats().installed);

  // The hook captured this flag by reference, so the guard's own copy of the hooks sees the
  // change.
  fail = false;
  guard.install();
  EXPECT_TRUE(guard.stats().installed);
  // The half-installed attempt's guard stays beneath the new one; a first
  // load still gets through both and a repeat is skipped.
  auto ctx = tls::TlsContext::create_client();
  // The first load passes the new guard, then the old one, then the counter. Each attempt has its
  // own data slot and signature set; with a shared set the inner guard would take this load for a
  // repeat. The second load stops at the outer guard.
  const tls::VerifyLocations loc = cadata(ca_bundle(1));
  ctx->load_verify_locations(loc);
  ctx->load_verify_locations(loc);
  EXPECT_EQ(lvl_calls_, 1);
}

// The second call finds the guard installed and returns. The guard object outlives the test, so
// its installed flag stays true even after TearDown has taken its operations out of the layer.
TEST_F(TrustGuardTest, ProcessGuardHasNoSystemStoreEnumerationOnLinux) {
  install_trust_store_idempotency_guard();
  install_trust_store_idempotency_guard();
  TrustStoreGuardStats s = trust_store_guard_stats();
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.enum_calls.empty());
  EXPECT_EQ(s.distinct_enum_stacks, 0);
}

// ---- System-store enumeration, over a layer of the test's own ----------------

struct FakeEnumLayer {
  // Receives the counting operation from install(); tests call it the way a layer would. The hooks
  // point back to this object, so it must outlive the guard's use of them.
  tls::EnumCertificatesOp installed;
  int orig_calls = 0;
  bool orig_throws = false;

  TlsLayerHooks hooks() {
    // The load hooks remain those of the process, so installing over this layer replaces the real
    // load operations too and still needs the fixture to restore them.
    TlsLayerHooks h = TlsLayerHooks::process();
    h.find_enum_certificates = [this]() -> std::optional<tls::EnumCertificatesOp> {
      return tls::EnumCertificatesOp([this](std::string_view name) {
        ++orig_calls;
        if (orig_throws) throw std::runtime_error("store " + std::string(name) + " unreadable");
        // The store name comes back as the certificate data, so a test can tell that the
        // original's result passed through unchanged.
        return std::vector<tls::SystemStoreCert>{{std::string(name), "x509_asn", {}}};
      });
    };
    h.set_enum_certificates = [this](tls::EnumCertificatesOp op) { installed = std::move(op); };
    return h;
  }
};

// One caller per N: noipa keeps an optimised build from folding the identical instances.
template <int N>
[[gnu::noipa]] void enumerate_from_caller(const tls::EnumCertificatesOp& op, std::string_view name) {
  op(name);
  asm volatile("");
}

template <int... N>
void enumerate_from_callers(const tls::EnumCertificatesOp& op, std::integer_sequence<int, N...>) {
  (enumerate_from_caller<N>(op, "CA"), ...);
}

TEST_F(TrustGuardTest, EnumerationsAreCountedAndLoggedAfterWarmup) {
  logging::ScopedCapture cap("talvenor_durer.io_hardening");
  FakeEnumLayer layer;
  TrustStoreGuard guard(layer.hooks());
  guard.install();
  ASSERT_TRUE(layer.installed);

  // The warm-up counts calls over all stores together: three for ROOT and three for CA make 6, and
  // logging starts above 6. Stacks are not captured until then, so these calls use up none of the
  // log cap.
  for (int i = 0; i < 3; ++i) enumerate_from_caller<0>(layer.installed, "ROOT");
  for (int i = 0; i < 3; ++i) enumerate_from_caller<0>(layer.installed, "CA");
  EXPECT_EQ(cap.records().size(), 0u);
  auto result = layer.installed("ROOT");  // seventh, from a new stack: logged
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].der, "ROOT");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message.rfind("trust-store telemetry: enum_certificates('ROOT') call #7 (post-warmup) from:\n", 0),
            0u)
      << cap.records()[0].message;
  // From one call site: its first call past the warm-up is logged, the
  // second (the same stack) is not.
  for (int i = 0; i < 2; ++i) enumerate_from_caller<0>(layer.installed, "ROOT");
  EXPECT_EQ(cap.records().size(), 2u);

  // Calls 10 to 17. Two stacks are logged already, so six of these eight callers reach the cap of
  // 8 and the last two are only counted.
  enumerate_from_callers(layer.installed, std::integer_sequence<int, 1, 2, 3, 4, 5, 6, 7, 8>{});
  EXPECT_EQ(cap.records().size(), 8u);
  TrustStoreGuardStats s = guard.stats();
  EXPECT_EQ(s.distinct_enum_stacks, 8);
  ASSERT_EQ(s.enum_calls.size(), 2u);
  // ROOT has 3 + 1 + 2 = 6 calls and comes first because it was enumerated first; CA has 3 + 8 =
  // 11. Together they match the 17 calls that reached the original.
  EXPECT_EQ(s.enum_calls[0], (std::pair<std::string, std::int64_t>{"ROOT", 6}));
  EXPECT_EQ(s.enum_calls[1], (std::pair<std::string, std::int64_t>{"CA", 11}));
  EXPECT_EQ(layer.orig_calls, 17);

  // A copy does not follow later counting.
  layer.installed("MY");
  EXPECT_EQ(s.enum_calls.size(), 2u);
  EXPECT_EQ(guard.stats().enum_calls.size(), 3u);
}

// Counting happens before the original is called, and that call lies outside the guard's own try
// block, so its exception passes through with the count already kept.
TEST_F(TrustGuardTest, EnumerationErrorsReachTheCallerAndAreStillCounted) {
  FakeEnumLayer layer;
  TrustStoreGuard guard(layer.hooks());
  guard.install();
  layer.orig_throws = true;
  EXPECT_THROW(layer.installed("ROOT"), std::runtime_error);
  EXPECT_EQ(guard.stats().enum_calls.at(0).second, 1);
}

TEST(CallerStackTest, MachineryFramesAndKeyAreCutFromTheRenderedStack) {
  std::vector<RenderedFrame> frames;
  for (const char* f : {"capture", "Guard::note_skip", "std::function", "Ctx::load", "caller_a", "caller_b",
                        "caller_c", "main"}) {
    frames.push_back({f, std::string(f) + " at ?"});
  }
  // The match at index 3 drops frames 0 to 3, the std::function frame among them. The number kept
  // is 6 - 2 = 4, which is caller_a to main, and the key is the two entries nearest the call.
  CallerStackShape shape{6, 2, 2, {"Ctx::load"}};
  CallerStack s = caller_stack_from(frames, shape);
  EXPECT_EQ(s.text, "main at ?\ncaller_c at ?\ncaller_b at ?\ncaller_a at ?\n");
  EXPECT_EQ(s.key, "caller_b at ?\ncaller_a at ?\n");

  // Without a machinery match the fixed count is dropped.
  shape.machinery = {"absent"};
  s = caller_stack_from(frames, shape);
  EXPECT_EQ(s.text, "caller_b at ?\ncaller_a at ?\nCtx::load at ?\nstd::function at ?\n");
  EXPECT_EQ(s.key, "Ctx::load at ?\nstd::function at ?\n");
}

TEST(BoundedStackSetTest, KeepsAtMostCapDistinctKeys) {
  BoundedStackSet set(2);
  EXPECT_TRUE(set.add_if_fresh("a"));
  EXPECT_FALSE(set.add_if_fresh("a"));
  EXPECT_TRUE(set.add_if_fresh("b"));
  // Refused because the set is full, not because the key is known; the result is false in both
  // cases and the key is not kept.
  EXPECT_FALSE(set.add_if_fresh("c"));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace talvenor::service
