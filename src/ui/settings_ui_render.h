// What a render of the settings window shows, worked out from the state
// document without Tk: the banner lines with their colours and tone, the
// precedence line, the page list, and the pick-up of a running job. Pure.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// One entry of the banner, top to bottom.
struct BannerLine {
  enum class Kind { line, remove_button, precedence };
  Kind kind = Kind::line;
  std::string text;
  std::string colour;  // a theme colour; empty for the button
  bool strong = false;  // the theme's strong font
  bool wraps = false;   // wraps at 760 design pixels, left-justified
  bool operator==(const BannerLine&) const = default;
};

// The line that tells which settings layers are in force.
BannerLine precedence_line(const Json& state);
// Refused documents, the old provider, then the precedence line (always last).
std::vector<BannerLine> banner_lines(const Json& state);
// The tone `tone_banner` gives these lines: "danger", "warn" or "neutral".
std::string_view banner_tone(const std::vector<BannerLine>& lines);

// One page of the window, in page order.
struct PagePlan {
  enum class Builder { setup, devices, field, updates, install, local, status };
  std::string title;
  Builder builder = Builder::setup;
  std::vector<std::string> groups;  // the schema groups of a field page
  bool operator==(const PagePlan&) const = default;
};

// The pages over these schema group names (in schema order).
std::vector<PagePlan> page_list(const std::vector<std::string>& group_names);
// The pages over the settings schema's groups.
std::vector<PagePlan> page_list();

// A render's pick-up of the job the agent reports as running.
struct JobPickup {
  Json active;              // the job to show; null: none
  bool start_watch = false; // no watch runs: file one for the job's id
  std::string watch_id;     // the id the watch follows
};
JobPickup job_pickup(const Json& state, const std::optional<std::string>& watched_id);

// ---------------------------------------------------------------- the job bar and its watch

// What the job bar shows for the job it shows (null or empty: none).
struct JobBar {
  std::string text;
  std::string colour;     // DANGER for a failed job, else TEXT
  double percent = 0;
  bool show_bar = false;  // the progress bar is packed
};
JobBar job_bar(const Json& shown);

// What a poll answer leads to.
struct PollStep {
  enum class Next { lost, poll_again, finished };
  Next next = Next::lost;
  Json job;  // the answer's job, or an empty map
};
PollStep poll_step(bool ok, const Json& value);

// The "Last operation" box for a job (null or empty: none): the summary and its colour,
// the log text (summary, an empty line, the log lines) and whether the job failed (its id).
inline constexpr std::string_view NOTHING_RUN_YET = "Nothing has been run from this window yet.";
struct JobLog {
  std::string summary;
  std::string colour;  // DANGER when failed, TEXT_2 without a job, else TEXT
  std::string text;
  bool failed = false;
  Json id;  // the job's id; null without one
};
JobLog job_log(const Json& job);

// What an answer about the agent-install job leads to: marked lost, an error box (failed),
// the closing box and the window's end (the installer waits for it, or the job is done),
// or another poll.
struct DownloadStep {
  enum class Next { lost, failed, close_window, poll_again };
  Next next = Next::lost;
  Json job;  // the answer's job, or an empty map
};
inline constexpr std::string_view DURER_WAITING_STEP = "Waiting for the settings window";
inline constexpr std::string_view DURER_CLOSING_TEXT =
    "Durer downloaded and verified. This window closes now so the installer can replace it; "
    "the agent restarts on the new version in about a minute.";
DownloadStep download_step(bool ok, const Json& value);

// The record shown once the agent stopped answering about `job_id`; `why` is the error text.
Json lost_job(const Json& shown, const std::string& job_id, std::string_view why);

// The job to show after a new state: none leaves the shown job as it is.
std::optional<Json> reconcile_job(const Json& state, const Json& shown);

// ---------------------------------------------------------------- field pages

inline constexpr std::string_view FIELD_PAGE_INTRO =
    "Change a value to set it on this PC. Reset gives a setting back to QDM, Group Policy or the default.";

// A card's title and lead text (empty: no lead line); the group's own name when unlisted.
std::pair<std::string, std::string> group_title(const std::string& group);

// One card of a field page: its group and the everyday rows of it and its guests.
struct FieldCard {
  std::string group;
  std::vector<std::size_t> rows;  // indices into the page's rows
  bool operator==(const FieldCard&) const = default;
};
// One heading of the advanced fold with the rows under it.
struct FoldSection {
  std::string heading;
  std::vector<std::size_t> rows;
  bool operator==(const FoldSection&) const = default;
};
struct FieldPagePlan {
  std::vector<FieldCard> cards;  // only groups with everyday rows get one
  std::vector<FoldSection> fold; // empty: no fold button and no fold
  int count = 0;                 // advanced rows set on this PC or by policy
};
// The page over `groups` (schema order) from the render's rows; guests join their host's
// card when the host is on the page.
FieldPagePlan field_page_plan(const std::vector<std::string>& groups, const std::vector<Row>& rows);

// One editor laid into a card: a field row, or the one mode editor over both bridge-mode
// rows (FIDO first) at the place of the FIDO row.
struct RowSlot {
  std::size_t row = 0;
  std::optional<std::size_t> mode_second;  // set: a mode editor over (row, *mode_second)
  bool operator==(const RowSlot&) const = default;
};
std::vector<RowSlot> row_slots(const std::vector<Row>& members);

// The fold button's text.
std::string fold_button_text(bool open, int count);

// ---------------------------------------------------------------- the Devices page

// One item a refill of the device tree inserts, at the end of its parent's children.
struct TreeItem {
  std::string parent;  // "" for the top level
  std::string id;
  std::string label;
  std::array<std::string, 3> values;
  bool open = true;
  bool operator==(const TreeItem&) const = default;
};
// The first row with an identifier wins; a row whose parent is not inserted goes to the
// top level; a node collapsed before the refill stays collapsed.
std::vector<TreeItem> tree_refill(const std::vector<TopologyRow>& rows, const std::set<std::string>& closed);
// The tree's row height for the default font's line spacing: int(linespace x 1.35).
int tree_row_height(int linespace);
// Column widths ("#0", details, signal, versions) for the screen's pixels per inch; the
// page never goes below its design size.
std::array<int, 4> device_column_widths(std::optional<double> pixels_per_inch);
// "Updated %H:%M:%S" in local time.
std::string updated_text(std::time_t now);

// ---------------------------------------------------------------- badge message dialog

// The message as sent, from the text box's whole content (with the box's own final line
// feed): CR LF become LF and line feeds go from both ends; spaces stay.
std::string message_body(std::string_view content);
// The live counter: "<bytes> / <limit> bytes", over the limit or not. The same measure as
// the Send checks.
struct MessageCount {
  std::string text;
  bool over = false;
};
MessageCount message_count(std::string_view body);
// Why Send refuses the body, or none.
std::optional<std::string> message_refusal(std::string_view body);

}  // namespace talvenor::ui::settings_ui
