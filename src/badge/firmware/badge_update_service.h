// The stand-alone USB badge update service: one polling loop that takes
// commands from commands.json in its channel folder and reports through
// status.json there, with service.lock held for the run. Its own program,
// badge_update_service; the agent service never starts it.
//
// The loop and the device work run on the caller's thread; during flashing
// the hardware layer's reader thread reports too, so status writes are
// serialised and atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "badge/firmware/badge_hardware.h"
#include "core/clock.h"

namespace talvenor::badge {

inline constexpr std::string_view SERVICE_LOGGER = "talvenor_durer.badge_update.badge_update_service";
inline constexpr std::string_view IPC_DIR_NAME = "talvenor_badge_update";
std::string DEFAULT_UPDATE_URL();

// The channel folder could not be made or is not safe to use.
class ChannelFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $TEMP/talvenor_badge_update, or under $HOME without TEMP (an empty TEMP
// names the working folder).
std::filesystem::path ipc_dir_from_environment();
// Creates the folder (and parents) with mode 0700; refuses a link, a folder
// owned by another user or one writable by group or others.
void prepare_ipc_dir(const std::filesystem::path& dir);

struct ServiceOptions {
  std::filesystem::path ipc_dir;     // empty: ipc_dir_from_environment()
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Sleeper* sleeper = nullptr;    // null: real time
  // The hardware layer; empty: RealBadgeHardware without a badge update module.
  std::function<std::unique_ptr<BadgeHardwareInterface>()> make_hardware;
  // Told of the service once it exists (and null when it goes), so a stop
  // signal can raise its stop_flag.
  std::function<void(class BadgeUpdateService* service)> on_service;
};

class BadgeUpdateService {
 public:
  explicit BadgeUpdateService(std::string update_url = DEFAULT_UPDATE_URL(), ServiceOptions options = {});
  ~BadgeUpdateService();
  BadgeUpdateService(const BadgeUpdateService&) = delete;
  BadgeUpdateService& operator=(const BadgeUpdateService&) = delete;

  std::filesystem::path COMMAND_FILE() const { return ipc_dir_ / "commands.json"; }
  std::filesystem::path STATUS_FILE() const { return ipc_dir_ / "status.json"; }
  std::filesystem::path LOCK_FILE() const { return ipc_dir_ / "service.lock"; }

  void write_status(const nlohmann::ordered_json& status);
  void update_status(std::optional<std::string> state = std::nullopt, std::optional<std::string> message = std::nullopt,
                     std::optional<std::int64_t> progress = std::nullopt,
                     std::optional<DeviceInfo> device_info = std::nullopt,
                     std::optional<UpdateList> updates = std::nullopt);
  // true, false or null (an update check without device or database).
  nlohmann::json process_command(const nlohmann::json& command);
  // The loop; 0 after its stop steps, 1 when another service holds the lock.
  // Throws when the lock file cannot be written.
  int run();

  bool detect_devices();
  std::optional<bool> check_for_updates(bool force_update = false);
  bool check_for_usb_connection();
  bool enter_bootloader();
  bool wait_for_bootloader(int max_attempts = 60);
  bool update_firmware(bool force_update = false);
  bool verify_update();

  std::string update_url;
  std::unique_ptr<BadgeHardwareInterface> hardware;
  DatabaseHandle db;
  DeviceHandle device;
  std::optional<DeviceInfo> device_info;
  std::optional<nlohmann::ordered_json> connection_info;
  UpdateList updates_available;
  std::atomic<bool> stop_flag{false};
  std::string current_state = "init";
  std::int64_t progress = 0;
  bool force_update = false;

 private:
  void sleep(double seconds);

  std::filesystem::path ipc_dir_;
  const core::Clock* clock_;
  core::Sleeper* sleeper_;
  // Serialises update_status and write_status: the loop's thread and the
  // flashing reader thread both report.
  std::recursive_mutex status_mu_;
  std::function<void(BadgeUpdateService*)> on_service_;
};

// The program after its command line: logging to standard error (and the
// service's logger to `log_path`), the runtime lines, the administrator
// check, then the service's run. 0 or 1.
struct ProgramArgs {
  std::string url = DEFAULT_UPDATE_URL();
  std::string log_path = "badge_update_service.log";
};
int run_program(const ProgramArgs& args, ServiceOptions options = {}, std::function<bool()> is_admin = {});
// The command-line entry (usage errors: 2).
int badge_update_service_main(int argc, char** argv);

}  // namespace talvenor::badge
