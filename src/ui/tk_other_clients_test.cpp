// What other programs of the display can make a window's interpreter do. The windows run
// as root while any program of the desktop user holds the display's cookie.
#include "ui/tk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace talvenor::ui::tk {
namespace {

namespace fs = std::filesystem;

void put16(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// A server that lets in only clients holding its cookie, as a desktop's does (Tk refuses
// `send` on a server that lets anyone in, which would hide the fault).
class CookieServer {
 public:
  CookieServer() {
    dir_ = fs::temp_directory_path() / ("tk_clients_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auth_ = (dir_ / "Xauthority").string();
    // One record for every display (family "wild", no number), in Xau's format.
    std::mt19937_64 random(std::random_device{}());
    std::string cookie;
    for (int i = 0; i < 16; ++i) cookie += static_cast<char>(random() & 0xff);
    std::string record;
    record += "\xff\xff";
    put16(record, 0);
    put16(record, 0);
    const std::string name = "MIT-MAGIC-COOKIE-1";
    put16(record, name.size());
    record += name;
    put16(record, cookie.size());
    record += cookie;
    std::ofstream(auth_, std::ios::binary) << record;

    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-auth", auth_.c_str(), "-screen", "0", "800x600x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~CookieServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& auth() const { return auth_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string auth_;
  std::string display_;
  pid_t pid_ = -1;
};

// Another program of the display: runs `script` in wish with the same display and cookie,
// turning `interp`'s event loop meanwhile (a `send` is served there); its standard output.
std::string other_client(Interp& interp, const CookieServer& server, const std::string& script,
                         const std::vector<std::string>& args = {}) {
  const std::string file = (server.dir() / "client.tcl").string();
  std::ofstream(file) << "wm withdraw .\n" << script << "\nexit\n";
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("XAUTHORITY", server.auth().c_str(), 1);
    std::vector<const char*> argv{"wish", file.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execvp("wish", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool open = pid > 0;
  while (open && std::chrono::steady_clock::now() < deadline) {
    interp.call({"update"});
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n == 0) open = false;
  }
  ::close(out[0]);
  if (pid > 0) {
    if (open) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return text;
}

class TkOtherClients : public ::testing::Test {
 protected:
  // One for the process: Tk keeps its connection after an interpreter goes.
  static CookieServer& server() {
    static CookieServer s;
    return s;
  }
  void SetUp() override {
    if (!server().ok()) GTEST_SKIP() << "Xvfb did not start";
    for (const char* var : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
    ::setenv("DISPLAY", server().display().c_str(), 1);
    ::setenv("XAUTHORITY", server().auth().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XAUTHORITY");
    for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(TkOtherClients, ASecondProgramWithTheCookieFindsNoInterpreterToSendTo) {
  Interp interp;
  interp.call({"ttk::button", ".b", "-text", "Still here"});
  interp.call({"pack", ".b"});
  interp.call({"update"});
  ASSERT_EQ(interp.call({"winfo", "ismapped", ".b"}), "1");
  const std::string name = interp.call({"winfo", "name", "."});
  ASSERT_FALSE(name.empty());

  const std::string text = other_client(interp, server(), R"tcl(
    set target [lindex $argv 0]
    puts [list listed [expr {$target in [winfo interps]}]]
    puts [list sent [catch {send -- $target {exec id}} answer] $answer]
    puts [list own [expr {[tk appname] in [winfo interps]}]]
  )tcl", {name});

  // The client itself is listed: the registry is read, ours is simply not in it.
  EXPECT_NE(text.find("own 1"), std::string::npos) << text;
  EXPECT_NE(text.find("listed 0"), std::string::npos) << text;
  EXPECT_NE(text.find("sent 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("uid="), std::string::npos) << text;
  EXPECT_EQ(interp.call({"info", "commands", "send"}), "") << "send is back";
  // The window keeps working.
  interp.call({".b", "configure", "-text", "Answered"});
  interp.call({"update"});
  EXPECT_EQ(interp.call({".b", "cget", "-text"}), "Answered");
}

// Scripts put in the display's resource database (any program holding the cookie may write
// it, as xrdb does) never run here, nor name the variables a widget writes.
TEST_F(TkOtherClients, TheResourceDatabaseSetsNoScriptsAndNoVariables) {
  const std::string database =
      "*TButton.command: set ::planted command ;#\n"
      "*Button.command: set ::planted classic ;#\n"
      "*TEntry.xScrollCommand: set ::planted xscroll ;#\n"
      "*Text.yScrollCommand: set ::planted yscroll ;#\n"
      "*TEntry.validateCommand: set ::planted validate ;#\n"
      "*TEntry.validate: all\n"
      "*TCombobox.postCommand: set ::planted post ;#\n"
      "*TButton.takeFocus: set ::planted focus ;#\n"
      "*TCheckbutton.variable: ::planted_var\n"
      "*TCheckbutton.onValue: planted\n"
      "*TEntry.textVariable: ::planted_text\n"
      "*TButton.text: from the database\n";
  Interp writer;
  // The root window's property, as xrdb writes it; -noreset keeps it for the next interpreter.
  writer.call({"exec", "xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", database});
  struct Clear {
    Interp& i;
    ~Clear() {
      try {
        i.call({"exec", "xprop", "-root", "-remove", "RESOURCE_MANAGER"});
      } catch (const TclError&) {
      }
    }
  } clear{writer};

  Interp interp;
  // Options only: a plain option still comes through.
  interp.call({"ttk::button", ".b"});
  EXPECT_EQ(interp.call({".b", "cget", "-text"}), "from the database");
  interp.call({"button", ".c"});
  interp.call({"ttk::entry", ".e"});
  interp.call({"text", ".t", "-height", "2"});
  interp.call({"ttk::combobox", ".cb"});
  interp.call({"ttk::checkbutton", ".k"});
  interp.call({"pack", ".b", ".c", ".e", ".t", ".cb", ".k"});
  interp.call({"update"});
  interp.call({".b", "invoke"});
  interp.call({".c", "invoke"});
  interp.call({".k", "invoke"});
  interp.call({".e", "insert", "0", "typed"});
  interp.call({".t", "insert", "end", "typed"});
  interp.call({"focus", ".b"});
  interp.call({"tk_focusNext", ".b"});
  interp.call({"ttk::combobox::Post", ".cb"});
  interp.call({"update"});
  interp.call({"ttk::combobox::Unpost", ".cb"});

  EXPECT_FALSE(interp.call_bool({"info", "exists", "::planted"}))
      << interp.call({"set", "::planted"});
  EXPECT_FALSE(interp.call_bool({"info", "exists", "::planted_var"}));
  EXPECT_FALSE(interp.call_bool({"info", "exists", "::planted_text"}));
  EXPECT_EQ(interp.call({".b", "cget", "-takefocus"}), "ttk::takefocus");
  // A check button keeps the values it writes by default.
  EXPECT_EQ(interp.call({".k", "cget", "-onvalue"}), "1");
}

}  // namespace
}  // namespace talvenor::ui::tk
