/*
 * Turns the state document, job replies and settings rows into plain values that describe what to
 * show: banner lines, pages, job texts, card layouts, tree items and message checks. Nothing is
 * drawn and nothing is remembered between calls, so the watched job, the shown job and the closed
 * tree nodes come in as arguments. Job data follows one path: job_pickup finds a running job,
 * poll_step or download_step reads each reply, and job_bar and job_log word the result. When
 * contact or the job itself is lost, lost_job and reconcile_job produce a failed job of the same
 * shape, which those two can show as well.
 */
#include "ui/settings_ui_render.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "badgelink/protocol/notify.h"
#include "core/json.h"
#include "core/pytext.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_vocab.h"
#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {

using namespace lookup_detail;
using core::json::truthy;

namespace {

// Begins with the full stop that ends the list of sources, so it must directly follow the joined
// names.
constexpr std::string_view CLOSING = ". Group Policy beats this machine's own settings; this session beats both.";

std::string refused(std::string_view layer, const Json& error) {
  return std::string(layer) + "'s settings document was REFUSED and is being ignored: " + plain_text(error);
}

// Refusals and legacy provider warnings share this form, with both trailing flags on; the
// precedence line and the remove button start with both off.
BannerLine strong_line(std::string text, std::string_view colour) {
  return {BannerLine::Kind::line, std::move(text), std::string(colour), true, true};
}

}  // namespace

BannerLine precedence_line(const Json& state) {
  const Json& reg = map_entry(state, "registry");
  // The sources are listed in a fixed order, not by rank: Group Policy comes last although it
  // beats this machine. The closing text states the ranking.
  std::vector<std::string> where;
  if (truthy(entry(map_entry(state, "overrides"), "active"))) where.emplace_back("this session");
  if (truthy(entry(map_entry(reg, "local"), "sections"))) where.emplace_back("this machine");
  if (truthy(entry(map_entry(reg, "policy"), "sections"))) where.emplace_back("Group Policy");
  const bool qdm = truthy(entry(state, "qdm"));
  BannerLine line{BannerLine::Kind::precedence, "", "", false, false};
  // Local sources are tested before QDM, so they are named with or without it. With QDM and saved
  // machine settings the line reads "Settings are being applied over QDM's by: this machine",
  // followed by the closing text.
  if (!where.empty()) {
    line.text = std::string(qdm ? "Settings are being applied over QDM's by: "
                                : "No settings from QDM here; the settings in force come from: ") +
                join(where, ", ") + std::string(CLOSING);
    // banner_tone reads this colour, so one overriding source is enough to turn a banner without
    // danger lines to the warn tone.
    line.colour = ui_theme::WARN;
    line.wraps = true;
  } else if (qdm) {
    line.text = "This machine is running the settings QDM sent.";
    line.colour = ui_theme::TEXT_2;
  } else {
    line.text =
        "No settings from QDM on this machine (cloud sync is off or it is not enrolled). It runs on the defaults "
        "until settings are saved here.";
    line.colour = ui_theme::TEXT_2;
  }
  return line;
}

std::vector<BannerLine> banner_lines(const Json& state) {
  std::vector<BannerLine> lines;
  const Json& reg = map_entry(state, "registry");
  // Each layer is checked by itself, so both refusals can appear, Group Policy first.
  if (const Json& error = entry(map_entry(reg, "policy"), "error"); truthy(error))
    lines.push_back(strong_line(refused("Group Policy", error), ui_theme::DANGER));
  if (const Json& error = entry(map_entry(reg, "local"), "error"); truthy(error))
    lines.push_back(strong_line(refused("This machine", error), ui_theme::DANGER));
  const Json& legacy = map_entry(map_entry(state, "system"), "legacy_cp");
  const bool present = truthy(entry(legacy, "present"));
  // A pending restart is tested before presence: a provider that still shows as present while its
  // removal waits for the restart must not get the danger line and the remove button again.
  if (legacy_restart_pending(state)) {
    // When neither the provider nor files of it are left, a pending restart adds no line.
    if (present || truthy(entry(legacy, "files")))
      lines.push_back(strong_line("The old Talvenor credential provider was removed. " + std::string(RESTART_TO_FINISH),
                                  ui_theme::WARN));
  } else if (present) {
    lines.push_back(strong_line("An old Talvenor credential provider is installed (" +
                                    text_or(entry(legacy, "summary"), "found") + "). It fights CP3 over the badge.",
                                ui_theme::DANGER));
    // The button directly follows the line it belongs to, and its empty colour keeps it from
    // affecting the tone.
    lines.push_back({BannerLine::Kind::remove_button, "Remove it", "", false, false});
  }
  // Added on every path and always last, so the banner is never empty.
  lines.push_back(precedence_line(state));
  return lines;
}

// Danger returns at once, while a warning is only remembered, because a danger line may still
// follow. No lines at all give neutral.
std::string_view banner_tone(const std::vector<BannerLine>& lines) {
  bool warn = false;
  for (const BannerLine& line : lines) {
    if (line.colour == ui_theme::DANGER) return "danger";
    warn = warn || line.colour == ui_theme::WARN;
  }
  return warn ? "warn" : "neutral";
}

// Setup and Devices open the list and three fixed pages close it. In between, a field page appears
// only if one of its groups exists, and a group that matches no candidate gets no page.
std::vector<PagePlan> page_list(const std::vector<std::string>& group_names) {
  using B = PagePlan::Builder;
  struct Candidate {
    std::string_view title;
    std::vector<std::string_view> names;  // empty: names beginning with the title
  };
  const std::array<Candidate, 5> candidates = {{
      {"Bridge", {}},
      {"Sign-in screen", {"Logon screen", "Security", "Tiles", "Tile stability", "Badge removal"}},
      {"Updates", {"Firmware", "Durer updates"}},
      {"Cloud", {"Cloud"}},
      {"Pairing", {"Pairing without QDM"}},
  }};
  std::vector<PagePlan> pages = {{"Setup", B::setup, {}}, {"Devices", B::devices, {}}};
  for (const Candidate& candidate : candidates) {
    // Updates has its own builder and carries no groups, so it is added even when the schema has
    // none for it.
    if (candidate.title == "Updates") {
      pages.push_back({"Updates", B::updates, {}});
      continue;
    }
    std::vector<std::string> groups;
    // Looping over the given names keeps the groups in their own order, not in the order the
    // candidate lists them.
    for (const std::string& name : group_names) {
      bool match = false;
      // Without listed names the title works as a prefix, so a new group whose name begins with
      // Bridge joins that page without a change here.
      if (candidate.names.empty()) {
        match = std::string_view(name).starts_with(candidate.title);
      } else {
        for (std::string_view wanted : candidate.names) match = match || name == wanted;
      }
      if (match) groups.push_back(name);
    }
    if (!groups.empty()) pages.push_back({std::string(candidate.title), B::field, std::move(groups)});
  }
  pages.push_back({"Install updates", B::install, {}});
  pages.push_back({"Support switches", B::local, {}});
  pages.push_back({"Status", B::status, {}});
  return pages;
}

std::vector<PagePlan> page_list() {
  std::vector<std::string> names;
  for (const auto& group : settings::settings_schema::groups()) names.push_back(group.first);
  return page_list(names);
}

// Decides whether to start watching the job the state reports as active. An empty watched id
// counts as none.
JobPickup job_pickup(const Json& state, const std::optional<std::string>& watched_id) {
  JobPickup pickup;
  const Json& active = entry(map_entry(state, "jobs"), "active");
  if (!truthy(active)) return pickup;
  pickup.active = active;
  if (!watched_id || watched_id->empty()) {
    pickup.start_watch = true;
    pickup.watch_id = text_or_empty(entry(object_or_empty(active), "id"));
  } else {
    // A watch already under way keeps its id and no second one is started, even if the active job
    // has another id.
    pickup.watch_id = *watched_id;
  }
  return pickup;
}

JobBar job_bar(const Json& shown) {
  JobBar bar;
  bar.colour = ui_theme::TEXT;
  // With no job the bar stays hidden and without text; only the normal text colour is set.
  if (!truthy(shown)) return bar;
  bar.text = job_line(shown);
  if (const Json& state = entry(shown, "state"); state.is_string() && state.get<std::string>() == "failed")
    bar.colour = ui_theme::DANGER;
  // The bar is shown even without a numeric percent; percent then keeps its default.
  if (const Json& percent = entry(shown, "percent"); percent.is_number()) bar.percent = percent.get<double>();
  bar.show_bar = true;
  return bar;
}

PollStep poll_step(bool ok, const Json& value) {
  PollStep step;
  // A failed call returns the default step, without a job, so no state is read from a reply that
  // never came.
  if (!ok) return step;
  const Json& job = entry(value, "job");
  // A missing or malformed job becomes an empty object. It has no running state, so it ends the
  // polling.
  step.job = truthy(job) && job.is_object() ? job : Json::object();
  const Json& state = entry(step.job, "state");
  step.next = state.is_string() && state.get<std::string>() == "running" ? PollStep::Next::poll_again
                                                                          : PollStep::Next::finished;
  return step;
}

JobLog job_log(const Json& job) {
  JobLog out;
  if (!truthy(job) || !job.is_object()) {
    out.summary = NOTHING_RUN_YET;
    out.colour = ui_theme::TEXT_2;
    out.text = NOTHING_RUN_YET;
    return out;
  }
  const Json& state = entry(job, "state");
  out.failed = state.is_string() && state.get<std::string>() == "failed";
  // The id is copied as raw JSON, whatever its type.
  out.id = entry(job, "id");
  out.summary = job_line(job);
  out.colour = out.failed ? ui_theme::DANGER : ui_theme::TEXT;
  // This break and the one before each log line leave a blank line under the summary: "S", then
  // "a" and "b", gives "S\n\na\nb" with no break at the end.
  out.text = out.summary + "\n";
  for (const Json& line : list_or_empty(entry(job, "log"))) {
    out.text += "\n";
    // A log entry that is not text is shown as its JSON form instead of being dropped.
    out.text += line.is_string() ? line.get<std::string>() : line.dump();
  }
  return out;
}

// Reads one reply for the download window. Unlike poll_step, it polls again when the job or its
// state is missing, and stops only on failure, success or the waiting step.
DownloadStep download_step(bool ok, const Json& value) {
  DownloadStep out;
  if (!ok) return out;
  const Json& job = entry(value, "job");
  out.job = truthy(job) && job.is_object() ? job : Json::object();
  const Json& step = entry(out.job, "step");
  // A substring search, so the step may carry other words around the waiting text.
  const bool waiting = step.is_string() && step.get<std::string>().find(DURER_WAITING_STEP) != std::string::npos;
  const Json& state = entry(out.job, "state");
  const std::string state_text = state.is_string() ? state.get<std::string>() : std::string();
  // Failure is tested first, so a failed job whose step still holds the waiting text does not
  // close the window as if it had gone well.
  if (state_text == "failed") {
    out.next = DownloadStep::Next::failed;
  } else if (waiting || state_text == "succeeded") {
    out.next = DownloadStep::Next::close_window;
  } else {
    out.next = DownloadStep::Next::poll_again;
  }
  return out;
}

// Builds the failed job to show when polling breaks off; the result can go straight to job_bar and
// job_log.
Json lost_job(const Json& shown_in, const std::string& job_id, std::string_view why) {
  Json shown = truthy(shown_in) && shown_in.is_object() ? shown_in : Json::object();
  const Json& id = entry(shown, "id");
  // If the shown job is a different one, a neutral record replaces it, so the failure is not
  // reported under another job's title.
  if (!(id.is_string() && id.get<std::string>() == job_id))
    shown = {{"id", job_id}, {"kind", nullptr}, {"title", "The operation"}};
  // Final full stops are removed because the sentence adds its own: "Timed out." becomes "Timed
  // out. Press Refresh". A reason made only of stops ends up empty and reads "no answer".
  std::string_view reason = core::pytext::strip(why);
  while (reason.ends_with('.')) reason.remove_suffix(1);
  shown["state"] = "failed";
  shown["error"] = "Lost the agent while waiting: " + (reason.empty() ? std::string("no answer") : std::string(reason)) +
                   ". Press Refresh to see where it stands.";
  return shown;
}

// Compares a job shown as running with fresh state. An empty result means the shown job can stay
// as it is; otherwise the returned job replaces it.
std::optional<Json> reconcile_job(const Json& state, const Json& shown) {
  const Json& jobs = entry(state, "jobs");
  // A state without a jobs object says nothing about the job, so its absence must not be read as a
  // failure.
  if (!jobs.is_object() || !truthy(shown) || !shown.is_object()) return std::nullopt;
  const Json& shown_state = entry(shown, "state");
  if (!(shown_state.is_string() && shown_state.get<std::string>() == "running")) return std::nullopt;
  const Json& id = entry(shown, "id");
  if (id == entry(map_entry(jobs, "active"), "id")) return std::nullopt;
  // A job that is no longer active but is listed as recent has ended, and that record holds its
  // real outcome.
  for (const Json& recent : list_or_empty(entry(jobs, "recent"))) {
    if (recent.is_object() && entry(recent, "id") == id) return recent;
  }
  // Found in neither place, the job is marked as failed on a copy, which keeps its id and title.
  Json failed = shown;
  failed["state"] = "failed";
  failed["error"] =
      "The agent no longer reports this operation (it may have restarted). Check the device before trying again.";
  return failed;
}

namespace {

// Gives the row's place in _MODE_KEYS. row_slots uses it as an index into an array of two, so the
// table must not grow beyond two entries without a change there.
std::optional<std::size_t> mode_position(const Row& row) {
  for (std::size_t i = 0; i < _MODE_KEYS.size(); ++i)
    if (row.field->section == _MODE_KEYS[i].first && row.field->key == _MODE_KEYS[i].second) return i;
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> group_title(const std::string& group) {
  // A group missing from the table is its own title and has no intro.
  for (const GroupTitle& entry : GROUP_TITLES)
    if (entry.group == group) return {std::string(entry.title), std::string(entry.intro)};
  return {group, ""};
}

FieldPagePlan field_page_plan(const std::vector<std::string>& groups, const std::vector<Row>& rows) {
  const std::set<std::string> on_page(groups.begin(), groups.end());
  // A group moves to its host's card only if the host is on the same page; otherwise it keeps a
  // card of its own.
  auto host_of = [&](const std::string& g) -> std::optional<std::string> {
    const auto host = lookup(CARD_OF_GROUP, g);
    if (!host || !on_page.count(std::string(*host))) return std::nullopt;
    return std::string(*host);
  };
  FieldPagePlan plan;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> expert;
  for (const std::string& card_group : groups) {
    // Hosted groups are skipped here because the host's pass adds them as members. Members are
    // gathered one level deep, so a host must not itself be hosted on the page, or the groups
    // under it would not be placed.
    if (host_of(card_group)) continue;
    std::vector<std::string> members = {card_group};
    for (const std::string& g : groups)
      if (host_of(g) == card_group) members.push_back(g);
    FieldCard card{card_group, {}};
    for (const std::string& m : members) {
      std::vector<std::size_t> advanced;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].field->group != m) continue;
        (rows[i].field->advanced ? advanced : card.rows).push_back(i);
      }
      if (!advanced.empty()) expert.emplace_back(m, std::move(advanced));
    }
    // A card with nothing but advanced rows is left out, but those rows were already put aside for
    // the fold.
    if (!card.rows.empty()) plan.cards.push_back(std::move(card));
  }
  std::vector<Row> advanced_rows;
  for (const auto& [group, members] : expert) {
    // Groups with the same heading are merged into one fold section, placed where the first of
    // them appeared.
    const std::string heading(lookup(ADVANCED_HEADINGS, group).value_or(group));
    auto section = std::find_if(plan.fold.begin(), plan.fold.end(),
                                [&](const FoldSection& f) { return f.heading == heading; });
    // insert returns an iterator to the new section; the old one cannot be used after the vector
    // has grown.
    if (section == plan.fold.end()) section = plan.fold.insert(plan.fold.end(), FoldSection{heading, {}});
    section->rows.insert(section->rows.end(), members.begin(), members.end());
    for (std::size_t i : members) advanced_rows.push_back(rows[i]);
  }
  // Counts over the advanced rows of the whole page, not for each section.
  plan.count = advanced_set_count(advanced_rows);
  return plan;
}

// Puts the two mode fields into one shared slot and gives each other row a slot of its own.
std::vector<RowSlot> row_slots(const std::vector<Row>& members) {
  std::array<std::optional<std::size_t>, 2> mode;
  std::size_t found = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (auto at = mode_position(members[i])) {
      // Repeats are counted too, so with three mode rows found is 3 and nothing is paired; each
      // row then keeps its own slot and none is lost.
      ++found;
      if (!mode[*at]) mode[*at] = i;
    }
  }
  const bool paired = found == 2 && mode[0] && mode[1];
  std::vector<RowSlot> slots;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (paired && (i == *mode[0] || i == *mode[1])) {
      // The pair stands where the first mode key's row was, whichever comes first. With the second
      // key at 1 and the first at 3 in four rows, the slots are 0, 2 and then 3 with 1.
      if (i == *mode[0]) slots.push_back({i, *mode[1]});
      continue;
    }
    slots.push_back({i, std::nullopt});
  }
  return slots;
}

std::string fold_button_text(bool open, int count) {
  // The count is shown only while the fold is closed, and zero adds nothing.
  if (open) return "Hide advanced settings";
  std::string text = "Show advanced settings";
  if (count != 0) text += " - " + std::to_string(count) + " set on this PC or by policy";
  return text;
}

std::vector<TreeItem> tree_refill(const std::vector<TopologyRow>& rows, const std::set<std::string>& closed) {
  std::vector<TreeItem> items;
  std::set<std::string> inserted;
  for (const TopologyRow& row : rows) {
    // An id must be unique in the tree, so the first row with it wins.
    if (inserted.count(row.id)) continue;
    // A parent that has not been inserted yet cannot be attached to, so the row goes to the top
    // level. Parents must therefore come before their children to keep the nesting.
    const std::string parent = row.parent.empty() || inserted.count(row.parent) ? row.parent : std::string();
    items.push_back({parent, row.id, row.label, row.values, closed.count(row.id) == 0});
    inserted.insert(row.id);
  }
  return items;
}

// Truncates to whole pixels: a linespace of 15 gives 20.25, so 20.
int tree_row_height(int linespace) { return static_cast<int>(linespace * 1.35); }

std::array<int, 4> device_column_widths(std::optional<double> pixels_per_inch) {
  // 96 pixels per inch is scale 1, and a lower or unknown value does not shrink the columns. At
  // 144 the scale is 1.5 and the widths are 315, 510, 105 and 225.
  const double scale = pixels_per_inch ? std::max(1.0, *pixels_per_inch / 96.0) : 1.0;
  const std::array<int, 4> design = {210, 340, 70, 150};
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < design.size(); ++i) out[i] = static_cast<int>(design[i] * scale);
  return out;
}

std::string updated_text(std::time_t now) {
  std::tm local{};
  char text[16] = "";
  // The time text needs 9 of the 16 bytes with its terminator. If the conversion or the formatting
  // fails, a question mark stands in for the time.
  if (localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0)
    return "Updated ?";
  return std::string("Updated ") + text;
}

std::string message_body(std::string_view content) {
  // Takes off one final line feed before the text is scanned.
  if (content.ends_with('\n')) content.remove_suffix(1);
  std::string body;
  body.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Drops the carriage return of a CR LF pair, so the byte count does not include it.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    body += content[i];
  }
  // Trims blank lines at both ends but keeps spaces: "\r\nHi\r\n\n" ends as "Hi". A body of line
  // feeds alone becomes empty.
  const std::size_t first = body.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  return body.substr(first, body.find_last_not_of('\n') - first + 1);
}

// Counts bytes, not characters, so an accented letter in UTF-8 takes two. A body exactly at the
// limit is still within it.
MessageCount message_count(std::string_view body) {
  const std::size_t limit = badgelink::notify::MESSAGE_MAX_TEXT;
  return {std::to_string(body.size()) + " / " + std::to_string(limit) + " bytes", body.size() > limit};
}

// Gives the reason a message cannot be sent, or nothing when it can. It uses the same limit and
// the same strict comparison as message_count.
std::optional<std::string> message_refusal(std::string_view body) {
  const std::size_t limit = badgelink::notify::MESSAGE_MAX_TEXT;
  // Size first: the counter shows a body over the limit in its danger colour, blank or not,
  // and Send must name the same fault.
  if (body.size() > limit)
    return "The message is " + std::to_string(body.size()) + " bytes; a badge shows at most " +
           std::to_string(limit) + ".";
  // The stripped text is only tested for being empty; the body itself is not changed.
  if (core::pytext::strip(body).empty()) return "Write the message first.";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  if (!badgelink::notify::text_ok({bytes, body.size()}))
    return "Tabs and control characters cannot be shown on a badge.";
  return std::nullopt;
}

}  // namespace talvenor::ui::settings_ui
