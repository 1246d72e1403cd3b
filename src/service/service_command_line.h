// The service command line on Linux: install, update, remove, start, stop and
// restart of "TalvenorDurerService" as a systemd unit.
//
// install/update write the unit (Type=notify, the executable with no
// arguments, Environment=PROGRAMDATA=..., a stop time-out above the 90 s stop
// wait hint, a restart after a failure within a start limit, the standard
// streams to the journal, the pipe folder as RuntimeDirectory= and, when
// PROGRAMDATA is /var/lib, the data folder as StateDirectory=) and reload
// systemd; before that they give the data folder to the unit's account
// (below). remove stops the service, then disables and deletes the unit, and
// says what it leaves (the data folder, the trusted certificate);
// start/stop/restart call systemctl. Where systemd is not running every
// command fails with a clear message.
//
// The two hosts are alternatives on one PC: install/update refuse while the
// other host's unit exists.
//
// The data folder ($PROGRAMDATA/TalvenorDurer) belongs to the account the
// unit runs as: install makes it 0700 for that account when missing, and
// hands over one that root or the replaced unit's account owns, as
// data_folder_hand_over.h says. A folder of any other account, a link, or
// one that others may write is refused. systemd does the same for
// StateDirectory= at each start.
//
// install checks in one order, and nothing is stopped or written when a
// check fails: the options and the account, the other host's unit, the
// data folder, each host's run lock of it (a holder other than the unit
// itself is refused); then come the stop (when the account changes or the
// folder changes hands), the run locks, the hand-over and the unit.
//
// Options (before the command):
//   --username USER   the unit's User= (the service runs as root without it)
//   --password        refused: a password on a command line is visible to
//                     every local user, and systemd needs none
//   --startup MODE    manual (not enabled), auto (enabled at boot), delayed
//                     (enabled at boot, as auto: systemd has no delayed start;
//                     the unit already waits for the network), disabled (not
//                     enabled, and RefuseManualStart=yes so it cannot be started)
//   --interactive, --perfmonini FILE, --perfmondll FILE
//                     accepted for compatibility; no effect under systemd
//   --wait SECONDS    start/stop/restart wait for the result at most this long;
//                     without it, or with 0, systemctl is not waited for
//                     (--no-block)
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/process.h"
#include "core/shell_word.h"

namespace talvenor::service {

inline constexpr const char* SYSTEMD_UNIT_NAME = "TalvenorDurerService.service";
// The second host's unit: the two hosts are alternatives, and install refuses while the other's
// unit exists.
inline constexpr const char* SECOND_HOST_UNIT_NAME = "TalvenorDurerServiceV2.service";
// Above the stop wait hint (deadline 60 s + backstop 30 s).
inline constexpr int UNIT_STOP_TIMEOUT_SEC = 100;
// Restart=on-failure waits this long before starting the service again...
inline constexpr int UNIT_RESTART_SEC = 5;
// ...and gives up after this many starts within this many seconds.
inline constexpr int UNIT_START_LIMIT_BURST = 5;
inline constexpr int UNIT_START_LIMIT_INTERVAL_SEC = 300;
// The journal's rate limit for the unit's standard streams: this many lines within this many
// seconds.
inline constexpr int UNIT_LOG_RATE_LIMIT_INTERVAL_SEC = 30;
inline constexpr int UNIT_LOG_RATE_LIMIT_BURST = 10000;
// remove, and an install that changes the account, wait this long for the stop (the unit's
// own stop time-out, and some).
inline constexpr int REMOVE_STOP_WAIT_SEC = UNIT_STOP_TIMEOUT_SEC + 30;
// systemd makes these under /var/lib and /run for the unit's account.
inline constexpr const char* UNIT_STATE_DIRECTORY = "TalvenorDurer";
inline constexpr const char* UNIT_RUNTIME_DIRECTORY = "talvenor";

enum class StartType { Manual, Auto, Delayed, Disabled };

// Which service the command line manages; the default is this executable's.
struct UnitIdentity {
  std::string unit_name = SYSTEMD_UNIT_NAME;
  std::string program = "TalvenorDurerService";  // the unit's header line and usage
  std::string display_name = "Talvenor Durer Service";
  std::string description;  // written as a comment when given
  bool manual_update = true;  // the program has the `update [--attempts N] …` mode (its usage says so)
};

struct UnitSettings {
  std::filesystem::path executable;
  std::string programdata;         // the PROGRAMDATA value the service gets
  std::optional<std::string> user;
  StartType startup = StartType::Manual;
  UnitIdentity identity;
  // Where systemd puts StateDirectory= (tests name another): the unit names
  // the data folder as one only when PROGRAMDATA is this folder.
  std::filesystem::path state_base = "/var/lib";
};

// A value that cannot go into a unit file safely (control characters, a user
// name outside the usual form).
class UnitValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The unit file's text. Throws UnitValueError.
std::string compose_unit(const UnitSettings& settings);
// Quotes one value for a unit file (double quotes, backslash escapes, "%%").
std::string quote_unit_value(std::string_view value);
// The same for a command line (ExecStart=), where "$" is written "$$".
std::string quote_exec_value(std::string_view value);

struct ServiceCommandContext {
  using Systemctl = std::function<core::ProcessResult(const std::vector<std::string>& args,
                                                      std::optional<std::chrono::milliseconds> timeout)>;
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // Present when systemd is the running service manager (sd_booted's test).
  std::filesystem::path systemd_marker = "/run/systemd/system";
  std::optional<std::filesystem::path> executable;  // empty: the running executable
  std::optional<std::string> programdata;           // empty: PROGRAMDATA, else /var/lib
  Systemctl systemctl;                              // empty: runs systemctl
  std::ostream* out = nullptr;                      // empty: std::cout
  std::ostream* err = nullptr;                      // empty: std::cerr
  UnitIdentity identity;
  std::filesystem::path state_base = "/var/lib";    // as UnitSettings::state_base
};

// The User= of a unit file, when it names one.
std::optional<std::string> unit_user(const std::filesystem::path& unit_path);

using core::quote_shell_word;

// Handles the arguments (everything after the program name). 0 on success;
// 1 after the usage text (bad or missing command, --password) or a failed
// command.
int handle_service_command_line(const std::vector<std::string>& args, ServiceCommandContext context = {});

// The usage text of `identity`'s program, naming every way it runs.
std::string service_usage_text(const UnitIdentity& identity = {});

}  // namespace talvenor::service
