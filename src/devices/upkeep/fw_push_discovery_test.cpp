#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/protocol/device_info.h"
#include "devices/upkeep/fw_push.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"

namespace talvenor::devices {
namespace {

using platform::hid::HidOp;
using platform::hid::VirtualHidBus;
using testing::CtaphidAction;
using testing::CtaphidAuthenticator;
using testing::CtaphidRequest;

constexpr std::uint8_t GET_INFO_REQUEST = CTAPHID_GET_INFO & 0x7F;  // as the authenticator sees it

CtaphidAuthenticator::Options badge(std::optional<std::string> serial, std::uint16_t pid = 0x0407) {
  CtaphidAuthenticator::Options o;
  o.serial_number = std::move(serial);
  o.pid = pid;
  return o;
}

std::size_t count_cmd(const CtaphidAuthenticator& a, std::uint8_t cmd) {
  const auto r = a.requests();
  return static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [cmd](const CtaphidRequest& q) { return q.cmd == cmd; }));
}

struct Rig {
  VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FwPushDiscovery discovery() { return FwPushDiscovery{bus, &clock, &sleeper}; }
};

TEST(FwPushFindDevice, EmptyBusGivesNothing) {
  Rig rig;
  EXPECT_EQ(find_device(rig.discovery()), nullptr);
}

TEST(FwPushFindDevice, KeepsTheFirstBadgeAndClosesTheOthers) {
  Rig rig;
  CtaphidAuthenticator first(rig.bus, badge("ABC123", 0x0001));
  CtaphidAuthenticator second(rig.bus, badge("XYZ789", 0x0002));

  auto dev = find_device(rig.discovery());
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->descriptor().serial_number, "ABC123");
  EXPECT_EQ(first.device()->open_connections(), 1u);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  EXPECT_EQ(count_cmd(second, fido_hid::CTAPHID::INIT), 1u);  // it was opened, then dropped
}

TEST(FwPushFindDevice, SameAsTakesOnlyTheBadgeWithThatIdentity) {
  Rig rig;
  CtaphidAuthenticator first(rig.bus, badge("ABC123"));
  CtaphidAuthenticator second(rig.bus, badge("XYZ789"));

  const auto identity = FwPushDeviceIdentity::of(fido_hid::get_descriptor(rig.bus, second.path()));
  auto dev = find_device(rig.discovery(), identity);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->descriptor().path, second.path());
  EXPECT_EQ(first.device()->open_connections(), 0u);

  // Another serial, pid or vid: no device, and nothing left open.
  struct Case {
    FwPushDeviceIdentity identity;
    bool found;
  } cases[] = {
      {{identity.vid, identity.pid, std::string("NOPE00")}, false},
      {{identity.vid, static_cast<std::uint16_t>(identity.pid + 1), std::string("XYZ789")}, false},
      {{static_cast<std::uint16_t>(identity.vid + 1), identity.pid, std::string("XYZ789")}, false},
      // Without a serial number: the first device of the same vendor and product.
      {{identity.vid, identity.pid, std::nullopt}, true},
      {{identity.vid, identity.pid, std::string()}, true},
      {{0, 0, std::nullopt}, false},
      {{identity.vid, static_cast<std::uint16_t>(identity.pid + 1), std::nullopt}, false},
      {{static_cast<std::uint16_t>(identity.vid + 1), identity.pid, std::string()}, false},
  };
  dev.reset();
  for (const auto& c : cases) {
    auto d = find_device(rig.discovery(), c.identity);
    EXPECT_EQ(d != nullptr, c.found) << c.identity.serial_number.value_or("<none>");
    if (d) {
      EXPECT_EQ(d->descriptor().path, first.path());
    }
    d.reset();
    EXPECT_EQ(first.device()->open_connections(), 0u);
    EXPECT_EQ(second.device()->open_connections(), 0u);
  }
}

// A device that cannot be opened or does not answer its handshake is skipped with a
// warning; the others are still found, with or without an identity to match.
TEST(FwPushFindDevice, DeviceFailingItsOpenOrHandshakeIsSkippedAndLogged) {
  const struct {
    const char* name;
    std::function<void(CtaphidAuthenticator&)> spoil;
    const char* logged;
  } cases[] = {
      {"open refused", [](CtaphidAuthenticator& a) { a.device()->inject_error(HidOp::open, EACCES); },
       "Permission denied"},
      {"silent handshake",
       [](CtaphidAuthenticator& a) {
         a.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{}; }, true);
       },
       "timed out"},
      {"refused handshake",
       [](CtaphidAuthenticator& a) {
         a.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{CtaphidAction::answer("\x06", 0x3F)}; },
                      true);
       },
       "CHANNEL_BUSY"},
  };
  for (const auto& c : cases) {
    for (const bool with_identity : {false, true}) {
      Rig rig;
      core::logging::ScopedCapture cap("talvenor.fw_push");
      CtaphidAuthenticator bad(rig.bus, badge("BAD000"));
      CtaphidAuthenticator good(rig.bus, badge("ABC123"));
      c.spoil(bad);
      FwPushDiscovery discovery = rig.discovery();
      discovery.device_options.read_timeout = std::chrono::milliseconds(20);
      std::optional<FwPushDeviceIdentity> identity;
      // Same vendor and product, no serial: the unanswering one is tried first.
      if (with_identity) identity = FwPushDeviceIdentity{good.options().vid, good.options().pid, std::nullopt};
      auto dev = find_device(discovery, identity);
      ASSERT_NE(dev, nullptr) << c.name;
      EXPECT_EQ(dev->descriptor().path, good.path()) << c.name;
      EXPECT_EQ(bad.device()->open_connections(), 0u) << c.name;
      const auto warnings = cap.handler().messages_at(core::logging::WARNING);
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0].rfind("Skipping FIDO device " + bad.path() + ": ", 0), 0u) << warnings[0];
      EXPECT_NE(warnings[0].find(c.logged), std::string::npos) << warnings[0];
    }
  }
}

TEST(FwPushWaitForDevice, ZeroTimeoutDoesNotProbe) {
  Rig rig;
  CtaphidAuthenticator present(rig.bus, badge("ABC123"));
  EXPECT_EQ(wait_for_device(rig.discovery(), 0.0, 1.0), nullptr);
  EXPECT_TRUE(present.requests().empty());
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST(FwPushWaitForDevice, PollsUntilTheDeadline) {
  Rig rig;
  EXPECT_EQ(wait_for_device(rig.discovery(), 2.5, 1.0), nullptr);
  // Probes at 0, 1 and 2 s, each followed by a pause; none at 3 s.
  EXPECT_EQ(rig.sleeper.sleeps().size(), 3u);
}

TEST(FwPushWaitForDevice, ReturnsAPresentDeviceAtOnce) {
  Rig rig;
  CtaphidAuthenticator present(rig.bus, badge("ABC123"));
  auto dev = wait_for_device(rig.discovery(), 60.0, 1.0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->descriptor().path, present.path());
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

// Status 0 and a map {1: id}.
std::string info_answer(std::string_view id) {
  std::string out{'\x00', '\xA1', '\x01'};
  out.push_back(static_cast<char>(0x60 + id.size()));
  out += id;
  return out;
}

TEST(FwPushConnectionType, SerialAgainstDeviceId) {
  struct Case {
    const char* name;
    std::optional<std::string> usb_serial;
    std::string answer;  // answer to the information request
    std::uint8_t capabilities;
    const char* expected;
  } cases[] = {
      {"case ignored", "abc123", info_answer("ABC123"), 0x05, "direct"},
      {"relayed badge", "ABC123", info_answer("XYZ789"), 0x05, "bridge"},
      {"empty serial", "", info_answer("ABC123"), 0x05, "unknown"},
      {"no serial", std::nullopt, info_answer("ABC123"), 0x05, "unknown"},
      {"empty device id", "ABC123", info_answer(""), 0x05, "unknown"},
      {"status only", "ABC123", std::string(1, '\x00'), 0x05, "unknown"},
      {"ctap error", "ABC123", std::string(1, '\x01'), 0x05, "unknown"},
      {"not cbor", "ABC123", std::string("\x00\xFF", 2), 0x05, "unknown"},
      {"no ctap2", "ABC123", info_answer("ABC123"), 0x01, "unknown"},
  };
  for (const auto& c : cases) {
    VirtualHidBus bus;
    auto opts = badge(c.usb_serial);
    opts.capabilities = c.capabilities;
    CtaphidAuthenticator auth(bus, opts);
    auth.set_script([&c](const CtaphidRequest&) { return std::vector{CtaphidAction::answer(c.answer)}; });
    auto dev = fido_hid::open_device(bus, auth.path());
    EXPECT_EQ(detect_connection_type(*dev), c.expected) << c.name;
  }
}

TEST(FwPushConnectionType, LostDeviceIsUnknown) {
  VirtualHidBus bus;
  CtaphidAuthenticator auth(bus, badge("ABC123"));
  auth.set_script([](const CtaphidRequest&) { return std::vector{CtaphidAction::pull_plug()}; });
  auto dev = fido_hid::open_device(bus, auth.path());
  EXPECT_EQ(detect_connection_type(*dev), "unknown");
}

DeviceInfo info_with(std::optional<std::int64_t> features, std::optional<std::int64_t> bl_version,
                     std::optional<std::string> prefix) {
  DeviceInfo info;
  info.api_features = features;
  info.bl_version = bl_version;
  info.bl_pk_prefix = std::move(prefix);
  return info;
}

TEST(FwPushCompatibilityCheck, ErrorsWarningsAndKeyType) {
  const std::int64_t all = -1 & 0x7FFFFFFF;  // every feature bit, fw push among them
  const std::string app =
      "Application does not support fw push (CTAP 0xCB). Update the application firmware first.";
  const std::string boot6 = "Bootloader too old (v6), update bootloader to v7+ first.";
  struct Case {
    const char* name;
    DeviceInfo info;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::optional<std::string> key;
  } cases[] = {
      {"both errors in order", info_with(0, 6, std::nullopt), {app, boot6}, {}, std::nullopt},
      {"no feature bits", info_with(std::nullopt, 7, std::nullopt), {app}, {}, std::nullopt},
      {"bootloader 7", info_with(all, 7, std::nullopt), {}, {}, std::nullopt},
      {"no bootloader version", info_with(all, std::nullopt, std::nullopt), {}, {}, std::nullopt},
      {"old bootloader", info_with(all, 0, std::nullopt),
       {"Bootloader too old (v0), update bootloader to v7+ first."}, {}, std::nullopt},
      {"dev key", info_with(all, 7, std::string(BL_PK_DEV) + "\x01\x02"), {}, {}, "DEV"},
      {"prod key", info_with(all, 7, std::string(BL_PK_PROD)), {}, {}, "PROD"},
      {"unknown key", info_with(all, 7, std::string("\xAB\x0C\xFF", 3)), {},
       {"Unknown bootloader key prefix: ab0c"}, std::nullopt},
      {"one byte", info_with(all, 7, std::string("\xD7", 1)), {}, {"Unknown bootloader key prefix: d7"},
       std::nullopt},
      {"empty prefix", info_with(all, 7, std::string()), {}, {"Unknown bootloader key prefix: "}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = check_device_compatibility(c.info);
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(r.bl_key_type, c.key) << c.name;
  }
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(FwPushDeviceVersion, AnswerWalk) {
  struct Case {
    std::string answer;
    std::optional<std::string> version;
  } cases[] = {
      {bytes({0x05, 0x05, 0x03, 0x01, 0x02, 0x03}), "1.2.3"},
      {bytes({0x09, 0x01, 0x02, 0xAA, 0xBB, 0x05, 0x03, 0x04, 0x05, 0x06}), "4.5.6"},
      {bytes({0x09, 0x05, 0x02, 0x01, 0x02, 0x05, 0x03, 0x07, 0x08, 0x09}), "7.8.9"},
      {bytes({0x06, 0x05, 0x03, 0x01, 0x02}), std::nullopt},
      {bytes({0x0A, 0x05, 0x03, 0x01, 0x02, 0x03, 0x04}), "1.2.3"},
      {bytes({0x06, 0x05, 0x04, 0xFF, 0xFE, 0xFD, 0x09}), "255.254.253"},  // extra value byte ignored
      {bytes({0x02, 0x05, 0x03, 0x01, 0x02, 0x03}), std::nullopt},         // total_len cuts the entry
      {bytes({0x02, 0x01, 0x00}), std::nullopt},
      {bytes({0x00, 0x05}), std::nullopt},
      {bytes({0x05}), std::nullopt},
      {std::string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_device_version(c.answer), c.version) << fido_hid::b2a_hex(c.answer);
  }
}

CtaphidAction fail() { return CtaphidAction::answer(std::string(1, '\x7F'), fido_hid::CTAPHID::ERROR); }

TEST(FwPushDeviceVersion, AsksTheDeviceOnce) {
  Rig rig;
  CtaphidAuthenticator auth(rig.bus, badge("ABC123"));
  auth.set_script([](const CtaphidRequest& r) {
    return std::vector{r.cmd == GET_INFO_REQUEST ? CtaphidAction::answer(bytes({0x05, 0x05, 0x03, 0x02, 0x00, 0x11}))
                                                 : fail()};
  });
  auto dev = fido_hid::open_device(rig.bus, auth.path());
  EXPECT_EQ(get_device_version(*dev, rig.discovery()), "2.0.17");
  EXPECT_EQ(count_cmd(auth, GET_INFO_REQUEST), 1u);
  EXPECT_TRUE(auth.requests().back().payload.empty());
}

TEST(FwPushDeviceVersion, FailuresRetryWithPausesAndSearches) {
  Rig rig;
  CtaphidAuthenticator auth(rig.bus, badge("ABC123"));
  auth.set_script([](const CtaphidRequest&) { return std::vector{fail()}; });
  auto dev = fido_hid::open_device(rig.bus, auth.path());
  const auto inits_before = count_cmd(auth, fido_hid::CTAPHID::INIT);

  EXPECT_EQ(get_device_version(*dev, rig.discovery(), 3, 0.5), std::nullopt);
  EXPECT_EQ(count_cmd(auth, GET_INFO_REQUEST), 3u);
  ASSERT_EQ(rig.sleeper.sleeps().size(), 2u);
  EXPECT_EQ(rig.sleeper.sleeps()[0], std::chrono::milliseconds(500));
  EXPECT_EQ(count_cmd(auth, fido_hid::CTAPHID::INIT) - inits_before, 2u);  // two searches
  EXPECT_EQ(auth.device()->open_connections(), 1u);                        // replacements closed, ours kept

  // The default: one attempt, no pause; none at all for retries 0.
  EXPECT_EQ(get_device_version(*dev, rig.discovery()), std::nullopt);
  EXPECT_EQ(get_device_version(*dev, rig.discovery(), 0), std::nullopt);
  EXPECT_EQ(count_cmd(auth, GET_INFO_REQUEST), 4u);
  EXPECT_EQ(rig.sleeper.sleeps().size(), 2u);
}

TEST(FwPushDeviceVersion, AnswerWithoutVersionEndsAtOnce) {
  for (const std::string& answer : {std::string(), bytes({0x05})}) {
    Rig rig;
    CtaphidAuthenticator auth(rig.bus, badge("ABC123"));
    auth.set_script([&answer](const CtaphidRequest&) { return std::vector{CtaphidAction::answer(answer)}; });
    auto dev = fido_hid::open_device(rig.bus, auth.path());
    EXPECT_EQ(get_device_version(*dev, rig.discovery(), 3, 1.0), std::nullopt);
    EXPECT_EQ(count_cmd(auth, GET_INFO_REQUEST), 1u);
    EXPECT_TRUE(rig.sleeper.sleeps().empty());
  }
}

TEST(FwPushDeviceVersion, ReplacementFromTheSearchAnswers) {
  Rig rig;
  CtaphidAuthenticator lost(rig.bus, badge("ABC123"));
  auto dev = fido_hid::open_device(rig.bus, lost.path());
  lost.set_script([](const CtaphidRequest&) { return std::vector{CtaphidAction::pull_plug()}; });
  CtaphidAuthenticator back(rig.bus, badge("ABC123"));
  back.set_script([](const CtaphidRequest&) {
    return std::vector{CtaphidAction::answer(bytes({0x05, 0x05, 0x03, 0x03, 0x01, 0x04}))};
  });

  EXPECT_EQ(get_device_version(*dev, rig.discovery(), 2, 1.0), "3.1.4");
  EXPECT_EQ(count_cmd(back, GET_INFO_REQUEST), 1u);
  EXPECT_EQ(back.device()->open_connections(), 0u);
}

}  // namespace
}  // namespace talvenor::devices
