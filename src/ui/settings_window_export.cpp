// Export for Group Policy: the ticked settings as one registry line or as a file in one of
// the export formats, for the Group Policy key or the machine's own key of other machines.
#include <algorithm>

#include "settings/registry_settings.h"
#include "settings/settings_export.h"
#include "ui/settings_files.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace exp = settings::settings_export;
namespace reg = settings::registry_settings;
namespace theme = ui_theme;

namespace {

std::string key_of(std::string_view target) {
  for (const auto& [name, key] : exp::TARGET_KEYS()) {
    if (name == target) return std::string(key);
  }
  return std::string(exp::TARGET_KEYS().front().second);
}

}  // namespace

void SettingsWindow::_write_export_file(const std::string& path, const std::string& bytes) {
  if (export_writer) {
    export_writer(path, bytes);
    return;
  }
  // The window may run as root while another client of the display types into it: the
  // export follows no link, in its folders or at the target, and replaces only a plain file.
  settings_files::_write_file(path, bytes);
}

void SettingsWindow::_export() {
  tk::Interp& tk = *interp_;
  const std::string title(su::_WINDOW_TITLE);
  std::optional<LinkJson> collected = _collect();
  if (!collected) return;
  if (!_update_cards_ok(true)) return;
  const su::Json cleaned = exp::clean(_own_values(*collected));
  if (cleaned.empty()) {
    dialogs_->info(title,
                   "Nothing is ticked, so there is nothing to export.\n\nTick the settings to carry over - or apply a "
                   "sign-in preset on the Setup tab first: what it saves comes ticked.",
                   root_);
    return;
  }
  const std::string line = reg::one_line(cleaned);
  const std::string note = _export_note();

  const std::string dlg = tk.create("toplevel", child(root_, "export"));
  export_dialog = dlg;
  tk.call({"wm", "title", dlg, "Talvenor - Export settings"});
  tk.call({"wm", "transient", dlg, root_});
  // X11 refuses a grab on a window that is not viewable yet: grab once it is mapped.
  auto _grab = [&tk, dlg] {
    try {
      tk.call({"grab", "set", dlg});
    } catch (const tk::TclError&) {
    }
  };
  tk.update_idletasks();
  if (tk.winfo("viewable", dlg) == "1") {
    _grab();
  } else {
    tk.bind(dlg, "<Map>", [&tk, dlg, _grab](const tk::Event& e) {
      if (e.widget == dlg && tk.winfo("viewable", dlg) == "1") _grab();
      return tk::Flow::proceed;
    });
  }

  const std::string frame = tk.create("ttk::frame", dlg + ".f", {"-padding", "12"});
  tk.pack(frame, {"-fill", "both", "-expand", "1"});
  const std::string wrap = tk::num(_px(660));

  std::vector<std::string> sections;
  for (const auto& kv : cleaned.items()) sections.push_back(kv.key());
  std::sort(sections.begin(), sections.end());
  std::string names;
  for (std::size_t i = 0; i < sections.size(); ++i) names += (i ? ", " : "") + sections[i];
  const std::string intro = tk.create(
      "ttk::label", frame + ".intro",
      {"-text",
       "These settings go to the other machines: " + names + ". Every form below carries the same text, " +
           std::to_string(line.size()) + " characters on one line.",
       "-wraplength", wrap, "-justify", "left"});
  tk.pack(intro, {"-anchor", "w"});

  const std::string box = tk.create("text", frame + ".doc", {"-height", "12", "-width", "86", "-wrap", "none"});
  tk.call({box, "insert", "1.0", exp::readable_json(cleaned)});
  tk.configure(box, {"-state", "disabled"});
  tk.pack(box, {"-fill", "both", "-expand", "1", "-pady", tk::Value::list({"6", "0"})});

  int n = 0;
  for (const std::string& problem : su::export_problems(cleaned, held.state)) {
    const std::string label =
        tk.create("ttk::label", frame + ".problem" + std::to_string(++n),
                  {"-text", problem, "-foreground", theme::DANGER, "-wraplength", wrap, "-justify", "left"});
    tk.pack(label, {"-anchor", "w", "-pady", tk::Value::list({"4", "0"})});
  }

  const std::string where =
      tk.create("ttk::labelframe", frame + ".where", {"-text", "Where it lands on the other machines", "-padding", "8"});
  tk.pack(where, {"-fill", "x", "-pady", tk::Value::list({"8", "0"})});
  const std::string by_hand = tk.create("ttk::label", frame + ".byhand", {"-wraplength", wrap, "-justify", "left"});
  const std::string buttons = tk.create("ttk::frame", frame + ".buttons");
  // The dialog's variables go with it, after its widgets.
  const std::string target = tk.variable(std::string(exp::POLICY), dlg);
  std::string reg_title;
  std::vector<tk::Value> titles;
  for (const exp::Format& f : exp::FORMATS()) {
    titles.emplace_back(f.title);
    if (f.name == "reg") reg_title = f.title;
  }
  const std::string chosen = tk.variable(reg_title, dlg);

  n = 0;
  for (const auto& [name, key] : exp::TARGET_KEYS()) {
    std::string target_title;
    for (const auto& [t, words] : exp::TARGET_TITLES()) {
      if (t == name) target_title = std::string(words);
    }
    const std::string radio = tk.create(
        "ttk::radiobutton", where + ".t" + std::to_string(++n),
        {"-variable", target, "-value", std::string(name),
         "-text", "HKLM\\" + std::string(key) + ", value " + std::string(reg::VALUE_NAME) + " - " + target_title});
    tk.pack(radio, {"-anchor", "w"});
  }

  tk.pack(by_hand, {"-anchor", "w", "-pady", tk::Value::list({"8", "0"})});
  auto _by_hand_text = [&tk, target, by_hand] {
    const std::string current = tk.get_text(target);
    std::string text =
        "By hand in Group Policy: Group Policy Management Editor > Computer Configuration > Preferences > Windows "
        "Settings > Registry > New > Registry Item. Action Update, hive HKEY_LOCAL_MACHINE, Key Path " +
        key_of(current) + ", Value name " + std::string(reg::VALUE_NAME) +
        ", type REG_SZ, and the line as its Value data.";
    if (current == exp::MACHINE) {
      text +=
          " A Group Policy item rewrites the machine's own value at every refresh, undoing changes saved on the "
          "machine; for Group Policy, choose the Group Policy key.";
    }
    tk.configure(by_hand, {"-text", text});
  };
  tk.trace_write(target, _by_hand_text, dlg);
  _by_hand_text();

  tk.pack(buttons, {"-fill", "x", "-pady", tk::Value::list({"10", "0"})});
  auto _copy_line = [this, &tk, line, target, dlg] {
    _copy_to_clipboard(line);
    dialogs_->info(std::string(su::_WINDOW_TITLE),
                   "Copied as one line (" + std::to_string(line.size()) +
                       " characters).\n\nPaste it as the Value data of a REG_SZ value named EffectiveSettings under "
                       "HKLM\\" +
                       key_of(tk.get_text(target)) +
                       ".\n\nGroup Policy wins over both QDM and a machine's own settings.",
                   dlg);
  };
  auto _save_file = [this, &tk, cleaned, note, target, chosen, dlg] {
    const std::string title(su::_WINDOW_TITLE);
    const std::string picked = tk.get_text(chosen);
    const exp::Format* format = nullptr;
    for (const exp::Format& f : exp::FORMATS()) {
      if (f.title == picked) {
        format = &f;
        break;
      }
    }
    if (format == nullptr) format = &exp::FORMATS().front();
    const std::string stem = format->name == "gpo" ? "talvenor-gpo" : "talvenor-agent-settings";
    const std::optional<std::string> path =
        dialogs_->save_path("Save the settings as", dlg, stem + format->extension, format->extension,
                            {{format->title, "*" + format->extension}, {"All files", "*.*"}});
    if (!path || path->empty()) return;
    try {
      exp::RenderOptions options;
      options.note = note;
      _write_export_file(*path, exp::render(format->name, cleaned, tk.get_text(target), options));
    } catch (const std::exception& e) {
      // The writer's refusals (core::FileError, settings_files::FolderTargetError, a
      // filesystem_error) and render's of the format, the target or the note.
      dialogs_->error(title, "Could not save " + *path + ":\n\n" + e.what(), dlg);
      return;
    }
    dialogs_->info(title, "Saved " + *path, dlg);
  };
  tk.pack(tk.create("ttk::button", buttons + ".copy", {"-text", "Copy as one line", "-command", tk.command(_copy_line, dlg)}),
          {"-side", "left"});
  tk.pack(tk.create("ttk::label", buttons + ".or", {"-text", "or save as"}),
          {"-side", "left", "-padx", tk::Value::list({"12", "4"})});
  tk.pack(tk.create("ttk::combobox", buttons + ".format",
                    {"-state", "readonly", "-width", "58", "-textvariable", chosen, "-values", tk::Value::list(titles)}),
          {"-side", "left"});
  tk.pack(tk.create("ttk::button", buttons + ".save", {"-text", "Save...", "-command", tk.command(_save_file, dlg)}),
          {"-side", "left", "-padx", tk::Value::list({"4", "0"})});
  tk.pack(tk.create("ttk::button", buttons + ".close",
                    {"-text", "Close", "-command", tk.command([&tk, dlg] { tk.destroy({dlg}); }, dlg)}),
          {"-side", "right"});
}

}  // namespace talvenor::ui
