// The settings window: one Tk window driven by the thread that builds it (the Tk thread).
// Blocking control-pipe calls run on worker threads and come back through the result queue.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/desktop_metrics.h"
#include "ui/control_link.h"
#include "ui/dialogs.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_policy_card.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_window_helpers.h"
#include "ui/tk.h"

namespace talvenor::ui {

// What a background call gave: its reply, or the error it raised.
using CallValue = std::variant<LinkJson, std::exception_ptr>;
// Runs on the Tk thread with (ok, value).
using CallDone = std::function<void(bool ok, const CallValue& value)>;
// Runs on a worker thread; touches no widget.
using CallFn = std::function<LinkJson(ControlLink& link)>;
// The text of the error a background call raised; "" for a reply or an error without one.
std::string call_error_text(const CallValue& value);

// The unbounded queue between the workers (put) and the Tk thread (take, never waiting).
class ResultQueue {
 public:
  struct Item {
    CallDone done;
    bool ok = false;
    CallValue value;
  };
  void put(Item item);
  std::optional<Item> take();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Item> items_;
};

// One editor registered for saving: its field, its `use` variable and its value variable
// (boolean for a plain BOOL row and the mode row, text otherwise).
struct EditorEntry {
  const settings_ui::Field* field = nullptr;
  std::string use;
  std::string var;
  bool boolean = false;
};

// One support switch registered for saving: its description, value variable and tick.
struct KnobEntry {
  LinkJson knob;
  std::string var;
  std::string use;
  bool boolean = false;
};

// A row's check (show the complaint or not -> the complaint) and its control.
struct RowCheck {
  std::function<std::optional<std::string>(bool show)> check;
  std::string control;
};

// A page's builder: fills the container it is given (a notebook or a page slot).
using PageBuild = std::function<void(const std::string& container)>;
// A page not built yet: its slot and its builder.
struct PendingTab {
  std::string slot;
  PageBuild build;
};
// The pages of one page set still to build, by slot name, in page order.
using PendingTabs = std::vector<std::pair<std::string, PendingTab>>;
// A fold waiting to be filled: (page-set generation, page title) and its fill.
using FoldKey = std::pair<int, std::string>;
using PendingFolds = std::vector<std::pair<FoldKey, std::function<void()>>>;

// Install updates page: one update card's record (by widget path) and the update notice.
struct UpdateCard {
  std::string kind;
  std::string current;
  LinkJson hw;
  LinkJson check_key;
  std::function<void(const std::string& channel, const std::string& version)> install;
  std::string status, note, primary, retry, error, error_detail;
  std::string job_line, job_text, job_step, job_bar, job_details;
  std::string toggle, more;
  std::vector<std::string> drawer_installs;
  std::function<void()> on_open;
  // The drawer's own state, which its callbacks hold weakly.
  std::shared_ptr<void> drawer;
  // What the card's widgets show now (only _paint_card configures and packs them), so a
  // repaint that would set the same leaves them alone.
  std::optional<settings_ui::CardPaint> painted;
};
// Card key -> record, in building order.
using UpdateCards = std::vector<std::pair<std::string, std::shared_ptr<UpdateCard>>>;
struct UpdateNotice {
  std::string frame, text, row, error, detail;
};

// Updates page: one update-policy card, its pure state and the widgets and Tk variables
// that mirror it (by path and variable name).
struct PolicyCard {
  settings_ui::CardState st;
  std::map<std::string, std::pair<std::string, std::string>> rowvars;  // key -> (ticked var, value var)
  std::string box, pill, reset_button, lock, summary_label, why_label, preview, choices;
  std::vector<std::string> radios;
  std::string version_entry, channel_row, combo, custom_entry, notes;
  std::string mode_var, version_var, channel_var, custom_var;
};
// The cards by section, in build order; a rebuild replaces its section's card in place.
using PolicyCards = std::vector<std::pair<std::string, std::shared_ptr<PolicyCard>>>;

// Setup page: the readiness details of one fill, their Fix buttons and the wrap pass
// scheduled for them (one id at most).
struct SetupWrap {
  std::vector<std::string> details;
  std::vector<std::string> fix_buttons;
  std::vector<std::string> pending;
};

class FlowRow;

// The window's shared state; touched on the Tk thread only. Widgets are held by path.
struct Held {
  LinkJson state;
  std::vector<EditorEntry> widgets;
  std::vector<KnobEntry> knobs;
  std::vector<RowCheck> row_checks;
  std::string nav;
  std::string about;
  std::optional<std::vector<std::string>> nav_items;
  std::optional<std::string> book;
  std::optional<std::string> banner, page_title, precedence;
  std::optional<std::vector<std::string>> settings_buttons;
  std::optional<std::string> refresh_button;
  std::shared_ptr<FlowRow> footer_flow;  // lays the footer's buttons out, Close apart
  // Labels narrowed to the room they have.
  struct LabelWrap {
    int own = 0;     // its own wrap; its natural width, negated, for one that did not wrap
    int given = -1;  // the wrap last given
    int cap = 0;     // the room it was found too wide for: it grows again only past that
  };
  std::map<std::string, LabelWrap> label_wraps;
  std::set<std::string> own_wraps;  // labels their page wraps itself (the setup checks' details)
  bool wrap_pending = false;
  int tab_gen = 0;
  std::shared_ptr<PendingTabs> tab_pending;
  std::optional<std::function<void()>> tab_next;
  PendingFolds fold_pending;
  std::optional<std::set<std::string>> advanced_open;
  std::optional<std::string> job_label, job_bar;
  std::optional<std::string> job_id;
  std::optional<LinkJson> job_shown;
  std::optional<std::string> job_log, job_log_summary, job_log_toggle;
  bool job_log_open = false;
  std::optional<LinkJson> job_log_failed;  // id of the failed job whose log opened by itself
  std::optional<std::string> status_notebook;
  std::optional<std::function<void()>> status_draw;
  std::optional<bool> status_raw_open;
  PolicyCards update_policy_cards;
  settings_ui::VersionCache update_versions;
  std::set<std::pair<std::string, std::string>> update_versions_pending;
  std::optional<std::string> setup_inner, setup_method_var, setup_method;
  std::optional<LinkJson> setup_run;
  std::optional<bool> pin_lookup;
  bool auto_topology = true;
  std::optional<std::string> tree, topo_label;
  bool topo_busy = false;
  std::optional<std::string> pairing_table;
  std::optional<std::string> install_inner;
  std::optional<UpdateNotice> update_notice;
  std::optional<bool> update_notice_shown;
  std::optional<UpdateCards> update_cards;
  // Check slot -> record; the marks tell one check under way from another with equal contents.
  std::optional<LinkJson> update_checks;
  std::map<std::string, unsigned long long> update_check_marks;
  unsigned long long update_check_serial = 0;
  std::set<std::string> more_open, error_open;
  std::optional<LinkJson> bridge_release_cache;
  LinkJson durer_release_cache = LinkJson::object();
  std::optional<std::string> bridge_channel, durer_channel;
  LinkJson custom_channels = LinkJson::object();
  std::optional<std::string> channel_dialog;
};

// What `_show_window` takes besides the link and the state; the defaults are the
// production ones.
struct WindowOptions {
  // The window's message boxes; null: Tk's own.
  std::function<std::unique_ptr<Dialogs>(tk::Interp&)> dialogs;
  // The desktop that fits the window; null: the X display's.
  std::function<std::unique_ptr<platform::DesktopMetrics>(tk::Interp&)> metrics;
  // Runs once the window is built, just before the main loop.
  std::function<void(class SettingsWindow&)> opened;
};

// Writes the text to standard error as it stands (no stream buffering in between).
void write_to_stderr(const std::string& text);

// Builds the window on the calling thread, runs the Tk loop until the root is destroyed and
// returns the exit code: 0 after the loop, 2 when Tk cannot open a display.
int _show_window(std::shared_ptr<ControlLink> link, const LinkJson& state, WindowOptions options = {});

class SettingsWindow {
  // First: the interpreter goes last, after every member its callbacks reach.
  std::unique_ptr<tk::Interp> interp_;

 public:
  static constexpr int DRAIN_MS = 100;
  static constexpr int TOPOLOGY_MS = 3000;
  static constexpr int TOPMOST_MS = 300;
  static constexpr int TIP_DELAY_MS = 400;
  static constexpr const char* CALL_THREAD_NAME = "settings_ui_call";
  static const std::map<std::string, std::string> _SECTION_WORDS;
  static const std::map<std::string, settings_ui::Pill> _UPDATE_PILLS;

  // Creates the interpreter (tk::Unavailable without a display) and the window's shared
  // structures, and binds `_cancel_timers` to the root's <Destroy>.
  explicit SettingsWindow(std::shared_ptr<ControlLink> link, LinkJson state = LinkJson::object(),
                          std::unique_ptr<Dialogs> dialogs = nullptr);
  // Destroys the root if it still stands, cancels the calls still running and
  // joins them (bounded by the link's request time-out).
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  tk::Interp& interp() { return *interp_; }
  const std::string& root() const { return root_; }
  Dialogs& dialogs() { return *dialogs_; }
  void set_dialogs(std::unique_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }
  bool root_gone() const { return root_gone_; }

  // Start-up after the interpreter: title, icon, theme, minimum size, the body and the
  // sidebar, the first render, fitting and the first timers.
  void _start(platform::DesktopMetrics& metrics);
  // Runs Tk's loop until the root is destroyed.
  void _main_loop();

  // Window helpers.
  int _px(double n);
  void _clear(const std::string& parent);
  int _combo_width(const std::vector<std::string>& labels);
  std::vector<Option> _options(const settings_ui::Field& field) const { return ui::_options(field); }
  ReadBack _raw_for(const settings_ui::Field& field, const std::string& shown) const {
    return ui::_raw_for(field, shown, _unlisted);
  }
  void _wheel_scrolls_page(const std::string& widget) { ui::_wheel_scrolls_page(*interp_, widget); }
  void _reveal(const std::string& widget);
  void _fail(const std::exception& exc);
  void _refresh(const std::optional<std::string>& announce = std::nullopt);
  void _refresh_all();

  // Tooltips: a fixed text, or one worked out when the tip opens.
  using TipText = std::variant<std::string, std::function<std::string()>>;
  void _tooltip(const std::string& widget, TipText text);

  // Setting rows.
  void _build_field_row(const std::string& parent, const settings_ui::Row& row, int gridrow);
  void _build_mode_row(const std::string& parent, const std::array<settings_ui::Row, 2>& pair, int gridrow);

  // Background calls and timers.
  void _async(CallFn fn, CallDone done);
  void _later(const std::string& key, int ms, std::function<void()> fn);
  // With an event whose widget is not the root: nothing (a child went).
  void _cancel_timers(const std::optional<tk::Event>& event = std::nullopt);
  void _drain();
  // Schedules the first drain pass; the window's start does this once it is fitted.
  void _start_drain();

  // Scrolling pages and layout helpers. `book` is a notebook, or a placeholder frame that
  // packs the page into itself.
  std::string _scrolling_page(const std::string& book, const std::string& title);
  void _fill_width(const std::string& canvas, const std::string& window, const std::string& inner);
  // Wraps each label that would reach past the room its parent gives it, and unwraps it
  // again as far as its own wrap once there is room; at the next idle turn after a change.
  void _wrap_to_room_later();
  void _wrap_to_room();
  std::string _bold(const std::string& parent, const std::string& text);
  std::string _note(const std::string& parent, const std::string& text,
                    const std::optional<std::string>& color = std::nullopt, int wrap = 740);
  void _paint_update_pill(const std::string& label, const std::string& source);

  // Section words, plurals, complaints in plain words, the clipboard and short notices.
  std::string _section_words(const LinkJson& sections);
  std::string _plural(long long count, const std::string& noun);
  std::string _plain_complaint(const LinkJson& text);
  void _copy_to_clipboard(const std::string& text);
  void _say_for_a_moment(const std::string& widget, const std::string& text, const std::string& rest,
                         const std::string& key);

  // The Status page.
  void _build_status_tab(const std::string& book);
  void _fill_status(const std::string& inner);
  std::string _status_card(const std::string& parent, const std::string& title, const std::string& chip = "",
                           const std::string& tone = "info");
  void _status_this_pc(const std::string& inner, const LinkJson& st);
  void _status_logon(const std::string& inner, const LinkJson& st);
  void _status_layers(const std::string& inner, const LinkJson& st);
  void _status_layer(const std::string& card, int number, const settings_ui::LayerEntry& entry);
  std::string _status_dump(const LinkJson& st);
  std::string _host_name();

  // The Support switches page.
  void _build_local_tab(const std::string& book);

  // Collecting, saving and clearing; Export for Group Policy.
  std::optional<LinkJson> _collect();
  LinkJson _own_values(const LinkJson& document);
  void _save(const std::string& target);
  void _revert();
  void _save_knobs();
  void _export();
  void _write_export_file(const std::string& path, const std::string& bytes);

  // Rendering: the content area rebuilt from the state, and the sidebar.
  void _render();
  void _build_nav(const std::string& book);
  void _banner_lines(const std::string& banner, const LinkJson& state);
  void _job_bar(const std::string& parent, const LinkJson& state);
  void _footer(const std::string& book);

  // Pages built lazily: the shown one at once, the others when idle, selected or needed.
  void _lazy_tabs(const std::string& book, const std::vector<std::pair<std::string, PageBuild>>& builders,
                  const std::string& keep_tab);
  void _next(int gen, std::shared_ptr<const std::vector<std::string>> order);
  void _build_tab(const std::string& name);
  void _finish_tabs();
  void _finish_folds();
  void _sync_nav(const std::optional<tk::Event>& event = std::nullopt);
  void _sync_footer();
  // The title of the page on show; "" without a notebook or when Tk cannot tell.
  std::string _current_tab();

  // Page builders and job display filled by later windows (settings_window_pending.cpp).
  void _build_setup_tab(const std::string& book);
  void _build_devices_tab(const std::string& book);
  void _build_updates_tab(const std::string& book);
  void _build_install_tab(const std::string& book);
  void _remove_legacy();
  void _check_updates(const std::optional<std::string>& retry = std::nullopt);
  void _show_job(const LinkJson& job);
  void _reconcile_job(const LinkJson& state);
  void _watch_job();
  static constexpr int _JOB_POLL_MS = 1000;
  void _job_answer(const std::string& job_id, bool ok, const CallValue& value);
  void _job_finished(const LinkJson& job);
  void _lost_job(const std::string& job_id, const std::string& why);
  bool _in_its_card(const LinkJson& job);
  // The "Last operation" box: built at the foot of the Install updates page, filled with a
  // job (null or empty: none), its log opened or closed (scrolled into view on request).
  void _last_operation(const std::string& inner, const LinkJson& st);
  void _show_job_log(const LinkJson& job);
  void _show_details(bool opened, bool scroll = false);
  // Starts a local job on the Tk thread (bounded by the link's time limit): the job snapshot,
  // or none after the agent refused or could not be reached (shown in an error box).
  std::optional<LinkJson> _start_job(const std::string& kind, bool watch = true,
                                     const LinkJson& params = LinkJson::object());

  // Install updates page: update cards, release-list checks, flash and install questions,
  // channel boxes, the channel address dialog and the two cards' version drawers.
  using CardInstall = std::function<void(const std::string& channel, const std::string& version)>;
  std::string _update_card(const std::string& parent, const std::string& key, const std::string& kind,
                           const std::string& title, const std::string& installed, const std::string& detail,
                           const LinkJson& hw, const LinkJson& check_key, CardInstall install);
  std::shared_ptr<UpdateCard> _live_card(const std::string& key);
  void _toggle_more(const std::string& key);
  void _paint_more(const std::string& key);
  void _toggle_error(const std::string& key);
  std::optional<std::string> _job_card_key(const LinkJson& job);
  LinkJson _card_check(const UpdateCard& card);
  LinkJson _shared_failure();
  void _paint_all();
  void _paint_notice();
  void _paint_card(const std::string& key);
  // Sets the card's widgets to `paint`.
  void _apply_card_paint(const UpdateCard& card, const settings_ui::CardPaint& paint);
  void _update_checked(const LinkJson& check_key, const std::shared_ptr<UpdateCard>& card, unsigned long long mark,
                       bool ok, const CallValue& value);
  void _install_recommended(const std::string& key);
  void _open_drawer(const UpdateCard& card, const std::function<void(const std::string&)>& select,
                    const std::function<void(const std::optional<std::string>&)>& fill);
  std::optional<LinkJson> _job_running();
  bool _refuse_while_busy();
  void _flash_bridge(const LinkJson& bridge, const std::string& channel, const std::string& version, bool allow_older);
  void _install_durer_version(const std::string& channel, const std::string& version);
  void _show_fix(const std::string& button, const std::string& status, const std::string& channel,
                 const std::optional<std::string>& policy);
  struct ChannelBox {
    std::string box;
    std::function<std::string()> channel;
    std::function<void(const std::string&)> select;
    std::function<void()> change;
    std::shared_ptr<void> state;  // what the four hold weakly
  };
  ChannelBox _channel_box(const std::string& parent, const std::string& kind, const std::string& initial,
                          std::function<void()> on_custom, std::function<void()> on_change);
  void _ask_channel_url(const std::string& kind, const std::string& initial,
                        std::function<void(const std::string&)> on_ok);
  void _bridge_card(const std::string& inner, const LinkJson& bridge);
  void _durer_card(const std::string& inner, const std::string& durer_version);
  // The link's list_releases as the release-list helpers call it (worker threads).
  static std::function<LinkJson(std::string_view, const std::optional<std::string>&, const LinkJson&,
                                const std::optional<std::string>&)>
  _lister(ControlLink& link);
  // Whether Tk still knows the widget (a Tk error counts as gone).
  bool _exists(const std::string& path);
  // A pad pair of design pixels, as Tk takes it.
  tk::Value _pads(int before, int after) {
    return tk::Value::list({tk::num(_px(before)), tk::num(_px(after))});
  }
  // The process the agent waits for before its installer runs; null: this one.
  std::function<long long()> own_pid;
  // Local jobs, the agent-install watch and the setup hand-over.
  static constexpr int _DURER_DOWNLOAD_MS = 1000;
  // Polls the agent-install job beside the ordinary watch until it fails, waits for this
  // window to close (the window then closes) or is lost. Empty id: nothing.
  void _watch_durer_download(const std::string& job_id);
  // The one-button setup taking over once its old-provider removal ended.
  void _setup_after_removal(const LinkJson& run, const LinkJson& job);

  // The remembered badges heading the Pairing page, at grid row 0 of `inner`.
  void _build_pairings_table(const std::string& inner);
  // The message for one badge: (text, needs acknowledgement, urgent), or none.
  struct BadgeMessage {
    std::string text;
    bool needs_ack = false;
    bool urgent = false;
  };
  std::optional<BadgeMessage> _ask_badge_message(const std::string& badge);

  // Field pages laid out from the schema: a card per group, advanced rows in one fold that
  // is filled when first needed.
  void _build_field_tab(const std::string& book, const std::string& title, const std::vector<std::string>& groups,
                        const std::vector<settings_ui::Row>& rows);
  void _field_card(const std::string& parent, int gridrow, const std::string& group,
                   const std::vector<settings_ui::Row>& members);
  // Lays the rows from grid line `line` on (two lines each); the first line after them.
  int _field_rows_into(const std::string& card, const std::vector<settings_ui::Row>& members, int line);
  void _row_columns(const std::string& card);

  // The Devices page: the device tree, its timed refresh and pairing the selected badge.
  void _fill_tree(const LinkJson& topology);
  void _poll_topology(bool force = false);
  void _topology_timer();
  // The wall clock of the tree's "Updated" line; null: the system's.
  std::function<std::time_t()> wall_clock;

  // Bodies that later windows replace (settings_window_pending.cpp).
  bool _update_cards_ok(bool export_);
  std::string _as_text(const LinkJson& state);
  std::string _export_note();
  static void _report(const std::string& msg, bool gui, const std::string& kind = "error");
  void _hide_console();
  void _apply_window_icon(const std::string& root);

  // Updates page: the update-policy cards, their save gate and version lists.
  void _update_policy_card(const std::string& parent, const std::string& section,
                           const std::vector<settings_ui::Row>& rows, const settings_ui::Text& installed);
  std::shared_ptr<PolicyCard> _policy_card(const std::string& section) const;
  LinkJson _update_card_form(const PolicyCard& card);
  void _fill_update_card(PolicyCard& card, const LinkJson& form);
  void _write_card_rows(const PolicyCard& card);
  void _update_card_changed(const std::shared_ptr<PolicyCard>& card);
  void _unlock_update_card(const std::shared_ptr<PolicyCard>& card);
  void _reset_update_card(const std::shared_ptr<PolicyCard>& card);
  void _paint_update_card(const std::shared_ptr<PolicyCard>& card);
  std::vector<std::string> _update_card_doubts();
  void _fetch_update_versions(const std::shared_ptr<PolicyCard>& card, const std::string& channel);

  // Setup page: the preset shown, readiness, its actions and the one-button setup.
  void _fill_setup();
  const settings_ui::Preset& _setup_preset(const LinkJson& st);
  void _choose_method(const std::string& method);
  void _wrap_later(const std::shared_ptr<SetupWrap>& wrap);
  void _wrap_details(const std::shared_ptr<SetupWrap>& wrap);
  // A yes/no question: the warning icon and "no" by default when it carries doubts.
  bool _ask_to_apply(const std::string& question, bool doubts);
  // Sends a whole machine document and draws from the reply; false after a failure shown.
  bool _store_machine(const LinkJson& document);
  void _apply_preset();
  void _pin_updates();
  void _locate_then(const LinkJson& st, std::function<void(const LinkJson& located)> cont);
  void _confirm_pins(const LinkJson& located);
  void _set_up_pc();
  void _set_up_confirm(const LinkJson& st, const settings_ui::Preset& preset, const std::vector<std::string>& plan,
                       const LinkJson& located);
  void _setup_save(const LinkJson& run);

  // A fresh child path of `parent` ("." children have no double dot).
  std::string child(const std::string& parent, const std::string& stem);

  // The timer table: key -> Tk's id of the latest timer under that key.
  const std::map<std::string, std::string>& timers() const { return _timers; }
  std::weak_ptr<ResultQueue> results() const { return _results; }
  // Calls whose threads have not been joined yet.
  std::size_t calls_in_flight() const { return calls_.size(); }

  // The fold openers of the field pages, by the fold's path (for `_reveal`).
  std::map<std::string, std::function<void()>> open_fold;

  // The computer's name for the Status page; null: gethostname.
  std::function<std::string()> host_name;
  // Writes an export file; null: an atomic write beside the target.
  std::function<void(const std::string& path, const std::string& bytes)> export_writer;
  // The latest export dialog's path.
  std::optional<std::string> export_dialog;

  Held held;
  Unlisted _unlisted;
  std::string body;
  std::string sidebar;

 private:
  struct Call {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished();

  std::string root_ = ".";
  bool root_gone_ = false;
  std::shared_ptr<ControlLink> link;
  std::unique_ptr<Dialogs> dialogs_;
  std::shared_ptr<ResultQueue> _results = std::make_shared<ResultQueue>();
  std::map<std::string, std::string> _timers;
  std::vector<Call> calls_;
  unsigned long long next_path_ = 0;
  std::string drain_command_;  // the one command every drain pass is armed with
};

}  // namespace talvenor::ui
