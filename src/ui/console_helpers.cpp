#include "ui/console_helpers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/process.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"
#include "ui/settings_report.h"
#include "ui/window_args.h"

namespace talvenor::ui::console_helpers {

bool _is_inherited_console() { return platform::fd_is_open(1) && ::isatty(1) == 1; }

bool _is_elevated() { return ::geteuid() == 0; }

std::string crt_join(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    const bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

std::vector<std::string> elevated_argv(const std::filesystem::path& pkexec, const std::filesystem::path& exe,
                                       std::string_view mode, const std::vector<std::string>& raw,
                                       const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{pkexec.string(), "env"};
  for (const char* var : {"DISPLAY", "XAUTHORITY"})
    if (auto it = env.find(var); it != env.end()) argv.push_back(it->first + "=" + it->second);
  argv.push_back(exe.string());
  argv.emplace_back(mode);
  argv.insert(argv.end(), raw.begin(), raw.end());
  argv.emplace_back(_ELEVATED_FLAG);
  return argv;
}

std::optional<int> relaunch_elevated_as(std::string_view mode, const std::vector<std::string>& raw, bool foreground) {
  try {
    const auto pkexec = core::find_program_absolute("pkexec");
    if (!pkexec) return std::nullopt;
    std::map<std::string, std::string> env;
    for (const char* var : {"DISPLAY", "XAUTHORITY"})
      if (const char* v = std::getenv(var)) env.emplace(var, v);
    const auto argv = elevated_argv(*pkexec, platform::executable_path(), mode, raw, env);
    if (!foreground) {
      core::launch_detached(argv);
      return 0;
    }
    std::fflush(nullptr);  // what we wrote comes before its output
    const int status = core::run_foreground(argv);
    if (status == PKEXEC_DISMISSED || status == PKEXEC_NOT_AUTHORIZED) return std::nullopt;
    return status;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> _relaunch_elevated(const std::vector<std::string>& raw, bool foreground) {
  return relaunch_elevated_as("--show-enrollment", raw, foreground);
}

namespace {

// Writes "?" for each character an ASCII locale cannot show.
class ReplacingStream final : public platform::TextStream {
 public:
  ReplacingStream(std::shared_ptr<platform::TextStream> inner, bool ascii_only)
      : inner_(std::move(inner)), ascii_only_(ascii_only) {}
  bool write(std::string_view text) override {
    return inner_->write(settings_report::replace_unencodable(text, ascii_only_));
  }

 private:
  std::shared_ptr<platform::TextStream> inner_;
  bool ascii_only_;
};

}  // namespace

void _enable_utf8_stdout() {
  const bool ascii_only = !settings_report::locale_is_utf8();
  for (auto name : {platform::StdStreamName::Stdout, platform::StdStreamName::Stderr}) {
    auto s = platform::std_stream(name);
    if (s && !dynamic_cast<ReplacingStream*>(s.get()))
      platform::set_std_stream(name, std::make_shared<ReplacingStream>(s, ascii_only));
  }
}

void _hide_console() {}

std::optional<std::filesystem::path> _window_icon_source() { return std::nullopt; }

void _apply_window_icon(tk::Interp& interp, const std::string& root) {
  const auto source = _window_icon_source();
  if (!source || source->empty()) return;
  try {
    interp.call({"wm", "iconbitmap", root, "-default", source->string()});
  } catch (const std::exception&) {  // the default icon stays
  }
}

void _report(const std::string& msg, bool gui, const std::string& kind, const DialogsFactory& dialogs) {
  if (!gui) {
    platform::print_stderr(msg);
    return;
  }
  _hide_console();
  try {
    tk::Interp interp;
    interp.call({"wm", "attributes", ".", "-topmost", "1"});
    interp.call({"wm", "withdraw", "."});
    _apply_window_icon(interp, ".");
    std::unique_ptr<Dialogs> boxes = dialogs ? dialogs(interp) : std::make_unique<TkDialogs>(interp);
    if (kind == "info")
      boxes->info(std::string(REPORT_TITLE), msg, ".");
    else
      boxes->error(std::string(REPORT_TITLE), msg, ".");
  } catch (const std::exception&) {
    platform::print_stderr(msg);
  }
}

}  // namespace talvenor::ui::console_helpers
