#include "ui/settings_ui_render.h"

#include <array>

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

constexpr std::string_view CLOSING = ". Group Policy beats this machine's own settings; this session beats both.";

std::string refused(std::string_view layer, const Json& error) {
  return std::string(layer) + "'s settings document was REFUSED and is being ignored: " + plain_text(error);
}

BannerLine strong_line(std::string text, std::string_view colour) {
  return {BannerLine::Kind::line, std::move(text), std::string(colour), true, true};
}

}  // namespace

BannerLine precedence_line(const Json& state) {
  const Json& reg = map_entry(state, "registry");
  std::vector<std::string> where;
  if (truthy(entry(map_entry(state, "overrides"), "active"))) where.emplace_back("this session");
  if (truthy(entry(map_entry(reg, "local"), "sections"))) where.emplace_back("this machine");
  if (truthy(entry(map_entry(reg, "policy"), "sections"))) where.emplace_back("Group Policy");
  const bool qdm = truthy(entry(state, "qdm"));
  BannerLine line{BannerLine::Kind::precedence, "", "", false, false};
  if (!where.empty()) {
    line.text = std::string(qdm ? "Settings are being applied over QDM's by: "
                                : "No settings from QDM here; the settings in force come from: ") +
                join(where, ", ") + std::string(CLOSING);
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
  if (const Json& error = entry(map_entry(reg, "policy"), "error"); truthy(error))
    lines.push_back(strong_line(refused("Group Policy", error), ui_theme::DANGER));
  if (const Json& error = entry(map_entry(reg, "local"), "error"); truthy(error))
    lines.push_back(strong_line(refused("This machine", error), ui_theme::DANGER));
  const Json& legacy = map_entry(map_entry(state, "system"), "legacy_cp");
  const bool present = truthy(entry(legacy, "present"));
  if (legacy_restart_pending(state)) {
    if (present || truthy(entry(legacy, "files")))
      lines.push_back(strong_line("The old Talvenor credential provider was removed. " + std::string(RESTART_TO_FINISH),
                                  ui_theme::WARN));
  } else if (present) {
    lines.push_back(strong_line("An old Talvenor credential provider is installed (" +
                                    text_or(entry(legacy, "summary"), "found") + "). It fights CP3 over the badge.",
                                ui_theme::DANGER));
    lines.push_back({BannerLine::Kind::remove_button, "Remove it", "", false, false});
  }
  lines.push_back(precedence_line(state));
  return lines;
}

std::string_view banner_tone(const std::vector<BannerLine>& lines) {
  bool warn = false;
  for (const BannerLine& line : lines) {
    if (line.colour == ui_theme::DANGER) return "danger";
    warn = warn || line.colour == ui_theme::WARN;
  }
  return warn ? "warn" : "neutral";
}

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
    if (candidate.title == "Updates") {
      pages.push_back({"Updates", B::updates, {}});
      continue;
    }
    std::vector<std::string> groups;
    for (const std::string& name : group_names) {
      bool match = false;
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

JobPickup job_pickup(const Json& state, const std::optional<std::string>& watched_id) {
  JobPickup pickup;
  const Json& active = entry(map_entry(state, "jobs"), "active");
  if (!truthy(active)) return pickup;
  pickup.active = active;
  if (!watched_id || watched_id->empty()) {
    pickup.start_watch = true;
    pickup.watch_id = text_or_empty(entry(object_or_empty(active), "id"));
  } else {
    pickup.watch_id = *watched_id;
  }
  return pickup;
}

JobBar job_bar(const Json& shown) {
  JobBar bar;
  bar.colour = ui_theme::TEXT;
  if (!truthy(shown)) return bar;
  bar.text = job_line(shown);
  if (const Json& state = entry(shown, "state"); state.is_string() && state.get<std::string>() == "failed")
    bar.colour = ui_theme::DANGER;
  if (const Json& percent = entry(shown, "percent"); percent.is_number()) bar.percent = percent.get<double>();
  bar.show_bar = true;
  return bar;
}

PollStep poll_step(bool ok, const Json& value) {
  PollStep step;
  if (!ok) return step;
  const Json& job = entry(value, "job");
  step.job = truthy(job) && job.is_object() ? job : Json::object();
  const Json& state = entry(step.job, "state");
  step.next = state.is_string() && state.get<std::string>() == "running" ? PollStep::Next::poll_again
                                                                          : PollStep::Next::finished;
  return step;
}

Json lost_job(const Json& shown_in, const std::string& job_id, std::string_view why) {
  Json shown = truthy(shown_in) && shown_in.is_object() ? shown_in : Json::object();
  const Json& id = entry(shown, "id");
  if (!(id.is_string() && id.get<std::string>() == job_id))
    shown = {{"id", job_id}, {"kind", nullptr}, {"title", "The operation"}};
  std::string_view reason = core::pytext::strip(why);
  while (reason.ends_with('.')) reason.remove_suffix(1);
  shown["state"] = "failed";
  shown["error"] = "Lost the agent while waiting: " + (reason.empty() ? std::string("no answer") : std::string(reason)) +
                   ". Press Refresh to see where it stands.";
  return shown;
}

std::optional<Json> reconcile_job(const Json& state, const Json& shown) {
  const Json& jobs = entry(state, "jobs");
  if (!jobs.is_object() || !truthy(shown) || !shown.is_object()) return std::nullopt;
  const Json& shown_state = entry(shown, "state");
  if (!(shown_state.is_string() && shown_state.get<std::string>() == "running")) return std::nullopt;
  const Json& id = entry(shown, "id");
  if (id == entry(map_entry(jobs, "active"), "id")) return std::nullopt;
  for (const Json& recent : list_or_empty(entry(jobs, "recent"))) {
    if (recent.is_object() && entry(recent, "id") == id) return recent;
  }
  Json failed = shown;
  failed["state"] = "failed";
  failed["error"] =
      "The agent no longer reports this operation (it may have restarted). Check the device before trying again.";
  return failed;
}

std::string message_body(std::string_view content) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  std::string body;
  body.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    body += content[i];
  }
  const std::size_t first = body.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  return body.substr(first, body.find_last_not_of('\n') - first + 1);
}

MessageCount message_count(std::string_view body) {
  const std::size_t limit = badgelink::notify::MESSAGE_MAX_TEXT;
  return {std::to_string(body.size()) + " / " + std::to_string(limit) + " bytes", body.size() > limit};
}

std::optional<std::string> message_refusal(std::string_view body) {
  const std::size_t limit = badgelink::notify::MESSAGE_MAX_TEXT;
  if (core::pytext::strip(body).empty()) return "Write the message first.";
  if (body.size() > limit)
    return "The message is " + std::to_string(body.size()) + " bytes; a badge shows at most " +
           std::to_string(limit) + ".";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  if (!badgelink::notify::text_ok({bytes, body.size()}))
    return "Tabs and control characters cannot be shown on a badge.";
  return std::nullopt;
}

}  // namespace talvenor::ui::settings_ui
