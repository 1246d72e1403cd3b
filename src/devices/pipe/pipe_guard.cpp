/*
 * Keeps watch over who serves the agent's pipe names. A FirstInstance goes with one pipe: flags()
 * gives the flag to create the next instance with, and after a failed creation the caller passes
 * the error and those same flags to failed(). That looks up the serving process and either finds
 * this process itself, in which case the next creation goes without the flag, or reports the other
 * one. Reports are logged, limited in time per pipe, pid and image, and handed to a process-wide
 * reporter. Lookups that fail give null fields instead of exceptions.
 */
#include "devices/pipe/pipe_guard.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "core/logging.h"
#include "machine/computer_info.h"
#include "platform/pipe.h"
#include "platform/processes.h"

namespace talvenor::devices::pipe_guard {

namespace pp = platform::pipe;
using namespace std::chrono_literals;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(LOGGER);
  return logger;
}

// Atomic, so the reporter can be replaced while another thread is reporting. That thread holds its
// own shared_ptr, which keeps the old function alive until its call ends.
std::atomic<std::shared_ptr<const Reporter>> g_reporter;

// (pipe, pid, image) -> monotonic time of the last report that passed.
using Key = std::tuple<std::string, std::string, std::string>;
std::mutex g_reported_mu;  // guards g_reported
// Callers must hold g_reported_mu for as long as they use the returned map.
std::map<Key, core::Clock::MonoTime>& reported() {
  static auto* m = new std::map<Key, core::Clock::MonoTime>;  // lives to process end
  return *m;
}

// A key part that keeps null apart from every text.
std::string key_part(const Json& v) { return v.is_null() ? std::string("\x00", 1) : v.dump(); }

// "?" for null, empty or zero; the value's text otherwise.
std::string shown(const Json& v) {
  if (v.is_null()) return "?";
  if (v.is_string()) return v.get<std::string>().empty() ? "?" : v.get<std::string>();
  // A pid of 0 can get here, since identify_pipe_server() stores the pid before it checks that it
  // is positive.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return "?";
  return v.dump();
}

std::string computer_name(const Environment& env) {
  if (env.computer_name) return env.computer_name();
  const Json names = machine::get_computer_names();
  const auto it = names.find("netbios");
  return it != names.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The effective uid in <proc>/<pid>/status; none when it cannot be read.
std::optional<uid_t> effective_uid(int pid, const std::filesystem::path& proc) {
  std::ifstream in(proc / std::to_string(pid) / "status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The line reads like "Uid: 1000 0 1000 0", with the real uid first and the effective one
    // second. Cutting off four characters removes the label, and the stream skips the white space.
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> user_name(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown uid gives a result of 0 with found left null, so both are checked. The name lies
  // inside buf and is copied into a string before the buffer goes away.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_name) {
    return std::nullopt;
  }
  return std::string(pw.pw_name);
}

}  // namespace

void set_reporter(Reporter fn) {
  // An empty function is stored as a null pointer, so the reporting side needs only one test.
  g_reporter.store(fn ? std::make_shared<const Reporter>(std::move(fn)) : nullptr);
}

// Uid 1000 with the user bob on the computer PC gives "PC\bob (S-1-22-1-1000)". Without a user
// entry the S-1-22-1-1000 part stands alone, and uid 0 is given the fixed system account without
// any lookup.
Json _account_of(int pid, const Environment& env) {
  try {
    const std::optional<uid_t> uid = effective_uid(pid, env.proc);
    if (!uid) return nullptr;
    if (*uid == 0) return std::string(SYSTEM_ACCOUNT);
    const std::string sid = "S-1-22-1-" + std::to_string(*uid);
    const std::optional<std::string> user = user_name(*uid);
    if (!user) return sid;
    return computer_name(env) + "\\" + *user + " (" + sid + ")";
  } catch (...) {
    return nullptr;  // unreadable credentials leave the account unknown
  }
}

// The result has all three keys from the start, so callers may index them without a check. It
// lives outside the try block: what was found before an exception is kept.
Json identify_pipe_server(const std::string& pipe_name, const Environment& env) {
  Json info = {{"pid", nullptr}, {"image", nullptr}, {"account", nullptr}};
  try {
    const std::filesystem::path path = pp::socket_path(pipe_name);
    pp::ServerIdentity who = pp::server_identity(path);
    // A busy server gets one more chance after a second, during which the caller is blocked. If it
    // is still busy, all fields stay null.
    if (who.status == pp::ServerIdentity::Status::Busy) {
      core::Sleeper& sleeper = env.sleeper ? *env.sleeper : core::system_sleeper();
      sleeper.sleep_for(1000ms);
      who = pp::server_identity(path);
    }
    if (who.status != pp::ServerIdentity::Status::Found) return info;
    info["pid"] = static_cast<std::int64_t>(who.peer.pid);
    if (who.peer.pid <= 0) return info;
    if (const auto image = platform::image_path(who.peer.pid, env.proc)) info["image"] = *image;
    info["account"] = _account_of(who.peer.pid, env);
  } catch (...) {
    // Identification finds what it can; a failure leaves fields null.
  }
  return info;
}

// Fields that are absent, or an info that is no object, become null in the record. The message
// shows them as "?", for example "pid 4242, image ?, account ?".
Json squatted_record(const std::string& pipe_name, const std::string& label, const Json& info) {
  const auto field = [&info](const char* k) {
    const auto it = info.is_object() ? info.find(k) : info.end();
    return info.is_object() && it != info.end() ? *it : Json(nullptr);
  };
  Json r = Json::object();
  r["change"] = "PIPE_SQUATTED";
  r["pipe"] = pipe_name;
  r["pipe_role"] = label;
  r["server_pid"] = field("pid");
  r["server_image"] = field("image");
  r["server_account"] = field("account");
  r["message"] = "Another process holds the agent's " + label + " pipe " + pipe_name + ": pid " +
                 shown(field("pid")) + ", image " + shown(field("image")) + ", account " + shown(field("account")) +
                 ". The agent cannot serve it; whatever talks to that pipe talks to this process.";
  return r;
}

// Returns true when the report passed the time limit, whether or not a reporter is set or takes
// it. The log line is written on each call, also for reports that are then held back.
bool report_squatter(const std::string& pipe_name, const std::string& label, const Json& info,
                     const core::Clock& clock) {
  const Json record = squatted_record(pipe_name, label, info);
  log().error("pipe_squatted pipe=%s pid=%s image=%s account=%s", pipe_name, record["server_pid"],
              record["server_image"], record["server_account"]);
  const Key key{pipe_name, key_part(record["server_pid"]), key_part(record["server_image"])};
  const auto now = clock.monotonic();
  {
    std::lock_guard lock(g_reported_mu);
    auto& table = reported();
    const auto it = table.find(key);
    if (it != table.end() && now - it->second < std::chrono::seconds(REPORT_EVERY_SEC)) return false;
    // Only a report that passes sets the time, so repeated calls within the interval do not extend
    // it.
    table[key] = now;
  }
  // Called after the lock is released, so a slow reporter holds up no other thread, and one that
  // reports again cannot block on the mutex.
  if (const std::shared_ptr<const Reporter> reporter = g_reporter.load()) {
    try {
      (*reporter)(record);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "pipe_squatted: report not delivered");
    }
  }
  return true;
}

// A null clock means the system clock. A clock that is passed in is kept by pointer and must
// outlive this object.
FirstInstance::FirstInstance(std::string pipe_name, std::string label, std::function<int()> own_instances,
                             const core::Clock* clock, Environment env)
    : pipe_name_(std::move(pipe_name)),
      label_(std::move(label)),
      own_instances_(std::move(own_instances)),
      clock_(clock ? clock : &core::system_clock()),
      env_(std::move(env)) {}

// With the flag, creation fails if the pipe already exists, which is how another holder is
// noticed. It is asked for only while this process has no instance, as its own would make the
// creation fail too.
int FirstInstance::flags() {
  if (skip_first_once_) {
    skip_first_once_ = false;
    return 0;
  }
  int count = 0;
  try {
    if (own_instances_) count = own_instances_();
  } catch (...) {
    count = 0;  // a counter that fails counts as none
  }
  return count == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
}

// True means the pipe is held by someone else, even if the report itself was held back. Errors
// other than access denied, and creations without the flag, say nothing about a holder and give
// false.
bool FirstInstance::failed(int err, int flags) {
  if ((flags & FILE_FLAG_FIRST_PIPE_INSTANCE) == 0 || err != ERROR_ACCESS_DENIED) return false;
  const Json info = identify_pipe_server(pipe_name_, env_);
  if (info["pid"].is_number_integer() && info["pid"].get<std::int64_t>() == static_cast<std::int64_t>(::getpid())) {
    // The holder is this process, although the counter gave none. The next flags() call leaves the
    // flag out once, so that creation can join the existing instance.
    skip_first_once_ = true;
    return false;
  }
  // A server that could not be identified has a null pid and also ends up here, reported with
  // unknown fields.
  report_squatter(pipe_name_, label_, info, *clock_);
  return true;
}

}  // namespace talvenor::devices::pipe_guard
