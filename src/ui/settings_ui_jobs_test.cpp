/*
 * Checks the job sentences with tables of records and the exact text expected for each. The tables
 * cover the fallback words, the odd percent values and the states that fall through to a default
 * branch. The functions are pure, so no setup is needed and the order of the cases does not
 * matter.
 */
#include "ui/settings_ui_jobs.h"

#include <gtest/gtest.h>

#include <limits>

namespace talvenor::ui::settings_ui {
namespace {

// The title falls back to the kind and then to "job". A percent that is null, text, NaN or
// infinite drops the whole bracket and not just the number. The 1e20 case is beyond 64-bit
// integers, so it shows that the value is printed from the double.
TEST(SettingsUiJobs, JobLines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json job;
    std::string line;
  } cases[] = {
      {nullptr, ""},
      {Json::object(), ""},
      {{{"kind", "flash_bridge"}, {"title", "Update bridge"}, {"state", "running"}, {"step", "Flashing"}, {"percent", 42.7}},
       "Update bridge - Flashing (42%)"},
      {{{"kind", "flash_bridge"}, {"state", "running"}, {"percent", 7}}, "flash_bridge - working (7%)"},
      {{{"state", "running"}, {"percent", nullptr}}, "job - working"},
      {{{"state", "running"}, {"percent", -0.5}}, "job - working (0%)"},
      {{{"state", "running"}, {"percent", nan}}, "job - working"},
      {{{"state", "running"}, {"percent", "50"}}, "job - working"},
      {{{"state", "running"}, {"percent", std::numeric_limits<double>::infinity()}}, "job - working"},
      {{{"state", "running"}, {"percent", 1e20}}, "job - working (100000000000000000000%)"},
      {{{"kind", "pair_badge"}, {"state", "succeeded"}, {"step", "Paired."}}, "pair_badge - done. Paired."},
      {{{"kind", "pair_badge"}, {"state", "succeeded"}}, "pair_badge - done. "},
      {{{"kind", "pair_badge"}, {"state", "failed"}, {"error", "no badge"}}, "pair_badge - FAILED: no badge"},
      {{{"kind", "pair_badge"}}, "pair_badge - FAILED: unknown error"},
  };
  // The record is printed on a mismatch because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(job_line(c.job), c.line) << c.job.dump();
}

// An empty version counts as unset, so that install falls back to "Done. " and its step, while the
// numeric version 2 is turned into text.
TEST(SettingsUiJobs, DoneTextsAndWhatRuns) {
  struct Case {
    Json job;
    std::string text;
  } cases[] = {
      {nullptr, ""},
      {{{"state", "failed"}}, "Failed: unknown error"},
      {{{"state", "failed"}, {"error", "boom"}, {"kind", "flash_bridge"}}, "Failed: boom"},
      {{{"state", "succeeded"}, {"kind", "flash_bridge"}, {"params", {{"version", "1.4.90"}}}},
       "Done: the bridge runs 1.4.90."},
      {{{"state", "succeeded"}, {"kind", "install_durer"}, {"params", {{"version", 2}}}},
       "Done: agent 2 is downloaded and verified."},
      {{{"state", "succeeded"}, {"kind", "install_durer"}, {"params", {{"version", ""}}}, {"step", "Ready"}}, "Done. Ready"},
      {{{"state", "running"}, {"kind", "find_badge"}}, "Done. "},
  };
  for (const auto& c : cases) EXPECT_EQ(job_done_text(c.job), c.text) << c.job.dump();

  EXPECT_EQ(job_what({{"kind", "flash_bridge"}}), "the bridge update");
  EXPECT_EQ(job_what({{"kind", "install_durer"}}), "the agent install");
  EXPECT_EQ(job_what({{"kind", "remove_legacy_cp"}}), "the old provider's removal");
  EXPECT_EQ(job_what({{"kind", "pair_badge"}}), "the running operation");
  EXPECT_EQ(job_what(nullptr), "the running operation");

  EXPECT_TRUE(nothing_published(Json("Nothing is published there (https://x.invalid/ answered 404).")));
  // The search is case-sensitive, so the lower-case wording does not count.
  EXPECT_FALSE(nothing_published(Json("nothing is published there")));
  EXPECT_FALSE(nothing_published(Json(nullptr)));
  // False is rejected by the truth test before its text is searched.
  EXPECT_FALSE(nothing_published(Json(false)));
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
