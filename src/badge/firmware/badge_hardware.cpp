#include "badge/firmware/badge_hardware.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/bridge_update.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"
#include "core/spawn_signals.h"
#include "core/stacktrace.h"
#include "devices/protocol/factory_commands.h"
#include "platform/hid.h"
#include "update/release_catalog.h"

extern char** environ;

namespace talvenor::badge {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(HARDWARE_LOGGER); }

std::string text_form(const json& v) {
  return v.is_string() ? v.get<std::string>() : core::pytext::dumps(nlohmann::ordered_json::parse(v.dump()));
}

// A serial-port answer read as the layer reads it: the first record's
// DeviceID, a single record's DeviceID, else the answer's text form. None
// for nothing, an empty list, or a first record without DeviceID.
std::optional<std::string> port_of(const json& ports) {
  if (ports.is_null() || (ports.is_array() && ports.empty())) return std::nullopt;
  const json& first = ports.is_array() ? ports.front() : ports;
  if (first.is_object()) {
    auto it = first.find("DeviceID");
    if (it == first.end()) {
      if (ports.is_array()) return std::nullopt;
      return text_form(ports);
    }
    return text_form(*it);
  }
  if (ports.is_array()) return std::nullopt;
  return text_form(ports);
}

bool ports_present(const json& ports) {
  if (ports.is_null()) return false;
  if (ports.is_array() || ports.is_object() || ports.is_string()) return !ports.empty();
  return true;
}

bool contains(const std::string& item, std::string_view part) { return item.find(part) != std::string::npos; }

// The badge vendor-command device as a handle.
class CofferonBadge final : public BadgeDevice {
 public:
  explicit CofferonBadge(std::unique_ptr<devices::CofferonDevice> device) : device_(std::move(device)) {}
  void enter_bootloader() override { device_->enter_bootloader(); }
  bool offers_connection_info() const override { return true; }
  nlohmann::ordered_json get_connection_info() override {
    devices::ConnectionInfo c = device_->get_connection_info();
    nlohmann::ordered_json out;
    out["device_id"] = c.device_id ? json(*c.device_id) : json(nullptr);
    out["device_path"] = c.device_path;
    out["is_direct_usb"] = c.is_direct_usb ? json(*c.is_direct_usb) : json(nullptr);
    out["connection_type"] = std::string(devices::connection_type_value(c.connection_type));
    if (c.error) out["error"] = *c.error;
    return out;
  }

 private:
  std::unique_ptr<devices::CofferonDevice> device_;
};

std::vector<DeviceHandle> cofferon_badges() {
  std::vector<DeviceHandle> out;
  auto listing = devices::CofferonDevice::list_devices();
  while (auto dev = listing.next()) out.push_back(std::make_shared<CofferonBadge>(std::move(dev)));
  return out;
}

class RealEntry final : public FirmwareEntry {
 public:
  explicit RealEntry(FirmwareInfo info) : info_(std::move(info)) {}
  std::string filepath_local(const std::string& root, const std::string& cache) const override {
    return info_.filepath_local(root, cache);
  }
  std::string nrf_util_path_local(const std::string& root, const std::string& cache) const override {
    return info_.nrf_util_path_local(root, cache);
  }
  std::string str() const override { return info_.str(); }
  void recheck(const std::string& package, int package_fd, const std::string& tool, int tool_fd) const override {
    auto want = [](const json& d) { return d.is_string() ? core::pytext::lower(d.get<std::string>()) : std::string(); };
    struct stat st {};
    if (::fstat(package_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        update::sha256_of_fd(package_fd) != want(info_.sha256_digest))
      throw std::runtime_error("the package " + package + " changed after it was verified");
    if (::fstat(tool_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        update::sha256_of_fd(tool_fd) != want(info_.nrf_util_sha256_digest))
      throw std::runtime_error("the flashing tool " + tool + " changed after it was verified");
    // Verified just now: only now may it run, and only for its owner.
    if (::fchmod(tool_fd, 0700) != 0) throw std::runtime_error("cannot make the flashing tool executable: " + tool);
  }

 private:
  FirmwareInfo info_;
};

class RealDatabase final : public HardwareDatabase {
 public:
  explicit RealDatabase(FirmwareDatabase db) : db_(std::move(db)) {}
  std::string remote_root_endpoint() const override { return db_.remote_root_endpoint.value_or(""); }
  std::size_t firmware_count() const override { return db_.firmware_list.size(); }
  std::shared_ptr<const FirmwareEntry> search_best_firmware(const FirmwareSearch& search) const override {
    auto best = db_.search_best_firmware(search);
    if (!best) return nullptr;
    return std::make_shared<RealEntry>(std::move(*best));
  }

 private:
  FirmwareDatabase db_;
};

// The cache folder keeps its place but must be ours alone to change: a
// folder that is a link, owned by another user or writable by others is
// refused. A missing one is made private.
void require_private_cache(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::runtime_error("cannot inspect the firmware cache " + dir + ": " + std::strerror(errno));
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error("cannot create the firmware cache " + dir);
  }
  if (S_ISLNK(st.st_mode)) throw std::runtime_error("the firmware cache " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the firmware cache " + dir + " is not a folder");
  if (st.st_uid != ::geteuid()) throw std::runtime_error("the firmware cache " + dir + " belongs to another user");
  // As its parents are held, and stricter: no sticky bit excuses it, as the
  // package and the tool are put in it.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw std::runtime_error("the firmware cache " + dir + " is writable by others");
}

// Every folder above the cache must be changeable only by us or root (a
// sticky folder such as /tmp passes: others cannot move what is ours in it),
// or another user could put a folder of their own in the cache's place
// between the check and the run. Taken on the real path, links resolved.
void require_private_chain(const std::string& dir) {
  const fs::path real = fs::canonical(fs::absolute(dir));
  for (fs::path p = real.parent_path();; p = p.parent_path()) {
    struct stat st {};
    const std::string under = "the firmware cache " + dir + " lies under " + p.string();
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error(under + ", which cannot be inspected: " + std::strerror(errno));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) throw std::runtime_error(under + ", which belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
      throw std::runtime_error(under + ", which others can write");
    if (p == p.parent_path()) break;
  }
}

std::string argv_text(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", " : "") + core::pytext::repr_str(argv[i]);
  return out + "]";
}

}  // namespace

nlohmann::ordered_json BadgeDevice::get_connection_info() {
  throw std::logic_error("this device offers no connection information");
}

bool is_expected_disconnect(const std::exception& error) {
  if (auto os = dynamic_cast<const platform::OsError*>(&error); os && os->device_gone()) return true;
  std::string text = error.what();
  if (contains(text, "WinError 1167")) return true;
  return contains(core::pytext::lower(text), "device is not connected");
}

std::optional<std::int64_t> progress_of(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (std::size_t at = line.find(']'); at != std::string_view::npos; at = line.find(']', at + 1)) {
    std::size_t i = at + 1;
    while (i < line.size() && space(line[i])) ++i;
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits || i >= line.size() || line[i] != '%') continue;
    std::int64_t v = 0;
    bool fits = true;
    for (std::size_t k = digits; k < i; ++k) {
      int d = line[k] - '0';
      if (v > (INT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    // The first match decides, as a pattern search does; too large a
    // number is a conversion error and is ignored.
    if (!fits) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

DatabaseHandle wrap_database(FirmwareDatabase db) { return std::make_shared<RealDatabase>(std::move(db)); }

// ---------------------------------------------------------------- tool runs

int run_tool_streaming_stderr(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
                              double allowance_sec, int exec_fd, int pass_fd) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  // The open file itself, through the child's own descriptor table.
  const std::string program = exec_fd >= 0 ? "/proc/self/fd/" + std::to_string(exec_fd) : argv[0];
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A descriptor given to itself loses its close-on-exec flag in the child
  // only: an interpreter started by the kernel for a script opens it again.
  if (exec_fd >= 0) posix_spawn_file_actions_adddup2(&fa, exec_fd, exec_fd);
  if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pass_fd, pass_fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The tool needs none of the secrets the agent reads from its environment.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : core::inherited_environment()) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  core::set_child_signals_default(&attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    ::close(wake[0]);
    ::close(wake[1]);
    throw std::runtime_error("[Errno " + std::to_string(rc) + "] " + std::strerror(rc) + ": " +
                             core::pytext::repr_str(argv[0]));
  }

  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  std::thread reader([&, fd = err_pipe[0], wake_fd = wake[0]] {
    std::string pending;
    bool last_cr = false;
    try {
      std::vector<char> buf(64 * 1024);
      while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents) break;  // the allowance ran out
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* p = buf.data();
        const char* end = p + n;
        // Lines end at CR, LF or CR LF, as a text stream reads them.
        if (last_cr && p < end && *p == '\n') ++p;
        last_cr = false;
        const char* next_cr = nullptr;  // the next CR at or after p, or end
        while (p < end) {
          if (next_cr == nullptr || next_cr < p) {
            next_cr = static_cast<const char*>(std::memchr(p, '\r', end - p));
            if (next_cr == nullptr) next_cr = end;
          }
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', next_cr - p));
          const char* stop = nl ? nl : next_cr;
          pending.append(p, stop);
          if (stop == end) break;
          on_line(pending);
          pending.clear();
          p = stop + 1;
          if (*stop == '\r') {
            if (p < end && *p == '\n') ++p;
            else if (p == end) last_cr = true;
          }
        }
      }
      if (!pending.empty()) on_line(pending);
    } catch (...) {
      // A failing callback ends the reader; the attempt goes on.
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::duration<double>(allowance_sec), [&] { return done; })) {
      char one = 1;
      (void)!::write(wake[1], &one, 1);
    }
  }
  reader.join();
  ::close(err_pipe[0]);
  ::close(wake[0]);
  ::close(wake[1]);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// ---------------------------------------------------------------- real layer

RealBadgeHardware::RealBadgeHardware(RealBadgeHardwareOptions options) : options_(std::move(options)) {
  try {
    if (!options_.module) throw std::runtime_error("No module named 'talvenor_durer.badge_update.badge_update'");
    const BadgeUpdateModule& m = *options_.module;
    if (!m.do_update) throw std::runtime_error("cannot import name 'do_update' from the badge update module");
    if (!m.get_info) throw std::runtime_error("cannot import name 'get_info' from the badge update module");
    if (!m.dfu_serial_port_available)
      throw std::runtime_error("cannot import name 'dfu_serial_port_available' from the badge update module");
    if (!options_.list_badges) options_.list_badges = cofferon_badges;
    import_success_ = true;
  } catch (const std::exception& e) {
    error_with_trace("Error importing badge_update functionality: " + std::string(e.what()));
    import_success_ = false;
  }
}

void RealBadgeHardware::error_with_trace(const std::string& line) {
  log().error("%s", line);
  write_trace(line);
}

void RealBadgeHardware::write_trace(const std::string& line) {
  std::string trace = "Traceback (most recent call last):\n" + core::capture_stack_text(1) + line + "\n";
  if (options_.write_trace) {
    options_.write_trace(trace);
  } else {
    std::fputs(trace.c_str(), stderr);
    std::fflush(stderr);
  }
}

void RealBadgeHardware::pause(double seconds) {
  auto d = std::chrono::duration<double>(seconds);
  if (options_.sleeper) options_.sleeper->sleep_for(d);
  else core::system_sleeper().sleep_for(d);
}

std::vector<DeviceHandle> RealBadgeHardware::list_devices() {
  if (!import_success_) return {};
  try {
    // COM set-up has no meaning here.
    auto devices = options_.list_badges();
    log().info("Found %s devices", std::to_string(devices.size()));
    return devices;
  } catch (const std::exception& e) {
    error_with_trace("Error listing devices: " + std::string(e.what()));
    return {};
  }
}

DeviceInfo RealBadgeHardware::get_device_info(const DeviceHandle& device) {
  if (!import_success_) return DeviceInfo::object();
  try {
    auto info = options_.module->get_info(device);
    DeviceInfo out = info && info->is_object() ? *info : DeviceInfo::object();
    log().info("Device info: %s", core::pytext::dumps(out));
    return out;
  } catch (const std::exception& e) {
    error_with_trace("Error getting device info: " + std::string(e.what()));
    return DeviceInfo::object();
  }
}

bool RealBadgeHardware::enter_bootloader(const DeviceHandle& device) {
  if (!import_success_) return false;
  try {
    if (!device) throw std::runtime_error("'NoneType' object has no attribute 'enter_bootloader'");
    device->enter_bootloader();
    log().info("Successfully sent enter_bootloader command");
    return true;
  } catch (const std::exception& e) {
    if (is_expected_disconnect(e)) {
      log().info("Device disconnected as expected when entering bootloader mode");
      return true;
    }
    error_with_trace("Error entering bootloader mode: " + std::string(e.what()));
    return false;
  }
}

std::optional<std::string> RealBadgeHardware::is_bootloader_available() {
  if (!import_success_) return std::nullopt;
  try {
    auto port = port_of(options_.module->dfu_serial_port_available());
    if (port) log().info("Found device in bootloader mode: %s", *port);
    return port;
  } catch (const std::exception& e) {
    error_with_trace("Error checking for bootloader mode: " + std::string(e.what()));
    return std::nullopt;
  }
}

DatabaseHandle RealBadgeHardware::load_firmware_database(const std::string& url) {
  if (!import_success_) return nullptr;
  try {
    auto db = wrap_database(FirmwareDatabase::from_remote_endpoint(url));
    log().info("Loaded firmware database from %s", url);
    return db;
  } catch (const std::exception& e) {
    error_with_trace("Error loading firmware database: " + std::string(e.what()));
    return nullptr;
  }
}

UpdateList RealBadgeHardware::update_firmware(const DeviceHandle& device, const DatabaseHandle& db, bool dry_run,
                                              const LogCallback& log_callback, const ProgressCallback& progress_callback,
                                              std::optional<json> hw_version_override, bool force_update) {
  if (!import_success_) return {};
  auto send = [&](const std::string& text) {
    if (log_callback) log_callback(text);
  };
  if (dry_run) {
    try {
      auto list = options_.module->do_update(device, db, true, log_callback, hw_version_override, force_update);
      return list ? *list : UpdateList{};
    } catch (const std::exception& e) {
      error_with_trace("Error checking for updates: " + std::string(e.what()));
      return {};
    }
  }
  try {
    auto checked = options_.module->do_update(device, db, true, log_callback, hw_version_override, force_update);
    if (!checked || checked->empty()) return {};
    const UpdateList& updates = *checked;
    const std::string cache = options_.local_cache_dir;
    std::string port;
    if (auto p = is_bootloader_available()) {
      port = *p;
      send("Device already in bootloader mode on port " + port);
    } else {
      send("Entering bootloader mode");
      try {
        if (!device) throw std::runtime_error("'NoneType' object has no attribute 'enter_bootloader'");
        device->enter_bootloader();
        send("Successfully sent enter_bootloader command");
      } catch (const std::exception& e) {
        if (is_expected_disconnect(e)) {
          send("Device disconnected as expected when entering bootloader mode");
        } else {
          std::string line = "Error entering bootloader mode: " + std::string(e.what());
          error_with_trace(line);
          send(line);
          send("Continuing to check for bootloader mode...");
        }
      }
      for (int poll = 1; poll <= BOOTLOADER_POLLS; ++poll) {
        send("Waiting for device to appear in bootloader mode (attempt " + std::to_string(poll) + "/" +
             std::to_string(BOOTLOADER_POLLS) + ")...");
        if (auto p = is_bootloader_available()) {
          port = *p;
          send("Device found in bootloader mode on port " + port);
          break;
        }
        pause(POLL_SEC);
      }
      if (port.empty()) {
        send("Failed to find device in bootloader mode");
        return {};
      }
    }
    if (!db) throw std::runtime_error("'NoneType' object has no attribute 'search_best_firmware'");
    const bool override_given = hw_version_override && !hw_version_override->is_null() &&
                                !(hw_version_override->is_number() && hw_version_override->get<double>() == 0);
    UpdateList installed;
    for (const std::string& item : updates) {
      const bool app = contains(item, "APP update");
      if (!app && !contains(item, "BL update")) continue;
      FirmwareSearch search;
      if (override_given) {
        search.hw_version = *hw_version_override;
        if (app) {
          search.app_version = "0.0.0";
        } else {
          search.bl_version = OVERRIDE_BL_VERSION;
          search.exact_bl_version = true;
        }
      } else {
        DeviceInfo info = get_device_info(device);
        auto read = [&](const char* key) { return info.contains(key) ? json::parse(info[key].dump()) : json(nullptr); };
        search.hw_version = read("hw_version_integer");
        if (app) search.app_version = read("fw_version");
        else search.bl_version = read("bl_version");
      }
      if (app) search.sd_version = "0.0.0";
      auto package = db->search_best_firmware(search);
      if (!package) continue;  // no package for this item
      if (!_install_firmware_with_progress(*package, port, *db, cache, MAX_RETRIES, log_callback, progress_callback)) {
        send(app ? "Failed to install application firmware" : "Failed to install bootloader firmware");
        return {};
      }
      installed.push_back(item);
    }
    // Only what was installed is reported as applied; nothing installed is
    // no update, not a success.
    if (installed.empty()) return {};
    send("Update completed successfully!");
    return installed;
  } catch (const std::exception& e) {
    std::string line = "Error updating firmware: " + std::string(e.what());
    error_with_trace(line);
    send(line);
    return {};
  }
}

bool RealBadgeHardware::_install_firmware_with_progress(const FirmwareEntry& firmware, const std::string& port_in,
                                                        const HardwareDatabase& db, const std::string& local_cache_dir,
                                                        int max_retries, const LogCallback& log_callback,
                                                        const ProgressCallback& progress_callback) {
  auto say = [&](const std::string& message) {
    if (log_callback) log_callback(message);
    log().info("%s", message);
  };
  std::string package_path, tool_path;
  try {
    say("Installing firmware package: " + firmware.str());
    say("Using port: " + port_in);
    require_private_cache(local_cache_dir);
    require_private_chain(local_cache_dir);
    package_path = fs::absolute(firmware.filepath_local(db.remote_root_endpoint(), local_cache_dir)).string();
    tool_path = fs::absolute(firmware.nrf_util_path_local(db.remote_root_endpoint(), local_cache_dir)).string();
  } catch (const std::exception& e) {
    std::string line = "Error installing firmware: " + std::string(e.what());
    say(line);
    write_trace(line);
    return false;
  }
  std::string port = port_in;
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  };
  for (int a = 0; a < max_retries; ++a) {
    try {
      // Each opened once: the files hashed are the files run and read,
      // whatever the paths name by then. The tool reads the package through
      // the descriptor it inherits.
      FdCloser package{::open(package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (package.fd < 0)
        throw std::runtime_error("cannot open the firmware package " + package_path + ": " + std::strerror(errno));
      FdCloser tool{::open(tool_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (tool.fd < 0) throw std::runtime_error("cannot open the flashing tool " + tool_path + ": " + std::strerror(errno));
      const std::string package_arg = "/proc/self/fd/" + std::to_string(package.fd);
      std::vector<std::string> argv = {tool_path, "dfu",  "usb-serial", "-pkg",   package_arg,
                                       "-p",      port,   "-b",         BAUD_RATE};
      say("Running update command (attempt " + std::to_string(a + 1) + "/" + std::to_string(max_retries) +
          "): " + argv_text(argv));
      firmware.recheck(package_path, package.fd, tool_path, tool.fd);
      int code = run_tool_streaming_stderr(
          argv,
          [&](const std::string& raw) {
            std::string line(core::pytext::strip(raw));
            if (line.empty()) return;
            say(line);
            if (progress_callback && contains(line, "]") && contains(line, "%")) {
              if (auto p = progress_of(line)) progress_callback(*p);
            }
          },
          RealBadgeHardware::READER_ALLOWANCE_SEC, tool.fd, package.fd);
      if (code == 0) {
        say("Update command completed successfully");
        return true;
      }
      say("Update command failed with return code " + std::to_string(code));
      if (!ports_present(options_.module->dfu_serial_port_available())) {
        say("Device disconnected. Waiting for reconnection...");
        std::optional<std::string> again;
        for (int poll = 0; poll < RECONNECT_POLLS; ++poll) {
          json ports = options_.module->dfu_serial_port_available();
          if (ports_present(ports)) {
            again = port_of(ports);
            if (!again) again = text_form(ports);
            say("Reconnected to device on port " + *again);
            break;
          }
          pause(POLL_SEC);
        }
        if (!again) {
          say("Failed to reconnect to device");
          return false;
        }
        port = *again;
      }
    } catch (const std::exception& e) {
      std::string line = "Error during update: " + std::string(e.what());
      say(line);
      write_trace(line);
    }
    if (a < max_retries - 1) {
      say("Retrying update in 3 seconds...");
      pause(RETRY_PAUSE_SEC);
    }
  }
  return false;
}

// ---------------------------------------------------------------- simulation

namespace {

class MockPackage final : public FirmwareEntry {
 public:
  std::string filepath_local(const std::string&, const std::string&) const override { return "mock_firmware.zip"; }
  std::string nrf_util_path_local(const std::string&, const std::string&) const override { return "mock_nrfutil.exe"; }
  std::string str() const override { return "MockFirmwarePackage"; }
};

class MockDatabase final : public HardwareDatabase {
 public:
  explicit MockDatabase(std::string url) : url_(std::move(url)) {}
  std::string remote_root_endpoint() const override { return url_; }
  std::size_t firmware_count() const override { return 0; }
  std::shared_ptr<const FirmwareEntry> search_best_firmware(const FirmwareSearch&) const override {
    return std::make_shared<MockPackage>();
  }

 private:
  std::string url_;
};

}  // namespace

MockBadgeHardware::MockBadgeHardware(bool errors, core::Sleeper* sleeper)
    : simulate_errors(errors), sleeper_(sleeper ? sleeper : &core::system_sleeper()) {
  device_info = DeviceInfo::object();
  device_info["device_id"] = "MOCK123456";
  device_info["fw_version"] = "1.2.3";
  device_info["hw_version"] = "3.0.1";
  device_info["hw_version_integer"] = 301;
  device_info["pin_set"] = false;
  device_info["fingerprint_templates"] = 0;
  device_info["battery_voltage_mv"] = 3800;
  device_info["battery_level"] = 80;
  device_info["battery_level_full"] = 100;
  device_info["bl_version"] = 4;
}

std::unique_ptr<MockBadgeHardware> MockBadgeHardware::from_remote_endpoint(const std::string&) {
  return std::make_unique<MockBadgeHardware>();
}

std::vector<DeviceHandle> MockBadgeHardware::list_devices() {
  if (simulate_errors) return {};
  // The handle is this object; it does not own it.
  return {DeviceHandle(std::shared_ptr<void>(), static_cast<BadgeDevice*>(this))};
}

DeviceInfo MockBadgeHardware::get_device_info(const DeviceHandle&) {
  if (simulate_errors) return DeviceInfo::object();
  return device_info;
}

bool MockBadgeHardware::enter_bootloader(const DeviceHandle&) {
  if (simulate_errors) return false;
  in_bootloader_mode = true;
  return true;
}

std::optional<std::string> MockBadgeHardware::is_bootloader_available() {
  if (simulate_errors || !in_bootloader_mode) return std::nullopt;
  return "COM99";
}

UpdateList MockBadgeHardware::update_firmware(const DeviceHandle&, const DatabaseHandle&, bool dry_run,
                                              const LogCallback& log_callback, const ProgressCallback& progress_callback,
                                              std::optional<json>, bool force_update) {
  if (simulate_errors) {
    if (log_callback) log_callback("Error: Simulated update failure");
    return {};
  }
  if (dry_run) {
    if (force_update && log_callback) log_callback("Force update enabled - will update even if version is the same");
    return available_updates;
  }
  if (log_callback) {
    log_callback("Starting firmware update...");
    log_callback("Downloading update package...");
    for (int p = 0; p <= 100; p += 10) {
      log_callback("Download progress: " + std::to_string(p) + "%");
      if (progress_callback) progress_callback(p / 2);
      sleeper_->sleep_for(std::chrono::milliseconds(100));
    }
    log_callback("Installing update...");
    for (int p = 0; p <= 100; p += 5) {
      int k = p / 5;
      log_callback("[" + std::string(k, '#') + std::string(20 - k, '-') + "]   " + std::to_string(p) + "%  00:00:" +
                   std::to_string(60 - p / 2));
      if (progress_callback) progress_callback(50 + p / 2);
      sleeper_->sleep_for(std::chrono::milliseconds(200));
    }
    log_callback("Update completed successfully!");
  }
  device_info["fw_version"] = new_fw_version;
  in_bootloader_mode = false;
  return available_updates;
}

DatabaseHandle MockBadgeHardware::load_firmware_database(const std::string& url) {
  if (simulate_errors) return nullptr;
  return std::make_shared<MockDatabase>(url);
}

}  // namespace talvenor::badge
