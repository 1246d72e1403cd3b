#include "devices/protocol/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "core/pytext.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;
namespace logging = core::logging;

TEST(Crash, ReadAcceptsOnlyANonEmptyByteString) {
  const testing::LogLine failed{logging::DEBUG, "Failed to read crash from device", true};
  const struct {
    const char* what;
    const char* answer;  // hex; nullptr: the exchange throws
    std::optional<std::string> record;
    std::vector<testing::LogLine> log;
  } cases[] = {
      {"status alone", "00", std::nullopt, {}},
      {"empty byte string", "0040", std::nullopt, {}},
      {"record in a map", "00a10143aabbcc", std::nullopt, {}},
      {"integer", "0001", std::nullopt, {}},
      {"text", "00636162 63", std::nullopt, {}},
      {"array of bytes", "008143aabbcc", std::nullopt, {}},
      {"record", "0043aabbcc", hex_bytes("aabbcc"), {}},
      {"one-byte record", "004100", std::string(1, '\0'), {}},
      {"unknown command", "01", std::nullopt, {failed}},
      {"undecodable answer", "0043aa", std::nullopt, {failed}},
      {"transport failure", nullptr, std::nullopt, {failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScriptedCtapDevice dev;
    if (c.answer) {
      dev.answer = hex_bytes(c.answer);
    } else {
      dev.fail = true;
    }
    Ctap2 ctap(dev);
    logging::ScopedCapture cap(CRASH_LOGGER);
    EXPECT_EQ(read_crash(ctap), c.record);
    EXPECT_EQ(dev.payloads(), std::vector<std::string>{hex_bytes("ca01")});
    EXPECT_FALSE(dev.any_event());
    EXPECT_FALSE(dev.any_keepalive());
    EXPECT_EQ(testing::log_lines(cap), c.log);
  }
}

TEST(Crash, ClearAndInjectIgnoreTheAnswerAndReportFailure) {
  const struct {
    const char* what;
    bool (*op)(Ctap2&);
    const char* request;
    const char* warning;
  } ops[] = {
      {"clear", clear_crash, "ca02", "Failed to clear crash on device"},
      {"inject", inject_test_crash, "ca03", "Failed to inject test crash on device"},
  };
  const struct {
    const char* answer;  // nullptr: the exchange throws
    bool accepted;
  } answers[] = {{"00", true}, {"00a10102", true}, {"0043aabbcc", true}, {"01", false}, {"2e", false},
                 {nullptr, false}};
  for (const auto& op : ops) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(op.what) + " " + (a.answer ? a.answer : "throws"));
      testing::ScriptedCtapDevice dev;
      if (a.answer) {
        dev.answer = hex_bytes(a.answer);
      } else {
        dev.fail = true;
      }
      Ctap2 ctap(dev);
      logging::ScopedCapture cap(CRASH_LOGGER);
      EXPECT_EQ(op.op(ctap), a.accepted);
      EXPECT_EQ(dev.payloads(), std::vector<std::string>{hex_bytes(op.request)});
      EXPECT_FALSE(dev.any_event() || dev.any_keepalive());
      if (a.accepted) {
        EXPECT_TRUE(testing::log_lines(cap).empty());
      } else {
        EXPECT_EQ(testing::log_lines(cap), (std::vector<testing::LogLine>{{logging::WARNING, op.warning, true}}));
      }
    }
  }
}

std::string coreutils_sha256(const std::string& data) {
  core::ProcessOptions o;
  o.input = data;
  o.timeout = std::chrono::seconds(10);
  const auto r = core::run_process({"sha256sum"}, o);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output.substr(0, 64);
}

std::string coreutils_base64url_nopad(const std::string& data) {
  core::ProcessOptions o;
  o.input = data;
  o.timeout = std::chrono::seconds(10);
  const auto r = core::run_process({"basenc", "--base64url", "-w0"}, o);
  EXPECT_TRUE(r.ok()) << r.output;
  return std::string(core::pytext::rstrip(r.output, "=\n"));
}

TEST(Crash, HashAndUrlMatchCoreutils) {
  const std::string records[] = {"", hex_bytes("fb"), hex_bytes("fbff"), hex_bytes("fbffbf"),
                                 hex_bytes("fbffbf3e"), hex_bytes("00ff7f80fe"), std::string(300, '\xfb')};
  const std::string serials[] = {"", "AB", "SN-00042", "Sn\xC3\x84\xE2\x82\xAC"};
  for (const auto& record : records) {
    const std::string url = build_crash_url(record);
    EXPECT_EQ(url, CRASH_REPORT_URL_PREFIX + coreutils_base64url_nopad(record)) << core::hex_encode(record);
    const std::size_t n = record.size();
    EXPECT_EQ(url.size() - CRASH_REPORT_URL_PREFIX.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1));
    EXPECT_EQ(url.find_first_of("+/=", CRASH_REPORT_URL_PREFIX.size()), std::string::npos);
    for (const auto& serial : serials) {
      const std::string hash = crash_hash(record, serial);
      EXPECT_EQ(hash, coreutils_sha256(serial + record)) << serial << " " << core::hex_encode(record);
    }
  }
  EXPECT_EQ(CRASH_REPORT_URL_PREFIX, "https://" + std::string(settings::CRASH_HOST) + "/r/");
  EXPECT_EQ(build_crash_url(""), CRASH_REPORT_URL_PREFIX);
}

TEST(Crash, HashJoinsSerialAndRecordWithoutBoundary) {
  const std::string record = hex_bytes("0102");
  EXPECT_EQ(crash_hash(record, "AB"), crash_hash("B" + record, "A"));
  EXPECT_NE(crash_hash(record, "AB"), crash_hash(record, "BA"));
  // A lone surrogate, encoded or as a stray byte, is hashed as a question mark.
  EXPECT_EQ(crash_hash(record, "A\xED\xA0\x80Z"), crash_hash(record, "A?Z"));
  EXPECT_EQ(crash_hash(record, "A\xED\xBF\xBF"), crash_hash(record, "A?"));
  EXPECT_EQ(crash_hash(record, "\xFF" "B"), crash_hash(record, "?B"));
  EXPECT_EQ(crash_hash(record, "\xC3"), crash_hash(record, "?"));
}

TEST(Crash, RecordOverTheCtaphidTransport) {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator badge(bus);
  std::string record;
  for (int i = 0; i < 300; ++i) record.push_back(static_cast<char>(i * 7));
  badge.set_script([&](const testing::CtaphidRequest& r) {
    std::string answer = std::string(1, '\0') + core::cbor::encode(core::cbor::Value::bytes(record));
    if (r.payload == hex_bytes("ca02")) answer = hex_bytes("2e");  // refuses to clear
    return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(answer)};
  });
  auto dev = fido_hid::open_device(bus, badge.path());
  Ctap2 ctap(*dev);
  logging::ScopedCapture cap(CRASH_LOGGER);
  EXPECT_EQ(read_crash(ctap), record);
  EXPECT_FALSE(clear_crash(ctap));
  EXPECT_TRUE(inject_test_crash(ctap));
  EXPECT_EQ(testing::log_lines(cap),
            (std::vector<testing::LogLine>{{logging::WARNING, "Failed to clear crash on device", true}}));
}

}  // namespace
}  // namespace talvenor::devices
