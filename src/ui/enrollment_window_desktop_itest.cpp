// The enrollment window as a person meets it on an X desktop, against real peers: the
// enrollment service against the console stub over TLS, the agent's control pipe server in
// process once the service manager (the systemd stand-in on a private bus) has "started"
// it, a temporary hive, and an xdg-open stand-in first on PATH. Driven by xdotool on
// Xvfb; the QR code is read from a screenshot by zbarimg, the clipboard by xclip and the
// hive by the sqlite3 command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/durer_v2_settings_cache.h"
#include "cloud/enrollment/enrollment.h"
#include "core/bytes.h"
#include "core/logging_fake.h"
#include "local/control_pipe.h"
#include "machine/minted_token.h"
#include "platform/dpapi_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/systemd_unit_mock.h"
#include "tests/fixtures/x_desktop.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/desktop_driver_fake.h"
#include "ui/durer_service_control.h"
#include "ui/enrollment_view.h"
#include "ui/enrollment_window_shell.h"
#include "ui/qdm_address.h"

namespace talvenor::ui::enrollment_window {
namespace {

namespace fs = std::filesystem;
namespace xd = talvenor::testing::x_desktop;
using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;
using talvenor::testing::shell_quote;
using Route = ConsoleStub::Route;

const std::string kSystemdScript = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";
const std::string kUnit = std::string(SERVICE_NAME) + ".service";
// The code the console hands out, and the form the window shows and links to.
const std::string kIssued = "k7qx-2m9p";
const std::string kRaw = "K7QX2M9P";

// The agent-key address as the sqlite3 command line reads it from the hive.
std::string cloud_sync_url_in(const fs::path& db) {
  return xd::run("sqlite3 -readonly " + shell_quote(db.string()) +
                 " \"SELECT CAST(v.data AS TEXT) FROM reg_values v JOIN reg_keys k ON k.id = v.key_id "
                 "WHERE v.name_fold = 'CLOUDSYNCURL'\"")
      .out;
}

// A loopback port with nothing behind it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listened
  return ntohs(a.sin_port);
}

class EnrollmentDesktop : public ::testing::Test, public DesktopDriver {
 protected:
  void SetUp() override {
    if (!xd::installed({"xdotool", "xclip", "import", "zbarimg", "sqlite3"}))
      GTEST_SKIP() << "the X desktop tools are not installed";
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!talvenor::testing::SystemdUnitMock::available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    fs::create_directories(dir_.path() / "run");
    fs::create_directories(dir_.path() / "bin");
    // The browser stand-in: records the address it was given.
    const fs::path opener = dir_.path() / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << shell_quote(opened_.string()) << "\n";
    fs::permissions(opener, fs::perms::owner_all);
    if (::geteuid() == 0) {
      // As root the window opens links as the account pkexec names, never as root: the
      // account runs the stand-in and writes beside it.
      const passwd* who = ::getpwnam("nobody");
      if (who == nullptr || who->pw_uid == 0) GTEST_SKIP() << "no account named nobody to open links as";
      invoker_ = std::make_unique<talvenor::testing::ScopedEnv>("PKEXEC_UID", std::to_string(who->pw_uid));
      fs::permissions(dir_.path(), fs::perms::all);
      fs::permissions(opener, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    bus_ = std::make_unique<talvenor::testing::LogindPeer>();
    systemd_ = std::make_unique<talvenor::testing::SystemdUnitMock>(kSystemdScript);
    systemd_->unit(kUnit, "loaded", "inactive", "enabled");
    systemd_->command("on StartUnit " + kUnit + " active");
    systemd_->command("on StopUnit " + kUnit + " inactive");

    // This PC's console address is the stub's.
    address_ = console_.base_url() + "/";
    write_local_cloud_sync_url(address_);
    console_.set_reply(
        Route::Enroll,
        {202, LinkJson{{"status", "pending_approval"},
                       {"ticket_id", "t-1"},
                       {"approval_code", kIssued},
                       {"approval_code_expires_at", static_cast<std::int64_t>(std::time(nullptr)) + 3600}}
                  .dump()});
    console_.set_reply(Route::EnrollPoll, {200, R"({"status": "pending"})"});

    machine::minted_token::clear();
    cloud::durer_v2::set_effective_settings(nullptr);
    ctx_.config.db_dir = (dir_.path() / "TalvenorDurer").string();
    deps_.uniform = [](double lo, double) { return lo; };
    svc_ = std::make_shared<cloud::EnrollmentService>(deps_);
    svc_->start(ctx_);
    ks_ = std::make_unique<cloud::KeyStore>(ctx_.config.db_dir);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const auto st = ks_->load_state();
      if (st && st->approval_code) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ks_->load_state() && ks_->load_state()->approval_code) << "the service was issued no code";
  }
  void TearDown() override {
    if (window_) end_driving();
    window_.reset();
    tk_.reset();
    (void)xd::move_to(0, 0);
    if (server_) server_->stop();
    server_.reset();
    if (svc_) svc_->stop();
    svc_.reset();
    machine::minted_token::clear();
    cloud::durer_v2::set_effective_settings(nullptr);
  }

  void open_window() {
    tk_ = std::make_unique<tk::Interp>();
    ShellOptions o;
    auto dialogs = std::make_unique<SeenDialogs>(*tk_);
    dialogs_ = dialogs.get();
    o.dialogs = std::move(dialogs);
    base_ = _dashboard_base_url();
    window_ =
        std::make_unique<EnrollmentWindow>(*tk_, *ks_, build_view(*ks_, ks_->load_state(), base_), base_, std::move(o));
    drive(*tk_);
    tk().call({"wm", "geometry", ".", "+0+0"});
    settle();
  }
  // The agent comes up as the service manager would start it.
  void start_agent() {
    local::control_pipe::Options o;
    o.pipe_name = (dir_.path() / "run" / "TalvenorDurerControl").string();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    std::weak_ptr<cloud::EnrollmentService> weak = svc_;
    o.enrollment = [weak]() -> std::optional<local::control_pipe::EnrollmentAccess> {
      auto svc = weak.lock();
      if (!svc) return std::nullopt;
      return local::control_pipe::EnrollmentAccess{[svc] { return svc->status(); },
                                                   [svc](double wait) { return svc->check_now(wait); },
                                                   [svc](double seconds) { return svc->request_fast(seconds); }};
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
  }
  std::string button(const std::string& caption) { return find(".", "TButton", caption); }
  bool shows_button(const std::string& caption) { return !button(caption).empty(); }
  void press(const std::string& caption) {
    const std::string b = button(caption);
    ASSERT_FALSE(b.empty()) << "no button " << caption;
    click(b);
  }
  std::string enroll_link() const {
    // The console's address without its "/api/", as the dashboard is reached.
    return address_.substr(0, address_.size() - 5) + "/enroll#" + kRaw;
  }

  talvenor::testing::TempDir dir_{"enrollment-desktop"};
  fs::path opened_ = dir_.path() / "opened.txt";
  std::unique_ptr<talvenor::testing::ScopedEnv> invoker_;
  talvenor::testing::ScopedEnv program_data_{"PROGRAMDATA", dir_.path().string()};
  talvenor::testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  talvenor::testing::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":" +
                                                 (::getenv("PATH") ? std::string(::getenv("PATH")) : "/usr/bin:/bin")};
  ConsoleStub console_;
  talvenor::testing::ScopedEnv api_base_{"TALVENOR_API_BASE_URL", console_.base_url()};
  talvenor::testing::LoopbackConsoleTrust trust_;
  platform::dpapi::TempMachineProtection dpapi_;
  platform::TempRegistry hive_{true};
  core::logging::ScopedCapture quiet_{""};
  std::unique_ptr<talvenor::testing::LogindPeer> bus_;
  std::unique_ptr<talvenor::testing::SystemdUnitMock> systemd_;
  cloud::EnrollmentDeps deps_;
  cloud::EnrollmentContext ctx_;
  std::shared_ptr<cloud::EnrollmentService> svc_;
  std::unique_ptr<cloud::KeyStore> ks_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  std::string address_, base_;
  std::unique_ptr<tk::Interp> tk_;
  SeenDialogs* dialogs_ = nullptr;
  std::unique_ptr<EnrollmentWindow> window_;
};

TEST_F(EnrollmentDesktop, TheIssuedCodeIsShownScannedCopiedOpenedAndTheAgentStarted) {
  open_window();
  ASSERT_EQ(window_->holder().view.status, "ready");
  // The agent is not running: the window offers to start it.
  ASSERT_TRUE(pump_until([&] { return shows_button("Start service"); }, 10s));
  ASSERT_TRUE(shows_button("Copy code"));
  EXPECT_FALSE(find(".", "Label", window_->holder().view.pretty).empty());

  // The QR code as a phone would read it: from the screen.
  const fs::path out = xd::output_folder("enrollment-window", dir_.path());
  const fs::path shot = out / "ready.png";
  settle();
  ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}), shot));
  EXPECT_GT(xd::distinct_colours(shot), 2u);
  EXPECT_EQ(xd::run("zbarimg --quiet --raw " + shell_quote(shot.string())).out, enroll_link() + "\n");

  // The copies: each box answered by Return, the text read back by another program.
  struct Copy {
    std::string caption, said, text;
  } copies[] = {{"Copy code", "Code copied.", kRaw}, {"Copy link", "Link copied.", enroll_link()}};
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.caption);
    const std::size_t boxes = dialogs_->seen.size();
    return_on_message_box();
    press(c.caption);
    ASSERT_TRUE(pump_until([&] { return dialogs_->seen.size() > boxes; }));
    EXPECT_EQ(dialogs_->seen.back().message, c.said);
    ASSERT_TRUE(pump_until([&] { return no_dialog(); }));
    const xd::ToolRun clip = xd::clipboard_text([this] { tk().update(); });
    EXPECT_EQ(clip.status, 0);
    EXPECT_EQ(clip.out, c.text);
  }

  // The enrollment page goes to the browser: the stand-in first on PATH.
  press("Open dashboard");
  ASSERT_TRUE(pump_until([&] { return fs::exists(opened_) && fs::file_size(opened_) > 0; }));
  std::string opened;
  std::getline(std::ifstream(opened_), opened);
  EXPECT_EQ(opened, enroll_link());

  // "Start service" asks the service manager; once the agent answers, the offer goes.
  press("Start service");
  ASSERT_TRUE(pump_until([&] { return window_->holder().message == "The Talvenor agent is running."; }, 10s))
      << window_->holder().message;
  EXPECT_EQ(systemd_->calls(), std::vector<std::string>{"StartUnit " + kUnit + " replace"});
  start_agent();
  const std::size_t polls = console_.request_count(Route::EnrollPoll);
  press("Check now");
  ASSERT_TRUE(pump_until([&] { return window_->holder().durer_link == "up"; }, 20s));
  EXPECT_TRUE(pump_until([&] { return !shows_button("Start service"); }));
  EXPECT_GT(console_.request_count(Route::EnrollPoll), polls);  // the check reached the console
  EXPECT_EQ(window_->holder().view.status, "ready");
  ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}), out / "agent-up.png"));

  // An administrator approves: the next check mints, and the window says so.
  console_.set_reply(Route::EnrollPoll, {200, R"({"status": "approved", "org_id": "o-1"})"});
  const std::string token = core::base64url_encode_nopad(R"({"alg":"ES256"})") + "." +
                            core::base64url_encode_nopad(R"({"sub":"m"})") + ".c2ln";
  console_.set_reply(Route::MintToken, {200, LinkJson{{"api_token", token}}.dump()});
  press("Check now");
  ASSERT_TRUE(pump_until([&] { return window_->holder().view.status == "enrolled"; }, 20s))
      << window_->holder().view.status << " " << window_->holder().message;
  EXPECT_TRUE(pump_until([&] { return !shows_button("Copy code") && window_->qr_image().empty(); }));
  ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}), out / "enrolled.png"));
  EXPECT_TRUE(error_dialogs_.empty());

  press("Close");
  EXPECT_TRUE(pump_until([&] { return window_->closed(); }));
}

TEST_F(EnrollmentDesktop, AnAddressThatFailsItsCheckIsUndoneToTheOldValue) {
  systemd_->unit(kUnit, "loaded", "active", "enabled");
  start_agent();
  open_window();
  ASSERT_TRUE(pump_until([&] { return window_->holder().durer_link == "up"; }, 10s));
  EXPECT_EQ(cloud_sync_url_in(hive_.path()), address_ + "\n");

  // A new address typed into the address dialog, nothing listening behind it.
  press("Change...");
  ASSERT_TRUE(pump_until([&] { return window_->address_dialogs().size() == 1; }));
  const std::string top = window_->address_dialogs().begin()->first;
  tk().call({"wm", "geometry", top, "+40+40"});
  ASSERT_TRUE(pump_until([&] { return tk().winfo("ismapped", top) == "1"; }));
  const std::string entry = top + ".f.entry";
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(closed_port()) + "/api/";
  tk().call({entry, "delete", "0", "end"});
  click(entry);  // the entry takes the keys once clicked
  settle();
  ASSERT_EQ(xd::run("xdotool type --delay 2 -- " + shell_quote(elsewhere)).status, 0);
  ASSERT_TRUE(pump_until([&] { return tk().call({entry, "get"}) == elsewhere; })) << tk().call({entry, "get"});
  click(top + ".f.buttons.check");
  const std::string anyway = top + ".f.buttons.anyway";
  ASSERT_TRUE(pump_until(
      [&] {
        return tk().winfo("ismapped", anyway) == "1" && !tk().call_bool({anyway, "instate", "disabled"});
      },
      10s));
  click(anyway);
  // Written, the agent restarted, the new address checked and found wanting.
  ASSERT_TRUE(pump_until([&] { return window_->holder().undo.has_value() && window_->holder().restarting == 0; }, 20s));
  EXPECT_EQ(cloud_sync_url_in(hive_.path()), elsewhere + "\n");
  EXPECT_EQ(window_->holder().undo->previous, std::optional<std::string>(address_));
  click(top + ".f.buttons.close");
  ASSERT_TRUE(pump_until([&] { return window_->address_dialogs().empty(); }));

  // The main window's undo puts the old value back and restarts the agent again.
  ASSERT_TRUE(pump_until([&] { return shows_button("Undo address change"); }));
  settle();
  ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}),
                             xd::output_folder("enrollment-window", dir_.path()) / "undo-offered.png"));
  press("Undo address change");
  ASSERT_TRUE(pump_until([&] { return !window_->holder().undo && window_->holder().restarting == 0; }, 20s))
      << window_->holder().message;
  EXPECT_EQ(window_->holder().message.rfind("Back to " + address_ + ".", 0), 0u) << window_->holder().message;
  EXPECT_EQ(cloud_sync_url_in(hive_.path()), address_ + "\n");
  const std::string stop = "StopUnit " + kUnit + " replace", start = "StartUnit " + kUnit + " replace";
  EXPECT_EQ(systemd_->calls(), (std::vector<std::string>{stop, start, stop, start}));
  EXPECT_TRUE(pump_until([&] { return !shows_button("Undo address change"); }));
  EXPECT_TRUE(error_dialogs_.empty());
}

}  // namespace
}  // namespace talvenor::ui::enrollment_window
