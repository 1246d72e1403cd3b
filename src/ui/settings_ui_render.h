// What a render of the settings window shows, worked out from the state
// document without Tk: the banner lines with their colours and tone, the
// precedence line, the page list, and the pick-up of a running job. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The record shown once the agent stopped answering about `job_id`; `why` is the error text.
Json lost_job(const Json& shown, const std::string& job_id, std::string_view why);

// The job to show after a new state: none leaves the shown job as it is.
std::optional<Json> reconcile_job(const Json& state, const Json& shown);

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
