/*
 * Produces the enrollment window's diagnostics text and runs the logic of its address dialog, with
 * drawing, background work and questions supplied as effects. An address is checked in the
 * background, its verdict is kept, and a save is possible only from that verdict; the outcome then
 * closes the dialog, offers an undo or reopens the entry. The holder is shared with the window,
 * and its restarting count blocks a second change and closing meanwhile. A sequence number
 * discards late checks, and gone_ stops drawing after the dialog is destroyed.
 */
#include "ui/enrollment_dialogs.h"

#include "core/pytext.h"

namespace talvenor::ui::enrollment_dialogs {

namespace {

std::string or_word(const std::string& value, std::string_view word) {
  return value.empty() ? std::string(word) : value;
}

}  // namespace

// Labels are padded to 16 columns so that the values line up. Missing values get a word in
// brackets, which tells "not known" from a line cut short.
std::vector<std::string> diagnostics_lines(const enrollment_window::Holder& holder, const std::string& machine,
                                           const std::filesystem::path& state_path) {
  const View& v = holder.view;
  const QdmSetting& s = holder.setting;
  std::vector<std::string> lines = {
      "Status          " + v.status,
      "Machine         " + machine,
      "Machine ID      " + or_word(v.machine_id, "(none)"),
      "Organization    " + or_word(v.org_id, "(none)"),
      "Ticket ID       " + or_word(v.ticket_id, "(none)"),
      "Approval code   " + or_word(v.pretty, "(none)"),
      "Code expires    " + or_word(v.expires_str, "(n/a)"),
      "Key fingerprint " + or_word(v.fingerprint, "(not loaded)"),
      "",
      "CloudSyncUrl    " + s.url + " (" + s.source_label() + ")",
      "Address check   " + (holder.probe ? holder.probe->kind + ": " + holder.probe->message : "(not checked)"),
      "Durer says      " + (holder.durer ? core::pytext::dumps(*holder.durer) : "(not reachable)"),
      "Dashboard       " + holder.base_url,
      "Enroll URL      " + or_word(v.url, "(none)"),
      "State file      " + state_path.string(),
  };
  for (const auto& note : s.notes) lines.push_back("Note            " + note);
  return lines;
}

// Puts newlines between lines but none after the last; an empty list gives an empty text.
std::string diagnostics_text(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// An exception_ptr can be inspected only by throwing it again. It must not be null, which callers
// ensure by testing r.error first.
std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Effects left unset get the real check and save, so a caller can replace them one by one. The
// holder must outlive the dialog and its running jobs.
AddressDialog::AddressDialog(enrollment_window::Holder& holder, AddressDialogEffects effects)
    : holder_(holder), fx_(std::move(effects)), st_(holder.setting), enrolled_(holder.view.status == "enrolled") {
  if (!fx_.validate)
    fx_.validate = [](const std::string& text, const QdmSetting& st, bool enrolled) {
      ValidateOptions o;
      o.enrolled = enrolled;
      return validate_qdm_change(text, st, o);
    };
  if (!fx_.save)
    fx_.save = [](const std::string& url, const QdmSetting& st, const Progress& progress) {
      SaveOptions o;
      o.progress = progress;
      return save_qdm_url(url, st, o);
    };
  if (!fx_.bg_keep_alive) fx_.bg_keep_alive = fx_.bg;
  warning_ = change_warning(st_, enrolled_);
}

void AddressDialog::open() {
  set_state();
  result("");
  // Under a policy the address cannot be changed here, so the entry is switched off as well;
  // _edited() then ignores changes too.
  if (st_.policy_locked()) {
    set_entry(false);
    set_state(false);
  }
}

// Sets the four buttons together and leaves entry and close alone. The state is still recorded
// after the dialog is gone, but no longer drawn.
void AddressDialog::set_state(bool check, bool save, bool anyway, bool undo) {
  state_.check = check;
  state_.save = save;
  state_.anyway = anyway;
  state_.undo = undo;
  if (fx_.show_state && !gone_) fx_.show_state(state_);
}

void AddressDialog::closable(bool on) {
  state_.close = on;
  if (fx_.show_state && !gone_) fx_.show_state(state_);
}

void AddressDialog::set_entry(bool on) {
  state_.entry = on;
  if (fx_.show_state && !gone_) fx_.show_state(state_);
}

void AddressDialog::result(const std::string& text) {
  result_ = text;
  if (fx_.show_result && !gone_) fx_.show_result(text);
}

void AddressDialog::close() {
  closed_ = true;
  // gone_ is set after destroy, so a second close() does not destroy again.
  if (fx_.destroy && !gone_) fx_.destroy();
  gone_ = true;
}

void AddressDialog::_validate(const std::string& text) {
  if (gone_) return;
  result(std::string(CHECKING_ADDRESS));
  set_state(false);
  const int mine = ++seq_;
  // The job gets its own copies and does not read the dialog's fields while they may change.
  const auto validate = fx_.validate;
  const QdmSetting st = st_;
  const bool enrolled = enrolled_;
  // Keeps the dialog alive until the answer arrives, so it must be owned by a shared_ptr.
  auto self = shared_from_this();
  fx_.bg([validate, text, st, enrolled] { return std::any(validate(text, st, enrolled)); },
         [self, mine](const enrollment_window::WorkResult& r) {
           // If check 1 is running and an edit raises seq_ to 2, the answer to check 1 is dropped
           // here.
           if (self->gone_ || self->seq_ != mine) return;
           // The pointer form of any_cast gives null for a wrong type instead of throwing, so
           // errors and unusable answers share one path.
           const auto* v = r.error ? nullptr : std::any_cast<Validation>(&r.value);
           if (!v) {
             self->result(std::string(COULD_NOT_CHECK) + (r.error ? error_message(r.error) : "no answer"));
             self->set_state();
             return;
           }
           self->validation_ = *v;
           self->result(v->message);
           self->set_state(true, v->can_save, v->can_save_anyway);
         });
}

void AddressDialog::_edited() {
  if (!state_.entry || gone_) return;
  // Outdates a running check, and clearing the verdict keeps old approval from being used for new
  // text.
  ++seq_;
  validation_.reset();
  result("");
  set_state();
}

void AddressDialog::_save(bool anyway) {
  if (gone_ || !validation_) return;
  const Validation v = *validation_;
  // An address that only allows "anyway" is refused unless the caller passed anyway.
  if (!(v.can_save || (anyway && v.can_save_anyway))) return;
  if (enrolled_) {
    const std::string question = "This PC is enrolled with " + st_.host() + ". Switch it to " + _host_of(v.url) +
                                 "?\n\nIt will have to be enrolled again there.";
    if (!fx_.dialogs->ask_yes_no(std::string(enrollment_window::_WINDOW_TITLE), question, fx_.parent,
                                 Dialogs::Icon::warning, /*default_yes=*/false))
      return;
  }
  // Read after the question was answered, so a change begun in the meantime still counts.
  if (holder_.restarting != 0) return;
  set_state(false);
  set_entry(false);
  closable(false);
  ++holder_.restarting;
  fx_.render();
  const auto save = fx_.save;
  const auto on_ui = fx_.on_ui;
  const QdmSetting st = st_;
  auto self = shared_from_this();
  // Progress texts hold the dialog weakly: one that arrives after its end is dropped.
  std::weak_ptr<AddressDialog> weak = self;
  const Progress progress = [on_ui, weak](const std::string& text) {
    on_ui([weak, text] {
      if (auto d = weak.lock()) d->result(text);
    });
  };
  auto& holder = holder_;
  auto fx = fx_;
  fx_.bg_keep_alive([save, url = v.url, st, progress] { return std::any(save(url, st, progress)); },
                    [self, &holder, fx](const enrollment_window::WorkResult& r) {
                      // Lowered before the outcome is examined, so failures release the block as
                      // well.
                      --holder.restarting;
                      ChangeOutcome o;
                      if (r.error) {
                        o.message = error_message(r.error);
                      } else if (const auto* got = std::any_cast<ChangeOutcome>(&r.value)) {
                        o = *got;
                      }
                      // A plain failure touches neither branch and leaves an earlier undo record
                      // in place.
                      if (o.can_undo)
                        holder.undo = enrollment_window::UndoRecord{o.previous, o.message};
                      else if (o.ok)
                        holder.undo.reset();
                      holder.message = o.message;
                      fx.after_qdm_change();
                      self->closable(true);
                      self->result(o.message);
                      // can_undo is tested before ok, so an outcome with both keeps the dialog
                      // open for the undo.
                      if (o.can_undo) {
                        self->set_state(false, false, false, true);
                      } else if (o.ok) {
                        self->close();
                      } else {
                        self->set_entry(true);
                        self->set_state();
                      }
                    });
}

void AddressDialog::_undo() {
  if (gone_ || !holder_.undo || holder_.restarting != 0) return;
  set_state(false);
  closable(false);
  auto self = shared_from_this();
  auto& holder = holder_;
  fx_.undo_change([self](const std::string& text) { self->result(text); },
                  [self, &holder](const ChangeOutcome& o) {
                    self->closable(true);
                    self->result(o.message);
                    // After a failed undo the button returns only if the holder still has a
                    // record.
                    if (o.ok)
                      self->close();
                    else
                      self->set_state(false, false, false, holder.undo.has_value());
                  });
}

// Closing during a restart is answered with a message, so the outcome still has a dialog to appear
// in.
void AddressDialog::_dialog_close() {
  if (holder_.restarting != 0) {
    result(std::string(enrollment_window::CLOSE_WHILE_RESTARTING));
    return;
  }
  close();
}

}  // namespace talvenor::ui::enrollment_dialogs
