// The second service host's description of this PC: the eight computer-name
// forms, the machine identifier and the host's version text, as one ordered
// map of texts. Built from the machine folder's name forms and identifier
// (one copy each); nothing is cached here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::machine {
class ComputerInfo;
}

namespace talvenor::cloud::durer_v2 {

// The second service host's version and build number.
inline constexpr std::string_view BUILD_NUMBER = "1000";
inline constexpr std::string_view APP_VERSION = "2.0.1000";

// The machine identifier, as the machine folder resolves it.
std::string get_machine_uuid();
// netbios, dns_hostname, dns_domain, dns_fully_qualified and their
// physical_ twins, each a name or "Error retrieving name".
nlohmann::ordered_json get_computer_names();
// The eight names, then machine_id and durer_version.
nlohmann::ordered_json get_machine_info();
// The same over a given identity source.
nlohmann::ordered_json get_machine_info(machine::ComputerInfo& info);

}  // namespace talvenor::cloud::durer_v2
