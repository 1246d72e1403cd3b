// The command dispatcher over arbitrary JSON objects, with fakes around the
// hub: every command is answered exactly once and nothing escapes; the badge
// link relays and collect_logs answer from their workers, none of which
// outlives the input. The input is read as JSON; what does not parse, or is
// not an object, is wrapped as the value of "command".
//
// Nothing reaches the console: the process's cloud-sync gate is a closed
// test gate, so collect_logs builds its bundle from an empty data folder and
// its upload is refused before any request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <chrono>
#include <thread>

#include <filesystem>
#include <unistd.h>

#include "core/json.h"
#include "core/logging.h"
#include "events/event_processor.h"
#include "bridge/bridge_device_registry.h"
#include "events/bridge_command_view_fake.h"
#include "events/event_processor_fake.h"
#include "platform/device_tree.h"
#include "settings/qdm_gate.h"

namespace {

using talvenor::events::EventProcessor;
using talvenor::events::Json;
using talvenor::events::testing::FakeMqttClient;
using talvenor::events::testing::PipelineRig;

// Records go nowhere: the fuzzer's output stays readable.
class Quiet : public talvenor::core::logging::Handler {
 protected:
  void emit(const talvenor::core::logging::Record&) override {}
};

// A USB bus without devices: the recovery commands touch nothing real.
class EmptyTree final : public talvenor::platform::DeviceTree {
 public:
  std::vector<talvenor::platform::DeviceNode> nodes() override { return {}; }
  int reenumerate(std::string_view) override { return talvenor::platform::CR_NO_SUCH_DEVNODE; }
  talvenor::platform::RestartOutcome restart(std::string_view) override { return {false, "no device"}; }
  std::optional<std::string> path_to_instance_id(std::string_view) override { return std::nullopt; }
};

// Process-wide stand-ins: a closed cloud-sync gate and an empty data folder.
struct Process {
  Process() {
    talvenor::settings::set_gate_for_testing(&gate);
    char templ[] = "/tmp/talvenor-commands-fuzz-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    data() = templ;
    ::setenv("PROGRAMDATA", templ, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(data(), ec);
    });
  }
  static std::filesystem::path& data() {
    static std::filesystem::path p;
    return p;
  }
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .read = [] { return talvenor::settings::CloudSyncState{false, "fuzz"}; }}};
};

struct World {
  World() {
    static Process* const process = new Process;  // lives to the end of the process
    (void)process;
    static const auto quiet = std::make_shared<Quiet>();
    talvenor::core::logging::root_logger().add_handler(quiet);
    rig.proofs = Json::array({Json{{"kind", "fuzz"}}});
    talvenor::events::Dependencies d = rig.dependencies();
    d.device_tree = [] { return std::unique_ptr<talvenor::platform::DeviceTree>(new EmptyTree); };
    talvenor::bridge::BridgeDeviceRegistryOptions o;
    o.list_devices = [] { return talvenor::bridge::RegistryDevices{}; };
    registry = std::make_unique<talvenor::bridge::BridgeDeviceRegistry>(std::move(o));
    d.bridge_registry = [this]() -> talvenor::bridge::BridgeDeviceRegistry& { return *registry; };
    auto view = std::make_shared<talvenor::events::BadgeLinkAgentView>();
    view->handle_enroll_relay = [](const Json& c) {
      return c.contains("throw") ? throw std::runtime_error("agent broke") : Json{{"status", "ok"}};
    };
    view->handle_commands_nudge = [](const Json& c, const std::function<void(const Json&)>& publish) {
      publish(Json{{"stage", "connecting"}, {"timestamp", 1.0}});
      return c.contains("status") ? c["status"] : Json{{"status", "ok"}, {"session", false}};
    };
    view->drop_credential = [this](const std::string&) { return (held = !held); };
    d.badgelink_agent = [this, view]() -> std::shared_ptr<const talvenor::events::BadgeLinkAgentView> {
      return agent_on ? view : nullptr;
    };
    hub = rig.make_hub(d);
    bridges->add("BR-1", "c1")->path = "/dev/hidraw1";
  }
  // Commands that remove the bridge get it back for the next input.
  void refill() {
    if (bridges->records.empty()) bridges->add("BR-1", "c1")->path = "/dev/hidraw1";
    if (bridges->records.size() > 4) bridges->records.resize(1);
  }
  std::unique_ptr<talvenor::bridge::BridgeDeviceRegistry> registry;
  std::shared_ptr<talvenor::events::testing::FakeBridgeService> bridges =
      std::make_shared<talvenor::events::testing::FakeBridgeService>();
  PipelineRig rig;
  bool agent_on = true;
  bool held = false;
  std::unique_ptr<EventProcessor> hub;
};

// The fakes record every request and acknowledgement: a fresh hub now and
// then keeps a long run's memory flat.
constexpr int kRunsPerWorld = 5000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = nullptr;
  static int runs = 0;
  if (world == nullptr || ++runs % kRunsPerWorld == 0) {
    delete world;
    world = new World;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> parsed = talvenor::core::json::try_parse(text);
  Json payload;
  if (parsed && parsed->is_object()) {
    payload = std::move(*parsed);
  } else {
    payload = Json::object();
    payload["command"] = parsed ? *parsed : Json(std::string(text.substr(0, 64)));
  }
  const std::shared_ptr<FakeMqttClient> client =
      std::dynamic_pointer_cast<FakeMqttClient>(world->hub->mqtt());
  const std::size_t before = client ? client->diagnostics_count() : 0;
  // Half the inputs meet a bridge service.
  world->hub->set_bridge_service(size % 2 == 0 ? world->bridges : nullptr);
  world->refill();
  world->agent_on = size % 3 != 0;
  world->hub->_handle_mqtt_command(payload);
  const Json* command = payload.contains("command") ? &payload["command"] : nullptr;
  const bool collect_logs = command && command->is_string() && *command == "collect_logs";
  // A relay answers from its worker: wait for it, boundedly.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (world->hub->badgelink_jobs() != std::pair<std::size_t, std::size_t>{0, 0}) {
    if (std::chrono::steady_clock::now() > give_up) std::abort();
    std::this_thread::yield();
  }
  // collect_logs answers from its worker, once, on the client of the moment
  // (a restart worker of an earlier input may have replaced it).
  while (collect_logs && client && client->diagnostics_count() == before && world->hub->mqtt() == client) {
    if (std::chrono::steady_clock::now() > give_up) std::abort();
    std::this_thread::yield();
  }
  if (client && world->hub->mqtt() == client) {
    const std::size_t after = client->diagnostics_count();
    // "diagnostics" has no builder here, so it answers too; "restart" and a
    // failed restart answer twice at most.
    if (after == before || after > before + 2) std::abort();
  }
  // Let waiting restart workers and log-level timers run, so none pile up.
  world->rig.clock.advance(std::chrono::seconds(2));
  return 0;
}
