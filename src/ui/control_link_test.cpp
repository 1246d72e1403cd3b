#include "ui/control_link.h"
#include "ui/control_link_fake.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/fixtures/scratch.h"
#include "platform/pipe.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;
namespace pp = talvenor::platform::pipe;
namespace cp = talvenor::local::control_pipe;

class PipeControlLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() / "run";
    std::filesystem::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
    path_ = run_ / "TalvenorDurerControl";
  }
  void TearDown() override {
    stop_ = true;
    if (peer_.joinable()) peer_.join();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  // A stand-in agent that records each request and answers `reply`.
  void serve(std::string reply) {
    listener_ = pp::Listener::bind(path_, pp::parse_sddl(cp::PIPE_SDDL), pp::has_logind_session, 16,
                                   cp::MAX_MESSAGE + 64);
    peer_ = std::thread([this, reply = std::move(reply)] {
      while (!stop_) {
        listener_->wait(20ms, -1);
        auto a = listener_->accept_one();
        if (a.status != pp::Listener::AcceptStatus::Connected) continue;
        std::vector<std::uint8_t> buf;
        const auto r = a.connection->read(2000ms, buf);
        {
          std::lock_guard lock(mu_);
          seen_.emplace_back(reinterpret_cast<const char*>(buf.data()),
                             r.status == pp::Connection::ReadStatus::Message ? r.size : 0);
        }
        a.connection->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), 2000ms);
        a.connection->read(2000ms, buf);
      }
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testing::TempDir dir_;
  std::filesystem::path run_;
  std::filesystem::path path_;
  std::unique_ptr<pp::Listener> listener_;
  std::thread peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(PipeControlLinkTest, NoAgentGivesTheClientsErrorUnchanged) {
  PipeControlLink link{local::control_client::ControlClient(path_.string())};
  ControlLink& any = link;
  try {
    any.get_state();
    FAIL() << "no error";
  } catch (const ControlError& e) {
    EXPECT_NE(std::string(e.what()).find("not running"), std::string::npos) << e.what();
    EXPECT_EQ(e.winerror, 2);
  }
}

TEST_F(PipeControlLinkTest, EveryCommandReachesThePipeAsTheClientSendsIt) {
  serve(R"({"ok": true, "v": 1})");
  PipeControlLink link{local::control_client::ControlClient(path_.string())};
  ControlLink& l = link;
  EXPECT_EQ(l.ping()["v"], 1);
  l.get_state();
  l.get_topology();
  l.set_overrides({{"a", 1}});
  l.clear_overrides();
  l.set_machine_settings({{"b", 2}});
  l.clear_machine_settings();
  l.set_local_knobs({{"c", 3}});
  l.list_releases("bridge", "beta");
  l.start_job("find_badge");
  l.job_status("j1");
  l.enrollment_status();
  l.enrollment_check_now();
  l.enrollment_fast();
  const auto got = seen();
  const std::vector<std::string> commands = {
      "ping", "get_state", "get_topology", "set_overrides", "clear_overrides", "set_machine_settings",
      "clear_machine_settings", "set_local_knobs", "list_releases", "start_job", "job_status",
      "enrollment_status", "enrollment_check_now", "enrollment_fast"};
  ASSERT_EQ(got.size(), commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(got[i].rfind(R"({"cmd": ")" + commands[i] + "\"", 0), 0u) << got[i];
  }
  EXPECT_EQ(got[3], R"({"cmd": "set_overrides", "overrides": {"a": 1}})");
  EXPECT_EQ(got[8], R"({"cmd": "list_releases", "kind": "bridge", "channel": "beta"})");
}

TEST(FakeControlLink, ScriptedOutcomesGoInOrderAndTheLastRepeats) {
  FakeControlLink link;
  EXPECT_EQ(link.ping(), (LinkJson{{"ok", true}}));
  link.reply("get_state", {{"n", 1}});
  link.fail("get_state", ControlError("down", 2));
  link.reply("get_state", {{"n", 3}});
  EXPECT_EQ(link.get_state()["n"], 1);
  try {
    link.get_state();
    FAIL();
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), "down");
    EXPECT_EQ(e.winerror, 2);
  }
  EXPECT_EQ(link.get_state()["n"], 3);
  EXPECT_EQ(link.get_state()["n"], 3);
  link.job_status("j9");
  link.list_releases("durer", std::nullopt, 4);
  const auto reqs = link.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[5].command, "job_status");
  EXPECT_EQ(reqs[5].args["job_id"], "j9");
  EXPECT_TRUE(reqs[6].args["channel"].is_null());
  EXPECT_EQ(reqs[6].args["hw_version"], 4);
  EXPECT_EQ(link.count("get_state"), 4u);
}

TEST(FakeControlLink, LatencyHoldsCallsFromManyThreadsUntilReleased) {
  FakeControlLink link;
  link.set_latency(10s);
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      link.get_topology();
      ++done;
    });
  }
  while (link.count("get_topology") < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  link.release();
  for (auto& w : workers) w.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace talvenor::ui
