// What other programs of the display can make a window's interpreter do. The windows run
// as root while any program of the desktop user holds the display's cookie.
#include "ui/tk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud/enrollment/enrollment_key_store.h"
#include "core/process.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link_fake.h"
#include "ui/dialogs_fake.h"
#include "ui/enrollment_view.h"
#include "ui/enrollment_window_shell.h"
#include "ui/settings_window.h"

#include <array>
#include <thread>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace talvenor::ui::tk {
namespace {

namespace fs = std::filesystem;

void put16(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// The names of what an inotify watch saw so far (its folder itself as "(the folder)"); closes it.
std::vector<std::string> watched_names(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      names.emplace_back(e->len ? e->name : "(the folder)");
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  return names;
}

// A server that lets in only clients holding its cookie, as a desktop's does (Tk refuses
// `send` on a server that lets anyone in, which would hide the fault).
class CookieServer {
 public:
  explicit CookieServer(const std::string& folder = "tk_clients") {
    dir_ = fs::temp_directory_path() / (folder + "_" + std::to_string(::getpid()));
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

// Another program of the display: runs `argv` with the same display and cookie, turning
// `interp`'s event loop meanwhile (a `send` is served there, a sent key handled); its
// standard output.
std::string run_beside(Interp& interp, const CookieServer& server, const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("XAUTHORITY", server.auth().c_str(), 1);
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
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

// The same with `script` run by wish.
std::string other_client(Interp& interp, const CookieServer& server, const std::string& script,
                         const std::vector<std::string>& args = {}) {
  const std::string file = (server.dir() / "client.tcl").string();
  std::ofstream(file) << "wm withdraw .\n" << script << "\nexit\n";
  std::vector<std::string> argv{"wish", file};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_beside(interp, server, argv);
}

// Loads `database` into the display's resource database as another program does (xrdb),
// before any interpreter of ours reads it; removes it again when it goes.
class PlantedDatabase {
 public:
  PlantedDatabase(const CookieServer& server, const std::string& database) : server_(server) {
    const std::string file = (server.dir() / "planted.xrdb").string();
    std::ofstream(file) << database;
    ok_ = run({"xrdb", "-nocpp", "-load", file}) == 0;
  }
  ~PlantedDatabase() { run({"xrdb", "-remove"}); }
  bool ok() const { return ok_; }

 private:
  int run(const std::vector<std::string>& argv) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DISPLAY", server_.display().c_str(), 1);
      ::setenv("XAUTHORITY", server_.auth().c_str(), 1);
      std::vector<const char*> args;
      for (const auto& a : argv) args.push_back(a.c_str());
      args.push_back(nullptr);
      ::execvp(args[0], const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const CookieServer& server_;
  bool ok_ = false;
};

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
  // Not even a plain option comes through: every option keeps its built-in value.
  interp.call({"ttk::button", ".b"});
  EXPECT_EQ(interp.call({".b", "cget", "-text"}), "");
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


// The options whose values the toolkit runs as scripts, and those naming a variable it
// writes, by name and by class.
struct PlantedOption {
  const char* name;
  const char* cls;
  bool variable;
};
constexpr PlantedOption kPlantedOptions[] = {
    {"command", "Command", false},
    {"xScrollCommand", "ScrollCommand", false},
    {"yScrollCommand", "ScrollCommand", false},
    {"validateCommand", "ValidateCommand", false},
    {"invalidCommand", "InvalidCommand", false},
    {"postCommand", "Command", false},
    {"postCommand", "PostCommand", false},
    {"tearOffCommand", "TearOffCommand", false},
    {"takeFocus", "TakeFocus", false},
    {"variable", "Variable", true},
    {"textVariable", "Variable", true},
    {"listVariable", "Variable", true},
};

// How an entry reaches a window: by option name or class anywhere, on the main window's
// class, on the main window by its own name ("tk": the interpreter has no argv0).
enum class Reach { name, cls, main_class, main_name };
constexpr Reach kReaches[] = {Reach::name, Reach::cls, Reach::main_class, Reach::main_name};

std::string pattern(const PlantedOption& o, Reach r) {
  switch (r) {
    case Reach::name: return std::string("*") + o.name;
    case Reach::cls: return std::string("*") + o.cls;
    case Reach::main_class: return std::string("*Tk.") + o.name;
    case Reach::main_name: return std::string("tk.") + o.name;
  }
  return "";
}

// Every option of the table in the reaches given: a script records its pattern in
// ::planted (and answers 0, as a -takefocus may), a variable is named ::planted_<option>. Entries validate on every change.
std::string planted_database(std::initializer_list<Reach> reaches) {
  std::string out = "*validate: all\n";
  std::set<std::string> seen;
  for (Reach r : reaches)
    for (const auto& o : kPlantedOptions) {
      const std::string p = pattern(o, r);
      if (!seen.insert(p).second) continue;
      out += p + ": " + (o.variable ? "::planted_" + std::string(o.name) : "lappend ::planted {" + p + "}; expr 0 ;#") + "\n";
    }
  return out;
}

// What of the planted database ran or was written here.
std::string what_ran(Interp& interp) {
  std::string out;
  if (interp.call_bool({"info", "exists", "::planted"})) out += "ran: " + interp.call({"set", "::planted"}) + "; ";
  const std::string vars = interp.call({"info", "vars", "::planted_*"});
  if (!vars.empty()) out += "variables: " + vars;
  return out;
}

// Keyboard traversal from the main window until it has wrapped through it several times.
void traverse(Interp& interp) {
  interp.call({"update"});
  const int widgets = interp.call_int({"llength", interp.call({"info", "commands", ".*"})});
  std::string at = ".";
  for (int i = 0; i < 3 * widgets + 3; ++i) at = interp.call({"tk_focusNext", at});
}

// Tab keys sent to the window by another program (XSendEvent, which Tk takes), enough to
// wrap through the main window, ended by an F12 that shows every Tab before it was handled.
void send_tabs(Interp& interp, const CookieServer& server) {
  interp.call({"update"});
  const int widgets = interp.call_int({"llength", interp.call({"info", "commands", ".*"})});
  interp.call({"focus", "-force", interp.call({"tk_focusNext", "."})});
  interp.call({"bind", "all", "<F12>", "set ::talvenor_keys_done 1"});
  interp.call({"update"});
  std::vector<std::string> argv{"xdotool", "key", "--delay", "1", "--window", interp.call({"wm", "frame", "."})};
  for (int i = 0; i < widgets + 3; ++i) argv.emplace_back("Tab");
  argv.emplace_back("F12");
  run_beside(interp, server, argv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!interp.call_bool({"info", "exists", "::talvenor_keys_done"}) && std::chrono::steady_clock::now() < end)
    interp.call({"update"});
  EXPECT_TRUE(interp.call_bool({"info", "exists", "::talvenor_keys_done"})) << "the sent keys never arrived";
  interp.call({"bind", "all", "<F12>", ""});
  interp.call({"unset", "-nocomplain", "::talvenor_keys_done"});
}

// Traversal, then sent Tab keys: what of the planted database each ran.
void drive_keys(Interp& interp, const CookieServer& server) {
  traverse(interp);
  EXPECT_EQ(what_ran(interp), "") << "through keyboard traversal";
  interp.call({"unset", "-nocomplain", "::planted"});
  send_tabs(interp, server);
  EXPECT_EQ(what_ran(interp), "") << "through Tab keys another program sent";
}

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

class TkPlantedDatabase : public TkOtherClients, public ::testing::WithParamInterface<Reach> {
 protected:
  void SetUp() override {
    TkOtherClients::SetUp();
    if (IsSkipped()) return;
    if (!have_program("xrdb") || !have_program("xdotool")) GTEST_SKIP() << "xrdb or xdotool is not installed";
  }
};

// A database entry for any of the options, however it names its windows, neither runs
// nor names a variable: not through the main window, which Tk_Init made from the
// database, nor through any widget made later, whatever drives them.
TEST_P(TkPlantedDatabase, NoEntryRunsOrNamesAVariable) {
  PlantedDatabase planted(server(), planted_database({GetParam()}));
  ASSERT_TRUE(planted.ok());
  Interp interp;
  ASSERT_EQ(interp.call({"winfo", "name", "."}), "tk") << "the main window's own entries would miss it";
  EXPECT_EQ(interp.call({".", "cget", "-takefocus"}), "0");
  for (const char* make : {"button", "checkbutton", "radiobutton", "entry", "spinbox", "listbox", "scrollbar", "scale",
                           "text", "canvas", "menubutton", "ttk::button", "ttk::checkbutton", "ttk::radiobutton",
                           "ttk::entry", "ttk::combobox", "ttk::spinbox", "ttk::scrollbar", "ttk::scale",
                           "ttk::treeview", "ttk::notebook", "ttk::menubutton"}) {
    std::string path = std::string(".") + make;
    for (auto& c : path)
      if (c == ':') c = '_';
    interp.call({make, path});
    interp.call({"pack", path});
  }
  // A text takes Tab as a character: the sent keys pass it by.
  interp.call({".text", "configure", "-takefocus", "0"});
  interp.call({"menu", ".menu", "-tearoff", "1"});
  interp.call({".menu", "add", "command", "-label", "x"});
  interp.call({"update"});
  for (const char* b : {".button", ".checkbutton", ".radiobutton", ".ttk__button", ".ttk__checkbutton",
                        ".ttk__radiobutton"})
    interp.call({b, "invoke"});
  interp.call({".spinbox", "invoke", "buttonup"});
  interp.call({"ttk::spinbox::Spin", ".ttk__spinbox", "1"});
  for (const char* e : {".entry", ".spinbox", ".ttk__entry", ".ttk__combobox", ".ttk__spinbox"})
    interp.call({e, "insert", "0", "typed"});
  interp.call({".text", "insert", "end", std::string(200, '\n')});
  interp.call({".listbox", "insert", "end", "a", "b", "c"});
  interp.call({".scale", "set", "40"});
  interp.call({".ttk__scale", "set", "40"});
  interp.call({"ttk::combobox::Post", ".ttk__combobox"});
  interp.call({"update"});
  interp.call({"ttk::combobox::Unpost", ".ttk__combobox"});
  interp.call({".menu", "invoke", "0"});
  interp.call({".menu", "post", "0", "0"});
  interp.call({"update"});
  interp.call({".menu", "unpost"});
  EXPECT_EQ(what_ran(interp), "") << "through the widgets' own actions";
  drive_keys(interp, server());
}

INSTANTIATE_TEST_SUITE_P(EveryReach, TkPlantedDatabase, ::testing::ValuesIn(kReaches),
                         [](const ::testing::TestParamInfo<Reach>& i) {
                           switch (i.param) {
                             case Reach::name: return std::string("ByName");
                             case Reach::cls: return std::string("ByClass");
                             case Reach::main_class: return std::string("OnTheMainWindowsClass");
                             case Reach::main_name: return std::string("OnTheMainWindowsOwnName");
                           }
                           return std::string();
                         });

// The toolkit's own variables of whoever started a root window (sudo -E, a root shell with
// a user's environment): Tcl's and Tk's script folders, Tcl's package path, Xlib's resource
// files, locale modules and key name list, fontconfig's configuration, cache and data
// folders. None of their files is read, nor any script of theirs run.
constexpr const char* kRootChildFlag = "TALVENOR_TEST_TK_ROOT_CHILD";

TEST(TkRootChild, MakesAWindow) {
  if (std::getenv(kRootChildFlag) == nullptr) GTEST_SKIP() << "run by CallersToolkitVariablesReachNoRootWindow";
  Interp interp;
  interp.call({"ttk::button", ".b", "-text", "x"});
  interp.call({"ttk::entry", ".e"});
  interp.call({"pack", ".b", ".e"});
  interp.call({"update"});
  // A package that is nowhere: Tcl walks its package path for it.
  interp.call({"catch", "package require talvenor_nowhere"});
  // A key name Tk does not know: Xlib looks in its list of names.
  interp.call({"catch", "bind .e <Key-talvenor_nowhere> {}"});
  interp.call({"focus", "-force", ".e"});
  interp.call({"event", "generate", ".e", "<Key-a>"});
  interp.call({"update"});
  std::printf("made %s\n", interp.call({"winfo", "ismapped", ".b"}).c_str());
}

TEST_F(TkOtherClients, CallersToolkitVariablesReachNoRootWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables are dropped only as root";
  testing::TempDir dir{"tk-root-caller"};
  const fs::path marker = dir.path() / "ran";
  const auto planted_script = [&](const fs::path& file, const std::string& tag, const std::string& then) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "set _f [open {" << marker.string() << "} a]; puts $_f " << tag << "; close $_f\n" << then;
  };
  // Each hands over to the real one, so the window would still open.
  planted_script(dir.path() / "tcl" / "init.tcl", "tcl",
                 "set tcl_library /usr/share/tcltk/tcl8.6\nsource $tcl_library/init.tcl\n");
  planted_script(dir.path() / "tk" / "tk.tcl", "tk", "set tk_library /usr/share/tcltk/tk8.6\nsource $tk_library/tk.tcl\n");
  planted_script(dir.path() / "pkgs" / "pkgIndex.tcl", "package", "");

  // The files the others name, each in a watched folder of its own; every configuration
  // takes in the system's, so the window would still open. Fontconfig's own three would
  // hide one another, so each has a run of its own.
  const std::string fonts_conf = "<?xml version=\"1.0\"?>\n<fontconfig><include>/etc/fonts/fonts.conf</include></fontconfig>\n";
  struct Planted {
    std::string variable;
    std::string file;  // in the variable's folder
    std::string contents;
    std::string watched;  // below the folder: what is watched there
    bool names_the_file;  // else the variable names the folder
    bool alone;
  };
  const Planted planted[] = {
      {"XENVIRONMENT", "xenvironment", "*background: red\nXft.dpi: 300\n", "", true, false},
      {"XAPPLRESDIR", "Tk", "*background: red\n", "", false, false},
      {"XLOCALEDIR", "", "", "", false, false},
      {"XCOMPOSEFILE", "Compose", "include \"%L\"\n", "", true, false},
      {"XKEYSYMDB", "XKeysymDB", "talvenor_nowhere :1000FF00\n", "", true, false},
      {"XDG_CONFIG_HOME", "fontconfig/fonts.conf", fonts_conf, "fontconfig", false, false},
      {"XDG_CACHE_HOME", "fontconfig/x", "", "fontconfig", false, false},
      {"XDG_DATA_HOME", "fonts/x", "", "fonts", false, false},
      {"XDG_DATA_DIRS", "fonts/x", "", "fonts", false, false},
      {"FONTCONFIG_FILE", "fonts.conf", fonts_conf, "", true, true},
      {"FONTCONFIG_PATH", "fonts.conf", fonts_conf, "", false, true},
      {"FONTCONFIG_SYSROOT", "etc/fonts/fonts.conf", fonts_conf, "etc/fonts", false, true},
  };
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;  // watch descriptor: variable
  std::map<std::string, std::string> shared;
  std::vector<std::pair<std::string, std::string>> alone;
  for (const Planted& p : planted) {
    const fs::path folder = dir.path() / "vars" / p.variable;
    fs::create_directories((folder / p.file).parent_path());
    fs::create_directories(folder / p.watched);
    std::ofstream(folder / p.file) << p.contents;
    if (p.variable == "XLOCALEDIR") fs::copy("/usr/share/X11/locale", folder, fs::copy_options::recursive);
    // Caches under the names fontconfig looks for: those of the system's.
    if (std::error_code none; p.variable == "XDG_CACHE_HOME" && fs::is_directory("/var/cache/fontconfig", none))
      fs::copy("/var/cache/fontconfig", folder / "fontconfig", fs::copy_options::recursive);
    std::string value = p.names_the_file ? (folder / p.file).string() : folder.string();
    if (p.alone)
      alone.emplace_back(p.variable, value);
    else
      shared[p.variable] = value;
    const int wd = ::inotify_add_watch(watch, (folder / p.watched).c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << p.variable;
    watched[wd] = p.variable;
  }
  std::vector<std::map<std::string, std::string>> runs{shared};
  for (const auto& [variable, value] : alone) runs.push_back({{variable, value}});
  for (const auto& variables : runs) {
    core::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    o.separate_error = true;
    // The child runs its one test whatever shard this run is.
    o.env_overrides = {{kRootChildFlag, "1"}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"},
                       {"TCL_LIBRARY", (dir.path() / "tcl").string()},
                       {"TK_LIBRARY", (dir.path() / "tk").string()},
                       {"TCLLIBPATH", (dir.path() / "pkgs").string()}};
    o.env_overrides.insert(variables.begin(), variables.end());
    const core::ProcessResult r = core::run_process({"/proc/self/exe", "--gtest_filter=TkRootChild.MakesAWindow"}, o);
    EXPECT_EQ(r.returncode(), 0) << r.output << r.error_output;
    EXPECT_NE(r.output.find("made 1"), std::string::npos) << r.output << r.error_output;
  }

  std::ifstream ran(marker);
  std::string what((std::istreambuf_iterator<char>(ran)), std::istreambuf_iterator<char>());
  EXPECT_EQ(what, "") << "the caller's scripts ran as root";
  std::set<std::string> opened;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      opened.insert(watched[e->wd]);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_TRUE(opened.empty()) << "read as root through " << ::testing::PrintToString(opened);
}

// Each file or folder the toolkit's libraries take from the caller's variables, a FIFO in
// its place: a root window that opened one would wait for a writer for good. A watcher plays
// the writer to free it, and names the variable.
TEST_F(TkOtherClients, AFifoWhereTheCallersVariablesPointHoldsNoRootWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables are dropped only as root";
  testing::TempDir dir{"tk-root-fifos"};
  struct Planted {
    std::string variable;
    std::vector<std::string> fifos;  // below the variable's folder; none: the variable names the FIFO
    bool alone;                      // hides others of its library, or takes the display's cookie
  };
  std::vector<std::string> caches;  // fontconfig's cache files by the names it looks for
  if (std::error_code none; fs::is_directory("/var/cache/fontconfig", none))
    for (const auto& e : fs::directory_iterator("/var/cache/fontconfig"))
      caches.push_back("fontconfig/" + e.path().filename().string());
  const std::vector<Planted> planted = {
      {"TCL_LIBRARY", {"init.tcl"}, false},
      {"TK_LIBRARY", {"tk.tcl"}, false},
      {"TCLLIBPATH", {"pkgIndex.tcl", "talvenor_nowhere/pkgIndex.tcl"}, false},
      {"XENVIRONMENT", {}, false},
      {"XCMSDB", {}, false},
      {"XKEYSYMDB", {}, false},
      {"XLOCALEDIR", {"locale.alias", "locale.dir", "compose.dir"}, false},
      {"XCOMPOSEFILE", {}, false},
      {"XDG_CONFIG_HOME", {"fontconfig/fonts.conf"}, false},
      {"XDG_CACHE_HOME", caches, false},
      {"XDG_DATA_HOME", {"fonts/x.ttf"}, false},
      {"XDG_DATA_DIRS", {"fonts/x.ttf"}, false},
      {"HOME", {".Xdefaults", ".XCompose", ".fonts.conf"}, false},
      {"FONTCONFIG_FILE", {}, true},
      {"FONTCONFIG_PATH", {"fonts.conf"}, true},
      {"FONTCONFIG_SYSROOT", {"etc/fonts/fonts.conf"}, true},
      {"XAUTHORITY", {}, true},
  };
  std::vector<std::pair<fs::path, std::string>> fifos;  // FIFO: its variable
  std::map<std::string, std::string> shared;
  std::vector<std::pair<std::string, std::string>> alone;
  for (const Planted& p : planted) {
    const fs::path folder = dir.path() / p.variable;
    std::vector<fs::path> made;
    if (p.fifos.empty()) made.push_back(folder);
    for (const std::string& f : p.fifos) made.push_back(folder / f);
    for (const fs::path& f : made) {
      fs::create_directories(f.parent_path());
      ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
      fifos.emplace_back(f, p.variable);
    }
    if (p.alone)
      alone.emplace_back(p.variable, folder.string());
    else
      shared[p.variable] = folder.string();
  }
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> opened;
  std::thread writer([&] {
    while (!stop.load()) {
      for (const auto& [fifo, variable] : fifos) {
        // Opens only while a reader has it open or waits in its open, which this frees.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        std::lock_guard lock(mu);
        opened.insert(variable);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::map<std::string, std::string>> runs{shared};
  for (const auto& [variable, value] : alone) runs.push_back({{variable, value}});
  for (const auto& variables : runs) {
    core::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    o.separate_error = true;
    o.env_overrides = {{kRootChildFlag, "1"}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}};
    o.env_overrides.insert(variables.begin(), variables.end());
    const core::ProcessResult r = core::run_process({"/proc/self/exe", "--gtest_filter=TkRootChild.MakesAWindow"}, o);
    // Without the caller's cookie file the window cannot reach the display; it must not hang.
    if (variables.count("XAUTHORITY") != 0) continue;
    EXPECT_EQ(r.returncode(), 0) << r.output << r.error_output;
    EXPECT_NE(r.output.find("made 1"), std::string::npos) << r.output << r.error_output;
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(opened.empty()) << "a root window opened the FIFO of " << ::testing::PrintToString(opened);
}

// An entry that would make the main window a container (another client's window embedded
// in it) cannot be undone after Tk_Init: the window refuses to start, as without a display.
TEST_F(TkOtherClients, AMainWindowTheDatabaseMakesAContainerIsRefused) {
  if (!have_program("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  PlantedDatabase planted(server(), "*container: 1\n");
  ASSERT_TRUE(planted.ok());
  EXPECT_THROW(Interp(), Unavailable);
}

// Later toplevels and frames (the dialogs, the address and diagnostics windows) take no
// embedding from the database either: entries their classes match, which the main
// window's do not.
TEST_F(TkOtherClients, LaterWindowsTheDatabaseEmbedsOrMakesContainersAreNeither) {
  if (!have_program("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  PlantedDatabase planted(server(),
                          "*Toplevel.use: 0x1\n*Dialog.use: 0x1\n*Toplevel.container: 1\n*Dialog.container: 1\n"
                          "*Frame.container: 1\n*Toplevel.colormap: new\n*Toplevel.visual: truecolor 24\n");
  ASSERT_TRUE(planted.ok());
  Interp interp;
  interp.call({"toplevel", ".t"});
  interp.call({"toplevel", ".d", "-class", "Dialog"});
  interp.call({"frame", ".t.f"});
  for (const char* w : {".t", ".d"}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(interp.call({w, "cget", "-use"}), "");
    EXPECT_EQ(interp.call({w, "cget", "-container"}), "0");
    EXPECT_EQ(interp.call({w, "cget", "-colormap"}), "");
    EXPECT_EQ(interp.call({w, "cget", "-visual"}), "");
  }
  EXPECT_EQ(interp.call({".t.f", "cget", "-container"}), "0");
}

// Opens the settings window, then the enrollment window, each as its program does, and
// hands each to `check` once it is mapped.
void open_both_windows(const std::function<void(Interp&, const std::string& which)>& check) {
  {
    SettingsWindow window(std::make_shared<FakeControlLink>(), LinkJson::object(), std::make_unique<FakeDialogs>());
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window._start(metrics);
    Interp& interp = window.interp();
    if (window.timers().count("topology")) interp.after_cancel(window.timers().at("topology"));
    for (int i = 0; i < 5; ++i) interp.update();
    ASSERT_EQ(interp.call({"winfo", "ismapped", "."}), "1") << "the settings window did not open";
    check(interp, "the settings window");
  }
  {
    testing::TempDir dir{"tk-clients-enrollment"};
    testing::ScopedEnv pipes{"TALVENOR_PIPE_DIR", (dir.path() / "run").string()};
    platform::dpapi::TempMachineProtection dpapi;
    cloud::KeyStore ks{dir.path() / "store"};
    cloud::EnrollmentState state;
    state.machine_id = "m-1";
    state.approval_code = "abcdefgh";
    state.approval_code_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    ks.save_state(state);
    using namespace enrollment_window;
    ShellOptions o;
    o.ask = [](const DurerAsk&) -> AskPair { return {LinkJson{{"enrolled", false}}, "up"}; };
    o.probe = [](const std::string&) { return Probe{"ok", "The QDM answers.", true}; };
    o.browse = [](const std::string&) {};
    o.read_setting = [] { return QdmSetting{"https://qdm.corp/api/", "local", "https://qdm.corp/api/", {}}; };
    o.machine_name = [] { return std::string("pc1"); };
    o.dialogs = std::make_unique<FakeDialogs>();
    Interp interp;
    EnrollmentWindow window(interp, ks, build_view(ks, ks.load_state(), "https://qdm.corp"), "https://qdm.corp",
                            std::move(o));
    for (int i = 0; i < 5; ++i) interp.update();
    ASSERT_EQ(interp.call({"winfo", "ismapped", "."}), "1") << "the enrollment window did not open";
    check(interp, "the enrollment window");
  }
}

// Both elevated windows open under every planted entry at once, and neither keyboard
// traversal nor Tab keys from another program run any of them.
TEST_F(TkOtherClients, BothWindowsOpenAndRunNothingThePlantedDatabaseHolds) {
  if (!have_program("xrdb") || !have_program("xdotool")) GTEST_SKIP() << "xrdb or xdotool is not installed";
  PlantedDatabase planted(server(), planted_database({Reach::name, Reach::cls, Reach::main_class, Reach::main_name}));
  ASSERT_TRUE(planted.ok());
  open_both_windows([this](Interp& interp, const std::string& which) {
    EXPECT_EQ(what_ran(interp), "") << "while " << which << " opened";
    drive_keys(interp, server());
  });
}

// Entries that name a file (a cursor or bitmap "@<path>": root would open any path, a FIFO
// or a device included) by option name, by class, on one class and on a dialog's class of
// its own, beside entries that keep a widget from being made: no widget of any class opens
// the file, and both windows open. One that gives the main window a cursor file, which Tk
// would open in Tk_Init before anything can be pinned, keeps the window from starting.
TEST_F(TkOtherClients, NoEntryOpensAFileOrKeepsAWindowShut) {
  if (!have_program("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  testing::TempDir dir{"tk-planted-files"};
  // A bitmap that reads well: only the watch tells that it was opened.
  const fs::path file = dir.path() / "planted.xbm";
  std::ofstream(file) << "#define p_width 1\n#define p_height 1\n#define p_x_hot 0\n#define p_y_hot 0\nstatic unsigned char p_bits[] = { 0x00 };\n";
  const std::string at = "@" + file.string();
  std::string database;
  for (const std::string pattern : {"*TButton.cursor", "*Dialog.cursor", "*Entry.cursor", "*Toplevel.cursor",
                                    "*Frame*Cursor", "*tk.b.cursor", "*sashCursor", "*buttonCursor"})
    database += pattern + ": " + at + " black\n";
  for (const std::string pattern : {"*bitmap", "*Bitmap", "*Button.bitmap", "*Label.bitmap"})
    database += pattern + ": " + at + "\n";
  database += "*image: planted\n*selectImage: planted\n*value: x\n";
  PlantedDatabase planted(server(), database);
  ASSERT_TRUE(planted.ok());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);

  std::vector<std::string> refused;
  {
    Interp interp;
    for (const char* make : {"button", "checkbutton", "radiobutton", "label", "labelframe", "entry", "spinbox",
                             "listbox", "scrollbar", "scale", "text", "canvas", "menu", "menubutton", "message",
                             "frame", "toplevel", "panedwindow", "ttk::button", "ttk::checkbutton",
                             "ttk::radiobutton", "ttk::label", "ttk::labelframe", "ttk::entry", "ttk::combobox",
                             "ttk::spinbox", "ttk::scrollbar", "ttk::scale", "ttk::progressbar", "ttk::notebook",
                             "ttk::panedwindow", "ttk::treeview", "ttk::frame", "ttk::separator", "ttk::sizegrip",
                             "ttk::menubutton"}) {
      std::string path = std::string(".") + make;
      for (auto& c : path)
        if (c == ':') c = '_';
      try {
        interp.call({make, path});
      } catch (const TclError& e) {
        refused.push_back(std::string(make) + ": " + e.what());
      }
    }
    try {
      interp.call({"toplevel", ".dialog", "-class", "Dialog"});
      EXPECT_EQ(interp.call({".dialog", "cget", "-cursor"}), "");
    } catch (const TclError& e) {
      refused.push_back(std::string("dialog: ") + e.what());
    }
    interp.call({"update"});
  }
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
  int windows = 0;
  open_both_windows([&windows](Interp&, const std::string&) { ++windows; });
  EXPECT_EQ(windows, 2);

  for (const std::string pattern : {"*cursor", "*Cursor", "tk.cursor", "*Tk.cursor", "Tk*Cursor", "?.cursor"}) {
    PlantedDatabase main_window(server(), pattern + ":\t" + at + " black\n");
    ASSERT_TRUE(main_window.ok());
    EXPECT_THROW(Interp(), Unavailable) << pattern;
  }
  // Every spelling of the same file that Tk takes: Xlib's escapes, then a Tcl list.
  const std::string path = file.string();
  for (const std::string& value : {"@" + path + " black", "\\100" + path + " black", "{@" + path + "} black",
                                  "\"@" + path + "\" black", "\\\\100" + path + " black", "\\ @" + path + " black"}) {
    PlantedDatabase main_window(server(), "*cursor: " + value + "\n");
    ASSERT_TRUE(main_window.ok());
    EXPECT_THROW(Interp(), Unavailable) << value;
  }

  const std::vector<std::string> opened = watched_names(watch);
  EXPECT_TRUE(opened.empty()) << ::testing::PrintToString(opened);
}

// The cursor theme another program names in the display's resource database, with "../"
// out of the system's folders into one of its own: its files are never opened.
TEST(TkCursorTheme, APlantedThemeIsNotOpened) {
  if (!have_program("xrdb")) GTEST_SKIP() << "xrdb is not installed";
  // A server of its own: libXcursor reads the database once per connection, at its first
  // cursor, and Tk keeps its connections for the life of the process.
  static CookieServer server("tk_cursors");
  if (!server.ok()) GTEST_SKIP() << "Xvfb did not start";
  const fs::path theme = server.dir() / "curtheme";
  fs::create_directories(theme / "cursors");
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nInherits=Adwaita\n";
  for (const char* name : {"left_ptr", "xterm", "watch", "hand2", "top_left_arrow", "sb_v_double_arrow"})
    std::ofstream(theme / "cursors" / name) << "not a cursor";
  std::string up;
  for (int i = 0; i < 12; ++i) up += "../";
  PlantedDatabase planted(server, "Xcursor.theme: " + up + theme.relative_path().string() + "\n");
  ASSERT_TRUE(planted.ok());

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, theme.c_str(), IN_OPEN | IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, (theme / "cursors").c_str(), IN_OPEN | IN_ACCESS), 0);
  {
    testing::ScopedEnv display{"DISPLAY", server.display()};
    testing::ScopedEnv auth{"XAUTHORITY", server.auth()};
    Interp interp;
    interp.call({".", "configure", "-cursor", "watch"});
    interp.call({"ttk::entry", ".e"});
    interp.call({"button", ".b", "-cursor", "hand2"});
    interp.call({"pack", ".e", ".b"});
    for (int i = 0; i < 3; ++i) interp.call({"update"});
    EXPECT_NE(interp.call({"winfo", "ismapped", ".e"}), "0");
  }
  const std::vector<std::string> opened = watched_names(watch);
  EXPECT_TRUE(opened.empty()) << ::testing::PrintToString(opened);
}

}  // namespace
}  // namespace talvenor::ui::tk
