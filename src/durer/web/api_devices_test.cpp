/*
 * Runs both device routes through a harness whose fake wallet provider returns whatever answer or
 * failure a test sets. The first test fixes the exact bytes of good answers, the 404 and the token
 * requirement; the second feeds misshapen records and provider errors and expects 500 each time.
 * Faulty records are made by changing one thing in the valid record from device(), so each failure
 * has a single cause.
 */
#include "durer/web/api_devices.h"

#include <gtest/gtest.h>

#include "durer/web/api_talvenor_fake.h"

namespace talvenor::durer::api_devices {
namespace {

using testing::body_of;
using testing::DeviceOpsHarness;

Json uv_state() {
  return {{"configured", true},     {"supported", true},     {"available_methods", {"pin"}},
          {"pin_supported", true},  {"pin_set", true},       {"bio_supported", false},
          {"bio_enrolled", false},  {"builtin_uv_configured", false}};
}

// A complete record plus one undeclared member, "ignored", which must not show up in any answer.
Json device(const std::string& id) {
  return {{"device_id", id}, {"name", "Badge"}, {"type", "hardware"}, {"status", "ready"},
          {"capabilities", {"passkeys"}}, {"connection_type", "direct"}, {"user_verification", uv_state()},
          {"ignored", 1}};
}

TEST(DurerApiDevices, ListAndGetWriteEveryField) {
  DeviceOpsHarness h;
  // Without its two optional members the record is still valid, and both come back as null.
  Json bare = device("soft");
  bare.erase("connection_type");
  bare.erase("user_verification");
  h.wallet->answer("list_devices", Json::array({device("d1"), bare}));
  auto r = h.call("GET", "/v1/devices", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"devices":[{"device_id":"d1","name":"Badge","type":"hardware","status":"ready",)"
            R"("capabilities":["passkeys"],"connection_type":"direct","user_verification":{"configured":true,)"
            R"("supported":true,"available_methods":["pin"],"pin_supported":true,"pin_set":true,)"
            R"("bio_supported":false,"bio_enrolled":false,"builtin_uv_configured":false}},)"
            R"({"device_id":"soft","name":"Badge","type":"hardware","status":"ready","capabilities":["passkeys"],)"
            R"("connection_type":null,"user_verification":null}]})");
  h.wallet->answer("list_devices", Json::array());
  EXPECT_EQ(h.call("GET", "/v1/devices", "any").body, R"({"devices":[]})");
  // This request goes through the bare client and not through call(), and the route's token
  // requirement stops it with 401.
  EXPECT_EQ(h.client->get("/v1/devices").status, 401);

  h.wallet->answer("get_device", device("D1"));
  r = h.call("GET", "/v1/devices/D1", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["device_id"], "D1");
  // The identifier reaches the provider as it stood in the path, its capital letter kept.
  EXPECT_EQ(h.wallet->calls().back().args["device_id"], "D1");
  for (const Json& nothing : {Json(nullptr), Json::object()}) {
    h.wallet->answer("get_device", nothing);
    r = h.call("GET", "/v1/devices/x", "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r)["detail"], "Device not found");
  }
}

TEST(DurerApiDevices, OneFaultyRecordFailsTheWholeRequest) {
  DeviceOpsHarness h;
  Json seven = device("d");
  // Leaves seven of the eight required members: the boolean loop skips the absent flag and the
  // model fill refuses it.
  seven["user_verification"].erase("builtin_uv_configured");
  Json word = device("d");
  // The text "true" is not read as a boolean.
  word["user_verification"]["pin_set"] = "true";
  Json number_name = device("d");
  number_name["name"] = 5;
  Json no_status = device("d");
  no_status.erase("status");
  Json methods = device("d");
  methods["user_verification"]["available_methods"] = {1};
  for (const Json& bad : {seven, word, number_name, no_status, methods, Json("text")}) {
    // The good record in front does not save the list: no partial answer is sent.
    h.wallet->answer("list_devices", Json::array({device("ok"), bad}));
    EXPECT_EQ(h.call("GET", "/v1/devices", "").status, 500) << bad;
    h.wallet->answer("get_device", bad);
    EXPECT_EQ(h.call("GET", "/v1/devices/d", "").status, 500) << bad;
  }
  // A provider's lookup error is no "not found" here: the generic 500.
  h.wallet->fail("get_device", [] { throw NotFoundError("PKCS#11 token not found: d"); });
  auto r = h.call("GET", "/v1/devices/d", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  h.wallet->fail("list_devices", [] { throw DeviceError("bus gone"); });
  EXPECT_EQ(h.call("GET", "/v1/devices", "").status, 500);
}

}  // namespace
}  // namespace talvenor::durer::api_devices
