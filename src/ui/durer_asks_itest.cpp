// The agent asks over the real control client against the scripted agent
// (tests/fixtures/scripted_agent.py) on a private pipe folder.
#include "ui/durer_asks.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

extern char** environ;

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgent = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/scripted_agent.py";

class ScriptedAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void start(const LinkJson& script) {
    std::ofstream(dir_.path() / "script.json") << script.dump();
    const std::string folder = run_.string(), s = (dir_.path() / "script.json").string(), r = record_path().string();
    const char* argv[] = {"/usr/bin/python3", kAgent.c_str(), folder.c_str(), s.c_str(), r.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    for (int i = 0; i < 500 && !fs::exists(run_ / "TalvenorDurerControl"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(run_ / "TalvenorDurerControl"));
  }
  fs::path record_path() const { return dir_.path() / "record.jsonl"; }
  std::vector<LinkJson> records() const {
    std::vector<LinkJson> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(LinkJson::parse(line));
    return out;
  }
  AskOptions options(std::optional<std::string> service = "RUNNING", double reply_limit = -1) {
    return {.client_factory = [reply_limit](double t) { return _pipe_client(reply_limit >= 0 ? reply_limit : t); },
            .query_service = [service] { return service; }};
  }

  testing::TempDir dir_{"scripted-agent"};
  fs::path run_;
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", std::string()};
  pid_t pid_ = -1;
  void SetPipeDir() { ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1); }
};

TEST_F(ScriptedAgentTest, AnswersRefusalsAndOlderAgents) {
  SetPipeDir();
  const LinkJson record = {{"enrolled", false}, {"last_result", "pending"}, {"has_code", true}};
  start({{"replies",
          {{"enrollment_status",
            LinkJson::array({{{"reply", {{"ok", true}, {"enrollment", record}}}},
                             {{"reply",
                               {{"ok", false},
                                {"unavailable", true},
                                {"error", "The agent's enrollment component is not running (it may still be starting)."}}}},
                             {{"reply", {{"ok", true}}}}})},
           {"enrollment_check_now", LinkJson::array({{{"delay", 0.1}, {"reply", {{"ok", true}, {"enrollment", record}}}}})}}}});
  auto [got, link] = _ask_durer(ask_status(), options());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, record);
  EXPECT_EQ(link, "up");
  EXPECT_EQ(_ask_durer(ask_status(), options("STOPPED")).second, "not_running");  // unavailable
  EXPECT_EQ(_ask_durer(ask_status(), options("RUNNING")).second, "busy");         // no enrollment member
  EXPECT_EQ(_ask_durer(ask_check_now(0), options()).second, "up");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], (LinkJson{{"cmd", "enrollment_status"}}));
  EXPECT_EQ(recs[3]["cmd"], "enrollment_check_now");
  EXPECT_EQ(recs[3]["wait"], 0.0);
}

TEST_F(ScriptedAgentTest, NoAgentIsNotRunningWithoutAService) {
  SetPipeDir();
  EXPECT_EQ(_ask_durer(ask_status(), options(std::nullopt)), (std::pair<std::optional<LinkJson>, std::string>{
                                                                  std::nullopt, "not_running"}));
}

// An agent that takes the request and never answers no longer holds the
// ask for good: the reply deadline ends it and the service decides.
TEST_F(ScriptedAgentTest, ASilentAgentEndsAtTheReplyDeadline) {
  SetPipeDir();
  start({{"replies", {{"enrollment_status", LinkJson::array({{{"silence", true}}})}}}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_ask_durer(ask_status(), options("RUNNING", 0.3)).second, "busy");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(ScriptedAgentTest, ClientsBeyondTheLimitAreTurnedAway) {
  SetPipeDir();
  start({{"limit", 1}, {"replies", {{"enrollment_status", LinkJson::array({{{"silence", true}}})}}}});
  EXPECT_EQ(_ask_durer(ask_status(), options("RUNNING", 0.2)).second, "busy");  // holds the one place
  try {
    local::control_client::ControlClient(std::string(local::control_pipe::PIPE_NAME), 1.0, nullptr, 2.0)
        .enrollment_status();
    ADD_FAILURE() << "a client beyond the limit was served";
  } catch (const ControlError& e) {
    EXPECT_EQ(std::string(e.what()), "too many control clients are connected");
  }
}

}  // namespace
}  // namespace talvenor::ui
