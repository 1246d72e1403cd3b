/*
 * Backs firmware flashing on the simulated machine: a plain file takes a bridge's package, and a
 * shared update target takes a badge's image. A flashing tool writes to the port's path, the
 * port's size checks tell waiting, complete and oversized apart, and the package parser turns the
 * content into a version or a refusal. On the badge side, the APDU handler and the status readers
 * use one target, so what arrives through the handler shows in the reported state.
 */
#include "service/simulated/simulated_firmware_fake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "devices/protocol/commands.h"
#include "devices/protocol/hid_debug.h"
#include "tests/fixtures/fw_update_target.h"

namespace talvenor::service::simulated {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> package_app_version(const std::string& package) {
  // Parsing without exceptions gives a discarded value for malformed bytes, so they are refused
  // like a wrong shape: {"app_version": 2} gives none.
  const Json j = Json::parse(package, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto it = j.find("app_version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string v = it->get<std::string>();
  if (v.empty() || v.size() > 32) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- the DFU port

DfuPort::DfuPort(const fs::path& base) {
  // mkdtemp replaces the six X's in this buffer, so it must be writable and afterwards holds the
  // real folder name.
  std::string pattern = (base / "tvdfu-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("DFU port folder under " + base.string() + ": " + std::strerror(errno));
  }
  folder_ = pattern;
  path_ = (folder_ / "ttyACM0").string();
  // Only the owner (the agent, as its flashing tool) may write the port.
  std::ofstream(path_, std::ios::binary).flush();
  ::chmod(path_.c_str(), 0600);
}

DfuPort::~DfuPort() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

bool DfuPort::overfull() const {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  return !ec && size > MAX_DFU_PACKAGE;
}

std::optional<std::string> DfuPort::written() const {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  // Exactly 1048576 bytes still counts as a package; one more gives none here and true from
  // overfull().
  if (ec || size == 0 || size > MAX_DFU_PACKAGE) return std::nullopt;
  std::ifstream in(path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---------------------------------------------------------------- a badge's firmware

BadgeFirmware::BadgeFirmware(std::string version)
    : initial_(std::move(version)), target_(std::make_shared<testing::FwUpdateTarget>()) {}

BadgeFirmware::~BadgeFirmware() = default;

devices::CustomCmdHandler BadgeFirmware::handler() const { return testing::fw_update_apdu_handler(target_); }

std::string BadgeFirmware::version() const {
  // A staged image alone changes nothing: with 2.1.5 staged and no apply, a badge begun on 2.0.200
  // still reports 2.0.200.
  if (target_->applies() > 0) {
    if (const auto v = target_->version()) return *v;
  }
  return initial_;
}

Json BadgeFirmware::describe() const {
  const std::optional<std::string> staged = target_->version();
  return {{"state", devices::commands::name(target_->state())},
          {"bytes_received", target_->bytes_received()},
          {"total_size", target_->total_size()},
          {"staged_version", staged ? Json(*staged) : Json(nullptr)},
          {"applies", target_->applies()}};
}

}  // namespace talvenor::service::simulated
