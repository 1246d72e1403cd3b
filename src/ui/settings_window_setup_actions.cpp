// The Setup page's actions: apply the sign-in preset, pin updates to the running versions
// (after a release look-up on a worker), remove the old provider through a service job,
// and "Set up this PC", which does what is left of all three after one question.
// Machine writes send whole documents; each ends by drawing the window again.
#include <system_error>

#include "core/json.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_setup.h"
#include "ui/settings_ui_setup_run.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

namespace su = settings_ui;

namespace {

// The line break goes before each line but the first, so {"a", "", "b"} gives "a\n\nb": an empty
// entry becomes a blank line, and nothing trails the last one. An empty list gives an empty
// string.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Leaves the lines untouched when there are no notes, so the heading does not appear without
// something under it.
void add_notes(std::vector<std::string>& lines, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  lines.emplace_back("");
  lines.emplace_back("Before applying:");
  for (const std::string& note : notes) lines.push_back("- " + note);
}

// The result is a reference into the given state, or to a shared empty object when the report is
// missing or is not an object. Callers may look up members without checks, but must not use the
// result after that state has been replaced.
const LinkJson& legacy_report(const LinkJson& state) {
  static const LinkJson empty = LinkJson::object();
  const LinkJson* system = core::json::member(state, "system");
  const LinkJson* legacy = system != nullptr ? core::json::member(*system, "legacy_cp") : nullptr;
  return legacy != nullptr && legacy->is_object() ? *legacy : empty;
}

}  // namespace

// Doubts change two things together: the icon becomes a warning and the default answer becomes no.
// Without doubts, a plain Enter agrees.
bool SettingsWindow::_ask_to_apply(const std::string& question, bool doubts) {
  return dialogs_->ask_yes_no_fitted(std::string(su::_WINDOW_TITLE), question, root_,
                                     doubts ? Dialogs::Icon::warning : Dialogs::Icon::question, !doubts);
}

// The agent's answer to the save becomes the held state. When the call throws, the assignment does
// not happen, so the old state stays. The result tells the caller whether it may report success;
// the error itself has been handed to _fail.
bool SettingsWindow::_store_machine(const LinkJson& document) {
  try {
    held.state = link->set_machine_settings(document);
  } catch (const ControlError& e) {
    _fail(e);
    return false;
  }
  _render();
  return true;
}

void SettingsWindow::_apply_preset() {
  const std::string title(su::_WINDOW_TITLE);
  // Working from a copy keeps the preview, the document and the settle text on one state, even
  // though _store_machine replaces held.state.
  const LinkJson st = held.state;
  const su::Preset& preset = _setup_preset(st);
  const LinkJson document = su::preset_document(st, preset.values);
  const su::PresetPreview preview = su::preset_preview(st, preset);
  std::vector<std::string> lines = {"Apply '" + preset.title + "' and save it on this machine?", ""};
  lines.insert(lines.end(), preview.lines.begin(), preview.lines.end());
  add_notes(lines, preview.warnings);
  if (!_ask_to_apply(joined_lines(lines), !preview.warnings.empty())) return;
  const std::string settle = su::preset_settle(st, preset);
  if (!_store_machine(document)) return;
  dialogs_->info(
      title,
      "Saved on this machine (HKLM\\SOFTWARE\\Talvenor\\Durer). It survives a restart and needs no QDM.\n\n" + settle,
      root_);
}

void SettingsWindow::_pin_updates() {
  const LinkJson st = held.state;
  // Checked before the look-up, so a machine running for example "dev" with no bridge gets its
  // answer at once and no worker is started.
  if (su::pin_targets(st).empty()) {
    dialogs_->error(std::string(su::_WINDOW_TITLE),
                    "Neither the agent's nor the bridge's version is a release version, so there is nothing to pin to.",
                    root_);
    return;
  }
  _locate_then(st, [this](const LinkJson& located) { _confirm_pins(located); });
}

// Runs one look-up at a time: a call made while another is under way is dropped and its cont is
// not called. Otherwise cont gets one result per target, with an error in place of a find if the
// whole look-up failed.
void SettingsWindow::_locate_then(const LinkJson& st, std::function<void(const LinkJson& located)> cont) {
  if (held.pin_lookup.value_or(false)) return;
  held.pin_lookup = true;
  // The cursor is only a hint, so a Tcl error here must not stop the look-up or lose its answer.
  auto cursor = [this](const char* name) {
    try {
      interp_->configure(root_, {"-cursor", name});
    } catch (const tk::TclError&) {
    }
  };
  cursor("watch");
  // One copy of the state for the worker and the answer both.
  auto kept = std::make_shared<const LinkJson>(st);
  // Runs on the worker, so it captures the shared copy and not the window; held.state may change
  // meanwhile without touching it.
  auto ask = [kept](ControlLink& link) {
    return su::locate_pins(*kept, [&link](std::string_view kind, std::string_view channel, const su::Json& hw) {
      // Only an integer is passed on as the hardware number, such as 7; null or text asks without
      // one.
      std::optional<std::int64_t> hardware;
      if (hw.is_number_integer()) hardware = hw.get<std::int64_t>();
      return link.list_releases(std::string(kind), std::string(channel), hardware);
    });
  };
  auto done = [this, kept, cont = std::move(cont), cursor](bool ok, const CallValue& value) {
    const LinkJson& st = *kept;
    // The flag and the cursor are reset before cont runs, because cont may open a box and wait for
    // the user.
    held.pin_lookup = false;
    cursor("");
    LinkJson located;
    if (ok) {
      located = std::get<LinkJson>(value);
    } else {
      const std::string why = call_error_text(value);
      // Gives every target the same error, in the shape cont expects, so the callers need no
      // second path for a failed look-up.
      located = LinkJson::object();
      const LinkJson targets = su::pin_targets(st);
      for (const auto& [kind, target] : targets.items()) {
        const LinkJson* others = core::json::member(target, "others");
        located[kind] = {{"version", target.value("version", LinkJson())},
                         {"error", why},
                         {"others", others != nullptr && others->is_array() ? *others : LinkJson::array()}};
      }
    }
    cont(located);
  };
  try {
    _async(std::move(ask), std::move(done));
  } catch (const std::system_error& e) {
    // The worker did not start, so done will not run. Without this reset the flag would stay set
    // and block every later look-up.
    held.pin_lookup = false;
    cursor("");
    _fail(e);
  }
}

void SettingsWindow::_confirm_pins(const LinkJson& located) {
  const LinkJson st = held.state;
  const su::PinPreview preview = su::pin_preview(st, located);
  if (preview.pins.empty()) return;
  std::vector<std::string> lines = {"Pin updates on this machine to what it runs now?", ""};
  lines.insert(lines.end(), preview.lines.begin(), preview.lines.end());
  lines.emplace_back("");
  lines.emplace_back(su::PIN_CONSEQUENCE);
  add_notes(lines, preview.warnings);
  // The document is built before the question from the same copy as the preview, so what is saved
  // is what the user was shown.
  const LinkJson document = su::pin_document(st, preview.pins);
  if (!_ask_to_apply(joined_lines(lines), !preview.warnings.empty())) return;
  _store_machine(document);
}

void SettingsWindow::_remove_legacy() {
  // This points into held.state, so all the text taken from it is built before the box opens.
  const LinkJson& legacy = legacy_report(held.state);
  const LinkJson* summary = core::json::member(legacy, "summary");
  std::vector<std::string> lines = {
      "Remove the old Talvenor credential provider from this machine?", "",
      "Found: " + (summary != nullptr && core::json::truthy(*summary) ? su::plain_text(*summary)
                                                                      : std::string("left-over files only")),
      "", "This will:"};
  for (std::string& line : su::removal_lines(legacy)) lines.push_back(std::move(line));
  lines.emplace_back("");
  lines.emplace_back(su::REMOVAL_LEAVES);
  if (!dialogs_->ask_yes_no(std::string(su::_WINDOW_TITLE), joined_lines(lines), root_, Dialogs::Icon::question,
                            true)) {
    return;
  }
  _start_job("remove_legacy_cp");
}

// ---------------------------------------------------------------- Set up this PC

namespace {

// Any job counts, not only a removal. An empty job id means no job, the same as none at all.
bool setup_busy(const Held& held) { return held.setup_run.has_value() || (held.job_id && !held.job_id->empty()); }

}  // namespace

void SettingsWindow::_set_up_pc() {
  const LinkJson st = held.state;
  const su::Preset& preset = _setup_preset(st);
  const su::SetupPress press = su::setup_press(st, preset, setup_busy(held));
  const std::string title(su::_WINDOW_TITLE);
  if (press.box) {
    if (press.box->error) {
      dialogs_->error(title, press.box->text, root_);
    } else {
      dialogs_->info(title, press.box->text, root_);
    }
    return;
  }
  if (press.next == su::SetupPhase::looking_up) {
    // The continuation runs after this function has returned. It copies the state and the plan but
    // keeps only a pointer to the preset, which must outlive the look-up.
    const su::Preset* chosen = &preset;
    const std::vector<std::string> plan = press.plan;
    _locate_then(st,
                 [this, st, chosen, plan](const LinkJson& located) { _set_up_confirm(st, *chosen, plan, located); });
    return;
  }
  _set_up_confirm(st, preset, press.plan, nullptr);
}

void SettingsWindow::_set_up_confirm(const LinkJson& st, const su::Preset& preset, const std::vector<std::string>& plan,
                                     const LinkJson& located) {
  // Asked again because a job may have started while the look-up ran.
  if (setup_busy(held)) return;
  const su::Confirmation question = su::setup_confirmation(st, preset, plan, located);
  const su::SetupPhase next = su::setup_answered(_ask_to_apply(question.text, !question.notes.empty()), plan);
  if (next == su::SetupPhase::idle) return;
  const LinkJson run = su::setup_run_record(preset, plan, located);
  if (next == su::SetupPhase::removing) {
    // Recorded before the job starts, so the run is already there for anything the start sets off.
    held.setup_run = run;
    // A refused start must drop the run, or setup_busy would stay true and block further presses.
    // The comparison spares a run that has taken its place meanwhile.
    if (!_start_job("remove_legacy_cp") && held.setup_run && *held.setup_run == run) held.setup_run.reset();
    return;
  }
  _setup_save(run);
}

void SettingsWindow::_setup_after_removal(const LinkJson& run, const LinkJson& job) {
  const std::string title(su::_WINDOW_TITLE);
  // The copy takes in the outcome of the job, such as a needed restart, and carries it on to the
  // final report.
  LinkJson next = run;
  if (auto box = su::setup_removal_ended(next, job)) {
    _refresh();
    _show_job(job);
    dialogs_->error(title, box->text, root_);
    return;
  }
  try {
    // The removal changed the machine, so the state is read again before _setup_save builds a
    // document from it.
    held.state = link->get_state();
  } catch (const ControlError& e) {
    _render();
    dialogs_->error(title, su::setup_stopped(next, e.what()).text, root_);
    return;
  }
  _setup_save(next);
}

void SettingsWindow::_setup_save(const LinkJson& run) {
  const std::string title(su::_WINDOW_TITLE);
  const su::SetupSave save = su::setup_save(run, held.state);
  if (save.blocked) {
    _render();
    dialogs_->error(title, save.blocked->text, root_);
    return;
  }
  // A null document means there is nothing to write; the run still ends with its report.
  if (!save.document.is_null()) {
    try {
      held.state = link->set_machine_settings(save.document);
    } catch (const ControlError& e) {
      _render();
      dialogs_->error(title, su::setup_stopped(run, e.what()).text, root_);
      return;
    }
  }
  LinkJson done = run;
  const su::SetupBox box = su::setup_finished(done, save);
  _render();
  dialogs_->info(title, box.text, root_);
}

}  // namespace talvenor::ui
