#include "ui/settings_files.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "core/atomic_file.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "settings/settings_export.h"
#include "ui/console_helpers.h"
#include "ui/settings_report.h"

namespace talvenor::ui::settings_files {

namespace pytext = core::pytext;
namespace exp = settings::settings_export;
namespace rs = settings::registry_settings;

namespace {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void fail(const std::string& text) { console_helpers::_report(text, false); }

std::string sorted_sections(const LinkJson& document) {
  std::vector<std::string> names;
  for (auto it = document.begin(); it != document.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

std::string wording(const std::string& source) {
  return source == "effective" ? "the settings in force on this machine" : "this machine's saved settings";
}

}  // namespace

std::string _export_note(const LinkJson* state, std::string_view host, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M UTC", &tm);
  std::string agent;
  if (state && state->is_object()) {
    auto durer = state->find("durer");
    if (durer != state->end() && durer->is_object()) {
      auto version = durer->find("version");
      if (version != durer->end() && version->is_string() && !version->get<std::string>().empty())
        agent = ", agent " + version->get<std::string>();
    }
  }
  return pytext::format("exported from %s on %s%s", std::string(host), std::string(stamp), agent);
}

std::string _export_note(const LinkJson* state) {
  return _export_note(state, host_name(), std::chrono::system_clock::now());
}

void _write_file(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw FolderTargetError(pytext::format("%s is a folder; name a file", path.string()));
  core::atomic_write(path, data);
}

int _cli_export(const std::string& path_text, const std::optional<std::string>& fmt_given, const std::string& target,
                const std::string& source, const ExportDeps& deps) {
  const std::string path = std::filesystem::absolute(path_text).string();
  const std::string fmt = fmt_given ? *fmt_given : exp::format_for_path(path).value_or("");

  LinkJson document = LinkJson::object();
  std::vector<std::string> complaints;
  std::optional<LinkJson> state;
  if (source == "machine") {
    const rs::LayerPtr layer = deps.machine_layer ? deps.machine_layer() : rs::layers(true).local;
    if (layer->error) {
      fail(pytext::format(
          "This machine's saved settings (HKLM\\%s\\%s) are refused by the agent itself, so they are not exported: %s",
          std::string(rs::LOCAL_KEY), std::string(rs::VALUE_NAME), *layer->error));
      return 1;
    }
    document = layer->overlay;
    complaints = layer->complaints;
  } else {
    std::shared_ptr<ControlLink> link = deps.make_link ? deps.make_link() : std::make_shared<PipeControlLink>();
    try {
      state = link->get_state();
    } catch (const ControlError& e) {
      fail(e.what());
      return 1;
    }
    if (auto it = state->find("effective"); it != state->end() && it->is_object()) document = *it;
    if (auto it = state->find("qdm_complaints"); it != state->end() && it->is_array())
      for (const auto& c : *it) complaints.push_back(c.is_string() ? c.get<std::string>() : pytext::dumps(c));
  }

  const LinkJson cleaned = exp::clean(document, &complaints);
  if (cleaned.empty()) {
    fail(pytext::format("Nothing to export: %s state nothing. Set the machine up first (the settings window's Setup "
                        "tab, or --import), or export --from effective.",
                        wording(source)));
    return 1;
  }

  exp::RenderOptions options;
  const LinkJson* note_state = state ? &*state : nullptr;
  options.note = deps.note ? deps.note(note_state) : _export_note(note_state);
  try {
    _write_file(path, exp::render(fmt, cleaned, target, options));
  } catch (const FolderTargetError& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  } catch (const core::FileError& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  } catch (const std::filesystem::filesystem_error& e) {
    fail(pytext::format("Could not write %s: %s", path, std::string(e.what())));
    return 1;
  }

  platform::print_stdout(pytext::format("Wrote %s", path));
  for (const auto& f : exp::FORMATS())
    if (f.name == fmt) platform::print_stdout(pytext::format("  %s", f.title));
  platform::print_stdout(pytext::format("  %s: %s", wording(source), sorted_sections(cleaned)));
  if (fmt != "json") platform::print_stdout(pytext::format("  lands in %s", exp::target_path(target)));
  for (const auto& c : complaints) settings_report::_print_safely(pytext::format("  left out: %s", c));
  return 0;
}

}  // namespace talvenor::ui::settings_files
