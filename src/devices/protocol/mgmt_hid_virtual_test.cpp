/*
 * Drives the virtual bridge, the simulated badge and the in-process report connection through
 * their public calls and compares replies byte for byte. Small builders make the reports a host
 * sends and the reports it must get back; the large scripted test plays lists of such pairs, each
 * list on a fresh rig. A rig shares one fake clock between bridge and badges, so time-outs and
 * badge sleeps move when the test advances that clock, while a gate holds a badge inside its
 * handler on the slot's worker thread. Since workers answer on their own threads, tunnel answers
 * are awaited by polling again under a real-time limit. Later tests cover the badge alone, slot
 * ownership, logging, stopping, transports and the advertisement ring.
 */
#include "devices/protocol/mgmt_hid_virtual.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/heap_block.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- helpers

std::string H(std::string_view hex) { return talvenor::testing::hex_bytes(hex); }

// Keeps the low eight bits of each value, so callers split wider numbers into bytes themselves and
// choose the byte order.
std::string B(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// n bytes counting from `start`.
std::string counting(std::size_t n, int start = 0) {
  std::string out(n, '\0');
  // Values wrap after 0xFF: counting(255, 9) starts at 09 and ends at 07, because 9 + 254 = 263
  // and 263 & 0xFF = 7.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((start + i) & 0xFF);
  return out;
}

// Hex text for failure messages, with trailing zero bytes cut in whole pairs and at least one byte
// kept. Two reports that differ only in the number of trailing zeros look the same here, so a
// caller that cares about length checks the size separately.
std::string show(const std::string& bytes) {
  std::string h = core::hex_encode(bytes);
  while (h.size() > 2 && h.ends_with("00")) h.resize(h.size() - 2);  // padding
  return h;
}

// An IN report as the wire carries it: header, payload, zero padding to 240 bytes.
std::string R(int ins, int sid, int seq, int flags, int status, int op, std::string_view payload = {}) {
  // The eight header bytes are instruction, session, sequence, flags, length high, length low,
  // status and op. The payload length goes high byte first, so 232 becomes 00 E8; the blob length
  // inside a tunnel reply goes the other way round.
  std::string r = B({ins, sid, seq, flags, static_cast<int>(payload.size() >> 8),
                     static_cast<int>(payload.size() & 0xFF), status, op});
  r.append(payload);
  // Besides padding, this would cut a payload of more than 232 bytes while its length field kept
  // the full size. Expected long responses are therefore split by the caller, one R for each
  // report.
  r.resize(IN_REPORT_SIZE, '\0');
  return r;
}
// Instruction 0x84 opens a response and 0x85 continues one. Flag 1 marks the first report and 2
// the last, so 3 is a response complete in one report.
std::string Ok(int sid, int op, std::string_view payload = {}) { return R(0x84, sid, 0, 3, 0, op, payload); }
std::string Err(int sid, int op, int status) { return R(0x84, sid, 0, 3, status, op); }
// First flag without the last one and no payload: the bridge has taken a chunk and waits for the
// rest of the request.
std::string Ack(int sid, int op) { return R(0x84, sid, 0, 1, 0, op); }
// A tunnel reply in one report.
std::string T(int sid, int op, int result, std::string_view blob = {}) {
  // The tunnel reply puts its result before the blob length, which is sent low byte first: a
  // 230-byte blob starts with 00 E6 00.
  std::string p = B({result, static_cast<int>(blob.size() & 0xFF), static_cast<int>(blob.size() >> 8)});
  p.append(blob);
  return Ok(sid, op, p);
}

// OUT reports of the host.
std::string Req(int sid, int op, std::string_view payload = {}) { return encode_req_init(sid, op, payload); }
// `total` is the length declared to the bridge and need not match what is sent afterwards. The
// scripts use that to choose the buffer: a declared 64 stays in the session's own buffer, 65
// claims the shared big one.
std::string Multi(int sid, int op, int total, std::string_view chunk, bool last) {
  return encode_req_init_multichunk(sid, op, total, chunk, last);
}
// Sequence numbers of continuations start at 1, the opening report counting as 0; another number
// than the expected one resets the session.
std::string Cont(int sid, int seq, std::string_view chunk, bool last) {
  return encode_req_cont(sid, seq, chunk, last);
}
// The reply repeats the sequence number asked for while response bytes remain. With nothing left
// it is an empty last report numbered 0, so a host can tell the end by the length.
std::string Fetch(int sid, int seq) { return encode_fetch(sid, seq); }
// A report the encoders refuse to build (STATUS, ABORT, odd flags or sessions).
std::string Raw(int ins, int sid, int seq, int flags, int op, std::string_view payload = {}) {
  // The status byte is fixed at 0, as in a host's request; instruction, session and flags are
  // taken unchecked so that refusals can be provoked.
  std::string r = B({ins, sid, seq, flags, static_cast<int>(payload.size() >> 8),
                     static_cast<int>(payload.size() & 0xFF), 0, op});
  r.append(payload);
  r.resize(OUT_REPORT_SIZE, '\0');
  return r;
}
std::string Fwd(int sid, std::int64_t route, std::string_view blob,
                std::optional<std::string_view> mac = std::nullopt) {
  // The body is the route in two bytes, low first, six MAC bytes, the blob length in two bytes,
  // low first, and the blob. Route 0x100 with a 4-byte blob thus begins 00 01, six zeros, 04 00.
  return Req(sid, OP_TUNNEL_FORWARD, encode_tunnel_forward_request(route, blob, mac));
}
// A poll carries no route or request id: the session that sent the forward is the one that may
// collect its answer, and another session gets BUSY.
std::string Poll(int sid) { return Req(sid, OP_TUNNEL_POLL); }

const std::string MAC_A = H("a1a2a3a4a5a6");
const std::string MAC_B = H("b1b2b3b4b5b6");
const std::string MAC_C = H("c1c2c3c4c5c6");

// A gate a badge handler waits at until the test opens it.
class Gate {
 public:
  // Opening is permanent: `open_` is not set back, so a handler that arrives later passes straight
  // through. Tests that need a second request held use another means.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Announces the arrival before blocking. Both directions share one condition variable, the test
  // waiting for the arrival and the handler for the opening, which is why notify_all is used on
  // either side.
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Gives up after the limit and returns false, so a handler that is not reached fails the test
  // instead of hanging it. `entered_` stays set, so it reports the first arrival and cannot show a
  // second one.
  bool wait_entered(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

// Sleeps on a fake clock and counts the sleeps begun, so a test can tell a new sleep
// from one that has not yet noticed the last advance.
class CountingSleeper final : public core::Sleeper {
 public:
  explicit CountingSleeper(core::StopSignal& signal) : inner_(signal) {}
  bool sleep_for(core::Clock::Duration d) override {
    // Counted before the inner sleep begins, so the count can run ahead of the thread's
    // registration on the clock. advance_when_asleep therefore waits for the count first and then
    // for a waiter on the clock.
    started_.fetch_add(1);
    return inner_.sleep_for(d);
  }
  using core::Sleeper::sleep_for;
  int started() const { return started_.load(); }

 private:
  core::SignalSleeper inner_;
  std::atomic<int> started_{0};
};

// A bridge on a fake clock. Badge sleeps wait on that clock's time, so the test moves
// time forward itself; badges are made without latency.
struct Rig {
  // The bridge gets the address of the rig's clock, so its tunnel time-outs and the badges' sleeps
  // read the same time and one advance moves both.
  explicit Rig(std::int64_t extended_slots = 5, bool log_frames = false)
      : bridge({.log_frames = log_frames, .extended_slots = extended_slots, .clock = &clock}) {}
  // This body runs before any member is destroyed. The bridge's destructor joins the slot workers,
  // and a worker still asleep on the fake clock or held at the gate would not end by itself, so
  // both are released first.
  ~Rig() {
    // Also frees a handler given the payload "hold", which waits on this signal and not on the
    // gate alone.
    signal.request_stop();  // wakes badges still asleep
    gate.open();
  }

  // Overrides MAC and latency whatever the fields say. With the default latency a request would
  // sleep on the fake clock until the test moved it, and the sleep count that advance_when_asleep
  // relies on would include those latency sleeps.
  std::shared_ptr<VirtualBadge> badge(std::string mac, VirtualBadgeFields f = {}) {
    f.mac = std::move(mac);
    f.latency_ms = 0;
    return std::make_shared<VirtualBadge>(std::move(f), clock, sleeper);
  }
  std::shared_ptr<VirtualBadge> attach(int slot, std::string mac, VirtualBadgeFields f = {},
                                       std::int64_t kind = SLOT_KIND_BADGE) {
    // The caller gets the shared badge back, so it can change a setting after the attach; the
    // bridge reads the current value when it next builds a reply.
    auto b = badge(std::move(mac), std::move(f));
    bridge.attach_badge(b, slot, kind);
    return b;
  }
  // Moves time forward once a badge has begun its next sleep on the clock.
  void advance_when_asleep(std::chrono::milliseconds d) {
    // The n-th call waits for the n-th sleep begun in this rig. Without the count, a sleep that
    // has not yet noticed the previous advance could be taken for the next one, and two advances
    // would fall into one slice.
    const int want = ++advances;
    for (auto limit = std::chrono::steady_clock::now() + 5s;
         sleeper.started() < want && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(100us);
    // An ASSERT leaves just this function; the caller goes on and reports its own mismatch.
    ASSERT_GE(sleeper.started(), want);
    // The sleep has been counted but may not yet wait on the clock. Time moved in that gap could
    // be missed by the sleeper, which would then wait for an advance that does not come.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(d);
  }
  // Turns the bridge's reply list into a report or nothing, nothing meaning that the report was
  // dropped. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
  std::optional<std::string> send(const std::string& out) {
    std::vector<std::string> replies = bridge.handle_out_packet(out);
    EXPECT_LE(replies.size(), 1u);
    if (replies.empty()) return std::nullopt;
    return replies.front();
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // bridge goes first and joins its workers while the gate, sleeper, signal and clock those
  // workers use still exist.
  core::FakeClock clock;
  core::StopSignal signal{clock};
  CountingSleeper sleeper{signal};
  int advances = 0;
  Gate gate;
  VirtualBridge bridge;
};

// One step of a scripted host: a report and the reply it must get, or an action.
struct Step {
  // A step with an `action` runs it and ignores the other fields. Otherwise `out` is sent, and an
  // absent `expect` means the bridge must drop it without a reply.
  std::string out;
  std::optional<std::string> expect;
  bool until = false;  // resend while the reply is TUNNEL_PENDING
  std::function<void(Rig&)> action;
};
Step S(std::string out, std::string expect) { return {std::move(out), std::move(expect)}; }
Step Drop(std::string out) { return {std::move(out), std::nullopt}; }
// For polls whose answer depends on a worker thread: the number of pending replies before the
// answer varies from run to run, so they are skipped and the first other reply is compared.
Step Until(std::string out, std::string expect) { return {std::move(out), std::move(expect), true}; }
// `action` holding a function is what marks the step as an action; the three makers above leave it
// empty.
Step Do(std::function<void(Rig&)> action) { return {{}, {}, false, std::move(action)}; }

// An echo request of `body` declared as `declared` bytes, up to its last packet, each
// packet acknowledged; EchoLast is that last packet.
std::vector<Step> EchoChunks(int sid, int declared, const std::string& body) {
  // `body` must be longer than one packet. At 56 bytes a packet a 233-byte body gives the opening
  // report and continuations 1 to 3 for bytes 0 to 223, and EchoLast sends bytes 224 to 232.
  std::vector<Step> out{S(Multi(sid, OP_ECHO, declared, body.substr(0, REQ_PAYLOAD_MAX), false), Ack(sid, OP_ECHO))};
  // The loop stops while at least one byte is left, so the last packet is not empty. For a body of
  // exactly 224 bytes it ends before offset 168, and the last packet carries a full 56 bytes.
  int seq = 1;
  for (std::size_t off = REQ_PAYLOAD_MAX; off + REQ_PAYLOAD_MAX < body.size(); off += REQ_PAYLOAD_MAX)
    out.push_back(S(Cont(sid, seq++, body.substr(off, REQ_PAYLOAD_MAX), false), Ack(sid, OP_ECHO)));
  return out;
}
std::string EchoLast(int sid, const std::string& body) {
  // Subtracting 1 keeps an exact multiple in its own packet: 224 bytes give 223 / 56 = 3, not 4.
  // For 233 bytes, 232 / 56 = 4, which follows the continuations EchoChunks numbered 1 to 3.
  const std::size_t seq = (body.size() - 1) / REQ_PAYLOAD_MAX;
  return Cont(sid, static_cast<int>(seq), body.substr(seq * REQ_PAYLOAD_MAX), true);
}
// Lets a script be written as generated chunks followed by literal steps; the left list is taken
// by value and extended.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Slot 1 gets a badge whose custom commands wait at the rig's gate; a command whose
// payload is "hold" answers only when the rig is torn down.
Step AttachGated() {
  // The handler keeps a reference to the rig, which holds because the rig's bridge owns the badge
  // and is destroyed first. It returns its payload, so an answer shows which request it belongs
  // to, such as "old" or "new".
  return Do([](Rig& r) {
    r.attach(1, MAC_A, {.custom_cmd_handler = [&r](const std::string& p) {
                          if (p == "hold") r.signal.wait();
                          r.gate.wait();
                          return p;
                        }});
  });
}
Step WaitGated() {
  // Makes sure the worker has taken the first request and is inside the handler before the script
  // moves time or detaches the badge.
  return Do([](Rig& r) { ASSERT_TRUE(r.gate.wait_entered()); });
}
Step OpenGate() {
  return Do([](Rig& r) { r.gate.open(); });
}
Step Advance(std::chrono::milliseconds d) {
  // Moves time at once without waiting for a badge to fall asleep. It suits requests held at the
  // gate, whose progress does not depend on the clock.
  return Do([d](Rig& r) { r.clock.advance(d); });
}
// Gives a slot worker time to deliver an answer that no poll can show.
Step Settle() {
  // Real time, since the worker runs in real time. The steps after it check that nothing has
  // changed, so a slow worker cannot make them fail; it can only make them prove less.
  return Do([](Rig&) { std::this_thread::sleep_for(20ms); });
}

// The default of five extended slots on top of the two legacy ones gives the 07 in the slot
// control replies, the largest total a host may enable.
struct Script {
  const char* name;
  std::int64_t extended_slots = 5;
  std::vector<Step> steps;
};

void run(const Script& script) {
  SCOPED_TRACE(script.name);
  // A new bridge for every script: sessions, request counts, slots and the big buffer start fresh,
  // so scripts do not depend on their order.
  Rig rig(script.extended_slots);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = script.steps[i];
    if (step.action) {
      // An ASSERT that fails inside the action leaves the action alone; the following steps still
      // run and show how far the state went astray.
      step.action(rig);
      continue;
    }
    std::optional<std::string> got = rig.send(step.out);
    if (step.until) {
      const auto limit = std::chrono::steady_clock::now() + 5s;
      // Byte 1 of a report is its session. The pending reply to skip is built for that session, so
      // a pending reply addressed to another one ends the loop and fails the comparison.
      const std::uint8_t sid = static_cast<std::uint8_t>(step.out[1]);
      while (got && *got == T(sid, OP_TUNNEL_POLL, TUNNEL_PENDING) &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
        // When the five seconds run out, the last pending reply goes on to the comparison below
        // and fails there with both reports shown.
        got = rig.send(step.out);
      }
    }
    if (!step.expect) {
      EXPECT_FALSE(got) << show(*got);
    } else {
      // Must stop here, as the next lines read the reply. Leaving run ends this script; the
      // scripts after it are still played.
      ASSERT_TRUE(got);
      EXPECT_EQ(show(*got), show(*step.expect));
      // Needed because the comparison above drops trailing zeros from both sides; a report without
      // its padding would pass that one.
      EXPECT_EQ(got->size(), IN_REPORT_SIZE);
    }
  }
}

// The status payload: six sessions, the given ones with (in_use, last_op, req_count).
std::string status_rows(std::map<int, std::tuple<int, int, int>> rows = {}) {
  // The leading 6 is the number of rows. Each row has seven bytes, ending in the request count
  // with its high byte first, so the payload is 1 + 6 * 7 = 43 bytes and fits one report.
  std::string p = B({6});
  for (int sid = 1; sid <= 6; ++sid) {
    // Sessions that are not listed count as unused, with last op and count 0, so a script names
    // just the sessions it has touched.
    auto [in_use, last_op, count] = rows.contains(sid) ? rows[sid] : std::tuple{0, 0, 0};
    p += B({sid, in_use, last_op, 0, 0, (count >> 8) & 0xFF, count & 0xFF});
  }
  return p;
}

// A default badge's route entry and slot record (name "VirtualBadge", caps 0xFF,
// max_blob 1020, proto 2, addr_type 1, family 2, rssi -45).
std::string route_entry(int slot, const std::string& mac, bool connected = true) {
  // The signal strength is one signed byte: -45 is 256 - 45 = 211, or D3. The name follows its
  // length in the middle of the entry, before caps and max_blob, which go low byte first: 1020 is
  // 03FC, sent as FC 03.
  return B({slot}) + mac + B({1, 2, connected ? 1 : 0, 0xD3, 12}) + "VirtualBadge" +
         H("ff000000 fc03 02 01");
}
std::string slot_record(int index, const std::string& mac, int state = 2, int kind = 1) {
  // `index` counts from 0, so slot 3 is index 2. State 0 is a badge attached but not connected, 1
  // a slot reserved by an extended connect and 2 a connected badge; kind 2 is a bridge. Unlike in
  // a route entry, the name comes last.
  return B({index, kind, state}) + mac + H("01 02 d3 ff000000 fc03 02 01 0c") + "VirtualBadge";
}
// As long as a slot record whose name is empty: index, kind, state, six MAC bytes and twelve more
// make 21 bytes. An empty slot therefore still takes a place in the list.
std::string empty_record(int index) { return B({index}) + std::string(20, '\0'); }

// ---------------------------------------------------------------- packet framing

TEST(VirtualBridgePackets, ScriptedHostGetsTheExpectedReports) {
  // 100 bytes exceed the 64 a session assembles itself; 232 bytes just fill one response report
  // and 233 need a second. The bodies start at different values, so bytes taken from the wrong one
  // would show.
  const std::string p100 = counting(100);
  const std::string p233 = counting(233, 7);
  const std::string p232 = counting(232, 3);
  // The declared length picks the buffer when a request opens, not the number of bytes that
  // arrive. That is why 232 bytes declared as 64 can be echoed from the session's own buffer,
  // while 233 bytes declared as 64 end in INTERNAL: a response over one report must come from the
  // big buffer.
  const std::vector<Script> scripts = {
      {"reports the decoder refuses or with a session outside 1..6 are dropped",
       5,
       {Drop(H("82010003000001")), Drop(Raw(0x81, 1, 0, 3, 1)), Drop(Raw(0x8A, 1, 0, 3, 1)),
        Drop(Raw(0x82, 0, 0, 3, 1)), Drop(Raw(0x82, 7, 0, 3, 1)),
        S(Raw(0x82, 6, 0, 3, OP_ECHO, "x"), Ok(6, OP_ECHO, "x"))}},
      {"single-report echo",
       5,
       {S(Req(1, OP_ECHO, counting(20)), Ok(1, OP_ECHO, counting(20)))}},
      {"232-byte echo fits one report; the session buffer grows past 64 bytes",
       5,
       EchoChunks(2, 64, p232) + std::vector<Step>{S(EchoLast(2, p232), Ok(2, OP_ECHO, p232))}},
      {"233-byte echo in the big buffer goes out in two reports fetched by the host",
       5,
       EchoChunks(1, 233, p233) + std::vector<Step>{
        S(EchoLast(1, p233), R(0x84, 1, 0, 1, 0, OP_ECHO, p233.substr(0, 232))),
        S(Fetch(1, 1), R(0x85, 1, 1, 2, 0, OP_ECHO, p233.substr(232))),
        S(Fetch(1, 2), R(0x85, 1, 0, 2, 0, OP_ECHO)),
        // The buffer is free again: another session may take it.
        S(Multi(3, OP_ECHO, 100, p100.substr(0, 56), false), Ack(3, OP_ECHO))}},
      {"233-byte echo assembled in the session's own buffer cannot be sent",
       5,
       EchoChunks(1, 64, p233) + std::vector<Step>{
        S(EchoLast(1, p233), Err(1, OP_ECHO, STATUS_INTERNAL)),
        S(Fetch(1, 1), R(0x85, 1, 0, 2, 0, 0))}},
      {"a long request while another session holds the big buffer is BUSY",
       5,
       {S(Multi(1, OP_ECHO, 100, p100.substr(0, 56), false), Ack(1, OP_ECHO)),
        S(Multi(2, OP_ECHO, 100, p100.substr(0, 56), false), Err(2, OP_ECHO, STATUS_BUSY)),
        S(Cont(2, 1, p100.substr(56), true), Err(2, OP_ECHO, STATUS_SEQ_MISMATCH)),
        S(Req(2, OP_ECHO, counting(10)), Ok(2, OP_ECHO, counting(10))),
        S(Cont(1, 1, p100.substr(56), true), Ok(1, OP_ECHO, p100)),
        S(Multi(2, OP_ECHO, 100, p100.substr(0, 56), false), Ack(2, OP_ECHO))}},
      {"the holder of the big buffer may start another long request",
       5,
       {S(Multi(1, OP_ECHO, 100, p100.substr(0, 56), false), Ack(1, OP_ECHO)),
        S(Multi(1, OP_ECHO, 65, p100.substr(0, 56), false), Ack(1, OP_ECHO)),
        S(Multi(2, OP_ECHO, 65, p100.substr(0, 56), false), Err(2, OP_ECHO, STATUS_BUSY)),
        S(Cont(1, 1, p100.substr(56, 9), true), Ok(1, OP_ECHO, p100.substr(0, 65)))}},
      {"a continuation out of sequence resets the session",
       5,
       {S(Multi(1, OP_ECHO, 100, p100.substr(0, 56), false), Ack(1, OP_ECHO)),
        S(Cont(1, 2, p100.substr(56), true), Err(1, OP_ECHO, STATUS_SEQ_MISMATCH)),
        S(Cont(1, 1, p100.substr(56), true), Err(1, OP_ECHO, STATUS_SEQ_MISMATCH)),
        S(Cont(4, 1, "x", true), Err(4, 0, STATUS_SEQ_MISMATCH)),
        // The mismatch released the big buffer.
        S(Multi(2, OP_ECHO, 100, p100.substr(0, 56), false), Ack(2, OP_ECHO))}},
      {"REQ_INIT without the first flag is refused and leaves a pending response",
       5,
       EchoChunks(1, 233, p233) + std::vector<Step>{
        S(EchoLast(1, p233), R(0x84, 1, 0, 1, 0, OP_ECHO, p233.substr(0, 232))),
        S(Raw(0x82, 1, 0, 2, OP_ECHO, "x"), Err(1, OP_ECHO, STATUS_BAD_FLAGS)),
        S(Raw(0x87, 1, 0, 3, 0x33), Err(1, 0x33, STATUS_UNKNOWN_OP)),
        S(Raw(0x85, 1, 0, 3, 0x34), Err(1, 0x34, STATUS_UNKNOWN_OP)),
        S(Fetch(1, 9), R(0x85, 1, 9, 2, 0, OP_ECHO, p233.substr(232)))}},
      {"a bare status reply during a long response releases the buffer and renames the rest",
       5,
       EchoChunks(1, 233, p233) + std::vector<Step>{
        S(EchoLast(1, p233), R(0x84, 1, 0, 1, 0, OP_ECHO, p233.substr(0, 232))),
        S(Raw(0x88, 1, 0, 3, OP_STATUS), Ok(1, OP_STATUS, status_rows({{1, {1, OP_ECHO, 1}}}))),
        S(Multi(2, OP_ECHO, 100, p100.substr(0, 56), false), Ack(2, OP_ECHO)),
        S(Fetch(1, 1), R(0x85, 1, 1, 2, 0, OP_STATUS, p233.substr(232)))}},
      {"a bare status query with an unserved op resets the session",
       5,
       {S(Req(1, OP_ECHO, "abc"), Ok(1, OP_ECHO, "abc")),
        S(Raw(0x88, 1, 0, 3, 0), Err(1, 0, STATUS_UNKNOWN_OP)),
        S(Cont(1, 1, "de", true), Err(1, OP_ECHO, STATUS_SEQ_MISMATCH))}},
      {"a continuation after the answer extends the previous body and runs its op again",
       5,
       {S(Req(1, OP_ECHO, "abc"), Ok(1, OP_ECHO, "abc")),
        S(Cont(1, 1, "de", true), Ok(1, OP_ECHO, "abcde"))}},
      {"FETCH on a session without a response",
       5,
       {S(Fetch(5, 3), R(0x85, 5, 0, 2, 0, 0))}},
      {"ops the bridge does not serve",
       5,
       {S(Req(1, OP_BW_FILL, H("000010")), Err(1, OP_BW_FILL, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_DEVICE_INFO), Err(1, OP_DEVICE_INFO, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1})), Err(1, OP_FORCE_CONNECT, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x01})), Err(1, OP_FORCE_CONNECT, STATUS_UNKNOWN_OP))}},
      {"without extended slots the slot ops are unknown",
       0,
       {S(Req(1, OP_SLOTS, B({0})), Err(1, OP_SLOTS, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_SLOT_LIST), Err(1, OP_SLOT_LIST, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Err(1, OP_FORCE_CONNECT, STATUS_UNKNOWN_OP)),
        S(Req(1, OP_ROUTE_LIST), Ok(1, OP_ROUTE_LIST, B({0})))}},
      {"status payload: bare query on a fresh bridge, then a request on session 3",
       5,
       {S(Raw(0x88, 2, 0, 3, OP_STATUS), Ok(2, OP_STATUS, status_rows())),
        S(Req(1, OP_ECHO, "a"), Ok(1, OP_ECHO, "a")),
        S(Req(3, OP_STATUS), Ok(3, OP_STATUS, status_rows({{1, {1, 1, 1}}, {3, {1, 0x40, 1}}}))),
        S(Req(1, OP_SLOTS, B({9})), Err(1, OP_SLOTS, STATUS_BAD_FLAGS)),
        S(Req(3, OP_STATUS), Ok(3, OP_STATUS, status_rows({{1, {0, OP_SLOTS, 2}}, {3, {1, 0x40, 2}}})))}},

      // ------------------------------------------------------------ slots
      {"slot control: query, enable, disable and refusals",
       5,
       {S(Req(1, OP_SLOTS, B({0})), Ok(1, OP_SLOTS, H("0107020100"))),
        S(Req(1, OP_SLOTS, B({1, 4})), Ok(1, OP_SLOTS, H("0107040100"))),
        S(Req(1, OP_SLOTS, B({1, 0})), Err(1, OP_SLOTS, STATUS_BAD_FLAGS)),
        S(Req(1, OP_SLOTS, B({1})), Err(1, OP_SLOTS, STATUS_BAD_FLAGS)),
        S(Req(1, OP_SLOTS, B({3, 4})), Err(1, OP_SLOTS, STATUS_BAD_FLAGS)),
        S(Req(1, OP_SLOTS), Err(1, OP_SLOTS, STATUS_BAD_FLAGS)),
        S(Req(1, OP_SLOTS, B({0, 99, 98})), Ok(1, OP_SLOTS, H("0107040100"))),
        S(Req(1, OP_SLOTS, B({1, 200})), Ok(1, OP_SLOTS, H("0107070100"))),
        S(Req(1, OP_SLOTS, B({1, 1})), Ok(1, OP_SLOTS, H("0107020100"))),
        S(Req(1, OP_SLOTS, B({1, 5})), Ok(1, OP_SLOTS, H("0107050100"))),
        S(Req(1, OP_SLOTS, B({2})), Ok(1, OP_SLOTS, H("0107020100")))}},
      {"extended connects reserve the lowest free slots",
       5,
       {S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Err(1, OP_FORCE_CONNECT, STATUS_NOT_AVAILABLE)),
        S(Req(1, OP_SLOTS, B({1, 4})), Ok(1, OP_SLOTS, H("0107040100"))),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Ok(1, OP_FORCE_CONNECT)),
        S(Req(1, OP_FORCE_CONNECT, MAC_B + B({1, 0x12, 0xEE})), Ok(1, OP_FORCE_CONNECT)),
        S(Req(1, OP_FORCE_CONNECT, MAC_C + B({1, 0x02})), Err(1, OP_FORCE_CONNECT, STATUS_BUSY)),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Ok(1, OP_FORCE_CONNECT)),
        S(Req(1, OP_SLOT_LIST, B({2, 0})),
          Ok(1, OP_SLOT_LIST, H("04020200") + B({2, 1, 1}) + MAC_A + std::string(12, '\0') +
                                  B({3, 2, 1}) + MAC_B + std::string(12, '\0'))),
        S(Req(1, OP_SLOTS, B({2})), Ok(1, OP_SLOTS, H("0107020100"))),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Err(1, OP_FORCE_CONNECT, STATUS_NOT_AVAILABLE)),
        S(Req(1, OP_SLOTS, B({1, 3})), Ok(1, OP_SLOTS, H("0107030100"))),
        S(Req(1, OP_SLOT_LIST, B({2})), Ok(1, OP_SLOT_LIST, H("03020100") + empty_record(2)))}},
      {"an extended connect for a MAC already attached changes nothing",
       5,
       {Do([](Rig& r) { r.attach(1, MAC_A); }),
        S(Req(1, OP_SLOTS, B({1, 3})), Ok(1, OP_SLOTS, H("0107030100"))),
        S(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02})), Ok(1, OP_FORCE_CONNECT)),
        S(Req(1, OP_SLOT_LIST, B({2, 1})), Ok(1, OP_SLOT_LIST, H("03020100") + empty_record(2)))}},

      // ------------------------------------------------------------ information payloads
      {"route and slot lists of a bridge without badges",
       5,
       {S(Req(1, OP_ROUTE_LIST), Ok(1, OP_ROUTE_LIST, B({0}))),
        S(Req(1, OP_SLOT_LIST), Ok(1, OP_SLOT_LIST, H("02000200") + empty_record(0) + empty_record(1))),
        S(Req(1, OP_SLOT_LIST, B({0, 1})), Ok(1, OP_SLOT_LIST, H("02000101") + empty_record(0))),
        S(Req(1, OP_SLOT_LIST, B({1, 1})), Ok(1, OP_SLOT_LIST, H("02010100") + empty_record(1))),
        S(Req(1, OP_SLOT_LIST, B({5})), Ok(1, OP_SLOT_LIST, H("02050000")))}},
      {"default badges in the route and slot lists; extended slots have no route",
       5,
       {Do([](Rig& r) {
          // Attached in reverse, so the lists that follow show slot order and not the order of
          // attachment.
          r.attach(2, MAC_B);
          r.attach(1, MAC_A);
          // A badge out of connection keeps its slot and stays in both lists: the route entry
          // clears its connected byte and the slot record falls to state 0.
          r.bridge.set_badge_connected(2, false);
        }),
        S(Req(1, OP_ROUTE_LIST),
          Ok(1, OP_ROUTE_LIST, B({2}) + route_entry(1, MAC_A) + route_entry(2, MAC_B, false))),
        S(Req(1, OP_SLOTS, B({1, 3})), Ok(1, OP_SLOTS, H("0107030100"))),
        Do([](Rig& r) { r.attach(3, MAC_C, {}, SLOT_KIND_BRIDGE); }),
        S(Req(1, OP_ROUTE_LIST),
          Ok(1, OP_ROUTE_LIST, B({2}) + route_entry(1, MAC_A) + route_entry(2, MAC_B, false))),
        S(Req(1, OP_SLOT_LIST),
          Ok(1, OP_SLOT_LIST, H("03000300") + slot_record(0, MAC_A) + slot_record(1, MAC_B, 0) +
                                  slot_record(2, MAC_C, 2, SLOT_KIND_BRIDGE))),
        // A lowered total hides slot 3 from the list; legacy routes stay.
        S(Req(1, OP_SLOTS, B({1, 2})), Ok(1, OP_SLOTS, H("0107020100"))),
        S(Req(1, OP_SLOT_LIST, B({2})), Ok(1, OP_SLOT_LIST, H("02020000")))}},
      {"names: slot records keep 16 characters, route entries 16 bytes",
       5,
       {Do([](Rig& r) {
          // 22 letters, cut to the first 16, A to P, in the route entry.
          r.attach(1, MAC_A, {.name = "ABCDEFGHIJKLMNOPQRSTUV"});
          std::string euro16;
          // The euro sign takes three bytes in UTF-8, so sixteen of them are 16 characters but 48
          // bytes. The slot record keeps them whole; the route entry stops at 16 bytes, which is
          // five signs and the first byte of a sixth.
          for (int i = 0; i < 16; ++i) euro16 += "\xE2\x82\xAC";
          // -128 is the lowest value the signed strength byte can hold and is sent as 80. Caps of
          // 0x0A fill four bytes, low byte first: 0A 00 00 00.
          r.attach(2, MAC_B, {.name = euro16, .caps = 0x0A, .rssi_dbm = -128});
        }),
        S(Req(1, OP_ROUTE_LIST),
          Ok(1, OP_ROUTE_LIST,
             B({2, 1}) + MAC_A + B({1, 2, 1, 0xD3, 16}) + "ABCDEFGHIJKLMNOP" + H("ff000000fc030201") +
                 B({2}) + MAC_B + B({1, 2, 1, 0x80, 16}) + H("e282ace282ace282ace282ace282ace2") +
                 H("0a000000fc030201"))),
        S(Req(1, OP_SLOT_LIST, B({1})),
          [] {
            std::string euro16;
            for (int i = 0; i < 16; ++i) euro16 += "\xE2\x82\xAC";
            // The name length is counted in bytes even though the cut is made by characters: 16
            // signs of three bytes are 48, or 30 in hex.
            return Ok(1, OP_SLOT_LIST,
                      H("02010100") + B({1, 1, 2}) + MAC_B + H("01 02 80 0a000000 fc03 02 01 30") + euro16);
          }())}},

      // ------------------------------------------------------------ tunnel
      {"forward bodies that name no route",
       5,
       {Do([](Rig& r) { r.attach(1, MAC_A); }),
        S(Req(1, OP_TUNNEL_FORWARD, H("0001 000000000000 00")), T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE)),
        S(Req(1, OP_TUNNEL_FORWARD, H("0001 000000000000 0500 00070000")),
          T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE)),
        // An empty blob is valid: the badge answers it as too short.
        S(Req(1, OP_TUNNEL_FORWARD, H("0001 000000000000 0000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("ff000002"))),
        Do([](Rig& r) { r.bridge.detach_badge(1); }),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("00070000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_DISCONNECTED)),
        S(Fwd(1, ROUTE_SLOT_SECONDARY, H("00070000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_DISCONNECTED)),
        S(Fwd(1, 0x102, H("00070000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE)),
        S(Fwd(1, 0x300, H("00070000"), MAC_B), T(1, OP_TUNNEL_FORWARD, TUNNEL_DISCONNECTED)),
        S(Fwd(1, 0x2FF, H("00070000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE))}},
      {"ping through slot 1: pending, then the badge's answer, then nothing in flight",
       5,
       {Do([](Rig& r) { r.attach(1, MAC_A); }),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE)),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("00070000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        S(Fwd(2, ROUTE_SLOT_PRIMARY, H("00080000")), T(2, OP_TUNNEL_FORWARD, TUNNEL_BUSY)),
        S(Poll(2), T(2, OP_TUNNEL_POLL, TUNNEL_BUSY)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("00070000"))),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE)),
        // Extra bytes after the declared blob are ignored.
        S(Req(1, OP_TUNNEL_FORWARD, encode_tunnel_forward_request(0x100, H("01090000")) + "zz"),
          T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("01090000") + counting(32)))}},
      {"extended and MAC routes; the MAC route takes the older attachment",
       5,
       {S(Req(1, OP_SLOTS, B({1, 5})), Ok(1, OP_SLOTS, H("0107050100"))),
        Do([](Rig& r) {
          // Both badges have MAC_A; their fill caps tell which one answered, one byte (A5) from
          // slot 4 and two bytes (A5 A4) from slot 3. Slot 4 is attached first, so the MAC route
          // goes to it until it is disconnected, then to slot 3.
          r.attach(4, MAC_A, {.fill_response_cap = 1});
          r.attach(3, MAC_A, {.fill_response_cap = 2});
          // A badge out of connection is refused differently by each kind of route: through its
          // slot, route 0x104 for slot 5, there is NO_SUCH_ROUTE, through its MAC there is
          // DISCONNECTED.
          r.attach(5, MAC_B, {.connected = false});
        }),
        S(Fwd(1, 0x104, H("00010000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE)),
        S(Fwd(1, 0x300, H("03110000 000010"), MAC_A), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("03110000a5"))),
        Do([](Rig& r) { r.bridge.set_badge_connected(4, false); }),
        S(Fwd(1, 0x300, H("03120000 000010"), MAC_A), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("03120000a5a4"))),
        S(Fwd(1, 0x102, H("03130000 000010")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("03130000a5a4"))),
        S(Fwd(1, 0x103, H("02140000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_NO_SUCH_ROUTE)),
        S(Fwd(1, 0x300, H("02150000"), MAC_B), T(1, OP_TUNNEL_FORWARD, TUNNEL_DISCONNECTED))}},
      {"a badge that raises ends its request with BLE_ERR once",
       5,
       {Do([](Rig& r) {
          // The exception is thrown on the slot's worker thread. It must not end that thread: it
          // becomes a BLE_ERR answer, handed out by one poll, and the same worker serves the ping
          // that follows.
          r.attach(2, MAC_B, {.custom_cmd_handler = [](const std::string&) -> std::string {
                                throw std::runtime_error("radio fell over");
                              }});
        }),
        S(Fwd(3, ROUTE_SLOT_SECONDARY, H("10050000")), T(3, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(3), T(3, OP_TUNNEL_POLL, TUNNEL_BLE_ERR)),
        S(Poll(3), T(3, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE)),
        // The worker goes on with the next request.
        S(Fwd(3, ROUTE_SLOT_SECONDARY, H("00060000")), T(3, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(3), T(3, OP_TUNNEL_POLL, TUNNEL_OK, H("00060000")))}},
      {"a request the badge does not answer times out after more than 3000 ms",
       5,
       {AttachGated(),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10010000") + "late"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        WaitGated(),
        Advance(3000ms),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("00020000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_BUSY)),
        Advance(1ms),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT)),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE)),
        // The late answer finds nothing in flight and is dropped.
        OpenGate(),
        Settle(),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE))}},
      {"a stale request is forgotten by the next forward from any session",
       5,
       {AttachGated(),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10010100") + "old"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        WaitGated(),
        Advance(3001ms),
        S(Fwd(4, ROUTE_SLOT_PRIMARY, H("10020100") + "new"), T(4, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_BUSY)),
        OpenGate(),
        // The old answer carries req_id 0x0101 and is dropped; the new one is served.
        Until(Poll(4), T(4, OP_TUNNEL_POLL, TUNNEL_OK, H("10020100") + "new"))}},
      {"a forward whose blob names no request id takes any answer from its slot",
       5,
       {AttachGated(),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10010100") + "old"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        WaitGated(),
        Advance(3001ms),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10000000") + "hold"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        OpenGate(),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("10010100") + "old")),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE))}},
      {"keepalives of a 5 s SLEEP hold the time-out off",
       5,
       {Do([](Rig& r) { r.attach(1, MAC_A); }),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("04310000 8813 01")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Do([](Rig& r) {
          // 8813 is 0x1388 with the low byte first, 5000 ms, or 25 slices of 200 ms. After 24 of
          // them 4800 ms have passed, well beyond the 3000 ms time-out, and the poll must still be
          // pending because each keepalive starts the wait anew.
          for (int i = 0; i < 24; ++i) {
            r.advance_when_asleep(200ms);
            EXPECT_EQ(r.send(Poll(1)), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)) << i;
          }
          // The 25th slice ends the sleep. No pending reply is checked after it, as the answer may
          // arrive at any moment; the next step polls until it does.
          r.advance_when_asleep(200ms);
        }),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("04310000")))}},
      {"the same SLEEP without keepalives times out and its answer is dropped",
       5,
       {Do([](Rig& r) { r.attach(1, MAC_A); }),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("04320000 8813 00")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Do([](Rig& r) { r.advance_when_asleep(3001ms); }),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT)),
        Advance(2000ms),
        Settle(),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE))}},
      {"a 229-byte answer fits one report; 230 bytes needs the big buffer",
       5,
       {Do([](Rig& r) {
          // 225 bytes of output plus the badge's 4-byte header make a 229-byte blob, and 3 bytes
          // of tunnel header bring that to 232, one full report. One byte more needs the big
          // buffer, and the answer stays pending while session 2 holds it.
          r.attach(1, MAC_A, {.custom_cmd_handler = [](const std::string& p) {
                                return counting(p.at(0) == 'a' ? 225 : 226);
                              }});
        }),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10440000") + "a"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Until(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_OK, H("10440000") + counting(225))),
        // Session 2 takes the big buffer with a long request it leaves open.
        S(Multi(2, OP_ECHO, 100, counting(56), false), Ack(2, OP_ECHO)),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10450000") + "b"), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Settle(),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)),
        S(Cont(2, 1, counting(44, 56), true), Ok(2, OP_ECHO, counting(100))),
        Until(Poll(1), R(0x84, 1, 0, 1, 0, OP_TUNNEL_POLL, (H("00e600") + H("10450000") + counting(226)).substr(0, 232))),
        S(Fetch(1, 1), R(0x85, 1, 1, 2, 0, OP_TUNNEL_POLL, counting(226).substr(225))),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_NO_SUCH_ROUTE))}},
      {"a forward to a badge detached before its worker runs ends by time-out",
       5,
       {AttachGated(),
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("10010000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        WaitGated(),
        Advance(3001ms),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT)),
        // Slot 1's worker is still busy: the next request waits in its queue.
        S(Fwd(1, ROUTE_SLOT_PRIMARY, H("00050000")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)),
        Do([](Rig& r) {
          // The ping is still queued behind the handler waiting at the gate. When the worker
          // reaches it the slot has no badge, so nobody answers and the request stays in flight
          // until it times out.
          r.bridge.detach_badge(1);
          // The first handler now returns an answer for request id 1, while the ping in flight has
          // id 5, so that answer is dropped and cannot end the ping.
          r.gate.open();
          // Time for the worker to get through both requests. The poll that follows expects a
          // pending reply, so a worker that is still slower does not cause a failure.
          std::this_thread::sleep_for(20ms);
        }),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)),
        Advance(3000ms),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)),
        Advance(1ms),
        S(Poll(1), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT))}},
  };
  // A script that stops early does not keep the later ones from running, and each failure is
  // traced with the script's name and step number.
  for (const Script& s : scripts) run(s);
}

// ---------------------------------------------------------------- badge

struct BadgeRig {
  // The badge keeps references to clock and sleeper, so it is declared after them and destroyed
  // before them. Unlike Rig, this one leaves the default latency of 5 ms in place, and the sleeper
  // records each sleep asked of it.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  VirtualBadge badge{{.mac = MAC_A}, clock, sleeper};
};

TEST(VirtualBadge, AnswersEachRequestBlob) {
  struct Case {
    const char* name;
    std::string blob;
    std::string reply;
  };
  // A blob is op, request id (two bytes), a reserved byte and the payload; the reply puts its
  // status in the reserved place. A fill payload is a seed and a length, high byte first, and byte
  // i of the answer is (seed + i) & FF, XOR A5. Seed FA gives 5F, 5E, 59, 58, 5B, 5A for FA to FF,
  // then wraps to A5, A4 for 00 and 01.
  const std::vector<Case> cases = {
      {"ping keeps op and req_id", H("00010200"), H("00010200")},
      {"ping ignores reserved byte and payload", H("00ffff7712"), H("00ffff00")},
      {"get info", H("01050009"), H("01050000") + counting(32)},
      {"talvenor info", H("02060000"), H("02060000a0")},
      {"empty blob", "", H("ff000002")},
      {"3-byte blob", H("000102"), H("ff000002")},
      {"fill", H("03070000 000005"), H("03070000 a5a4a7a6a1")},
      {"fill wraps its seed at 256", H("03070000 fa0008"), H("03070000 5f5e59585b5aa5a4")},
      {"fill of length 0", H("03080000 410000"), H("03080000")},
      {"fill capped at 1020", H("03090000 00ffff"), H("03090000") + bw_fill_expected(0, 1020)},
      {"fill too short", H("030a0000 0000"), H("030a0002")},
      {"sleep too short", H("040b0000 0a00"), H("040b0002")},
      {"custom command without handler", H("100c0000 abcd"), H("100c0000")},
      {"unknown op", H("550d0000"), H("550d0001")},
      {"op FF is unknown too", H("ff0e0000"), H("ff0e0001")},
  };
  // One badge takes all fifteen blobs, so its sleeper gathers 13 latency sleeps. The empty and the
  // 3-byte blob are refused for their missing header before the latency; a fill or sleep payload
  // that is too short is found after it.
  BadgeRig rig;
  for (const Case& c : cases) EXPECT_EQ(core::hex_encode(rig.badge.handle(c.blob)), core::hex_encode(c.reply)) << c.name;
  // Latency: 5 ms before each accepted request, none before refusals.
  EXPECT_EQ(rig.sleeper.sleeps().size(), cases.size() - 2);
  // The first case is an accepted ping, so the first recorded sleep is the default latency.
  EXPECT_EQ(rig.sleeper.sleeps().front(), std::chrono::milliseconds(5));
}

TEST(VirtualBadge, SettingsApplyFromTheNextRequest) {
  BadgeRig rig;
  rig.badge.set_latency_ms(0);
  // The cap cuts the answer silently: 256 bytes are asked for below, three arrive and the status
  // is still OK.
  rig.badge.set_fill_response_cap(3);
  rig.badge.set_caps(0);  // never consulted by handle
  // The handler sees the payload without the 4-byte header, and what it returns is put behind a
  // new header, so the reply may be longer than the request.
  rig.badge.set_custom_cmd_handler([](const std::string& p) { return p + "!!"; });
  EXPECT_EQ(rig.badge.handle(H("03010000 000100")), H("03010000 a5a4a7"));
  EXPECT_EQ(rig.badge.handle(H("10020000") + "x"), H("10020000") + "x!!");
  EXPECT_EQ(rig.badge.handle(H("00030000")), H("00030000"));
  // With a latency of 0 the sleeper is not called at all, not even for a sleep of zero length.
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST(VirtualBadge, InjectedFailureAnswersOnceBeforeAnyCheck) {
  BadgeRig rig;
  // The reply uses as much of the header as the blob holds. No byte gives op FF, two bytes give
  // the op but request id 0 since half an id does not count, and three bytes are enough for op and
  // id. Status 04 is INTERNAL.
  for (const auto& [blob, reply] : std::vector<std::pair<std::string, std::string>>{
           {"", H("ff000004")}, {H("0709"), H("07000004")}, {H("050302"), H("05030204")},
           {H("00010200"), H("00010204")}}) {
    // Set again for every blob, as the request that reports the failure also clears it.
    rig.badge.set_fail_next_with_internal(true);
    EXPECT_EQ(core::hex_encode(rig.badge.handle(blob)), core::hex_encode(reply));
    EXPECT_FALSE(rig.badge.fail_next_with_internal());
  }
  // The same ping that has just failed is answered normally, which shows that the failure was used
  // up. It is also the one request here that reaches the latency.
  EXPECT_EQ(rig.badge.handle(H("00010200")), H("00010200"));
  EXPECT_TRUE(rig.sleeper.sleeps().size() == 1);  // the failure skips the latency
}

TEST(VirtualBadge, SleepEmitsKeepalivesEveryIntervalUntilTheDeadline) {
  struct Case {
    const char* name;
    std::string blob;
    bool callback;
    bool drop;
    std::size_t keepalives;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // The duration goes low byte first, so E803 is 1000, FA00 is 250 and FFFF is 65535. A keepalive
  // is sent before each slice and none after the last: 250 ms give two keepalives with sleeps of
  // 200 and 50, and 0 ms give one keepalive without a sleep. Without keepalives the time is slept
  // in one piece.
  const std::vector<Case> cases = {
      {"1000 ms with keepalives", H("04210300 e803 01"), true, false, 5, {200ms, 200ms, 200ms, 200ms, 200ms}},
      {"0 ms with keepalives", H("04220300 0000 01"), true, false, 1, {}},
      {"250 ms: the last slice is shorter", H("04230300 fa00 01"), true, false, 2, {200ms, 50ms}},
      {"keepalive byte clear", H("04240300 e803 00"), true, false, 0, {1000ms}},
      {"no callback", H("04250300 e803 01"), false, false, 0, {1000ms}},
      {"drop_keepalives", H("04260300 e803 01"), true, true, 0, {1000ms}},
      {"65535 ms is capped at 10 s", H("04270300 ffff 00"), true, false, 0, {10000ms}},
  };
  for (const Case& c : cases) {
    // A new badge and sleeper for each case, so the sleeps recorded belong to that case alone.
    BadgeRig rig;
    rig.badge.set_latency_ms(0);
    // Set on the badge, it silences keepalives even though the request asks for them and a
    // callback is there; the badge then sleeps the whole time at once.
    rig.badge.set_drop_keepalives(c.drop);
    std::vector<std::string> kpas;
    const KeepaliveCallback cb = [&](const std::string& k) { kpas.push_back(k); };
    // An empty function stands for a caller that takes no keepalives, the same as leaving the
    // argument out.
    const std::string reply = rig.badge.handle(c.blob, c.callback ? cb : KeepaliveCallback{});
    // The final reply is a bare header. The requests have 0 in the reserved byte, which equals
    // status OK, so the first four bytes of the request are the expected reply.
    EXPECT_EQ(reply, c.blob.substr(0, 4)) << c.name;
    ASSERT_EQ(kpas.size(), c.keepalives) << c.name;
    // A keepalive repeats the op and request id, so it can be matched to the running request, and
    // is told from the final answer by status 05; one more byte, 01, follows.
    for (const std::string& k : kpas) EXPECT_EQ(k, c.blob.substr(0, 3) + H("0501")) << c.name;
    std::vector<std::chrono::milliseconds> slept;
    // The sleeper records durations in the clock's own unit; they are converted so that the list
    // can be compared with the milliseconds of the case.
    for (auto d : rig.sleeper.sleeps()) slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    EXPECT_EQ(slept, c.sleeps) << c.name;
  }
}

TEST(VirtualBadge, SecondRequestWhileBusyIsAnsweredAtOnce) {
  BadgeRig rig;
  rig.badge.set_latency_ms(0);
  Gate gate;
  rig.badge.set_custom_cmd_handler([&](const std::string& p) {
    // Holds the first request inside the handler, and the badge counts as busy for as long as the
    // handler runs.
    gate.wait();
    return p;
  });
  // Runs on a thread of its own, because handle returns only when the badge has finished.
  auto first = std::async(std::launch::async, [&] { return rig.badge.handle(H("10010000") + "x"); });
  // Without this wait the ping below could reach the badge first and get a normal answer.
  ASSERT_TRUE(gate.wait_entered());
  // Status 03 is BUSY. The refused request is not queued: the caller has its final answer and must
  // send again.
  EXPECT_EQ(rig.badge.handle(H("00020000")), H("00020003"));
  rig.badge.set_fail_next_with_internal(true);
  // The injected failure is looked at before the busy flag, so INTERNAL (04) wins over BUSY. This
  // reply must not clear the busy state of the request still running.
  EXPECT_EQ(rig.badge.handle(H("00030000")), H("00030004"));  // independent of busy
  // Must come before the result is collected below, since the first request cannot return until
  // the gate opens.
  gate.open();
  EXPECT_EQ(first.get(), H("10010000") + "x");
  // A normal answer shows that the busy flag was cleared when the first request ended.
  EXPECT_EQ(rig.badge.handle(H("00040000")), H("00040000"));
}

TEST(VirtualBadge, ErrorsOfHandlerOrCallbackLeaveAndClearBusy) {
  BadgeRig rig;
  rig.badge.set_custom_cmd_handler([](const std::string&) -> std::string { throw std::runtime_error("boom"); });
  EXPECT_THROW(rig.badge.handle(H("10010000")), std::runtime_error);
  // A SLEEP of 0 ms with the keepalive byte set still calls the callback once, so the callback
  // throws without any time having to pass. Its own exception type arrives, which shows that it is
  // passed on and not replaced.
  EXPECT_THROW(rig.badge.handle(H("04020000 0000 01"), [](const std::string&) { throw std::logic_error("cb"); }),
               std::logic_error);
  // Both exceptions left in the middle of a request. Had either left the busy flag set, this ping
  // would be answered BUSY.
  EXPECT_EQ(rig.badge.handle(H("00030000")), H("00030000"));
}

TEST(VirtualBadge, MacMustBeSixBytes) {
  // One byte short, empty and one byte too long; the message gives the length received.
  for (const std::string& mac : {std::string(5, 'a'), std::string(), std::string(7, 'a')}) {
    try {
      VirtualBadge badge({.mac = mac});
      ADD_FAILURE() << mac.size();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "mac must be 6 bytes, got " + std::to_string(mac.size()));
    }
  }
  VirtualBadge badge({.mac = MAC_A});
  // The length is checked before the stored address changes, so the next line still reads the old
  // MAC.
  EXPECT_THROW(badge.set_mac("abc"), std::invalid_argument);
  EXPECT_EQ(badge.mac(), MAC_A);
  EXPECT_EQ(badge.name(), "VirtualBadge");
  EXPECT_EQ(badge.caps(), 0xFF);
  // The 1024-byte response buffer less the 4-byte sub-protocol header.
  EXPECT_EQ(badge.max_blob(), 1020);
  EXPECT_EQ(badge.fill_response_cap(), 1020);
  EXPECT_EQ(badge.latency_ms(), 5);
}

// ---------------------------------------------------------------- owner operations

int threads_named(const std::string& name) {
  // Counts in the process-wide thread list and not in one bridge, so the tests that ask for
  // exactly one worker or none rely on earlier bridges having joined theirs.
  int n = 0;
  for (const core::ThreadInfo& t : core::registered_threads()) n += t.name == name;
  return n;
}

// Threads register themselves once running: wait for at least one of that name.
int started_threads_named(const std::string& name) {
  // Stops waiting at the first thread of that name but returns the full count, so a second worker
  // already registered for the same slot would show as 2.
  for (auto limit = std::chrono::steady_clock::now() + 5s;
       threads_named(name) == 0 && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(1ms);
  return threads_named(name);
}

TEST(VirtualBridgeSlots, AttachAcceptsOnlySlotsTheBridgeHolds) {
  Rig rig;
  // Checks the text as well as the type, because the slot number in the message tells the owner
  // which attach was refused.
  auto expect_slot_error = [&](std::int64_t slot) {
    try {
      rig.bridge.attach_badge(rig.badge(MAC_A), slot);
      ADD_FAILURE() << slot;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "slot " + std::to_string(slot) + " is not a slot this bridge holds now");
    }
  };
  // Slots 1 and 2 exist from the start. Slot 3 is refused until a host enables extended slots,
  // even though the bridge was made with room for five.
  rig.attach(1, MAC_A);
  rig.attach(2, MAC_B);
  expect_slot_error(3);
  expect_slot_error(0);
  expect_slot_error(-1);
  // 4 is the new total, legacy slots included: slots 3 and 4 may be used now and slot 5 is still
  // refused.
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 4}))), Ok(1, OP_SLOTS, H("0107040100")));
  rig.attach(4, MAC_C);
  expect_slot_error(5);
  // A missing badge is refused although slot 1 is valid; an owner empties a slot with
  // detach_badge.
  EXPECT_THROW(rig.bridge.attach_badge(nullptr, 1), std::invalid_argument);

  // Without extended slots the host's request to enable them is an unknown operation, so slot 3
  // cannot come into being.
  Rig legacy(0);
  ASSERT_EQ(legacy.send(Req(1, OP_SLOTS, B({1, 4}))), Err(1, OP_SLOTS, STATUS_UNKNOWN_OP));
  EXPECT_THROW(legacy.attach(3, MAC_A), std::invalid_argument);
}

TEST(VirtualBridgeSlots, ExtendedConnectIsCompletedByTheOwner) {
  Rig rig;
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 4}))), Ok(1, OP_SLOTS, H("0107040100")));
  // The connect reserves the lowest free extended slot, 3 for MAC_A and 4 for the MAC_B that
  // follows, and leaves it to the owner to supply the badge.
  ASSERT_EQ(rig.send(Req(1, OP_FORCE_CONNECT, MAC_A + B({1, 0x02}))), Ok(1, OP_FORCE_CONNECT));
  // Option byte 0x12 where the other has 0x02: the slot is reserved for a peer of kind bridge, and
  // the badge attached later takes over that kind.
  ASSERT_EQ(rig.send(Req(1, OP_FORCE_CONNECT, MAC_B + B({1, 0x12}))), Ok(1, OP_FORCE_CONNECT));
  // Completed in the opposite order to the connects, which shows that the slot is found by the
  // badge's MAC and not by taking the next reservation in line.
  EXPECT_EQ(rig.bridge.complete_pending_connect(rig.badge(MAC_B)), 4);
  EXPECT_EQ(rig.bridge.complete_pending_connect(rig.badge(MAC_A)), 3);
  try {
    // The reservation was used up by the first completion. An attached badge with the same MAC
    // does not count as a pending connect.
    rig.bridge.complete_pending_connect(rig.badge(MAC_B));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no extended connect pending for this badge");
  }
  // Slot 4 holds a bridge-kind peer, slot 3 a badge.
  EXPECT_EQ(rig.send(Req(1, OP_SLOT_LIST, B({2}))),
            Ok(1, OP_SLOT_LIST, H("04020200") + slot_record(2, MAC_A) + slot_record(3, MAC_B, 2, 2)));
  // Completing a connect starts the slot's worker just as a direct attach does.
  EXPECT_EQ(started_threads_named("vbridge-slot3"), 1);
  EXPECT_EQ(started_threads_named("vbridge-slot4"), 1);
}

TEST(VirtualBridgeSlots, LoweredTotalKeepsBadgesButRefusesNewAttaches) {
  Rig rig;
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 5}))), Ok(1, OP_SLOTS, H("0107050100")));
  rig.attach(3, MAC_A);
  rig.attach(5, MAC_B);
  // Slots 3 and 5 are taken, so the lowest free one is 4 and MAC_C is reserved there.
  ASSERT_EQ(rig.send(Req(1, OP_FORCE_CONNECT, MAC_C + B({1, 0x02}))), Ok(1, OP_FORCE_CONNECT));
  // Slots 4 and 5 now lie beyond the total. The badge in slot 5 stays attached but hidden, and the
  // reservation of slot 4 is still found below, where it leads to a slot error.
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 3}))), Ok(1, OP_SLOTS, H("0107030100")));
  EXPECT_THROW(rig.attach(4, MAC_C), std::invalid_argument);
  // Slot 5 is refused although it still holds a badge: the current total decides, not what the
  // slot contains.
  EXPECT_THROW(rig.attach(5, MAC_C), std::invalid_argument);
  try {
    rig.bridge.complete_pending_connect(rig.badge(MAC_C));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "slot 4 is not a slot this bridge holds now");
  }
  // After these attempts the reservation is gone: once the total is back at 5, the list below
  // shows slot 4, index 3, as empty.
  EXPECT_THROW(rig.bridge.complete_pending_connect(rig.badge(MAC_C)), std::invalid_argument);
  // Slot 3 still works; disable then detaches 3 and 5 and keeps the legacy slots.
  rig.attach(1, MAC_C);
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 5}))), Ok(1, OP_SLOTS, H("0107050100")));
  // The reply starts with the total 5, first index 2, three records and no more to come. MAC_B
  // appears in slot 5 again without a new attach, because lowering the total had not removed it.
  EXPECT_EQ(rig.send(Req(1, OP_SLOT_LIST, B({2}))),
            Ok(1, OP_SLOT_LIST, H("05020300") + slot_record(2, MAC_A) + empty_record(3) + slot_record(4, MAC_B)));
  // Disabling, unlike lowering the total, detaches the badges of the extended slots; the list
  // after the next enable shows them empty while MAC_C stays in slot 1.
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({2}))), Ok(1, OP_SLOTS, H("0107020100")));
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 5}))), Ok(1, OP_SLOTS, H("0107050100")));
  EXPECT_EQ(rig.send(Req(1, OP_SLOT_LIST, B({0}))),
            Ok(1, OP_SLOT_LIST, H("05000500") + slot_record(0, MAC_C) + empty_record(1) + empty_record(2) +
                                    empty_record(3) + empty_record(4)));
}

TEST(VirtualBridgeSlots, OneWorkerPerSlotNumberSurvivesDetach) {
  Rig rig;
  rig.attach(1, MAC_A);
  rig.bridge.detach_badge(1);
  // Detaching an empty slot does nothing, so an owner need not know whether a badge is still
  // there.
  rig.bridge.detach_badge(1);
  rig.bridge.set_badge_connected(1, true);  // nothing attached: no effect, no error
  rig.attach(1, MAC_B);
  // Replaces MAC_B without a detach. The worker belongs to the slot number and not to the badge,
  // so neither this nor the attach after a detach starts another.
  rig.attach(1, MAC_C);
  EXPECT_EQ(started_threads_named("vbridge-slot1"), 1);
  EXPECT_EQ(threads_named("vbridge-slot2"), 0);
}

TEST(VirtualBridgeSlots, ExtendedSlotsMustKeepTheTotalInOneByte) {
  // The two legacy slots are added first: -3 gives a total of -1 and 254 gives 256, both just
  // outside one byte. 1 << 40 shows that the value is checked at its full width and not after
  // being cut.
  for (std::int64_t bad : {-3LL, 254LL, 1LL << 40})
    EXPECT_THROW(VirtualBridge({.extended_slots = bad}), std::out_of_range) << bad;
  // The ends of the allowed range, where 2 + -2 = 0 and 2 + 253 = 255, and the value that switches
  // the slot operations off.
  for (std::int64_t ok : {-2LL, 0LL, 253LL}) {
    VirtualBridge bridge({.extended_slots = ok});
    const auto reply = bridge.handle_out_packet(Req(1, OP_SLOTS, B({1, 255})));
    ASSERT_EQ(reply.size(), 1u);
    // With 0 the operation is answered as unknown, so there is no payload to compare.
    if (ok == 0) continue;
    // Second byte the largest total, third the total now in force, which does not fall below the
    // two legacy slots. For 253 the payload is 01 FF FF 01 00, for -2 it is 01 00 02 01 00.
    EXPECT_EQ(show(reply[0]), show(Ok(1, OP_SLOTS, B({1, static_cast<int>(2 + ok),
                                                      static_cast<int>(std::max<std::int64_t>(2, 2 + ok)), 1, 0}))));
  }
}

TEST(VirtualBridgeSlots, FieldsTooWideForTheirRecordFailTheRequest) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::uint8_t op;
  };
  // Values are checked when a reply is built, not when they are set or the badge is attached. Caps
  // have four bytes in the record, so 2^32 is the first value that does not fit; the others belong
  // in one byte, or two for max_blob.
  const std::vector<Case> cases = {
      {"caps 2^32 in the route list", [](Rig& r) { r.attach(1, MAC_A, {.caps = 1LL << 32}); }, OP_ROUTE_LIST},
      {"addr_type 256 in the route list", [](Rig& r) { r.attach(2, MAC_A)->set_addr_type(256); }, OP_ROUTE_LIST},
      {"max_blob -1 in the route list", [](Rig& r) { r.attach(1, MAC_A, {.max_blob = -1}); }, OP_ROUTE_LIST},
      {"proto 300 in the slot list", [](Rig& r) { r.attach(1, MAC_A, {.proto_version = 300}); }, OP_SLOT_LIST},
      {"kind 256 in the slot list", [](Rig& r) { r.attach(2, MAC_A, {}, 256); }, OP_SLOT_LIST},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    // The error goes to whoever wrote the report and no reply is produced. Session 2 keeps the
    // mark of the request it had begun: in use, this op, count 1.
    EXPECT_ANY_THROW(rig.bridge.handle_out_packet(Req(2, c.op))) << c.name;
    // The request start stands; the bridge keeps answering.
    EXPECT_EQ(rig.send(Raw(0x88, 1, 0, 3, OP_STATUS)), Ok(1, OP_STATUS, status_rows({{2, {1, c.op, 1}}})))
        << c.name;
  }
  Rig rig;
  // A negative number is refused like one that is too large; it is not sent as FF FF FF FF.
  rig.attach(1, MAC_A, {.caps = -1});
  EXPECT_THROW(rig.bridge.handle_out_packet(Req(2, OP_ROUTE_LIST)), std::out_of_range);
}

// The tunnel reply carries the answer's length in 16 bits: a longer answer is refused,
// not sent with a wrapped length.
TEST(VirtualBridgeTunnel, AnswerLongerThanItsLengthFieldFailsThePoll) {
  Rig rig;
  // 65532 bytes and the 4-byte badge header make 65536, one more than the 16-bit length can say.
  rig.attach(1, MAC_A, {.custom_cmd_handler = [](const std::string&) { return std::string(65532, 'x'); }});
  ASSERT_EQ(rig.send(Fwd(1, ROUTE_SLOT_PRIMARY, H("10010000"))), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  bool refused = false;
  for (auto limit = std::chrono::steady_clock::now() + 5s; !refused && std::chrono::steady_clock::now() < limit;) {
    try {
      // The badge delivers its answer without complaint; the error appears in the poll that tries
      // to build the reply. Until the worker has delivered, a poll is simply pending.
      ASSERT_EQ(rig.send(Poll(1)), T(1, OP_TUNNEL_POLL, TUNNEL_PENDING));
      std::this_thread::sleep_for(1ms);
    } catch (const std::out_of_range&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // 65531 bytes of handler output make a 65535-byte answer, which still fits.
  rig.clock.advance(3001ms);
  auto badge = rig.attach(2, MAC_B, {.custom_cmd_handler = [](const std::string&) { return std::string(65531, 'y'); }});
  // The failed poll left its exchange in flight, which would make this forward BUSY. The 3001 ms
  // added before make that exchange stale, so the forward discards it and takes its place.
  ASSERT_EQ(rig.send(Fwd(1, ROUTE_SLOT_SECONDARY, H("10020000"))), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  std::optional<std::string> first;
  for (auto limit = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < limit;) {
    first = rig.send(Poll(1));
    // The first reply that is not pending is kept; the long answer stays in the big buffer for
    // fetches this test does not make.
    if (first != T(1, OP_TUNNEL_POLL, TUNNEL_PENDING)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first);
  // Header and start of the first report: flags 01 for more to come, 00E8 for 232 payload bytes,
  // status 00 and op 22. Then the tunnel result 00 and the blob length FFFF, which is 65535.
  EXPECT_EQ(first->substr(0, 11), H("8401000100e8 00 22 00 ffff"));
}

// ---------------------------------------------------------------- logs and stop

TEST(VirtualBridgeLogs, DropsAreLoggedOnlyWithLogFrames) {
  for (bool log_frames : {false, true}) {
    // A new capture for each pass, so the lines of one setting do not mix with those of the other.
    core::logging::ScopedCapture cap(VIRTUAL_LOGGER_NAME);
    Rig rig(5, log_frames);
    for (const std::string& out : {H("82010003000001"), Raw(0x8A, 1, 0, 3, 1), Raw(0x82, 0, 0, 3, 1)})
      EXPECT_TRUE(rig.bridge.handle_out_packet(out).empty());
    // Each of the three reports is dropped for a different reason, cut short, unknown instruction
    // or session 0, but the line logged is the same.
    const std::vector<std::string> expected =
        log_frames ? std::vector<std::string>(3, "vbridge: dropping non-v2 / bad-SID OUT packet")
                   : std::vector<std::string>{};
    EXPECT_EQ(cap.messages(), expected);
  }
}

TEST(VirtualBridgeLogs, BadgeErrorAndLateResponsesAreLogged) {
  core::logging::ScopedCapture cap(VIRTUAL_LOGGER_NAME);
  Rig rig(5, true);
  // One handler serves both halves: "boom" throws at once, any other payload waits at the gate so
  // that its answer can be made late.
  rig.attach(1, MAC_A, {.custom_cmd_handler = [&](const std::string& p) -> std::string {
                          if (p == "boom") throw std::runtime_error("radio fell over");
                          rig.gate.wait();
                          return p;
                        }});
  ASSERT_EQ(rig.send(Fwd(1, 0x100, H("10010000") + "boom")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  // The poll that ends this loop has collected the BLE_ERR, which also frees the tunnel for the
  // second forward; without it that forward would be BUSY.
  for (auto limit = std::chrono::steady_clock::now() + 5s;
       rig.send(Poll(1)) == T(1, OP_TUNNEL_POLL, TUNNEL_PENDING) && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(cap.records().empty());
  const core::logging::Record error = cap.records().front();
  EXPECT_EQ(error.level, core::logging::ERROR);
  EXPECT_EQ(error.message, "vbridge slot=1 badge raised \xE2\x80\x94 synthesising BLE_ERR");
  // The thrown text is kept beside the message in the record, so the log shows the cause although
  // the host sees just the status.
  EXPECT_NE(error.exc_text.find("radio fell over"), std::string::npos);

  // A late answer with nothing in flight.
  ASSERT_EQ(rig.send(Fwd(1, 0x100, H("10020000") + "late")), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  // The handler must hold the request before time moves, so that its answer is sure to come after
  // the time-out.
  ASSERT_TRUE(rig.gate.wait_entered());
  rig.clock.advance(3001ms);
  // The poll that reports the time-out also clears the exchange, and the answer released next
  // finds nothing in flight.
  ASSERT_EQ(rig.send(Poll(1)), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT));
  rig.gate.open();
  // A dropped answer leaves no trace in any reply, so the log is the place to see when the worker
  // has delivered it.
  for (auto limit = std::chrono::steady_clock::now() + 5s;
       !cap.contains("drop late tunnel response") && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cap.contains("vbridge: drop late tunnel response (no in-flight)"));
}

TEST(VirtualBridgeStop, EndsIdleWorkersAtOnceAndLeavesForwardsToTimeOut) {
  Rig rig;
  ASSERT_EQ(rig.send(Req(1, OP_SLOTS, B({1, 3}))), Ok(1, OP_SLOTS, H("0107030100")));
  rig.attach(1, MAC_A);
  rig.attach(2, MAC_B);
  rig.attach(3, MAC_C);
  // A thread enters the list once it runs. Waiting for it makes the later count of zero mean that
  // the worker ended, not that it had not yet started.
  ASSERT_EQ(started_threads_named("vbridge-slot3"), 1);
  const auto start = std::chrono::steady_clock::now();
  rig.bridge.stop();
  // Below one worker's 2 s join bound, so no idle worker was left to run it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The workers are gone from the list when stop returns, so they were joined and not merely told
  // to end.
  EXPECT_EQ(threads_named("vbridge-slot1") + threads_named("vbridge-slot2") + threads_named("vbridge-slot3"), 0);
  // The badge is still attached, so the route is valid and the forward is accepted. No worker is
  // left to serve it, and the host learns that from the time-out.
  ASSERT_EQ(rig.send(Fwd(1, 0x100, H("00010000"))), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  rig.clock.advance(3001ms);
  EXPECT_EQ(rig.send(Poll(1)), T(1, OP_TUNNEL_POLL, TUNNEL_TIMEOUT));
  rig.bridge.stop();  // twice is harmless
}

TEST(VirtualBridgeStop, DestructorWaitsForARunningBadge) {
  // Declared outside the block, like the gate: the handler writes to both while the bridge's
  // destructor is waiting for it.
  std::atomic<bool> finished{false};
  Gate gate;
  {
    VirtualBridge bridge;
    auto badge = std::make_shared<VirtualBadge>(VirtualBadgeFields{
        .mac = MAC_A, .latency_ms = 0, .custom_cmd_handler = [&](const std::string& p) {
          gate.wait();
          // Keeps the handler running after the gate opens, so that the block ends and the
          // destructor begins while the badge is still at work.
          std::this_thread::sleep_for(50ms);
          finished = true;
          return p;
        }});
    bridge.attach_badge(badge, 1);
    ASSERT_EQ(bridge.handle_out_packet(Fwd(1, 0x100, H("10010000"))).at(0), T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
    ASSERT_TRUE(gate.wait_entered());
    // The last step before the bridge is destroyed. With the gate closed the destructor would wait
    // for a handler that cannot return.
    gate.open();
  }
  // Set near the end of the handler; seeing it here shows that the destructor waited for the
  // running request.
  EXPECT_TRUE(finished);
}

// Real time: the badge sleeps 5 s in 200 ms slices; its keepalives keep a poll
// loop pending past the 3 s time-out until the answer arrives.
TEST(VirtualBridgeRealTime, FiveSecondSleepWithKeepalivesCompletes) {
  // Default options, hence the system clock for the bridge's time-out as well as for the badge's
  // sleep; no fake time is involved.
  VirtualBridge bridge;
  bridge.attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A}), 1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(bridge.handle_out_packet(Fwd(2, 0x100, H("04770000 8813 01"))).at(0),
            T(2, OP_TUNNEL_FORWARD, TUNNEL_PENDING));
  std::string reply;
  // Polls like a real host, every 50 ms. The 10 s limit ends the loop if the answer does not come,
  // and the last pending reply then fails the comparison.
  do {
    std::this_thread::sleep_for(50ms);
    reply = bridge.handle_out_packet(Poll(2)).at(0);
  } while (reply == T(2, OP_TUNNEL_POLL, TUNNEL_PENDING) && std::chrono::steady_clock::now() - start < 10s);
  EXPECT_EQ(show(reply), show(T(2, OP_TUNNEL_POLL, TUNNEL_OK, H("04770000"))));
  // A lower bound, so that an answer sent before the 5000 ms of the request had passed would be
  // caught.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------- transport

std::vector<std::uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }

// Writer and reader share one bridge and one queue, as the two connections of a client do: replies
// to what the writer sends are read from the other.
struct TransportRig {
  std::shared_ptr<VirtualBridge> bridge = std::make_shared<VirtualBridge>();
  std::shared_ptr<VirtualReplyQueue> queue = std::make_shared<VirtualReplyQueue>();
  VirtualTransport writer{bridge, queue, "write"};
  VirtualTransport reader{bridge, queue, "read"};
};

// Runs a call that must fail as closed. Error number 0 and device_gone() false matter to callers
// that would otherwise treat the error as an unplugged device.
void expect_closed(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const platform::OsError& e) {
    EXPECT_STREQ(e.what(), "virtual transport closed");
    EXPECT_EQ(e.error_number(), 0);
    EXPECT_FALSE(e.device_gone());
  }
}

TEST(VirtualTransport, WrittenReportsAreAnsweredIntoTheSharedQueue) {
  TransportRig rig;
  EXPECT_EQ(rig.writer.role(), "write");
  rig.writer.write_report(V(Req(1, OP_ECHO, "one")));
  rig.writer.write_report(V(Raw(0x82, 0, 0, 3, OP_ECHO)));  // dropped: nothing queued
  rig.writer.write_report(V(Req(2, OP_ECHO, "two")));
  // Three reports were written and two answered: a dropped report does not leave an empty entry in
  // the queue.
  EXPECT_EQ(rig.queue->size(), 2u);
  EXPECT_EQ(rig.reader.read_report(), V(Ok(1, OP_ECHO, "one")));
  EXPECT_EQ(rig.reader.read_report(), V(Ok(2, OP_ECHO, "two")));
  // A bridge error passes out of the write, nothing is queued, the transport stays open.
  rig.bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .addr_type = 999}), 1);
  // The address type 999 set on the badge does not fit its byte. The bridge's error reaches the
  // writer unchanged, before anything is queued.
  EXPECT_THROW(rig.writer.write_report(V(Req(1, OP_ROUTE_LIST))), std::out_of_range);
  EXPECT_EQ(rig.queue->size(), 0u);
  // The transport stays usable after a failed write, and the next reply is the first thing the
  // reader gets.
  rig.writer.write_report(V(Req(1, OP_ECHO, "three")));
  EXPECT_EQ(rig.reader.read_report(), V(Ok(1, OP_ECHO, "three")));
}

TEST(VirtualTransport, TwoClientsOfOneBridgeKeepSeparateQueues) {
  auto bridge = std::make_shared<VirtualBridge>();
  auto q1 = std::make_shared<VirtualReplyQueue>();
  auto q2 = std::make_shared<VirtualReplyQueue>();
  // Both have the role "write" and are read from below: the role is a label and does not limit
  // what a transport may do.
  VirtualTransport a(bridge, q1, "write"), b(bridge, q2, "write");
  a.write_report(V(Req(1, OP_ECHO, "a")));
  b.write_report(V(Req(2, OP_ECHO, "b")));
  EXPECT_EQ(a.read_report(), V(Ok(1, OP_ECHO, "a")));
  EXPECT_EQ(b.read_report(), V(Ok(2, OP_ECHO, "b")));
  // With a deadline of now, an empty queue times out at once. It shows that the reply to the other
  // client did not end up here as well.
  EXPECT_THROW(a.read_report(platform::hid::Clock::now()), platform::TimeoutError);
}

TEST(VirtualTransport, CloseFailsLaterCallsAndDropsQueuedReports) {
  TransportRig rig;
  rig.writer.write_report(V(Req(1, OP_ECHO, "queued")));
  rig.reader.close();
  // A second close has no effect and raises nothing.
  rig.reader.close();
  EXPECT_TRUE(rig.reader.closed());
  expect_closed([&] { rig.reader.read_report(); });
  // Closing one transport closes neither the bridge nor the queue; the writer still gets its
  // request answered.
  rig.writer.write_report(V(Req(1, OP_ECHO, "still open")));
  rig.writer.close();
  expect_closed([&] { rig.writer.write_report(V(Req(1, OP_ECHO, "x"))); });
  // Both replies are still in the queue. The closed reader refuses to hand them out, but close
  // does not empty a queue that other transports may share.
  EXPECT_EQ(rig.queue->size(), 2u);
}

TEST(VirtualTransport, WaitingReaderWakesOnCloseCancelAndDeadline) {
  TransportRig rig;
  // Waits without a deadline, so nothing but the close can end this read.
  auto waiting = std::async(std::launch::async, [&] { rig.reader.read_report(); });
  // Gives the other thread time to block in the read. If it is slower, it finds the transport
  // already closed and fails with the same error.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  rig.reader.close();
  expect_closed([&] { waiting.get(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // woken, not polled

  // A second rig, since a closed reader cannot be opened again.
  TransportRig rig2;
  std::stop_source cancel;
  auto cancelled = std::async(std::launch::async, [&] { rig2.reader.read_report(std::nullopt, cancel.get_token()); });
  std::this_thread::sleep_for(20ms);
  cancel.request_stop();
  try {
    cancelled.get();
    ADD_FAILURE();
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED);
    // 995 is the Windows code for an aborted operation, so code that looks at either error number
    // recognises a cancelled read.
    EXPECT_EQ(e.winerror(), 995);
  }
  EXPECT_THROW(rig2.reader.read_report(platform::hid::Clock::now() + 10ms), platform::TimeoutError);
  // A queued report is returned even past the deadline.
  rig2.writer.write_report(V(Req(1, OP_ECHO, "x")));
  // The queue is looked at before the deadline, so a reply that has already arrived is not lost to
  // a reader that comes late.
  EXPECT_EQ(rig2.reader.read_report(platform::hid::Clock::now() - 1s), V(Ok(1, OP_ECHO, "x")));
}

// The bridge as a node of the virtual HID bus, found by enumeration as the maker's
// debug interface (usage page 0xF1DC, usage 1) and driven through a bus connection.
TEST(VirtualTransport, BridgeAnswersAsANodeOfTheVirtualBus) {
  platform::hid::VirtualHidBus bus;
  auto bridge = std::make_shared<VirtualBridge>();
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .latency_ms = 0}), 1);
  // The handler holds the shared bridge by value, so the bridge lives at least as long as the
  // handler does.
  auto device = bus.plug({.vid = 0x1915, .pid = 0x520F, .product_name = "Talvenor Debug HID Device"},
                         platform::hid::make_report_descriptor(0xF1DC, 1, IN_REPORT_SIZE, OUT_REPORT_SIZE),
                         [bridge](platform::hid::VirtualHidDevice& dev, std::span<const std::uint8_t> report) {
                           // The bridge takes its bytes as a string, and each reply it returns
                           // becomes an input report of the device.
                           const std::string out(report.begin(), report.end());
                           for (const std::string& in : bridge->handle_out_packet(out))
                             dev.push_input(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
                         });
  const std::vector<platform::hid::HidDeviceInfo> nodes = bus.enumerate();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].usage_page, 0xF1DC);
  EXPECT_EQ(nodes[0].usage, 1);
  EXPECT_EQ(nodes[0].report_size_in, IN_REPORT_SIZE);
  EXPECT_EQ(nodes[0].report_size_out, OUT_REPORT_SIZE);

  auto conn = bus.open(nodes[0].path, nodes[0].report_size_in);
  // A function, so that every read gets a fresh five seconds and time spent in earlier steps does
  // not shorten later ones.
  const auto deadline = [] { return platform::hid::Clock::now() + 5s; };
  conn->write_report(V(Req(1, OP_ECHO, "over the bus")));
  EXPECT_EQ(conn->read_report(deadline()), V(Ok(1, OP_ECHO, "over the bus")));
  conn->write_report(V(Fwd(1, ROUTE_SLOT_PRIMARY, encode_tunnel_sub_request(TUNNEL_OP_PING, 0x4242))));
  EXPECT_EQ(conn->read_report(deadline()), V(T(1, OP_TUNNEL_FORWARD, TUNNEL_PENDING)));
  std::vector<std::uint8_t> reply;
  for (auto limit = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < limit;) {
    conn->write_report(V(Poll(1)));
    // Each poll is answered by exactly one report, so one read for each write keeps the two in
    // step; an unread reply would be taken for the answer to the next poll.
    reply = conn->read_report(deadline());
    if (reply != V(T(1, OP_TUNNEL_POLL, TUNNEL_PENDING))) break;
    std::this_thread::sleep_for(1ms);
  }
  const TunnelResult result = parse_tunnel_forward_response(decode(std::span<const std::uint8_t>(reply))->payload.view());
  EXPECT_EQ(result.status, TUNNEL_OK);
  // The request id went to the badge and came back inside the blob, which shows that the answer
  // belongs to this ping.
  EXPECT_EQ(parse_tunnel_sub_response(result.blob).req_id, 0x4242);
  EXPECT_EQ(device->write_log().front(), V(Req(1, OP_ECHO, "over the bus")));
  bus.unplug(nodes[0].path);
  // The open connection notices that its node is gone: the write fails instead of reaching the
  // bridge, which still exists.
  EXPECT_THROW(conn->write_report(V(Poll(1))), platform::OsError);
}

// ---------------------------------------------------------------- advertisement ring

// One request answered in a single report: its status and payload.
struct Answer {
  // -1 stands for no reply, several replies or one that does not decode, and differs from any
  // status byte a bridge can send.
  int status = -1;
  std::string payload;
};

// Uses session 1 and expects the whole answer in one report. Longer answers have to be fetched by
// hand, as done below for a long payload.
Answer ask(VirtualBridge& bridge, int op, std::string_view body = {}) {
  const std::vector<std::string> out = bridge.handle_out_packet(Req(1, op, body));
  if (out.size() != 1) return {};
  const std::optional<V2Frame> f = decode(out[0]);
  if (!f) return {};
  // The payload is copied out because the frame and the report it was decoded from end with this
  // function.
  return {f->status, std::string(f->payload.view())};
}

std::string le32(std::uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }
// The cursor is the number of the next advertisement wanted. A `max` of 0 sets no limit of its
// own.
std::string read_req(std::uint32_t cursor, int max) { return le32(cursor) + B({max}); }

VirtualAdvertisement adv_of(const std::string& mac, int rssi, std::string payload) {
  return {.mac = mac, .rssi_dbm = rssi, .payload = std::move(payload)};
}

TEST(VirtualBridgeAdvertisements, RingAnswersInfoReadAndPayloadByNumber) {
  core::FakeClock clock;
  // A capacity of 3 lets the fourth advertisement push the first one out.
  VirtualBridge bridge({.clock = &clock, .adv_capacity = 3});
  // The numbers are the newest sequence number, the oldest one kept, the capacity, the dropped
  // count and the entries held. In an empty new ring the first two are 0, so the last number is
  // what tells it from a ring holding entry 0.
  EXPECT_EQ(parse_adv_info(ask(bridge, OP_ADV_INFO).payload), (AdvInfoResult{0, 0, 3, 0, 0}));
  EXPECT_EQ(bridge.advertise(adv_of(MAC_A, -40, "a0")), 0);
  // Puts 7 ms between the two entries, to be found again as the second entry's time difference in
  // a read.
  clock.advance(std::chrono::milliseconds(7));
  EXPECT_EQ(bridge.advertise(adv_of(MAC_B, -50, "b1")), 1);
  EXPECT_EQ(parse_adv_info(ask(bridge, OP_ADV_INFO).payload), (AdvInfoResult{1, 0, 3, 0, 2}));

  struct Case {
    const char* what;
    std::uint32_t cursor;
    int max;
    std::vector<std::string> macs;
    std::uint32_t next;
    bool missed;
  };
  // `next` is the cursor for the following read, one past the last entry returned: both entries
  // give 2, the first alone gives 1. A reader that has caught up gets nothing and keeps its
  // cursor.
  const std::vector<Case> reads = {
      {"from the start, all", 0, 0, {MAC_A, MAC_B}, 2, false},
      {"at most one", 0, 1, {MAC_A}, 1, false},
      {"from the second", 1, 0, {MAC_B}, 2, false},
      {"caught up", 2, 0, {}, 2, false},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.what);
    const Answer a = ask(bridge, OP_ADV_READ, read_req(c.cursor, c.max));
    ASSERT_EQ(a.status, STATUS_OK);
    const AdvReadResult r = parse_adv_read(a.payload);
    EXPECT_EQ(r.next_cursor, c.next);
    // The newest number in the ring, reported even by a read that returns less, so a reader can
    // tell how far behind it is.
    EXPECT_EQ(r.head_seq, 1u);
    EXPECT_EQ(r.missed(), c.missed);
    ASSERT_EQ(r.summaries.size(), c.macs.size());
    for (std::size_t i = 0; i < c.macs.size(); ++i) EXPECT_EQ(r.summaries[i].addr, c.macs[i]);
  }
  const AdvReadResult both = parse_adv_read(ask(bridge, OP_ADV_READ, read_req(0, 0)).payload);
  EXPECT_EQ(both.summaries[0].rssi, -40);
  EXPECT_EQ(both.summaries[0].addr_type, 1);
  EXPECT_EQ(both.summaries[1].ts_delta_ms, 7u);  // after the read's first entry

  // The payload by sequence number, echoed; an unknown number has none.
  EXPECT_EQ(ask(bridge, OP_ADV_PAYLOAD, le32(1)).payload, le32(1) + B({2}) + "b1");
  EXPECT_EQ(ask(bridge, OP_ADV_PAYLOAD, le32(9)).payload, le32(9) + B({0}));
  // One byte is less than the sequence number needs, and the same holds for the cursor on the next
  // line. Such a body is refused, while a complete but unknown number is answered with an empty
  // payload.
  EXPECT_EQ(ask(bridge, OP_ADV_PAYLOAD, "\x01").status, STATUS_BAD_FLAGS);
  EXPECT_EQ(ask(bridge, OP_ADV_READ, "\x01").status, STATUS_BAD_FLAGS);

  // Past the capacity the oldest go; a reader behind them is told it missed some.
  bridge.advertise(adv_of(MAC_A, -41, "a2"));
  bridge.advertise(adv_of(MAC_A, -42, "a3"));
  // Four were heard and three fit: newest 3, oldest 1, capacity 3, one dropped, three held.
  EXPECT_EQ(parse_adv_info(ask(bridge, OP_ADV_INFO).payload), (AdvInfoResult{3, 1, 3, 1, 3}));
  const AdvReadResult late = parse_adv_read(ask(bridge, OP_ADV_READ, read_req(0, 0)).payload);
  EXPECT_TRUE(late.missed());
  // The first number returned can be computed from the answer: 4 - 3 = 1. The reader asked for 0,
  // so it lost exactly one.
  EXPECT_EQ(late.next_cursor - late.n_entries, 1u);
  EXPECT_EQ(late.n_entries, 3);
  EXPECT_EQ(ask(bridge, OP_ADV_PAYLOAD, le32(0)).payload, le32(0) + B({0}));

  // A reset empties the ring and the dropped count; the numbering goes on.
  EXPECT_EQ(ask(bridge, OP_ADV_RESET, B({ADV_RESET_RING | ADV_RESET_DROPPED})).status, STATUS_OK);
  // Newest stays 3 and oldest becomes 4, the number the next entry will get. Oldest above newest
  // marks a ring emptied by a reset.
  EXPECT_EQ(parse_adv_info(ask(bridge, OP_ADV_INFO).payload), (AdvInfoResult{3, 4, 3, 0, 0}));
  EXPECT_EQ(bridge.advertise(adv_of(MAC_B, -45, {})), 4);
}

// The ring is the bridge's fixed store, made with it: a badge in range for two
// laps of it leaves the heap where the made bridge left it (a ring filled as
// heard grew by some 100 kB a bridge over the first minutes of a run).
TEST(VirtualBridgeAdvertisements, TheRingTakesItsWholeStoreWhenTheBridgeIsMade) {
  VirtualBridge bridge;
  const auto hear = [&](std::int64_t n) {
    // The bytes are two AD structures: length 2, type 1, value 6, and length 4, type 9, the
    // complete local name "Ada".
    for (std::int64_t i = 0; i < n; ++i) bridge.advertise(adv_of(MAC_A, -40, B({2, 1, 6, 4, 9}) + "Ada"));
  };
  // A few advertisements before the measurement, so that memory taken once at first use is not
  // counted as growth.
  hear(16);
  const std::size_t made = talvenor::testing::heap_in_use();
  const std::int64_t capacity = VirtualBridgeOptions{}.adv_capacity;
  hear(2 * capacity);
  // 2048 more advertisements have gone through the ring. The 16 kB allowed leave room for
  // unrelated use of the heap and are far less than a ring growing with each entry would take.
  EXPECT_LT(talvenor::testing::heap_in_use(), made + 16 * 1024);
  const AdvInfoResult info = parse_adv_info(ask(bridge, OP_ADV_INFO).payload);
  EXPECT_EQ(info.count, static_cast<std::uint32_t>(capacity));
  // 16 + 2 * 1024 = 2064 were heard and 1024 are kept, so 1040 were dropped, which is the capacity
  // plus 16.
  EXPECT_EQ(info.dropped_total, static_cast<std::uint32_t>(capacity + 16));
}

TEST(VirtualBridgeAdvertisements, AdvertisementsGoingRoundAFullRingKeepNoBlockOfTheirOwn) {
  VirtualBridge bridge({.adv_capacity = 64});
  // A payload past the short-string size, as a badge's name makes it.
  const auto hear = [&](int n) {
    for (int i = 0; i < n; ++i) bridge.advertise(adv_of(MAC_A, -40, B({2, 1, 6, 4, 9}) + "Ada Lovelace's badge"));
  };
  hear(64);  // the first lap gives each entry its blocks
  // Three more laps overwrite each entry three times. The result is absent where the build cannot
  // count blocks, and the check is then skipped.
  const std::optional<std::size_t> kept = talvenor::testing::blocks_kept_from([&] { hear(3 * 64); });
  if (kept) {
    EXPECT_EQ(*kept, 0u) << "advertisements going round the ring stay where the first lap put them";
  }
  // A shorter payload now goes into an entry that held a longer one; reading it back shows that
  // reused storage carries the new content.
  const Answer a = ask(bridge, OP_ADV_PAYLOAD, le32(static_cast<std::uint32_t>(bridge.advertise(adv_of(MAC_B, -50, "after")))));
  ASSERT_EQ(a.status, STATUS_OK);
  EXPECT_NE(a.payload.find("after"), std::string::npos);
}

TEST(VirtualBridgeAdvertisements, ReadsStayWithinOneReportAndLongPayloadsAreFetched) {
  VirtualBridge bridge;
  for (int i = 0; i < 40; ++i) bridge.advertise(adv_of(MAC_A, -40, "x"));
  const Answer a = ask(bridge, OP_ADV_READ, read_req(0, 32));
  ASSERT_EQ(a.status, STATUS_OK);
  EXPECT_LE(a.payload.size(), RESP_PAYLOAD_MAX);
  // 32 entries are asked for, but the answer stops at the whole summaries that fit in one report
  // after its 16-byte head. The reader goes on from the returned cursor instead of fetching.
  EXPECT_EQ(parse_adv_read(a.payload).n_entries, (RESP_PAYLOAD_MAX - 16) / ADV_SUMMARY_SIZE);

  // 255 bytes is the longest payload allowed. With the 4-byte number and the length byte the
  // answer has 260 bytes, 232 in the first report and 28 in the second.
  const std::string ad = counting(255, 9);
  const std::int64_t seq = bridge.advertise(adv_of(MAC_B, -40, ad));
  const std::vector<std::string> first = bridge.handle_out_packet(Req(2, OP_ADV_PAYLOAD, le32(static_cast<std::uint32_t>(seq))));
  ASSERT_EQ(first.size(), 1u);
  std::string whole(decode(first[0])->payload.view());
  // Without the last flag the host knows that it must fetch; the second report brings the rest.
  EXPECT_EQ(decode(first[0])->flags & FLAG_LAST, 0);
  const std::vector<std::string> rest = bridge.handle_out_packet(Fetch(2, 1));
  ASSERT_EQ(rest.size(), 1u);
  whole += decode(rest[0])->payload.view();
  EXPECT_EQ(whole, le32(static_cast<std::uint32_t>(seq)) + B({255}) + ad);

  // 256 does not fit the single length byte that comes before the payload in the answer.
  EXPECT_THROW(bridge.advertise(adv_of(MAC_A, -40, std::string(256, 'x'))), std::invalid_argument);
  EXPECT_THROW(bridge.advertise(adv_of("short", -40, {})), std::invalid_argument);
  // 200 is beyond the signed byte of the summary, whose largest value is 127.
  EXPECT_THROW(bridge.advertise(adv_of(MAC_A, 200, {})), std::out_of_range);
  EXPECT_THROW(VirtualBridge({.adv_capacity = 0}), std::out_of_range);

  // A bridge without the ring refuses its operations.
  VirtualBridge without({.adv_ring = false});
  // The body is long enough for every one of these operations, so the refusal comes from the
  // missing ring and not from a short request.
  for (int op : {OP_ADV_INFO, OP_ADV_READ, OP_ADV_PAYLOAD, OP_ADV_RESET})
    EXPECT_EQ(ask(without, op, le32(0) + B({0})).status, STATUS_UNKNOWN_OP) << op;
}

TEST(VirtualBridgeAdvertisements, EveryChangeIsPushedToListenerAndOpenTransports) {
  auto bridge = std::make_shared<VirtualBridge>();
  std::vector<std::string> heard;
  bridge->set_push_listener([&heard](const std::string& r) { heard.push_back(r); });
  auto queue = std::make_shared<VirtualReplyQueue>();
  // Both transports bring the same queue to the bridge, which must count it once for push frames.
  VirtualTransport writer(bridge, queue, "write"), reader(bridge, queue, "read");

  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .name = "Talvenor Ada@BG0001"}), 1);
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_B, .advertising = false}), 2);
  // The returned number counts badges, not push frames. The bridge announces once for the whole
  // call, however many badges it adds.
  EXPECT_EQ(bridge->advertise_badges(), 1u);  // the silent one stays out
  bridge->advertise(adv_of(MAC_B, -60, {}));
  writer.write_report(V(Req(1, OP_ADV_RESET, B({ADV_RESET_RING}))));
  // One for the badges, one for the single advertisement and one for the reset: emptying the ring
  // is a change that readers must hear of too.
  EXPECT_EQ(bridge->announcements(), 3u);
  ASSERT_EQ(heard.size(), 3u);
  for (const std::string& r : heard) {
    const std::optional<V2Frame> f = decode(r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ins, INS_V2_PUSH);
    EXPECT_TRUE(f->is_push());
    // Session 0 is none of the six a host may use, so a push frame cannot be mistaken for the
    // reply to a request.
    EXPECT_EQ(f->sid, 0);
  }
  // The writer and reader share one queue: each push arrives there once, besides
  // the reset's own answer.
  EXPECT_EQ(queue->size(), 4u);
  // The first advertisement came before the reset was written, so its push frame is at the head of
  // the queue, and it is the same report the listener got.
  EXPECT_EQ(reader.read_report(), V(heard[0]));

  // A badge advertises its name unless it was given AD structures.
  auto badge = std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .name = "Talvenor Ada@BG0001"});
  const std::optional<ParsedAdvertisement> parsed = parse_ad_structures(badge->adv_payload(), "A6:A5:A4:A3:A2:A1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "Talvenor Ada@BG0001");
  // The identifier is the part of the advertised name after the @ sign.
  EXPECT_EQ(parsed->device_identifier, "BG0001");
  badge->set_adv_payload(H("03 08 5a52"));
  // A payload that has been set replaces the one made from the name and is returned byte for byte.
  EXPECT_EQ(badge->adv_payload(), H("03 08 5a52"));
}

// The management client's puller reads the ring when the bridge announces it: a badge
// in range, advertised by the bridge's own thread, reaches a subscriber.
TEST(VirtualBridgeAdvertisements, BadgeInRangeReachesTheClientsSubscription) {
  // The interval starts a thread in the bridge that advertises in real time, so the test does not
  // call advertise_badges itself.
  auto bridge = std::make_shared<VirtualBridge>(VirtualBridgeOptions{.advertise_every_ms = 5});
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .name = "Talvenor Ada@BG0001"}), 1);
  std::unique_ptr<MgmtHidClient> client = VirtualBridge::open_client(bridge);
  std::unique_ptr<AdvSubscription> sub = client->subscribe_adv();
  std::vector<AdvCacheEntry> got;
  // Three entries, because the badge is heard again at each interval; the limit keeps a
  // subscription that stays silent from hanging the test.
  for (auto limit = std::chrono::steady_clock::now() + 5s; got.size() < 3 && std::chrono::steady_clock::now() < limit;) {
    for (AdvCacheEntry& e : sub->read()) got.push_back(std::move(e));
    std::this_thread::sleep_for(1ms);
  }
  // Has to stop the test when it fails, since the first and the last entry are read below.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].summary.addr, std::string(MAC_A.rbegin(), MAC_A.rend()));  // the ring's byte order
  // The newest entry is asked for because the ring keeps filling meanwhile, and the latest number
  // is the last to be pushed out.
  const AdvPayload p = client->session()->adv_payload(got.back().seq);
  EXPECT_EQ(parse_ad_structures(p.data, "A6:A5:A4:A3:A2:A1")->device_identifier, "BG0001");
  // The subscription goes before the client that made it, and the client before the bridge is
  // stopped, so nothing reads the ring while its threads end.
  sub.reset();
  client.reset();
  const auto start = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the advertiser wakes at stop
}

}  // namespace
}  // namespace talvenor::devices
