#include "platform/fido_signin_helper.h"

#include <gtest/gtest.h>

#include "platform/fido_signin_helper_fake.h"

namespace talvenor::platform::fido_signin {
namespace {

TEST(FidoSigninHelper, LinuxHasNoLibraryToBind) {
  const Binding b = BindSigninHelper();
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.helper, nullptr);
  EXPECT_EQ(b.load_error, ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(b.missing_export);
}

TEST(FidoSigninHelper, FakeWalksItsTableSignallingBeforeEachWaitAndHandsOverTheBuffer) {
  FakeSigninStep nonce;
  nonce.info = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  FakeSigninStep quiet;
  quiet.fire = false;
  quiet.auth_status = FAKE_NOT_READY;
  FakeSigninStep done;
  done.cancel = true;
  done.buffer = {0xAA, 0xBB, 0xCC};
  FakeSigninHelper fake({nonce, quiet, done});
  int signals = 0;
  int cancels = 0;
  fake.set_cancel_hook([&] { ++cancels; });

  Session s = nullptr;
  const GUID corr{0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_EQ(fake.StartFidoAuthenticationSession([&] { ++signals; }, &corr, &s), S_OK);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(signals, 1);  // the first step fires before the first wait

  std::int32_t status = 0;
  std::uint32_t retries = 0;
  const void* info = nullptr;
  std::int32_t force = 0;
  ASSERT_EQ(fake.GetFidoAuthenticationSessionStatus(s, &status, &retries, &info, &force), S_OK);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(static_cast<const std::uint8_t*>(info)[7], 5);
  EXPECT_EQ(signals, 1);  // the quiet step does not fire
  EXPECT_EQ(fake.StartSigningFidoClientData(s, 0), S_OK);
  ASSERT_EQ(fake.GetFidoAuthenticationSessionStatus(s, &status, &retries, &info, &force), S_OK);
  EXPECT_EQ(status, FAKE_NOT_READY);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(cancels, 1);
  std::uint32_t cb = 0;
  void* buffer = nullptr;
  EXPECT_EQ(fake.GetSerializedAuthBuffer(s, 1, &cb, &buffer), FAKE_NOT_READY);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ(fake.GetFidoAuthenticationSessionStatus(s, &status, &retries, &info, &force), S_OK);
  const long live = co_task_mem_live_count();
  ASSERT_EQ(fake.GetSerializedAuthBuffer(s, 1, &cb, &buffer), S_OK);
  ASSERT_EQ(cb, 3u);
  EXPECT_EQ(static_cast<std::uint8_t*>(buffer)[2], 0xCC);
  EXPECT_EQ(co_task_mem_live_count(), live + 1);
  CoTaskMemFree(buffer);
  EXPECT_EQ(cancels, 1);  // a cancel runs once
  fake.CloseFidoAuthenticationSession(s);
  EXPECT_EQ(fake.open_sessions(), 0);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"start", "status", "sign", "status", "buffer", "status",
                                                     "buffer", "close"}));
  ASSERT_EQ(fake.correlations().size(), 1u);
  EXPECT_EQ(fake.correlations()[0], corr);
}

TEST(FidoSigninHelper, FakeStartResultsAndUnboundBindings) {
  FakeSigninHelper fake;
  fake.set_start_results({static_cast<HRESULT>(0x800700AAu)});
  Session s = nullptr;
  EXPECT_EQ(fake.StartFidoAuthenticationSession({}, nullptr, &s), static_cast<HRESULT>(0x800700AAu));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(fake.StartFidoAuthenticationSession({}, nullptr, &s), S_OK);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(fake.open_sessions(), 1);
  EXPECT_TRUE(fake.binding().ok());
  EXPECT_EQ(UnboundSigninHelper().load_error, ERROR_MOD_NOT_FOUND);
  EXPECT_TRUE(UnboundSigninHelper(0, true).missing_export);
}

}  // namespace
}  // namespace talvenor::platform::fido_signin
