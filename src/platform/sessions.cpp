/*
 * Answers session queries by asking logind over D-Bus and turning its text names, states and
 * timestamps into Windows-style numbers. The pure helpers do the conversion; LogindSessions does
 * the talking, with a Call for the connection and error slot and a Message for each reply. A
 * lookup goes in two steps, first from a name to an object path, then from that path to
 * properties. Bus functions report negative codes, which Call::err() or a negation turns into the
 * positive codes that callers see.
 */
#include "platform/sessions.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/logind_names.h"

namespace talvenor::platform::sessions {

// ---- Pure helpers ------------------------------------------------------------

namespace {
// The top bit marks a "cN" name. Plain numbers must stay below it, or "N" and "cN" could give the
// same identifier.
constexpr std::uint32_t kNoAuditBit = 0x80000000u;

// Accepts one spelling per number, so that logind_session_id() gives back the same text: "0" and
// "12" pass, "012" does not. The end check refuses trailing characters such as "3x", and
// 2147483648 is refused because it would set kNoAuditBit.
std::optional<std::uint32_t> parse_small(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v >= kNoAuditBit) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint32_t> session_number(std::string_view logind_id) {
  // A bare "c" leaves an empty rest, which parse_small() refuses.
  if (!logind_id.empty() && logind_id[0] == 'c') {
    std::optional<std::uint32_t> n = parse_small(logind_id.substr(1));
    if (!n) return std::nullopt;
    return kNoAuditBit | *n;
  }
  return parse_small(logind_id);
}

std::string logind_session_id(std::uint32_t session_id) {
  if (session_id & kNoAuditBit) return "c" + std::to_string(session_id & ~kNoAuditBit);
  return std::to_string(session_id);
}

// The match is exact; any other text, an empty one included, becomes CONNECT_UNKNOWN.
std::int32_t connect_state_from_logind(std::string_view state) {
  if (state == "active") return CONNECT_ACTIVE;
  if (state == "online") return CONNECT_CONNECTED;
  if (state == "closing") return CONNECT_DISCONNECTED;
  return CONNECT_UNKNOWN;
}

std::int64_t filetime_from_unix_usec(std::uint64_t usec) {
  // The largest input whose ticks still fit in 64 signed bits once the epoch offset is added.
  // Testing against it first keeps the sum below from overflowing. One microsecond is ten ticks,
  // so 1000000 gives 116444736010000000.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>((std::numeric_limits<std::int64_t>::max() - FILETIME_UNIX_EPOCH) / 10);
  if (usec == 0 || usec > kMax) return 0;
  return FILETIME_UNIX_EPOCH + static_cast<std::int64_t>(usec) * 10;
}

SessionInfo session_info_from_logind(std::uint32_t session_id, const LogindSessionProperties& props) {
  SessionInfo info;
  info.session_id = session_id;
  info.session_state = connect_state_from_logind(props.state);
  // An absent hint leaves the default in place, which keeps "not known" apart from "unlocked".
  if (props.locked_hint) {
    info.session_flags = *props.locked_hint ? SESSION_FLAGS_LOCKED : SESSION_FLAGS_UNLOCKED;
  }
  // "user" (and its early/incomplete forms in newer logind); greeter and
  // lock-screen sessions run under a system account: nobody is signed in.
  if (props.session_class.rfind("user", 0) == 0) info.user_name = props.name;
  info.logon_time = filetime_from_unix_usec(props.timestamp_usec);
  return info;
}

// ---- logind over sd-bus ----------------------------------------------------------

namespace {

using namespace logind;

// One bus connection and one error slot, released on every path.
struct Call {
  sd_bus* bus = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The system bus, each call on it bounded by LOGIND_CALL_TIMEOUT_USEC rather than
  // sd-bus's 25 s: a logind that does not answer holds its caller no longer.
  int open() {
    const int r = sd_bus_open_system(&bus);
    if (r < 0) return r;
    // If this fails the bus is already open; callers may simply return, since the destructor
    // closes it.
    return sd_bus_set_method_call_timeout(bus, LOGIND_CALL_TIMEOUT_USEC);
  }
  // Messages declared after the Call are destroyed before it, so replies are released while the
  // connection still exists.
  ~Call() {
    sd_bus_error_free(&error);
    if (bus) sd_bus_flush_close_unref(bus);
  }
  // Clears the error slot for the next call.
  void reset_error() {
    // A leftover error would make err() report an old cause for a later failure.
    sd_bus_error_free(&error);
    error = SD_BUS_ERROR_NULL;
  }
  // errno of the last failure: from the bus error when it names one.
  int err(int r) const {
    // The result is never 0, because callers store it where 0 means success. With no named error,
    // r = -5 gives 5, and a non-negative r gives EIO.
    int e = sd_bus_error_is_set(&error) ? sd_bus_error_get_errno(&error) : 0;
    if (e <= 0) e = r < 0 ? -r : EIO;
    return e;
  }
};

// Owns one message. Strings read from it point into its memory, so they must be copied before it
// goes out of scope.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

std::string errno_text(int e) { return std::strerror(e); }

// Object path of a method that returns one ("GetSeat", "GetSession").
int get_object(Call& c, const char* method, const std::string& name, std::string& path) {
  // Returns 0 or a negative sd-bus code. When the call itself fails, the named error is left in
  // c.error for the caller to inspect.
  Message reply;
  int r = sd_bus_call_method(c.bus, kLogind, kManagerPath, kManagerIface, method, &c.error, &reply.m, "s",
                             name.c_str());
  if (r < 0) return r;
  const char* p = nullptr;
  r = sd_bus_message_read(reply.m, "o", &p);
  if (r < 0) return r;
  path = p ? p : "";
  return 0;
}

int get_string(Call& c, const std::string& path, const char* member, std::string& out) {
  char* s = nullptr;
  int r = sd_bus_get_property_string(c.bus, kLogind, path.c_str(), kSessionIface, member, &c.error, &s);
  if (r < 0) return r;
  out = s ? s : "";
  // sd-bus allocates this string for the caller, unlike strings read from a message.
  std::free(s);
  return 0;
}

// Keeps no state between calls. The console query throws on failure, while the others put a
// positive error code in their result.
class LogindSessions final : public SessionApi {
 public:
  std::uint32_t active_console_session_id() override {
    Call c;
    int r = c.open();
    if (r < 0) throw SessionApiError("cannot reach the system bus: " + errno_text(-r));
    std::string seat;
    r = get_object(c, "GetSeat", "seat0", seat);
    if (r < 0) {
      // A machine without a local seat has no console session.
      if (sd_bus_error_has_name(&c.error, "org.freedesktop.login1.NoSuchSeat")) return NO_CONSOLE_SESSION;
      throw SessionApiError("cannot ask logind for seat0: " +
                            std::string(c.error.message ? c.error.message : errno_text(c.err(r))));
    }
    c.reset_error();
    Message reply;
    r = sd_bus_get_property(c.bus, kLogind, seat.c_str(), kSeatIface, "ActiveSession", &c.error, &reply.m, "(so)");
    if (r < 0) {
      throw SessionApiError("cannot read the active session of seat0: " +
                            std::string(c.error.message ? c.error.message : errno_text(c.err(r))));
    }
    const char* id = nullptr;
    const char* object = nullptr;
    r = sd_bus_message_read(reply.m, "(so)", &id, &object);
    if (r < 0) throw SessionApiError("malformed ActiveSession of seat0: " + errno_text(-r));
    // An empty id means that seat0 exists but has no active session.
    if (id == nullptr || *id == '\0') return NO_CONSOLE_SESSION;
    std::optional<std::uint32_t> n = session_number(id);
    // A session that is present but has no number is an error, so it cannot be mistaken for an
    // empty console.
    if (!n) throw SessionApiError("session " + std::string(id) + " has no numeric identifier");
    return *n;
  }

  // Name, Class and State are required, and a failure on one of them ends the query. LockedHint
  // and Timestamp are optional and keep their defaults when they cannot be read. The info is
  // filled in only at the end, so a failed query carries no partial record.
  SessionQuery query_session(std::uint32_t session_id) override {
    SessionQuery q;
    Call c;
    int r = c.open();
    if (r < 0) {
      q.error = -r;
      return q;
    }
    std::string path;
    r = get_object(c, "GetSession", logind_session_id(session_id), path);
    if (r < 0) {
      q.error = c.err(r);
      return q;
    }
    LogindSessionProperties props;
    for (auto [member, out] : {std::pair{"Name", &props.name}, std::pair{"Class", &props.session_class},
                               std::pair{"State", &props.state}}) {
      c.reset_error();
      if ((r = get_string(c, path, member, *out)) < 0) {
        q.error = c.err(r);
        return q;
      }
    }
    c.reset_error();
    // sd-bus stores a D-Bus boolean as an int; a C++ bool here would be too small for the write.
    int locked = 0;
    if (sd_bus_get_property_trivial(c.bus, kLogind, path.c_str(), kSessionIface, "LockedHint", &c.error, 'b',
                                    &locked) >= 0) {
      props.locked_hint = locked != 0;  // older logind lacks it: lock state unknown
    }
    c.reset_error();
    std::uint64_t ts = 0;
    if (sd_bus_get_property_trivial(c.bus, kLogind, path.c_str(), kSessionIface, "Timestamp", &c.error, 't', &ts) >=
        0) {
      props.timestamp_usec = ts;
    }
    q.info = session_info_from_logind(session_id, props);
    return q;
  }

  int lock_session(std::uint32_t session_id) override {
    Call c;
    int r = c.open();
    if (r < 0) return -r;
    Message call;
    // The message is built by hand because sd_bus_call() takes a timeout for this one call.
    r = sd_bus_message_new_method_call(c.bus, &call.m, kLogind, kManagerPath, kManagerIface, "LockSession");
    if (r < 0) return -r;
    r = sd_bus_message_append(call.m, "s", logind_session_id(session_id).c_str());
    if (r < 0) return -r;
    Message reply;
    r = sd_bus_call(c.bus, call.m, LOCK_SESSION_TIMEOUT_USEC, &c.error, &reply.m);
    return r < 0 ? c.err(r) : 0;
  }

  SessionListing list_sessions() override {
    SessionListing out;
    Call c;
    int r = c.open();
    if (r < 0) {
      out.error = -r;
      return out;
    }
    // Runs parallel to out.sessions: paths[i] is the object of out.sessions[i], so both must grow
    // together.
    std::vector<std::string> paths;
    {
      Message reply;
      r = sd_bus_call_method(c.bus, kLogind, kManagerPath, kManagerIface, "ListSessions", &c.error, &reply.m, "");
      if (r < 0) {
        out.error = c.err(r);
        return out;
      }
      if ((r = sd_bus_message_enter_container(reply.m, 'a', "(susso)")) < 0) {
        out.error = -r;
        return out;
      }
      for (;;) {
        const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
        std::uint32_t uid = 0;
        // Gives a positive value for a row, 0 at the end of the array and a negative code on
        // failure. After a failure the rows already read stay in the listing, but ok() is false.
        r = sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path);
        if (r < 0) {
          out.error = -r;
          return out;
        }
        if (r == 0) break;
        LogindSessionRecord rec;
        rec.id = id ? id : "";
        rec.uid = uid;
        rec.user = user ? user : "";
        rec.seat = seat ? seat : "";
        out.sessions.push_back(std::move(rec));
        paths.emplace_back(path ? path : "");
      }
    }
    // A failure here, for example for a session that ended after being listed, is recorded in that
    // session's own error and does not fail the listing.
    for (std::size_t i = 0; i < out.sessions.size(); ++i) read_properties(c, paths[i], out.sessions[i]);
    return out;
  }

 private:
  // All Session properties in one GetAll; a member of another type than
  // logind's keeps its default.
  static void read_properties(Call& c, const std::string& path, LogindSessionRecord& rec) {
    c.reset_error();
    Message reply;
    int r = sd_bus_call_method(c.bus, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                               &c.error, &reply.m, "s", kSessionIface);
    if (r < 0) {
      rec.error = c.err(r);
      return;
    }
    sd_bus_message* m = reply.m;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) {
      rec.error = -r;
      return;
    }
    // Each entry is a name and a variant. The loop ends with r at 0 after the last entry, or
    // negative on a broken one, which is picked up after the loop. Values read before a failure
    // are kept beside the error.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || name == nullptr) {
        rec.error = EBADMSG;
        return;
      }
      const std::string n = name;
      const char* contents = nullptr;
      char type = 0;
      // Looks at the variant's content type without consuming it, so the branches below read a
      // value only when its type matches.
      if (sd_bus_message_peek_type(m, &type, &contents) < 0 || contents == nullptr) {
        rec.error = EBADMSG;
        return;
      }
      const std::string sig = contents;
      bool taken = false;
      // Leaves `taken` false on a type mismatch or a failed read, which sends the value to the
      // skip below.
      auto read_string = [&](std::string& into) {
        if (sig != "s") return;
        const char* v = nullptr;
        if (sd_bus_message_read(m, "v", "s", &v) >= 0) {
          into = v ? v : "";
          taken = true;
        }
      };
      if (n == "Class") read_string(rec.session_class);
      else if (n == "Type") read_string(rec.type);
      else if (n == "Service") read_string(rec.service);
      else if (n == "State") read_string(rec.state);
      else if (n == "Remote" && sig == "b") {
        int v = 0;
        if (sd_bus_message_read(m, "v", "b", &v) >= 0) {
          rec.remote = v != 0;
          taken = true;
        }
      } else if (n == "LockedHint" && sig == "b") {
        int v = 0;
        if (sd_bus_message_read(m, "v", "b", &v) >= 0) {
          rec.locked_hint = v != 0;
          taken = true;
        }
      } else if (n == "Timestamp" && sig == "t") {
        std::uint64_t v = 0;
        if (sd_bus_message_read(m, "v", "t", &v) >= 0) {
          rec.timestamp_usec = v;
          taken = true;
        }
      }
      // An unused value must still be consumed, because sd-bus refuses to leave a container that
      // has unread elements.
      if (!taken && sd_bus_message_skip(m, "v") < 0) {
        rec.error = EBADMSG;
        return;
      }
      if (sd_bus_message_exit_container(m) < 0) {
        rec.error = EBADMSG;
        return;
      }
    }
    if (r < 0) rec.error = -r;
  }
};

}  // namespace

// A default for implementations that supply only the two pure virtual queries. LogindSessions
// overrides this and list_sessions(), but not disconnect_session().
int SessionApi::lock_session(std::uint32_t) { return ENOSYS; }

DisconnectResult SessionApi::disconnect_session(std::uint32_t, bool) { return {false, DISCONNECT_NOT_SUPPORTED}; }

SessionListing SessionApi::list_sessions() {
  SessionListing out;
  out.error = ENOSYS;
  return out;
}

SessionApi& system_sessions() {
  // Never deleted, so code running in static destructors at exit can still use it. The language
  // makes the first initialization thread-safe.
  static auto* api = new LogindSessions();  // stateless; lives until the process ends
  return *api;
}

}  // namespace talvenor::platform::sessions
