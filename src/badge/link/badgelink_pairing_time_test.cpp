/*
 * Checks which URL the signed time source uses, when there is no source at all, and how often its
 * failures are logged. A TimeWorld supplies the settings, environment, clock and HTTP opener, so
 * requests are answered in memory and time moves only when a test advances it. The callbacks read
 * its fields at each call, so a test can change the status between requests made through one
 * source.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include <map>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

using namespace std::chrono_literals;
namespace logging = core::logging;
using badgelink::time_client::TimeRequest;

struct TimeWorld {
  Json section = Json::object();
  std::map<std::string, std::string> env;
  core::FakeClock clock;
  std::vector<std::string> urls;
  int status = 200;
  // Declared last and so destroyed first, while the fields its callbacks refer to still exist.
  std::optional<ScopedSources> scope;

  TimeWorld() {
    // The throttle belongs to the process, so a failure logged by an earlier test could otherwise
    // silence the first one here.
    _reset_time_throttle();
    Sources s;
    s.effective_settings = [this] { return Json{{std::string(SECTION), section}}; };
    s.getenv = [this](const std::string& n) -> std::optional<std::string> {
      const auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.clock = &clock;
    s.time_opener = [this](const TimeRequest& r, core::http::Seconds) {
      // Recorded before the status is checked, so failed requests are listed as well.
      urls.push_back(r.url);
      // The exception text, such as "503 Server Error", is what the warning later shows in
      // brackets.
      if (status != 200) throw core::http::HttpError(std::to_string(status) + " Server Error", status);
      core::http::Response resp;
      resp.status_code = 200;
      resp.content = R"({"envelope": "QUJD"})";
      return resp;
    };
    scope.emplace(std::move(s));
  }
};

TEST(SignedTime, TheUrlAndWhenSignedTimeIsOff) {
  struct Row {
    const char* name;
    Json setting;  // discarded: absent
    std::optional<std::string> env;
    std::optional<std::string> want;  // none: time_source gives none
  };
  // Expected URLs have their blanks stripped. An empty environment value gives no source, while an
  // absent one gives the default.
  const Row rows[] = {
      {"setting off beats the environment", " OFF ", "https://env.invalid/v1/clock", std::nullopt},
      {"default", Json(Json::value_t::discarded), std::nullopt, TIME_URL()},
      {"environment with blanks", Json(Json::value_t::discarded), "  https://env.invalid/v1/clock ",
       "https://env.invalid/v1/clock"},
      {"environment empty", Json(Json::value_t::discarded), "", std::nullopt},
      {"setting wins", "https://set.invalid/v1/clock", "https://env.invalid/v1/clock", "https://set.invalid/v1/clock"},
  };
  for (const Row& row : rows) {
    TimeWorld w;
    // A discarded value marks a key to leave out, since null would be a value present in the
    // section.
    if (!row.setting.is_discarded()) w.section["time_url"] = row.setting;
    if (row.env) w.env[std::string(TIME_URL_ENV)] = *row.env;
    const std::optional<TimeSourceFn> src = time_source();
    ASSERT_EQ(src.has_value(), row.want.has_value()) << row.name;
    // Without a source there is nothing to call; the assertion above has already compared the
    // outcome.
    if (!src) continue;
    EXPECT_EQ((*src)(Bytes(16, 1)), (Bytes{'A', 'B', 'C'})) << row.name;
    EXPECT_EQ(w.urls, std::vector<std::string>{*row.want}) << row.name;
  }
  EXPECT_EQ(TIME_URL().substr(TIME_URL().size() - 9), "/v1/clock");
}

TEST(SignedTime, FailuresWarnAtMostHourlyAndTheFirstAlways) {
  TimeWorld w;  // the fake monotonic clock reads 1000 s: well inside the first hour
  w.section["time_url"] = "https://time.invalid/v1/clock";
  w.status = 503;
  const TimeSourceFn src = *time_source();
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto fail_once = [&] { EXPECT_THROW(src(Bytes(16, 2)), core::http::HttpError); };
  fail_once();            // 0 min: logged
  w.clock.advance(10min);
  fail_once();            // 10 min: quiet
  w.status = 200;
  src(Bytes(16, 2));      // a success leaves the throttle alone
  w.status = 503;
  // Now 10 + 51 = 61 minutes after the logged failure. Had the quiet failure at 10 minutes
  // restarted the wait, only 51 would have passed and this one would be silent.
  w.clock.advance(51min);
  fail_once();            // 61 min: logged
  EXPECT_EQ(cap.handler().messages_at(logging::WARNING),
            (std::vector<std::string>{
                "badgelink pairing: no signed time from https://time.invalid/v1/clock (503 Server Error); the badge gets "
                "this PC's time",
                "badgelink pairing: no signed time from https://time.invalid/v1/clock (503 Server Error); the badge gets "
                "this PC's time"}));
  EXPECT_EQ(cap.handler().messages_at(logging::INFO),
            std::vector<std::string>{"badgelink pairing: signed time from https://time.invalid/v1/clock for the badge"});
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
