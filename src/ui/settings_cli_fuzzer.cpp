// The settings command line on hostile input. The first byte picks a road:
// (a) the rest, split at NUL bytes, as an argument list through the parser and
// the run's decisions (collaborators record, nothing is written or asked);
// (b) the rest as an import file's bytes through decoding and the import's
// document checks. Only the decoder's value error may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/registry_settings.h"
#include "settings/settings_merge.h"
#include "ui/control_link_fake.h"
#include "ui/settings_cli.h"
#include "ui/settings_files.h"

namespace cli = talvenor::ui::settings_cli;
namespace files = talvenor::ui::settings_files;

namespace {

void args_road(const std::string& data) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= data.size(); ++i)
    if (i == data.size() || data[i] == '\0') {
      args.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  const cli::ParseResult parsed = cli::_parse_args(args);
  if (cli::actions_given(parsed).size() > 1 && parsed.problems.empty()) std::abort();
  cli::RunHooks h;
  std::string out;
  int acted = 0;
  h.export_settings = [&](const std::string&, const std::optional<std::string>&, const std::string&,
                          const std::string&) { return ++acted, 0; };
  h.import_settings = [&](const std::string&) { return ++acted, 0; };
  h.remove_old_provider = [&](int wait) {
    if (wait < 0 || wait > 3600) std::abort();
    return ++acted, 0;
  };
  h.prepare_scripted_output = [] {};
  h.make_link = [] { return std::make_shared<talvenor::ui::FakeControlLink>(); };
  h.is_inherited_console = [] { return true; };
  h.is_elevated = [] { return false; };
  h.relaunch_elevated = [](const std::vector<std::string>&, bool) { return std::optional<int>(); };
  h.report = [&](const std::string& m, bool) { out += m; };
  h.as_text = [](const talvenor::ui::LinkJson&) { return std::string("report"); };
  h.print_text = [&](const std::string& t) { out += t; };
  h.print_line = [&](const std::string& t) { out += t; };
  h.show_window = [](std::shared_ptr<talvenor::ui::ControlLink>, const talvenor::ui::LinkJson&) { return 0; };
  const int code = cli::_run(args, h);
  if (code != 0 && code != 2 && code != 1) std::abort();
  if (code == 2 && acted) std::abort();
}

void import_road(const std::string& data) {
  talvenor::ui::LinkJson document;
  try {
    document = files::_decode_json_bytes(data);
  } catch (const files::FileValueError&) {
    return;
  }
  if (!document.is_object() || document.empty()) return;
  if (talvenor::settings::registry_settings::misspelt_update_policy(document)) return;
  std::vector<std::string> complaints;
  (void)talvenor::settings::settings_merge::clean_document(document, "fuzz.json", &complaints);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    import_road(rest);
  else
    args_road(rest);
  return 0;
}
