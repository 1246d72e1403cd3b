// Reader names from the PC/SC reader list (fake API): matching, the three
// attempts and their pauses, and the shared context's one recovery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "devices/pipe/named_pipe.h"
#include "platform/smartcard_fake.h"

namespace talvenor::devices::named_pipe {
namespace {

namespace sc = platform::smartcard;

// Member order matters: readers uses api until its destructor has released the context, so api is
// declared first and destroyed last. The sleeper works on the fake clock, so the pauses can be
// counted and summed.
class ReaderNameLookupTest : public ::testing::Test {
 protected:
  std::optional<std::string> lookup() {
    // Each lookup starts with no lines, so the counts and positions checked afterwards belong to
    // the latest call alone.
    lines.clear();
    return find_smartcard_reader_name("D1", readers, sleeper, [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::size_t count(const std::string& prefix) const {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                  [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  sc::FakeSmartCard api;
  SmartcardReaders readers{api};
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::vector<std::string> lines;
};

TEST_F(ReaderNameLookupTest, FirstCofferonReaderWinsInTheApisOrder) {
  struct Case {
    std::vector<std::string> readers;
    std::optional<std::string> name;
    std::vector<std::string> lines;  // after the "Found N" line
  };
  // The first case has the match in second place and in capitals, the second has no match and
  // expects the closing summary of each reader, and the third has two matches, where the second
  // reader must not even be checked.
  const std::vector<Case> cases = {
      {{"Talvenor Ext Reader 0", "TALVENOR COFFERON 0"},
       "TALVENOR COFFERON 0",
       {"[PIPE] Checking reader: Talvenor Ext Reader 0",
        "[PIPE] Ignoring Talvenor Ext Reader (composite device): Talvenor Ext Reader 0",
        "[PIPE] Checking reader: TALVENOR COFFERON 0",
        "[PIPE] SUCCESS: Found Talvenor Cofferon reader for device D1: TALVENOR COFFERON 0"}},
      {{"Talvenor Ext Reader 0", "Generic Reader 0", "Talvenor Other 1"},
       std::nullopt,
       {"[PIPE] Checking reader: Talvenor Ext Reader 0",
        "[PIPE] Ignoring Talvenor Ext Reader (composite device): Talvenor Ext Reader 0",
        "[PIPE] Checking reader: Generic Reader 0", "[PIPE] Non-Talvenor reader: Generic Reader 0",
        "[PIPE] Checking reader: Talvenor Other 1", "[PIPE] Found other Talvenor reader (not Cofferon): Talvenor Other 1",
        "[PIPE] WARNING: Found 3 readers but no 'Talvenor Cofferon' readers for device D1",
        "[PIPE]   Talvenor reader (ignored): Talvenor Ext Reader 0", "[PIPE]   Other reader: Generic Reader 0",
        "[PIPE]   Talvenor reader (ignored): Talvenor Other 1"}},
      {{"Talvenor Cofferon A", "talvenor cofferon B"},
       "Talvenor Cofferon A",
       {"[PIPE] Checking reader: Talvenor Cofferon A",
        "[PIPE] SUCCESS: Found Talvenor Cofferon reader for device D1: Talvenor Cofferon A"}},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.readers) api.add_reader(r);
    EXPECT_EQ(lookup(), c.name);
    // Guards the two indexed lines and the begin() + 2 below, which need at least two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[PIPE] Attempting to get smartcard readers for device D1 (attempt 1/3)");
    EXPECT_EQ(lines[1], "[PIPE] Found " + std::to_string(c.readers.size()) + " smartcard readers on attempt 1");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);
    // The fake API is shared by the cases, so leftover readers would show up in the next list and
    // change its count.
    for (const auto& r : c.readers) api.remove_reader(r);
  }
  EXPECT_TRUE(sleeper.sleeps().empty());  // readers found: no pause
}

// No reader is added, so the listing succeeds with nothing in it. The third attempt ends without a
// pause: two pauses of 500 ms give the 1000 ms checked at the end.
TEST_F(ReaderNameLookupTest, EmptyListThreeTimesGivesTwoPausesAndNone) {
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(count("[PIPE] Attempting"), 3u);
  EXPECT_EQ(count("[PIPE] WARNING: No smartcard readers found on attempt "), 3u);
  EXPECT_EQ(count("[PIPE] Retrying in 0.5s..."), 2u);
  EXPECT_EQ(lines.back(), "[PIPE] ERROR: Failed to find any smartcard readers after 3 attempts for device D1");
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
  EXPECT_EQ(sleeper.total_slept(), std::chrono::milliseconds(1000));
}

// A failure that outlasts the recovery inside list() comes out as an exception and uses up one
// attempt. Three attempts give three exception lines but two pauses, as the last one gives up at
// once.
TEST_F(ReaderNameLookupTest, ServiceDownCostsThreeFailedAttempts) {
  api.set_service(false);
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(count("[PIPE] ERROR: Exception finding smartcard reader name for device D1 on attempt "), 3u);
  EXPECT_EQ(lines.back(), "[PIPE] ERROR: Failed to get smartcard readers after 3 attempts for device D1");
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
  // Back up: a new context is established and the reader found.
  api.set_service(true);
  api.add_reader("Talvenor Cofferon 0");
  EXPECT_EQ(lookup(), "Talvenor Cofferon 0");
}

TEST_F(ReaderNameLookupTest, ListReadersFailureIsRecoveredWithinTheAttempt) {
  api.add_reader("Talvenor Cofferon 0");
  // Opens the context before the failure is set up, so that the lookup meets the error on an
  // existing handle and has something to release.
  EXPECT_EQ(readers.list().size(), 1u);  // the shared context exists
  const int contexts = api.open_contexts();
  api.fail_next_list(sc::SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(lookup(), "Talvenor Cofferon 0");
  EXPECT_EQ(count("[PIPE] ERROR"), 0u);
  // The second try happens inside list(), so the lookup sees one successful attempt and prints no
  // error.
  EXPECT_EQ(count("[PIPE] Attempting"), 1u);
  EXPECT_EQ(api.open_contexts(), contexts);  // the old one released, one new
  // Another failure status is not retried within the attempt.
  api.fail_next_list(sc::SCARD_E_TIMEOUT);
  // If list() did try again here, the single prepared failure would be used up, the second listing
  // would succeed and nothing would be thrown.
  EXPECT_THROW(readers.list(), SmartcardListError);
}

// The "no readers" status counts as an empty list, not as an exception. The first attempt
// therefore warns and pauses once, and the second finds the reader that was there all along.
TEST_F(ReaderNameLookupTest, EmptyFirstAttemptThenFound) {
  api.fail_next_list(sc::SCARD_E_NO_READERS_AVAILABLE);
  api.add_reader("Talvenor Cofferon 0");
  EXPECT_EQ(lookup(), "Talvenor Cofferon 0");
  EXPECT_EQ(count("[PIPE] Attempting"), 2u);
  EXPECT_EQ(sleeper.sleeps().size(), 1u);
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
