/*
 * Draws the enrollment window with Tk and runs it until it closes. Slow work goes through _bg to a
 * worker thread, which pushes its result into a shared inbox; _pump drains that inbox on the Tk
 * thread, where the callbacks run. _render turns the holder into a model and either updates the
 * drawn widgets or builds them anew. The refresh cycle and the actions work on the same holder and
 * reach Tk and the workers through effects that the constructor wires up before the first render.
 * Once closed_ is set, rendering and pumping stop.
 */
#include "ui/enrollment_window_shell.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/logging.h"
#include "core/threads.h"
#include "platform/std_streams.h"
#include "ui/console_helpers.h"
#include "ui/desktop_metrics_x11.h"
#include "ui/enrollment_cli.h"
#include "ui/enrollment_dialogs.h"
#include "ui/flow_row.h"
#include "ui/tk_native.h"

// Tk's header last: it brings X11's macros (None, Bool) that the headers above must not see.
#include <tk.h>

namespace talvenor::ui::enrollment_window {

namespace {

namespace r = enrollment_render;
using tk::Value;

// Tk reads a two-element list as separate padding for the two sides: pad(12, 6) leaves 12 before
// the widget and 6 after it.
Value pad(int before, int after) { return Value::list({tk::num(before), tk::num(after)}); }
// Built as a Tcl list, so a family name with a space in it stays one word: family, size, and
// "bold" when asked for.
Value font(std::string_view windows_face, int size, bool bold = false) {
  std::vector<Value> words{std::string(r::font_family(windows_face)), tk::num(size)};
  if (bold) words.emplace_back("bold");
  return Value::list(std::move(words));
}

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.enrollment_window"); }

}  // namespace

// The order matters: the defaults are put into options_ first because the effects copy them, the
// cycle is made before the actions that take a reference to it, and nothing is drawn or asked
// until both exist.
EnrollmentWindow::EnrollmentWindow(tk::Interp& tk, const cloud::KeyStore& ks, View view, std::string base_url,
                                   ShellOptions options)
    : tk_(tk), ks_(ks), options_(std::move(options)) {
  // The window owns the dialogs object; the actions and the address dialogs get only a raw pointer
  // to it, so it has to outlive them.
  dialogs_ = options_.dialogs ? std::move(options_.dialogs) : std::make_unique<TkDialogs>(tk_);
  if (!options_.machine_name) options_.machine_name = enrollment_cli::machine_name;
  console_helpers::_hide_console();
  tk_.call({"wm", "title", ".", std::string(_WINDOW_TITLE)});
  console_helpers::_apply_window_icon(tk_, ".");
  tk_.call({"wm", "minsize", ".", "520", "0"});

  holder_.view = std::move(view);
  holder_.base_url = std::move(base_url);
  // When the setting can't be read the window still opens, with the default address and "default"
  // as its source.
  try {
    holder_.setting = options_.read_setting ? options_.read_setting() : read_qdm_setting();
  } catch (const std::exception&) {
    holder_.setting = QdmSetting{std::string(DEFAULT_CLOUD_SYNC_URL), "default", std::nullopt, {}};
  }
  tk_.pack(tk_.create("ttk::frame", ".body", {"-padding", "16"}), {"-fill", "both", "-expand", "1"});

  // The real asks and the real start wait end when the window closes.
  if (!options_.ask) {
    // Captures the waits object and not the window, so an ask running on a worker thread touches
    // no member of a window that may be going away.
    options_.ask = [waits = waits_](const DurerAsk& a) {
      AskOptions o;
      o.waits = waits;
      return _ask_durer(a, o);
    };
  }
  if (!options_.start_service) {
    options_.start_service = [waits = waits_](const Progress& progress) {
      WindowsServiceControl scm;
      ServiceWaitOptions o;
      o.progress = progress;
      o.sleep = [waits](double s) { waits->sleep(s); };
      return start_durer_service(scm, o);
    };
  }
  const auto bg = [this](std::function<std::any()> work, Inbox::Callback done) { _bg(std::move(work), std::move(done)); };
  CycleEffects cfx;
  cfx.render = [this] { _render(); };
  // No new timer is started once the window is closed.
  cfx.after = [this](int ms, std::function<void()> fn) {
    if (!closed_) tk_.after(ms, std::move(fn));
  };
  cfx.bg = bg;
  cfx.ask = options_.ask;
  cycle_ = std::make_unique<RefreshCycle>(holder_, ks_, cfx);
  ActionEffects afx;
  afx.render = [this] { _render(); };
  afx.bg = bg;
  afx.ask = options_.ask;
  afx.probe = options_.probe;
  afx.browse = options_.browse;
  afx.update = [this] { tk_.update(); };
  // Marks the worker as one the destructor joins without a time limit, where other workers get
  // WORKER_JOIN_BOUND.
  afx.bg_keep_alive = [this](std::function<std::any()> work, Inbox::Callback done) {
    _bg(std::move(work), std::move(done), /*keep_alive=*/true);
  };
  // Only the queue: a worker may call this after the window is gone.
  afx.on_ui = [inbox = inbox_](std::function<void()> fn) {
    inbox->push([fn = std::move(fn)](const WorkResult&) { fn(); }, {});
  };
  afx.read_setting = options_.read_setting;
  afx.start_service = options_.start_service;
  afx.undo = options_.undo;
  afx.dialogs = dialogs_.get();
  afx.parent = ".";
  actions_ = std::make_unique<WindowActions>(holder_, ks_, *cycle_, afx);

  // The title bar's close button asks the actions first. When _close returns false the window
  // stays; otherwise closed_ is set before the destroy, so callbacks fired by it find the window
  // closed.
  tk_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tk_.command([this] {
              if (actions_->_close()) {
                closed_ = true;
                tk_.destroy({"."});
              }
            })});
  tk_.bind(".", "<Destroy>", [this](const tk::Event& e) {
    // A binding on a toplevel also receives the events of the widgets inside it. Without this
    // test, destroying any old label during a rebuild would count as closing the window.
    if (e.widget == ".") {
      closed_ = true;
      waits_->cancel();
    }
    return tk::Flow::proceed;
  });

  // The window gets its content before the pump starts, and the pump is running before the address
  // check and the refresh can send results to the inbox.
  _render();
  _pump();
  actions_->_check_address();
  cycle_->_refresh();
  cycle_->_renew_fast();
  tk_.call({"raise", "."});
  // Kept above the other windows for 300 ms so that it comes to the front, then released to stack
  // normally.
  tk_.call({"wm", "attributes", ".", "-topmost", "1"});
  tk_.after(300, [this] {
    if (!closed_) tk_.call({"wm", "attributes", ".", "-topmost", "0"});
  });
  tk_.call({"focus", "-force", "."});
}

EnrollmentWindow::~EnrollmentWindow() {
  // The root goes while this object is still there for its callbacks.
  if (!closed_) {
    // Set before the destroy, so a render or a pump step reached from its callbacks returns at
    // once.
    closed_ = true;
    try {
      tk_.destroy({"."});
    } catch (const std::exception&) {
    }
  }
  // A keep-alive worker (an agent restart, bounded by its own 120 s) is waited
  // for. The agent's asks and the service start's wait end at once here; the
  // others end by their own deadlines (the probe's 5 s), so one still running
  // past WORKER_JOIN_BOUND is hung: the process, which ends with this window,
  // ends now instead of leaving it without an owner.
  waits_->cancel();
  for (auto& w : workers_) {
    if (w.keep_alive) {
      w.thread.join();
    } else if (!w.thread.join_for(WORKER_JOIN_BOUND)) {
      log().error("enrollment window: a worker still runs %d s after the window closed; ending the process",
                  static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(WORKER_JOIN_BOUND).count()));
      // _exit runs no destructors and flushes no stdio buffers, so the log line above could be
      // lost without this flush.
      std::fflush(nullptr);
      ::_exit(1);
    }
  }
}

// The window may have been closed before the loop starts, in which case the loop is skipped.
// Setting closed_ afterwards keeps the destructor from destroying the root again, however the loop
// ended.
void EnrollmentWindow::run() {
  if (!closed_) tk_.main_loop();
  closed_ = true;
}

// Runs the work on a named thread and hands its value or its exception to done through the inbox,
// so done runs where the inbox is drained and not on the worker. With an empty done the result is
// dropped, an exception included. The body holds the inbox and the flag but not the window.
void EnrollmentWindow::_bg(std::function<std::any()> work, Inbox::Callback done, bool keep_alive) {
  // Shared by the thread and its record in workers_, so the thread can still set it whatever
  // happens to the record.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto body = [work = std::move(work), done = std::move(done), inbox = inbox_, finished]() mutable {
    WorkResult result;
    try {
      result.value = work();
    } catch (...) {
      result.error = std::current_exception();
    }
    if (done) inbox->push(std::move(done), std::move(result));
    // Set as the last step, after the push: a thread seen as finished has already delivered its
    // result and has only to return.
    finished->store(true);
  };
  workers_.push_back({core::NamedThread(std::string(WORKER_THREAD_NAME), std::move(body)), finished, keep_alive});
}

// Joins just the threads whose flag is set, so the Tk thread doesn't wait for work in progress.
// erase gives the next position, which is why the loop advances only in the other branch.
void EnrollmentWindow::join_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// One step of a timer that renews itself: deliver the waiting results, clear away finished
// threads, then ask Tk for the next step in PUMP_MS.
void EnrollmentWindow::_pump() {
  if (closed_) return;
  inbox_->drain();
  join_finished();
  // Checked a second time because a callback run by the drain may have closed the window.
  if (closed_) return;
  try {
    // The Tcl command is made once and used again for each step; making one here each time would
    // register a new command at every tick.
    if (pump_command_.empty()) pump_command_ = tk_.command([this] { _pump(); });
    tk_.after_command(PUMP_MS, pump_command_);
  } catch (const tk::TclError&) {  // the root is gone: the pump ends
    closed_ = true;
  }
}

// The counter is shared by all parents and only goes up, so a new widget can't collide with an old
// one that is still there during a rebuild. With the counter at 4, child(".body", "c") gives
// ".body.c5"; an empty parent gives a toplevel's path such as ".diag5".
std::string EnrollmentWindow::child(const std::string& parent, const std::string& stem) {
  return parent + "." + stem + std::to_string(++counter_);
}

// A button without a command is created disabled. An exception from the action is logged here and
// goes no further, so it doesn't reach Tk. The command is registered under content_, which
// therefore has to be set before the first button is made.
std::string EnrollmentWindow::button(const std::string& parent, const std::string& caption,
                                     std::function<void()> command) {
  std::vector<Value> opts{"-text", caption};
  if (command) {
    opts.emplace_back("-command");
    opts.emplace_back(tk_.command(
        [command = std::move(command)] {
          try {
            command();
          } catch (const std::exception& e) {
            log().debug("enrollment window: a button's action failed: %s", e.what());
          }
        },
        content_));
  } else {
    opts.emplace_back("-state");
    opts.emplace_back("disabled");
  }
  return tk_.create("ttk::button", child(parent, "b"), opts);
}

void EnrollmentWindow::run_action(const r::Button& b, const View& view) {
  switch (b.action) {
    case r::Action::CopyCode:
    case r::Action::CopyLink:
      // Both copy actions take this road: the model has already put the code or the link into
      // argument, and its label into what.
      actions_->_copy(b.argument, b.what);
      break;
    case r::Action::OpenDashboard:
      actions_->_open(b.argument);
      break;
    case r::Action::CheckNow:
      actions_->_check_now();
      break;
    case r::Action::RequestNew:
      actions_->_request_new();
      break;
    case r::Action::ResetIdentity:
      actions_->_reset_identity();
      break;
    case r::Action::Diagnostics:
      _diagnostics();
      break;
  }
  (void)view;
}

namespace {

// Two models that differ only in texts, colours, the undo button's state, the QR link and the
// buttons' arguments: the same widgets in the same order show either.
bool same_layout(const r::RenderModel& a, const r::RenderModel& b) {
  // update_content relies on this comparison. It reads the old undo text and the old message
  // without asking whether they exist, and it finds fact labels by index, so presence and counts
  // must match before it may run.
  if (a.qr != b.qr || a.service_bar != b.service_bar || a.busy_note != b.busy_note ||
      a.undo_text.has_value() != b.undo_text.has_value() || a.message.has_value() != b.message.has_value() ||
      a.buttons.size() != b.buttons.size() || a.facts.size() != b.facts.size())
    return false;
  // A button's argument (the code or link it copies or opens) is read when it is pressed.
  for (std::size_t i = 0; i < a.buttons.size(); ++i)
    if (a.buttons[i].caption != b.buttons[i].caption || a.buttons[i].action != b.buttons[i].action) return false;
  // The names are drawn in labels that an update in place doesn't touch, so a changed name needs a
  // rebuild.
  for (std::size_t i = 0; i < a.facts.size(); ++i)
    if (a.facts[i].name != b.facts[i].name) return false;
  return true;
}

}  // namespace

// Builds a fresh model from the holder on each call, so a caller changes the holder first and then
// renders. The widgets are kept when the layout is the same and the content frame still exists.
void EnrollmentWindow::_render() {
  if (closed_) return;
  const r::RenderModel m = r::render_model(holder_, options_.machine_name());
  if (drawn_ && same_layout(drawn_->model, m) && tk_.call_bool({"winfo", "exists", content_})) {
    update_content(m);
  } else {
    build_content(m);
  }
  // An empty geometry makes Tk forget a fixed size and give the window the size its content asks
  // for.
  tk_.call({"wm", "geometry", ".", ""});
  // Measured once the new content is laid out, outside this render.
  if (!fit_pending_) {
    // Several renders before Tk is idle share one measurement; the flag is cleared as that
    // measurement starts, so a later render can ask for another.
    fit_pending_ = true;
    tk_.after(0, [this] {
      fit_pending_ = false;
      if (!closed_) _fit_height();
    });
  }
}

// Shrinks the QR code when the window would be taller than the screen area it may use. The other
// content keeps its size, so without a code there is nothing to do.
void EnrollmentWindow::_fit_height() {
  if (qr_image_.empty() || !drawn_) return;
  try {
    // Lets Tk finish the pending layout, since the requested height read below is stale until
    // then.
    tk_.call({"update", "idletasks"});
    // The whole screen height is the fallback; the desktop's work area replaces it when it can be
    // read and isn't empty.
    int room = tk_.call_int({"winfo", "screenheight", "."});
    try {
      X11DesktopMetrics metrics(tk_);
      if (const auto area = metrics.work_area(); area && area->bottom > area->top) room = area->bottom - area->top;
    } catch (const std::exception&) {  // the screen bounds it
    }
    // X11 tells no frame size before a window is mapped: the theme's floor of 32 design pixels.
    const double scale = std::max(1.0, tk_.call_double({"winfo", "fpixels", ".", "1i"}) / 96.0);
    // The scale is the screen's pixels per inch over 96, at least 1. At 144 per inch it is 1.5, so
    // 48 pixels are kept free for the frame.
    room -= static_cast<int>(std::nearbyint(32 * scale));
    const int over = tk_.call_int({"winfo", "reqheight", "."}) - room;
    if (over <= 0) return;
    // The QR code gives up the room, down to 3 pixels a module, which phones still read.
    const int modules = tk_.call_int({"image", "width", qr_image_}) / qr_pixels_;
    if (modules <= 0) return;
    // Rounds the loss per module up so that the whole excess is covered. With 50 pixels too many,
    // 41 modules and 6 pixels each, (50 + 40) / 41 = 2, so 4 are left and 82 pixels are won.
    const int pixels = std::max(3, qr_pixels_ - (over + modules - 1) / modules);
    if (pixels == qr_pixels_) return;
    qr_pixels_ = pixels;
    // Redraws the same photo, so the label that shows it keeps its image name. Later codes use the
    // smaller size too, because put_qr reads qr_pixels_ on each call.
    put_qr(qr_image_, drawn_->model.qr_link);
  } catch (const tk::TclError&) {
  }
}

// Draws the link's QR code into an existing photo: first one RGB pixel per module in memory, then
// enlarged by Tk to qr_pixels_ per side. It throws when the photo doesn't exist or Tk refuses the
// pixels.
void EnrollmentWindow::put_qr(const std::string& photo, const std::string& link) {
  const r::QrPicture picture = r::qr_picture(link);
  const int modules = picture.modules();
  // Starts all white, and only the dark modules are blackened. A grid of 25 modules takes 25 * 25
  // * 3 = 1875 bytes.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(modules) * static_cast<std::size_t>(modules) * 3, 0xff);
  for (std::size_t i = 0; i < picture.dark.size(); ++i)
    if (picture.dark[i]) pixels[i * 3] = pixels[i * 3 + 1] = pixels[i * 3 + 2] = 0;
  Tcl_Interp* interp = tk::NativeAccess::interp(tk_);
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, photo.c_str());
  if (handle == nullptr) throw tk::TclError("no photo " + photo);
  // A new size remakes the photo's pixels for every widget that shows it: only when it changes.
  const int side = modules * qr_pixels_;
  int width = 0, height = 0;
  Tk_PhotoGetSize(handle, &width, &height);
  if (width != side || height != side) {
    tk_.configure(photo, {"-width", tk::num(side), "-height", tk::num(side)});
    // Looked up again after the resize and not reused from before it.
    handle = Tk_FindPhoto(interp, photo.c_str());
    if (handle == nullptr) throw tk::TclError("no photo " + photo);
  }
  Tk_PhotoImageBlock block{};
  block.pixelPtr = pixels.data();
  block.width = modules;
  block.height = modules;
  // Bytes from one row to the next: the rows lie close together with three bytes a pixel.
  block.pitch = modules * 3;
  block.pixelSize = 3;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;  // past the pixel: opaque
  // Each module becomes a square of qr_pixels_, as a zoomed copy of the module image gives.
  if (Tk_PhotoPutZoomedBlock(interp, handle, &block, 0, 0, side, side, qr_pixels_, qr_pixels_, 1, 1,
                             TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw tk::TclError(Tcl_GetStringResult(interp));
}

// Changes only the widgets whose text, colour or state differs from the drawn model, which spares
// Tk needless work and layout. It may run only after same_layout has accepted the two models.
void EnrollmentWindow::update_content(const r::RenderModel& m) {
  const r::RenderModel& was = drawn_->model;
  Drawn& d = *drawn_;
  if (m.headline != was.headline) tk_.configure(d.headline, {"-text", m.headline});
  // Encoding and drawing the code is the costly part, so it is done only for a new link.
  if (m.qr && m.qr_link != was.qr_link) put_qr(qr_image_, m.qr_link);
  if (m.qr && m.code != was.code) tk_.configure(d.code, {"-text", m.code});
  if (m.detail != was.detail) tk_.configure(d.detail, {"-text", m.detail});
  for (std::size_t i = 0; i < m.facts.size(); ++i)
    if (m.facts[i].value != was.facts[i].value) tk_.configure(d.fact_values[i], {"-text", m.facts[i].value});
  if (m.qdm_line != was.qdm_line) tk_.configure(d.address, {"-text", m.qdm_line});
  if (m.probe_text != was.probe_text || m.probe_colour != was.probe_colour)
    tk_.configure(d.probe, {"-text", m.probe_text, "-foreground", m.probe_colour});
  // The old text can be read without a check: same_layout made sure both models have one or
  // neither has.
  if (m.undo_text && *m.undo_text != *was.undo_text) tk_.configure(d.undo_text, {"-text", *m.undo_text});
  if (m.undo_text && m.undo_enabled != was.undo_enabled)
    tk_.configure(d.undo_button, {"-state", m.undo_enabled ? "normal" : "disabled"});
  if (m.message && *m.message != *was.message) tk_.configure(d.message, {"-text", *m.message});
  // Stored last: was refers to this same model, and when a call above throws, the old model stays,
  // so the next render sees the differences again and retries them.
  d.model = m;
}

// Creates a new content frame with everything in it and then lets the old one go. It is used for
// the first render and whenever the layout changes.
void EnrollmentWindow::build_content(const r::RenderModel& m) {
  // The old content goes once the new stands: while a widget still uses a font or a photo,
  // Tk keeps it (the photo's colour table costs an X round trip per colour to remake), so
  // the new widgets find them ready.
  struct Retire {
    tk::Interp& tk;
    std::vector<std::string> widgets;
    std::vector<std::string> images;
    ~Retire() {
      // Widgets go before images, and each removal has its own try: one failure must not stop the
      // rest, and an exception must not leave a destructor. It runs at the end of the build, also
      // when the build throws.
      for (const auto& w : widgets) try {
          tk.destroy({w});
        } catch (const tk::TclError&) {
        }
      for (const auto& i : images) try {
          tk.call({"image", "delete", i});
        } catch (const tk::TclError&) {
        }
    }
  } retire{tk_, tk_.call_list({"winfo", "children", ".body"}), {}};
  // The old photo now belongs to retire. With the name cleared, a model without a code leaves
  // qr_image_ empty, which is what tells _fit_height to do nothing.
  if (!qr_image_.empty()) {
    retire.images.push_back(qr_image_);
    qr_image_.clear();
  }
  // From here until the last line nothing counts as drawn, so a build that throws halfway makes
  // the next render start over with a full one.
  drawn_.reset();
  Drawn d;
  const View view = holder_.view;
  content_ = tk_.create("ttk::frame", child(".body", "c"));
  tk_.pack(content_, {"-fill", "both", "-expand", "1"});
  const std::string& c = content_;

  d.headline = tk_.create("ttk::label", child(c, "headline"),
                          {"-text", m.headline, "-font", font("Segoe UI", 13, true), "-wraplength", "470", "-justify",
                           "left"});
  tk_.pack(d.headline, {"-anchor", "w"});
  if (m.qr) {
    qr_image_ = tk_.call({"image", "create", "photo"});
    put_qr(qr_image_, m.qr_link);
    tk_.pack(tk_.create("label", child(c, "qr"), {"-image", qr_image_, "-borderwidth", "0"}), {"-pady", pad(12, 6)});
    d.code = tk_.create("label", child(c, "code"), {"-text", m.code, "-font", font("Consolas", 22, true)});
    tk_.pack(d.code);
  }
  d.detail = tk_.create("ttk::label", child(c, "detail"), {"-text", m.detail, "-wraplength", "470", "-justify", "left"});
  tk_.pack(d.detail, {"-anchor", "w", "-pady", pad(12, 8)});
  for (const auto& f : m.facts) {
    const std::string row = tk_.create("ttk::frame", child(c, "fact"));
    tk_.pack(row, {"-anchor", "w", "-fill", "x"});
    tk_.pack(tk_.create("ttk::label", child(row, "n"), {"-text", f.name + ":", "-width", "13"}), {"-side", "left"});
    // Kept in the order of m.facts, because update_content finds a value's label by the same
    // index.
    d.fact_values.push_back(tk_.create("ttk::label", child(row, "v"), {"-text", f.value, "-font", font("Consolas", 9)}));
    tk_.pack(d.fact_values.back(), {"-side", "left"});
  }
  const std::string qdm = tk_.create("ttk::frame", child(c, "qdm"));
  tk_.pack(qdm, {"-anchor", "w", "-fill", "x", "-pady", pad(10, 0)});
  // The buttons are packed first, so a narrow window narrows the address, which
  // wraps in the room they leave instead of running under them; where they leave too
  // little (a large font scale at the window's narrowest), it takes a line of its own
  // below them.
  const std::string qdm_name = tk_.create("ttk::label", child(qdm, "l"), {"-text", "QDM:", "-width", "15"});
  const std::string change = button(qdm, "Change...", [this] { _change_dialog(); });
  const std::string check = button(qdm, "Check address", [this] { actions_->_check_address(); });
  // A child of the content frame and not of the qdm row: Tk packs a widget only into its parent or
  // a descendant of that parent, so this one can stand in the row or below it. Being created after
  // the row, it is also stacked above it.
  const std::string address = tk_.create("ttk::label", child(c, "h"),
                                         {"-text", m.qdm_line, "-font", font("Consolas", 9), "-justify", "left"});
  d.address = address;
  tk_.pack(qdm_name, {"-side", "left"});
  tk_.pack(change, {"-side", "right"});
  tk_.pack(check, {"-side", "right", "-padx", pad(0, 6)});
  tk_.pack(address, {"-in", qdm, "-side", "left", "-fill", "x", "-expand", "1"});
  tk_.bind(qdm, "<Configure>", [this, qdm, qdm_name, change, check, address](const tk::Event& e) {
    if (e.widget != qdm) return tk::Flow::proceed;
    try {
      // The address needs 1.6 inches to stay in the row, which is 153 pixels at 96 per inch.
      const int least = static_cast<int>(tk_.call_double({"winfo", "fpixels", qdm, "1.6i"}));
      const int room = tk_.call_int({"winfo", "width", qdm}) - tk_.call_int({"winfo", "reqwidth", qdm_name}) -
                       tk_.call_int({"winfo", "reqwidth", change}) - tk_.call_int({"winfo", "reqwidth", check}) - 6;
      // Reads the present place from Tk. The space after the path keeps ".qdm1" from matching
      // ".qdm12". Packing again only when the place has to change keeps this handler from setting
      // off new layouts on each event.
      const bool inline_now = tk_.call({"pack", "info", address}).find("-in " + qdm + " ") != std::string::npos;
      // Every option is given: pack keeps the ones a re-pack leaves out from the packing before.
      if (room < least && inline_now) {
        tk_.pack(address, {"-in", tk_.call({"winfo", "parent", qdm}), "-after", qdm, "-side", "top", "-anchor", "w",
                           "-fill", "x", "-expand", "0", "-padx", "0", "-pady", "0", "-ipadx", "0", "-ipady", "0"});
      } else if (room >= least && !inline_now) {
        tk_.pack(address, {"-in", qdm, "-after", check, "-side", "left", "-anchor", "center", "-fill", "x", "-expand",
                           "1", "-padx", "0", "-pady", "0", "-ipadx", "0", "-ipady", "0"});
      }
    } catch (const tk::TclError&) {
    }
    return tk::Flow::proceed;
  });
  tk_.bind(address, "<Configure>", [this, address](const tk::Event& e) {
    if (e.widget != address) return tk::Flow::proceed;
    try {
      const int width = tk_.call_int({"winfo", "width", address});
      // Wraps the text at the width the label was really given. Tk reports a width of 1 before the
      // first layout, which would wrap after each character.
      if (width > 1) tk_.configure(address, {"-wraplength", tk::num(width)});
    } catch (const tk::TclError&) {
    }
    return tk::Flow::proceed;
  });
  d.probe = tk_.create("ttk::label", child(c, "probe"), {"-text", m.probe_text, "-wraplength", "470", "-justify", "left",
                                                         "-foreground", m.probe_colour});
  tk_.pack(d.probe, {"-anchor", "w"});
  // The texts of this bar and of the busy note below are fixed, so Drawn keeps no path for them:
  // they appear or vanish only through a rebuild.
  if (m.service_bar) {
    const std::string bar = tk_.create("ttk::frame", child(c, "svc"));
    tk_.pack(bar, {"-anchor", "w", "-fill", "x", "-pady", pad(8, 0)});
    tk_.pack(tk_.create("ttk::label", child(bar, "t"),
                        {"-text", std::string(SERVICE_NOT_RUNNING), "-foreground", std::string(r::RED)}),
             {"-side", "left"});
    tk_.pack(button(bar, "Start service", [this] { actions_->_start_service(); }), {"-side", "right"});
  }
  if (m.busy_note)
    tk_.pack(tk_.create("ttk::label", child(c, "busy"), {"-text", std::string(DURER_NOT_ANSWERING), "-foreground",
                                                         std::string(r::AMBER), "-wraplength", "470", "-justify", "left"}),
             {"-anchor", "w", "-pady", pad(8, 0)});
  if (m.undo_text) {
    const std::string bar = tk_.create("ttk::frame", child(c, "undo"));
    tk_.pack(bar, {"-anchor", "w", "-fill", "x", "-pady", pad(8, 0)});
    d.undo_text = tk_.create("ttk::label", child(bar, "t"), {"-text", *m.undo_text, "-foreground", std::string(r::RED),
                                                             "-wraplength", "360", "-justify", "left"});
    tk_.pack(d.undo_text, {"-side", "left"});
    d.undo_button = button(bar, "Undo address change", [this] {
      // An undo started here reports its progress in the window's own message; one started in the
      // address dialog brings the dialog's report instead.
      actions_->_undo_change([this](const std::string& text) { actions_->_say(text); });
    });
    // button() enables whatever has a command, so the disabled state is set afterwards.
    if (!m.undo_enabled) tk_.configure(d.undo_button, {"-state", "disabled"});
    tk_.pack(d.undo_button, {"-side", "right"});
  }
  if (m.message) {
    d.message = tk_.create("ttk::label", child(c, "msg"), {"-text", *m.message, "-wraplength", "470", "-justify", "left"});
    tk_.pack(d.message, {"-anchor", "w", "-pady", pad(8, 0)});
  }
  const std::string row = tk_.create("ttk::frame", child(c, "actions"));
  tk_.pack(row, {"-anchor", "w", "-fill", "x", "-pady", pad(16, 0)});
  // The row wraps: a button that does not fit the window's width goes to a line below.
  std::vector<std::string> buttons;
  // The command keeps the index and not the button. That index stays right because an update in
  // place is allowed only with the same captions and actions in the same order; the bounds check
  // covers a press while nothing is drawn.
  for (std::size_t i = 0; i < m.buttons.size(); ++i)
    buttons.push_back(button(row, m.buttons[i].caption, [this, i, view] {
      // The shown model's button: a render in place may have changed its argument.
      if (drawn_ && i < drawn_->model.buttons.size()) run_action(drawn_->model.buttons[i], view);
    }));
  FlowRow::make(tk_, row, std::move(buttons), 6);
  tk_.pack(button(c, "Close",
                  [this] {
                    // Takes the same steps as the title bar's close button, so the actions can
                    // refuse here as well.
                    if (actions_->_close()) {
                      closed_ = true;
                      tk_.destroy({"."});
                    }
                  }),
           {"-anchor", "e", "-pady", pad(14, 0)});
  // Reached only when all widgets stand, so drawn_ never describes half a window.
  d.model = m;
  drawn_ = std::move(d);
}

// Shows a snapshot: the lines are taken once when the window opens, and the Copy button copies
// that same text, whatever the holder says by then. Each call opens another window under a new
// path.
void EnrollmentWindow::_diagnostics() {
  const auto lines = enrollment_dialogs::diagnostics_lines(holder_, options_.machine_name(), ks_.state_path);
  const std::string text = enrollment_dialogs::diagnostics_text(lines);
  const std::string top = tk_.create("toplevel", child("", "diag"));
  tk_.call({"wm", "title", top, std::string(enrollment_dialogs::DIAGNOSTICS_TITLE)});
  tk_.call({"wm", "transient", top, "."});
  const std::string area =
      tk_.create("text", top + ".text",
                 {"-width", tk::num(enrollment_dialogs::DIAGNOSTICS_WIDTH_CHARS), "-height",
                  tk::num(static_cast<int>(lines.size()) + 2), "-font", font("Consolas", 9), "-wrap", "none"});
  tk_.call({area, "insert", "1.0", text});
  // Disabled only after the insert, because a disabled text widget ignores inserts, from the
  // program as well as from the user.
  tk_.configure(area, {"-state", "disabled"});
  tk_.pack(area, {"-fill", "both", "-expand", "1", "-padx", "12", "-pady", pad(12, 6)});
  tk_.pack(tk_.create("ttk::button", top + ".copy",
                      {"-text", "Copy", "-command", tk_.command([this, text] { actions_->_copy(text, "Diagnostics"); }, top)}),
           {"-pady", pad(0, 12)});
}

// Builds the widgets of the address dialog and connects them to an AddressDialog that holds its
// rules. The widgets report presses and edits to it, and it answers through the effects, above all
// show_state and show_result. Returns the path of the new toplevel.
std::string EnrollmentWindow::_change_dialog() {
  namespace ed = enrollment_dialogs;
  const std::string top = tk_.create("toplevel", child("", "addr"));
  tk_.call({"wm", "title", top, std::string(ed::ADDRESS_TITLE)});
  tk_.call({"wm", "transient", top, "."});
  const std::string frame = tk_.create("ttk::frame", top + ".f", {"-padding", "14"});
  tk_.pack(frame, {"-fill", "both", "-expand", "1"});
  // Both variables are made with top as their widget; the entry starts with the address now in
  // force.
  const std::string entry_var = tk_.variable(holder_.setting.url, top);
  const std::string result_var = tk_.variable(std::string(), top);

  ed::AddressDialogEffects fx;
  fx.bg = [this](std::function<std::any()> work, Inbox::Callback done) { _bg(std::move(work), std::move(done)); };
  fx.bg_keep_alive = [this](std::function<std::any()> work, Inbox::Callback done) {
    _bg(std::move(work), std::move(done), /*keep_alive=*/true);
  };
  fx.on_ui = [inbox = inbox_](std::function<void()> fn) {
    inbox->push([fn = std::move(fn)](const WorkResult&) { fn(); }, {});
  };
  fx.validate = options_.validate;
  fx.save = options_.save;
  fx.render = [this] { _render(); };
  fx.after_qdm_change = [this] { actions_->_after_qdm_change(); };
  // Goes through the window's own actions, so an undo from the dialog and one from the main window
  // follow the same path.
  fx.undo_change = [this](WindowActions::Report report, WindowActions::OnDone on_done) {
    actions_->_undo_change(std::move(report), std::move(on_done));
  };
  fx.dialogs = dialogs_.get();
  fx.parent = top;
  fx.show_result = [this, result_var](const std::string& text) { tk_.set_var(result_var, text); };
  // Destroying the toplevel also fires the <Destroy> binding at the end, which is where the dialog
  // object is let go.
  fx.destroy = [this, top] { tk_.destroy({top}); };
  const std::string warning = change_warning(holder_.setting, holder_.view.status == "enrolled");
  // The widgets' commands reach the dialog through this slot, filled below.
  auto slot = std::make_shared<std::weak_ptr<ed::AddressDialog>>();

  tk_.pack(tk_.create("ttk::label", frame + ".title",
                      {"-text", "QDM address (CloudSyncUrl)", "-font", font("Segoe UI", 10, true)}),
           {"-anchor", "w"});
  const std::string entry = tk_.create("ttk::entry", frame + ".entry", {"-textvariable", entry_var, "-width", "60"});
  tk_.pack(entry, {"-anchor", "w", "-fill", "x", "-pady", pad(6, 4)});
  tk_.pack(tk_.create("ttk::label", frame + ".hint",
                      {"-text", "For example " + std::string(EXAMPLE_QDM_URL) + " - it must end in /api/.",
                       "-foreground", std::string(r::GREY)}),
           {"-anchor", "w"});
  if (!warning.empty())
    tk_.pack(tk_.create("ttk::label", frame + ".warn", {"-text", warning, "-wraplength", "440", "-justify",
                                                        "left", "-foreground", std::string(r::AMBER)}),
             {"-anchor", "w", "-pady", pad(8, 0)});
  tk_.pack(tk_.create("ttk::label", frame + ".result",
                      {"-textvariable", result_var, "-wraplength", "440", "-justify", "left"}),
           {"-anchor", "w", "-pady", pad(8, 0)});
  const std::string row = tk_.create("ttk::frame", frame + ".buttons");
  tk_.pack(row, {"-anchor", "e", "-pady", pad(12, 0)});
  // The commands hold the dialog weakly, so they don't keep it alive, and a press that arrives
  // after it is gone does nothing.
  const auto make = [&](const std::string& name, const std::string& text, std::function<void(ed::AddressDialog&)> fn) {
    const std::string b = tk_.create(
        "ttk::button", row + "." + name,
        {"-text", text, "-command", tk_.command(
                                        [slot, fn] {
                                          if (auto d = slot->lock()) fn(*d);
                                        },
                                        top)});
    tk_.pack(b, {"-side", "left", "-padx", pad(6, 0)});
    return b;
  };
  // Only Check reads the entry, at the moment of the press. The two save buttons pass no address,
  // just whether this is the "anyway" road.
  make("check", "Check", [this, entry_var](ed::AddressDialog& d) { d._validate(tk_.get_text(entry_var)); });
  const std::string save = make("save", "Save and restart the agent", [](ed::AddressDialog& d) { d._save(false); });
  const std::string anyway = make("anyway", "Save anyway", [](ed::AddressDialog& d) { d._save(true); });
  const std::string undo = make("undo", "Undo", [](ed::AddressDialog& d) { d._undo(); });
  const std::string close = make("close", "Close", [](ed::AddressDialog& d) { d._dialog_close(); });
  const std::string check = row + ".check";
  // Shown buttons keep their place; one packed again goes to the row's end.
  auto shown = std::make_shared<std::map<std::string, bool>>(std::map<std::string, bool>{{anyway, true}, {undo, true}});
  // Set only now because it needs the buttons' paths, and before the dialog is made because the
  // dialog receives fx in its constructor.
  fx.show_state = [this, check, save, anyway, undo, close, entry, shown](const ed::ButtonState& st) {
    // The ttk state command changes just the named flag: "!disabled" clears it and leaves the
    // widget's other states alone.
    const auto enable = [this](const std::string& w, bool on) { tk_.call({w, "state", on ? "!disabled" : "disabled"}); };
    enable(check, st.check);
    enable(save, st.save);
    // These two are taken out of the row instead of being greyed. The map begins with both shown,
    // since make has packed them, and it keeps a button that is already in place from being packed
    // again.
    for (const auto& [w, on] : {std::pair{anyway, st.anyway}, std::pair{undo, st.undo}}) {
      if (on && !(*shown)[w]) tk_.pack(w, {"-side", "left", "-padx", pad(6, 0)});
      if (!on && (*shown)[w]) tk_.call({"pack", "forget", w});
      (*shown)[w] = on;
    }
    enable(close, st.close);
    enable(entry, st.entry);
  };
  auto dialog = std::make_shared<ed::AddressDialog>(holder_, fx);
  *slot = dialog;
  tk_.call({"wm", "protocol", top, "WM_DELETE_WINDOW", tk_.command(
                                                            [slot] {
                                                              // The title bar's close button ends in the same
                                                              // _dialog_close as the Close button.
                                                              if (auto d = slot->lock()) d->_dialog_close();
                                                            },
                                                            top)});
  dialog->open();
  // Traced only after the variable got its first text and the dialog was opened, so that first
  // text doesn't count as an edit.
  tk_.trace_write(entry_var, [slot] {
    if (auto d = slot->lock()) d->_edited();
  }, top);
  // This map holds the owning reference; the slot is weak and the local one ends with this method,
  // so without the entry the dialog would be gone on return.
  address_dialogs_[top] = dialog;
  tk_.bind(top, "<Destroy>", [this, top](const tk::Event& e) {
    // The widgets inside the toplevel send their own destroy events here too; only the toplevel's
    // own ends the dialog.
    if (e.widget == top) {
      if (auto it = address_dialogs_.find(top); it != address_dialogs_.end()) {
        // Told that its widgets are gone before the window's reference to it is dropped.
        it->second->gone();
        address_dialogs_.erase(it);
      }
    }
    return tk::Flow::proceed;
  });
  return top;
}

// Opens the window and blocks until it closes. It returns 0 also when there is no display to draw
// on.
int _show_window(const cloud::KeyStore& ks, const View& view, const std::string& base_url, ShellOptions options) {
  // Declared outside the inner block, so the window is destroyed first: its destructor still calls
  // this interpreter.
  std::unique_ptr<tk::Interp> tk;
  try {
    tk = std::make_unique<tk::Interp>();
  } catch (const tk::Unavailable& e) {
    // Without Tk the same headline and detail go to the console helper, as "info" for an enrolled
    // machine and as "error" for any other status.
    console_helpers::_report(view.headline + "\n\n" + view.detail, true, view.status == "enrolled" ? "info" : "error");
    platform::print_stderr("GUI unavailable (" + std::string(e.what()) + ")");
    return 0;
  }
  {
    EnrollmentWindow window(*tk, ks, view, base_url, std::move(options));
    window.run();
  }
  return 0;
}

}  // namespace talvenor::ui::enrollment_window
