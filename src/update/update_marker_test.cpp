#include "update/update_marker.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "platform/registry_fake.h"
#include "update/update_marker_fake.h"

namespace talvenor::update::update_marker {
namespace {

using platform::RegistryValue;

// A parser that does not pad and throws on anything but digits and dots.
std::vector<std::int64_t> strict_parse(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto n = core::pytext::parse_int(part);
    if (!n) throw std::invalid_argument("bad version");
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The monitor's parser: (0, 0, 0) for text that does not parse.
std::vector<std::int64_t> lenient_parse(std::string_view text) {
  try {
    return text.empty() ? std::vector<std::int64_t>{0, 0, 0} : strict_parse(text);
  } catch (...) {
    return {0, 0, 0};
  }
}

class MarkerHiveTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.set_time(1'700'000'000.9); }
  std::optional<RegistryValue> value(std::string_view name) {
    return hive_->find_value(platform::HKLM, KEY, name);
  }
  platform::TempRegistry hive_{true};
  core::FakeClock clock_;
};

TEST_F(MarkerHiveTest, BeginAndFinishWriteTheProvidersTypes) {
  core::logging::ScopedCapture cap(LOGGER);
  begin("1.0.800", "1.0.692", clock_);
  EXPECT_EQ(value("State"), RegistryValue::sz("installing"));
  EXPECT_EQ(value("TargetVersion"), RegistryValue::sz("1.0.800"));
  EXPECT_EQ(value("FromVersion"), RegistryValue::sz("1.0.692"));
  EXPECT_EQ(value("StartedUtc"), RegistryValue::qword(1'700'000'000));
  EXPECT_EQ(value("FinishedUtc"), RegistryValue::qword(0));
  EXPECT_EQ(value("Result"), RegistryValue::sz(""));
  clock_.advance(std::chrono::seconds(42));
  finish(FAILED, "msiexec exit code 1603", clock_);
  EXPECT_EQ(value("State"), RegistryValue::sz("failed"));
  EXPECT_EQ(value("TargetVersion"), RegistryValue::sz("1.0.800"));
  EXPECT_EQ(value("StartedUtc"), RegistryValue::qword(1'700'000'000));
  EXPECT_EQ(value("FinishedUtc"), RegistryValue::qword(1'700'000'042));
  EXPECT_EQ(value("Result"), RegistryValue::sz("msiexec exit code 1603"));
  finish(INSTALLED, "", clock_);
  EXPECT_EQ(value("Result"), RegistryValue::sz(""));
  begin(std::nullopt, "", clock_);
  EXPECT_EQ(value("TargetVersion"), RegistryValue::sz(""));
  EXPECT_EQ(value("FromVersion"), RegistryValue::sz(""));
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"update marker: installing 1.0.800 (from 1.0.692)",
                                                      "update marker: failed (msiexec exit code 1603)",
                                                      "update marker: installed",
                                                      "update marker: installing ? (from ?)"}));
}

TEST_F(MarkerHiveTest, ReadKeepsTheSixNamesOfTextAndIntegerTypes) {
  core::logging::ScopedCapture cap(LOGGER);
  EXPECT_EQ(read(), std::nullopt);  // no key: none, silently
  hive_->create_key(platform::HKLM, KEY);
  EXPECT_EQ(read(), Values{});
  const auto set = [&](std::string_view name, const RegistryValue& v) { hive_->set_value(platform::HKLM, KEY, name, v); };
  set("state", RegistryValue::sz("installing"));  // names compare without case
  set("TargetVersion", RegistryValue::expand_sz("2.0"));
  set("FromVersion", RegistryValue::binary("\x01\x02"));
  set("StartedUtc", RegistryValue::dword(77));
  set("FinishedUtc", RegistryValue::raw(platform::REG_QWORD, "abc"));  // a QWORD of the wrong size
  set("Result", RegistryValue::multi_sz({"a"}));
  set("Other", RegistryValue::sz("x"));
  EXPECT_EQ(read(), (Values{{"State", std::string("installing")},
                            {"TargetVersion", std::string("2.0")},
                            {"StartedUtc", std::uint64_t{77}}}));
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(MarkerHiveTest, ReconcileLeavesAStateOfAnotherTypeAlone) {
  hive_->create_key(platform::HKLM, KEY);
  hive_->set_value(platform::HKLM, KEY, "State", RegistryValue::dword(1));
  hive_->set_value(platform::HKLM, KEY, "TargetVersion", RegistryValue::sz("1.0"));
  reconcile("2.0", strict_parse, clock_);
  EXPECT_EQ(value("State"), RegistryValue::dword(1));
  EXPECT_FALSE(value("FinishedUtc"));
}

TEST(MarkerReconcile, OutcomeTable) {
  struct Case {
    std::optional<Values> marker;
    std::optional<std::string> running;
    bool lenient;
    std::optional<std::string> state;  // none: unchanged
    std::string result;
  } cases[] = {
      {std::nullopt, "1.0", false, std::nullopt, ""},
      {Values{}, "1.0", false, std::nullopt, ""},
      {Values{{"State", std::string("Installing")}, {"TargetVersion", std::string("1.0")}}, "2.0", false,
       std::nullopt, ""},
      {Values{{"State", std::string("installed")}}, "2.0", false, std::nullopt, ""},
      {Values{{"State", std::string("failed")}, {"TargetVersion", std::string("1.0")}}, "2.0", false, std::nullopt,
       ""},
      {Values{{"State", std::string("installing")}}, "2.0", false, "failed", "durer restarted on 2.0"},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("")}}, "2.0", false, "failed",
       "durer restarted on 2.0"},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("1.2")}}, "1.2", false,
       "installed", ""},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("1.2")}}, "1.3", false,
       "installed", ""},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("1.2.0")}}, "1.2", false,
       "failed", "durer restarted on 1.2"},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("1.2")}}, std::nullopt, false,
       "failed", "durer restarted on ?"},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("beta")}}, "1.2", false,
       "failed", "durer restarted on 1.2"},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::string("beta")}}, "1.0.1", true,
       "installed", ""},
      {Values{{"State", std::string("installing")}, {"TargetVersion", std::uint64_t{3}}}, "4", false, "installed",
       ""},
  };
  for (const auto& k : cases) {
    ScopedMemoryStore store;
    store->set(k.marker);
    core::FakeClock clock;
    reconcile(k.running, k.lenient ? ParseVersion(lenient_parse) : ParseVersion(strict_parse), clock);
    const auto after = store->values();
    if (!k.state) {
      EXPECT_EQ(after, k.marker);
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(*find(*after, "State"), Value(*k.state)) << k.running.value_or("?");
    EXPECT_EQ(*find(*after, "Result"), Value(k.result)) << k.running.value_or("?");
    EXPECT_NE(find(*after, "FinishedUtc"), nullptr);
  }
}

TEST(MarkerStore, FailuresAreLoggedAndNeverRaised) {
  ScopedMemoryStore store;
  store->fail_writes = true;
  {
    core::logging::ScopedCapture cap(LOGGER);
    begin("1.0", "0.9");
    finish(FAILED, "x");
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_EQ(r.level, core::logging::WARNING);
      EXPECT_EQ(cap.messages()[0], "update marker: cannot write SOFTWARE\\Talvenor\\Durer\\Update");
    }
    EXPECT_TRUE(cap.contains("write failed"));
  }
  store->fail_reads = true;
  {
    core::logging::ScopedCapture cap(LOGGER);
    EXPECT_EQ(read(), std::nullopt);
    reconcile("1.0", strict_parse);
    ASSERT_EQ(cap.records().size(), 2u);
    EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
    EXPECT_EQ(cap.messages()[0], "update marker: cannot read SOFTWARE\\Talvenor\\Durer\\Update");
  }
  // No store at all behaves as a platform without a registry.
  auto previous = set_store(nullptr);
  {
    core::logging::ScopedCapture cap(LOGGER);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_FALSE(_write({{"State", std::string("x")}}));
    EXPECT_EQ(cap.records().size(), 2u);
  }
  set_store(previous);
}

}  // namespace
}  // namespace talvenor::update::update_marker
