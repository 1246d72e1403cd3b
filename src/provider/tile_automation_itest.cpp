// The tile automation and the enumeration against the agent's logon pipe
// server in its harness (cp_pipe_demo): the real pipe client carries the
// hints and the connect requests, the AutoConnect watcher runs on its own
// thread, the tiles are scripted (the tile class is not wired here).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry_fake.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_fake.h"
#include "provider/talvenor_provider.h"
#include "provider/talvenor_provider_enumeration.h"
#include "provider/talvenor_provider_enumeration_fake.h"
#include "provider/tile_automation.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

extern char** environ;

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform;

const fs::path kDemo = fs::path(TALVENOR_BINARY_DIR) / "src" / "logon" / "pipe" / "cp_pipe_demo";

// The harness as a child process, output to a file; killed and reaped when dropped.
class Demo {
 public:
  Demo(const fs::path& socket, const std::string& outcome, const fs::path& out) : out_(out) {
    const std::vector<std::string> argv{kDemo.string(), "--pipe",  socket.string(), "--badges",
                                        "2",            "--seconds", "60",          "--connect-outcome",
                                        outcome};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Demo() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

class AutomationPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "run");
    reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
  }
  void TearDown() override {
    if (provider_) provider_->Release();
    automation_.reset();
    SetEnumerationHooks(DefaultEnumerationHooks());
    SetProviderSeams({});
    CpKnobThreadsShutdown();
    client_.reset();
  }

  fs::path Socket() const { return dir_.path() / "run" / "TalvenorDurerCP"; }

  // The client, the automation over it, and a provider whose tiles are its hints.
  void Start(const std::string& outcome) {
    ASSERT_TRUE(fs::exists(kDemo)) << kDemo;
    demo_ = std::make_unique<Demo>(Socket(), outcome, dir_.path() / "demo.out");
    ASSERT_GT(demo_->pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Socket()); })) << demo_->Output();

    auto hooks = std::make_shared<DurerPipeHooks>();
    hooks->service_probe = [pid = demo_->pid()] {
      DurerServiceProbe p;
      p.main_pid = pid;
      p.scm_state = 5;
      p.process_age_s = 5;
      return p;
    };
    hooks->installer_busy = [] { return false; };
    hooks->registry = reg_.shared();
    DurerPipeOptions o;
    o.pipe_path = Socket();
    o.timings.reconnect = 100ms;
    o.hooks = hooks;
    client_ = std::make_unique<DurerPipeClient>(o);
    ASSERT_TRUE(client_->Start([] {}, [] {}));
    ASSERT_TRUE(WaitUntil([&] { return client_->HintSnapshot().first.size() == 2; })) << demo_->Output();

    TileAutomationHooks a;
    a.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
    a.agent.connect_state = [this] { return client_->ConnectState(); };
    a.agent.request_connect = [this](const std::u16string& hint, std::uint32_t timeout, bool tap, bool relink) {
      {
        std::lock_guard lk(mu_);
        connects_.emplace_back(hint, std::chrono::steady_clock::now());
      }
      return client_->RequestConnect(hint, timeout, tap, relink);
    };
    a.agent.request_disconnect = [this](const std::u16string& hint) {
      {
        std::lock_guard lk(mu_);
        disconnects_.emplace_back(hint, std::chrono::steady_clock::now());
      }
      return client_->RequestDisconnect(hint);
    };
    a.agent.cancel_connect = [this] { client_->CancelConnect(); };
    a.knobs.release_badge_on_foreign_tile = [] { return true; };
    a.knobs.auto_connect_on_select = [] { return true; };
    a.knobs.aad_fido_auto_start = [] { return true; };
    automation_ = std::make_unique<TileAutomation>(a);

    ProviderSeams s;
    s.hint_client_start = [](std::function<void()>, std::function<void()>) { return true; };
    s.hint_client_stop = [] {};
    s.computer_name_service_running = [] { return true; };
    WireEnumerationSeams(s);
    s.start_automation_watcher = [this] { automation_->StartWatcher(); };
    s.stop_automation_watcher = [this] { automation_->StopWatcher(); };
    SetProviderSeams(std::move(s));
    EnumerationHooks e;
    e.link_up = [this] { return client_->IsAvailable(); };
    e.hints = [this] { return client_->HintSnapshot(); };
    e.bridge = [this] { return client_->BridgeSnapshot(); };
    e.connect_state = [this] { return client_->ConnectState(); };
    e.durer_badge_hints = [] { return true; };
    e.automation = automation_.get();
    e.tiles = ScriptedTileHooks();
    SetEnumerationHooks(std::move(e));
    void* out = nullptr;
    ASSERT_EQ(CTalvenorProvider_CreateInstance(IID_ICredentialProvider, &out), S_OK);
    provider_ = static_cast<CTalvenorProvider*>(static_cast<ICredentialProvider*>(out));
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ASSERT_TRUE(automation_->WatcherRunning());
  }

  std::u16string HintOf(DWORD i) { return static_cast<ScriptedTile*>(provider_->tiles[i])->hint_id; }
  std::size_t Count(const std::string& needle) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::size_t Connects() {
    std::lock_guard lk(mu_);
    return connects_.size();
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  testing::TempDir dir_{"automation-peers"};
  platform::TempRegistry reg_{true};
  talvenor::testing::ScopedEnv programdata_{"PROGRAMDATA", dir_.path().string()};
  std::unique_ptr<Demo> demo_;
  std::unique_ptr<DurerPipeClient> client_;
  std::unique_ptr<TileAutomation> automation_;
  CTalvenorProvider* provider_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> lines_;
  using Stamp = std::pair<std::u16string, std::chrono::steady_clock::time_point>;
  std::vector<Stamp> connects_, disconnects_;
};

TEST_F(AutomationPeersTest, OnlyTheUsersClickConnectsAndLeavingReleasesTheBadge) {
  Start("ok");
  DWORD count = 0, def = 0;
  BOOL auto_logon = FALSE;
  ASSERT_EQ(provider_->GetCredentialCount(&count, &def, &auto_logon), S_OK);
  ASSERT_EQ(count, 2u);
  const auto hints = client_->HintSnapshot().first;
  EXPECT_EQ(HintOf(0), hints[0].hint_id) << "tiles in the agent's order";
  EXPECT_EQ(HintOf(1), hints[1].hint_id);

  // LogonUI selects tile 0 itself right after the count: nothing connects.
  automation_->NoteSelection(HintOf(0), provider_->tiles[0]);
  ASSERT_TRUE(automation_->SelectionWasMechanical());
  EXPECT_EQ(automation_->AutoConnectOnSelect(HintOf(0), true, true, false).reason, "mechanical_selection");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Connects(), 0u);

  // The user clicks the other tile: CONNECT_BADGE about 150 ms later.
  const auto click = std::chrono::steady_clock::now();
  automation_->NoteSelection(HintOf(1), provider_->tiles[1]);
  ASSERT_FALSE(automation_->SelectionWasMechanical());
  EXPECT_EQ(automation_->AutoConnectOnSelect(HintOf(1), true, false, false).decision, "started");
  ASSERT_TRUE(WaitUntil([&] { return Connects() == 1; }, 3000ms)) << Log();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(connects_[0].first, HintOf(1));
    const auto after = connects_[0].second - click;
    // The settle runs on whole-millisecond ticks, so a click just after a
    // tick can see the connect a fraction of a millisecond early.
    EXPECT_GE(after, 148ms);
    EXPECT_LT(after, 3000ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return client_->ConnectState().result_known; }, 15000ms)) << demo_->Output();
  EXPECT_TRUE(client_->ConnectState().ok);

  // The screen moves to another provider: the badge is released 1500 ms on.
  const auto left = std::chrono::steady_clock::now();
  automation_->NoteDeselection(HintOf(1), provider_->tiles[1]);
  automation_->NoteReleaseOnDeselect(HintOf(1), true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu_);
    return !disconnects_.empty();
  }, 10000ms)) << Log();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(disconnects_[0].first, HintOf(1));
    EXPECT_GE(disconnects_[0].second - left, 1498ms);  // whole-millisecond ticks
  }
  // The hook notes the release just before the client replaces the
  // connect's finished record with the disconnect's.
  ASSERT_TRUE(WaitUntil([&] {
    const ConnectRecord rec = client_->ConnectState();
    return rec.is_disconnect && rec.result_known;
  }, 15000ms)) << demo_->Output();
  EXPECT_TRUE(client_->ConnectState().is_disconnect);
  EXPECT_TRUE(automation_->ReleasedRecently(HintOf(1)));
}

TEST_F(AutomationPeersTest, BusyConnectsAreRetriedThenGivenUp) {
  Start("busy");
  DWORD count = 0, def = 0;
  BOOL auto_logon = FALSE;
  ASSERT_EQ(provider_->GetCredentialCount(&count, &def, &auto_logon), S_OK);
  automation_->NoteSelection(HintOf(1), provider_->tiles[1]);  // LogonUI's own
  std::this_thread::sleep_for(300ms);
  automation_->NoteSelection(HintOf(0), provider_->tiles[0]);
  ASSERT_FALSE(automation_->SelectionWasMechanical());
  automation_->AutoConnectOnSelect(HintOf(0), true, false, false);
  ASSERT_TRUE(WaitUntil([&] { return Count("AutoConnect: giving up after 3 attempts (code 102)") == 1; }, 30000ms))
      << Log() << demo_->Output();
  EXPECT_EQ(Connects(), 3u);
  EXPECT_EQ(Count("retry 2 of 3 armed"), 1u);
  EXPECT_EQ(Count("retry 3 of 3 armed"), 1u);
}

}  // namespace
}  // namespace talvenor::provider
