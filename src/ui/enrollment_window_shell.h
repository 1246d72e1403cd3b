// The enrollment window on Tk: the root and its content frame, the workers
// that run the slow calls and the pump that hands their results to the
// window thread, the drawing of the render model, and the diagnostics dialog.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/enrollment/enrollment_key_store.h"
#include "core/threads.h"
#include "ui/dialogs.h"
#include "ui/durer_asks.h"
#include "ui/durer_service_control.h"
#include "ui/enrollment_dialogs.h"
#include "ui/enrollment_render.h"
#include "ui/enrollment_window.h"
#include "ui/tk.h"

namespace talvenor::ui::enrollment_window {

// What the shell takes besides the interpreter; empty members are the real ones.
struct ShellOptions {
  std::function<AskPair(const DurerAsk& ask)> ask;
  std::function<Probe(const std::string& url)> probe;
  std::function<void(const std::string& url)> browse;
  std::function<QdmSetting()> read_setting;  // empty: read_qdm_setting()
  std::function<ServiceResult(const Progress& progress)> start_service;
  std::function<ChangeOutcome(const std::optional<std::string>& previous, const Progress& progress)> undo;
  std::function<Validation(const std::string& text, const QdmSetting& st, bool enrolled)> validate;
  std::function<ChangeOutcome(const std::string& url, const QdmSetting& st, const Progress& progress)> save;
  std::function<std::string()> machine_name;
  std::unique_ptr<Dialogs> dialogs;          // empty: Tk's own
};

class EnrollmentWindow {
 public:
  // Steps up to the main loop: the root, the state, the first render, the
  // pump, the first address check, the refresh cycle and the lease.
  EnrollmentWindow(tk::Interp& tk, const cloud::KeyStore& ks, View view, std::string base_url, ShellOptions options);
  // Joins the restarts that must finish; abandons the other workers.
  ~EnrollmentWindow();
  EnrollmentWindow(const EnrollmentWindow&) = delete;
  EnrollmentWindow& operator=(const EnrollmentWindow&) = delete;

  // Handles events until the root is destroyed.
  void run();

  Holder& holder() { return holder_; }
  WindowActions& actions() { return *actions_; }
  RefreshCycle& cycle() { return *cycle_; }
  void _render();
  void _pump();
  void _diagnostics();
  // Opens a console address dialog; returns its window.
  std::string _change_dialog();
  // The open address dialogs by window.
  const std::map<std::string, std::shared_ptr<enrollment_dialogs::AddressDialog>>& address_dialogs() const {
    return address_dialogs_;
  }
  // The root is gone: no callback runs any more.
  bool closed() const { return closed_; }
  // The photo image the last render made ("" without one).
  const std::string& qr_image() const { return qr_image_; }
  // The content frame of the last render.
  const std::string& content() const { return content_; }

 private:
  struct Worker {
    core::NamedThread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    bool keep_alive = false;
  };
  void _bg(std::function<std::any()> work, Inbox::Callback done, bool keep_alive = false);
  void join_finished();
  std::string child(const std::string& parent, const std::string& stem);
  std::string button(const std::string& parent, const std::string& caption, std::function<void()> command);
  void run_action(const enrollment_render::Button& b, const View& view);
  // Every widget of the model, built before the old content goes.
  void build_content(const enrollment_render::RenderModel& m);
  // The texts, colours and picture of a model laid out as the shown one, set in place.
  void update_content(const enrollment_render::RenderModel& m);
  // Draws the QR picture of `link` into the photo `photo`, sized to it.
  void put_qr(const std::string& photo, const std::string& link);

  tk::Interp& tk_;
  const cloud::KeyStore& ks_;
  ShellOptions options_;
  std::unique_ptr<Dialogs> dialogs_;
  Holder holder_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::unique_ptr<RefreshCycle> cycle_;
  std::unique_ptr<WindowActions> actions_;
  std::vector<Worker> workers_;
  std::shared_ptr<WindowWaits> waits_ = std::make_shared<WindowWaits>();
  std::map<std::string, std::shared_ptr<enrollment_dialogs::AddressDialog>> address_dialogs_;
  std::string pump_command_;
  std::string content_;
  std::string qr_image_;
  // A module's side in the QR picture: smaller only where the window is taller than the
  // room its screen's work area leaves.
  int qr_pixels_ = enrollment_render::QR_MODULE_PIXELS;
  bool fit_pending_ = false;
  void _fit_height();
  // What the shown content draws, and the widgets a render may change in place.
  struct Drawn {
    enrollment_render::RenderModel model;
    std::string headline, code, detail, address, probe, undo_text, undo_button, message;
    std::vector<std::string> fact_values;
  };
  std::optional<Drawn> drawn_;
  int counter_ = 0;
  bool closed_ = false;
};

// Opens the window and returns 0 once it is closed. Without Tk the view's
// headline and detail are reported in a box, "GUI unavailable (…)" goes to
// standard error, and the result is 0 as well.
int _show_window(const cloud::KeyStore& ks, const View& view, const std::string& base_url,
                 ShellOptions options = {});

}  // namespace talvenor::ui::enrollment_window
