// Versioned schema of the local event database.
//
// The revisions are compiled into the program (no scripts folder beside the
// executable). Each has an identifier, the identifier of the revision it
// follows, and an upgrade and a downgrade step. The revision the database is
// at is kept in the table "db_revision" of the same file; a database without
// it is at base. A run happens in one transaction: the record never advances
// past a step that failed, and a failed run leaves the schema as it was.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "events/sqlite_db.h"

namespace talvenor::events {

// The chain cannot be run: an unknown recorded revision, an unknown target.
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Revision {
  std::string_view revision;
  std::optional<std::string_view> down_revision;  // none for the base of the chain
  void (*upgrade)(Connection&);
  void (*downgrade)(Connection&);
};

// The initial schema: tables `event` and `key_value_store`, index
// `ix_event_timestamp`.
inline constexpr std::string_view INITIAL_REVISION = "5b3411a1327b";
// Index `ix_event_sent_to_server_timestamp` for the upload selection. A build
// that predates it refuses to start on a database that carries it (unknown
// revision); rolling the agent back past it needs a downgrade to
// INITIAL_REVISION first.
inline constexpr std::string_view SENT_INDEX_REVISION = "e3d1f0a9c6b2";
inline constexpr std::string_view VERSION_TABLE = "db_revision";

// The program's chain, base first.
std::span<const Revision> revisions();
// The newest revision of the program's chain.
std::string_view head_revision();

// The recorded revision, or none at base.
std::optional<std::string> current_revision(Connection& conn);

// Upgrades to `target` ("head" or a revision id) along `chain`. Throws
// MigrationError for a recorded or target revision the chain does not know
// (an older program meeting a newer database stops here), DatabaseError for
// a statement the database refuses.
void upgrade(Connection& conn, std::string_view target = "head");
void upgrade(Connection& conn, std::span<const Revision> chain, std::string_view target = "head");
// Downgrades to `target` ("base" or a revision id).
void downgrade(Connection& conn, std::string_view target = "base");
void downgrade(Connection& conn, std::span<const Revision> chain, std::string_view target = "base");

}  // namespace talvenor::events
