#include "durer/pwm/badge.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "durer/wallet_provider_fake.h"

namespace talvenor::durer::pwm {
namespace {

struct Harness {
  std::shared_ptr<FakeWalletProvider> wallet = std::make_shared<FakeWalletProvider>();
  BadgeInterface badge{[this] { return wallet; }, [](std::span<std::uint8_t> out) {
                         std::fill(out.begin(), out.end(), 0xAB);
                       }};
};

TEST(BadgeInterface, PaddingIsRestoredBeforeDecoding) {
  const std::string bytes(32, '\x5A');
  const std::string text = core::base64url_encode_nopad(bytes);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(badge_detail::b64url_decode(text), bytes);
  EXPECT_EQ(badge_detail::b64url_decode("YWJj"), "abc");
  EXPECT_EQ(badge_detail::b64url_decode(""), "");
  EXPECT_EQ(badge_detail::b64url_decode("-_8"), "\xfb\xff");
  EXPECT_THROW(badge_detail::b64url_decode("YWJjZ"), std::invalid_argument);
}

TEST(BadgeInterface, NotReadyAnswersAndLifecycle) {
  Harness h;
  core::logging::ScopedCapture logs(BADGE_LOGGER);
  EXPECT_EQ(h.badge.list_devices(), WalletJson::array());
  EXPECT_EQ(h.badge.list_credentials("rp"), WalletJson::array());
  EXPECT_FALSE(h.badge.probe_credential("rp").has_value());
  EXPECT_TRUE(logs.messages().empty());
  try {
    h.badge.get_assertion("c", "rp");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Badge interface not initialized");
  }
  EXPECT_EQ(h.wallet->calls().size(), 0u);
  EXPECT_TRUE(h.badge.initialize());
  EXPECT_TRUE(logs.contains("Badge interface initialized successfully"));
  h.badge.close();
  EXPECT_THROW(h.badge.get_assertion("c", "rp"), std::runtime_error);

  BadgeInterface failing([]() -> std::shared_ptr<WalletProvider> { throw DeviceError("no FIDO2 support"); });
  EXPECT_FALSE(failing.initialize());
  EXPECT_FALSE(failing.ready());
  EXPECT_TRUE(logs.contains("Failed to initialize badge interface: no FIDO2 support"));
  EXPECT_EQ(get_badge_interface(), get_badge_interface());
  EXPECT_FALSE(get_badge_interface()->ready());
}

TEST(BadgeInterface, CredentialsFilteredByRelyingParty) {
  Harness h;
  h.badge.initialize();
  h.wallet->answer("list_credentials", WalletJson::parse(R"([{"id": "a", "rp_id": "one"}, {"id": "b"},
                                                              {"id": "c", "rp_id": "One"}, {"id": "d", "rp_id": "one"}])"));
  EXPECT_EQ(h.badge.list_credentials().size(), 4u);
  EXPECT_EQ(h.badge.list_credentials("").size(), 4u);
  const WalletJson one = h.badge.list_credentials("one");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1]["id"], "d");
  EXPECT_EQ(h.badge.list_credentials("nobody"), WalletJson::array());
}

TEST(BadgeInterface, ProbeOutcomes) {
  Harness h;
  h.badge.initialize();
  core::logging::ScopedCapture logs(BADGE_LOGGER);
  h.wallet->answer("get_assertion", WalletJson{{"credential_id", "abcdefghijkl"}});
  EXPECT_EQ(h.badge.probe_credential("rp.invalid"), "abcdefghijkl");
  EXPECT_TRUE(logs.contains("Probe successful: found credential abcdefghijkl..."));
  const FakeCall call = h.wallet->calls().back();
  EXPECT_EQ(call.args["challenge"], core::base64url_encode_nopad(std::string(32, '\xAB')));
  EXPECT_TRUE(call.args["allow_credentials"].is_null());

  h.wallet->answer("get_assertion", WalletJson{{"credential_id", ""}});
  EXPECT_FALSE(h.badge.probe_credential("rp.invalid").has_value());
  EXPECT_TRUE(logs.contains("Probe returned assertion but no credential ID"));
  h.wallet->fail("get_assertion", [] { throw DeviceError("No hardware authenticators found"); });
  EXPECT_FALSE(h.badge.probe_credential("rp.invalid").has_value());
  EXPECT_TRUE(logs.contains("Probe failed for rp_id=rp.invalid: No hardware authenticators found"));
  for (const std::string& m : logs.messages()) {
    EXPECT_EQ(m.find(core::base64url_encode_nopad(std::string(32, '\xAB'))), std::string::npos) << m;
  }
}

TEST(BadgeInterface, AssertionBytesAndDocument) {
  Harness h;
  h.badge.initialize();
  const auto b64 = [](std::string_view s) { return core::base64url_encode_nopad(s); };
  h.wallet->answer("get_assertion", WalletJson{{"credential_id", b64("cred")},
                                               {"authenticator_data", b64("auth")},
                                               {"signature", b64("sig")},
                                               {"user_handle", nullptr},
                                               {"client_data_json", b64("{}")}});
  Fido2Assertion a = h.badge.get_assertion("challenge", "rp.invalid", std::string());
  EXPECT_EQ(a.credential_id, "cred");
  EXPECT_EQ(a.authenticator_data, "auth");
  EXPECT_EQ(a.signature, "sig");
  EXPECT_EQ(a.client_data_json, "{}");
  EXPECT_EQ(a.assertion_data, R"({"id": "Y3JlZA", "rawId": "Y3JlZA", "type": "public-key", "response": )"
                              R"({"authenticatorData": "YXV0aA", "clientDataJSON": "e30", "signature": "c2ln"}})");
  FakeCall call = h.wallet->calls().back();
  EXPECT_TRUE(call.args["allow_credentials"].is_null());  // empty id: no allow list
  EXPECT_EQ(call.args["challenge"], b64("challenge"));

  h.wallet->answer("get_assertion", WalletJson{{"credential_id", b64("cred")}, {"user_handle", "dUg"}});
  a = h.badge.get_assertion("challenge", "rp.invalid", std::string("cred"));
  EXPECT_EQ(a.signature, "");
  EXPECT_NE(a.assertion_data.find(R"("signature": "", "userHandle": "dUg"}})"), std::string::npos) << a.assertion_data;
  call = h.wallet->calls().back();
  EXPECT_EQ(call.args["allow_credentials"], WalletJson::parse(R"([{"type": "public-key", "id": "Y3JlZA"}])"));

  h.wallet->answer("get_assertion", WalletJson{{"credential_id", "Y"}});
  EXPECT_THROW(h.badge.get_assertion("c", "rp.invalid"), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::durer::pwm
