#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/pytext.h"
#include "core/transport_guard_fake.h"
#include "diagnostics/log_bundle.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/captive_portal.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::diagnostics::log_bundle {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::TempDir;

TEST(LogBundleJoinUrl, OneSlashAtTheJoint) {
  struct Case {
    std::string base, path, joined;
  };
  const std::vector<Case> cases = {
      {"https://q.invalid/api/", "/log_bundles/7/upload", "https://q.invalid/api/log_bundles/7/upload"},
      {"https://q.invalid/api", "log_bundles/reserve", "https://q.invalid/api/log_bundles/reserve"},
      {"a//", "//b", "a/b"},
      {"", "x", "x"},
      {"", "/x", "/x"},
      {"a", "", "a/"},
      {"///", "///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(_join_url(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

TEST(LogBundleReserveBody, OnlyNonEmptyMembersInOrder) {
  EXPECT_EQ(core::pytext::dumps(_reserve_body({.requested_by = "", .auth_proofs = Json::array()})), "{}");
  EXPECT_EQ(core::pytext::dumps(_reserve_body({})), "{}");
  EXPECT_EQ(core::pytext::dumps(_reserve_body(
                {.requested_by = "ops", .machine_id = "m-1", .auth_proofs = Json::array({{{"k", 1}}})})),
            R"({"requested_by": "ops", "machine_id": "m-1", "auth_proofs": [{"k": 1}]})");
}

class LogBundleUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zip = dir.write("talvenor-logs-abc.zip", [] {
      std::string s(200'000, '\0');
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) % 256);
      return s;
    }());
    session.trust_env = false;
  }
  std::string file_bytes() const {
    std::ifstream in(zip, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Console with the given reserve and upload answers.
  void console(HttpReply reserve, HttpReply upload) {
    srv.set_handler([reserve, upload](const HttpExchange& x) {
      if (x.target == "/api/log_bundles/reserve") return reserve;
      if (x.target == "/api/log_bundles/b1/upload") return upload;
      return HttpReply{404, {}, "no such path " + x.target};
    });
  }
  TempDir dir{"log-bundle-upload"};
  fs::path zip;
  BeastHttpServer srv;
  core::http::Session session{std::make_shared<core::RecordingTransportGuard>()};
  const core::http::Headers auth{{"Authorization", "Bearer tok"}, {"X-Original-Filename", "caller.zip"}};
  const HttpReply reserved{201, {}, R"({"bundle_id":"b1","upload_url":"/log_bundles/b1/upload","x":1})"};
};

TEST_F(LogBundleUploadTest, ReservesThenStreamsTheFile) {
  console(reserved, {200, {}, R"({"bundle_id":"b1","size_bytes":200000,"sha256":"ab"})"});
  const Json result = upload_bundle(srv.base_url() + "/api/", zip, auth,
                                    {.requested_by = "ops", .machine_id = "m-1", .request_session = &session});
  EXPECT_EQ(result, Json::parse(R"({"bundle_id":"b1","size_bytes":200000,"sha256":"ab"})"));
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"requested_by": "ops", "machine_id": "m-1"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/api/log_bundles/b1/upload");
  EXPECT_EQ(reqs[1].header("Content-Length"), "200000");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].header("X-Original-Filename"), "talvenor-logs-abc.zip");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[1].body, file_bytes());
  EXPECT_EQ(auth.get("X-Original-Filename"), "caller.zip");  // caller's headers untouched
}

TEST_F(LogBundleUploadTest, RefusedAnswersBecomeUploadErrors) {
  const std::string long_body(5000, 'e');
  struct Case {
    HttpReply reserve;
    HttpReply upload;
    std::string message;
    std::optional<Json> bundle_id;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {{200, {}, reserved.body}, {}, "reserve failed: HTTP 200 " + reserved.body, std::nullopt, 1},
      {{202, {}, ""}, {}, "reserve failed: HTTP 202 ", std::nullopt, 1},
      {{500, {}, ""}, {}, "reserve failed: HTTP 500 ", std::nullopt, 1},
      {{500, {}, long_body}, {}, "reserve failed: HTTP 500 " + long_body.substr(0, 200), std::nullopt, 1},
      {reserved, {201, {}, "made"}, "upload failed: HTTP 201 made", Json("b1"), 2},
      {reserved, {204, {}, ""}, "upload failed: HTTP 204 ", Json("b1"), 2},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    console(c.reserve, c.upload);
    try {
      upload_bundle(srv.base_url() + "/api", zip, auth, {.request_session = &session});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const LogBundleUploadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.bundle_id, c.bundle_id) << c.message;
    }
    EXPECT_EQ(srv.request_count() - before, c.requests) << c.message;
    before = srv.request_count();
  }
}

// A captive portal or an inspecting gateway in the console's place at the
// reservation: no answer of the console, the reservation does not go on to the
// portal and no archive is sent.
TEST_F(LogBundleUploadTest, ALoginPageInTheConsolesPlaceIsNoReservation) {
  talvenor::testing::CaptivePortal portal;
  for (const auto& a : portal.answers()) {
    SCOPED_TRACE(a.name);
    const std::size_t before = srv.request_count();
    console(a.reply, HttpReply{});
    try {
      upload_bundle(srv.base_url() + "/api", zip, auth, {.request_session = &session});
      ADD_FAILURE() << "taken for a delivery";
    } catch (const std::exception& e) {
      // A redirect is told as not delivered; a page is refused by its status or its body.
      if (a.reply.status / 100 == 3) {
        EXPECT_NE(dynamic_cast<const core::http::NotDelivered*>(&e), nullptr) << e.what();
      }
    }
    EXPECT_EQ(portal.request_count(), 0u);
    EXPECT_EQ(srv.request_count(), before + 1);
  }
}

TEST_F(LogBundleUploadTest, MalformedReservationRepliesFailWithoutUpload) {
  for (const char* body : {"not json", "[]", R"({"bundle_id":"b1"})", R"({"upload_url":"/x"})",
                           R"({"bundle_id":"b1","upload_url":5})"}) {
    console({201, {}, body}, {});
    const std::size_t before = srv.request_count();
    EXPECT_ANY_THROW(upload_bundle(srv.base_url() + "/api", zip, auth, {.request_session = &session})) << body;
    EXPECT_EQ(srv.request_count() - before, 1u) << body;
  }
}

TEST_F(LogBundleUploadTest, GateRefusingMidStreamStopsTheTransfer) {
  console(reserved, {200, {}, "{}"});
  int blocks = 0;
  // A large file so the fifth block comes before the end.
  const fs::path big = dir.write("big.zip", std::string(1'000'000, 'z'));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> big_fh(std::fopen(big.c_str(), "rb"), &std::fclose);
  _GatedReader big_reader(big_fh.get(), [&blocks] {
    if (++blocks >= 5) throw settings::CloudSyncDisabled("cloud sync is off (test)");
  });
  EXPECT_EQ(big_reader.length(), 1'000'000u);
  try {
    session.put(srv.base_url() + "/api/log_bundles/b1/upload", {.body_reader = big_reader.body()});
    FAIL() << "no error";
  } catch (const core::http::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "cloud sync is off (test)");
  }
  EXPECT_EQ(blocks, 5);
  for (const auto& x : srv.requests()) EXPECT_LT(x.body.size(), 1'000'000u);
}

TEST_F(LogBundleUploadTest, ReaderPassesPositionThroughAndReadsToAnEmptyBlock) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fh(std::fopen(zip.c_str(), "rb"), &std::fclose);
  int gates = 0;
  _GatedReader reader(fh.get(), [&gates] { ++gates; });
  std::vector<char> buf(65536);
  std::size_t total = 0;
  while (std::size_t n = reader.read(buf.data(), buf.size())) total += n;
  EXPECT_EQ(total, 200'000u);
  EXPECT_EQ(gates, 5);  // four blocks and the empty one
  EXPECT_EQ(reader.tell(), 200'000);
  EXPECT_EQ(reader.seek(10), 0);
  EXPECT_EQ(reader.tell(), 10);
}

}  // namespace
}  // namespace talvenor::diagnostics::log_bundle
