#include "badge/firmware/badge_update_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bridge/bridge_fw_trust.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/signals.h"
#include "settings/cloud_sync_config.h"

namespace talvenor::badge {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The status file reports the moment: whole or not at all, but not synced.
const core::AtomicWriteOptions& STATUS_WRITE() {
  static const core::AtomicWriteOptions o = [] {
    core::AtomicWriteOptions w;
    w.durable = false;
    return w;
  }();
  return o;
}

core::logging::Logger& log() { return core::logging::get_logger(SERVICE_LOGGER); }

// Python truthiness of a JSON value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A JSON value as Python's str() shows it.
std::string py_str(const json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::pytext::repr_float(v.get<double>());
  return core::pytext::dumps(ojson::parse(v.dump()));
}

std::string python_type(const json& v) {
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  return "NoneType";
}

std::string text_of(const ojson& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return "Unknown";
  return py_str(json::parse(it->dump()));
}

}  // namespace

std::string DEFAULT_UPDATE_URL() { return std::string(settings::DEFAULT_FIRMWARE_UPDATE_URL); }

fs::path ipc_dir_from_environment() {
  const char* temp = std::getenv("TEMP");
  if (temp) return fs::path(temp) / IPC_DIR_NAME;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "~") / IPC_DIR_NAME;
}

void prepare_ipc_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw ChannelFolderError("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw ChannelFolderError("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  // A root process runs what this folder holds: it must be ours alone.
  if (S_ISLNK(st.st_mode)) throw ChannelFolderError(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw ChannelFolderError(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) throw ChannelFolderError(dir.string() + " belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw ChannelFolderError(dir.string() + " is writable by others");
}

BadgeUpdateService::BadgeUpdateService(std::string url, ServiceOptions options)
    : update_url(std::move(url)),
      ipc_dir_(options.ipc_dir.empty() ? ipc_dir_from_environment() : options.ipc_dir),
      clock_(options.clock ? options.clock : &core::system_clock()),
      sleeper_(options.sleeper ? options.sleeper : &core::system_sleeper()),
      on_service_(std::move(options.on_service)) {
  if (on_service_) on_service_(this);
  hardware = options.make_hardware ? options.make_hardware() : std::make_unique<RealBadgeHardware>();
  db = hardware->load_firmware_database(update_url);
  if (db) log().info("Firmware database loaded successfully");
  else log().info("Failed to load firmware database");
}

BadgeUpdateService::~BadgeUpdateService() {
  if (on_service_) on_service_(nullptr);
}

void BadgeUpdateService::sleep(double seconds) { sleeper_->sleep_for(std::chrono::duration<double>(seconds)); }

void BadgeUpdateService::write_status(const ojson& status) {
  std::lock_guard lock(status_mu_);
  try {
    // Whole or not at all: a reader never meets a cut-off object.
    core::atomic_write(STATUS_FILE(), core::pytext::dumps(status), STATUS_WRITE());
  } catch (const std::exception& e) {
    log().error("Error writing status: %s", e.what());
  }
}

void BadgeUpdateService::update_status(std::optional<std::string> state, std::optional<std::string> message,
                                       std::optional<std::int64_t> progress_in, std::optional<DeviceInfo> info,
                                       std::optional<UpdateList> updates) {
  std::lock_guard lock(status_mu_);
  ojson status = ojson::object();
  status["timestamp"] = clock_->time();
  if (state) {
    current_state = *state;
    status["state"] = *state;
  }
  if (message) status["message"] = *message;
  if (progress_in) {
    progress = *progress_in;
    status["progress"] = *progress_in;
  }
  if (info) status["device_info"] = *info;
  if (updates) status["updates"] = *updates;
  if (!status.contains("state")) status["state"] = current_state;
  if (!status.contains("progress")) status["progress"] = progress;
  write_status(status);
}

json BadgeUpdateService::process_command(const json& command) {
  try {
    if (!command.is_object()) throw std::runtime_error("'" + python_type(command) + "' object has no attribute 'get'");
    json type = command.contains("type") ? command["type"] : json(nullptr);
    log().info("Processing command: %s", py_str(type));
    force_update = command.contains("force_update") && truthy(command["force_update"]);
    if (force_update) log().info("Force update flag set to True");
    const std::string word = type.is_string() ? type.get<std::string>() : std::string();
    if (type.is_string()) {
      if (word == "detect") return detect_devices();
      if (word == "check_updates") {
        auto r = check_for_updates(force_update);
        return r ? json(*r) : json(nullptr);
      }
      if (word == "enter_bootloader") return enter_bootloader();
      if (word == "update_firmware") return update_firmware(force_update);
      if (word == "exit") {
        log().info("Exit command received");
        // The loop ends on it and reports "exit".
        stop_flag = true;
        return true;
      }
    }
    log().error("Unknown command: %s", py_str(type));
    return false;
  } catch (const std::exception& e) {
    log().error("Error processing command: %s", e.what());
    update_status("error", "Error processing command: " + std::string(e.what()));
    return false;
  }
}

int BadgeUpdateService::run() {
  log().info("Badge Update Service starting");
  // One service at a time: the lock is held for the whole run. A file left
  // by a killed run is not locked and is taken over.
  int fd = ::open(LOCK_FILE().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw core::FileError("open", LOCK_FILE(), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      log().error("Another badge update service is running");
      return 1;
    }
    throw core::FileError("flock", LOCK_FILE(), err);
  }
  update_status("init", "Service started");
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    throw core::FileError("write", LOCK_FILE(), err);
  }
  // Intervals on the monotonic clock: a system time set back must not
  // silence the periodic checks.
  std::optional<core::Clock::MonoTime> last_usb_check;
  std::optional<core::Clock::MonoTime> last_device_check;
  auto due = [](const std::optional<core::Clock::MonoTime>& last, core::Clock::MonoTime now, double every) {
    return !last || std::chrono::duration<double>(now - *last).count() >= every;
  };
  while (!stop_flag) {
    try {
      std::error_code ec;
      if (fs::exists(COMMAND_FILE(), ec)) {
        json command = json::parse(core::read_file(COMMAND_FILE()));
        (void)process_command(command);
        fs::remove(COMMAND_FILE());
      }
      const auto now = clock_->monotonic();
      if (current_state == "need_usb" && due(last_usb_check, now, 1.0)) {
        last_usb_check = now;
        check_for_usb_connection();
      }
      if (current_state == "init" && due(last_device_check, now, 2.0)) {
        last_device_check = now;
        log().info("Periodic device check");
        detect_devices();
      }
    } catch (const std::exception& e) {
      log().error("Error in service loop: %s", e.what());
    }
    if (!stop_flag) sleep(0.1);
  }
  log().info("Badge Update Service stopping");
  // Release, never delete: another service may already have the file open
  // and be about to lock it; a deleted path would let a third one create a
  // fresh file and hold "the lock" beside it. The pid goes while still held.
  if (::ftruncate(fd, 0) != 0) log().warning("Could not clear %s: %s", LOCK_FILE().string(), std::strerror(errno));
  ::close(fd);
  update_status("exit", "Service stopped", progress);
  return 0;
}

bool BadgeUpdateService::detect_devices() {
  log().info("Scanning for connected devices...");
  update_status("detecting", "Scanning for connected devices...");
  try {
    if (auto port = hardware->is_bootloader_available(); port && !port->empty()) {
      std::string m = "Device found in bootloader mode: " + *port;
      log().info("%s", m);
      update_status("bootloader", m);
      return true;
    }
    auto devices = hardware->list_devices();
    if (devices.empty()) {
      log().info("No devices found");
      update_status("init", "No devices found");
      return false;
    }
    device = devices.front();
    device_info = hardware->get_device_info(device);
    if (!device_info || device_info->empty()) {
      log().info("Could not get device information");
      update_status("error", "Could not get device information");
      return false;
    }
    const std::string id = text_of(*device_info, "device_id");
    log().info("Device detected: %s", id);
    log().info("Firmware version: %s", text_of(*device_info, "fw_version"));
    log().info("Hardware version: %s", text_of(*device_info, "hw_version"));
    try {
      if (!device->offers_connection_info()) {
        log().info("Device does not support connection type detection. Assuming direct connection.");
      } else {
        ojson record = device->get_connection_info();
        log().info("Connection info: %s", core::pytext::dumps(record));
        connection_info = record;
        auto it = record.find("is_direct_usb");
        if (it != record.end() && it->is_boolean()) {
          if (!it->get<bool>()) {
            const std::string m = "Device connected via BLE Bridge. USB connection required for updates.";
            log().info("%s", m);
            update_status("need_usb", m, std::nullopt, device_info);
            return true;
          }
          log().info("Device connected directly via USB. Ready for updates.");
        }
      }
    } catch (const std::exception& e) {
      log().error("Error checking connection type: %s", e.what());
    }
    (void)check_for_updates(force_update);
    update_status("device_found", "Device detected: " + id, std::nullopt, device_info, updates_available);
    return true;
  } catch (const std::exception& e) {
    std::string m = "Error detecting devices: " + std::string(e.what());
    log().error("%s", m);
    update_status("error", m);
    return false;
  }
}

std::optional<bool> BadgeUpdateService::check_for_updates(bool force) {
  try {
    if (!device || !db) return std::nullopt;
    log().info("Checking for available updates...");
    if (force) log().info("Force update enabled - will update even if version is the same");
    LogCallback to_log = [](const std::string& m) { log().info("%s", m); };
    updates_available = hardware->update_firmware(device, db, true, to_log, {}, std::nullopt, force);
    if (!updates_available.empty()) {
      log().info("Updates available:");
      for (const auto& u : updates_available) log().info("- %s", u);
      return true;
    }
    const std::string m = "No updates available. Device firmware is up to date.";
    log().info("%s", m);
    update_status("no_update", m, std::nullopt, std::nullopt, UpdateList{});
    return false;
  } catch (const std::exception& e) {
    std::string m = "Error checking for updates: " + std::string(e.what());
    log().error("%s", m);
    update_status("error", m);
    return false;
  }
}

bool BadgeUpdateService::check_for_usb_connection() {
  log().info("Checking for direct USB connection...");
  try {
    for (const auto& handle : hardware->list_devices()) {
      if (!handle || !handle->offers_connection_info()) continue;
      ojson record = handle->get_connection_info();
      log().info("Connection info: %s", core::pytext::dumps(record));
      auto it = record.find("is_direct_usb");
      if (it == record.end() || !it->is_boolean() || !it->get<bool>()) continue;
      log().info("Direct USB connection detected!");
      device = handle;
      device_info = hardware->get_device_info(handle);
      connection_info = record;
      (void)check_for_updates(force_update);
      update_status("device_found", "Direct USB connection detected! Device: " + text_of(*device_info, "device_id"),
                    std::nullopt, device_info, updates_available);
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    log().error("Error checking for USB connection: %s", e.what());
    return false;
  }
}

bool BadgeUpdateService::enter_bootloader() {
  if (!device) {
    log().error("No device connected");
    update_status("error", "No device connected");
    return false;
  }
  log().info("Entering bootloader mode...");
  update_status("bootloader", "Entering bootloader mode...");
  try {
    if (hardware->enter_bootloader(device)) {
      log().info("Device entered bootloader mode");
      update_status("bootloader", "Device entered bootloader mode");
      return wait_for_bootloader();
    }
    log().error("Failed to enter bootloader mode");
    update_status("error", "Failed to enter bootloader mode");
    return false;
  } catch (const std::exception& e) {
    std::string m = "Error entering bootloader mode: " + std::string(e.what());
    log().error("%s", m);
    if (is_expected_disconnect(e)) {
      log().info("Device disconnected as expected when entering bootloader mode");
      return wait_for_bootloader();
    }
    update_status("error", m);
    return false;
  }
}

bool BadgeUpdateService::wait_for_bootloader(int max_attempts) {
  log().info("Waiting for bootloader mode (max %s seconds)...", std::to_string(max_attempts));
  update_status("bootloader", "Waiting for bootloader mode... (" + std::to_string(max_attempts) + " seconds remaining)", 0);
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (stop_flag) return false;
    try {
      if (auto port = hardware->is_bootloader_available(); port && !port->empty()) {
        log().info("Device found in bootloader mode: %s", *port);
        update_status("bootloader", "Device found in bootloader mode", 100);
        return true;
      }
      auto pct = static_cast<std::int64_t>(static_cast<double>(attempt) / max_attempts * 100);
      std::string m = "Waiting for bootloader mode... (" + std::to_string(max_attempts - attempt) + " seconds remaining)";
      log().info("%s", m);
      update_status("bootloader", m, pct);
      sleep(1.0);
    } catch (const std::exception& e) {
      log().error("Error checking for bootloader mode: %s", e.what());
    }
  }
  log().error("Could not find device in bootloader mode after multiple attempts");
  update_status("error", "Could not find device in bootloader mode");
  return false;
}

bool BadgeUpdateService::update_firmware(bool force) {
  log().info("Starting firmware update...");
  update_status("updating", "Starting firmware update...", 0);
  LogCallback log_callback = [this](const std::string& message) {
    log().info("%s", message);
    update_status(std::nullopt, message);
  };
  ProgressCallback progress_callback = [this](std::int64_t pct) {
    log().info("Progress update: %s%%", std::to_string(pct));
    update_status(std::nullopt, "Updating firmware... " + std::to_string(pct) + "%", pct);
  };
  try {
    if (!device) {
      auto port = hardware->is_bootloader_available();
      if (!port || port->empty()) {
        log().error("No device found for update");
        update_status("error", "No device found for update");
        return false;
      }
      log().info("Using device in bootloader mode: %s", *port);
    }
    std::optional<json> hw_override;
    if (device_info && !device_info->empty() && device_info->contains("hw_version_integer")) {
      hw_override = json::parse((*device_info)["hw_version_integer"].dump());
      log().info("Using hardware version override: %s", py_str(*hw_override));
    }
    auto applied = hardware->update_firmware(device, db, false, log_callback, progress_callback, hw_override, force);
    if (!applied.empty()) {
      log().info("Update completed successfully!");
      return verify_update();
    }
    log().info("No updates were applied");
    update_status("no_update", "No updates were applied");
    return false;
  } catch (const std::exception& e) {
    std::string m = "Error updating firmware: " + std::string(e.what());
    log().error("%s", m);
    update_status("error", m);
    return false;
  }
}

bool BadgeUpdateService::verify_update() {
  log().info("Verifying update...");
  update_status("verifying", "Verifying update...");
  try {
    log().info("Waiting for device to reconnect...");
    sleep(5.0);
    auto devices = hardware->list_devices();
    if (devices.empty()) {
      log().error("Device not found after update");
      update_status("error", "Device not found after update");
      return false;
    }
    device = devices.front();
    device_info = hardware->get_device_info(device);
    if (!device_info || device_info->empty()) {
      log().error("Could not get device information");
      update_status("error", "Could not get device information");
      return false;
    }
    const std::string id = text_of(*device_info, "device_id");
    const std::string fw = text_of(*device_info, "fw_version");
    log().info("Device reconnected: %s", id);
    log().info("New firmware version: %s", fw);
    log().info("Hardware version: %s", text_of(*device_info, "hw_version"));
    log().info("Update verification successful!");
    const std::string done = "Update completed successfully! New firmware version: " + fw;
    update_status("complete", done, 100, device_info);
    {
      std::lock_guard lock(status_mu_);
      try {
        ojson final_status = ojson::object();
        final_status["timestamp"] = clock_->time();
        final_status["state"] = "complete";
        final_status["message"] = done;
        final_status["device_info"] = *device_info;
        final_status["progress"] = 100;
        core::atomic_write(STATUS_FILE(), core::pytext::dumps(final_status), STATUS_WRITE());
        log().info("Final status written to file");
      } catch (const std::exception& e) {
        log().error("Error writing final status: %s", e.what());
      }
    }
    return true;
  } catch (const std::exception& e) {
    std::string m = "Error verifying update: " + std::string(e.what());
    log().error("%s", m);
    update_status("error", m);
    return false;
  }
}

// ---------------------------------------------------------------- program

int run_program(const ProgramArgs& args, ServiceOptions options, std::function<bool()> is_admin) {
  namespace lg = core::logging;
  auto formatter = std::make_shared<const lg::Formatter>("%(asctime)s - %(name)s - %(levelname)s - %(message)s");
  auto& root = lg::root_logger();
  root.set_level(lg::INFO);
  auto to_stderr = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
  to_stderr->set_formatter(formatter);
  root.add_handler(to_stderr);
  std::shared_ptr<lg::FileHandler> to_file;
  try {
    to_file = std::make_shared<lg::FileHandler>(args.log_path);
    to_file->set_formatter(formatter);
    log().add_handler(to_file);
  } catch (const std::exception& e) {
    log().error("Cannot open the log file %s: %s", args.log_path, e.what());
  }
  auto detach = [&] {
    if (to_file) log().remove_handler(to_file);
    root.remove_handler(to_stderr);
  };
  log().info("Badge Update Service starting");
  log().info("C++ runtime: GCC %s", __VERSION__);
  std::error_code ec;
  log().info("Script path: %s", fs::read_symlink("/proc/self/exe", ec).string());
  log().info("Process ID: %s", std::to_string(::getpid()));
  bool admin = false;
  try {
    admin = is_admin ? is_admin() : ::geteuid() == 0;
  } catch (...) {
    admin = false;  // a failed check counts as no rights
  }
  if (!admin) {
    log().error("This script requires administrator privileges");
    std::cout << "This script requires administrator privileges." << std::endl;
    detach();
    return 1;
  }
  int rc = 0;
  try {
    BadgeUpdateService service(args.url, std::move(options));
    rc = service.run();
  } catch (...) {
    detach();
    throw;
  }
  detach();
  return rc;
}

int badge_update_service_main(int argc, char** argv) {
  CLI::App app{"Badge Update Service", "badge_update_service"};
  ProgramArgs args;
  app.add_option("--url", args.url, "URL for firmware updates (default: " + DEFAULT_UPDATE_URL() + ")");
  app.add_option("--log", args.log_path, "Log file path (default: badge_update_service.log)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "badge_update_service: error: " << e.what() << std::endl;
    return 2;
  }
  // The channel folder comes first: without a safe one nothing runs.
  ServiceOptions options;
  try {
    options.ipc_dir = ipc_dir_from_environment();
    prepare_ipc_dir(options.ipc_dir);
  } catch (const std::exception& e) {
    std::cerr << "badge_update_service: " << e.what() << std::endl;
    return 1;
  }
  // The firmware hosts, paths and tool digest this agent trusts.
  bridge::install_firmware_source_checks();
  // SIGINT and SIGTERM raise the service's stop flag: the loop ends with
  // its stop steps.
  platform::block_stop_signals();
  std::mutex mu;  // guards running and stop_early against the signal thread
  BadgeUpdateService* running = nullptr;
  bool stop_early = false;
  platform::StopSignalListener signals([&](int) {
    std::lock_guard lock(mu);
    stop_early = true;
    if (running) running->stop_flag = true;
  });
  options.on_service = [&](BadgeUpdateService* service) {
    std::lock_guard lock(mu);
    running = service;
    if (service && stop_early) service->stop_flag = true;
  };
  int rc = run_program(args, std::move(options));
  signals.stop();
  return rc;
}

}  // namespace talvenor::badge
