// The settings process's command line: options, the scripted actions, the
// plain-text report or the window, and the elevated relaunch on refusal.
//
// The parser is written by hand rather than with CLI11: a value may be the next
// argument even when it begins with "-", "/?" is a flag, every problem is
// collected before anything is printed, and the refusal texts are fixed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/control_link.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_cli {

// The vocabulary (`_FLAGS`, `_VALUE_FLAGS`, `_ACTIONS`, `_USAGE`,
// `DEFAULT_WAIT_SEC`) is the settings model's.
using settings_ui::_ACTIONS;
using settings_ui::_FLAGS;
using settings_ui::_USAGE;
using settings_ui::_VALUE_FLAGS;
using settings_ui::DEFAULT_WAIT_SEC;

struct ParseResult {
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  std::vector<std::string> unknown;
  std::vector<std::string> problems;
};

// Never throws for any list of texts; writes nothing.
ParseResult _parse_args(const std::vector<std::string>& raw);

// The actions among the flags or with a value, in `_ACTIONS` order.
std::vector<std::string> actions_given(const ParseResult& parsed);

// What `_run` reaches beyond the parser. Every member has a production
// default (see `default_hooks`); tests replace them.
struct RunHooks {
  std::function<int(const std::string& path, const std::optional<std::string>& fmt, const std::string& target,
                    const std::string& source)>
      export_settings;
  std::function<int(const std::string& path)> import_settings;
  std::function<int(int wait_sec)> remove_old_provider;
  // Turns scripted output on: silent library logging, "?" for what cannot be encoded.
  std::function<void()> prepare_scripted_output;
  std::function<std::shared_ptr<ControlLink>()> make_link;
  std::function<bool()> is_inherited_console;
  std::function<bool()> is_elevated;
  // The status to end with (console_helpers::relaunch_elevated_as), none when it failed.
  std::function<std::optional<int>(const std::vector<std::string>& raw, bool foreground)> relaunch_elevated;
  std::function<void(const std::string& msg, bool gui)> report;
  std::function<std::string(const LinkJson& state)> as_text;
  std::function<void(const std::string& text)> print_text;
  // Lines of usage and refusals (a line feed follows each).
  std::function<void(const std::string& text)> print_line;
  std::function<int(std::shared_ptr<ControlLink> link, const LinkJson& state)> show_window;
};

// Production collaborators; the scripted actions are the ones given.
RunHooks default_hooks();

// The exit code for `argv` (the arguments after the program name, without "--settings").
int _run(const std::vector<std::string>& argv, const RunHooks& hooks);

// pkexec with "--settings", `raw` and the marker: detached for the window,
// in the foreground for the text report (its status).
std::optional<int> _relaunch_elevated(const std::vector<std::string>& raw, bool foreground = false);

// Whether the failure of the agent's pipe is a refusal for lack of rights.
bool is_rights_refusal(const ControlError& error);

// What the old-provider removal waits with; empty members take the system's.
struct RemoveDeps {
  std::function<double()> clock;         // monotonic seconds
  std::function<void(double)> sleep;     // pauses for seconds
  std::function<std::shared_ptr<ControlLink>()> client_factory;
};
inline constexpr double AGENT_RETRY_SEC = 5.0;
inline constexpr double JOB_POLL_SEC = 1.0;
inline constexpr double JOB_DEADLINE_SEC = 3600.0;

// Removes the old credential provider through the agent's job: 0, 3010 or 1.
// Progress goes to standard output, failures to standard error.
int _cli_remove_old_provider(int wait_sec, const RemoveDeps& deps = {});

// The settings entry: `_run` with the production collaborators; an escaping
// failure is reported and ends with 3.
int main(const std::vector<std::string>& argv);
// The same over the given collaborators (`hooks.report` and
// `hooks.is_inherited_console` report the failure).
int main(const std::vector<std::string>& argv, const RunHooks& hooks);

// Library logging dropped; standard output and error write "?" for a
// character the locale's encoding cannot represent.
void _prepare_scripted_output();

}  // namespace talvenor::ui::settings_cli
