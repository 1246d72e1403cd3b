/*
 * Checks how an Anchor turns a token response into a plug-in, drops it again, and reports events
 * and silent holds, with a fake clock, console and sink in place of the real ones. Fixture
 * supplies callbacks whose answers a test can change while the anchor runs, and Org supplies
 * credential blocks and an enrollment store. Events are stored by a worker thread, so tests wait
 * for the sink or call shutdown, which drains the queue and joins, before they count them. The
 * MachineKeyStore tests need no anchor and work on the key files of the enrollment store.
 */
#include "badge/link/badgelink_durer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "badge/link/badgelink_durer_fake.h"
#include "badgelink/protocol/crypto.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using namespace std::chrono_literals;
using test::FakeConsole;
using test::FakeSink;
using test::Org;
namespace logging = core::logging;

// The anchor comes after the members its options and callbacks refer to, so it is destroyed before
// them. Its threads may use the clock and the holds until then.
struct Fixture {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FakeConsole console;
  std::vector<Bytes> holds;
  // Guards `holds`, which the reporter thread reads through the callback while a test replaces it.
  std::mutex holds_mu;
  bool cloud_on = true;
  Anchor anchor{[this] {
    AnchorOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.post = console.post();
    // Reads the member at each call, so a test can switch cloud sync after the anchor is built.
    o.cloud_sync_enabled = [this] { return cloud_on; };
    o.silent_holds = [this] {
      std::lock_guard lock(holds_mu);
      return holds;
    };
    return o;
  }()};
  void set_holds(std::vector<Bytes> h) {
    std::lock_guard lock(holds_mu);
    holds = std::move(h);
  }
};

// ---------------------------------------------------------------- anchor

TEST(Anchor, BeforeAnyTokenResponseBadgeLinkIsOff) {
  Fixture f;
  EXPECT_EQ(f.anchor.current(), nullptr);
  EXPECT_EQ(f.anchor.mode(), "off");
  EXPECT_EQ(f.anchor.status_json().dump(), R"({"mode":"off","credential":false,"org_anchor_kid":null})");
  // Tells "no answer yet" from "answered without a block". The mode is "off" in both cases, but
  // only the second sets this.
  EXPECT_FALSE(f.anchor.qdm_answered());
}

TEST(Anchor, DropCredentialReportsOnlyWhenOneWasHeld) {
  Fixture f;
  Org org;
  FakeSink sink;
  f.anchor.attach_events(sink.sink());
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_FALSE(f.anchor.drop_credential("why"));
  EXPECT_TRUE(cap.messages().empty());

  f.anchor.apply_token_response(org.response(org.block()), org.store);
  ASSERT_NE(f.anchor.current(), nullptr);
  // Taken before the drop, to show that dropping clears the anchor's own pointer and does not
  // disable the plug-in for those who hold it.
  const PluginPtr held = f.anchor.current();
  EXPECT_TRUE(f.anchor.drop_credential("the organisation blocked this machine"));
  EXPECT_FALSE(f.anchor.drop_credential("again"));
  EXPECT_EQ(f.anchor.current(), nullptr);
  EXPECT_EQ(f.anchor.status_json()["mode"], "off");
  EXPECT_NE(held->credential(), std::nullopt);  // a handed-out plug-in stays usable
  ASSERT_TRUE(sink.wait_events(1));
  // Joins the worker, so the sink's events can be read below without a race and no late event can
  // follow.
  f.anchor.shutdown();
  // Three calls to drop_credential, one event: the calls that found nothing to drop report
  // nothing.
  ASSERT_EQ(sink.events.size(), 1u);
  // The reason precedes "change" because report() appends its name to the data it is given.
  EXPECT_EQ(sink.events[0].data.dump(),
            R"({"reason":"the organisation blocked this machine","change":"credential_dropped"})");
  EXPECT_EQ(sink.events[0].type, "badgelink");
  EXPECT_EQ(sink.events[0].before, Json::object());
  EXPECT_EQ(sink.events[0].after, Json::object());
  EXPECT_TRUE(cap.contains("badgelink: credential dropped: the organisation blocked this machine"));
}

// Checking for a credential and clearing it must be one step. If they were separate, both threads
// could see it and both report. The race is repeated 20 times, as a single round could miss it.
TEST(Anchor, TwoThreadsDroppingAtOnceGiveOneEvent) {
  Org org;
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    FakeSink sink;
    f.anchor.attach_events(sink.sink());
    f.anchor.apply_token_response(org.response(org.block()), org.store);
    std::latch go(2);
    std::atomic<int> wins{0};
    auto drop = [&] {
      // Holds both threads until each is running, so that the two drops overlap as closely as
      // possible.
      go.arrive_and_wait();
      if (f.anchor.drop_credential("r")) ++wins;
    };
    std::thread a(drop), b(drop);
    a.join();
    b.join();
    f.anchor.shutdown();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(sink.events.size(), 1u);
  }
}

TEST(Anchor, ReportsGoToTheSinkInOrderAndOnlyWhenAttached) {
  Fixture f;
  FakeSink sink;
  logging::ScopedCapture cap(LOGGER_NAME);
  // With no sink attached the report is discarded, not kept for a later attach: the first event
  // stored below is i = 0.
  f.anchor.report("lost_before_attach");
  f.anchor.attach_events(sink.sink());
  for (int i = 0; i < 50; ++i) f.anchor.report("n", Json{{"i", i}});
  f.anchor.report("bare");
  // 50 numbered events and the bare one. Waiting for all of them before the detach keeps the
  // detach from affecting events still in the queue.
  ASSERT_TRUE(sink.wait_events(51));
  f.anchor.attach_events(std::nullopt);
  f.anchor.report("after_detach");
  f.anchor.shutdown();
  ASSERT_EQ(sink.events.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sink.events[i].data, (Json{{"i", i}, {"change", "n"}}));
  EXPECT_EQ(sink.events[50].data.dump(), R"({"change":"bare"})");
  // Reports made with no sink attached are lost without a log line, unlike those a sink fails to
  // store.
  EXPECT_TRUE(cap.messages().empty());
}

TEST(Anchor, AFailingSinkLosesTheEventWithOneWarning) {
  Fixture f;
  logging::ScopedCapture cap(LOGGER_NAME);
  std::atomic<int> calls{0};
  EventSink sink;
  sink.add_event = [&](const Json&, const std::string&, const Json&, const Json&) {
    ++calls;
    throw std::runtime_error("database locked");
  };
  f.anchor.attach_events(sink);
  f.anchor.report("badge_clock_desync", Json{{"skew_sec", 40}});
  f.anchor.shutdown();  // drains, then joins
  // One call only: a failed event is not tried again, and the exception must not end the worker
  // thread.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(cap.handler().messages_at(logging::WARNING),
            std::vector<std::string>{"badgelink: event badge_clock_desync not stored"});
}

// report() must not block its caller when storage is slow. Events beyond the queue's limit are
// dropped with one warning each, and those already queued are still stored.
TEST(Anchor, AFullQueueDropsWithAWarningAndKeepsTheRest) {
  Fixture f;
  logging::ScopedCapture cap(LOGGER_NAME);
  std::mutex gate;
  gate.lock();  // holds the worker inside the first event
  std::atomic<int> stored{0};
  EventSink sink;
  sink.add_event = [&](const Json&, const std::string&, const Json&, const Json&) {
    std::lock_guard lock(gate);
    ++stored;
  };
  f.anchor.attach_events(sink);
  f.anchor.report("first");
  // Wait until the worker took the first event, so the queue is empty.
  for (int i = 0; i < 1000 && !cap.messages().empty(); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  // With "first" in the worker's hands, EVENT_QUEUE_MAX of these fit and 3 are dropped. If "first"
  // were still in the queue, 4 would be.
  for (std::size_t i = 0; i < EVENT_QUEUE_MAX + 3; ++i) f.anchor.report("more");
  // Must come before shutdown, which waits for the worker to drain the queue and would never
  // return while the gate is held.
  gate.unlock();
  f.anchor.shutdown();
  const auto warnings = cap.handler().messages_at(logging::WARNING);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "badgelink: event more not stored (queue full)");
  // The sum is the same however the threads are timed: 1 first event plus EVENT_QUEUE_MAX + 3
  // more, each either stored or warned about.
  EXPECT_EQ(stored.load() + static_cast<int>(warnings.size()), static_cast<int>(EVENT_QUEUE_MAX) + 4);
}

// True needs three things at once: a store was noted, its state says enrolled, and cloud sync is
// on.
TEST(Anchor, ExpectsQdmOnlyWhenEnrolledWithCloudSyncOn) {
  logging::ScopedCapture cap(LOGGER_NAME);
  {
    Fixture f;
    EXPECT_FALSE(f.anchor.expects_qdm());  // no store noted
  }
  struct Row {
    const char* name;
    std::optional<bool> enrolled;  // none: no enrollment file
    bool cloud_on;
    bool want;
  };
  const Row rows[] = {
      {"no file", std::nullopt, true, false},
      {"not enrolled", false, true, false},
      {"enrolled, cloud on", true, true, true},
      {"enrolled, cloud off", true, false, false},
  };
  for (const Row& row : rows) {
    Fixture f;
    Org org;
    if (row.enrolled) {
      cloud::EnrollmentState st;
      st.machine_id = "m1";
      st.enrolled = *row.enrolled;
      org.store->save_state(st);
    }
    f.cloud_on = row.cloud_on;
    f.anchor.note_enrollment_store(org.store);
    EXPECT_EQ(f.anchor.expects_qdm(), row.want) << row.name;
  }
  // A missing enrollment file is an ordinary state and logs nothing. Only a file that cannot be
  // parsed, as below, gives a debug line.
  EXPECT_TRUE(cap.messages().empty());

  Fixture f;
  Org org;
  // Broken JSON counts as not enrolled: the error stays inside expects_qdm, and the caller just
  // gets false.
  std::ofstream(org.store->state_path) << "{not json";
  f.anchor.note_enrollment_store(org.store);
  EXPECT_FALSE(f.anchor.expects_qdm());
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG),
            std::vector<std::string>{"badgelink: enrollment state unreadable"});
}

// ---------------------------------------------------------------- token response

TEST(TokenResponse, InstallsTheCredentialWithModeAndAnchorId) {
  Fixture f;
  Org org;
  logging::ScopedCapture cap(LOGGER_NAME);
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  ASSERT_NE(f.anchor.current(), nullptr);
  EXPECT_TRUE(f.anchor.qdm_answered());
  const Bytes digest = badgelink::crypto::sha256(org.ca.anchor_pub());
  // The anchor id is the first 8 bytes of the SHA-256 of the anchor's public key, so 16
  // hexadecimal digits.
  const std::string kid = core::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
  EXPECT_EQ(f.anchor.status_json().dump(),
            R"({"mode":"observe","credential":true,"org_anchor_kid":")" + kid + R"("})");
  EXPECT_EQ(f.anchor.current()->anchor(), org.ca.anchor_pub());
  EXPECT_EQ(f.anchor.current()->public_key(), org.machine_pub());
  EXPECT_TRUE(f.anchor.silent_hold_reporter_started());

  // The same block again: a new plug-in, logged at debug level; a change of mode at info again.
  const PluginPtr first = f.anchor.current();
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  // `first` still holds the old plug-in, so the new one cannot have the same address and comparing
  // pointers is reliable.
  EXPECT_NE(f.anchor.current(), first);
  Json enforce = org.block();
  enforce["mode"] = "enforce";
  f.anchor.apply_token_response(org.response(enforce), org.store);
  EXPECT_EQ(f.anchor.mode(), "enforce");
  const std::string line = "badgelink: credential installed (mode=observe, org anchor " + kid + ")";
  // Two info lines for three installs: the repeat with the same mode and anchor goes to debug, so
  // regular token renewals do not fill the log.
  EXPECT_EQ(cap.handler().messages_at(logging::INFO),
            (std::vector<std::string>{line, "badgelink: credential installed (mode=enforce, org anchor " + kid + ")"}));
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG), std::vector<std::string>{line});
}

TEST(TokenResponse, ModeValues) {
  Org org;
  struct Row {
    Json mode;  // discarded: member absent
    std::string want_mode;
    std::string want_status_mode;
  };
  // Absent, null and empty all become "observe". Other text is kept as it is, even a mode not
  // known here.
  const Row rows[] = {
      {Json(Json::value_t::discarded), "observe", "observe"},
      {nullptr, "observe", "observe"},
      {"", "observe", "observe"},
      {"enforce", "enforce", "enforce"},
      {"strict", "strict", "strict"},
      {"off", "off", "off"},  // installs the plug-in; callers only test for "enforce"
  };
  for (const Row& row : rows) {
    Fixture f;
    Json b = org.block();
    if (!row.mode.is_discarded()) b["mode"] = row.mode;
    f.anchor.apply_token_response(org.response(b), org.store);
    EXPECT_NE(f.anchor.current(), nullptr) << row.mode.dump();
    EXPECT_EQ(f.anchor.mode(), row.want_mode);
    EXPECT_EQ(f.anchor.status().mode, row.want_status_mode);
  }
}

// A response without a usable block is a valid answer that means off. The five shapes are a
// response that is no object, a null one, one without the member, a null member and a member that
// is text.
TEST(TokenResponse, WithoutABlockBadgeLinkGoesOff) {
  Org org;
  for (const Json& resp : {Json::array({1}), Json(nullptr), Json{{"api_token", "t"}}, Json{{"badgelink", nullptr}},
                           Json{{"badgelink", "yes"}}}) {
    Fixture f;
    logging::ScopedCapture cap(LOGGER_NAME);
    f.anchor.apply_token_response(resp, org.store);
    EXPECT_TRUE(f.anchor.qdm_answered()) << resp.dump();
    EXPECT_EQ(f.anchor.current(), nullptr);
    EXPECT_TRUE(cap.messages().empty()) << resp.dump();  // nothing was installed
  }
  Fixture f;
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  // Starts after the install, so the only info line left is the one about switching off.
  logging::ScopedCapture cap(LOGGER_NAME);
  f.anchor.apply_token_response(Json{{"api_token", "t"}}, org.store);
  EXPECT_EQ(f.anchor.current(), nullptr);
  EXPECT_EQ(cap.handler().messages_at(logging::INFO),
            std::vector<std::string>{"badgelink: switched off for this organisation; credential dropped"});
}

// A block that is present but fails a check drops the credential already held and logs one warning
// with the cause. It is not treated like an absent block, which is logged as switched off.
TEST(TokenResponse, RefusedBlocksGiveTheOffTriple) {
  Org org;
  Org other;  // another machine key and another anchor
  struct Row {
    const char* name;
    std::function<Json()> block;
    std::string warning_starts;
  };
  const Row rows[] = {
      {"empty block", [] { return Json::object(); }, "badgelink: credential from QDM not installed: expected base64"},
      {"url-safe credential",
       [&] {
         Json b = org.block();
         // "-" and "_" belong to the url-safe alphabet. The decoder takes only the standard one,
         // which has "+" and "/" in their place.
         b["durer_credential"] = "ab-_";
         return b;
       },
       "badgelink: credential from QDM not installed: expected base64"},
      {"bad clock",
       [&] {
         Json b = org.block();
         b["clock"] = "not base64!";
         return b;
       },
       "badgelink: credential from QDM not installed: expected base64"},
      {"credential for another key",
       [&] {
         Json b = org.block();
         // Issued by the right anchor but for the other machine's key, so it decodes well and
         // fails only when matched with this store's key. The row therefore fixes just the start
         // of the warning.
         b["durer_credential"] = _b64(org.ca.issue_durer(other.machine_pub()).encode());
         return b;
       },
       "badgelink: credential from QDM not installed: "},
      {"clock of another anchor",
       [&] {
         Json b = org.block();
         // Well-formed, but from an anchor other than the one in the block. A bad clock refuses
         // the whole block, even though the credential itself is good.
         b["clock"] = _b64(other.ca.issue_clock().encode());
         return b;
       },
       "badgelink: credential from QDM not installed: "},
  };
  for (const Row& row : rows) {
    Fixture f;
    // Gives the refused block something to drop. Without it, a null current() would prove nothing.
    f.anchor.apply_token_response(org.response(org.block()), org.store);
    ASSERT_NE(f.anchor.current(), nullptr);
    logging::ScopedCapture cap(LOGGER_NAME);
    f.anchor.apply_token_response(org.response(row.block()), org.store);
    EXPECT_EQ(f.anchor.current(), nullptr) << row.name;
    EXPECT_EQ(f.anchor.status_json()["org_anchor_kid"], nullptr) << row.name;
    const auto warnings = cap.handler().messages_at(logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u) << row.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(warnings[0].rfind(row.warning_starts, 0), 0u) << row.name << ": " << warnings[0];
  }
}

TEST(TokenResponse, ClockEnvelopeIsInstalledWhenGiven) {
  Org org;
  // Null and empty text both mean that no clock was sent. The credential is installed without one.
  for (const Json& clock : {Json(nullptr), Json("")}) {
    Fixture f;
    Json b = org.block();
    b["clock"] = clock;
    f.anchor.apply_token_response(org.response(b), org.store);
    ASSERT_NE(f.anchor.current(), nullptr);
    EXPECT_EQ(f.anchor.current()->cached_clock(), std::nullopt);
  }
  Fixture f;
  Json b = org.block();
  const Bytes env = org.ca.issue_clock().encode();
  b["clock"] = _b64(env);
  f.anchor.apply_token_response(org.response(b), org.store);
  ASSERT_NE(f.anchor.current(), nullptr);
  // The cached envelope is byte for byte what was sent, not a re-encoded form.
  EXPECT_EQ(f.anchor.current()->cached_clock(), env);
}

TEST(TokenResponse, TheClockProviderAsksTheConsole) {
  Fixture f;
  Org org;
  const Bytes env = org.ca.issue_clock().encode();
  f.console.answer = [&](const std::string&, const Json&) { return Json{{"envelope", _b64(env)}}; };
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  ASSERT_NE(f.anchor.current(), nullptr);
  const Bytes nonce(16, 0x42);
  // The result is not used. The test looks at the request this sends to the console.
  f.anchor.current()->_clock_for(nonce, 1);
  const auto calls = f.console.seen();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, "/badgelink/clock");
  EXPECT_EQ(calls.back().second, (Json{{"nonce", _b64(nonce)}}));
}

// Entries that are not 16 characters long are skipped without a word, but one of 16 characters
// that is not hexadecimal discards the whole list, the good ids too. In neither case is the
// credential refused.
TEST(TokenResponse, RetiredOwners) {
  Org org;
  const std::string kid = "0011223344556677";
  const Bytes kid_bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  struct Row {
    const char* name;
    Json value;
    std::set<Bytes> want;
    bool warned;
  };
  const Row rows[] = {
      {"one kid and a short text", Json::array({kid, "abc"}), {kid_bytes}, false},
      {"absent", Json(Json::value_t::discarded), {}, false},
      {"null", nullptr, {}, false},
      {"empty", Json::array(), {}, false},
      {"16 characters, not hexadecimal", Json::array({kid, "00112233445566zz"}), {}, true},
      {"upper case", Json::array({"00112233445566AA"}), {Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xAA}}, false},
  };
  for (const Row& row : rows) {
    Fixture f;
    Json b = org.block();
    if (!row.value.is_discarded()) b["retired_owners"] = row.value;
    logging::ScopedCapture cap(LOGGER_NAME);
    f.anchor.apply_token_response(org.response(b), org.store);
    ASSERT_NE(f.anchor.current(), nullptr) << row.name;
    EXPECT_EQ(f.anchor.current()->retired_owners(), row.want) << row.name;
    EXPECT_EQ(cap.contains("badgelink: retired badges from QDM not understood; none applied"), row.warned)
        << row.name;
  }
}

TEST(TokenResponse, RetiredOwnersThatCannotBeIteratedLeaveTheStateAsItWas) {
  Fixture f;
  Org org;
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  const PluginPtr before = f.anchor.current();
  Json b = org.block();
  b["mode"] = "enforce";
  // A number is no list, so the response fails with an exception instead of a warning. Both the
  // plug-in and the mode must stay, so neither may be changed before the list has been read.
  b["retired_owners"] = 5;
  EXPECT_THROW(f.anchor.apply_token_response(org.response(b), org.store), std::runtime_error);
  EXPECT_EQ(f.anchor.current(), before);
  EXPECT_EQ(f.anchor.mode(), "observe");
}

TEST(TokenResponse, AnEnrollmentStoreFailureKeepsTheEarlierCredential) {
  Fixture f;
  Org org;
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  const PluginPtr before = f.anchor.current();
  logging::ScopedCapture cap(LOGGER_NAME);
  // The null store makes the local enrollment side fail, not the block. The earlier credential is
  // then kept and an error logged, where a refused block would have dropped it.
  f.anchor.apply_token_response(org.response(org.block()), nullptr);
  EXPECT_EQ(f.anchor.current(), before);
  EXPECT_EQ(cap.handler().messages_at(logging::ERROR),
            std::vector<std::string>{"badgelink: credential from QDM not installed"});
}

// ---------------------------------------------------------------- machine key store

TEST(MachineKeyStore, OffersTheEnrollmentKeyForSigningOnly) {
  Org org;
  MachineKeyStore ks(org.store);
  EXPECT_EQ(ks.type_name(), "MachineKeyStore");
  // exists() answers from the handle's name alone. It is true before any key file is there,
  // because the key is made on first use.
  EXPECT_TRUE(ks.exists("durer_key"));
  EXPECT_FALSE(ks.exists("owner"));
  EXPECT_FALSE(std::filesystem::exists(org.store->key_path_pem));  // exists touches nothing

  const Bytes pub = ks.public_key("durer_key");
  // An uncompressed P-256 point: the byte 0x04, then 32 bytes each for x and y.
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub[0], 0x04);
  const cloud::IdentityKeypair pair = org.store->load_or_create_keypair();
  EXPECT_EQ(pub, badgelink::crypto::public_bytes(core::p256::load_point(pub)));
  const Bytes data{1, 2, 3};
  const Bytes sig = ks.sign("durer_key", data);
  // The raw form, r and s at 32 bytes each. A DER signature would vary in length.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(ks.sign("durer_key", data), sig);  // deterministic nonce
  EXPECT_NO_THROW(badgelink::crypto::ecdsa_verify(pub, data, sig));
  // The public point is the enrollment key's own.
  const std::string der = core::pkey::public_der(pair.public_key);
  // The DER form of a P-256 public key ends with the uncompressed point, so its last 65 bytes must
  // equal `pub`.
  EXPECT_EQ(std::string(der.end() - 65, der.end()), std::string(pub.begin(), pub.end()));
}

// Each refusal must be a KeyStoreError with its exact text; an exception of another type would
// escape the catch and fail the test. An unknown handle must be refused before the store is asked
// for a key, since asking would create one.
TEST(MachineKeyStore, Refusals) {
  Org org;
  MachineKeyStore ks(org.store);
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string text;
  };
  const Row rows[] = {
      {"sign owner", [&] { ks.sign("owner", Bytes{1}); }, "unknown handle 'owner'"},
      {"public owner", [&] { ks.public_key("owner"); }, "unknown handle 'owner'"},
      {"generate", [&] { ks.generate("durer_key"); }, "the machine key belongs to enrollment"},
      {"delete", [&] { ks.remove("durer_key"); }, "the machine key belongs to enrollment"},
      {"ecdh", [&] { ks.ecdh("durer_key", Bytes(65, 4)); }, "the machine key only signs for badgelink"},
      {"export", [&] { ks.export_scalar("durer_key"); }, "MachineKeyStore does not export private keys"},
      {"require_absent", [&] { ks.require_absent("durer_key"); }, "handle 'durer_key' already in use"},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.name << " did not refuse";
    } catch (const badgelink::KeyStoreError& e) {
      EXPECT_EQ(std::string(e.what()), row.text) << row.name;
    }
  }
  // "owner" is not a handle of this store, so it counts as absent and nothing is thrown.
  EXPECT_NO_THROW(ks.require_absent("owner"));
  // No refusal made a key.
  EXPECT_FALSE(std::filesystem::exists(org.store->key_path_pem));
  EXPECT_FALSE(std::filesystem::exists(org.store->key_path_dpapi));
}

// The key file as it is now, and a write of other bytes into the same file (same inode),
// its modification time set to `mtime`.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void overwrite_in_place(const std::filesystem::path& path, const std::string& bytes, const timespec& mtime) {
  // Opened without O_CREAT or O_TRUNC, so the inode stays the same. The new bytes must be as long
  // as the old ones, or the old tail would remain.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {mtime, mtime};
  // Comes after the write, which sets the modification time itself and would undo an earlier
  // change.
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}
timespec mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  // EXPECT and not ASSERT, because a gtest ASSERT can only be used in functions returning void.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(MachineKeyStore, KeepsTheLoadedKeyUntilItsFileChanges) {
  Org org;
  MachineKeyStore ks(org.store);
  const Bytes data{7, 7, 7};
  // The first call makes the key; the next one reads the file it finds and keeps that.
  const Bytes first = ks.public_key(DURER_HANDLE);
  const std::filesystem::path pem = org.store->key_path_pem;
  ASSERT_TRUE(std::filesystem::exists(pem));
  ASSERT_EQ(ks.public_key(DURER_HANDLE), first);

  // Another key of the same length (P-256 PKCS#8 PEM is fixed in size).
  talvenor::testing::TempDir other_dir{"badgelink-durer-other"};
  cloud::KeyStore other(other_dir.path(), true);
  const Bytes other_pub = badgelink::crypto::public_bytes(p256_private(other.load_or_create_keypair()));
  const std::string other_pem = file_bytes(other.key_path_pem);
  // Equal length keeps the file size unchanged and leaves no remains of the old key after an
  // overwrite in place.
  ASSERT_EQ(other_pem.size(), file_bytes(pem).size());
  ASSERT_NE(other_pub, first);

  // Same inode, size and modification time: the key in memory is used, the file not read.
  overwrite_in_place(pem, other_pem, mtime_of(pem));
  // The file holds the other key by now. Its old modification time was read as an argument before
  // the write and then put back, so nothing the key store compares has changed.
  EXPECT_EQ(ks.public_key(DURER_HANDLE), first);
  // Signing must use the same kept key as public_key, or signatures would not match the public key
  // handed out.
  EXPECT_NO_THROW(badgelink::crypto::ecdsa_verify(first, data, ks.sign(DURER_HANDLE, data)));

  // The same write with a new modification time is read.
  timespec later = mtime_of(pem);
  // A full second, so that the change shows even on a file system with coarse time stamps.
  later.tv_sec += 1;
  overwrite_in_place(pem, other_pem, later);
  EXPECT_EQ(ks.public_key(DURER_HANDLE), other_pub);
  EXPECT_NO_THROW(badgelink::crypto::ecdsa_verify(other_pub, data, ks.sign(DURER_HANDLE, data)));

  // A rotation (a new file in its place) takes effect at once.
  const cloud::IdentityKeypair rotated = org.store->rotate_keypair();
  const Bytes rotated_pub = badgelink::crypto::public_bytes(p256_private(rotated));
  EXPECT_EQ(ks.public_key(DURER_HANDLE), rotated_pub);
  EXPECT_NO_THROW(badgelink::crypto::ecdsa_verify(rotated_pub, data, ks.sign(DURER_HANDLE, data)));

  // A removed key: the store makes a new one, and that one signs.
  std::filesystem::remove(pem);
  const Bytes fresh = ks.public_key(DURER_HANDLE);
  EXPECT_NE(fresh, rotated_pub);
  // The store loads the very key that `ks` caused to be made, so it was saved and does not live in
  // memory only.
  EXPECT_EQ(fresh, badgelink::crypto::public_bytes(p256_private(org.store->load_or_create_keypair())));
  EXPECT_NO_THROW(badgelink::crypto::ecdsa_verify(fresh, data, ks.sign(DURER_HANDLE, data)));
}

// ---------------------------------------------------------------- silent holds

TEST(SilentHolds, ListsOncePerBadgeSortedAndStopsAfterTheEmptyReport) {
  Fixture f;
  // An empty result means nothing was posted, while 0 below means an empty list was posted.
  EXPECT_EQ(f.anchor.report_silent_holds(), std::nullopt);  // nothing held since start
  EXPECT_TRUE(f.console.seen().empty());

  const Bytes a{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const Bytes b{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  f.set_holds({a, b, a});  // one badge on two bridges
  EXPECT_EQ(f.anchor.report_silent_holds(), 2u);
  EXPECT_EQ(f.anchor.report_silent_holds(), 2u);  // unchanged lists are sent again
  f.set_holds({});
  // The empty list is sent once after a list with entries, so the console learns that the holds
  // have ended. After that there is nothing new to tell.
  EXPECT_EQ(f.anchor.report_silent_holds(), 0u);
  EXPECT_EQ(f.anchor.report_silent_holds(), std::nullopt);
  const auto calls = f.console.seen();
  // Five calls, three posts: the first and the last call sent nothing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "/badgelink/silent-holds");
  EXPECT_EQ(calls[0].second.dump(), R"({"macs":["010203040506","AABBCCDDEEFF"]})");
  EXPECT_EQ(calls[2].second.dump(), R"({"macs":[]})");
}

TEST(SilentHolds, AFailedPostKeepsTheLastListSoTheChangeIsSentLater) {
  Fixture f;
  f.set_holds({Bytes{1, 2, 3, 4, 5, 6}});
  f.anchor.report_silent_holds();
  f.console.answer = [](const std::string&, const Json&) -> Json { throw std::runtime_error("no machine token yet"); };
  f.set_holds({});
  EXPECT_THROW(f.anchor.report_silent_holds(), std::runtime_error);
  // The last list changes only after a successful post. Had it been emptied here, the next call
  // would find nothing to send and the console would keep showing the badge as held.
  EXPECT_EQ(f.anchor.last_holds(), std::vector<std::string>{"010203040506"});
  // Clears the scripted failure, so the fake console accepts posts again.
  f.console.answer = nullptr;
  EXPECT_EQ(f.anchor.report_silent_holds(), 0u);
}

TEST(SilentHolds, ReporterPostsEveryMinuteWhileBadgeLinkIsOn) {
  Fixture f;
  Org org;
  logging::ScopedCapture cap(LOGGER_NAME);
  f.set_holds({Bytes{1, 2, 3, 4, 5, 6}});
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  f.anchor.apply_token_response(org.response(org.block()), org.store);  // starts no second thread
  const auto reporters = [] {
    int n = 0;
    for (const auto& t : core::registered_threads()) n += t.name == "badgelink-silent-holds";
    return n;
  };
  // The reporter must be in its pause before the clock moves; otherwise its 60 s would start only
  // after the advance.
  ASSERT_TRUE(f.clock.wait_for_waiters(1));
  EXPECT_EQ(reporters(), 1);
  EXPECT_TRUE(f.console.seen().empty());  // the first report comes after 60 s
  f.clock.advance(60s);
  // The post is made on the reporter's thread, so the test polls in real time, for about two
  // seconds at most.
  for (int i = 0; i < 2000 && f.console.seen().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.console.seen().size(), 1u);

  // Off: nothing posted; an error is a debug line and the loop goes on.
  f.anchor.drop_credential("r");
  // Waits for the reporter to be back in its pause after the first post, so that the next advance
  // covers a full minute.
  ASSERT_TRUE(f.clock.wait_for_waiters(1));
  f.clock.advance(60s);
  ASSERT_TRUE(f.clock.wait_for_waiters(1));
  EXPECT_EQ(f.console.seen().size(), 1u);
  // Turns BadgeLink on again while the thread is pausing, so the next minute posts and meets the
  // failing console.
  f.anchor.apply_token_response(org.response(org.block()), org.store);
  f.console.answer = [](const std::string&, const Json&) -> Json { throw std::runtime_error("console down"); };
  f.clock.advance(60s);
  for (int i = 0; i < 2000 && !cap.contains("badgelink: silent holds not reported (console down)"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cap.contains("badgelink: silent holds not reported (console down)"));
  // Real time, because the fake clock stands still from here on and the pause would never run out
  // by itself.
  const auto started = std::chrono::steady_clock::now();
  f.anchor.shutdown();  // cuts the 60 s pause short
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Shutdown joins the reporter, so its entry is gone from the list of registered threads by the
  // time it returns.
  EXPECT_EQ(reporters(), 0);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
