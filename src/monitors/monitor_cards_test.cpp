#include "monitors/monitor_cards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/sessions_fake.h"
#include "platform/smartcard_fake.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_cards {
namespace {

namespace cbor = core::cbor;
namespace logging = core::logging;
namespace sc = platform::smartcard;
using card_monitor::Actions;
using card_monitor::CardList;
using card_monitor::CardRecord;

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

// Routes standard output and error to memory for the test's life.
class StreamCapture {
 public:
  StreamCapture()
      : old_out_(platform::std_stream(platform::StdStreamName::Stdout)),
        old_err_(platform::std_stream(platform::StdStreamName::Stderr)) {
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, err_);
  }
  ~StreamCapture() {
    platform::set_std_stream(platform::StdStreamName::Stdout, old_out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, old_err_);
  }
  std::string out() const { return out_->contents(); }
  std::string err() const { return err_->contents(); }

 private:
  std::shared_ptr<platform::TextStream> old_out_;
  std::shared_ptr<platform::TextStream> old_err_;
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::MemoryTextStream> err_ = std::make_shared<platform::MemoryTextStream>();
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

cbor::Map info_map(const std::string& serial) {
  cbor::Map m;
  m.emplace_back(1, cbor::Value::bytes(serial));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  return m;
}

std::vector<std::uint8_t> answer(const cbor::Map& m, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
  const std::string wire = cbor::encode(cbor::Value(cbor::Map(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(sw1);
  out.push_back(sw2);
  return out;
}

sc::FakeSmartCard::Responder answering(std::vector<std::uint8_t> bytes) {
  return [bytes](std::span<const std::uint8_t>) { return bytes; };
}

card_monitor::CardPtr card(const std::string& reader, std::vector<std::uint8_t> atr) {
  return std::make_shared<CardRecord>(CardRecord{reader, std::move(atr), nullptr});
}

struct PivObserverFixture : ::testing::Test {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib{api};
  ReaderInfoMap info;
  PivCardOberver observer{nullptr, lib, info};
  logging::ScopedCapture log{LOGGER_NAME};
  StreamCapture streams;
};

TEST_F(PivObserverFixture, OnlyTheExactAtrIsRead) {
  std::vector<std::uint8_t> longer = kPivAtr;
  longer.push_back(0x00);
  std::vector<std::uint8_t> shorter(kPivAtr.begin(), kPivAtr.end() - 1);
  for (const auto& atr : {longer, shorter, std::vector<std::uint8_t>{0x3B, 0x00}}) {
    api.add_reader("R");
    api.insert_card("R", atr, answering(answer(info_map("S1"))));
    observer.update(nullptr, Actions{{card("R", atr)}, {}});
    EXPECT_EQ(info.find("R"), nullptr);
    api.remove_reader("R");
  }
  EXPECT_EQ(count(streams.out(), "Rejected ATR: "), 3u);
  EXPECT_NE(streams.out().find("Rejected ATR:  <class 'list'> [59, 0] 3B 00"), std::string::npos);
  EXPECT_EQ(api.connect_calls(), 0);

  api.add_reader("R");
  api.insert_card("R", kPivAtr, answering(answer(info_map("S1"))));
  observer.update(nullptr, Actions{{card("R", kPivAtr)}, {}});
  ASSERT_NE(info.find("R"), nullptr);
  EXPECT_EQ((*info.find("R"))["device_id"], "S1");
  EXPECT_TRUE(log.contains("Card inserted: R: 3B F8 95 00 00 80 11 FE 00 73 C8 40 00 00 90 00 69"));
}

TEST_F(PivObserverFixture, AnswersGiveTheFullOrTheShortRecord) {
  cbor::Map pin_one = info_map("S");
  pin_one.emplace_back(5, 1);
  cbor::Map pin_zero = info_map("S");
  pin_zero.emplace_back(5, 0);
  pin_zero.emplace_back(4, 7);
  cbor::Map no_key1;
  no_key1.emplace_back(2, cbor::Value::bytes("2"));
  no_key1.emplace_back(3, cbor::Value::bytes("3"));
  cbor::Map text_key2 = info_map("S");
  text_key2[1].second = cbor::Value("2.1.0");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool full;
    bool pin_set;
  };
  const std::vector<Case> cases = {
      {"map and 90 00", answer(info_map("S")), true, false},
      {"map and 6A 82", answer(info_map("S"), 0x6A, 0x82), true, false},
      {"pin key 1", answer(pin_one), true, true},
      {"pin key 0", answer(pin_zero), true, false},
      {"status word only", {0x6D, 0x00}, false, false},
      {"no key 1", answer(no_key1), false, false},
      {"text under key 2", answer(text_key2), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.add_reader("R");
    api.insert_card("R", kPivAtr, answering(c.bytes));
    const RecordPtr rec = observer.run_apdu(card("R", kPivAtr));
    ASSERT_TRUE(rec);
    if (c.full) {
      EXPECT_EQ(rec->size(), 10u);
      EXPECT_EQ((*rec)["device_id"], "S");
      EXPECT_EQ((*rec)["pin_set"], c.pin_set);
    } else {
      EXPECT_EQ(*rec, (Json{{"reader_name", "R"}}));
      EXPECT_TRUE(log.contains("run_apdu Exception("));
    }
    api.remove_reader("R");
    log.clear();
  }
  // The absent key 4 is null, the given one kept.
  api.add_reader("R");
  api.insert_card("R", kPivAtr, answering(answer(pin_zero)));
  EXPECT_EQ((*observer.run_apdu(card("R", kPivAtr)))["hw_version_integer"], 7);
  EXPECT_TRUE((*observer.run_apdu(card("R", kPivAtr)))["battery_level"].is_null());
}

TEST_F(PivObserverFixture, PulledCardGivesShortRecordAndConnectionLivesWithTheRecord) {
  api.add_reader("R");
  auto rec_card = card("R", kPivAtr);
  const RecordPtr shortrec = observer.run_apdu(rec_card);
  EXPECT_EQ(*shortrec, (Json{{"reader_name", "R"}}));
  EXPECT_TRUE(log.contains("run_apdu No card present"));
  EXPECT_EQ(log.messages().back(), "run_apdu finally");

  api.insert_card("R", kPivAtr, answering(answer(info_map("S"))));
  observer.run_apdu(rec_card);
  EXPECT_NE(rec_card->connection, nullptr);
  EXPECT_EQ(api.open_cards(), 1);
  rec_card.reset();
  EXPECT_EQ(api.open_cards(), 0);
  EXPECT_EQ(api.dispositions(), (std::vector<std::uint32_t>{sc::SCARD_LEAVE_CARD}));
}

TEST_F(PivObserverFixture, RemovalAndBadActions) {
  info.set("R", std::make_shared<Json>(Json{{"reader_name", "R"}}));
  observer.update(nullptr, Actions{{}, {card("Other", {0x3B})}});
  EXPECT_NE(info.find("R"), nullptr);
  EXPECT_EQ(streams.err(), "");

  // Three members: a trace, nothing removed.
  observer.update(nullptr, Actions{{}, {card("R", {0x3B})}, {}});
  EXPECT_NE(info.find("R"), nullptr);
  EXPECT_NE(streams.err().find("Traceback (most recent call last):"), std::string::npos);

  observer.update(nullptr, Actions{{}, {card("R", {0x3B})}});
  EXPECT_EQ(info.find("R"), nullptr);
  EXPECT_TRUE(log.contains("Card removed: R: 3B"));
}

TEST_F(PivObserverFixture, EnumerateProbesEveryReader) {
  EXPECT_TRUE(observer.enumerate_cards().empty());
  EXPECT_NE(streams.out().find("No smart card readers found.\n"), std::string::npos);
  EXPECT_NE(streams.out().find("Added cards: [] Removed cards: []"), std::string::npos);

  api.add_reader("A");
  api.add_reader("B");
  api.add_reader("C");
  api.insert_card("A", kPivAtr, answering(answer(info_map("SA"))));
  api.insert_card("C", {0x3B, 0x01});
  EXPECT_EQ(observer.enumerate_cards(), (std::vector<std::string>{"A", "B", "C"}));
  const std::string out = streams.out();
  EXPECT_NE(out.find("No card found in reader: B"), std::string::npos);
  EXPECT_NE(out.find("Card with ATR [59, 1] connected in reader: C"), std::string::npos);
  ASSERT_NE(info.find("A"), nullptr);
  EXPECT_EQ(info.find("C"), nullptr);
  EXPECT_EQ(api.open_cards(), 0);  // probes and the read are released
}

// A card whose answer nests maps as the keys of maps (twenty levels, the
// innermost key a quote and a backslash) is read into its full record, and
// what the read prints and logs is a small multiple of the answer, not a key
// that doubles at every level.
TEST_F(PivObserverFixture, AnAnswerOfMapsKeyedByMapsCostsASmallMultipleOfItself) {
  std::vector<std::uint8_t> nested(21, 0xA1);
  nested.insert(nested.end(), {0x62, '"', '\\', 0x00});
  nested.insert(nested.end(), 20, 0x00);
  cbor::Map m = info_map("S");
  m.emplace_back(6, pcsc_cards::decode_first_item(nested));
  const std::vector<std::uint8_t> bytes = answer(m);
  api.add_reader("R");
  api.insert_card("R", kPivAtr, answering(bytes));
  const RecordPtr rec = observer.run_apdu(card("R", kPivAtr));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["device_id"], "S");
  EXPECT_EQ((*rec)["fingerprint_templates"], (Json{{"(map of 1)", 0}}));
  EXPECT_LE(streams.out().size(), 16 * bytes.size() + 64) << streams.out().substr(0, 200);
  std::size_t logged = 0;
  for (const std::string& line : log.messages()) logged += line.size();
  EXPECT_LE(logged, 16 * bytes.size() + 1024);
  EXPECT_TRUE(log.contains("run_apdu Response decoded cbor: {'1': 'S', '2': '2.1.0', '3': 'B3', '6': {'(map of 1)': 0}}"));
}

TEST(GetSmartcardReaders, ListErrorTwiceReachesTheCaller) {
  struct Failing : sc::FakeSmartCard {
    sc::Status list_readers(sc::Context, std::vector<std::string>&) override { return sc::SCARD_E_INVALID_HANDLE; }
  } api;
  pcsc_cards::Library lib(api);
  logging::ScopedCapture log(LOGGER_NAME);
  EXPECT_THROW(get_smartcard_readers(lib), pcsc_cards::ListReadersError);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"PCSC context appears stale, resetting context and retrying..."}));
}

// ---- ReaderMonitor ------------------------------------------------------------

devices::CtapVendorInfo device(const std::string& id, const std::string& path, bool logout = false) {
  devices::CtapVendorInfo rec;
  rec.add("device_id", cbor::Value(id));
  if (logout) {
    cbor::Map state;
    state.emplace_back("usb", "LOGOUT_ASSERTION_STATE_NONE");
    state.emplace_back("ble", "LOGOUT_ASSERTION_STATE_NONE");
    state.emplace_back("nfc", "LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED");
    rec.add("microsoft_logout_assertion_state", cbor::Value(std::move(state)));
  }
  rec.add("usb_instance_path", cbor::Value(path));
  return rec;
}

// Listing fails `failures` more times.
struct FlakyList : sc::FakeSmartCard {
  std::atomic<int> failures{0};
  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    if (failures > 0) {
      --failures;
      return sc::SCARD_E_INVALID_HANDLE;
    }
    return FakeSmartCard::list_readers(ctx, out);
  }
};

struct ReaderMonitorFixture : ::testing::Test {
  FlakyList api;
  pcsc_cards::Library lib{api};
  card_monitor::CardMonitor cards{lib};
  ReaderInfoMap info;
  platform::sessions::FakeSessionApi sessions;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::vector<devices::CtapVendorInfo> ctap;
  bool ctap_fails = false;
  std::vector<std::pair<ReadersMap, ChangeSummary>> calls;
  logging::ScopedCapture log{LOGGER_NAME};
  StreamCapture streams;

  ReaderMonitorEnvironment env() {
    ReaderMonitorEnvironment e;
    e.library = &lib;
    e.card_monitor = &cards;
    e.info = &info;
    e.sessions = &sessions;
    e.sleeper = &sleeper;
    e.ctap_list = [this](bool raise_exc) {
      if (ctap_fails && raise_exc) throw std::runtime_error("device answered badly");
      return ctap;
    };
    return e;
  }
  ReaderMonitor monitor{[this](const ReadersMap& r, const ChangeSummary& s) { calls.emplace_back(r, s); }, nullptr,
                        env()};
};

std::vector<std::string> names_of(const ReadersMap& m) {
  std::vector<std::string> out;
  for (const auto& [n, e] : m) out.push_back(n);
  return out;
}

TEST_F(ReaderMonitorFixture, FirstCycleThenNoChangeThenUnplug) {
  api.add_reader("A");
  api.add_reader("B");
  api.insert_card("A", kPivAtr, answering(answer(info_map("SA"))));
  monitor.update();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.added_readers, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(calls[0].second.removed_readers.empty());
  ASSERT_EQ(names_of(calls[0].first), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(calls[0].first[0].second->cofferon_info);
  EXPECT_EQ((*calls[0].first[0].second->cofferon_info)["device_id"], "SA");
  EXPECT_FALSE(calls[0].first[1].second->cofferon_info);
  EXPECT_EQ(info.find("A"), calls[0].first[0].second->cofferon_info);  // shared, not copied
  const std::string out = streams.out();
  EXPECT_NE(out.find("READERS CHANGED\nReader name NOT IN 'B' in ['A']"), std::string::npos);
  EXPECT_TRUE(log.contains("run_apdu No card present"));
  EXPECT_TRUE(log.contains("List readers success in try 1/5"));
  EXPECT_EQ(api.open_cards(), 0);

  const int connects = api.connect_calls();
  monitor.update();
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(api.connect_calls(), connects);

  api.remove_reader("B");
  monitor.update();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(names_of(calls[1].first), (std::vector<std::string>{"A"}));
  EXPECT_EQ(calls[1].second.removed_readers, (std::vector<std::string>{"B"}));
  EXPECT_TRUE(log.contains("Reader plugged out: B"));
}

TEST_F(ReaderMonitorFixture, ListingFailures) {
  api.add_reader("A");
  api.add_reader("B");
  monitor.update();
  log.clear();
  // Each try lists twice (a stale-context retry): 10 failures fail all five.
  api.failures = 10;
  monitor.update();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].first.empty());
  EXPECT_EQ(calls[1].second.removed_readers, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(count(streams.err(), "Traceback"), 5u);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(log.contains("List readers failed in try " + std::to_string(i) + "/5"));

  log.clear();
  api.failures = 4;
  monitor.update();
  EXPECT_TRUE(log.contains("List readers success in try 3/5"));
  EXPECT_FALSE(log.contains("in try 4/5"));
  EXPECT_EQ(calls.back().second.added_readers, (std::vector<std::string>{"A", "B"}));
}

TEST_F(ReaderMonitorFixture, RejectedAtrMarksAChangeOnce) {
  api.add_reader("A");
  api.insert_card("A", {0x3B, 0x02});
  monitor.update();
  monitor.update();
  EXPECT_EQ(count(streams.out(), "Rejected ATR: "), 1u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].first[0].second->cofferon_info);
}

TEST_F(ReaderMonitorFixture, LockWhenALogoutDeviceGoes) {
  sessions.set_console_session(7);
  ctap = {device("D", "p1", true), device("E", "p2")};
  monitor.update();
  EXPECT_EQ(monitor.readers_requesting_logout(), (std::set<std::string>{"D"}));
  EXPECT_EQ(monitor.ctap_cofferon_info_by_device_id().size(), 2u);

  // A listing that fails: no lock though D is gone, the last map kept.
  ctap = {device("E", "p2")};
  ctap_fails = true;
  monitor.update();
  EXPECT_TRUE(sessions.disconnect_requests().empty());
  EXPECT_EQ(monitor.ctap_cofferon_info_by_device_id().size(), 2u);

  ctap_fails = false;
  monitor.update();
  EXPECT_EQ(count(streams.out(), "LOCKING COMPUTER"), 1u);
  EXPECT_EQ(sessions.disconnect_requests(), (std::vector<std::pair<std::uint32_t, bool>>{{7u, false}}));
  EXPECT_TRUE(monitor.readers_requesting_logout().empty());

  // Two remembered devices gone in one cycle: two locks.
  ctap = {device("D", "p1", true), device("F", "p3", true)};
  monitor.update();
  ctap = {};
  monitor.update();
  EXPECT_EQ(count(streams.out(), "LOCKING COMPUTER"), 3u);
  EXPECT_EQ(sessions.disconnect_requests().size(), 3u);
}

TEST_F(ReaderMonitorFixture, PathLinkShowsInTheSharedRecord) {
  api.add_reader("A");
  api.add_reader("B");
  api.insert_card("A", kPivAtr, answering(answer(info_map("X"))));
  api.insert_card("B", kPivAtr, answering(answer(info_map("Y"))));
  ctap = {device("X", "\\\\?\\hid#p")};
  monitor.update();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ((*info.find("A"))["ctap_usb_instance_path"], "\\\\?\\hid#p");
  EXPECT_FALSE(info.find("B")->contains("ctap_usb_instance_path"));
}

TEST_F(ReaderMonitorFixture, WithoutHandlerTheChangeIsNotAnnouncedTwice) {
  ReaderMonitor bare(nullptr, nullptr, env());
  api.add_reader("A");
  bare.update();
  EXPECT_EQ(count(streams.out(), "======= handle_event_readers_changed ======="), 1u);
  EXPECT_NE(streams.err().find("bad_function_call"), std::string::npos);
  bare.update();
  EXPECT_EQ(count(streams.out(), "READERS CHANGED"), 1u);
  EXPECT_EQ(names_of(bare.readers()), (std::vector<std::string>{"A"}));
}

TEST_F(ReaderMonitorFixture, StopEndsRunWhileStartingAndWhileRunning) {
  api.failures = 1 << 30;  // start-up enumeration keeps failing
  std::thread t([&] { monitor.run(); });
  while (count(streams.err(), "Traceback") < 2) std::this_thread::yield();
  monitor.stop();
  t.join();
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(cards.running());

  api.failures = 0;
  api.add_reader("A");
  std::thread t2([&] { monitor.run(); });
  while (!log.contains("List readers success")) std::this_thread::yield();
  monitor.stop();
  t2.join();
  EXPECT_FALSE(cards.running());
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ReaderMonitorFixture, ADroppedMonitorLeavesTheCardMonitorEvenWithoutStop) {
  api.add_reader("A");
  auto dropped = std::make_unique<ReaderMonitor>(nullptr, nullptr, env());
  // Registered as its run registers it, then left as a run that failed
  // leaves it: no stop().
  cards.add_observer(&dropped->card_observer());
  ASSERT_TRUE(cards.running());
  dropped.reset();
  EXPECT_FALSE(cards.running());  // its observer is gone with it: no report reaches freed memory
}

}  // namespace
}  // namespace talvenor::monitors::monitor_cards
