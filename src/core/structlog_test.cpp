#include "core/structlog.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logging_fake.h"

namespace talvenor::core::structlog {
namespace {

using logging::ScopedCapture;

TEST(StructlogLine, ValuesAreCompactJsonAndKeysKeepTheirOrder) {
  struct Case {
    Fields fields;
    std::string line;
  };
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
  reset_configuration_for_testing();
  ScopedCapture cap("structlog_test.configured");
  const auto log = get_logger("structlog_test.configured", {{"service", "device_manager"}});
  EXPECT_FALSE(is_configured());
  EXPECT_TRUE(configure(render_key_value_repr));
  EXPECT_FALSE(configure([](std::string_view, const Fields&) { return std::string("second"); }));
  log.info("scan", {{"b", 1}});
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
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].first, "reason");
  EXPECT_EQ(r.fields[1].first, "cert");
  EXPECT_EQ(r.fields[2].first, "service");
  EXPECT_EQ(r.fields[2].second, "qcm_durer");
  EXPECT_EQ(r.message,
            "qcm_tls_trust_skipped reason=\"certificate unreadable\" cert=\"/x/y.pem\" service=\"qcm_durer\"");
  EXPECT_NE(r.line, 0u);
}

TEST(StructlogLogger, BindAppendsAndRebindingKeepsThePlace) {
  ScopedCapture cap("structlog_test.b");
  const auto base = get_logger("structlog_test.b", {{"service", "a"}, {"run", 1}});
  const auto bound = base.bind({{"peer", "p"}, {"service", "b"}});
  bound.info("evt");
  base.info("evt");
  const auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "evt service=\"b\" run=1 peer=\"p\"");
  EXPECT_EQ(msgs[1], "evt service=\"a\" run=1");
}

TEST(StructlogLogger, LevelsBelowTheLoggersAreNotMade) {
  ScopedCapture cap("structlog_test.c", logging::INFO);
  const auto log = get_logger("structlog_test.c");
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
    log.exception("sync_failed", {{"step", 2}});
    log.log_exception(logging::WARNING, "sync_warned");
  }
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

}  // namespace
}  // namespace talvenor::core::structlog
