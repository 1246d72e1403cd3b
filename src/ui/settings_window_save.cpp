// The window's write actions: collecting the ticked rows, Apply until restart, Save on this
// machine, Clear both and Save support switches. Each call waits for the agent on the Tk thread.
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/settings_window_rows.h"

namespace talvenor::ui {

namespace su = settings_ui;

namespace {

const std::string APPLIED =
    "Applied. The values below are what the agent made of them - anything it clamped or refused is already "
    "shown.\n\n";

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

}  // namespace

std::optional<LinkJson> SettingsWindow::_collect() {
  const std::string title(su::_WINDOW_TITLE);
  _finish_tabs();
  _finish_folds();
  // A check judges and paints its own row and leaves the list alone, so it is walked in place;
  // the control is copied before anything that could run Tk's event loop.
  for (const RowCheck& rc : held.row_checks) {
    if (auto problem = rc.check(true)) {
      const std::string control = rc.control;
      _reveal(control);
      dialogs_->error(title, *problem, root_);
      return std::nullopt;
    }
  }
  std::vector<su::Edit> edits;
  edits.reserve(held.widgets.size());
  const std::shared_ptr<const RowStates> states = row_states_of(*interp_);
  for (const EditorEntry& e : held.widgets) {
    // A setting row's state holds what its two variables hold (their traces feed it); other
    // editors are read from Tcl.
    const std::shared_ptr<const FieldRowState> row = row_state_of(states.get(), e.var);
    const bool* shown_flag = row ? std::get_if<bool>(&row->var) : nullptr;
    const std::string* shown_text = row ? std::get_if<std::string>(&row->var) : nullptr;
    const bool mirrored = e.boolean ? shown_flag != nullptr : shown_text != nullptr;
    // The document takes no value from a row whose tick is clear, so its editor is not read.
    if (!(mirrored ? row->use : interp_->get_bool(e.use))) {
      edits.push_back({e.field, false, su::Json(nullptr), su::Json(nullptr)});
      continue;
    }
    ReadBack back;
    if (e.boolean) {
      back = {su::Json(mirrored ? *shown_flag : interp_->get_bool(e.var)), std::nullopt, true};
    } else {
      back = _raw_for(*e.field, mirrored ? *shown_text : interp_->get_text(e.var));
    }
    edits.push_back({e.field, back.stated, back.raw.value_or(su::Json(nullptr)), back.allowed.value_or(su::Json(nullptr))});
  }
  try {
    return su::build_document(edits);
  } catch (const su::ValueError& e) {
    dialogs_->error(title, e.what(), root_);
    return std::nullopt;
  }
}

LinkJson SettingsWindow::_own_values(const LinkJson& document) { return su::own_values(document, held.state); }

void SettingsWindow::_save(const std::string& target) {
  const std::string title(su::_WINDOW_TITLE);
  std::optional<LinkJson> document = _collect();
  if (!document) return;
  if (!_update_cards_ok(false)) return;
  const bool machine = target == "machine";
  if (machine) document = _own_values(*document);
  const std::vector<std::string> warnings = su::warnings_for(*document, held.state, machine ? "machine" : "session");
  if (!warnings.empty()) {
    const std::string question = "Before applying:\n\n- " + joined(warnings, "\n\n- ") + "\n\nApply anyway?";
    if (!dialogs_->ask_yes_no(title, question, root_, Dialogs::Icon::warning, false)) return;
  }
  try {
    held.state = machine ? link->set_machine_settings(*document) : link->set_overrides(*document);
  } catch (const ControlError& e) {
    _fail(e);
    return;
  }
  _render();
  dialogs_->info(title,
                 APPLIED + (machine ? "Saved on this machine, in HKLM\\SOFTWARE\\Talvenor\\Durer. This survives an "
                                      "agent restart."
                                    : "This lasts until the agent restarts."),
                 root_);
}

void SettingsWindow::_revert() {
  if (!dialogs_->ask_yes_no(std::string(su::_WINDOW_TITLE),
                            "Drop this session's settings AND this machine's saved settings, and go back to what QDM "
                            "and Group Policy say?",
                            root_, Dialogs::Icon::warning, false)) {
    return;
  }
  try {
    // The session layer is gone once this returns: its state is kept, so a failing second
    // call never leaves the window showing (and re-applying) what was cleared.
    held.state = link->clear_overrides();
  } catch (const ControlError& e) {
    _fail(e);
    return;
  }
  try {
    held.state = link->clear_machine_settings();
  } catch (const ControlError& e) {
    _render();
    _fail(e);
    return;
  }
  _render();
}

void SettingsWindow::_save_knobs() {
  _finish_tabs();
  std::vector<su::KnobRead> reads;
  for (const KnobEntry& k : held.knobs) {
    su::KnobRead r{k.knob, interp_->get_bool(k.use), std::string()};
    if (k.boolean) {
      r.value = interp_->get_bool(k.var);
    } else {
      r.value = interp_->get_text(k.var);
    }
    reads.push_back(std::move(r));
  }
  LinkJson values;
  try {
    values = su::knob_values(reads);
  } catch (const su::KnobValueError& e) {
    dialogs_->error(std::string(su::_WINDOW_TITLE), e.what(), root_);
    return;
  }
  try {
    held.state = link->set_local_knobs(values);
  } catch (const ControlError& e) {
    _fail(e);
    return;
  }
  _render();
  dialogs_->info(std::string(su::_WINDOW_TITLE),
                 "Saved in this PC's registry. They stay, across agent restarts, until they are reset here.", root_);
}

}  // namespace talvenor::ui
