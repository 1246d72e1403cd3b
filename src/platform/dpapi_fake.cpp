#include "platform/dpapi_fake.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace talvenor::platform::dpapi {

TempMachineProtection::TempMachineProtection() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvenor_dpapi.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary key folder");
  dir_ = tmpl;
  layer_ = std::make_shared<MachineKeyProtection>(dir_ / "machine.key");
  set_machine_protection(layer_);
}

TempMachineProtection::~TempMachineProtection() {
  set_machine_protection(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace talvenor::platform::dpapi
