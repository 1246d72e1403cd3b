/*
 * Turns a local job record into short sentences for the screen. Each record is read through the
 * lookup helpers, so a missing member, or a record that is not an object, ends in a fixed fallback
 * word. The functions keep no state and do not depend on each other, but they judge the job's
 * state differently: one treats an unknown state as a failure, another treats it as done.
 */
#include "ui/settings_ui_jobs.h"

#include <cmath>
#include <cstdio>

#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::text_or;
using lookup_detail::object_or_empty;

namespace {

// The integer part of a finite number, cut toward zero; none for anything else.
std::optional<std::string> whole_percent(const Json& percent) {
  if (percent.is_number_integer()) return plain_text(percent);
  if (!percent.is_number_float()) return std::nullopt;
  const double value = percent.get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  // Cuts instead of rounding, so 42.7 shows as 42 and 99.9 never shows as 100 early.
  const double whole = std::trunc(value);
  // -0.5 is cut to negative zero, which equals 0 here but would print as "-0" below.
  if (whole == 0) return "0";
  // The largest finite double has 309 digits, so the sign and the terminator fit too.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", whole);
  return std::string(buf);
}

}  // namespace

std::string job_line(const Json& job_in) {
  if (!truthy(job_in)) return "";
  const Json& job = object_or_empty(job_in);
  const std::string title = text_or(entry(job, "title"), text_or(entry(job, "kind"), "job"));
  const Json& state = entry(job, "state");
  if (state == "running") {
    const auto percent = whole_percent(entry(job, "percent"));
    return title + " - " + text_or(entry(job, "step"), "working") + (percent ? " (" + *percent + "%)" : "");
  }
  if (state == "succeeded") return title + " - done. " + text_or(entry(job, "step"), "");
  // Any state other than the two above lands here, a missing one included.
  return title + " - FAILED: " + text_or(entry(job, "error"), "unknown error");
}

std::string job_done_text(const Json& job_in) {
  if (!truthy(job_in)) return "";
  const Json& job = object_or_empty(job_in);
  // Only the exact state "failed" counts as a failure here, unlike in job_line.
  if (entry(job, "state") == "failed") return "Failed: " + text_or(entry(job, "error"), "unknown error");
  const Json& version = entry(object_or_empty(entry(job, "params")), "version");
  const Json& kind = entry(job, "kind");
  if (kind == "flash_bridge" && truthy(version)) return "Done: the bridge runs " + plain_text(version) + ".";
  if (kind == "install_durer" && truthy(version)) {
    return "Done: agent " + plain_text(version) + " is downloaded and verified.";
  }
  return "Done. " + text_or(entry(job, "step"), "");
}

std::string job_what(const Json& job) {
  const Json& kind = entry(object_or_empty(job), "kind");
  if (kind == "flash_bridge") return "the bridge update";
  if (kind == "install_durer") return "the agent install";
  if (kind == "remove_legacy_cp") return "the old provider's removal";
  return "the running operation";
}

bool nothing_published(const Json& error) {
  return truthy(error) && plain_text(error).find(_NOTHING_PUBLISHED) != std::string::npos;
}

}  // namespace talvenor::ui::settings_ui
