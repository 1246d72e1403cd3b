#include "durer/pwm/badge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "durer/wallet/wallet_provider_fake.h"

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

// An io_context running on a thread of its own, as the web agent's loop.
// Declared before the badge: the badge's worker may still be inside its post
// when the completion it posted has run, so the badge, which joins its worker,
// must go before the io_context does.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
  bool on_loop() const { return std::this_thread::get_id() == thread.get_id(); }
};

TEST(BadgeInterfaceAsync, CallsRunInOrderOnTheWorkerAndAnswerOnTheLoop) {
  Loop loop;
  Harness h;
  std::vector<std::string> provider_threads;
  h.wallet->answer("get_assertion", WalletJson{{"credential_id", core::base64url_encode_nopad("cred")}});
  h.wallet->fail("get_assertion", [&] { provider_threads.push_back(core::current_thread_name()); });

  std::promise<std::vector<std::string>> finished;
  auto steps = std::make_shared<std::vector<std::string>>();
  const auto on_loop = [&, steps](const std::string& step) { steps->push_back(step + (loop.on_loop() ? "" : " off-loop")); };
  h.badge.async_initialize(loop.io.get_executor(), [=](bool ok) { on_loop(ok ? "init" : "init failed"); });
  h.badge.async_probe_credential("rp.invalid", loop.io.get_executor(),
                                 [=](std::optional<std::string> id) { on_loop("probe " + id.value_or("-")); });
  h.badge.async_get_assertion("challenge", "rp.invalid", std::nullopt, loop.io.get_executor(),
                              [=](std::exception_ptr e, std::optional<Fido2Assertion> a) {
                                on_loop(!e && a ? "assert " + a->credential_id : "assert failed");
                              });
  h.badge.async_close(loop.io.get_executor(), [=, &finished] {
    on_loop("closed");
    finished.set_value(*steps);
  });
  EXPECT_EQ(finished.get_future().get(),
            (std::vector<std::string>{"init", "probe " + core::base64url_encode_nopad("cred"), "assert cred", "closed"}));
  EXPECT_EQ(provider_threads, (std::vector<std::string>{"pwm-badge", "pwm-badge"}));
  EXPECT_FALSE(h.badge.ready());

  // After close: not ready answers, then a fresh worker for a new initialize.
  std::promise<std::string> again;
  h.badge.async_get_assertion("c", "rp.invalid", std::nullopt, loop.io.get_executor(),
                              [&](std::exception_ptr e, std::optional<Fido2Assertion> a) {
                                try {
                                  if (e) std::rethrow_exception(e);
                                  again.set_value(a ? "assertion" : "nothing");
                                } catch (const std::runtime_error& err) {
                                  again.set_value(err.what());
                                }
                              });
  EXPECT_EQ(again.get_future().get(), "Badge interface not initialized");
  std::promise<bool> reinit;
  h.badge.async_initialize(loop.io.get_executor(), [&](bool ok) { reinit.set_value(ok); });
  EXPECT_TRUE(reinit.get_future().get());
  EXPECT_TRUE(h.badge.ready());
}

TEST(BadgeInterfaceAsync, TouchWaitLeavesTheLoopFree) {
  Loop loop;
  Harness h;
  ASSERT_TRUE(h.badge.initialize());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  h.wallet->fail("get_assertion", [&, gate] {
    entered.set_value();
    gate.wait();
    throw DeviceError("No hardware authenticators found");
  });
  std::promise<std::optional<std::string>> probed;
  h.badge.async_probe_credential("rp.invalid", loop.io.get_executor(),
                                 [&](std::optional<std::string> id) { probed.set_value(std::move(id)); });
  entered.get_future().wait();
  // The provider is blocked; the loop still runs other work.
  std::promise<void> ran;
  boost::asio::post(loop.io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_FALSE(probed.get_future().get().has_value());
}

TEST(BadgeInterfaceAsync, DestructionWaitsForTheCallInFlightAndDropsTheQueue) {
  Loop loop;
  std::atomic<int> answered{0};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto wallet = std::make_shared<FakeWalletProvider>();
  wallet->fail("get_assertion", [&, gate] {
    entered.set_value();
    gate.wait();
  });
  std::thread releaser;
  {
    BadgeInterface badge([wallet] { return wallet; });
    ASSERT_TRUE(badge.initialize());
    badge.async_probe_credential("rp.invalid", loop.io.get_executor(), [&](auto) { ++answered; });
    for (int i = 0; i < 3; ++i) {
      badge.async_probe_credential("rp.invalid", loop.io.get_executor(), [&](auto) { ++answered; });
    }
    entered.get_future().wait();
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.set_value();
    });
  }  // joins the worker after the first probe; the other three are dropped
  releaser.join();
  std::promise<void> drained;
  boost::asio::post(loop.io, [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(wallet->calls().size(), 1u);
}

TEST(BadgeInterfaceAsync, InitializeAndCloseRaceFromTwoThreads) {
  Loop loop;
  Harness h;
  h.wallet->answer("get_assertion", WalletJson{{"credential_id", "abc"}});
  std::atomic<int> answered{0};
  constexpr int kRounds = 200;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      h.badge.async_initialize(loop.io.get_executor(), [&](bool) { ++answered; });
      h.badge.async_probe_credential("rp.invalid", loop.io.get_executor(), [&](auto) { ++answered; });
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      h.badge.async_close(loop.io.get_executor(), [&] { ++answered; });
      (void)h.badge.list_devices();
    }
  });
  a.join();
  b.join();
  std::promise<void> last;
  h.badge.async_close(loop.io.get_executor(), [&] { last.set_value(); });
  last.get_future().wait();
  std::promise<void> drained;
  boost::asio::post(loop.io, [&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(answered.load(), 3 * kRounds);
  EXPECT_FALSE(h.badge.ready());
}

}  // namespace
}  // namespace talvenor::durer::pwm
