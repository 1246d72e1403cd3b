#include "devices/protocol/factory.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;
namespace logging = core::logging;

TEST(Factory, WrappersLogThenSendTheirSubCommand) {
  using Op = std::optional<core::cbor::Value> (*)(Ctap2&);
  const struct {
    const char* what;
    Op op;
    const char* request;
    std::vector<testing::LogLine> log;
  } cases[] = {
      {"disable", disable_factory_screen, "c700", {}},
      {"enable", enable_factory_screen, "c701", {}},
      {"low power", enter_low_power, "c702", {{logging::INFO, "Sending LOW_POWER"}}},
      {"bootloader", enter_bootloader, "c703", {{logging::INFO, "Sending ENTER_BOOTLOADER"}}},
      {"deep sleep", enter_deep_sleep, "c704", {{logging::INFO, "Sending ENTER_DEEP_SLEEP"}}},
      {"factory reset", factory_reset, "c706", {{logging::WARNING, "Sending FACTORY_RESET"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {  // bare success, then a payload returned as decoded
      testing::ScriptedCtapDevice dev;
      Ctap2 ctap(dev);
      logging::ScopedCapture cap(FACTORY_LOGGER);
      EXPECT_FALSE(c.op(ctap));
      dev.answer = hex_bytes("00a1016161");
      const auto reply = c.op(ctap);
      ASSERT_TRUE(reply);
      EXPECT_EQ(core::cbor::diagnostic(*reply), "{1: \"a\"}");
      EXPECT_EQ(dev.payloads(), (std::vector<std::string>{hex_bytes(c.request), hex_bytes(c.request)}));
      EXPECT_FALSE(dev.any_event());
      EXPECT_FALSE(dev.any_keepalive());
      std::vector<testing::LogLine> twice = c.log;
      twice.insert(twice.end(), c.log.begin(), c.log.end());
      EXPECT_EQ(testing::log_lines(cap), twice);
    }
    {  // a refusal arrives as the client's CTAP error, after the log line
      testing::ScriptedCtapDevice dev;
      dev.answer = hex_bytes("01");
      Ctap2 ctap(dev);
      logging::ScopedCapture cap(FACTORY_LOGGER);
      try {
        c.op(ctap);
        ADD_FAILURE() << "no CTAP error";
      } catch (const CtapError& e) {
        EXPECT_EQ(e.code(), 0x01);
      }
      EXPECT_EQ(testing::log_lines(cap), c.log);
    }
  }
}

TEST(Factory, SendSc1EncodesAnyIntegerAndPassesCancelAndKeepalive) {
  const struct {
    std::int64_t subcmd;
    const char* request;
  } cases[] = {{0, "c700"},     {5, "c705"},         {23, "c717"},           {24, "c71818"},
               {255, "c718ff"}, {256, "c7190100"},   {-1, "c720"},           {-25, "c73818"},
               {11, "c70b"},    {70000, "c71a00011170"}};
  for (const auto& c : cases) {
    testing::ScriptedCtapDevice dev;
    Ctap2 ctap(dev);
    send_sc1(ctap, c.subcmd);
    ASSERT_EQ(dev.sent.size(), 1u);
    EXPECT_EQ(core::hex_encode(dev.sent[0].data), c.request) << c.subcmd;
    EXPECT_FALSE(dev.any_event());
    EXPECT_FALSE(dev.any_keepalive());
  }
  testing::ScriptedCtapDevice dev;
  Ctap2 ctap(dev);
  CancelEvent cancel;
  send_sc1(ctap, 3, &cancel, [](std::uint8_t) {});
  EXPECT_EQ(dev.sent.at(0).event, &cancel);
  EXPECT_TRUE(dev.any_keepalive());
}

}  // namespace
}  // namespace talvenor::devices
