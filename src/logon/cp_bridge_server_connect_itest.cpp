// The connect service's requests from a python3 credential provider
// (tests/fixtures/cp_pipe_client.py) to the cp_pipe_demo harness: a connect
// with each scripted outcome, a cancelled one, a card refresh and a
// disconnect the harness's executor cannot do.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "logon/cp_bridge_server.h"
#include "logon/cp_bridge_server_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kClient = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "cp_pipe_client.py";
const fs::path kDemo = fs::path(TALVENOR_BINARY_DIR) / "src" / "logon" / "cp_pipe_demo";

// Keeps the lines that parse as JSON and drops the rest, so stray text in the output does not fail
// a test by itself.
std::vector<Json> lines_of(const std::string& output) {
  std::vector<Json> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (auto j = core::json::try_parse(line)) out.push_back(*j);
  }
  return out;
}

// Every request() starts a harness of its own and waits for its end, so no state is carried over
// in a harness process from one request to the next.
class CpConnectPeers : public ::testing::Test {
 protected:
  // A missing python3 skips the test, but a missing harness fails it, since the harness comes from
  // the project's own build.
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(fs::exists(kDemo)) << kDemo;
    ::chmod(dir_.path().c_str(), 0755);
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
  }
  fs::path path() const { return run_ / "TalvenorDurerCP"; }

  // The frames the client printed for one request against the harness.
  std::vector<Json> request(const std::string& outcome, const std::string& kind) {
    // Written by the runner thread through a reference, so it has to outlive that thread; the join
    // below sees to that.
    core::ProcessResult demo;
    std::thread runner([&] {
      core::ProcessOptions o;
      o.timeout = 30000ms;
      o.env_overrides["TALVENOR_PIPE_DIR"] = run_.string();
      demo = core::run_process(
          {kDemo.string(), "--pipe", path().string(), "--seconds", "4.5", "--connect-outcome", outcome}, o);
    });
    // The client may only start once the harness has created its endpoint. A timeout is noted
    // without leaving the function, because returning before the join would destroy a running
    // std::thread and end the whole process.
    EXPECT_TRUE(eventually([&] { return fs::exists(path()); }));
    core::ProcessOptions o;
    o.timeout = 20000ms;
    // Keeps the client's error text out of the output that is parsed line by line.
    o.separate_error = true;
    const auto r = core::run_process({"python3", kClient.string(), path().string(), "request", kind}, o);
    runner.join();
    EXPECT_TRUE(r.ok()) << r.error_output;
    std::vector<Json> frames;
    for (const auto& line : lines_of(r.output)) {
      // Only progress, connect-result and card-refresh frames are kept, so the frame counts in the
      // tests do not depend on other traffic.
      if (line["step"] != "frame") continue;
      const auto type = line["type"].get<int>();
      if (type != MSG_CONNECT_PROGRESS && type != MSG_CONNECT_RESULT && type != MSG_CARD_REFRESH_RESULT) continue;
      Json f = line;
      // The payload is JSON text inside a JSON line, so it is parsed a second time to let the
      // tests reach its fields.
      f["json"] = *core::json::try_parse(line["payload"].get<std::string>());
      frames.push_back(f);
    }
    return frames;
  }

  testing::TempDir dir_;
  fs::path run_;
};

TEST_F(CpConnectPeers, AConnectReportsItsStepsThenBadgeReady) {
  const auto f = request("ok", "connect");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0]["json"]["state"], CONNECT_QUEUED);
  EXPECT_EQ(f[1]["json"]["state"], CONNECT_CONNECTING);
  EXPECT_EQ(f[2]["json"]["state"], CONNECT_CONNECTED);
  EXPECT_EQ(f[3]["type"], MSG_CONNECT_RESULT);
  EXPECT_EQ(f[3]["json"]["message"], "Badge ready");
  EXPECT_EQ(f[3]["json"]["ok"], true);
  EXPECT_EQ(f[3]["seq"], 0);
  EXPECT_EQ(f[3]["same_as_python"], true);
  // The result may arrive between 1.0 and 2.0 on the client's clock.
  EXPECT_NEAR(f[3]["after"].get<double>(), 1.5, 0.5);
}

TEST_F(CpConnectPeers, BusyAndTimeoutOutcomes) {
  auto f = request("busy", "connect");
  ASSERT_EQ(f.size(), 2u);  // the worker's first step, then the executor's answer
  EXPECT_EQ(f[1]["json"]["error_code"], ERR_BRIDGE_BUSY);
  f = request("timeout", "connect");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back()["json"]["error_code"], ERR_CONNECT_TIMEOUT);
  // Accepts 2.4 to 3.6, which ends before the 4.5 given to the harness as its running time.
  EXPECT_NEAR(f.back()["after"].get<double>(), 3.0, 0.6);
}

// Only the last frame is checked, as the number of progress frames before the cancel depends on
// timing.
TEST_F(CpConnectPeers, ACancelInTheFirstSecondEndsTheConnect) {
  const auto f = request("ok", "cancel");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back()["json"]["error_code"], ERR_CANCELLED);
  EXPECT_EQ(f.back()["json"]["message"], "Cancelled");
}

// A refresh is answered by its result alone, while a disconnect first reports a step and then
// fails.
TEST_F(CpConnectPeers, CardRefreshAndDisconnectWithTheHarnessExecutor) {
  auto f = request("ok", "refresh");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["type"], MSG_CARD_REFRESH_RESULT);
  EXPECT_EQ(f[0]["json"]["outcome"], "bridge_unsupported");
  EXPECT_EQ(f[0]["json"]["message"], "no bridge executor");
  f = request("ok", "disconnect");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["json"]["error_code"], ERR_INTERNAL);
}

}  // namespace
}  // namespace talvenor::logon
