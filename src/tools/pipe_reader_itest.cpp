// The console reader as a user runs it: talvenor_pipe_reader in a tmux pane
// against the real reader-event pipe server, faketime pinning the clock of
// its event lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "devices/pipe/named_pipe.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::tools {
namespace {

namespace fs = std::filesystem;
namespace np = devices::named_pipe;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Tries f about every 20 ms until it holds or the limit passes. The steady clock keeps changes of
// the system time out of the limit. The call after the loop catches a condition that came true
// during the last sleep, and makes f run at least once.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Wraps s as one word for a POSIX shell. A single quote can't stand inside single quotes, so each
// one closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One tmux server of our own (its socket in a temporary folder) with one
// pane running a command under bash; the pane stays after the command ends.
class TmuxPane {
 public:
  TmuxPane(const fs::path& dir, const std::string& command) : socket_((dir / "tmux.sock").string()) {
    // The inner bash expands $? after the command, so tests can read the exit status from the
    // screen, as in EXIT=0.
    const std::string script = command + "; echo \"EXIT=$?\"";
    // remain-on-exit is set in the same tmux call, since before a second call a quick command
    // could already have closed the pane. 160 columns hold the table's 86-character rows without
    // wrapping.
    tmux({"new-session", "-d", "-s", "r", "-x", "160", "-y", "50", "bash --norc -c " + quoted(script), ";", "set-option",
          "-w", "remain-on-exit", "on"});
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "r"}); }
  void keys(const std::string& k) { tmux({"send-keys", "-t", "r", k}); }
  // Waits for the command's end; the screen then.
  std::string finished() {
    // On a timeout the screen is returned all the same, and the caller's expectations then fail
    // with its text.
    eventually([&] { return tmux({"display-message", "-p", "-t", "r", "#{pane_dead}"}) == "1\n"; }, 15000ms);
    return screen();
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    // A socket of its own and an empty configuration keep the user's tmux sessions and settings
    // out of the test.
    std::vector<std::string> argv{"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.timeout = 10000ms;
    o.separate_error = true;
    return core::run_process(argv, o).output;
  }
  std::string socket_;
};

// Runs the server on a thread of this process and the reader as a separate program in a pane. A
// test sets the devices, calls start, and then acts on the server or the keyboard while polling
// the screen, or waits for the end with finished.
class PipeReaderTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves server empty and runner not started, so TearDown has to check both.
    if (!core::find_program("tmux") || !core::find_program("faketime")) GTEST_SKIP() << "tmux or faketime not installed";
    // The pipe layer's name locks stay in this test's folder.
    if (const char* old = std::getenv("TALVENOR_PIPE_DIR")) old_pipe_dir = old;
    ::setenv("TALVENOR_PIPE_DIR", (dir.path() / "run").c_str(), 1);
    np::Server::Options o;
    o.path = dir.path() / "reader_pipe";
    o.send_keepalives = false;
    // The two names differ, so the banner shows which one was taken; the letter outside ASCII
    // checks that UTF-8 reaches the screen whole.
    o.machine_info = [] { return Json{{"netbios", "PC-\u00c9"}, {"dns_hostname", "pc"}}; };
    o.version = "1.0.692";
    o.print = [](std::string_view) {};
    o.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
    server = std::make_unique<np::Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    // The pipe must be listening before a reader starts, or its first attempt could fail and cost
    // a pause.
    ASSERT_TRUE(eventually([&] { return server->pipe_listening(); }));
  }
  void TearDown() override {
    // The client goes first, then the server stops so that its run can return. The join must come
    // before the members are destroyed, since destroying a joinable std::thread ends the program.
    pane.reset();
    if (server && server->server_running()) server->stop();
    if (runner.joinable()) runner.join();
    if (old_pipe_dir) {
      ::setenv("TALVENOR_PIPE_DIR", old_pipe_dir->c_str(), 1);
    } else {
      ::unsetenv("TALVENOR_PIPE_DIR");
    }
  }
  // The reader with `args` against the server; `pinned`: under faketime with the clock
  // stopped at 09:08:07 UTC (a started clock may pass the second on a loaded machine).
  void start(const std::string& args, bool pinned) {
    std::string cmd = quoted(PIPE_READER_BINARY) + " --pipe " + quoted((dir.path() / "reader_pipe").string()) + args;
    // The sanitizer runtime lets libfaketime's preload come first.
    if (pinned)
      cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 "
            "faketime -f '2026-12-19 09:08:07' " + cmd;
    pane = std::make_unique<TmuxPane>(dir.path(), cmd);
  }
  void wait_for_client() { ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; })); }

  // Declared first and so destroyed last: the tmux socket and the pipe lie in this folder.
  talvenor::testing::TempDir dir{"pipe-reader-tmux"};
  std::unique_ptr<np::Server> server;
  std::thread runner;
  std::unique_ptr<TmuxPane> pane;
  std::optional<std::string> old_pipe_dir;
};

TEST_F(PipeReaderTmux, TextModeShowsTheBannerAndTheTable) {
  // SN2 is given with its id alone. The "unknown" fields in its row come in the server's message,
  // as the tool itself would show "?" for a missing key.
  server->update_devices_direct(Json::array({{{"device_id", "SN1"},
                                              {"reader_name", "Talvenor Cofferon 0"},
                                              {"battery_level", 80},
                                              {"interface_type", "CTAP"},
                                              {"fw_version", "2.1.0"},
                                              {"connection_type", "USB"}},
                                             {{"device_id", "SN2"}}}));
  start("", false);
  const std::string s = pane->finished();
  EXPECT_NE(s.find("Talvenor Durer v1.0.692 on PC-\u00c9\n\n2 device(s) connected\n\n"), std::string::npos) << s;
  const std::string header =
      "SERIAL             TYPE     FW         CONN     READER NAME                    BATTERY\n" + std::string(86, '-');
  EXPECT_NE(s.find(header), std::string::npos) << s;
  EXPECT_NE(s.find("SN1                CTAP     2.1.0      USB      Talvenor Cofferon 0                80%\n"),
            std::string::npos)
      << s;
  // No battery: a dash, padded by characters, not bytes.
  EXPECT_NE(s.find("SN2                unknown  unknown    unknown  Talvenor Device (SN2)          " + std::string(6, ' ') +
                   "\u2014\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
}

TEST_F(PipeReaderTmux, WatchPrintsEventLinesAtThePinnedTimeAndEndsAtStopping) {
  server->update_devices_direct(Json::array());
  start(" --watch", true);
  wait_for_client();
  ASSERT_TRUE(eventually([&] { return pane->screen().find("--- watching for changes") != std::string::npos; }));
  // Messages arrive in order, so once PLUGGED_IN is on the screen the keepalive has been handled
  // too, and the two checks at the end show that it was dropped, not merely late.
  server->broadcast_message(np::keepalive_message(1700000000));
  server->update_devices_direct(Json::array({{{"device_id", "SN2"}}}), Json{{"device_id", "SN2"}, {"change", "PLUGGED_IN"}});
  ASSERT_TRUE(eventually([&] { return pane->screen().find("PLUGGED_IN") != std::string::npos; }));
  server->stop();
  const std::string s = pane->finished();
  EXPECT_NE(s.find("  (no devices connected)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("--- watching for changes (Ctrl+C to stop) ---\n\n[09:08:07] PLUGGED_IN: SN2 (1 devices)\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\n[09:08:07] Durer stopping\nEXIT=0"), std::string::npos) << s;
  EXPECT_EQ(s.find("KEEPALIVE"), std::string::npos) << s;
  EXPECT_EQ(s.find("1700000000"), std::string::npos) << s;
}

TEST_F(PipeReaderTmux, CtrlCDuringTheWatchDisconnects) {
  server->update_devices_direct(Json::array());
  start(" --watch", false);
  wait_for_client();
  ASSERT_TRUE(eventually([&] { return pane->screen().find("--- watching for changes") != std::string::npos; }));
  // The terminal sends SIGINT to bash as well as to the reader. bash goes on to the echo because
  // the reader exits normally instead of dying of the signal, so finding EXIT=0 checks that as
  // well.
  pane->keys("C-c");
  const std::string s = pane->finished();
  EXPECT_NE(s.find("\nDisconnected.\nEXIT=0"), std::string::npos) << s;
  EXPECT_TRUE(server->server_running());
}

TEST_F(PipeReaderTmux, NoServerGivesThreeAttemptsAndStatusOne) {
  server->stop();
  // Waits until the server's run has returned, so nothing serves the pipe when the reader starts;
  // TearDown then finds no thread left to join.
  runner.join();
  const auto began = std::chrono::steady_clock::now();
  start("", false);
  const std::string s = pane->finished();
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string pipe = (dir.path() / "reader_pipe").string();
  EXPECT_NE(s.find("ERROR: Could not connect to pipe " + pipe + ": "), std::string::npos) << s;
  EXPECT_NE(s.find("\nIs the Talvenor Durer running?\n"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT=1"), std::string::npos) << s;
  // Two pauses lie between three attempts. The measured time also holds the start of tmux and the
  // polling, so only a lower bound can be checked.
  EXPECT_GE(took, 2s);  // three attempts, 1 s apart
}

}  // namespace
}  // namespace talvenor::tools
