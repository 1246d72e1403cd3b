#include "events/migrations.h"

#include <algorithm>
#include <string>
#include <vector>

namespace talvenor::events {
namespace {

// ---- revision 5b3411a1327b: the initial schema

void initial_upgrade(Connection& conn) {
  conn.exec(
      "CREATE TABLE event (\n"
      "\tevent_id VARCHAR NOT NULL, \n"
      "\ttimestamp INTEGER, \n"
      "\tdata JSON, \n"
      "\tsent_to_server BOOLEAN, \n"
      "\tPRIMARY KEY (event_id), \n"
      "\tUNIQUE (event_id)\n"
      ")");
  conn.exec("CREATE INDEX ix_event_timestamp ON event (timestamp)");
  conn.exec(
      "CREATE TABLE key_value_store (\n"
      "\tkey VARCHAR NOT NULL, \n"
      "\tvalue JSON, \n"
      "\tPRIMARY KEY (key), \n"
      "\tUNIQUE (key)\n"
      ")");
}

void initial_downgrade(Connection& conn) {
  conn.exec("DROP TABLE key_value_store");
  conn.exec("DROP INDEX ix_event_timestamp");
  conn.exec("DROP TABLE event");
}

constexpr Revision kChain[] = {
    {INITIAL_REVISION, std::nullopt, &initial_upgrade, &initial_downgrade},
};

// Position of `id` in the chain, or -1.
long index_of(std::span<const Revision> chain, std::string_view id) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].revision == id) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

void check_chain(std::span<const Revision> chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto expected_down =
        i == 0 ? std::optional<std::string_view>() : std::optional(chain[i - 1].revision);
    if (chain[i].down_revision != expected_down) {
      throw MigrationError("revision chain is broken at '" + std::string(chain[i].revision) + "'");
    }
  }
}

bool version_table_exists(Connection& conn) {
  Statement stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, VERSION_TABLE);
  return stmt.step();
}

// Index of the recorded revision in the chain; -1 at base.
long recorded_index(Connection& conn, std::span<const Revision> chain) {
  const auto current = current_revision(conn);
  if (!current) {
    return -1;
  }
  const long at = index_of(chain, *current);
  if (at < 0) {
    throw MigrationError("Can't locate revision identified by '" + *current +
                         "': the database was migrated by another build of the agent");
  }
  return at;
}

void record(Connection& conn, std::optional<std::string_view> revision) {
  conn.exec("CREATE TABLE IF NOT EXISTS " + std::string(VERSION_TABLE) +
            " (\n\tversion_num VARCHAR(32) NOT NULL, \n\tPRIMARY KEY (version_num)\n)");
  conn.exec("DELETE FROM " + std::string(VERSION_TABLE));
  if (revision) {
    Statement stmt =
        conn.prepare("INSERT INTO " + std::string(VERSION_TABLE) + " (version_num) VALUES (?)");
    stmt.bind(1, *revision);
    stmt.execute();
  } else {
    conn.exec("DROP TABLE " + std::string(VERSION_TABLE));
  }
}

// Runs `body` in one transaction; any failure rolls everything back.
template <class F>
void in_transaction(Connection& conn, F&& body) {
  conn.exec("BEGIN IMMEDIATE");
  try {
    body();
    conn.exec("COMMIT");
  } catch (...) {
    if (conn.in_transaction()) {
      try {
        conn.exec("ROLLBACK");
      } catch (...) {
        // The original failure is the one worth reporting.
      }
    }
    throw;
  }
}

}  // namespace

std::span<const Revision> revisions() { return kChain; }

std::string_view head_revision() { return kChain[std::size(kChain) - 1].revision; }

std::optional<std::string> current_revision(Connection& conn) {
  if (!version_table_exists(conn)) {
    return std::nullopt;
  }
  Statement stmt = conn.prepare("SELECT version_num FROM " + std::string(VERSION_TABLE));
  std::optional<std::string> found;
  while (stmt.step()) {
    if (found) {
      throw MigrationError("the database records more than one schema revision");
    }
    found = stmt.column_text(0);
  }
  return found;
}

void upgrade(Connection& conn, std::string_view target) { upgrade(conn, revisions(), target); }

void upgrade(Connection& conn, std::span<const Revision> chain, std::string_view target) {
  check_chain(chain);
  in_transaction(conn, [&] {
    const long from = recorded_index(conn, chain);
    const long to = target == "head" ? static_cast<long>(chain.size()) - 1 : index_of(chain, target);
    if (to < 0) {
      throw MigrationError("Can't locate revision identified by '" + std::string(target) + "'");
    }
    if (to < from) {
      throw MigrationError("Destination " + std::string(target) +
                           " is not a valid upgrade target from current head(s)");
    }
    for (long i = from + 1; i <= to; ++i) {
      chain[i].upgrade(conn);
      record(conn, chain[i].revision);
    }
  });
}

void downgrade(Connection& conn, std::string_view target) { downgrade(conn, revisions(), target); }

void downgrade(Connection& conn, std::span<const Revision> chain, std::string_view target) {
  check_chain(chain);
  in_transaction(conn, [&] {
    const long from = recorded_index(conn, chain);
    const long to = target == "base" ? -1 : index_of(chain, target);
    if (target != "base" && to < 0) {
      throw MigrationError("Can't locate revision identified by '" + std::string(target) + "'");
    }
    if (to > from) {
      throw MigrationError("Destination " + std::string(target) +
                           " is not a valid downgrade target from current head(s)");
    }
    for (long i = from; i > to; --i) {
      chain[i].downgrade(conn);
      record(conn, chain[i].down_revision);
    }
  });
}

}  // namespace talvenor::events
