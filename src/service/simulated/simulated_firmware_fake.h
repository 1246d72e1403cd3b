// Firmware on the simulated machine: a bridge's bootloader, which shows a DFU
// serial port that the flashing tool writes its package into, and a badge's
// firmware-update target behind its bridge slot.
//
// The DFU port is a file in a private folder of the machine. The stand-in
// flashing tool (tests/fixtures/fake_nrfutil.py) writes the package it was
// given into a port that is such a file; the bootloader takes a package of the
// tests' form ({"app_version": "2.1.0"}) and the bridge starts again on that
// version, or on its old one for anything else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::testing {
class FwUpdateTarget;
}

namespace talvenor::service::simulated {

// DFU ports show with the bootloader's USB ids.
inline constexpr const char* DFU_PORT_VID = "1915";
inline constexpr const char* DFU_PORT_PID = "521f";
// The largest package a DFU port takes; past it the flash counts as failed.
inline constexpr std::uintmax_t MAX_DFU_PACKAGE = 1024 * 1024;

// The application version a package of the tests' form names; none for
// anything else (the bootloader refuses it).
std::optional<std::string> package_app_version(const std::string& package);

// One bridge's DFU port while it waits in its bootloader: an empty file in a
// fresh private folder under `base`, removed with the port.
class DfuPort {
 public:
  explicit DfuPort(const std::filesystem::path& base);
  ~DfuPort();
  DfuPort(const DfuPort&) = delete;
  DfuPort& operator=(const DfuPort&) = delete;

  const std::string& path() const { return path_; }
  // What a flashing tool wrote to the port so far; none while nothing was
  // written, or when more than MAX_DFU_PACKAGE was.
  std::optional<std::string> written() const;
  bool overfull() const;

 private:
  std::filesystem::path folder_;
  std::string path_;
};

// A badge's firmware-update target and the version it runs: the scenario's
// until an image was applied, then the applied image's.
class BadgeFirmware {
 public:
  explicit BadgeFirmware(std::string version);
  ~BadgeFirmware();
  BadgeFirmware(const BadgeFirmware&) = delete;
  BadgeFirmware& operator=(const BadgeFirmware&) = delete;

  // The firmware-update APDUs of the badge's custom command.
  devices::CustomCmdHandler handler() const;
  std::string version() const;
  // The update's state for the control socket's list.
  nlohmann::ordered_json describe() const;

 private:
  std::string initial_;
  std::shared_ptr<testing::FwUpdateTarget> target_;
};

}  // namespace talvenor::service::simulated
