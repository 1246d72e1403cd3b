#include "monitors/pcsc_cards.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/pytext.h"
#include "platform/smartcard_fake.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::pcsc_cards {
namespace {

using sc::FakeSmartCard;

// A service whose next `n` listings answer `status`.
class FailingLists : public FakeSmartCard {
 public:
  void fail_lists(int n, sc::Status status) {
    failures_ = n;
    status_ = status;
  }
  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    if (failures_ > 0) {
      --failures_;
      FakeSmartCard::list_readers(ctx, out);  // counted as a call
      out.clear();
      return status_;
    }
    return FakeSmartCard::list_readers(ctx, out);
  }

 private:
  int failures_ = 0;
  sc::Status status_ = sc::SCARD_S_SUCCESS;
};

TEST(PcscCardsListing, StatusRulesOfTheLibrary) {
  struct Case {
    const char* name;
    int failures;
    sc::Status status;
    bool expect_readers;      // the listing succeeds with the reader
    bool expect_list_error;   // ListReadersError
    int expect_list_calls;
  };
  const Case cases[] = {
      {"plain", 0, 0, true, false, 1},
      {"service stopped is renewed inside", 1, sc::SCARD_E_SERVICE_STOPPED, true, false, 2},
      {"no service is renewed inside", 1, sc::SCARD_E_NO_SERVICE, true, false, 2},
      {"renewed twice is a list failure", 2, sc::SCARD_E_NO_SERVICE, false, true, 2},
      {"other status", 1, sc::SCARD_E_INVALID_HANDLE, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingLists api;
    api.add_reader("Reader A");
    Library lib(api);
    api.fail_lists(c.failures, c.status);
    if (c.expect_list_error) {
      try {
        lib.list_readers();
        ADD_FAILURE() << "no failure";
      } catch (const ListReadersError& e) {
        EXPECT_EQ(e.status(), c.status);
      }
    } else {
      EXPECT_EQ(lib.list_readers(), std::vector<Reader>{"Reader A"});
    }
    EXPECT_EQ(api.list_calls(), c.expect_list_calls);
    // A renewed context replaced the old one, which was released.
    EXPECT_EQ(api.open_contexts(), 1);
  }
}

TEST(PcscCardsListing, NoReaderIsAnEmptyList) {
  FakeSmartCard api;
  Library lib(api);
  EXPECT_TRUE(lib.list_readers().empty());
  EXPECT_EQ(api.list_calls(), 1);
}

TEST(PcscCardsListing, RenewalThatCannotEstablishIsAnOrdinaryError) {
  FakeSmartCard api;
  api.add_reader("R");
  Library lib(api);
  ASSERT_EQ(lib.list_readers().size(), 1u);
  api.set_service(false);
  try {
    lib.list_readers();
    ADD_FAILURE() << "no failure";
  } catch (const ListReadersError&) {
    ADD_FAILURE() << "a failed establish is no list-readers failure";
  } catch (const PcscError& e) {
    EXPECT_EQ(e.status(), sc::SCARD_E_NO_SERVICE);
  }
}

TEST(PcscCardsContext, SharedUntilResetAndReleasedByTheLastHolder) {
  FakeSmartCard api;
  Library lib(api);
  auto first = lib.context();
  EXPECT_EQ(lib.context()->handle(), first->handle());
  lib.reset_context();
  auto second = lib.context();
  EXPECT_NE(second->handle(), first->handle());
  EXPECT_EQ(api.open_contexts(), 2);  // the old one is still held
  first.reset();
  EXPECT_EQ(api.open_contexts(), 1);
}

TEST(PcscCardsContext, ConcurrentFirstUseAndResetEndWithOneContext) {
  FakeSmartCard api;
  api.add_reader("R");
  Library lib(api);
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) lib.list_readers();
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) lib.reset_context();
  });
  a.join();
  b.join();
  lib.context();
  EXPECT_EQ(api.open_contexts(), 1);
}

TEST(PcscCardsCard, ConnectAtrTransmitAndLeaveTheCardPowered) {
  FakeSmartCard api;
  api.add_reader("R");
  const std::vector<std::uint8_t> atr = {0x3B, 0xF8, 0x95};
  std::vector<std::uint8_t> seen;
  api.insert_card("R", atr, [&](std::span<const std::uint8_t> cmd) {
    seen.assign(cmd.begin(), cmd.end());
    return std::vector<std::uint8_t>{0xA1, 0x01, 0x02, 0x90, 0x00};
  });
  Library lib(api);
  {
    Card card(lib.context(), "R");
    EXPECT_EQ(card.atr(), atr);
    const Answer a = card.transmit(VENDOR_INFO_APDU);
    EXPECT_EQ(seen, std::vector<std::uint8_t>(std::begin(VENDOR_INFO_APDU), std::end(VENDOR_INFO_APDU)));
    EXPECT_EQ(a.data, (std::vector<std::uint8_t>{0xA1, 0x01, 0x02}));
    EXPECT_EQ(a.sw1, 0x90);
    EXPECT_EQ(a.sw2, 0x00);
  }
  EXPECT_EQ(api.open_cards(), 0);
  EXPECT_EQ(api.dispositions(), std::vector<std::uint32_t>{sc::SCARD_LEAVE_CARD});
}

TEST(PcscCardsCard, NoCardAndShortAnswers) {
  FakeSmartCard api;
  api.add_reader("Empty");
  api.add_reader("Short");
  api.insert_card("Short", {0x3B}, [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>{0x90}; });
  Library lib(api);
  EXPECT_THROW(Card(lib.context(), "Empty"), NoCardError);
  {
    Card card(lib.context(), "Short");
    EXPECT_THROW(card.transmit(VENDOR_INFO_APDU), ExchangeError);
  }
  api.set_connect_failure(sc::SCARD_W_REMOVED_CARD);
  EXPECT_THROW(Card(lib.context(), "Short"), NoCardError);
  api.set_connect_failure(sc::SCARD_E_SHARING_VIOLATION);
  try {
    Card c(lib.context(), "Short");
    ADD_FAILURE();
  } catch (const NoCardError&) {
    ADD_FAILURE() << "a sharing violation is no missing card";
  } catch (const PcscError& e) {
    EXPECT_EQ(e.status(), sc::SCARD_E_SHARING_VIOLATION);
  }
  EXPECT_EQ(api.open_cards(), 0);
}

TEST(PcscCardsHex, Texts) {
  const std::vector<std::uint8_t> b = {0xAC, 0xC9, 0x00, 0x0f};
  EXPECT_EQ(to_hex_spaced(b), "AC C9 00 0F");
  EXPECT_EQ(to_hex_compact(b), "ACC9000F");
  EXPECT_EQ(to_hex_spaced({}), "");
  EXPECT_EQ(from_hex_spaced("AC C9 00 0F"), b);
  EXPECT_EQ(from_hex_spaced("acc9000f"), b);
  EXPECT_EQ(from_hex_spaced(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"A", "A C", "ACX9", "AC-C9"}) EXPECT_FALSE(from_hex_spaced(bad)) << bad;
}

TEST(PcscCardsCbor, FirstItemIgnoresTrailingBytes) {
  const std::vector<std::uint8_t> data = {0xA1, 0x01, 0x63, 'a', 'b', 'c', 0xFF, 0xFF};
  const core::cbor::Value v = decode_first_item(data);
  ASSERT_NE(v.as_map(), nullptr);
  ASSERT_EQ(v.as_map()->size(), 1u);
  EXPECT_EQ(*v.as_map()->front().second.as_text(), "abc");
  const std::vector<std::uint8_t> truncated = {0xA1, 0x01};
  EXPECT_THROW(decode_first_item(truncated), core::cbor::DecodeError);
  EXPECT_THROW(decode_first_item({}), core::cbor::DecodeError);
}


// Bytes of `times` copies of `unit`.
std::vector<std::uint8_t> repeated(std::vector<std::uint8_t> unit, std::size_t times) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A device's answer, however it nests, makes a record (and its printed form)
// of a small multiple of the answer's size; what cannot fit is said cut.
TEST(PcscCardsRecord, NestingTableStaysASmallMultipleOfTheAnswer) {
  const std::string quotes(6000, '"');
  std::vector<std::uint8_t> long_text = {0x79, 0x17, 0x70};  // text of 6000 bytes
  long_text.insert(long_text.end(), quotes.begin(), quotes.end());
  // 2000 three-byte characters: the cut keeps whole ones.
  std::vector<std::uint8_t> long_euros = {0x79, 0x17, 0x70};
  for (int i = 0; i < 2000; ++i) long_euros.insert(long_euros.end(), {0xE2, 0x82, 0xAC});
  struct Row {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::size_t depth)> bytes;
    const char* found;  // a text the record holds, from depth 1 to the limit
    // Levels its deepest array or map lies below `depth` - 1 (none: -1): at
    // the limit and below it, it is said cut.
    int below;
  };
  const std::vector<Row> rows = {
      // {{{0: 0}: 0}: 0}: each level's key is the map below it.
      {"map keyed by maps", [](std::size_t d) { return joined({repeated({0xA1}, d + 1), {0x00, 0x00}, repeated({0x00}, d)}); },
       "(map of 1)", -1},
      // The innermost key a text of a quote and a backslash, escaped anew at each level of old.
      {"map keyed by maps around a text",
       [](std::size_t d) { return joined({repeated({0xA1}, d + 1), {0x62, '"', '\\', 0x00}, repeated({0x00}, d)}); },
       "(map of 1)", -1},
      // Two levels a unit: a map whose key is an array holding the map below.
      {"map keyed by arrays of maps",
       [](std::size_t d) {
         return joined({repeated({0xA1, 0x81}, (d + 1) / 2), {0xA1, 0x00, 0x00}, repeated({0x00}, (d + 1) / 2)});
       },
       "(array of 1)", -1},
      {"maps valued by maps", [](std::size_t d) { return joined({repeated({0xA1, 0x00}, d), {0x61, 'x'}}); }, "x", 0},
      {"arrays in arrays", [](std::size_t d) { return joined({repeated({0x81}, d), {0x61, 'x'}}); }, "x", 0},
      {"tags around tags", [](std::size_t d) { return joined({repeated({0xC1}, d), {0x61, 'x'}}); }, "x", 0},
      // 200 one-item arrays at each depth: the widest cut for the fewest bytes.
      {"wide at depth",
       [](std::size_t d) { return joined({repeated({0x81}, d), {0x98, 0xC8}, repeated({0x81, 0x00}, 200)}); }, "", 2},
      {"long text at depth", [long_text](std::size_t d) { return joined({repeated({0x81}, d), long_text}); },
       "... (1904 bytes cut)", 0},
      {"long three-byte text at depth", [long_euros](std::size_t d) { return joined({repeated({0x81}, d), long_euros}); },
       "... (1905 bytes cut)", 0},
  };
  for (const Row& row : rows) {
    for (const std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{8}, RECORD_DEPTH_MAX - 1,
                                    RECORD_DEPTH_MAX, RECORD_DEPTH_MAX + 1, std::size_t{20}, std::size_t{30}}) {
      SCOPED_TRACE(std::string(row.name) + ", depth " + std::to_string(depth));
      const std::vector<std::uint8_t> input = row.bytes(depth);
      const nlohmann::ordered_json record = to_record_json(decode_first_item(input));
      const std::string dumped = record.dump();
      const std::string printed = core::pytext::repr(core::pytext::PyValue(record));
      EXPECT_LE(dumped.size(), 16 * input.size() + 64) << dumped.substr(0, 200);
      EXPECT_LE(printed.size(), 16 * input.size() + 64) << printed.substr(0, 200);
      EXPECT_TRUE(platform::is_valid_utf8(dumped));
      // Within the limit the deepest item is there; below it, it is said cut.
      if (depth >= 1 && depth < RECORD_DEPTH_MAX) {
        EXPECT_NE(dumped.find(row.found), std::string::npos) << dumped.substr(0, 200);
      }
      const bool cut = dumped.find("(too deep: ") != std::string::npos;
      EXPECT_EQ(cut, row.below >= 0 && depth + row.below > RECORD_DEPTH_MAX) << dumped.substr(0, 200);
    }
  }
  // The forms themselves: a map key, a cut text, a cut level.
  const std::vector<std::uint8_t> map_key = {0xA2, 0xA1, 0x01, 0x02, 0x03, 0x81, 0x01, 0x04};
  EXPECT_EQ(to_record_json(decode_first_item(map_key)).dump(), R"x({"(map of 1)":3,"(array of 1)":4})x");
  const std::string cut = to_record_json(decode_first_item(long_euros)).get<std::string>();
  EXPECT_EQ(cut, std::string(reinterpret_cast<const char*>(long_euros.data()) + 3, RECORD_TEXT_MAX_BYTES - 1) +
                     "... (1905 bytes cut)");
  const std::vector<std::uint8_t> deep = joined({repeated({0x81}, RECORD_DEPTH_MAX), {0x82, 0x01, 0x02}});
  EXPECT_NE(to_record_json(decode_first_item(deep)).dump().find(R"x(["(too deep: 2 items cut)"])x"),
            std::string::npos);
}

}  // namespace
}  // namespace talvenor::monitors::pcsc_cards
