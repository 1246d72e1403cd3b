/*
 * Compares the renderers' output with exact strings and checks where Logger calls end up, using
 * ScopedCapture for records of a named core logger and TakingSink for events sent to a sink.
 * Renderer and sink are process-wide, so the tests that set them also put them back, and logger
 * tests use separate logger names to keep their captures apart. Order matters inside several
 * tests, because a logger keeps the sink of its first use and the timestamp cache carries over
 * from call to call.
 */
#include "core/structlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging_fake.h"
#include "core/pytext.h"

namespace talvenor::core::structlog {
namespace {

using logging::ScopedCapture;

TEST(StructlogLine, ValuesAreCompactJsonAndKeysKeepTheirOrder) {
  struct Case {
    Fields fields;
    std::string line;
  };
  // No fields must leave no trailing space. The last case holds a two-byte UTF-8 letter, a newline
  // and a quote: all three come out escaped, so the line stays a single line of ASCII.
  const Case cases[] = {
      {{}, "evt"},
      {{{"b", 1}, {"a", "x y"}}, "evt b=1 a=\"x y\""},
      {{{"ok", true}, {"none", nullptr}, {"f", 1.5}}, "evt ok=true none=null f=1.5"},
      {{{"list", Value::array({1, "t"})}, {"obj", Value{{"k", "v"}}}}, "evt list=[1,\"t\"] obj={\"k\":\"v\"}"},
      {{{"text", "caf\xc3\xa9\n\""}}, "evt text=\"caf\\u00e9\\n\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_line("evt", c.fields), c.line);
}

TEST(StructlogLine, KeyValueReprPutsTheEventFirstAndSortsTheRest) {
  // The fields are given out of order to show the sort by key. Values here read True and None,
  // where render_line writes true and null.
  EXPECT_EQ(render_key_value_repr("device_connected", {{"serial", "S7"},
                                                       {"reasons", Value::array({"FIRST_RUN"})},
                                                       {"device_type", "BADGE"},
                                                       {"ok", true},
                                                       {"prev", nullptr},
                                                       {"n", 5}}),
            "event='device_connected' device_type='BADGE' n=5 ok=True prev=None reasons=['FIRST_RUN'] serial='S7'");
  EXPECT_EQ(render_key_value_repr("e", {}), "event='e'");
}

TEST(StructlogLogger, OnlyTheFirstConfigurationRendersMessages) {
  // A renderer left by an earlier test in the same process would make the first configure below
  // return false.
  reset_configuration_for_testing();
  ScopedCapture cap("structlog_test.configured");
  const auto log = get_logger("structlog_test.configured", {{"service", "device_manager"}});
  EXPECT_FALSE(is_configured());
  EXPECT_TRUE(configure(render_key_value_repr));
  // Refused because the slot is taken; the first record's message shows that the earlier renderer
  // still answers.
  EXPECT_FALSE(configure([](std::string_view, const Fields&) { return std::string("second"); }));
  log.info("scan", {{"b", 1}});
  // The logger looks the renderer up on each emit, so after the reset the same object falls back
  // to render_line and its order of call fields before bound ones.
  reset_configuration_for_testing();
  log.info("scan", {{"b", 1}});
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "event='scan' b=1 service='device_manager'");
  EXPECT_EQ(records[1].message, "scan b=1 service=\"device_manager\"");
}

TEST(StructlogLogger, RecordCarriesEventFieldsAndBoundFieldsLast) {
  ScopedCapture cap("structlog_test.a");
  const auto log = get_logger("structlog_test.a", {{"service", "qcm_durer"}});
  log.warning("qcm_tls_trust_skipped", {{"reason", "certificate unreadable"}, {"cert", "/x/y.pem"}});
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.name, "structlog_test.a");
  EXPECT_EQ(r.level, logging::WARNING);
  EXPECT_EQ(r.levelname, "WARNING");
  EXPECT_EQ(r.event, "qcm_tls_trust_skipped");
  // Two fields from the call and one from the logger; the bound one must come last.
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].first, "reason");
  EXPECT_EQ(r.fields[1].first, "cert");
  EXPECT_EQ(r.fields[2].first, "service");
  EXPECT_EQ(r.fields[2].second, "qcm_durer");
  EXPECT_EQ(r.message,
            "qcm_tls_trust_skipped reason=\"certificate unreadable\" cert=\"/x/y.pem\" service=\"qcm_durer\"");
  // The location is a default argument evaluated at the call, so a nonzero line shows that it
  // reached the record.
  EXPECT_NE(r.line, 0u);
}

TEST(StructlogLogger, BindAppendsAndRebindingKeepsThePlace) {
  ScopedCapture cap("structlog_test.b");
  const auto base = get_logger("structlog_test.b", {{"service", "a"}, {"run", 1}});
  // "service" exists, so it changes in place, while "peer" is new and goes to the end, although it
  // is listed first here.
  const auto bound = base.bind({{"peer", "p"}, {"service", "b"}});
  bound.info("evt");
  // Logged after the bind to show that bind works on a copy: the original still has service "a"
  // and no peer.
  base.info("evt");
  const auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "evt service=\"b\" run=1 peer=\"p\"");
  EXPECT_EQ(msgs[1], "evt service=\"a\" run=1");
}

TEST(StructlogLogger, LevelsBelowTheLoggersAreNotMade) {
  ScopedCapture cap("structlog_test.c", logging::INFO);
  const auto log = get_logger("structlog_test.c");
  // Must leave no record, which is why index 0 below is "loud".
  log.debug("quiet", {{"k", 1}});
  log.info("loud");
  log.error("bad");
  log.critical("worse");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event, "loud");
  EXPECT_EQ(records[1].level, logging::ERROR);
  EXPECT_EQ(records[2].level, logging::CRITICAL);
}

TEST(StructlogLogger, ExceptionVariantsCarryTheCurrentError) {
  ScopedCapture cap("structlog_test.d");
  const auto log = get_logger("structlog_test.d");
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    // Both calls sit inside the handler because the error is read from the exception being handled
    // at that moment, not passed in.
    log.exception("sync_failed", {{"step", 2}});
    log.log_exception(logging::WARNING, "sync_warned");
  }
  // With no exception being handled, the event is still recorded, only with an empty exc_text.
  log.exception("outside");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, logging::ERROR);
  EXPECT_EQ(records[0].message, "sync_failed step=2");
  EXPECT_EQ(records[0].exc_message, "disk on fire");
  EXPECT_NE(records[0].exc_text.find("disk on fire"), std::string::npos);
  EXPECT_EQ(records[1].level, logging::WARNING);
  EXPECT_EQ(records[1].exc_message, "disk on fire");
  EXPECT_TRUE(records[2].exc_text.empty());
}

TEST(StructlogJson, KeysNeedingEscapesAreWrittenAsTheJsonWriterWritesThem) {
  // The first two keys, one of them empty, take the direct path of render_json; the others hold a
  // quote, backslash, control byte, DEL or non-ASCII byte and go through the JSON writer. The
  // explicit length 4 keeps the NUL, where a plain C string would end.
  const std::string keys[] = {"plain_key", "", "quo\"te", "back\\slash", "tab\there", "caf\xc3\xa9",
                              "del\x7f", std::string("nul\0", 4), "\xf0\x9f\x94\x91"};
  for (const std::string& key : keys) {
    // The expected key comes from the writer itself, so the direct path must match it byte for
    // byte. The second field checks the separator.
    EXPECT_EQ(render_json({{key, 1}, {"b", "x"}}), "{" + pytext::dumps(Value(key)) + ": 1, \"b\": \"x\"}")
        << pytext::dumps(Value(key));
  }
  EXPECT_EQ(render_json({}), "{}");
}

// Times in one second share its text; the fraction and every change of
// second, day or era are written anew.
TEST(StructlogJson, TimestampsFollowEveryCallInAndAcrossSeconds) {
  using std::chrono::microseconds;
  const auto at = [](std::int64_t us) { return std::chrono::system_clock::time_point(microseconds(us)); };
  // The order exercises the per-thread cache: 500000 reuses second 0, 1000001 moves on, 250000
  // goes back, and -500000 needs the borrow into 1969. The later cases cross from leap day to
  // March 1 and return.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {500000, "1970-01-01T00:00:00.500000Z"},
      {1000001, "1970-01-01T00:00:01.000001Z"},
      {250000, "1970-01-01T00:00:00.250000Z"},
      {-500000, "1969-12-31T23:59:59.500000Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {1709251200000000, "2024-03-01T00:00:00.000000Z"},
      {1709251200000123, "2024-03-01T00:00:00.000123Z"},
      {1709251199000000, "2024-02-29T23:59:59.000000Z"},
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(utc_timestamp(at(us)), text) << us;
}

// Takes every event a sink is given.
class TakingSink final : public Sink {
 public:
  using Sink::Sink;
  void emit(int level, const Fields& map, std::string_view) override {
    for (const auto& [key, value] : map) {
      // The name is copied out, since the map is a local of emit_to and is gone after the call.
      if (key == "event") events.push_back(value.get<std::string>());
    }
  }
  std::vector<std::string> events;
};

// The threshold a logger keeps holds for its copies made before and after
// its first use; a logger without a sink follows its core logger's level as
// it changes.
TEST(StructlogLogger, ThresholdsHoldForCopiesAndCoreLevelsStayLive) {
  auto sink = std::make_shared<TakingSink>(logging::WARNING);
  install_sink(sink);
  const Logger a = get_logger("structlog_test.floor.sink");
  // Shares the snapshot with `a` but has its own floor, still at the lowest int, so its first call
  // is judged by the sink's threshold.
  const Logger before_use = a;
  // Rejected, yet it counts as first use: it fixes the sink and raises the floor of `a` to
  // WARNING.
  a.info("a_info");
  a.warning("a_warning");
  // Copies the raised floor too, so "after_info" is stopped by the inline check.
  const Logger after_use = a;
  before_use.debug("before_debug");
  before_use.error("before_error");
  after_use.info("after_info");
  after_use.critical("after_critical");
  // One below and exactly at the threshold: the comparison lets equal levels through.
  a.log(logging::WARNING - 1, "just_below");
  a.log(logging::WARNING, "at_threshold");
  // Loggers that already hold the sink keep sending to it, hence "a_warning_after_uninstall"; `b`
  // below, first used afterwards, gets none.
  install_sink(nullptr);
  a.info("a_info_after_uninstall");
  a.warning("a_warning_after_uninstall");
  EXPECT_EQ(sink->events, (std::vector<std::string>{"a_warning", "before_error", "after_critical", "at_threshold",
                                                    "a_warning_after_uninstall"}));

  ScopedCapture cap("structlog_test.floor.core", logging::INFO);
  const Logger b = get_logger("structlog_test.floor.core");
  b.debug("quiet");
  b.info("loud");
  // Without a sink nothing is remembered about levels, so the same logger object follows this
  // change and the next at once.
  logging::get_logger("structlog_test.floor.core").set_level(logging::DEBUG);
  b.debug("now_heard");
  logging::get_logger("structlog_test.floor.core").set_level(logging::ERROR);
  b.info("silenced");
  b.error("still_heard");
  const auto records = cap.records();
  std::vector<std::string> events;
  for (const auto& r : records) events.push_back(r.event);
  EXPECT_EQ(events, (std::vector<std::string>{"loud", "now_heard", "still_heard"}));
}

}  // namespace
}  // namespace talvenor::core::structlog
