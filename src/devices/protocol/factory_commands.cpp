// The module half of factory_commands: gate, cached device, one-shot commands
// and the console command.
#include "devices/protocol/factory_commands.h"

#include <CLI/CLI.hpp>

#include <mutex>
#include <stdexcept>

#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/commands.h"
#include "platform/std_streams.h"

namespace talvenor::devices {

namespace vendor_detail {

void ModuleFidoGate::set(FidoInProgressFn fn, double max_wait_sec, const FidoGateOptions& timing) {
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  state->max_wait_sec = max_wait_sec;
  state->timing = timing;
  state->timing.logger = DURER_FIDO_GATE_LOGGER;
  state_.store(std::move(state));
}

namespace {
thread_local GateStopScope* current_stop_scope = nullptr;
}  // namespace

GateStopScope::GateStopScope(core::Sleeper& sleeper, std::function<bool()> stopped)
    : sleeper_(sleeper), stopped_(std::move(stopped)), previous_(current_stop_scope) {
  current_stop_scope = this;
}

GateStopScope::~GateStopScope() { current_stop_scope = previous_; }

void ModuleFidoGate::wait(std::string_view phase) const {
  const std::shared_ptr<const State> state = state_.load();
  const GateStopScope* scope = current_stop_scope;
  auto stopped = [&] {
    if (scope && scope->stopped_ && scope->stopped_())
      throw GateStopped(std::string(prefix_) + "." + std::string(phase) + ": stopped before the exchange");
  };
  stopped();
  FidoGateOptions timing = state->timing;
  if (scope) timing.sleeper = &scope->sleeper_;
  if (wait_until_fido_idle(state->fn, state->max_wait_sec, 0.1, timing)) return;
  stopped();
  core::logging::get_logger(logger_).warning(
      "%s.%s: FIDO op still in progress after %.1fs \u2014 proceeding with risk of CTAPHID collision",
      std::string(prefix_), std::string(phase), state->max_wait_sec);
}

void print_current_exception() {
  core::logging::Record record;
  core::logging::describe_current_exception(record);
  std::string text = record.exc_text;
  if (text.empty()) text = record.exc_type + ": " + record.exc_message;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  platform::print_stderr(text);
}

}  // namespace vendor_detail

namespace factory_commands {

namespace {

vendor_detail::ModuleFidoGate& gate() {
  static vendor_detail::ModuleFidoGate g(LOGGER, "factory_commands");
  return g;
}

// The cached device; the mutex is never held across I/O.
std::mutex cache_mu;
std::shared_ptr<fido_hid_diag::CtapHidDevice> cached_device;

std::atomic<platform::hid::HidBackend*> backend_override{nullptr};
std::mutex tree_mu;
std::function<std::unique_ptr<platform::DeviceTree>()> tree_factory;

std::unique_ptr<fido_hid_diag::CtapHidDevice> first_device() {
  auto listing = fido_hid_diag::list_devices(hid_backend());
  auto device = listing.next();
  if (!device) throw std::runtime_error("No FIDO device found");
  return device;
}

std::optional<core::cbor::Value> send_sc1(fido_hid_diag::CtapHidDevice& device, std::int64_t cmd) {
  platform::print_stdout(device.to_string() + " " + std::to_string(cmd));
  Ctap2 ctap(device, Ctap2Mode::checked);
  return ctap.send_cbor(commands::value(commands::CTAP_FACTORY_SCREEN_SC1), core::cbor::Value(cmd));
}

std::string display_answer(const std::optional<core::cbor::Value>& answer) {
  return answer ? vendor_detail::display(*answer) : std::string("None");
}

std::optional<core::cbor::Value> first_device_sc1(std::string_view phase, int sub) {
  _wait_gate(phase);
  auto device = first_device();
  return send_sc1(*device, sub);
}

}  // namespace

const std::vector<std::pair<std::string_view, int>>& COMMANDS() {
  static const std::vector<std::pair<std::string_view, int>> table = {
      {"CTAP_SC1_DISABLE", CTAP_SC1_DISABLE},
      {"CTAP_SC1_ENABLE", CTAP_SC1_ENABLE},
      {"CTAP_SC1_LOW_POWER", CTAP_SC1_LOW_POWER},
      {"CTAP_SC1_ENTER_BOOTLOADER", CTAP_SC1_ENTER_BOOTLOADER},
      {"CTAP_SC1_ENTER_DEEP_SLEEP", CTAP_SC1_ENTER_DEEP_SLEEP},
      {"CTAP_SC1_INVERT_DISPLAY", CTAP_SC1_INVERT_DISPLAY},
      {"CTAP_SC1_USER_NAVIGATION_UP", CTAP_SC1_USER_NAVIGATION_UP},
      {"CTAP_SC1_USER_NAVIGATION_DOWN", CTAP_SC1_USER_NAVIGATION_DOWN},
      {"CTAP_SC1_USER_NAVIGATION_LEFT", CTAP_SC1_USER_NAVIGATION_LEFT},
      {"CTAP_SC1_USER_NAVIGATION_RIGHT", CTAP_SC1_USER_NAVIGATION_RIGHT},
      {"CTAP_SC1_GET_DISPLAY_BUFFER", CTAP_SC1_GET_DISPLAY_BUFFER},
      {"CTAP_SC1_SET_DISPLAY_BUFFER", CTAP_SC1_SET_DISPLAY_BUFFER},
  };
  return table;
}

void set_fido_gate(FidoInProgressFn is_in_progress_fn, double max_wait_sec, const FidoGateOptions& timing) {
  gate().set(std::move(is_in_progress_fn), max_wait_sec, timing);
}

void _wait_gate(std::string_view phase) { gate().wait(phase); }

std::shared_ptr<fido_hid_diag::CtapHidDevice> get_cached_device() {
  std::shared_ptr<fido_hid_diag::CtapHidDevice> device;
  {
    std::lock_guard lock(cache_mu);
    device = cached_device;
  }
  if (!device) {
    device = first_device();
    std::lock_guard lock(cache_mu);
    cached_device = device;
  }
  try {
    Ctap2 ctap(*device, Ctap2Mode::checked);
    platform::print_stdout("Ctap2 operations: send_cbor, get_info");
    platform::print_stdout("getInfo: " + display_answer(ctap.info_value()));
    const auto info = ctap.send_cbor(commands::value(commands::CtapCommand::GET_INFO));
    platform::print_stdout("getInfo: " + display_answer(info));
  } catch (...) {
    vendor_detail::print_current_exception();
    // A failing enumeration leaves the failed device cached.
    std::shared_ptr<fido_hid_diag::CtapHidDevice> replacement = first_device();
    std::lock_guard lock(cache_mu);
    cached_device = replacement;
    device = replacement;
  }
  return device;
}

std::optional<core::cbor::Value> send_command(std::int64_t cmd) {
  _wait_gate("send_command");
  const auto device = get_cached_device();
  return send_sc1(*device, cmd);
}

std::optional<core::cbor::Value> enter_bootloader() {
  return first_device_sc1("enter_bootloader", CTAP_SC1_ENTER_BOOTLOADER);
}

std::optional<core::cbor::Value> enter_deep_sleep() {
  return first_device_sc1("enter_deep_sleep", CTAP_SC1_ENTER_DEEP_SLEEP);
}

std::optional<core::cbor::Value> get_talvenor_info() {
  _wait_gate("get_talvenor_info");
  std::vector<std::optional<core::cbor::Value>> answers;
  auto listing = fido_hid_diag::list_devices(hid_backend());
  while (auto device = listing.next()) {
    platform::print_stdout(device->to_string());
    Ctap2 ctap(*device, Ctap2Mode::checked);
    answers.push_back(ctap.send_cbor(commands::value(commands::CTAP_GET_TALVENOR_INFO), core::cbor::Value(0)));
  }
  std::string line = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) line += ", ";
    line += display_answer(answers[i]);
  }
  platform::print_stdout(line + "]");
  if (answers.empty()) throw std::out_of_range("list index out of range");
  return std::move(answers.front());
}

int factory_test(const std::vector<std::string>& args) {
  CLI::App app{"", "factory_test"};
  std::string cmdtype;
  app.add_option("-c,--cmdtype", cmdtype, "Command type")->required();
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    platform::print_stdout(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    platform::print_stderr(app.help() + "factory_test: error: " + e.what());
    return 2;
  }
  const std::optional<std::int64_t> value = core::pytext::parse_int(cmdtype);
  if (!value) {
    platform::print_stderr("factory_test: error: invalid literal for int() with base 10: " +
                           core::pytext::repr_str(cmdtype));
    return 2;
  }
  send_command(*value);
  return 0;
}

platform::hid::HidBackend& hid_backend() {
  if (platform::hid::HidBackend* b = backend_override.load()) return *b;
  return platform::hid::process_backend();
}

void set_hid_backend_for_testing(platform::hid::HidBackend* backend) { backend_override.store(backend); }

void set_device_tree_for_testing(std::function<std::unique_ptr<platform::DeviceTree>()> factory) {
  std::lock_guard lock(tree_mu);
  tree_factory = std::move(factory);
}

std::unique_ptr<platform::DeviceTree> make_device_tree() {
  std::function<std::unique_ptr<platform::DeviceTree>()> factory;
  {
    std::lock_guard lock(tree_mu);
    factory = tree_factory;
  }
  if (factory) return factory();
  return platform::process_device_tree_handle();
}

void reset_cached_device_for_testing() {
  std::lock_guard lock(cache_mu);
  cached_device.reset();
}

}  // namespace factory_commands

}  // namespace talvenor::devices
