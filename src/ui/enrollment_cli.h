// `--show-enrollment`: shows this machine's enrollment code in the window, as
// text lines under a QR block on a terminal, or as one JSON document for
// scripts, after renewing the code on request; restarts itself elevated when
// the enrollment state cannot be read for lack of rights.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/enrollment/enrollment_key_store.h"
#include "ui/enrollment_view.h"
#include "ui/qdm_address.h"

namespace talvenor::ui::enrollment_cli {

inline constexpr std::string_view DESCRIPTION = "Show this machine's Talvenor enrollment code.";
inline constexpr std::string_view PROG = "TalvenorDurerService --show-enrollment";
// The executable named in the usage line when none is known.
inline constexpr std::string_view DEFAULT_PROGRAM = "TalvenorDurerService";
inline constexpr double DEFAULT_WAIT_SEC = 30.0;
// The options that rule out the window.
inline constexpr std::string_view _TEXT_FLAGS[] = {"--terminal-only", "--no-qr", "--json", "--new-code",
                                                   "--qdm-address"};

struct Options {
  std::filesystem::path key_dir;
  std::optional<std::string> base_url;
  bool terminal_only = false;
  bool no_qr = false;
  bool json = false;
  bool new_code = false;
  bool already_elevated = false;
  double wait = DEFAULT_WAIT_SEC;
  // The window's "Change..." from a terminal: the console address to check, save and restart with.
  std::optional<std::string> qdm_address;
};

// The options, or the status the parser ends with and what it prints
// (help: 0 on standard output; a usage error: 2 on standard error).
struct Parsed {
  std::optional<Options> options;
  int status = 0;
  std::string out;
  std::string err;
};
// Never throws for any list of texts; writes nothing. `program`: the
// executable the usage line names (each host runs this command).
Parsed parse_options(const std::vector<std::string>& args, const std::filesystem::path& default_key_dir,
                     std::string_view program = DEFAULT_PROGRAM);

// 0 for "ready", 1 for "enrolled", 2 for every other status.
int exit_code(const View& view);

// The document for scripts. `machine`: this computer's name (none: gethostname).
nlohmann::ordered_json view_json(const cloud::KeyStore& ks, const View& view, const std::string& base_url,
                                 const std::optional<std::string>& machine = std::nullopt);
// The document as written: indent 2, ASCII escapes, a line end.
std::string view_json_text(const nlohmann::ordered_json& doc);
// The document of a run that could not say where the PC stands: the same
// members, status "error", the failure as message and detail.
nlohmann::ordered_json failure_json(const std::string& message, const std::string& detail, const std::string& machine);

// The six "Label: value" lines, each `indent` spaces in.
std::string text_lines(const View& view, const std::string& machine, int indent);

// `link` as a QR symbol (level M, smallest version, quiet zone 1) drawn with
// half blocks, light modules filled; each line ends with a line end. Throws
// std::runtime_error when the encoder fails (a link too long for any symbol)
// and std::invalid_argument for a link holding a NUL.
std::string qr_text_block(std::string_view link);

// This computer's host name ("" when it cannot be had).
std::string machine_name();

// Log lines of the whole process go to standard error from now on.
void _route_logs_to_stderr();

// `gui` false: `msg` on standard error. `gui` true: a message box.
void _report(const std::string& msg, bool gui, const std::string& kind = "error");

// What `_run` reaches beyond the parser; `default_hooks` fills every member.
struct Hooks {
  std::filesystem::path default_key_dir;
  std::string program = std::string(DEFAULT_PROGRAM);  // for the usage line
  std::function<std::vector<std::string>()> process_args;  // after the program name
  std::function<bool()> is_inherited_console;
  std::function<bool()> is_elevated;
  // The status to end with (console_helpers::relaunch_elevated_as), none when it failed.
  std::function<std::optional<int>(const std::vector<std::string>& raw, bool foreground)> relaunch_elevated;
  std::function<void(const std::string& msg, bool gui, const std::string& kind)> report;
  std::function<void()> route_logs_to_stderr;
  std::function<void()> enable_utf8_stdout;
  std::function<std::unique_ptr<cloud::KeyStore>(const std::filesystem::path& dir)> open_store;
  std::function<std::string(const std::optional<std::string>& override)> dashboard_base_url;
  std::function<std::pair<View, std::string>(const cloud::KeyStore& ks, const View& view, const std::string& base,
                                             double wait)>
      renew;
  std::function<int(const cloud::KeyStore& ks, const View& view, const std::string& base)> show_window;
  std::function<std::string()> machine_name;
  // The window's check of a typed console address and, when it may be saved, its save (the
  // agent key's CloudSyncUrl, the service restarted, the new console probed).
  std::function<Validation(const std::string& text)> check_qdm_address;
  std::function<ChangeOutcome(const std::string& url)> save_qdm_address;
};
Hooks default_hooks();

// What happens when no window is given: the view's headline and detail
// reported in a box, "GUI unavailable (…)" on standard error, 0.
int window_unavailable(const View& view, const std::string& reason, const Hooks& hooks);

// True for EACCES or EPERM behind a store or state failure.
bool is_rights_refusal(const std::exception& e);

// The exit status. `argv` none: the process's arguments after the program name.
int _run(const std::optional<std::vector<std::string>>& argv, const Hooks& hooks);
int _run(const std::optional<std::vector<std::string>>& argv = std::nullopt);
// `_run`, with an unexpected failure traced on standard error, reported, 3.
int main(const std::optional<std::vector<std::string>>& argv, const Hooks& hooks);
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt);

}  // namespace talvenor::ui::enrollment_cli
