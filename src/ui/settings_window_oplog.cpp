// The "Last operation" box: one line on the last job the window knows of, and its log.
#include "core/json.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

// Builds the "Last operation" box and keeps its summary, log text and details button up to date.
// The widget paths are kept in held, so _show_job_log can refresh the box later for any job and
// does nothing when there is no box. Whether the log is open is also kept in held, apart from the
// widgets, so it survives a rebuild of the page. A newly seen failure opens the log, and the
// button flips it.
void SettingsWindow::_last_operation(const std::string& inner, const LinkJson& st) {
  tk::Interp& tk = *interp_;
  const std::string box = child(inner, "lastop");
  tk.create("ttk::labelframe", box, {"-text", "Last operation", "-padding", "8"});
  tk.pack(box, {"-fill", "x", "-anchor", "w", "-pady", tk::Value::list({tk::num(_px(6)), "0"})});
  const std::string head = child(box, "head");
  tk.create("ttk::frame", head);
  tk.pack(head, {"-fill", "x"});
  const std::string toggle = child(head, "toggle");
  // Reads the flag when clicked, so the button also closes a log that a failure has opened.
  tk.create("ttk::button", toggle,
            {"-text", "Show details", "-style", ui_theme::SMALL_BUTTON, "-command",
             tk.command([this] { _show_details(!held.job_log_open); }, box)});
  tk.pack(toggle, {"-side", "right", "-anchor", "n", "-padx", tk::Value::list({tk::num(_px(10)), "0"})});
  const std::string summary = child(head, "summary");
  tk.create("ttk::label", summary, {"-text", "", "-wraplength", tk::num(_px(560)), "-justify", "left"});
  tk.pack(summary, {"-side", "left", "-anchor", "w", "-fill", "x", "-expand", "1"});
  const std::string text = child(box, "log");
  tk.create("text", text, {"-height", "9", "-width", "96", "-wrap", "none", "-font", ui_theme::FONT_MONO_SMALL});
  // The paths must be stored before _show_job_log runs at the end, since it returns early unless
  // held.job_log names an existing widget.
  held.job_log = text;
  held.job_log_summary = summary;
  held.job_log_toggle = toggle;

  const LinkJson* jobs = core::json::member(st, "jobs");
  const LinkJson* recent = jobs != nullptr ? core::json::member(*jobs, "recent") : nullptr;
  // The first entry of recent is the one shown. Without any, a null job gives the text for nothing
  // run yet.
  _show_job_log(recent != nullptr && recent->is_array() && !recent->empty() ? (*recent)[0] : LinkJson());
}

void SettingsWindow::_show_job_log(const LinkJson& job) {
  tk::Interp& tk = *interp_;
  if (!widget_exists(tk, held.job_log)) return;
  const settings_ui::JobLog log = settings_ui::job_log(job);
  // Opens the log once per failure. If f1 opens it and the user closes it, showing f1 again leaves
  // it closed, while f2 opens it. Just the last failed id is remembered.
  if (log.failed && held.job_log_failed != log.id) {
    held.job_log_failed = log.id;
    held.job_log_open = true;
  }
  try {
    if (widget_exists(tk, held.job_log_summary))
      tk.configure(*held.job_log_summary, {"-text", log.summary, "-foreground", log.colour});
    const std::string& text = *held.job_log;
    // A disabled text widget ignores insert and delete, also from code, so it is enabled for the
    // change and then locked against typing again.
    tk.configure(text, {"-state", "normal"});
    tk.call({text, "delete", "1.0", "end"});
    tk.call({text, "insert", "1.0", log.text});
    tk.configure(text, {"-state", "disabled"});
  } catch (const tk::TclError&) {
  }
  // Needed even if the flag has not changed, because a freshly built log is not packed yet.
  _show_details(held.job_log_open);
}

void SettingsWindow::_show_details(bool opened, bool scroll) {
  tk::Interp& tk = *interp_;
  // Recorded before the check for a box, so the choice holds for the next box that is built.
  held.job_log_open = opened;
  if (!widget_exists(tk, held.job_log)) return;
  try {
    if (opened) {
      tk.pack(*held.job_log, {"-fill", "x", "-pady", tk::Value::list({tk::num(_px(8)), "0"})});
    } else {
      tk.call({"pack", "forget", *held.job_log});
    }
    if (widget_exists(tk, held.job_log_toggle))
      tk.configure(*held.job_log_toggle, {"-text", opened ? "Hide details" : "Show details"});
    if (scroll && opened && widget_exists(tk, held.install_inner)) {
      // Lets Tk lay out the newly packed log first. Otherwise the canvas would scroll to the end
      // of the page as it was before the log was added.
      tk.update_idletasks();
      tk.call({tk.winfo("parent", *held.install_inner), "yview", "moveto", "1.0"});
    }
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
