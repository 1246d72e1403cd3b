// The second host's store kept within a size on disk. Every row it keeps
// costs about 630 bytes with its indexes, and sent rows stay for 30 days:
// two badges in range would fill gigabytes. Past the cap, the oldest sent
// rows go first, a chunk per transaction, down to STORE_CAP_TRIM_TO of it.
// Unsent rows are kept for the console however many there are, unless the
// caller has them dropped (UnsentRows::DropOldest, cloud sync switched off:
// nothing would ever send them, and they would grow without end): then the
// oldest of them go next, in the same chunks.
//
// The size counted is the pages that hold rows and indexes: pages freed by a
// deletion stay in the file and take the next rows, so the file grows to
// about the cap and no further (a file that an older build let grow past it
// keeps its size, its free pages reused).
//
// Threads: enforce_store_cap runs on the cloud sync's batch thread; it holds
// a session only for each chunk, so the bus's rows get their turns between.
#pragma once

#include <cstdint>
#include <functional>

#include "events/session.h"

namespace talvenor::durer_v2 {

// A pass trims down to this share of the cap, so the next trim is rows of
// hours away, not of the next cycle.
inline constexpr double STORE_CAP_TRIM_TO = 0.9;
// Rows deleted in one transaction (the WAL holds one chunk's pages).
inline constexpr std::int64_t STORE_CAP_CHUNK_ROWS = 5000;
// Rows one pass deletes at most: a store far past the cap (an older build's)
// comes down over several cycles, none of them long.
inline constexpr std::int64_t STORE_CAP_PASS_ROWS = 100000;

struct StoreSize {
  std::int64_t used_bytes = 0;  // pages holding rows and indexes
  std::int64_t file_bytes = 0;  // the database file and its WAL on disk
};
// The size of the session's database.
StoreSize store_size(events::Session& session);

// What a pass may do with unsent rows once no sent row is left.
enum class UnsentRows { Keep, DropOldest };

struct CapPass {
  std::int64_t deleted = 0;          // sent rows deleted
  std::int64_t unsent_dropped = 0;   // unsent rows deleted (UnsentRows::DropOldest only)
  StoreSize before;
  StoreSize after;
  // Still over the cap with no sent row left: the unsent rows alone pass it
  // (UnsentRows::Keep; a pass that drops them ends within the cap).
  bool unsent_over_cap = false;
};
// One pass of the cap over the store of get_session(); `stopping`, when given,
// is asked before each chunk and ends the pass early (a stop waits for one chunk
// at most). STORE_CAP_PASS_ROWS bounds the rows of both kinds together. Throws
// what the database throws (the chunks committed before stay done).
CapPass enforce_store_cap(std::int64_t cap_bytes, const std::function<bool()>& stopping = {},
                          UnsentRows unsent = UnsentRows::Keep);

}  // namespace talvenor::durer_v2
