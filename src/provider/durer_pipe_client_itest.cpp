// DurerPipeClient against real agents in other processes: the project's logon
// pipe server in its harness (cp_pipe_demo) and a hostile python3 agent
// (tests/fixtures/hostile_agent.py) that breaks framing and protocol, stays
// silent, dies mid-exchange or is not the service's process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_fake.h"
#include "provider/cp_json.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_fake.h"
#include "tests/fixtures/line_child.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDemo = fs::path(TALVENOR_BINARY_DIR) / "src" / "logon" / "pipe" / "cp_pipe_demo";
const fs::path kHostile = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "hostile_agent.py";

// A hostile agent reads no input and ends only when killed: kill it when dropped.
struct KillAgent {
  void operator()(testing::LineChild* child) const {
    child->kill(SIGKILL);
    delete child;
  }
};
using Agent = std::unique_ptr<testing::LineChild, KillAgent>;

class DurerPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "run");
    hooks_ = std::make_shared<DurerPipeHooks>();
    hooks_->log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    hooks_->service_probe = [this] {
      DurerServiceProbe p;
      p.main_pid = main_pid_.load();
      p.scm_state = p.main_pid > 0 ? 5 : 2;
      p.process_age_s = 5;
      return p;
    };
    hooks_->installer_busy = [] { return false; };
    hooks_->arm_fido_sign_in = [this](const std::u16string& hint, bool tap) {
      std::lock_guard lock(mu_);
      armed_.push_back(WideToUtf8(hint) + (tap ? " tap" : " no-tap"));
    };
    hooks_->registry = hive_.shared();  // no update marker
  }
  void TearDown() override { client_.reset(); }

  fs::path Socket() const { return dir_.path() / "run" / "TalvenorDurerCP"; }

  DurerPipeClient& Client() {
    if (!client_) {
      DurerPipeOptions o;
      o.pipe_path = Socket();
      o.timings.reconnect = 100ms;
      o.hooks = hooks_;
      client_ = std::make_unique<DurerPipeClient>(o);
    }
    return *client_;
  }
  bool Start() {
    return Client().Start([this] { ++structural_; }, [this] { ++in_place_; });
  }
  std::size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string Log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool Listening() const { return fs::exists(Socket()); }

  // The hostile agent in `mode`, listening; the service's MainPID is its pid.
  Agent Hostile(const std::string& mode) {
    testing::LineChild::Options o;
    o.error_file = dir_.path() / ("hostile-" + mode + ".err");
    Agent child(new testing::LineChild({"python3", kHostile.string(), Socket().string(), mode}, o));
    const auto first = child->read_line(10000ms);
    EXPECT_TRUE(first && first->find("listening") != std::string::npos);
    main_pid_ = child->pid();
    return child;
  }

  testing::TempDir dir_{"durer-peers"};
  platform::TempRegistry hive_;
  std::shared_ptr<DurerPipeHooks> hooks_;
  std::atomic<std::int64_t> main_pid_{0};
  std::atomic<int> structural_{0};
  std::atomic<int> in_place_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> armed_;
  std::unique_ptr<DurerPipeClient> client_;
};

TEST_F(DurerPeersTest, TheAgentsPipeServerServesHintsAndConnectsABadge) {
  ASSERT_TRUE(fs::exists(kDemo)) << kDemo;
  testing::LineChild::Options o;
  o.error_file = dir_.path() / "demo.err";
  testing::LineChild demo({kDemo.string(), "--pipe", Socket().string(), "--badges", "2", "--seconds", "30"}, o);
  ASSERT_GT(demo.pid(), 0);
  main_pid_ = demo.pid();
  ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Client().HintSnapshot().first.size() == 2; })) << Log();
  EXPECT_EQ(Count("Handshake: OK, agent='talvenor-agent'"), 1u);
  const auto [hints, generation] = Client().HintSnapshot();
  EXPECT_GT(generation, 0u);

  // A connect through the harness's scripted executor.
  ASSERT_TRUE(Client().RequestConnect(hints[0].hint_id, 0, true, false));
  ASSERT_TRUE(WaitUntil([&] { return Client().ConnectState().result_known; }, 15000ms)) << Log();
  const ConnectRecord rec = Client().ConnectState();
  EXPECT_TRUE(rec.ok) << WideToUtf8(rec.message);
  // The sign-in is armed just after the result is stored.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu_);
    return !armed_.empty();
  })) << Log();
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(armed_.size(), 1u);
    EXPECT_EQ(armed_[0], WideToUtf8(hints[0].hint_id) + " tap");
  }
  // Telemetry records the provider queues reach the server as CP_EVENT frames.
  Client().QueueEvent(R"({"ts_ms":1,"kind":"durer_link","tier":2,"seq":0,"data":{"state":"connected"}})");

  // The harness stops: the link goes DOWN, the hints go, the verdict follows the service.
  const int s0 = structural_.load();
  demo.kill(SIGINT);
  main_pid_ = 0;
  ASSERT_TRUE(WaitUntil([&] { return !Client().IsAvailable(); })) << Log();
  EXPECT_TRUE(Client().HintSnapshot().first.empty());
  ASSERT_TRUE(WaitUntil([&] { return Count("durer service: stopped (scm=stopped") == 1; })) << Log();
  EXPECT_GT(structural_.load(), s0);
  EXPECT_EQ(Client().DurerStatus().first.code, DURER_VERDICT_STOPPED);
}

TEST_F(DurerPeersTest, HostileAgentsAreDroppedAndRetried) {
  struct Case {
    std::string mode;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"protocol2", "Handshake: protocol mismatch (agent=2, cp=1)"},
      {"not_object", "Handshake: HELLO_ACK payload is not a JSON object"},
      {"wrong_type", "Handshake: unexpected reply type=0x8101"},
      {"silent", "Handshake: no HELLO_ACK (r=0)"},
      {"runt", "ReadFrame: runt frame (9 bytes) \u2014 dropping pipe"},
      {"oversize", "ReadFrame: ERROR_MORE_DATA (frame > 65546) \u2014 dropping pipe"},
      {"declared", "ReadFrame: declared length 65537 exceeds cap \u2014 dropping pipe"},
      {"mismatch", "ReadFrame: length mismatch (declared=5, got=12) \u2014 dropping pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    client_.reset();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto agent = Hostile(c.mode);
    ASSERT_TRUE(Start());
    // Each attempt fails the same way and is retried.
    ASSERT_TRUE(WaitUntil([&] { return Count(c.line) >= 2; })) << Log();
    EXPECT_TRUE(Client().HintSnapshot().first.empty());
    const auto t0 = std::chrono::steady_clock::now();
    Client().Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // well within the 5 s join
  }
}

TEST_F(DurerPeersTest, GarbagePayloadsAreDroppedOneByOneAndTheLinkStays) {
  auto agent = Hostile("garbage");
  ASSERT_TRUE(Start());
  // A garbage frame already gives one hint without a name; the roster sent
  // last names it.
  ASSERT_TRUE(WaitUntil([&] {
    const auto hints = Client().HintSnapshot().first;
    return hints.size() == 1 && hints[0].display == u"Hostile";
  })) << Log();
  EXPECT_EQ(Client().CpEventLevel(), 3);
  EXPECT_EQ(Count("HandleHints: payload is not a JSON object"), 2u) << Log();
  EXPECT_EQ(Count("HandleHints: 'hints' missing or not an array"), 1u);
  EXPECT_EQ(Count("HandleFrame: ignoring unknown type=0x8104"), 1u);
  EXPECT_EQ(Count("HandleFrame: ignoring unknown type=0x0000"), 1u);
  EXPECT_EQ(Count("availability -> DOWN"), 0u);
}

TEST_F(DurerPeersTest, AnAgentDyingMidExchangeIsReconnectedToOnceBack) {
  auto agent = Hostile("die");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(agent->wait_end(10000ms).has_value()) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Count("ThreadMain: pipe read error") == 1; })) << Log();
  // The error is logged before the link is marked down.
  EXPECT_TRUE(WaitUntil([&] { return !Client().IsAvailable(); })) << Log();
  // A proper agent comes back on the same name: UP again with its roster.
  auto back = Hostile("ok");
  ASSERT_TRUE(WaitUntil([&] { return Client().HintSnapshot().first.size() == 1; })) << Log();
  EXPECT_EQ(Count("availability -> UP"), 2u);
}

TEST_F(DurerPeersTest, AServerThatIsNotTheServiceProcessGetsNothing) {
  auto agent = Hostile("ok");
  main_pid_ = ::getpid();  // the service's MainPID is somebody else
  ASSERT_TRUE(Start());
  // Two connections, each closed before a word: no frame is ever written.
  int accepted = 0;
  while (accepted < 2) {
    const auto line = agent->read_line(10000ms);
    ASSERT_TRUE(line.has_value()) << Log();
    EXPECT_EQ(line->find("\"type\""), std::string::npos) << *line;
    accepted += line->find("accepted") != std::string::npos;
  }
  EXPECT_FALSE(Client().IsAvailable());
}

}  // namespace
}  // namespace talvenor::provider
