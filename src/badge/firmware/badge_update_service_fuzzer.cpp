// Any bytes as commands.json: what parses goes to process_command over the
// simulated badge (fake time, status files in a scratch folder on tmpfs when
// there is one). The answer is true, false or null, never a crash, whatever
// JSON kind "type" and "force_update" hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "badge/firmware/badge_hardware.h"
#include "badge/firmware/badge_update_service.h"
#include "core/clock_fake.h"
#include "core/logging.h"

namespace {

struct World {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  std::unique_ptr<talvenor::badge::BadgeUpdateService> service;

  World() {
    talvenor::core::logging::root_logger().set_level(talvenor::core::logging::CRITICAL + 1);
    talvenor::core::logging::get_logger(talvenor::badge::SERVICE_LOGGER).set_level(talvenor::core::logging::CRITICAL + 1);
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::filesystem::path dir = base / ("badge-fuzz-" + std::to_string(::getpid()));
    talvenor::badge::prepare_ipc_dir(dir);
    talvenor::badge::ServiceOptions o;
    o.ipc_dir = dir;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.make_hardware = [this] { return std::make_unique<talvenor::badge::MockBadgeHardware>(false, &sleeper); };
    service = std::make_unique<talvenor::badge::BadgeUpdateService>("https://fw.invalid/", std::move(o));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const nlohmann::json command =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, nullptr,
                            /*allow_exceptions=*/false);
  if (command.is_discarded()) return 0;
  const nlohmann::json result = world.service->process_command(command);
  if (!result.is_boolean() && !result.is_null()) __builtin_trap();
  if (command.is_object() && command.contains("type") && command["type"] == "exit" && !world.service->stop_flag)
    __builtin_trap();
  world.service->stop_flag = false;
  return 0;
}
