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

#include "core/sqlite_db.h"

namespace talvenor::events {

// The SQLite layer lives in core; events names its types as its own.
using core::Connection;
using core::DatabaseError;
using core::IntegrityError;
using core::OpenOptions;
using core::SqlValue;
using core::Statement;
using core::throw_sqlite_error;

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

// The one revision: tables `event` and `key_value_store`, index
// `ix_event_timestamp`. It is both the base and the head of the chain; a
// database recording any other revision is refused (MigrationError).
inline constexpr std::string_view INITIAL_REVISION = "5b3411a1327b";
inline constexpr std::string_view VERSION_TABLE = "db_revision";

// The program's chain, base first.
std::span<const Revision> revisions();
// The newest revision of the program's chain.
std::string_view head_revision();

// The recorded revision, or none at base.
std::optional<std::string> current_revision(Connection& conn);

// Upgrades to `target` ("head" or a revision id) along `chain`. Throws
// MigrationError for a recorded or target revision the chain does not know
// (a program meeting a database of another build stops here) and for a
// target older than the recorded revision, DatabaseError for a statement the
// database refuses. A target equal to the recorded revision changes nothing.
void upgrade(Connection& conn, std::string_view target = "head");
void upgrade(Connection& conn, std::span<const Revision> chain, std::string_view target = "head");
// Downgrades to `target` ("base" or a revision id); MigrationError as above,
// and for a target newer than the recorded revision.
void downgrade(Connection& conn, std::string_view target = "base");
void downgrade(Connection& conn, std::span<const Revision> chain, std::string_view target = "base");

}  // namespace talvenor::events
