// The simulated machine of the service's test executables: the hardware a
// scenario file describes, on the virtual HID bus, in a device-tree fake and
// behind a USB-event source, put in place as the process's platform layers
// before the supervisor starts; and a control socket through which a road
// plugs, unplugs and moves devices while the service runs.
//
//   TALVENOR_TEST_SCENARIO=<file>  the hardware present at start (JSON)
//   TALVENOR_TEST_CONTROL=<path>   the control socket (one JSON object a line)
//
// The README's test section documents the scenario forms and the commands.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/threads.h"
#include "platform/tls_context.h"
#include "update/release_catalog.h"

namespace talvenor::platform {
class SerialPorts;
}
namespace talvenor::platform::hid {
class VirtualHidBus;
}

namespace talvenor::service::simulated {

using Json = nlohmann::ordered_json;

// A scenario or a device form that does not hold: unknown keys (named), a
// missing or mistyped field, a repeated serial.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Checks a whole scenario (every key and form) before plugging anything in.
  static void check_scenario(const Json& scenario);
  // Plugs in every device of a checked scenario.
  void load(const Json& scenario);
  // Puts the machine in place as the process's platform layers; false when
  // they are sealed already.
  bool install();
  // One advertisement of every badge in range of a bridge; an installed machine
  // does this every ADVERTISE_EVERY on a thread of its own. Returns how many.
  std::size_t advertise_once();
  static constexpr std::chrono::milliseconds ADVERTISE_EVERY{300};
  // What the devices do on their own after the agent's requests: bridges that
  // took their bootloader command leave the HID bus and show a DFU port; a
  // port that took a package starts its bridge again; a force connect of a
  // badge in range shows in the bridge's slot records; a badge that applied an
  // image reports its version. An installed machine does this every
  // ADVERTISE_EVERY as well. Returns how many devices changed.
  std::size_t settle();
  // Where DFU ports are made (a fresh private folder each); the temporary
  // folder by default.
  void set_dfu_folder(const std::filesystem::path& folder);
  // The machine's HID bus, for tests that talk to its devices directly.
  std::shared_ptr<platform::hid::VirtualHidBus> bus() const;
  // The machine's serial ports, where a bridge's DFU port shows.
  std::shared_ptr<platform::SerialPorts> serial_ports() const;

  // One control command; the answer {"ok": true, ...} or {"ok": false, "error": ...}.
  Json command(const Json& request);
  // One line of the control socket: a malformed line answers an error.
  std::string answer_line(const std::string& line);

  // Serves the control socket at `path` (mode 0600; peers of uid 0 or ours
  // only) on a thread of its own until stop_control(). Throws on failure.
  void serve_control(const std::filesystem::path& path);
  void stop_control();

  struct State;

 private:
  void control_loop(int listen_fd);

  std::shared_ptr<State> state_;
  std::mutex adv_mu_;  // guards adv_stop_; pairs with adv_cv_
  std::condition_variable adv_cv_;
  bool adv_stop_ = false;
  core::NamedThread advertiser_;
  int wake_fd_ = -1;
  std::filesystem::path control_path_;
  core::NamedThread control_thread_;
};

// The test executables' start: with TALVENOR_TEST_SCENARIO set, reads and
// checks the scenario (exit status 2 with the reason on standard error when
// it does not hold), plugs it in and installs the machine; with
// TALVENOR_TEST_CONTROL set, serves the control socket. Also installs the
// test CA of TALVENOR_TEST_TRUST_CA, and sends crash reports to the loopback
// URL prefix of TALVENOR_TEST_CRASH_URL. Before the supervisor starts; the
// machine lives until the process ends.
void start_from_environment(const char* program);

// The CA file as the process's default HTTPS trust and the release catalog's
// transport trust.
void install_test_trust(const std::filesystem::path& ca_file);
// The release catalog's transport that install_test_trust sets, over `tls`.
update::Getter trusting_getter(std::shared_ptr<platform::tls::TlsContext> tls);

}  // namespace talvenor::service::simulated
