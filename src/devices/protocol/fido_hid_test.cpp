/*
 * Tests the CTAP HID transport from the bottom up: the report descriptor scan, the file
 * connection, the exchange of one request, the device with its handshake and lock, and the
 * listing; last, python-fido2 must frame the same packets. Exchange tests run on a queue of
 * prepared packets, so answers are queued before the request is sent. Device and listing tests use
 * a virtual bus with a scripted key that answers once asked, because a device flushes pending
 * input before it sends. The recorded writes and requests show what the transport sent.
 */
#include "devices/protocol/fido_hid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/heap_block.h"

namespace talvenor::devices::fido_hid {
namespace {

using platform::hid::VirtualHidBus;
using testing::CtaphidAction;
using testing::CtaphidAuthenticator;
using testing::CtaphidRequest;
using testing::ctaphid_frames;
using testing::ctaphid_status_packet;

std::string unhex(std::string_view h) { return *core::hex_decode(h); }

// Byte i is (i * 7 + 3) mod 256, so the pattern starts 03 0a 11 and repeats after 256 bytes. A
// packet lost, swapped or shifted by its 57 or 59 bytes therefore shows up in a comparison. The
// python-fido2 driver below builds its payloads by the same formula; change both together.
std::string payload_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

// A connection whose input is a queue: reads past its end time out.
class QueueConnection : public CtapHidConnection {
 public:
  std::deque<std::string> input;
  std::vector<std::string> written;
  std::function<void(const std::string&)> on_write;
  bool closed = false;

  // A requested stop wins over queued input, and an empty queue times out at once whatever the
  // deadline, so a test that runs out of packets fails fast instead of hanging.
  std::string read_packet(const platform::hid::Deadline&, std::stop_token stop) override {
    if (stop.stop_requested()) throw platform::OsError(ECANCELED, "read cancelled");
    if (input.empty()) throw platform::TimeoutError("read timed out");
    std::string p = std::move(input.front());
    input.pop_front();
    return p;
  }
  void write_packet(std::string_view data, const platform::hid::Deadline&, std::stop_token) override {
    written.emplace_back(data);
    if (on_write) on_write(written.back());
  }
  void close() override { closed = true; }
  void queue(const std::vector<std::string>& packets) { input.insert(input.end(), packets.begin(), packets.end()); }
};

constexpr std::uint32_t CH = 0x01020304;

// Runs one exchange with 64-byte reports and no flush before it: the first read takes the head of
// the queue. Unless a test names the broadcast channel, the exchange runs on an allocated one,
// where the nonce of an INIT is not checked.
std::string run_exchange(QueueConnection& c, std::uint8_t cmd, std::string_view data,
                         const CancelEvent* event = nullptr, const OnKeepalive* ka = nullptr,
                         std::uint32_t channel = CH) {
  Exchange ex{c, 64, channel, cmd, data, event, ka};
  return ex.run();
}

// ---------------------------------------------------------------- descriptor scan

TEST(FidoHidDescriptor, ScannerFindsUsageAndFirstReportSizes) {
  // In order: usage page F1D0, usage 1, a collection, then an Input and an Output item, each after
  // Report Size 8 and Report Count 64, that is 64 * 8 / 8 = 64 bytes. The cases below cut this
  // string by hex digits, two per byte.
  const std::string fido = "06D0F10901A1010920150026FF007508954081020921150026FF00750895409102C0";
  // For refused descriptors the two sizes are not compared. Sizes are whole bytes, rounded down: 3
  // * 4 = 12 bits give 1. In the page 0 case out stays empty although the string holds an Output
  // item.
  const struct {
    std::string hex;
    std::optional<std::uint64_t> in, out;
    bool refused;
  } cases[] = {
      {fido, 64, 64, false},
      {"06DCF1" + fido.substr(6), {}, {}, true},            // maker page
      {fido.substr(0, 38), {}, {}, true},                  // ends before the Output item
      {"", {}, {}, true},
      {"0500" + fido, 64, std::nullopt, false},              // page 0 replaced, counts twice
      // Count 3 x size 4 = 12 bits: one byte; a second Count before Input is ignored.
      {"06D0F10901A1019503950775048102", 1, std::nullopt, true},
      {"06D0F10901A10195037504950781029508750891029101", 1, 8, false},
      // A 4-byte Logical Maximum: its data bytes are skipped, not read as prefixes.
      {"06D0F12705010902090195407508810295407508910200", 64, 64, false},
      // Count x size beyond 32 bits.
      {"06D0F10901A10197FFFFFFFF77FFFFFFFF8102954075089102", 0xFFFFFFFE00000001ULL / 8, 64, false},
      // A cut-off last item reads its missing bytes as zero and ends the scan.
      {"06D0F109019508750891029504750882", 4, 8, false},
  };
  for (const auto& c : cases) {
    if (c.refused) {
      try {
        const auto r = parse_report_descriptor(unhex(c.hex));
        ADD_FAILURE() << c.hex << " accepted: " << r.max_input_size.value_or(999);
      } catch (const HidRefusal& e) {
        EXPECT_STREQ(e.what(), "Not a FIDO device") << c.hex;
      }
    } else {
      const auto r = parse_report_descriptor(unhex(c.hex));
      EXPECT_EQ(r.max_input_size, c.in) << c.hex;
      EXPECT_EQ(r.max_output_size, c.out) << c.hex;
    }
  }
}

// If the second Input used up the pending factors, the Output item would have none to take, and
// its size of 2 * 8 / 8 = 2 bytes would be missing.
TEST(FidoHidDescriptor, SecondInputItemLeavesSizeAndPendingFactors) {
  // Input of 8 bytes, then count 2 / size 8 pending, a second Input (ignored,
  // factors kept), then the Output item takes those 2 bytes.
  const auto r = parse_report_descriptor(unhex("06D0F1090195087508810295027508810291020000"));
  EXPECT_EQ(r.max_input_size, 8u);
  EXPECT_EQ(r.max_output_size, 2u);
}

TEST(FidoHidDescriptor, DescriptorsCompareFieldByField) {
  const HidDescriptor a{"/dev/hidraw1", 1, 2, 64, 64, "Key", "S1"};
  HidDescriptor b = a;
  EXPECT_EQ(a, b);
  b.serial_number.reset();
  EXPECT_NE(a, b);
  // The set relies on an ordering that agrees with equality: the second a is dropped, while b,
  // which differs just by its missing serial number, stays.
  std::set<HidDescriptor> keys{a, b, a};
  EXPECT_EQ(keys.size(), 2u);
}

struct Bus {
  VirtualHidBus bus;
  std::shared_ptr<platform::hid::VirtualHidDevice> plug(std::uint16_t page, std::uint16_t usage, const char* product,
                                                        std::uint16_t vid = 0x1915, std::uint16_t pid = 0x520B) {
    platform::hid::HidNodeRecord r;
    r.vid = vid;
    r.pid = pid;
    r.product_name = std::string(product);
    r.serial_number = std::string("SN-") + product;
    return bus.plug(r, platform::hid::make_report_descriptor(page, usage, 64, 64));
  }
};

// ---------------------------------------------------------------- report connection

class ShortConnection : public platform::hid::ReportConnection {
 public:
  // The expected count includes the report id byte, so a 64-byte packet expects 65 and this
  // reports 64 as written.
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline, std::stop_token) override {
    throw platform::hid::ShortTransferError(true, data.size() + 1, data.size());
  }
  std::vector<std::uint8_t> read_report(platform::hid::Deadline, std::stop_token) override {
    throw platform::hid::ShortTransferError(false, 64, 63);
  }
  void close() override {}
};

// Both short transfers come out as errors with the transport's own texts. The write error has
// error number 0, since a short count is no system error, and just its text gives the two counts.
TEST(FidoHidConnection, ShortTransfersFailWithTheTransportTexts) {
  FileCtapHidConnection c(std::make_unique<ShortConnection>(), HidDescriptor{"p", 0, 0, 64, 64, {}, {}});
  try {
    c.write_packet(std::string(64, 'x'));
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_STREQ(e.what(), "Failed to write complete packet.  Expected 65, but got 64");
    EXPECT_EQ(e.error_number(), 0);
  }
  try {
    c.read_packet();
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_STREQ(e.what(), "Failed to read full length report from device.");
  }
}

TEST(FidoHidConnection, ReadsExactlyOneReportAndWritesItsIdByte) {
  Bus b;
  auto node = b.plug(FIDO_USAGE_PAGE, FIDO_USAGE, "plain");
  const auto d = get_descriptor(b.bus, node->path());
  auto c = open_connection(b.bus, d);
  // A channel id starting with 0x00 keeps its leading byte.
  const std::string packet = unhex("00000001" "81") + std::string(59, '\0');
  c->write_packet(packet);
  ASSERT_EQ(node->write_log().size(), 1u);
  // All 64 bytes must arrive. A leading 0x00 taken for the report id would leave the log one byte
  // short.
  EXPECT_EQ(node->write_log()[0], std::vector<std::uint8_t>(packet.begin(), packet.end()));
  const std::string full(64, '\x11'), short_one(63, '\x11');
  node->push_input({reinterpret_cast<const std::uint8_t*>(full.data()), full.size()});
  EXPECT_EQ(c->read_packet(), full);
  node->push_input({reinterpret_cast<const std::uint8_t*>(short_one.data()), short_one.size()});
  EXPECT_THROW(c->read_packet(), platform::OsError);
  c->close();
  c->close();
}

// ---------------------------------------------------------------- framing

TEST(FidoHidExchange, FramesRequestsIntoPaddedPackets) {
  // A first packet has 7 bytes of header (channel, command, length) and room for 57 of payload;
  // later ones have 5 (channel, sequence number) and room for 59. So 200 bytes go out as 57 + 59 +
  // 59 + 25.
  const struct {
    std::size_t size;
    std::vector<std::size_t> per_packet;  // payload bytes per packet
  } cases[] = {
      {0, {0}}, {57, {57}}, {58, {57, 1}}, {117, {57, 59, 1}}, {200, {57, 59, 59, 25}},
  };
  for (const auto& c : cases) {
    QueueConnection conn;
    conn.queue(ctaphid_frames(CH, CTAPHID::PING, "ok"));
    const std::string data = payload_of(c.size);
    EXPECT_EQ(run_exchange(conn, CTAPHID::PING, data), "ok");
    ASSERT_EQ(conn.written.size(), c.per_packet.size()) << c.size;
    std::string gathered;
    for (std::size_t i = 0; i < conn.written.size(); ++i) {
      const std::string& p = conn.written[i];
      ASSERT_EQ(p.size(), 64u);
      EXPECT_EQ(p.substr(0, 4), unhex("01020304"));
      const std::size_t head = i == 0 ? 7 : 5;
      if (i == 0) {
        // The high bit marks a first packet: PING is 0x01 and goes out as 0x81. The length follows
        // with its high byte first, so 200 is 00 c8.
        EXPECT_EQ(static_cast<std::uint8_t>(p[4]), 0x81);
        EXPECT_EQ((static_cast<std::uint8_t>(p[5]) << 8) | static_cast<std::uint8_t>(p[6]), static_cast<int>(c.size));
      } else {
        EXPECT_EQ(static_cast<std::uint8_t>(p[4]), i - 1);
      }
      gathered += p.substr(head, c.per_packet[i]);
      EXPECT_EQ(p.substr(head + c.per_packet[i]), std::string(64 - head - c.per_packet[i], '\0'));
    }
    EXPECT_EQ(gathered, data);
  }
}

TEST(FidoHidExchange, LongMessagesWrapTheSentSequenceButNotTheReceivedOne) {
  QueueConnection conn;
  // 7609 bytes: 57 + 128 * 59, continuation packets 0..127.
  const std::string big = payload_of(7609);
  conn.queue(ctaphid_frames(CH, CTAPHID::CBOR, big));
  EXPECT_EQ(run_exchange(conn, CTAPHID::CBOR, payload_of(7610)), big);
  // The request is one byte longer than the answer: 57 + 128 * 59 + 1 = 7610 takes a first packet
  // and 129 continuations.
  ASSERT_EQ(conn.written.size(), 1u + 129u);
  EXPECT_EQ(static_cast<std::uint8_t>(conn.written.back()[4]), 0);  // the 129th wraps to 0
  EXPECT_EQ(static_cast<std::uint8_t>(conn.written[128][4]), 127);

  // 7610 bytes of answer need sequence number 128, which arrives as 0.
  QueueConnection conn2;
  conn2.queue(ctaphid_frames(CH, CTAPHID::CBOR, payload_of(7610)));
  try {
    run_exchange(conn2, CTAPHID::CBOR, "x");
    FAIL();
  } catch (const CtapHidProtocolError& e) {
    EXPECT_STREQ(e.what(), "Wrong sequence number");
  }

  QueueConnection conn3;
  // 65536 does not fit the two-byte length field. The refusal must come before anything is
  // written, or the device would be left with the start of a message that never ends.
  EXPECT_THROW(run_exchange(conn3, CTAPHID::CBOR, payload_of(65536)), std::out_of_range);
  EXPECT_TRUE(conn3.written.empty());
}

TEST(FidoHidExchange, AnswersAreCutToTheirLength) {
  QueueConnection conn;
  conn.queue(ctaphid_frames(CH, CTAPHID::WINK, ""));
  EXPECT_EQ(run_exchange(conn, CTAPHID::WINK, ""), "");
  // 100 bytes are 57 + 43, so the second packet ends in 16 bytes of padding that must not reach
  // the caller. The empty queue afterwards shows that both packets were taken.
  conn.queue(ctaphid_frames(CH, CTAPHID::PING, payload_of(100)));
  EXPECT_EQ(run_exchange(conn, CTAPHID::PING, ""), payload_of(100));
  EXPECT_TRUE(conn.input.empty());
}

TEST(FidoHidExchange, SkipsAtMost64ForeignPacketsAndKeepalivesRestartTheCount) {
  const std::string other = ctaphid_frames(0x0BADBAD0, CTAPHID::PING, "x")[0];
  const std::string ka = ctaphid_status_packet(CH, CTAPHID::KEEPALIVE, 1);
  // The limit is on packets since the last reset: 60 + 60 passes though it is 120 in all, because
  // the keepalive between them restarts the count. With 65 before the keepalive, the exchange ends
  // before reading it.
  const struct {
    int before_ka, after_ka;
    bool answered;
  } cases[] = {{64, 0, true}, {65, 0, false}, {60, 60, true}, {0, 65, false}};
  for (const auto& c : cases) {
    QueueConnection conn;
    conn.queue(std::vector<std::string>(c.before_ka, other));
    conn.queue({ka});
    conn.queue(std::vector<std::string>(c.after_ka, other));
    conn.queue(ctaphid_frames(CH, CTAPHID::PING, "ok"));
    if (c.answered) {
      EXPECT_EQ(run_exchange(conn, CTAPHID::PING, ""), "ok");
    } else {
      try {
        run_exchange(conn, CTAPHID::PING, "");
        ADD_FAILURE() << c.before_ka << "/" << c.after_ka;
      } catch (const CtapHidNoAnswerError& e) {
        EXPECT_STREQ(e.what(), "no answer on channel 01020304 among 65 packets for other channels");
      }
    }
  }
  // Continuation packets of the answer do not restart it: 40 before, 25 inside.
  QueueConnection conn;
  const auto frames = ctaphid_frames(CH, CTAPHID::PING, payload_of(100));
  // 40 + 25 = 65 would exceed the limit if the first packet of the answer did not reset the count.
  conn.queue(std::vector<std::string>(40, other));
  conn.queue({frames[0]});
  conn.queue(std::vector<std::string>(25, other));
  conn.queue({frames[1]});
  EXPECT_EQ(run_exchange(conn, CTAPHID::PING, ""), payload_of(100));  // reset by the answer's first
}

TEST(FidoHidExchange, BroadcastInitSkipsOtherClientsAnswers) {
  const std::string nonce = unhex("0102030405060708");
  // After the 8-byte nonce comes channel 9 here and channel 7 in ours, then the same version and
  // capability bytes. Taking the wrong answer would put the client on a channel that was given to
  // another.
  const std::string theirs = unhex("1111111111111111") + unhex("000000090201020305");
  const std::string ours = nonce + unhex("000000070201020305");
  QueueConnection conn;
  // Other clients' answers also arrive on the broadcast channel, so the echoed nonce tells whose
  // answer it is. This one has to be skipped, not reported as an error.
  conn.queue(ctaphid_frames(BROADCAST_CHANNEL, CTAPHID::INIT, theirs));
  conn.queue(ctaphid_frames(BROADCAST_CHANNEL, CTAPHID::INIT, ours));
  EXPECT_EQ(run_exchange(conn, CTAPHID::INIT, nonce, nullptr, nullptr, BROADCAST_CHANNEL), ours);

  // 65 other answers: no answer.
  QueueConnection many;
  for (int i = 0; i < 65; ++i) many.queue(ctaphid_frames(BROADCAST_CHANNEL, CTAPHID::INIT, theirs));
  try {
    run_exchange(many, CTAPHID::INIT, nonce, nullptr, nullptr, BROADCAST_CHANNEL);
    FAIL();
  } catch (const CtapHidNoAnswerError& e) {
    EXPECT_STREQ(e.what(), "INIT not answered among 65 other answers");
  }
  // On an allocated channel the nonce is not looked at.
  QueueConnection own;
  own.queue(ctaphid_frames(CH, CTAPHID::INIT, theirs));
  EXPECT_EQ(run_exchange(own, CTAPHID::INIT, nonce), theirs);
}

TEST(FidoHidExchange, KeepalivesReachTheCallbackOncePerChange) {
  QueueConnection conn;
  // A status is compared with the one just before it, not with all seen so far: 1 1 2 2 1 3 gives
  // 1 2 1 3, with the second 1 reported again.
  for (int s : {1, 1, 2, 2, 1, 3}) conn.queue({ctaphid_status_packet(CH, CTAPHID::KEEPALIVE, static_cast<std::uint8_t>(s))});
  conn.queue(ctaphid_frames(CH, CTAPHID::CBOR, "done"));
  std::vector<int> seen;
  OnKeepalive ka = [&](std::uint8_t s) { seen.push_back(s); };
  EXPECT_EQ(run_exchange(conn, CTAPHID::CBOR, "", nullptr, &ka), "done");
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1, 3}));
  EXPECT_EQ(keepalive_status(2), KeepaliveStatus::UPNEEDED);
  // The callback gets the raw byte, so it must cope with a status such as 3 that has no named
  // value.
  EXPECT_EQ(keepalive_status(3), std::nullopt);

  QueueConnection failing;
  failing.queue({ctaphid_status_packet(CH, CTAPHID::KEEPALIVE, 2)});
  OnKeepalive boom = [](std::uint8_t) { throw std::runtime_error("callback failed"); };
  EXPECT_THROW(run_exchange(failing, CTAPHID::CBOR, "", nullptr, &boom), std::runtime_error);
}

// Before the answer begins, an error packet yields its own code and an unexpected command yields
// 0x01. Once the answer has begun, just the next sequence number is accepted: a keepalive, an
// error or a repeated first packet counts as a wrong sequence.
TEST(FidoHidExchange, RefusesErrorsUnexpectedCommandsAndBrokenSequences) {
  const auto answer = ctaphid_frames(CH, CTAPHID::PING, payload_of(100));
  const struct {
    std::vector<std::string> packets;
    int ctap_code;  // -1: "Wrong sequence number"
  } cases[] = {
      {{ctaphid_status_packet(CH, CTAPHID::ERROR, 0x06)}, 0x06},
      {ctaphid_frames(CH, CTAPHID::WINK, ""), 0x01},
      {{answer[0], ctaphid_status_packet(CH, CTAPHID::KEEPALIVE, 1)}, -1},
      {{answer[0], ctaphid_status_packet(CH, CTAPHID::ERROR, 0x7F)}, -1},
      {{answer[0], answer[0]}, -1},
  };
  for (const auto& c : cases) {
    QueueConnection conn;
    conn.queue(c.packets);
    try {
      run_exchange(conn, CTAPHID::PING, "");
      ADD_FAILURE();
    } catch (const CtapError& e) {
      EXPECT_EQ(e.code(), c.ctap_code);
    } catch (const CtapHidProtocolError& e) {
      EXPECT_EQ(c.ctap_code, -1);
      EXPECT_STREQ(e.what(), "Wrong sequence number");
    }
  }
}

TEST(FidoHidExchange, SetEventSendsCancelBeforeEveryRead) {
  QueueConnection conn;
  // Two packets make two reads, and a cancel goes out before each. The second packet carries error
  // 0x2D, with which the exchange ends.
  conn.queue({ctaphid_status_packet(CH, CTAPHID::KEEPALIVE, 1), ctaphid_status_packet(CH, CTAPHID::ERROR, 0x2D)});
  CancelEvent event;
  event.set();
  try {
    run_exchange(conn, CTAPHID::CBOR, payload_of(100), &event);
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x2D);
  }
  ASSERT_EQ(conn.written.size(), 2u + 2u);  // the request in full, then a cancel per read
  // CANCEL is 0x11, sent as 0x91 with a length of 0. It goes out on the exchange's own channel and
  // is padded with zeros to 5 + 59 = 64 bytes.
  const std::string cancel = unhex("0102030491") + std::string(59, '\0');
  EXPECT_EQ(conn.written[2], cancel);
  EXPECT_EQ(conn.written[3], cancel);
}

// ---------------------------------------------------------------- device

DeviceOptions fixed_nonces(std::vector<std::string> nonces, std::chrono::milliseconds read_timeout = std::chrono::seconds(5)) {
  // Shared because copying the options copies the function too, and all copies must draw from one
  // queue. The list needs a nonce for each handshake attempt, as front() on an empty queue is
  // undefined, and none may be longer than the 8 bytes of a Nonce.
  auto shared = std::make_shared<std::deque<std::string>>(nonces.begin(), nonces.end());
  DeviceOptions o;
  o.nonce = [shared] {
    Nonce n{};
    const std::string s = shared->front();
    shared->pop_front();
    std::copy(s.begin(), s.end(), n.begin());
    return n;
  };
  o.read_timeout = read_timeout;
  return o;
}

TEST(FidoHidDevice, HandshakeTakesTheInitAnswer) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  // With true as the second argument the script also receives the INIT; without it the key answers
  // the handshake itself.
  key.set_script(
      [&](const CtaphidRequest& r) {
        std::vector<CtaphidAction> out;
        if (r.cmd == CTAPHID::INIT) {
          // After the nonce come channel 00000005, protocol version 02, device version 01 04 07
          // and capabilities 05. The trailing text shows that bytes beyond these 8 + 9 = 17 are
          // ignored.
          out.push_back(CtaphidAction::answer(r.payload + unhex("00000005" "02" "010407" "05") + "extra"));
        }
        return out;
      },
      true);
  auto dev = open_device(bus, key.path());
  EXPECT_EQ(dev->channel_id(), 5u);
  EXPECT_EQ(dev->version(), 2);
  EXPECT_EQ(dev->device_version(), (std::array<std::uint8_t, 3>{1, 4, 7}));
  EXPECT_EQ(dev->capabilities(), 5);
  // 5 is 0x01 for WINK plus 0x04 for CBOR; the bits 0x02 for LOCK and 0x08 for NMSG are clear.
  EXPECT_TRUE(CAPABILITY::CBOR.supported(dev->capabilities()));
  EXPECT_TRUE(CAPABILITY::WINK.supported(dev->capabilities()));
  EXPECT_FALSE(CAPABILITY::LOCK.supported(dev->capabilities()));
  EXPECT_FALSE(CAPABILITY::NMSG.supported(dev->capabilities()));
  EXPECT_EQ(dev->to_string(), "CtapHidDevice(" + key.path() + ")");
  EXPECT_EQ(b2a_hex(unhex("01ab")), "01ab");
  ASSERT_EQ(key.requests().size(), 1u);
  EXPECT_EQ(key.requests()[0].channel, BROADCAST_CHANNEL);
  EXPECT_EQ(key.requests()[0].payload.size(), 8u);
}

TEST(FidoHidDevice, HandshakeFailuresAndRetries) {
  const std::string other = ctaphid_frames(0x0BADBAD0, CTAPHID::PING, "x")[0];
  // The 9 bytes that follow the nonce: channel 5, protocol version 2, device version 01 04 07 and
  // capabilities 0d. The last case sends just the first 8 of them.
  const std::string tail = unhex("00000005020104070d");
  // Just the lack of an answer leads to another attempt, up to three in all. An error reply or a
  // malformed answer ends the handshake at the first INIT, because asking again is meant for lost
  // or crowded-out answers, not for refusals.
  const struct {
    const char* name;
    // Answer to INIT number i (0-based); empty: 65 foreign packets.
    std::function<std::vector<CtaphidAction>(int, const std::string&)> answer;
    int inits;
    const char* error;  // nullptr: success
  } cases[] = {
      {"second attempt answers",
       [&](int i, const std::string& n) {
         return i == 0 ? std::vector<CtaphidAction>(65, CtaphidAction::packet(other))
                       : std::vector<CtaphidAction>{CtaphidAction::answer(n + tail)};
       },
       2, nullptr},
      {"three silent attempts",
       [&](int, const std::string&) { return std::vector<CtaphidAction>(65, CtaphidAction::packet(other)); }, 3,
       "no answer on channel ffffffff among 65 packets for other channels"},
      {"error reply", [&](int, const std::string&) { return std::vector<CtaphidAction>{CtaphidAction::answer(unhex("06"), 0x3F)}; }, 1,
       "CTAP error: 0x06 - CHANNEL_BUSY"},
      // Length 4, though the packet carries the whole nonce: the nonce filter passes it.
      {"short answer",
       [&](int, const std::string& n) {
         // Command byte 0x86 is INIT with the high bit set, and 0004 is the length. Cut to 4
         // bytes, the answer cannot hold the 8-byte nonce, so the check after the filter refuses
         // it.
         std::string p = unhex("ffffffff860004") + n;
         p.resize(64, '\0');
         return std::vector<CtaphidAction>{CtaphidAction::packet(p)};
       },
       1, "Wrong nonce"},

      {"16 bytes", [&](int, const std::string& n) { return std::vector<CtaphidAction>{CtaphidAction::answer(n + tail.substr(0, 8))}; }, 1,
       "unpack requires a buffer of 9 bytes, got 8"},
  };
  for (const auto& c : cases) {
    VirtualHidBus bus;
    CtaphidAuthenticator key(bus);
    int inits = 0;
    key.set_script(
        [&](const CtaphidRequest& r) {
          return r.cmd == CTAPHID::INIT ? c.answer(inits++, r.payload) : std::vector<CtaphidAction>{};
        },
        true);
    const auto d = get_descriptor(bus, key.path());
    try {
      // Four nonces for at most three attempts: a fourth INIT would then show up as a wrong count
      // below rather than run into an empty queue.
      CtapHidDevice dev(d, open_connection(bus, d),
                        fixed_nonces({"nonce--1", "nonce--2", "nonce--3", "nonce--4"}));
      EXPECT_EQ(c.error, nullptr) << c.name;
      EXPECT_EQ(dev.channel_id(), 5u);
      EXPECT_EQ(key.requests().back().payload, "nonce--2");
    } catch (const std::exception& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.name;
      // A failed construction closes the connection it was given.
      EXPECT_EQ(key.device()->open_connections(), 0u) << c.name;
    }
    EXPECT_EQ(inits, c.inits) << c.name;
  }
}

// Unlike the diagnostics transport, this one exempts both maker names. The key behind the path
// would answer an INIT, so its empty write log shows that nothing was sent.
TEST(FidoHidDevice, MakerInterfacesGetNoHandshake) {
  for (const char* name : {"Talvenor Debug HID Device", "Talvenor Badge Debug HID"}) {
    VirtualHidBus bus;
    CtaphidAuthenticator key(bus);
    const HidDescriptor d{key.path(), 0x1915, 0x520B, 64, 64, std::string(name), {}};
    CtapHidDevice dev(d, open_connection(bus, d));
    EXPECT_TRUE(key.device()->write_log().empty());
    EXPECT_EQ(dev.channel_id(), BROADCAST_CHANNEL);
    // Without a handshake the device version reads as zeros, while version and capabilities throw.
    // Callers must not take the zeros for something the device reported.
    EXPECT_EQ(dev.device_version(), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_THROW(dev.version(), std::logic_error);
    EXPECT_THROW(dev.capabilities(), std::logic_error);
    EXPECT_THROW(Ctap2{dev}, std::invalid_argument);
  }
  // The comparison is exact: another letter case or a trailing space makes the name an ordinary
  // one, and the device gets its INIT.
  for (const char* near : {"talvenor debug hid device", "Talvenor Debug HID Device "}) {
    VirtualHidBus bus;
    CtaphidAuthenticator key(bus);
    const HidDescriptor d{key.path(), 1, 2, 64, 64, std::string(near), {}};
    CtapHidDevice dev(d, open_connection(bus, d));
    EXPECT_EQ(key.requests().size(), 1u) << near;
  }
}

// A simulated key lives as long as the host that runs it: what it keeps of the
// requests it heard stays the newest few, and its memory stops growing with them.
TEST(FidoHidDevice, AKeyAskedForAsLongAsARunKeepsOnlyItsNewestRequests) {
  VirtualHidBus bus;
  bus.keep_write_logs(false);  // as the simulated machine's bus
  CtaphidAuthenticator key(bus);
  auto dev = open_device(bus, key.path());
  const auto ask = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(dev->ping("ping " + std::to_string(i)), "ping " + std::to_string(i));
  };
  // Fills the kept history before the baseline is taken, so that its growth to full size is not
  // counted.
  ask(300);
  const std::size_t settled = talvenor::testing::heap_in_use();
  ask(2000);
  // 16 KiB over 2000 requests is about 8 bytes each, less than one kept request needs. Keeping
  // them all would fail here, while small changes in the heap pass.
  EXPECT_LT(talvenor::testing::heap_in_use(), settled + 16 * 1024);
  const std::vector<CtaphidRequest> kept = key.requests();
  ASSERT_EQ(kept.size(), testing::KeptHistory<CtaphidRequest>::CAPACITY);
  EXPECT_EQ(kept.back().payload, "ping 1999");
  // The second run numbers its pings from 0 again, so with 2000 sent, the oldest one kept has the
  // number 2000 minus the count kept.
  EXPECT_EQ(kept.front().payload, "ping " + std::to_string(2000 - kept.size()));
}

TEST(FidoHidDevice, CommandsCloseAndLock) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  auto dev = open_device(bus, key.path());
  EXPECT_EQ(dev->ping(), "Hello FIDO");
  dev->wink();
  dev->lock(0);
  // Cleared so that the empty log proves a refusal before any write: 256 and -1 do not fit the
  // single payload byte. The same empty log is checked again after the ping on the closed device.
  key.device()->clear_write_log();
  EXPECT_THROW(dev->lock(256), std::out_of_range);
  EXPECT_THROW(dev->lock(-1), std::out_of_range);
  EXPECT_TRUE(key.device()->write_log().empty());
  ASSERT_EQ(key.requests().back().cmd, CTAPHID::LOCK);
  EXPECT_EQ(key.requests().back().payload, std::string(1, '\0'));
  dev->close();
  dev->close();
  EXPECT_THROW(dev->ping(), platform::OsError);
  EXPECT_TRUE(key.device()->write_log().empty());
  EXPECT_EQ(key.device()->open_connections(), 0u);
}

TEST(FidoHidDevice, StaleAnswersOfAFailedExchangeNeverAnswerTheNext) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  int n = 0;
  key.set_script([&](const CtaphidRequest& r) {
    std::vector<CtaphidAction> out;
    // n is already 1 when the next line reads it, so the first CBOR request gets a keepalive and
    // then the stale answer, and later requests get the fresh one.
    if (n++ == 0) out.push_back(CtaphidAction::packet(ctaphid_status_packet(r.channel, CTAPHID::KEEPALIVE, 2)));
    out.push_back(CtaphidAction::answer(std::string(1, '\0') + (n == 1 ? "stale" : "fresh")));
    return out;
  });
  auto dev = open_device(bus, key.path());
  OnKeepalive give_up = [](std::uint8_t) { throw std::runtime_error("user gave up"); };
  // The callback throws at the keepalive and so leaves the stale answer unread. That answer has
  // the right channel and command; without a flush the next call would take it as its own.
  EXPECT_THROW(dev->call(CTAPHID::CBOR, "a", nullptr, give_up), std::runtime_error);
  EXPECT_EQ(dev->call(CTAPHID::CBOR, "b"), std::string(1, '\0') + "fresh");
}

// Reports queued before a request answer nothing of it: stale answers and reports of
// the wrong length are flushed, whether pushed unasked or left by a failed exchange.
TEST(FidoHidDevice, MalformedAndStaleReportsQueuedBeforeARequestAreFlushed) {
  const struct {
    const char* name;
    std::vector<std::string> queued;  // pushed unasked before the call
    bool after_failed_exchange;       // queued by a failed exchange instead
  } cases[] = {
      {"short report", {std::string(10, '\x01')}, false},
      {"long report", {std::string(65, '\x01')}, false},
      {"malformed among stale answers",
       {ctaphid_frames(0x00A1B2C1, CTAPHID::CBOR, "stale")[0], std::string(7, '\x02'),
        ctaphid_status_packet(0x00A1B2C1, CTAPHID::KEEPALIVE, 1)},
       false},
      {"malformed left by a failed exchange", {std::string(3, '\x03'), std::string(100, '\x04')}, true},
  };
  for (const auto& c : cases) {
    VirtualHidBus bus;
    CtaphidAuthenticator key(bus);
    int n = 0;
    key.set_script([&](const CtaphidRequest& r) {
      std::vector<CtaphidAction> out;
      // The first call stops at this keepalive, whose callback throws. The malformed packets and
      // the stale answer behind it stay queued for the next call to flush.
      if (n++ == 0 && c.after_failed_exchange) {
        out.push_back(CtaphidAction::packet(ctaphid_status_packet(r.channel, CTAPHID::KEEPALIVE, 2)));
        for (const auto& p : c.queued) out.push_back(CtaphidAction::packet(p));
        out.push_back(CtaphidAction::answer(std::string(1, '\0') + "stale"));
        return out;
      }
      out.push_back(CtaphidAction::answer(std::string(1, '\0') + "fresh"));
      return out;
    });
    auto dev = open_device(bus, key.path());
    if (c.after_failed_exchange) {
      OnKeepalive give_up = [](std::uint8_t) { throw std::runtime_error("user gave up"); };
      EXPECT_THROW(dev->call(CTAPHID::CBOR, "a", nullptr, give_up), std::runtime_error) << c.name;
    } else {
      key.push(c.queued);
    }
    // Without pending input the case would pass without testing the flush.
    ASSERT_GT(key.device()->pending_input(), 0u) << c.name;
    try {
      EXPECT_EQ(dev->call(CTAPHID::CBOR, "b"), std::string(1, '\0') + "fresh") << c.name;
      EXPECT_EQ(dev->ping("still healthy"), "still healthy") << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(FidoHidDevice, LogsNeitherRequestNorAnswerBytes) {
  core::logging::ScopedCapture cap("talvenor.fido_hid");
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  auto dev = open_device(bus, key.path());
  const std::string secret = "master-secret-0123456789";
  dev->call(CTAPHID::CBOR, secret);
  for (const auto& line : cap.messages()) {
    // The first 16 hex digits stand for the 8 bytes of "master-s"; a short prefix also catches a
    // line that logs just the head of the payload.
    EXPECT_EQ(line.find(core::hex_encode(secret).substr(0, 16)), std::string::npos) << line;
  }
  EXPECT_TRUE(cap.contains("SEND: channel 00a1b2c1 cmd 0x10 length 24"));
  EXPECT_TRUE(cap.contains("RECV_ALL: channel 00a1b2c1 cmd 0x10 length 25"));
}

TEST(FidoHidDevice, SilenceTimesOutAndDeadlinesBoundTheLockWait) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  // Just the CBOR calls go unanswered: the key answers the INIT, and the ping at the end of the
  // test, without asking the script.
  key.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{}; });
  const auto d = get_descriptor(bus, key.path());
  CtapHidDevice dev(d, open_connection(bus, d), fixed_nonces({"abcdefgh"}, std::chrono::milliseconds(30)));
  try {
    dev.call(CTAPHID::CBOR, "x");
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.error_number(), ETIMEDOUT);
  }
  // A deadline bounds the reads too, whatever the read time-out.
  CtapHidDevice patient(d, open_connection(bus, d), fixed_nonces({"abcdefgh"}, std::chrono::hours(1)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(patient.call(CTAPHID::CBOR, "x", nullptr, {}, {started + std::chrono::milliseconds(30), {}}),
               platform::TimeoutError);
  // A loose bound, so that a busy machine does not fail it, yet far below the hour that the read
  // time-out alone would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // While the main thread holds this guard, the call from the other thread has to wait for the
  // lock and gives up at its deadline.
  auto guard = dev.exclusive();
  std::thread other([&] {
    const CallLimits limits{std::chrono::steady_clock::now() + std::chrono::milliseconds(30), {}};
    EXPECT_THROW(dev.call(CTAPHID::PING, "x", nullptr, {}, limits), platform::TimeoutError);
  });
  other.join();
  // The holder itself does not block, nested guards neither.
  auto inner = dev.exclusive();
  EXPECT_EQ(inner->ping("me"), "me");
}

TEST(FidoHidDevice, StopRequestSendsOneCancelAndCloseWakesTheRead) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  key.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{}; });
  auto dev = open_device(bus, key.path());
  std::stop_source stop;
  // Request 1 is the INIT and request 2 the call, so the stop comes after the key has heard the
  // command. A cancel is not counted as a request: the closer below waits for a third, which is
  // the next call.
  std::thread interrupter([&] {
    while (key.requests().size() < 2) std::this_thread::yield();
    stop.request_stop();
  });
  CallLimits limits;
  limits.stop = stop.get_token();
  try {
    dev->call(CTAPHID::CBOR, "x", nullptr, {}, limits);
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED);
  }
  interrupter.join();
  // Unlike a set event, which sends a cancel before each read, a stop request sends just one.
  EXPECT_EQ(key.cancels(), 1u);

  std::thread closer([&] {
    while (key.requests().size() < 3) std::this_thread::yield();
    // Runs while the main thread is inside its exchange, so close must not wait for that exchange
    // to finish. It wakes the blocked read, which fails with 995, the code for an aborted
    // operation.
    dev->close();
  });
  try {
    dev->call(CTAPHID::CBOR, "y");
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.winerror(), 995);
  }
  closer.join();
  EXPECT_EQ(key.device()->open_connections(), 0u);
}

TEST(FidoHidDevice, UnplugDuringAReadIsDeviceGone) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  // The key hears the command and then vanishes, so the failure comes while the answer is awaited.
  // device_gone lets a caller tell this from a mere time-out.
  key.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{CtaphidAction::pull_plug()}; });
  auto dev = open_device(bus, key.path());
  try {
    dev->call(CTAPHID::CBOR, "x");
    FAIL();
  } catch (const platform::OsError& e) {
    EXPECT_TRUE(e.device_gone()) << e.what();
  }
}

TEST(FidoHidDevice, TwoClientsOnOneNodeKeepTheirChannels) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  auto a = open_device(bus, key.path());
  auto b = open_device(bus, key.path());
  EXPECT_NE(a->channel_id(), b->channel_id());
  // Payloads from a fit in one packet; those from b, 100 to 119 bytes, need two or three. A packet
  // given to the wrong client would break a sequence or a comparison.
  std::thread ta([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(a->ping("from a " + std::to_string(i)), "from a " + std::to_string(i));
  });
  std::thread tb([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b->ping(payload_of(100 + i)), payload_of(100 + i));
  });
  ta.join();
  tb.join();
}

// ---------------------------------------------------------------- listing


TEST(FidoHidListing, FiltersChooseTheInterfaceClass) {
  Bus b;
  CtaphidAuthenticator key(b.bus);
  auto debug = b.plug(0xF1DC, 1, "bridge debug");
  // Has the same usage page as the debug interface; just the usage, 2 instead of 1, tells them
  // apart.
  auto badge = b.plug(0xF1DC, 2, "badge debug");
  auto mouse = b.plug(0x0001, 2, "mouse", 0x046D, 0xC077);
  // Both filters together select nothing rather than the union, and get_descriptor with both set
  // refuses even the FIDO key at the end of the test.
  const struct {
    bool debug, badge;
    std::vector<std::string> paths;
    const char* product;
  } cases[] = {
      {false, false, {key.path()}, "Scripted Key"},
      {true, false, {debug->path()}, "Talvenor Debug HID Device"},
      {false, true, {badge->path()}, "Talvenor Badge Debug HID"},
      {true, true, {}, nullptr},
  };
  for (const auto& c : cases) {
    const auto list = list_descriptors(b.bus, c.debug, c.badge);
    std::vector<std::string> paths;
    for (const auto& d : list) paths.push_back(d.path);
    EXPECT_EQ(paths, c.paths);
    if (c.product) {
      EXPECT_EQ(list.at(0).product_name, c.product);
    }
    auto devices = list_devices(b.bus, c.debug, c.badge);
    std::size_t n = 0;
    while (auto dev = devices.next()) ++n;
    EXPECT_EQ(n, c.paths.size());
  }
  // Maker interfaces get fixed serial numbers in place of the node's own, which begin with "SN-".
  EXPECT_EQ(list_descriptors(b.bus, true).at(0).serial_number, "TALVENOR_DEBUG");
  EXPECT_EQ(list_descriptors(b.bus, false, true).at(0).serial_number, "TALVENOR_BADGE");
  // Listing the maker interfaces as devices sends them nothing.
  EXPECT_TRUE(debug->write_log().empty());
  EXPECT_TRUE(badge->write_log().empty());
  EXPECT_TRUE(mouse->write_log().empty());
  try {
    open_device(b.bus, debug->path());
    FAIL();
  } catch (const HidRefusal& e) {
    EXPECT_STREQ(e.what(), "Not a CTAP device");
  }
  EXPECT_EQ(debug->open_connections(), 0u);
  EXPECT_THROW(get_descriptor(b.bus, key.path(), true, true), HidRefusal);
}

TEST(FidoHidListing, ListingIsLazyAndStopsAtTheFirstFailure) {
  VirtualHidBus bus;
  CtaphidAuthenticator first(bus), second(bus), third(bus);
  second.set_script([](const CtaphidRequest&) { return std::vector<CtaphidAction>{CtaphidAction::answer(unhex("06"), 0x3F)}; }, true);
  auto devices = list_devices(bus);
  // Making the list opens nothing; each call of next opens one device and shakes hands with it, so
  // a caller can stop early without disturbing the others.
  EXPECT_EQ(first.device()->open_connections(), 0u);
  auto d1 = devices.next();
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  EXPECT_THROW(devices.next(), CtapError);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  // After a failure the listing is over: it returns null and never touches the third key, so a
  // caller who catches the error cannot go on to later devices. Devices handed out before stay
  // usable.
  EXPECT_EQ(devices.next(), nullptr);
  EXPECT_TRUE(third.device()->write_log().empty());
  EXPECT_EQ(d1->ping("still open"), "still open");
}

TEST(FidoHidListing, UnreadableNodesAreLoggedAndSkipped) {
  core::logging::ScopedCapture cap("talvenor.fido_hid");
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  platform::hid::HidNodeRecord r;
  bus.plug(r, {0x06, 0xD0});  // a descriptor cut short: the node reports EBADMSG
  // The unreadable node is left out without ending the listing, unlike a failed handshake in
  // list_devices.
  EXPECT_EQ(list_descriptors(bus).size(), 1u);
  EXPECT_TRUE(cap.contains("Failed reading HID descriptor: "));
  EXPECT_TRUE(cap.contains("Found CTAP device: " + key.path()));
}

// ---------------------------------------------------------------- python-fido2 as a second framer

// Frames each payload with python-fido2's CtapHidDevice over a fake connection and
// prints, per case, the packets it wrote and what it reassembled from our frames.
const char* kFido2Driver = R"PY(
import sys
from fido2.hid import CtapHidDevice
from fido2.hid.base import HidDescriptor, CtapHidConnection
CH = bytes.fromhex("01020304")
class Conn(CtapHidConnection):
    def __init__(self):
        self.written, self.input = [], []
    def write_packet(self, data):
        self.written.append(bytes(data))
        if data[:4] == b"\xff\xff\xff\xff" and data[4] == 0x86:
            nonce = data[7:15]
            self.input.append((b"\xff\xff\xff\xff\x86\x00\x11" + nonce + CH + bytes([2, 1, 4, 7, 5])).ljust(64, b"\0"))
    def read_packet(self):
        return self.input.pop(0)
    def close(self):
        pass
conn = Conn()
dev = CtapHidDevice(HidDescriptor("fake", 1, 2, 64, 64), conn)
for line in sys.stdin:
    size, reply = line.split()
    size = int(size)
    payload = bytes((i * 7 + 3) & 0xFF for i in range(size))
    conn.written = []
    conn.input = [bytes.fromhex(reply[i:i + 128]) for i in range(0, len(reply), 128)]
    answer = dev.call(0x10, payload)
    print(" ".join(p.hex() for p in conn.written))
    print(answer.hex() if answer else "-")
)PY";

TEST(FidoHidInterop, Fido2FramesTheSamePacketsAndReadsOurs) {
  // Sizes on both sides of the boundaries: 57 fills the first packet and 58 spills over, 117 needs
  // a third, and 7610 makes the sent sequence number wrap.
  const std::size_t sizes[] = {0, 57, 58, 117, 200, 7609, 7610};
  std::string input;
  for (std::size_t n : sizes) {
    std::string reply;
    // Capped at 7609 bytes, since a longer answer would need a wrapped sequence number, which our
    // reader refuses.
    for (const auto& p : ctaphid_frames(CH, CTAPHID::CBOR, payload_of(std::min<std::size_t>(n, 7609)))) reply += core::hex_encode(p);
    // One line per case: the size, then the reply packets in hex without a gap. Even size 0 has
    // one packet, so the driver's split finds two fields.
    input += std::to_string(n) + " " + reply + "\n";
  }
  core::ProcessOptions opts;
  opts.input = input;
  opts.timeout = std::chrono::seconds(60);
  opts.max_output_bytes = 16 << 20;
  const auto r = core::run_process({"/usr/bin/python3", "-c", kFido2Driver}, opts);
  ASSERT_TRUE(r.ok()) << r.output.substr(0, 2000);
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two lines per size, the packets sent and then the answer, with a dash for an empty one. The
  // indexing below relies on this.
  ASSERT_EQ(lines.size(), 2 * std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::size_t n = sizes[i];
    QueueConnection conn;
    conn.queue(ctaphid_frames(CH, CTAPHID::CBOR, payload_of(std::min<std::size_t>(n, 7609))));
    const std::string answer = run_exchange(conn, CTAPHID::CBOR, payload_of(n));
    std::string ours;
    for (const auto& p : conn.written) ours += (ours.empty() ? "" : " ") + core::hex_encode(p);
    EXPECT_EQ(lines[2 * i], ours) << n;
    EXPECT_EQ(lines[2 * i + 1], answer.empty() ? "-" : core::hex_encode(answer)) << n;
  }
}

}  // namespace
}  // namespace talvenor::devices::fido_hid
