// The logind session layer against a real D-Bus daemon of the test's own,
// on which the test serves a small logind (org.freedesktop.login1).
#include "platform/sessions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace talvenor::platform::sessions {
namespace {

namespace fs = std::filesystem;

struct FakeSession {
  std::string id;
  std::string path;
  std::string name;
  std::string session_class;
  std::string state;
  bool locked_hint = false;
  std::uint64_t timestamp = 0;
};

struct FakeLogind {
  std::atomic<bool> has_seat{true};  // changed by the test while the server runs
  std::string active_id;
  std::map<std::string, std::unique_ptr<FakeSession>> sessions;
};

int get_seat(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* logind = static_cast<FakeLogind*>(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  if (!logind->has_seat || std::string(name) != "seat0") {
    return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSeat", "No seat '%s' known", name);
  }
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/seat/seat0");
}

int get_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* logind = static_cast<FakeLogind*>(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  auto it = logind->sessions.find(name);
  if (it == logind->sessions.end()) {
    return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", name);
  }
  return sd_bus_reply_method_return(m, "o", it->second->path.c_str());
}

int active_session(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
  auto* logind = static_cast<FakeLogind*>(userdata);
  std::string path = "/";
  if (auto it = logind->sessions.find(logind->active_id); it != logind->sessions.end()) path = it->second->path;
  return sd_bus_message_append(reply, "(so)", logind->active_id.c_str(), path.c_str());
}

int session_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
  auto* s = static_cast<FakeSession*>(userdata);
  const std::string p = property;
  if (p == "Name") return sd_bus_message_append(reply, "s", s->name.c_str());
  if (p == "Class") return sd_bus_message_append(reply, "s", s->session_class.c_str());
  if (p == "State") return sd_bus_message_append(reply, "s", s->state.c_str());
  if (p == "LockedHint") return sd_bus_message_append(reply, "b", static_cast<int>(s->locked_hint));
  return sd_bus_message_append(reply, "t", s->timestamp);
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSeat", "s", "o", get_seat, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", active_session, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("Class", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("State", "s", session_property, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", session_property, 0, 0),
    SD_BUS_PROPERTY("Timestamp", "t", session_property, 0, 0),
    SD_BUS_VTABLE_END,
};

class LogindSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    char tmpl[] = "/tmp/talvenor-logind-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const fs::path conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir_ / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);  // before the dup: it may be fd 3
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const std::string conf_arg = "--config-file=" + conf.string();
    const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile", "--print-address=3", nullptr};
    ASSERT_EQ(::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";

    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_address_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (saved_address_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  FakeSession& add_session(const std::string& id, std::string name, std::string session_class, std::string state,
                           bool locked, std::uint64_t timestamp) {
    auto s = std::make_unique<FakeSession>();
    s->id = id;
    s->path = "/org/freedesktop/login1/session/s" + std::to_string(logind_.sessions.size());
    s->name = std::move(name);
    s->session_class = std::move(session_class);
    s->state = std::move(state);
    s->locked_hint = locked;
    s->timestamp = timestamp;
    FakeSession& ref = *s;
    logind_.sessions[id] = std::move(s);
    return ref;
  }

  // Puts the fake logind on the bus and serves it on a thread of its own.
  void serve() {
    ASSERT_GE(sd_bus_open_system(&bus_), 0);
    ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kManagerVtable, &logind_),
              0);
    ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1/seat/seat0",
                                       "org.freedesktop.login1.Seat", kSeatVtable, &logind_),
              0);
    for (auto& [id, s] : logind_.sessions) {
      ASSERT_GE(sd_bus_add_object_vtable(bus_, nullptr, s->path.c_str(), "org.freedesktop.login1.Session",
                                         kSessionVtable, s.get()),
                0);
    }
    ASSERT_GE(sd_bus_request_name(bus_, "org.freedesktop.login1", 0), 0);
    server_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 20000);
      }
    });
  }

  fs::path dir_;
  pid_t daemon_ = -1;
  std::optional<std::string> saved_address_;
  FakeLogind logind_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST_F(LogindSessionsTest, ActiveSessionOfSeat0IsTheConsoleSession) {
  add_session("3", "alice", "user", "active", true, 1609459200000000ULL);
  add_session("c1", "gdm", "greeter", "online", false, 0);
  logind_.active_id = "3";
  serve();

  SessionApi& api = system_sessions();
  EXPECT_EQ(api.active_console_session_id(), 3u);

  SessionQuery q = api.query_session(3);
  ASSERT_TRUE(q.ok()) << q.error;
  EXPECT_EQ(q.info.session_id, 3u);
  EXPECT_EQ(q.info.user_name, "alice");
  EXPECT_EQ(q.info.session_flags, SESSION_FLAGS_LOCKED);
  EXPECT_EQ(q.info.session_state, CONNECT_ACTIVE);
  EXPECT_EQ(q.info.logon_time, 132539328000000000LL);

  SessionQuery greeter = api.query_session(0x80000001u);
  ASSERT_TRUE(greeter.ok()) << greeter.error;
  EXPECT_EQ(greeter.info.user_name, "");
  EXPECT_EQ(greeter.info.session_state, CONNECT_CONNECTED);

  SessionQuery missing = api.query_session(42);
  EXPECT_FALSE(missing.ok());
  EXPECT_GT(missing.error, 0);
}

TEST_F(LogindSessionsTest, NoActiveSessionOrNoSeatMeansNoConsoleSession) {
  logind_.active_id = "";
  serve();
  EXPECT_EQ(system_sessions().active_console_session_id(), NO_CONSOLE_SESSION);
  logind_.has_seat = false;
  EXPECT_EQ(system_sessions().active_console_session_id(), NO_CONSOLE_SESSION);
}

TEST_F(LogindSessionsTest, MissingLogindIsAnUnreachableService) {
  // The bus runs, but nobody serves logind on it.
  EXPECT_THROW(system_sessions().active_console_session_id(), SessionApiError);
  EXPECT_FALSE(system_sessions().query_session(1).ok());
}

}  // namespace
}  // namespace talvenor::platform::sessions
