#include "cloud/durer_v2_computer_info.h"

#include "machine/computer_info.h"

namespace talvenor::cloud::durer_v2 {

std::string get_machine_uuid() { return machine::get_machine_uuid(); }

nlohmann::ordered_json get_computer_names() { return machine::get_computer_names(); }

nlohmann::ordered_json get_machine_info(machine::ComputerInfo& info) {
  const std::string version(APP_VERSION);
  nlohmann::ordered_json out = info.get_computer_names();
  out["machine_id"] = info.get_machine_uuid();
  out["durer_version"] = version;
  return out;
}

nlohmann::ordered_json get_machine_info() { return get_machine_info(machine::process_computer_info()); }

}  // namespace talvenor::cloud::durer_v2
