#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devices/protocol/fido_hid.h"
#include "devices/upkeep/fw_push.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "platform/hid.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;
using commands::FwUpdateSubCommand;

TEST(FwAnswer, ByteStringHeadersAreUnwrapped) {
  const std::string b256(256, '\x5A');
  const std::string b23(23, '\x17');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hex_bytes("00"), ""},
      {hex_bytes("00 43 01 02 03"), hex_bytes("01 02 03")},
      {hex_bytes("00 40"), ""},
      {hex_bytes("00 57") + b23, b23},
      {hex_bytes("00 43 01 02 03 FF FF"), hex_bytes("01 02 03")},  // trailing bytes dropped
      {hex_bytes("00 58 05 0A 0B 0C 0D 0E"), hex_bytes("0A 0B 0C 0D 0E")},
      {hex_bytes("00 58 10 01 02 03"), hex_bytes("01 02 03")},  // short: what is there
      {hex_bytes("00 59 01 00") + b256 + "x", b256},              // big-endian length
      {hex_bytes("00 59 00 02 AA"), hex_bytes("AA")},
      {hex_bytes("00 5A 00 00 00 01 07"), hex_bytes("5A 00 00 00 01 07")},  // other forms verbatim
      {hex_bytes("00 A1 01 02"), hex_bytes("A1 01 02")},
      {hex_bytes("00 00 01"), hex_bytes("00 01")},
  };
  for (const auto& [answer, payload] : cases) {
    SCOPED_TRACE(core::hex_encode(answer).substr(0, 16));
    EXPECT_EQ(decode_fw_answer(answer), payload);
  }
}

TEST(FwAnswer, FaultsAndTheirKinds) {
  const std::vector<std::pair<std::string, std::string>> push_errors = {
      {"", "Empty response"},
      {hex_bytes("0A 43 01 02 03"), "CTAP error 0x0A"},
      {hex_bytes("F2"), "CTAP error 0xF2"},
  };
  for (const auto& [answer, text] : push_errors) {
    try {
      decode_fw_answer(answer);
      ADD_FAILURE() << "no error for " << text;
    } catch (const FwPushError& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_FALSE(e.status.has_value());
      EXPECT_FALSE(e.state.has_value());
    }
  }
  for (const auto& cut : {hex_bytes("00 58"), hex_bytes("00 59"), hex_bytes("00 59 01")}) {
    EXPECT_THROW(decode_fw_answer(cut), FwAnswerMalformed);
  }
}

// A device that records each call's limits, then answers, fails, or hangs until
// the deadline as the real transports do.
class TimedDevice : public testing::ScriptedCtapDevice {
 public:
  bool hang = false;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines;

  std::string call(std::uint8_t cmd, std::string_view data, const CancelEvent* event,
                   const OnKeepalive& on_keepalive, const CallLimits& limits) override {
    deadlines.push_back(limits.deadline);
    if (hang) throw platform::TimeoutError("read busy until the deadline");
    return ScriptedCtapDevice::call(cmd, data, event, on_keepalive, limits);
  }
};

TEST(FwExchange, SendsCommandSubcommandAndPayloadInOneCborMessage) {
  TimedDevice device;
  device.answer = hex_bytes("00 42 00 07");
  EXPECT_EQ(send_fw(device, FwUpdateSubCommand::STATUS), hex_bytes("00 07"));
  EXPECT_EQ(send_fw(device, FwUpdateSubCommand::WRITE, hex_bytes("00 00 10 00 AB"), WRITE_TIMEOUT),
            hex_bytes("00 07"));
  EXPECT_EQ(send_cbor(device, 0xC9, 0x00, "", 1.0), hex_bytes("00 07"));
  ASSERT_EQ(device.sent.size(), 3u);
  EXPECT_EQ(device.sent[0].cmd, CTAPHID_CBOR);
  EXPECT_EQ(device.sent[0].data, hex_bytes("CB 04"));
  EXPECT_EQ(device.sent[1].data, hex_bytes("CB 02 00 00 10 00 AB"));
  EXPECT_EQ(device.sent[2].data, hex_bytes("C9 00"));
  EXPECT_FALSE(device.any_event());
  EXPECT_FALSE(device.any_keepalive());
}

TEST(FwExchange, TheCallCarriesTheDeadline) {
  TimedDevice device;
  for (double timeout : {10.0, 2.0, 0.25}) {
    const auto before = std::chrono::steady_clock::now();
    send_fw(device, FwUpdateSubCommand::STATUS, {}, timeout);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.deadlines.back().has_value());
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    EXPECT_GE(*device.deadlines.back(), before + limit);
    EXPECT_LE(*device.deadlines.back(), after + limit);
  }
}

TEST(FwExchange, ExpiryIsTheTimeoutErrorAndRepeats) {
  TimedDevice device;
  device.hang = true;
  const std::vector<std::tuple<double, FwUpdateSubCommand, std::string>> cases = {
      {10.0, FwUpdateSubCommand::STATUS, "Timeout (10.0s) waiting for subcmd 0x04"},
      {10.0, FwUpdateSubCommand::STATUS, "Timeout (10.0s) waiting for subcmd 0x04"},  // again on the same device
      {0.5, FwUpdateSubCommand::WRITE, "Timeout (0.5s) waiting for subcmd 0x02"},
      {15.0, FwUpdateSubCommand::APPLY, "Timeout (15.0s) waiting for subcmd 0x06"},
  };
  for (const auto& [timeout, subcmd, text] : cases) {
    try {
      send_fw(device, subcmd, "payload", timeout);
      ADD_FAILURE() << "no timeout";
    } catch (const FwPushError&) {
      ADD_FAILURE() << "timeout reported as a push error";
    } catch (const FwPushTimeout& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  EXPECT_EQ(device.sent.size(), 0u);
  EXPECT_EQ(device.deadlines.size(), cases.size());
}

TEST(FwExchange, NoTimeLeftSendsNothing) {
  TimedDevice device;
  for (double timeout : {0.0, -1.0}) {
    try {
      send_fw(device, FwUpdateSubCommand::ABORT, {}, timeout);
      ADD_FAILURE() << "no timeout";
    } catch (const FwPushTimeout& e) {
      EXPECT_EQ(std::string(e.what()), timeout == 0.0 ? "Timeout (0.0s) waiting for subcmd 0x05"
                                                      : "Timeout (-1.0s) waiting for subcmd 0x05");
    }
  }
  EXPECT_TRUE(device.deadlines.empty());
}

TEST(FwExchange, TransportErrorsPassUnchanged) {
  TimedDevice device;
  device.fail = true;
  try {
    send_fw(device, FwUpdateSubCommand::STATUS);
    ADD_FAILURE() << "no error";
  } catch (const FwPushError&) {
    ADD_FAILURE() << "wrapped in the push error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "device unplugged");
  }
}

// The real transport over the virtual bus: a silent authenticator holds the
// call until its deadline, and the next exchange meets its own.
TEST(FwExchange, SilentDeviceOnTheRealTransportTimesOut) {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key(bus);
  bool silent = false;
  key.set_script([&](const testing::CtaphidRequest& r) {
    if (silent) return std::vector<testing::CtaphidAction>{};
    return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(hex_bytes("00 42 00 03") + r.payload)};
  });
  auto dev = fido_hid::open_device(bus, key.path());
  EXPECT_EQ(send_fw(*dev, FwUpdateSubCommand::STATUS, "", 5.0), hex_bytes("00 03"));
  silent = true;
  for (int round = 0; round < 2; ++round) {
    const auto start = std::chrono::steady_clock::now();
    try {
      send_fw(*dev, FwUpdateSubCommand::STATUS, "", 0.15);
      ADD_FAILURE() << "no timeout";
    } catch (const FwPushTimeout& e) {
      EXPECT_EQ(std::string(e.what()), "Timeout (0.15s) waiting for subcmd 0x04");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(2000));  // generous for loaded CI hosts
  }
  const auto requests = key.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.back().cmd, CTAPHID_CBOR);
  EXPECT_EQ(requests.back().payload, hex_bytes("CB 04"));
}

// A second caller waiting behind a hung exchange meets its own deadline and
// never sends its request.
TEST(FwExchange, CallerBehindAHungExchangeSendsNothing) {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key(bus);
  key.set_script([](const testing::CtaphidRequest&) { return std::vector<testing::CtaphidAction>{}; });
  auto dev = fido_hid::open_device(bus, key.path());
  const auto before = key.requests().size();
  // The hung exchange lasts long enough that a late second caller still finds it running.
  std::thread first([&] { EXPECT_THROW(send_fw(*dev, FwUpdateSubCommand::WRITE, "x", 2.0), FwPushTimeout); });
  while (key.requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  try {
    send_fw(*dev, FwUpdateSubCommand::STATUS, "", 0.1);
    ADD_FAILURE() << "no timeout";
  } catch (const FwPushTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout (0.1s) waiting for subcmd 0x04");
  }
  first.join();
  const auto requests = key.requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().payload, hex_bytes("CB 02 78"));
}

TEST(PushProgressValues, DerivedRates) {
  struct Case {
    PushProgress p;
    double percent, speed, eta;
  };
  const std::vector<Case> cases = {
      {{"erase", 0, 0, 1.0, 4096}, 0.0, 0.0, 0.0},
      {{"write", 512, 2048, 0.0, 512}, 25.0, 0.0, 0.0},
      {{"write", 3000, 2000, 1.0, 512}, 150.0, 3000.0 / 1024.0, -1000.0 / 3000.0},
      {{"write", 2048, 8192, 2.0, 4096}, 25.0, 1.0, 6.0},
      {{"write", 1024, 4096, 2.0, 4096}, 25.0, 0.5, 6.0},
      {{"write", 0, 4096, 2.0, 4096}, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.bytes_sent) + "/" + std::to_string(c.p.total_bytes));
    EXPECT_DOUBLE_EQ(c.p.percent(), c.percent);
    EXPECT_DOUBLE_EQ(c.p.speed_kbps(), c.speed);
    EXPECT_DOUBLE_EQ(c.p.eta_seconds(), c.eta);
  }
}

}  // namespace
}  // namespace talvenor::devices
