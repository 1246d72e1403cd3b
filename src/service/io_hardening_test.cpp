#include "service/io_hardening.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "platform/std_streams.h"
#include "platform/tls_context_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace tls = platform::tls;
using platform::StdStreamName;

class IoHardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_factory_ = tls::default_https_context_factory();
    saved_ldc_ = tls::load_default_certs_op();
    saved_out_ = platform::std_stream(StdStreamName::Stdout);
    saved_err_ = platform::std_stream(StdStreamName::Stderr);
    // A filled slot makes the hardening call return early, so a context left by earlier code would
    // keep a test from creating its own.
    detail::reset_shared_https_context_for_tests();
  }
  // Restoring the factory is not enough: the slot is separate state, and emptying it drops the
  // context this test made or altered.
  void TearDown() override {
    tls::set_default_https_context_factory(saved_factory_);
    tls::set_load_default_certs_op(saved_ldc_);
    platform::set_std_stream(StdStreamName::Stdout, saved_out_);
    platform::set_std_stream(StdStreamName::Stderr, saved_err_);
    detail::reset_shared_https_context_for_tests();
  }

 private:
  tls::HttpsContextFactory saved_factory_;
  tls::LoadDefaultCertsOp saved_ldc_;
  std::shared_ptr<platform::TextStream> saved_out_, saved_err_;
};

using Pipe = talvenor::testing::FdPipe;  // collects what a stream wrote

// Claims that it can be reconfigured and then throws, to reach the catch block of the hardening
// loop. The attempt is counted before the throw, so the count shows that the call was really made.
class RefusingStream final : public platform::TextStream {
 public:
  bool write(std::string_view) override { return true; }
  bool can_reconfigure() const override { return true; }
  void reconfigure(std::string_view, std::string_view) override {
    ++attempts;
    throw std::runtime_error("cannot reconfigure");
  }
  int attempts = 0;
};

TEST_F(IoHardeningTest, SecondCallKeepsTheContextAndLeavesTheFactoryAlone) {
  harden_default_https_context();
  const auto shared = shared_https_context();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(tls::default_https_context(), shared);
  EXPECT_TRUE(shared->check_hostname());
  EXPECT_EQ(shared->verify_mode(), tls::VerifyMode::Required);

  // The sentinel replaces the factory after the first hardening. If the second call registered its
  // factory again, the default context would be the shared one and no longer the sentinel.
  auto sentinel = tls::TlsContext::create_client();
  tls::set_default_https_context_factory([sentinel](const tls::HttpsContextRequest&) { return sentinel; });
  harden_default_https_context();
  EXPECT_EQ(shared_https_context(), shared);
  EXPECT_EQ(tls::default_https_context(), sentinel);
}

TEST_F(IoHardeningTest, FactoryGivesEveryThreadTheSharedContextWhateverItIsAsked) {
  harden_default_https_context();
  const auto ca = tls::make_test_ca("extra");
  // The last two requests name trust anchors of their own. The registered factory ignores its
  // argument, so they must still get the shared context.
  const tls::HttpsContextRequest requests[] = {
      {},
      {.locations = {.cafile = std::string("/etc/ssl/certs/ca-certificates.crt")}},
      {.locations = {.cadata = tls::CaData(ca.cert_pem)}},
  };
  std::mutex mutex;
  // Holds bare addresses, which stay valid for comparison because the slot keeps the shared
  // context alive. The twelve lookups, four threads with three requests, must leave exactly one
  // address.
  std::set<tls::TlsContext*> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const auto& request : requests) {
        auto ctx = tls::default_https_context(request);
        std::lock_guard lock(mutex);
        seen.insert(ctx.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::set<tls::TlsContext*>{shared_https_context().get()});
}

TEST_F(IoHardeningTest, ChangesToTheSharedContextHoldForLaterUsers) {
  harden_default_https_context();
  auto first = tls::default_https_context();
  // Counted beforehand because the number of system anchors differs between machines: with 140
  // loaded, the added CA must make it 141 for the later user.
  const int before = first->cert_store_stats().x509;
  first->load_verify_locations({.cadata = tls::CaData(tls::make_test_ca("added later").cert_pem)});
  first->set_check_hostname(false);
  auto later = tls::default_https_context();
  EXPECT_EQ(later->cert_store_stats().x509, before + 1);
  EXPECT_FALSE(later->check_hostname());
}

TEST_F(IoHardeningTest, FailedCreationLeavesSlotAndFactoryAndIsRetried) {
  auto sentinel = tls::TlsContext::create_client();
  tls::set_default_https_context_factory([sentinel](const tls::HttpsContextRequest&) { return sentinel; });
  int loads = 0;
  // Throws while the context is being created, before anything is stored or registered. The slot
  // must stay empty and the sentinel must remain the default.
  tls::set_load_default_certs_op([&](tls::TlsContext&, tls::Purpose) {
    ++loads;
    throw tls::TlsError("no trust anchors");
  });
  EXPECT_NO_THROW(harden_default_https_context());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(shared_https_context(), nullptr);
  EXPECT_EQ(tls::default_https_context(), sentinel);

  std::vector<tls::Purpose> purposes;
  // Records the purpose and returns without loading anything, so the retry succeeds and shows
  // which purpose the creation asked for.
  tls::set_load_default_certs_op([&](tls::TlsContext&, tls::Purpose p) { purposes.push_back(p); });
  harden_default_https_context();
  ASSERT_NE(shared_https_context(), nullptr);
  EXPECT_EQ(purposes, std::vector<tls::Purpose>{tls::Purpose::ServerAuth});
  EXPECT_EQ(tls::default_https_context(), shared_https_context());
}

TEST_F(IoHardeningTest, FactoryReadsTheSlotOnEveryCall) {
  harden_default_https_context();
  const auto first = shared_https_context();
  detail::reset_shared_https_context_for_tests();
  // The factory outlives the reset and reads the slot when called, so it now returns null rather
  // than the context it returned before.
  EXPECT_EQ(tls::default_https_context(), nullptr);
  harden_default_https_context();
  // The test still holds the first context, so the new one cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(shared_https_context(), first);
  EXPECT_EQ(tls::default_https_context(), shared_https_context());
}

TEST_F(IoHardeningTest, WithoutStdoutStderrIsStillHardenedAndEscapesUndecodableText) {
  Pipe pipe;
  platform::set_std_stream(StdStreamName::Stdout, nullptr);
  platform::set_std_stream(StdStreamName::Stderr, std::make_shared<platform::FdTextStream>(pipe.write_fd()));
  EXPECT_NO_THROW(harden_stdio_utf8());
  EXPECT_TRUE(platform::print_stdout("nowhere \x80"));
  // An undecodable byte and an encoded lone surrogate U+DC80 both print as
  // the six characters \udc80; everything else is its UTF-8 bytes.
  EXPECT_TRUE(platform::print_stderr("a\x80 b\xed\xb2\x80 \xc3\xa9"));
  // The raw byte maps to 0xdc00 + 0x80 = 0xdc80, the same code point that the bytes ed b2 80
  // encode, hence the equal escapes. The newline comes from the print call.
  EXPECT_EQ(pipe.drain(), "a\\udc80 b\\udc80 \xc3\xa9\n");
}

TEST_F(IoHardeningTest, StreamsWithoutOrWithFailingReconfigurationAreLeftAlone) {
  auto memory = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(StdStreamName::Stdout, memory);
  Pipe pipe;
  auto err = std::make_shared<platform::FdTextStream>(pipe.write_fd());
  platform::set_std_stream(StdStreamName::Stderr, err);
  harden_stdio_utf8();
  EXPECT_EQ(err->errors(), "backslashreplace");
  EXPECT_TRUE(platform::print_stdout("\x80"));
  EXPECT_EQ(memory->contents(), "\x80\n");  // written as given, not escaped

  auto refusing = std::make_shared<RefusingStream>();
  // A new stream is needed here, because the first one already has the escaping mode. Standard
  // output is handled first, so finding the mode on this one proves that the loop went on after
  // the throw.
  auto err2 = std::make_shared<platform::FdTextStream>(pipe.write_fd());
  platform::set_std_stream(StdStreamName::Stdout, refusing);
  platform::set_std_stream(StdStreamName::Stderr, err2);
  EXPECT_NO_THROW(harden_stdio_utf8());
  EXPECT_EQ(refusing->attempts, 1);
  EXPECT_EQ(err2->errors(), "backslashreplace");
}

}  // namespace
}  // namespace talvenor::service
