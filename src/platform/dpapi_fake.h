// Data protection for tests: the real sealing under a machine key kept in a
// temporary folder of the test's own, installed as the process-wide layer for
// the fake's lifetime.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/dpapi.h"

namespace talvenor::platform::dpapi {

class TempMachineProtection {
 public:
  // Makes the folder and installs the layer (set_machine_protection).
  TempMachineProtection();
  // Puts the default layer back and removes the folder.
  ~TempMachineProtection();
  TempMachineProtection(const TempMachineProtection&) = delete;
  TempMachineProtection& operator=(const TempMachineProtection&) = delete;

  DataProtection& layer() { return *layer_; }
  const std::filesystem::path& key_file() const { return layer_->key_file(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<MachineKeyProtection> layer_;
};

}  // namespace talvenor::platform::dpapi
