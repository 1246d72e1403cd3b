#include "platform/session_changes.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/logind_names.h"
#include "platform/sessions.h"

namespace talvenor::platform::session_changes {

namespace {

using namespace logind;

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

std::string bus_text(const sd_bus_error& e, int r) {
  if (e.message) return e.message;
  return std::strerror(r < 0 ? -r : r);
}

class LogindChanges final : public SessionChangeSource {
 public:
  LogindChanges() {
    int r = sd_bus_open_system(&bus_);
    if (r < 0) throw SessionChangesError("cannot reach the system bus: " + bus_text(SD_BUS_ERROR_NULL, r));
    try {
      add_match(kManagerPath, kManagerIface, "SessionNew", &LogindChanges::on_session_new);
      add_match(kManagerPath, kManagerIface, "SessionRemoved", &LogindChanges::on_session_removed);
      add_match(nullptr, kPropertiesIface, "PropertiesChanged", &LogindChanges::on_properties);
      learn_sessions();
      read_active();
    } catch (...) {
      sd_bus_flush_close_unref(bus_);  // drops the matches with it
      throw;
    }
  }
  ~LogindChanges() override { sd_bus_flush_close_unref(bus_); }

  void wait(std::chrono::microseconds timeout) override {
    const auto usec = timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count());
    int r = sd_bus_wait(bus_, usec);
    if (r < 0 && r != -EINTR) lost_ = -r;
  }

  std::vector<Change> process() override {
    if (lost_ == 0) {
      for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
          lost_ = -r;
          break;
        }
        if (r == 0) break;
      }
    }
    if (lost_ != 0) {
      throw SessionChangesError("lost the connection to logind: " + std::string(std::strerror(lost_)));
    }
    return std::exchange(pending_, {});
  }

 private:
  using Handler = void (LogindChanges::*)(sd_bus_message*);

  struct Match {
    LogindChanges* self;
    Handler handler;
  };

  static int trampoline(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* match = static_cast<Match*>(userdata);
    try {
      (match->self->*(match->handler))(m);
    } catch (...) {
      // A message we cannot read is dropped; nothing crosses sd-bus.
    }
    return 0;
  }

  void add_match(const char* path, const char* iface, const char* member, Handler h) {
    matches_.push_back(std::make_unique<Match>(Match{this, h}));
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_match_signal(bus_, nullptr, kLogind, path, iface, member, &LogindChanges::trampoline,
                                matches_.back().get());
    if (r < 0) throw SessionChangesError(std::string("cannot subscribe to ") + member + ": " + bus_text(e, r));
  }

  // Object paths of the sessions that exist now; later ones come with
  // SessionNew. A bus without logind on it is no subscription: its signals
  // would never come.
  void learn_sessions() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManagerIface, "ListSessions", &e, &reply, "");
    if (r < 0) {
      const std::string why = bus_text(e, r);
      sd_bus_error_free(&e);
      throw SessionChangesError("logind does not answer on the system bus: " + why);
    }
    if (sd_bus_message_enter_container(reply, 'a', "(susso)") >= 0) {
      const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
      std::uint32_t uid = 0;
      while (sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path) > 0) {
        if (id && path) paths_[path] = id;
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }

  void read_active() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(bus_, kLogind, kSeat0Path, kSeatIface, "ActiveSession", &e, &reply, "(so)") >= 0) {
      const char *id = nullptr, *path = nullptr;
      if (sd_bus_message_read(reply, "(so)", &id, &path) >= 0 && id) active_ = id;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }

  void push(std::uint32_t code, const std::string& id) {
    if (auto n = sessions::session_number(id)) pending_.push_back({code, *n});
  }

  void on_session_new(sd_bus_message* m) {
    const char *id = nullptr, *path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0 || !id || !path) return;
    paths_[path] = id;
    push(SESSION_LOGON, id);
  }

  void on_session_removed(sd_bus_message* m) {
    const char *id = nullptr, *path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0 || !id || !path) return;
    paths_.erase(path);
    push(SESSION_LOGOFF, id);
  }

  // The session id of a session object: learnt from the list or SessionNew,
  // else decoded from logind's path form.
  std::optional<std::string> session_of(const char* path) {
    if (!path) return std::nullopt;
    if (auto it = paths_.find(path); it != paths_.end()) return it->second;
    char* id = nullptr;
    if (sd_bus_path_decode(path, kSessionPathPrefix, &id) <= 0 || !id) return std::nullopt;
    std::string out = id;
    std::free(id);
    return out;
  }

  void on_properties(sd_bus_message* m) {
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return;
    const std::string interface = iface;
    const bool is_session = interface == kSessionIface;
    const bool is_seat0 = interface == kSeatIface && std::strcmp(sd_bus_message_get_path(m), kSeat0Path) == 0;
    if (!is_session && !is_seat0) return;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || !name) return;
      const char* contents = nullptr;
      char type = 0;
      if (sd_bus_message_peek_type(m, &type, &contents) < 0 || !contents) return;
      const std::string property = name;
      if (is_session && property == "LockedHint" && std::strcmp(contents, "b") == 0) {
        int locked = 0;
        if (sd_bus_message_read(m, "v", "b", &locked) < 0) return;
        if (auto id = session_of(sd_bus_message_get_path(m))) push(locked ? SESSION_LOCK : SESSION_UNLOCK, *id);
      } else if (is_seat0 && property == "ActiveSession" && std::strcmp(contents, "(so)") == 0) {
        const char *id = nullptr, *path = nullptr;
        if (sd_bus_message_read(m, "v", "(so)", &id, &path) < 0) return;
        std::string now = id ? id : "";
        if (now != active_) {
          if (!active_.empty()) push(CONSOLE_DISCONNECT, active_);
          if (!now.empty()) push(CONSOLE_CONNECT, now);
          active_ = now;
        }
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return;
      }
      if (sd_bus_message_exit_container(m) < 0) return;
    }
  }

  sd_bus* bus_ = nullptr;
  std::vector<std::unique_ptr<Match>> matches_;
  std::map<std::string, std::string> paths_;  // session object path -> id
  std::string active_;                         // seat0's active session id
  std::vector<Change> pending_;
  int lost_ = 0;
};

}  // namespace

std::unique_ptr<SessionChangeSource> subscribe() { return std::make_unique<LogindChanges>(); }

std::chrono::milliseconds retry_delay(int failures) {
  auto d = RETRY_FIRST;
  for (int i = 1; i < failures && d < RETRY_MAX; ++i) d *= 2;
  return std::min(d, RETRY_MAX);
}

std::unique_ptr<SessionChangeSource> subscribe_when_available(const WaitForBus& how) {
  for (int failures = 0;;) {
    try {
      auto source = how.subscribe ? how.subscribe() : subscribe();
      if (failures > 0 && how.available) how.available(failures);
      return source;
    } catch (const SessionChangesError& e) {
      if (++failures == 1 && how.unavailable) how.unavailable(e);
    }
    if (how.wait(retry_delay(failures))) return nullptr;
  }
}

}  // namespace talvenor::platform::session_changes
