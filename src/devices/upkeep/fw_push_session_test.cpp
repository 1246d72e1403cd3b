#include "devices/upkeep/fw_push_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::devices {
namespace {

using commands::FwUpdateState;
using commands::FwUpdateStatus;
using commands::FwUpdateSubCommand;
using testing::FwUpdateCtapDevice;
using testing::FwUpdateTarget;
using testing::hex_bytes;
using namespace std::chrono_literals;

constexpr std::uint8_t STATUS = 4, ABORT = 5, INIT = 1, WRITE = 2, FINALIZE = 3, APPLY = 6;


std::string status_bytes(FwUpdateState state, std::uint32_t received = 0, std::uint32_t total = 0,
                         std::optional<std::string> hash = std::nullopt) {
  std::string a{0, static_cast<char>(commands::value(state))};
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>((received >> (8 * i)) & 0xFF));
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
  if (hash) a += *hash;
  return a;
}

// A session over a device in memory, on fake time; logs and progress recorded.
struct Rig {
  explicit Rig(FwUpdateTarget::Options o = {}, bool verify = true)
      : target(std::make_shared<FwUpdateTarget>(o)), device(std::make_shared<FwUpdateCtapDevice>(target)) {
    FwPushSessionOptions opts;
    opts.on_log = [this](const std::string& level, const std::string& msg) { logs.push_back(level + ": " + msg); };
    opts.on_progress = [this](const PushProgress& p) { progress.push_back(p); };
    opts.verify_incremental_hash = verify;
    opts.clock = &clock;
    opts.sleeper = &sleeper;
    opts.fido_gate = [this] { return fido_busy; };
    session = std::make_unique<Session>(device, std::move(opts), *this);
  }

  // Counts reconnects instead of searching a bus; the device stays.
  struct Session : FwPushSession {
    Session(std::shared_ptr<CtapDevice> d, FwPushSessionOptions o, Rig& r) : FwPushSession(std::move(d), std::move(o)), rig(r) {}
    void _reconnect(double timeout) override {
      rig.reconnects.push_back(timeout);
      if (rig.reconnect_fails) throw FwPushError("Device lost \xE2\x80\x94 could not reconnect");
    }
    Rig& rig;
  };

  std::vector<std::uint8_t> sent() const { return device->sent(); }
  std::size_t sent_count(std::uint8_t sub) const {
    std::size_t n = 0;
    for (auto s : sent()) n += s == sub;
    return n;
  }
  std::vector<double> pauses() const { return testing::pause_seconds(sleeper); }

  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<FwUpdateTarget> target;
  std::shared_ptr<FwUpdateCtapDevice> device;
  std::unique_ptr<Session> session;
  std::vector<std::string> logs;
  std::vector<PushProgress> progress;
  std::vector<double> reconnects;
  bool reconnect_fails = false;
  bool fido_busy = false;
};

// ---------------------------------------------------------------- status decoding

TEST(FwPushStatusDecode, LengthDecidesWhatIsRead) {
  const std::string base = hex_bytes("00 02 00 10 00 00 70 11 01 00");
  const std::string hash = testing::fw_image(32);
  struct Case {
    std::string answer;
    FwPushStatus want;
  } cases[] = {
      {base, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 70000, std::nullopt}},
      {base + hash, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 70000, hash}},
      {base + hash + "x", {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 70000, hash}},
      {hex_bytes("00 04 00 10"), {FwUpdateStatus::OK, FwUpdateState::READY, 0, 0, std::nullopt}},
      {hex_bytes("00 04 00 10 00 00 07"), {FwUpdateStatus::OK, FwUpdateState::READY, 4096, 0, std::nullopt}},
      {"", {FwUpdateStatus::ERROR, FwUpdateState::ERROR, 0, 0, std::nullopt}},
      {hex_bytes("00"), {FwUpdateStatus::OK, FwUpdateState::ERROR, 0, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::hex_encode(c.answer));
    EXPECT_EQ(decode_fw_status(c.answer), c.want);
  }
  EXPECT_THROW(decode_fw_status(hex_bytes("07 00")), std::invalid_argument);
  EXPECT_THROW(decode_fw_status(hex_bytes("00 07")), std::invalid_argument);
}

// ---------------------------------------------------------------- control half

TEST(FwPushSessionControl, GetStatusReadsTwiceAndDropsAFirstFailure) {
  Rig rig;
  int n = 0;
  rig.device->set_before([&](std::uint8_t, std::string_view) -> std::optional<std::string> {
    if (n++ == 0) throw FwPushError("Empty response");
    return status_bytes(FwUpdateState::READY);
  });
  EXPECT_EQ(rig.session->get_status().state, FwUpdateState::READY);
  EXPECT_EQ(rig.sent(), (std::vector<std::uint8_t>{STATUS, STATUS}));
  EXPECT_EQ(rig.pauses(), std::vector<double>{0.02});
  // The second read's failure is the caller's.
  rig.device->set_before([](std::uint8_t, std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("device unplugged");
  });
  EXPECT_THROW(rig.session->get_status(), std::runtime_error);
}

TEST(FwPushSessionControl, DrainStopsAtTwoEqualLongAnswers) {
  struct Case {
    std::string answer;
    int max_drains;
    std::size_t statuses;
    std::size_t pauses;
  } cases[] = {
      {status_bytes(FwUpdateState::IDLE, 0, 0, testing::fw_image(32)), 4, 2, 1},
      {status_bytes(FwUpdateState::IDLE), 4, 4, 4},  // 10 bytes never settle
      {status_bytes(FwUpdateState::IDLE), 0, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->set_before([&](std::uint8_t, std::string_view) -> std::optional<std::string> { return c.answer; });
    rig.session->_drain(c.max_drains);
    EXPECT_EQ(rig.sent_count(STATUS), c.statuses);
    EXPECT_EQ(rig.pauses().size(), c.pauses);
  }
  // Failures count as passes and are dropped.
  Rig rig;
  rig.device->set_before([](std::uint8_t, std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("gone");
  });
  EXPECT_NO_THROW(rig.session->_drain());
  EXPECT_EQ(rig.sent_count(STATUS), 4u);
}

TEST(FwPushSessionControl, GateWaitsItsLimitThenRefuses) {
  Rig rig;
  EXPECT_NO_THROW(rig.session->_gate_or_raise("INIT"));
  EXPECT_TRUE(rig.pauses().empty());

  FwPushSessionOptions opts;
  opts.clock = &rig.clock;
  opts.sleeper = &rig.sleeper;
  opts.fido_gate = [] { return true; };
  opts.fido_gate_max_wait_sec = 60;
  FwPushSession busy(rig.device, opts);
  const auto t0 = rig.clock.monotonic();
  try {
    busy._gate_or_raise("FINALIZE");
    FAIL() << "gate passed";
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(),
                 "FIDO op still in progress at FINALIZE boundary after 60.0s \xE2\x80\x94 aborting to avoid CTAPHID "
                 "collision");
    EXPECT_FALSE(e.status);
    EXPECT_FALSE(e.state);
  }
  EXPECT_GE(rig.clock.monotonic() - t0, 60s);
  EXPECT_LE(rig.clock.monotonic() - t0, 61s);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(FwPushSessionControl, ApplyChecksTheStatusByte) {
  struct Case {
    std::string answer;
    std::optional<FwUpdateStatus> failure;
  } cases[] = {
      {"", FwUpdateStatus::ERROR},
      {hex_bytes("03"), FwUpdateStatus::BAD_STATE},
      {hex_bytes("00 FF"), std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string payload;
    rig.device->set_before([&](std::uint8_t, std::string_view p) -> std::optional<std::string> {
      payload = p;
      return c.answer;
    });
    if (c.failure) {
      try {
        rig.session->apply(2);
        ADD_FAILURE() << "apply passed";
      } catch (const FwPushError& e) {
        EXPECT_EQ(std::string(e.what()), "APPLY failed: " + commands::name(*c.failure));
        EXPECT_EQ(e.status, c.failure);
      }
    } else {
      rig.session->apply(2);
    }
    EXPECT_EQ(rig.sent(), std::vector<std::uint8_t>{APPLY});
    EXPECT_EQ(payload, hex_bytes("02"));
  }
  Rig rig;
  EXPECT_THROW(rig.session->apply(256), std::out_of_range);
  EXPECT_THROW(rig.session->apply(-1), std::out_of_range);
  rig.fido_busy = true;
  EXPECT_THROW(rig.session->apply(0), FwPushError);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(FwPushSessionControl, EnsureIdleAbortsAtMostTwice) {
  {
    Rig rig;  // a fresh target is IDLE
    rig.session->ensure_idle();
    EXPECT_EQ(rig.sent(), (std::vector<std::uint8_t>{STATUS, STATUS}));
    EXPECT_TRUE(rig.logs.empty());
  }
  {
    Rig rig;
    rig.target->preload("abc", 100);
    rig.session->ensure_idle();
    EXPECT_EQ(rig.sent_count(ABORT), 1u);
    EXPECT_EQ(rig.logs, std::vector<std::string>{"info: Device in RECEIVING, aborting to reach IDLE"});
  }
  {
    Rig rig;
    rig.device->set_before([](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == STATUS) return status_bytes(FwUpdateState::ERROR);
      return std::string(1, '\0');
    });
    try {
      rig.session->ensure_idle();
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Cannot reach IDLE state (stuck in ERROR)");
      EXPECT_EQ(e.state, FwUpdateState::ERROR);
    }
    EXPECT_EQ(rig.sent_count(ABORT), 2u);
    EXPECT_EQ(rig.logs.size(), 1u);
  }
}

TEST(FwPushSessionControl, HashProbeFollowsTheStatusLength) {
  {
    Rig rig;
    rig.session->_probe_inc_hash_support();
    EXPECT_TRUE(rig.session->inc_hash_required());
    EXPECT_EQ(rig.logs, std::vector<std::string>{"info: Device supports incremental hash verification \xE2\x80\x94 "
                                                 "mismatches will fail fast"});
  }
  {
    Rig rig({.status_hash = false});
    rig.session->_probe_inc_hash_support();
    EXPECT_FALSE(rig.session->inc_hash_required());
    EXPECT_EQ(rig.logs, std::vector<std::string>{"info: Device does not advertise incremental hash support; using "
                                                 "finalize-only verification"});
  }
  {
    Rig rig({}, /*verify=*/false);
    rig.session->_probe_inc_hash_support();
    EXPECT_FALSE(rig.session->inc_hash_required());
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_TRUE(rig.logs.empty());
  }
}

// ---------------------------------------------------------------- transfer phases

TEST(FwPushSessionTransfer, InitPayloadCarriesSizesAndAShortVersion) {
  struct Case {
    std::optional<std::string> version;
    std::string payload;
  } cases[] = {
      {std::nullopt, hex_bytes("70 11 01 00 8C 00 00 00")},
      {"1.2.3", hex_bytes("70 11 01 00 8C 00 00 00 31 2E 32 2E 33 00")},
      {"", hex_bytes("70 11 01 00 8C 00 00 00")},
      {"ABCDEFGHIJKLMNOPQRST", hex_bytes("70 11 01 00 8C 00 00 00") + "ABCDEFGHIJKLMNO" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string init;
    rig.device->set_before([&](std::uint8_t sub, std::string_view p) -> std::optional<std::string> {
      if (sub == INIT) init = p;
      return std::nullopt;
    });
    rig.session->_do_init(70000, 140, c.version);
    EXPECT_EQ(init, c.payload);
    EXPECT_TRUE(rig.session->inc_hash_active());
  }
  Rig rig;
  EXPECT_THROW(rig.session->_do_init(70000, 140, std::string("1.2.\xC3\xA9")), std::invalid_argument);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(FwPushSessionTransfer, InitRefusedByTheDevice) {
  struct Case {
    FwUpdateState state;
    const char* text;
    bool carries;
  } cases[] = {
      {FwUpdateState::ERROR, "INIT failed (device entered ERROR state)", true},
      {FwUpdateState::IDLE, "INIT not accepted (device still IDLE)", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == STATUS) return status_bytes(c.state);
      return std::string(1, '\0');
    });
    try {
      rig.session->_do_init(100, 10, std::nullopt);
      ADD_FAILURE();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.state.has_value(), c.carries);
      EXPECT_EQ(e.status.has_value(), c.carries);
    }
  }
}

TEST(FwPushSessionTransfer, EraseWaitPollsUntilReceiving) {
  {
    Rig rig({.erase_polls = 4});  // two get_status in ERASING
    rig.target->handle(INIT, hex_bytes("64 00 00 00 0A 00 00 00"));
    rig.session->_wait_for_erase();
    ASSERT_EQ(rig.progress.size(), 2u);
    for (const auto& p : rig.progress) {
      EXPECT_EQ(p.phase, "erase");
      EXPECT_EQ(p.bytes_sent + p.total_bytes + p.chunk_size, 0);
    }
    EXPECT_EQ(rig.logs.back(), "info: Erase complete");
    std::size_t half_seconds = 0;
    for (double p : rig.pauses()) half_seconds += p == 0.5;
    EXPECT_EQ(half_seconds, 2u);
  }
  {
    Rig rig({.erase_polls = 0});
    rig.target->handle(INIT, hex_bytes("64 00 00 00 0A 00 00 00"));
    rig.session->_wait_for_erase();
    EXPECT_TRUE(rig.progress.empty());
    EXPECT_EQ(rig.sent_count(STATUS), 2u);
  }
  {
    Rig rig;  // IDLE
    try {
      rig.session->_wait_for_erase();
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Unexpected state during erase: IDLE");
      EXPECT_EQ(e.state, FwUpdateState::IDLE);
    }
  }
  {
    Rig rig({.erase_polls = 1000000});
    rig.target->handle(INIT, hex_bytes("64 00 00 00 0A 00 00 00"));
    EXPECT_THROW(
        {
          try {
            rig.session->_wait_for_erase(3.0);
          } catch (const FwPushError& e) {
            EXPECT_STREQ(e.what(), "Erase did not complete in time");
            throw;
          }
        },
        FwPushError);
  }
}

// Puts the target into RECEIVING for an image of `total` bytes.
void start(Rig& rig, std::uint32_t total) {
  std::string p;
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
  p += std::string(4, '\0');
  rig.target->handle(INIT, p);
  while (rig.target->state() == FwUpdateState::ERASING) rig.target->handle(STATUS, {});
}

TEST(FwPushSessionTransfer, WriteSendsChunksAndReportsProgress) {
  Rig rig;
  const std::string img = testing::fw_image(10000);
  start(rig, 10000);
  rig.session->_do_init(10000, 0, std::nullopt);
  rig.session->_wait_for_erase();
  rig.progress.clear();
  EXPECT_EQ(rig.session->_do_write(img, 4096, 10000, 0, std::nullopt), 4096);
  using Taken = std::vector<std::pair<std::uint32_t, std::size_t>>;
  EXPECT_EQ(rig.target->taken_writes(), (Taken{{0, 4096}, {4096, 4096}, {8192, 1808}}));
  ASSERT_EQ(rig.progress.size(), 3u);
  EXPECT_EQ(rig.progress[1].bytes_sent, 8192);
  EXPECT_EQ(rig.progress[2].bytes_sent, 10000);
  EXPECT_EQ(rig.progress[2].total_bytes, 10000);
  EXPECT_EQ(rig.progress[2].phase, "write");
  EXPECT_EQ(rig.session->inc_hash_match_count(), 3);
  EXPECT_EQ(rig.target->image(), img);

  // Starting at the end sends nothing.
  const auto before = rig.sent().size();
  EXPECT_EQ(rig.session->_do_write(img, 4096, 10000, 0, std::nullopt, 10000), 4096);
  EXPECT_EQ(rig.sent().size(), before);
  EXPECT_EQ(rig.progress.size(), 3u);
}

TEST(FwPushSessionTransfer, FirstFailureOfLargeChunksRestartsWithSmallOnes) {
  Rig rig;
  const std::string img = testing::fw_image(10000);
  rig.session->_do_init(10000, 100, std::string("2.0.0"));
  rig.session->_wait_for_erase();
  bool failed = false;
  rig.device->set_before([&](std::uint8_t sub, std::string_view p) -> std::optional<std::string> {
    if (sub == WRITE && !failed && p.substr(0, 4) == hex_bytes("00 20 00 00")) {
      failed = true;
      throw std::runtime_error("device unplugged");
    }
    return std::nullopt;
  });
  EXPECT_EQ(rig.session->_do_write(img, 4096, 10000, 100, std::string("2.0.0")), 512);
  EXPECT_EQ(rig.logs.back(), "info: Erase complete");
  bool warned = false;
  for (const auto& l : rig.logs) warned |= l == "warning: 4096-byte chunks failed, reducing to 512 and restarting";
  EXPECT_TRUE(warned);
  EXPECT_EQ(rig.reconnects, std::vector<double>{20.0});
  EXPECT_EQ(rig.sent_count(ABORT), 1u);
  EXPECT_EQ(rig.sent_count(INIT), 2u);
  EXPECT_EQ(rig.target->version(), "2.0.0");
  EXPECT_EQ(rig.target->image(), img);
  const auto taken = rig.target->taken_writes();
  ASSERT_GT(taken.size(), 3u);
  EXPECT_EQ(taken[2], (std::pair<std::uint32_t, std::size_t>{0, 512}));  // the restart
}

TEST(FwPushSessionTransfer, FiveFailuresOfOneChunkEndTheWrite) {
  Rig rig;
  const std::string img = testing::fw_image(2000);
  start(rig, 2000);
  int n = 0;
  rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
    if (sub == WRITE) throw std::runtime_error("fail " + std::to_string(++n));
    return std::nullopt;
  });
  try {
    rig.session->_do_write(img, 512, 2000, 0, std::nullopt);
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "Write failed at offset 0 after 5 attempts: fail 5");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "fail 5");
    }
  }
  ASSERT_EQ(rig.logs.size(), 5u);
  EXPECT_EQ(rig.logs[0], "warning: Write retry 1/5 at offset 0: fail 1");
  EXPECT_EQ(rig.logs[4], "warning: Write retry 5/5 at offset 0: fail 5");
  EXPECT_EQ(rig.reconnects.size(), 4u);
  EXPECT_EQ(rig.pauses().front(), 2.0);
}

TEST(FwPushSessionTransfer, ReconnectFailureAndLostStateEndTheWrite) {
  {
    Rig rig;
    start(rig, 2000);
    rig.reconnect_fails = true;
    rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == WRITE) throw std::runtime_error("gone");
      return std::nullopt;
    });
    try {
      rig.session->_do_write(testing::fw_image(2000), 512, 2000, 0, std::nullopt);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Device lost at offset 0");
    }
  }
  {
    Rig rig;
    start(rig, 2000);
    rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == WRITE) throw std::runtime_error("gone");
      if (sub == STATUS) return status_bytes(FwUpdateState::IDLE);
      return std::nullopt;
    });
    try {
      rig.session->_do_write(testing::fw_image(2000), 512, 2000, 0, std::nullopt);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Device left RECEIVING state (now IDLE)");
      EXPECT_EQ(e.state, FwUpdateState::IDLE);
    }
  }
}

TEST(FwPushSessionTransfer, DigestMismatchPolicy) {
  struct Case {
    const char* name;
    bool status_hash;    // makes the mismatch fatal from the first chunk
    int good_chunks;     // matches before the corrupt one
    std::string error;   // empty: verification switches off
  } cases[] = {
      {"not advertised, first chunk", false, 0, ""},
      {"not advertised, after 7", false, 7, ""},
      {"not advertised, after 8", false, 8, "Incremental hash mismatch at offset 4096 (host="},
      {"advertised, first chunk", true, 0, "Incremental hash mismatch at offset 0 (host="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.status_hash = c.status_hash});
    const std::string img = testing::fw_image(10 * 512);
    rig.session->_probe_inc_hash_support();
    rig.logs.clear();
    rig.session->_do_init(static_cast<std::int64_t>(img.size()), 0, std::nullopt);
    rig.session->_wait_for_erase();
    int writes = 0;
    rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == WRITE && writes++ == c.good_chunks) rig.target->corrupt_digests(1);
      return std::nullopt;
    });
    if (c.error.empty()) {
      rig.session->_do_write(img, 512, static_cast<std::int64_t>(img.size()), 0, std::nullopt);
      EXPECT_FALSE(rig.session->inc_hash_active());
      EXPECT_EQ(rig.logs.back(),
                "info: Device does not support incremental hash verification, falling back to finalize-only check");
    } else {
      try {
        rig.session->_do_write(img, 512, static_cast<std::int64_t>(img.size()), 0, std::nullopt);
        FAIL();
      } catch (const FwPushError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        EXPECT_EQ(text.find("refusing to fall back") != std::string::npos, c.status_hash) << text;
      }
    }
  }
}

TEST(FwPushSessionTransfer, ShortWriteAnswersFeedTheHashWithoutComparing) {
  Rig rig({.write_digest = false});
  const std::string img = testing::fw_image(1500);
  rig.session->_do_init(1500, 0, std::nullopt);
  rig.session->_wait_for_erase();
  int writes = 0;
  // The first answer is short; the second carries the device's digest of everything so far.
  rig.device->set_before([&](std::uint8_t sub, std::string_view p) -> std::optional<std::string> {
    if (sub != WRITE) return std::nullopt;
    const auto reply = rig.target->handle(sub, p);
    if (writes++ == 0) return reply.answer;
    return reply.answer + sha256_digest(rig.target->image()).substr(0, 4) + std::string(2, '\0');
  });
  rig.session->_do_write(img, 512, 1500, 0, std::nullopt);
  // Only the two long answers were compared, and they matched the digest of everything sent.
  EXPECT_EQ(rig.session->inc_hash_match_count(), 2);
  EXPECT_TRUE(rig.session->inc_hash_active());
}

TEST(FwPushSessionTransfer, FinalizeChecksTheStatusByte) {
  struct Case {
    std::string answer;
    std::optional<FwUpdateStatus> failure;
  } cases[] = {
      {"", FwUpdateStatus::ERROR},
      {hex_bytes("04"), FwUpdateStatus::BAD_HASH},
      {hex_bytes("00 01 02"), std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    std::string digest;
    rig.device->set_before([&](std::uint8_t, std::string_view p) -> std::optional<std::string> {
      digest = p;
      return c.answer;
    });
    if (c.failure) {
      try {
        rig.session->_do_finalize("abc");
        ADD_FAILURE();
      } catch (const FwPushError& e) {
        EXPECT_EQ(std::string(e.what()), "Finalize failed: " + commands::name(*c.failure));
        EXPECT_EQ(e.status, c.failure);
      }
    } else {
      rig.session->_do_finalize("abc");
    }
    EXPECT_EQ(core::hex_encode(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  Rig rig;
  rig.device->set_before([](std::uint8_t, std::string_view) -> std::optional<std::string> { return hex_bytes("09"); });
  EXPECT_THROW(rig.session->_do_finalize("abc"), std::invalid_argument);
}

TEST(FwPushSessionTransfer, ResumeFromOffset) {
  const std::string init = testing::fw_image(100), fw = testing::fw_image(900);
  {
    Rig rig;
    try {
      rig.session->resume_from_offset(init, fw, 1000);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Resume offset 1000 >= total size 1000");
    }
    try {
      rig.session->resume_from_offset(init, fw, -1);
      FAIL();
    } catch (const FwPushError& e) {
      EXPECT_STREQ(e.what(), "Resume offset -1 is negative");
    }
    EXPECT_THROW(rig.session->resume_from_offset(init, fw, 0, {.chunk_size = 0}), std::invalid_argument);
    EXPECT_TRUE(rig.sent().empty());
  }
  {
    // From 512 with the device holding those bytes: the running hash is seeded, so digests match.
    Rig rig;
    const std::string all = init + fw;
    rig.target->preload(all.substr(0, 512), 1000);
    const FwPushStatus st = rig.session->resume_from_offset(init, fw, 512, {.chunk_size = 256});
    EXPECT_EQ(st.state, FwUpdateState::READY);
    EXPECT_EQ(rig.target->image(), all);
    EXPECT_EQ(rig.session->inc_hash_match_count(), 2);
    EXPECT_EQ(rig.sent_count(INIT), 0u);
    EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                        "info: Resuming push from offset 512 (already received 512/1000 bytes)"),
              rig.logs.end());
  }
  {
    // A failure is retried, never answered by a fall-back to smaller chunks.
    Rig rig;
    rig.target->preload("", 1000);
    bool failed = false;
    rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
      if (sub == WRITE && !failed) {
        failed = true;
        throw std::runtime_error("flaky");
      }
      return std::nullopt;
    });
    rig.session->resume_from_offset(init, fw, 0);
    EXPECT_EQ(rig.target->taken_writes(), (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 1000}}));
    EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(), "warning: Write retry 1/5 at offset 0: flaky"),
              rig.logs.end());
    EXPECT_EQ(rig.sent_count(ABORT), 0u);
  }
}

// ---------------------------------------------------------------- orchestration

TEST(FwPushSessionPush, FullTransferReachesReady) {
  Rig rig;
  const std::string init = testing::fw_image(140), fw = testing::fw_image(20000);
  const FwPushStatus st = rig.session->push(init, fw, {.version = "1.4.2"});
  EXPECT_EQ(st.state, FwUpdateState::READY);
  EXPECT_EQ(st.bytes_received, 20140u);
  EXPECT_EQ(rig.target->image(), init + fw);
  EXPECT_EQ(rig.target->init_pkt_size(), 140u);
  EXPECT_EQ(rig.target->version(), "1.4.2");
  EXPECT_EQ(rig.session->inc_hash_match_count(), 5);
  EXPECT_EQ(rig.progress.back().bytes_sent, 20140);
  rig.session->apply(1);
  EXPECT_EQ(rig.target->last_apply_mode(), 1);
}

TEST(FwPushSessionPush, RefusesChunkSizeBelowOneBeforeSending) {
  Rig rig;
  EXPECT_THROW(rig.session->push("a", "b", {.chunk_size = 0}), std::invalid_argument);
  EXPECT_THROW(rig.session->push("a", "b", {.chunk_size = -1}), std::invalid_argument);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(FwPushSessionPush, CheckResumeComparesSizesOnly) {
  struct Case {
    FwUpdateState state;
    std::uint32_t received, total;
    std::optional<std::int64_t> want;
  } cases[] = {
      {FwUpdateState::RECEIVING, 4096, 70000, 4096},
      {FwUpdateState::RECEIVING, 0, 70000, std::nullopt},
      {FwUpdateState::RECEIVING, 4096, 69999, std::nullopt},
      {FwUpdateState::READY, 4096, 70000, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.device->set_before([&](std::uint8_t, std::string_view) -> std::optional<std::string> {
      return status_bytes(c.state, c.received, c.total);
    });
    EXPECT_EQ(rig.session->_check_resume(70000), c.want);
    EXPECT_EQ(rig.logs.size(), c.want ? 1u : 0u);
    if (c.want) { EXPECT_EQ(rig.logs[0], "info: Resuming interrupted session from offset 4096/70000"); }
  }
  Rig rig;
  rig.device->set_before([](std::uint8_t, std::string_view) -> std::optional<std::string> {
    throw std::runtime_error("gone");
  });
  EXPECT_EQ(rig.session->_check_resume(70000), std::nullopt);
}

TEST(FwPushSessionPush, ResumesAnInterruptedTransferWithoutInit) {
  Rig rig;
  const std::string init = testing::fw_image(100), fw = testing::fw_image(9900);
  const std::string all = init + fw;
  rig.target->preload(all.substr(0, 4096), 10000);
  const FwPushStatus st = rig.session->push(init, fw);
  EXPECT_EQ(st.state, FwUpdateState::READY);
  EXPECT_EQ(rig.sent_count(INIT), 0u);
  EXPECT_EQ(rig.target->taken_writes().front().first, 4096u);
  // Seeded with the first 4096 bytes, so the device's digests matched.
  EXPECT_EQ(rig.session->inc_hash_match_count(), 2);
}

TEST(FwPushSessionPush, ProbeMessagesAndUnverifiedPush) {
  {
    Rig rig({.status_hash = false});
    rig.session->push("i", testing::fw_image(600));
    EXPECT_EQ(rig.logs.front(),
              "info: Device does not advertise incremental hash support; using finalize-only verification");
  }
  {
    Rig rig({}, /*verify=*/false);
    rig.session->push("i", testing::fw_image(600));
    for (const auto& l : rig.logs) EXPECT_EQ(l.find("incremental hash"), std::string::npos) << l;
    // _check_resume's get_status is the first exchange: no probe before it.
    EXPECT_EQ(rig.sent().size() >= 3 ? rig.sent()[2] : 0, INIT);
  }
}

TEST(FwPushSessionPush, StateAfterFinalizeMustBeReady) {
  Rig rig;
  bool finalized = false;
  rig.device->set_before([&](std::uint8_t sub, std::string_view) -> std::optional<std::string> {
    if (sub == FINALIZE) finalized = true;
    if (sub == STATUS && finalized) return status_bytes(FwUpdateState::FINALIZING);
    return std::nullopt;
  });
  try {
    rig.session->push("i", testing::fw_image(600));
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "Expected READY after finalize, got FINALIZING");
    EXPECT_EQ(e.state, FwUpdateState::FINALIZING);
    EXPECT_FALSE(e.status);
  }
}

TEST(FwPushSessionPush, GateIsConsultedBeforeInitAndFinalize) {
  Rig rig;
  rig.fido_busy = true;
  try {
    rig.session->push("i", testing::fw_image(600));
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("FIDO op still in progress at INIT boundary after 5.0s", 0), 0u);
  }
  EXPECT_EQ(rig.sent_count(INIT), 0u);
}

TEST(FwPushSessionPush, ValidateResume) {
  Rig rig;
  const std::string all = testing::fw_image(10000);
  EXPECT_TRUE(rig.session->validate_resume(all, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 0, 10000, {}}));
  EXPECT_TRUE(rig.logs.empty());
  EXPECT_TRUE(rig.session->validate_resume(
      all, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 10000, sha256_digest(all.substr(0, 4096))}));
  EXPECT_EQ(rig.logs.back(), "info: Resume validated: hash matches at offset 4096");
  EXPECT_FALSE(rig.session->validate_resume(all, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 10000, {}}));
  EXPECT_EQ(rig.logs.back(), "info: Device hash not available; cannot validate resume. Restarting from INIT.");
  EXPECT_FALSE(
      rig.session->validate_resume(all, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 10001, 10000, std::string(32, 'x')}));
  EXPECT_EQ(rig.logs.back(), "error: Device claims 10001 bytes received but firmware is only 10000 bytes. Aborting.");
  EXPECT_FALSE(rig.session->validate_resume(
      all, {FwUpdateStatus::OK, FwUpdateState::RECEIVING, 4096, 10000, std::string(32, '\0')}));
  EXPECT_EQ(rig.logs.back(), "warning: Hash mismatch at offset 4096: expected " +
                                 core::hex_encode(sha256_digest(all.substr(0, 4096))) + ", device has " +
                                 std::string(64, '0') + ". Restarting from INIT.");
}

TEST(FwPushSessionHash, RunningDigestReadsWithoutEnding) {
  RunningSha256 h;
  h.update("a");
  const std::string d1 = h.digest();
  h.update("bc");
  EXPECT_EQ(h.digest(), sha256_digest("abc"));
  EXPECT_EQ(d1, sha256_digest("a"));
  RunningSha256 copy(h);
  copy.update("d");
  EXPECT_EQ(h.digest(), sha256_digest("abc"));
  EXPECT_EQ(copy.digest(), sha256_digest("abcd"));
}

}  // namespace
}  // namespace talvenor::devices
