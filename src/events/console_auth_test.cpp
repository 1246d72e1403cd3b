// Bearer header and machine proofs of console requests.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

TEST(AuthHeaders, TokenSourceOutcomes) {
  EXPECT_EQ(_auth_headers([] { return std::optional<std::string>("t0k"); }).items(),
            (std::vector<core::http::Headers::Item>{{"Authorization", "Bearer t0k"}}));
  EXPECT_TRUE(_auth_headers([] { return std::optional<std::string>(""); }).empty());
  EXPECT_TRUE(_auth_headers([] { return std::optional<std::string>(); }).empty());
  EXPECT_TRUE(_auth_headers([]() -> std::optional<std::string> { throw std::runtime_error("no store"); }).empty());
}

TEST(AuthProofs, InjectionFollowsThePayloadShape) {
  testing::PipelineRig rig;
  rig.proofs = Json::parse(R"([{"cert_type": "self-signed", "jwt": "x.y.z"}])");
  auto hub = rig.make_hub();

  Json object = Json::parse(R"({"a": 1, "auth_proofs": "old"})");
  Json& same = hub->_inject_auth_proofs(object);
  EXPECT_EQ(&same, &object);
  EXPECT_EQ(object["auth_proofs"], rig.proofs);

  Json list = Json::parse(R"([{"n": 1}, {"n": 2}, {"n": 3}])");
  hub->_inject_auth_proofs(list);
  EXPECT_EQ(list[0]["auth_proofs"], rig.proofs);
  EXPECT_FALSE(list[1].contains("auth_proofs"));
  EXPECT_FALSE(list[2].contains("auth_proofs"));

  for (const char* text : {"[]", "[1, {\"n\": 1}]", "\"text\"", "null"}) {
    Json other = Json::parse(text);
    hub->_inject_auth_proofs(other);
    EXPECT_EQ(other, Json::parse(text)) << text;
  }
}

TEST(AuthProofs, FailedGenerationLeavesNoProofsUntilTheNextSuccess) {
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  bool fail = true;
  Json seen_args;
  Dependencies d = rig.dependencies();
  d.generate_auth_proofs = [&](const std::string& mid, const std::string& host, const Json& caps) {
    seen_args = Json::array({mid, host, caps});
    if (fail) throw std::runtime_error("no certificate");
    return Json::parse(R"([{"cert_type": "adcs-machine", "jwt": "j"}])");
  };
  auto hub = rig.make_hub(d);
  Json body = Json::object();
  hub->_inject_auth_proofs(body);
  EXPECT_FALSE(body.contains("auth_proofs"));
  EXPECT_EQ(hub->_auth_proofs(), Json::array());
  EXPECT_TRUE(cap.contains("Auth proof generation failed: no certificate"));
  EXPECT_EQ(seen_args, Json::parse(R"(["m1", "PC-01", {}])"));
  fail = false;
  EXPECT_EQ(hub->_get_auth_proofs().size(), 1u);
  EXPECT_EQ(hub->_auth_proofs().size(), 1u);
}

TEST(AuthProofs, AbsentProofServiceMeansNoProofs) {
  testing::PipelineRig rig;
  Dependencies d = rig.dependencies();
  d.generate_auth_proofs = nullptr;
  auto hub = rig.make_hub(d);
  EXPECT_EQ(hub->_get_auth_proofs(), Json::array());
}

}  // namespace
}  // namespace talvenor::events
