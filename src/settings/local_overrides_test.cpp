/*
 * Drives the session layer through its public functions and checks the returned state, the merged
 * documents and the log text. The layer is process-wide, so the fixture resets it around each test
 * and puts a fake clock in place; generation numbers therefore count from 0 in each test. The last
 * test runs setters and readers side by side to check that no change is lost.
 */
#include "settings/local_overrides.h"

#include "core/clock_fake.h"
#include "core/logging_fake.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvenor::settings::local_overrides {
namespace {

Json J(const char* text) { return Json::parse(text); }

class LocalOverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    clock_.set_time(1700000000.5);
    set_clock_for_tests(&clock_);
  }
  // The clock pointer must be withdrawn here, because clock_ is destroyed with the fixture.
  void TearDown() override {
    reset_for_tests();
    set_clock_for_tests(nullptr);
  }
  core::FakeClock clock_;
  // A broader name than the layer's own logger, so complaints logged while cleaning and merging
  // are caught as well.
  core::logging::ScopedCapture cap_{"talvenor_durer"};
};

TEST_F(LocalOverridesTest, SetReturnsTheSevenKeyState) {
  const Json state = set_overrides(
      J(R"({"machine_settings": {"mqtt": {"settings_push": true}}, "bridge_settings": {"fido_bridge_enabled": "yes"}})"),
      "alice");
  // Cleaning has turned the text "yes" into true, and the sections are sorted although
  // machine_settings came first in the input.
  EXPECT_EQ(state.dump(),
            R"({"active":true,"generation":1,"set_at":1700000000.5,"set_by":"alice",)"
            R"("sections":["bridge_settings","machine_settings"],)"
            R"("overrides":{"bridge_settings":{"fido_bridge_enabled":true},"machine_settings":{"mqtt":{"settings_push":true}}},)"
            R"("claims_credential_provider":false})");
  EXPECT_TRUE(cap_.contains("local_overrides: SESSION SETTINGS IN FORCE (generation 1, set by alice) -- these beat "
                            "QDM and the registry until the agent restarts: bridge_settings[fido_bridge_enabled=True]; "
                            "machine_settings[mqtt.settings_push=True]"));
  EXPECT_TRUE(active());
}

TEST_F(LocalOverridesTest, SameDocumentTwiceChangesNothing) {
  const Json doc = J(R"({"credential_provider": {"credprov_enabled": true}})");
  const Json first = set_overrides(doc, "a");
  cap_.clear();
  clock_.advance(std::chrono::seconds(5));
  const Json second = set_overrides(doc, "b");
  // Equal although 5 seconds passed and the name changed from a to b: a repeat keeps the first
  // time and name.
  EXPECT_EQ(second, first);
  EXPECT_EQ(cap_.messages().size(), 0u);
  EXPECT_TRUE(second["claims_credential_provider"].get<bool>());
  EXPECT_TRUE(claims_credential_provider());
}

TEST_F(LocalOverridesTest, ClearAndGenerations) {
  // Null counts as an empty document and the layer is already empty, so the generation does not
  // move.
  EXPECT_EQ(set_overrides(Json())["generation"], 0);
  EXPECT_EQ(clear_overrides()["generation"], 0);
  EXPECT_EQ(cap_.messages().size(), 0u);

  set_overrides(J(R"({"fw_policy": {"mode": "hold"}})"), "a");
  const Json cleared = clear_overrides("bob");
  // Setting made it 1 and clearing 2. Clearing counts as a change, but the name passed with it,
  // bob, is not kept.
  EXPECT_EQ(cleared["generation"], 2);
  EXPECT_TRUE(cleared["set_by"].is_null());
  EXPECT_TRUE(cleared["set_at"].is_null());
  EXPECT_FALSE(cleared["active"].get<bool>());
  EXPECT_TRUE(cap_.contains("local_overrides: session layer cleared (generation 2)"));

  const Json b = set_overrides(J(R"({"durer_update_policy": {"mode": "latest"}})"), "");
  EXPECT_EQ(b["generation"], 3);
  EXPECT_EQ(b["overrides"], J(R"({"durer_update_policy": {"mode": "latest"}})"));
  EXPECT_EQ(b["set_by"], "");
  EXPECT_TRUE(cap_.contains("(generation 3, set by an administrator)"));
  // A value that is not an object is ignored whole: the layer is cleared.
  EXPECT_EQ(set_overrides(J("[1]"))["generation"], 4);
  EXPECT_EQ(get_overrides(), Json::object());
}

TEST_F(LocalOverridesTest, RefusedPartsAreDroppedWithComplaints) {
  const Json state = set_overrides(J(R"({"machine_settings": {"other": {}, "mqtt": {"host": "h", "settings_push": null}}})"));
  // Nothing of the input survives: other is a refused block, host is not kept and a null
  // settings_push sets nothing.
  EXPECT_FALSE(state["active"].get<bool>());
  EXPECT_EQ(state["sections"], Json::array());
  EXPECT_TRUE(cap_.contains("local_overrides: machine_settings: block(s) other are not settable here - ignoring them"));
}

TEST_F(LocalOverridesTest, ApplyAndDescribe) {
  // With an empty layer even a null base comes back as null, not as an empty object.
  EXPECT_EQ(apply(Json()), Json());
  const Json base = J(R"({"machine_settings": {"x": 1}, "fw_policy": {"mode": "latest", "channel_url": "c"}})");
  EXPECT_EQ(apply(base), base);
  EXPECT_EQ(describe(), "(none)");

  set_overrides(J(R"({"machine_settings": {"mqtt": {"settings_push": true}}, "fw_policy": {"mode": "hold"}})"));
  cap_.clear();
  // The layer replaces mode while channel_url from the base stays. The base has no mqtt block, so
  // settings_push is not added and a complaint is logged instead.
  EXPECT_EQ(apply(base), J(R"({"machine_settings": {"x": 1}, "fw_policy": {"mode": "hold", "channel_url": "c"}})"));
  EXPECT_TRUE(cap_.contains("machine_settings.mqtt is not present"));
  // With no base to merge into, the whole layer is the result, the mqtt block included.
  EXPECT_EQ(apply(Json()), J(R"({"fw_policy": {"mode": "hold"}, "machine_settings": {"mqtt": {"settings_push": true}}})"));
  EXPECT_EQ(describe(), "fw_policy[mode='hold']; machine_settings[mqtt.settings_push=True]");
  // Keys come out sorted, and text is quoted while numbers are not.
  EXPECT_EQ(describe(J(R"({"credential_provider": {"b": 1, "a": "x"}})")), "credential_provider[a='x', b=1]");
}

TEST_F(LocalOverridesTest, SnapshotsDoNotChangeAfterwards) {
  const Json before = set_overrides(J(R"({"fw_policy": {"mode": "hold"}})"));
  set_overrides(J(R"({"fw_policy": {"mode": "latest"}})"));
  // The returned state holds its own copy, so the second set does not reach into it.
  EXPECT_EQ(before["overrides"], J(R"({"fw_policy": {"mode": "hold"}})"));
  EXPECT_EQ(state()["overrides"], J(R"({"fw_policy": {"mode": "latest"}})"));
}

TEST_F(LocalOverridesTest, ConcurrentSettersAndReadersStayConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // t * 100 + i gives each thread its own range, 0 to 49, 100 to 149 and so on, so no
        // document equals the one before it and each call raises the generation.
        set_overrides(Json{{"credential_provider", {{"n", t * 100 + i}}}}, "t");
        const Json merged = apply(Json{{"credential_provider", {{"base", 1}}}});
        EXPECT_EQ(merged["credential_provider"]["base"], 1);
        // Another thread may have replaced the layer since the set above, so the presence of n is
        // checked, not its number.
        EXPECT_TRUE(merged["credential_provider"].contains("n"));
      }
    });
  for (auto& th : threads) th.join();
  // 4 threads times 50 sets, none skipped as equal, make 200.
  EXPECT_EQ(state()["generation"], 200);
}

}  // namespace
}  // namespace talvenor::settings::local_overrides
