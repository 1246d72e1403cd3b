#include "ui/settings_cli.h"


#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <thread>

#include "bridge/bridge_fw_trust.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "settings/settings_export.h"
#include "ui/callers_environment.h"
#include "ui/console_helpers.h"
#include "ui/durer_asks.h"
#include "ui/settings_files.h"
#include "ui/settings_report.h"
#include "ui/settings_window.h"
#include "ui/throw_trace.h"
#include "ui/window_args.h"

namespace talvenor::ui::settings_cli {

namespace pytext = core::pytext;
namespace settings_export = settings::settings_export;

namespace {

template <class List>
bool contains(const List& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string format_names() {
  std::vector<std::string> names;
  for (const auto& f : settings_export::FORMATS()) names.push_back(f.name);
  return join(names, ", ");
}

std::optional<std::string> value_of(const ParseResult& p, const std::string& name) {
  auto it = p.values.find(name);
  if (it == p.values.end()) return std::nullopt;
  return it->second;
}

// Decimal digits only, 0..3600; the length is checked before any conversion.
std::optional<int> wait_seconds(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (text.size() - first > 4) return std::nullopt;
  int n = std::stoi(text.substr(first));
  if (n > 3600) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> actions_given(const ParseResult& parsed) {
  std::vector<std::string> out;
  for (const auto& action : _ACTIONS) {
    const std::string a(action);
    if (parsed.flags.count(a) || parsed.values.count(a)) out.push_back(a);
  }
  return out;
}

ParseResult _parse_args(const std::vector<std::string>& raw) {
  ParseResult r;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    const std::size_t eq = arg.find('=');
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    if (contains(_VALUE_FLAGS, name)) {
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < raw.size()) {
        value = raw[++i];
      }
      if (value && pytext::strip(*value).empty()) value.reset();
      if (!value) {
        r.problems.push_back(pytext::format("%s needs a value.", name));
      } else if (r.values.count(name)) {
        r.problems.push_back(pytext::format("%s is given twice.", name));
      } else {
        r.values.emplace(name, *value);
      }
    } else if (contains(_FLAGS, arg)) {
      r.flags.insert(arg);
    } else if (!arg.empty() && arg[0] == '-') {
      r.unknown.push_back(arg);
    } else {
      r.problems.push_back(pytext::format("Unexpected argument: %s", arg));
    }
  }

  const auto actions = actions_given(r);
  if (actions.size() > 1) r.problems.push_back(pytext::format("Use one of %s at a time.", join(actions, ", ")));
  for (const char* opt : {"--format", "--to", "--from"})
    if (r.values.count(opt) && !r.values.count("--export"))
      r.problems.push_back(pytext::format("%s goes with --export.", opt));
  if (r.values.count("--wait") && !r.flags.count("--remove-old-provider"))
    r.problems.push_back("--wait goes with --remove-old-provider.");
  if (auto fmt = value_of(r, "--format")) {
    const auto& formats = settings_export::FORMATS();
    if (std::none_of(formats.begin(), formats.end(), [&](const auto& f) { return f.name == *fmt; }))
      r.problems.push_back(pytext::format("--format is one of: %s.", format_names()));
  }
  const std::string to = value_of(r, "--to").value_or(std::string(settings_export::POLICY));
  const auto& targets = settings_export::TARGET_KEYS();
  if (std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == to; }))
    r.problems.push_back("--to is policy or machine.");
  const std::string from = value_of(r, "--from").value_or("machine");
  if (from != "machine" && from != "effective") r.problems.push_back("--from is machine or effective.");
  if (auto w = value_of(r, "--wait"); w && !wait_seconds(*w))
    r.problems.push_back("--wait is a number of seconds, 0 to 3600.");
  if (auto path = value_of(r, "--export"); path && !r.values.count("--format") && !settings_export::format_for_path(*path))
    r.problems.push_back(pytext::format(
        "The file name's extension does not say which form to write; name one with --format (%s).", format_names()));
  return r;
}

bool is_rights_refusal(const ControlError& error) { return error.winerror == 5; }

int _run(const std::vector<std::string>& argv, const RunHooks& hooks) {
  const bool relaunched = contains(argv, _ELEVATED_FLAG);
  std::vector<std::string> args;
  for (const auto& a : argv)
    if (a != _ELEVATED_FLAG) args.push_back(a);

  for (const auto& a : args)
    if (a == "--help" || a == "-h" || a == "/?") {
      hooks.print_line(_USAGE());
      return 0;
    }

  const ParseResult parsed = _parse_args(args);
  if (!parsed.unknown.empty()) {
    hooks.print_line(pytext::format("Unknown option(s): %s", join(parsed.unknown, " ")));
    hooks.print_line("");
    hooks.print_line(_USAGE());
    return 2;
  }
  if (!parsed.problems.empty()) {
    for (const auto& p : parsed.problems) hooks.print_line(p);
    hooks.print_line("");
    hooks.print_line(_USAGE());
    return 2;
  }

  if (!actions_given(parsed).empty() && hooks.prepare_scripted_output) hooks.prepare_scripted_output();
  auto missing = [&](std::string_view action) {
    platform::print_stderr(pytext::format("%s is not available in this build.", action));
    return 1;
  };
  if (auto path = value_of(parsed, "--export")) {
    if (!hooks.export_settings) return missing("--export");
    return hooks.export_settings(*path, value_of(parsed, "--format"),
                                 value_of(parsed, "--to").value_or(std::string(settings_export::POLICY)),
                                 value_of(parsed, "--from").value_or("machine"));
  }
  if (auto path = value_of(parsed, "--import")) {
    if (!hooks.import_settings) return missing("--import");
    return hooks.import_settings(*path);
  }
  if (parsed.flags.count("--remove-old-provider")) {
    if (!hooks.remove_old_provider) return missing("--remove-old-provider");
    auto w = value_of(parsed, "--wait");
    return hooks.remove_old_provider(w ? *wait_seconds(*w) : DEFAULT_WAIT_SEC);
  }

  bool text;
  if (parsed.flags.count("--terminal-only"))
    text = true;
  else if (parsed.flags.count("--gui"))
    text = false;
  else
    text = hooks.is_inherited_console();

  auto link = hooks.make_link();
  LinkJson state;
  try {
    state = link->get_state();
  } catch (const ControlError& e) {
    if (is_rights_refusal(e) && !relaunched && !hooks.is_elevated()) {
      // The report's elevated run writes to our streams and ends with its own status.
      if (const auto status = hooks.relaunch_elevated(args, text)) return *status;
      hooks.report("This window needs to run as an administrator, and the prompt was declined.", !text);
      return 1;
    }
    hooks.report(e.what(), !text);
    return 1;
  }
  if (text) {
    hooks.print_text(hooks.as_text(state));
    return 0;
  }
  return hooks.show_window(link, state);
}

std::optional<int> _relaunch_elevated(const std::vector<std::string>& raw, bool foreground) {
  return console_helpers::relaunch_elevated_as("--settings", raw, foreground);
}

namespace {

// Drops every record: keeps library log lines off a script's console.
class DropHandler final : public core::logging::Handler {
 protected:
  void emit(const core::logging::Record&) override {}
};

}  // namespace

void _prepare_scripted_output() {
  core::logging::get_logger("talvenor_durer").add_handler(std::make_shared<DropHandler>());
  console_helpers::_enable_utf8_stdout();
}

namespace {

bool is_transient(const std::string& message) {
  const std::string m = pytext::lower(message);
  return m.find("not running") != std::string::npos || m.find("too many") != std::string::npos ||
         m.find("before the timeout") != std::string::npos;
}

void say(const std::string& line) { settings_report::_print_safely(line); }
void complain(const std::string& line) { platform::print_stderr(line); }

// A member read as a mapping; missing, empty or not one: {}.
LinkJson mapping_at(const LinkJson& parent, std::string_view key) {
  if (!parent.is_object()) return LinkJson::object();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return LinkJson::object();
  return *it;
}

std::string text_or(const LinkJson& parent, std::string_view key, std::string fallback) {
  if (!parent.is_object()) return fallback;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return fallback;
  std::string t = it->is_string() ? it->get<std::string>() : pytext::dumps(*it);
  if (t.empty() || (it->is_boolean() && !it->get<bool>())) return fallback;
  return t;
}

bool list_empty(const LinkJson& parent, std::string_view key) {
  auto it = parent.find(key);
  return it == parent.end() || it->is_null() || (it->is_array() && it->empty()) ||
         (it->is_string() && it->get<std::string>().empty()) || (it->is_boolean() && !it->get<bool>());
}

}  // namespace

int _cli_remove_old_provider(int wait_sec, const RemoveDeps& deps) {
  const auto clock = deps.clock ? deps.clock : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const auto sleep = deps.sleep ? deps.sleep : [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
  std::shared_ptr<ControlLink> client = deps.client_factory ? deps.client_factory() : nullptr;
  if (!client)
    client = std::make_shared<PipeControlLink>(local::control_client::ControlClient(
        std::string(local::control_pipe::PIPE_NAME), local::control_client::DEFAULT_TIMEOUT_SEC, nullptr,
        ASK_REPLY_GRACE_SEC));
  const double deadline = clock() + wait_sec;
  bool waiting_said = false;

  LinkJson state;
  for (;;) {
    try {
      state = client->get_state();
      break;
    } catch (const ControlError& e) {
      const std::string text = e.what();
      if (!is_transient(text) || !(clock() < deadline)) {
        complain(text);
        return 1;
      }
      if (!waiting_said) {
        say(pytext::format("Waiting up to %d s for the Talvenor agent...", wait_sec));
        waiting_said = true;
      }
      sleep(AGENT_RETRY_SEC);
    }
  }

  const LinkJson system = mapping_at(state, "system");
  const std::string version = text_or(mapping_at(state, "durer"), "version", "?");
  auto legacy_it = system.find("legacy_cp");
  if (legacy_it == system.end() || !legacy_it->is_object()) {
    complain(pytext::format("This agent (%s) is too old to remove the old provider; update it first.", version));
    return 1;
  }
  const LinkJson legacy = *legacy_it;
  auto present = legacy.find("present");
  if (present == legacy.end() || present->is_null()) {
    complain(pytext::format("Could not tell whether the old provider is installed: %s",
                            text_or(legacy, "error", "no reason given")));
    return 1;
  }
  const bool is_present = present->is_boolean() ? present->get<bool>() : !present->empty();
  if (!is_present && list_empty(legacy, "files")) {
    say("No old Talvenor credential provider on this machine; nothing to do.");
    return 0;
  }
  std::string summary = text_or(legacy, "summary", "");
  if (summary.empty()) {
    std::vector<std::string> files;
    if (auto f = legacy.find("files"); f != legacy.end() && f->is_array())
      for (const auto& path : *f) files.push_back(path.is_string() ? path.get<std::string>() : pytext::dumps(path));
    summary = "left-over files: " + join(files, ", ");
  }
  say(pytext::format("Old Talvenor credential provider: %s", summary));

  LinkJson job;
  for (;;) {
    try {
      job = mapping_at(client->start_job("remove_legacy_cp"), "job");
      break;
    } catch (const ControlError& e) {
      const std::string text = e.what();
      if (text.find("still running") == std::string::npos || !(clock() < deadline)) {
        complain(text);
        return 1;
      }
      sleep(AGENT_RETRY_SEC);
    }
  }

  std::optional<std::string> shown;
  const double job_deadline = clock() + JOB_DEADLINE_SEC;
  while (text_or(job, "state", "") == "running") {
    const std::string step = text_or(job, "step", "");
    if (!step.empty() && step != shown) {
      shown = step;
      say(pytext::format("  ... %s", step));
    }
    if (clock() > job_deadline) {
      complain("The removal is still running after an hour; the agent carries on with it.");
      return 1;
    }
    sleep(JOB_POLL_SEC);
    try {
      const LinkJson id = job.contains("id") ? job["id"] : LinkJson();
      job = mapping_at(client->job_status(id.is_string() ? id.get<std::string>() : pytext::dumps(id)), "job");
    } catch (const ControlError& e) {
      complain(pytext::format("Lost track of the removal: %s", e.what()));
      return 1;
    }
  }
  if (auto log = job.find("log"); log != job.end() && log->is_array())
    for (const auto& line : *log) say("  " + (line.is_string() ? line.get<std::string>() : pytext::dumps(line)));
  if (text_or(job, "state", "") != "succeeded") {
    complain(pytext::format("Removing the old provider failed: %s", text_or(job, "error", "no reason given")));
    return 1;
  }
  const LinkJson result = mapping_at(job, "result");
  auto reboot = result.find("reboot_needed");
  if (reboot != result.end() && reboot->is_boolean() && reboot->get<bool>()) {
    say("Removed. Restart the machine to finish: some files were in use and go at the restart.");
    return 3010;
  }
  say("Removed.");
  return 0;
}

int main(const std::vector<std::string>& argv, const RunHooks& hooks) {
  // A stack taken in the catch below shows only this function: the trace is the thrower's.
  throw_trace::Recording where;
  try {
    return _run(argv, hooks);
  } catch (const std::exception& e) {
    const std::string thrown = throw_trace::take_text(e);
    core::logging::Record record;
    core::logging::describe_current_exception(record);
    if (!thrown.empty()) record.exc_text = thrown + record.exc_type + ": " + record.exc_message;
    platform::print_stderr(record.exc_text);
    bool scripted = false;
    for (const auto& a : argv)
      if (contains(_ACTIONS, a.substr(0, a.find('=')))) scripted = true;
    const bool gui = !scripted && !hooks.is_inherited_console();
    hooks.report(std::string("The settings window could not start.\n\n") + e.what(), gui);
    return 3;
  }
}

int main(const std::vector<std::string>& argv) {
  // Before the window's first certificate, locale or display (see enrollment_cli).
  drop_callers_environment();
  return main(argv, default_hooks());
}

RunHooks default_hooks() {
  RunHooks h;
  h.prepare_scripted_output = _prepare_scripted_output;
  h.make_link = [] { return std::make_shared<PipeControlLink>(); };
  h.is_inherited_console = console_helpers::_is_inherited_console;
  h.is_elevated = console_helpers::_is_elevated;
  h.relaunch_elevated = _relaunch_elevated;
  h.remove_old_provider = [](int wait_sec) { return _cli_remove_old_provider(wait_sec); };
  h.import_settings = [](const std::string& path) { return settings_files::_cli_import(path); };
  h.export_settings = [](const std::string& path, const std::optional<std::string>& fmt, const std::string& target,
                         const std::string& source) { return settings_files::_cli_export(path, fmt, target, source); };
  h.report = [](const std::string& msg, bool gui) { console_helpers::_report(msg, gui); };
  h.as_text = [](const LinkJson& state) { return settings_report::_as_text(state); };
  h.print_text = settings_report::_print_safely;
  h.print_line = [](const std::string& text) { platform::print_stdout(text); };
  h.show_window = [](std::shared_ptr<ControlLink> link, const LinkJson& state) {
    bridge::install_firmware_source_checks();
    return _show_window(std::move(link), state);
  };
  return h;
}

}  // namespace talvenor::ui::settings_cli
