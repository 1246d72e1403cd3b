/*
 * Brings a database file to a wanted schema revision, either on a live connection or as SQL text.
 * One table of statements per revision feeds both, so the online and offline results stay alike.
 * Online, the configuration gives the URL, the URL gives the file path, and a database without a
 * revision record is first compared with freshly built schemas. If one fits, its revision is
 * recorded through a chain of empty upgrades. The real chain then runs whatever is left up to the
 * target.
 */
#include "durer_v2/cloud/db_migration.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "core/pytext.h"

namespace talvenor::durer_v2 {

namespace {

// ---- revision 001_initial
constexpr std::string_view kCreateEvent =
    "CREATE TABLE event (\n"
    "\tevent_id VARCHAR NOT NULL, \n"
    "\ttimestamp INTEGER, \n"
    "\tdata JSON, \n"
    "\tsent_to_server BOOLEAN, \n"
    "\tPRIMARY KEY (event_id)\n"
    ")";
constexpr std::string_view kCreateIndex = "CREATE INDEX ix_event_timestamp ON event (timestamp)";
constexpr std::string_view kCreateKeyValue =
    "CREATE TABLE key_value_store (\n"
    "\tkey VARCHAR NOT NULL, \n"
    "\tvalue JSON, \n"
    "\tPRIMARY KEY (key)\n"
    ")";
// The order is relied on outside this file: create_missing_tables in db_session.cpp takes entries
// 0 and 1 for `event` and its index, and entry 2 for `key_value_store`.
constexpr std::string_view kUpgrade[] = {kCreateEvent, kCreateIndex, kCreateKeyValue};
// Reverse order of creation. The index goes before its table, because SQLite drops a table's
// indexes with it and a later DROP INDEX would fail.
constexpr std::string_view kDowngrade[] = {"DROP TABLE key_value_store", "DROP INDEX ix_event_timestamp",
                                           "DROP TABLE event"};
// ---- revision 002_unsent_index
constexpr std::string_view kCreateUnsentIndex =
    "CREATE INDEX ix_event_sent_to_server_timestamp ON event (sent_to_server, timestamp)";
constexpr std::string_view kUnsentUpgrade[] = {kCreateUnsentIndex};
constexpr std::string_view kUnsentDowngrade[] = {"DROP INDEX ix_event_sent_to_server_timestamp"};

// The runner's version table, as it creates it.
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS db_revision (\n\tversion_num VARCHAR(32) NOT NULL, \n\tPRIMARY KEY (version_num)\n)";

void initial_upgrade(events::Connection& conn) {
  for (auto sql : kUpgrade) conn.exec(sql);
}
void initial_downgrade(events::Connection& conn) {
  for (auto sql : kDowngrade) conn.exec(sql);
}
void unsent_upgrade(events::Connection& conn) {
  for (auto sql : kUnsentUpgrade) conn.exec(sql);
}
void unsent_downgrade(events::Connection& conn) {
  for (auto sql : kUnsentDowngrade) conn.exec(sql);
}
void adopt(events::Connection&) {}  // the tables are there already

// Base first, each entry naming the one before it. matching_revision and upgrade_sql take the
// first n entries as "everything up to revision n", so a new revision belongs at the end.
constexpr events::Revision kChain[] = {
    {INITIAL_REVISION, std::nullopt, &initial_upgrade, &initial_downgrade},
    {UNSENT_INDEX_REVISION, INITIAL_REVISION, &unsent_upgrade, &unsent_downgrade},
};
// The same revisions, recorded without running a statement.
constexpr events::Revision kAdoptChain[] = {
    {INITIAL_REVISION, std::nullopt, &adopt, &initial_downgrade},
    {UNSENT_INDEX_REVISION, INITIAL_REVISION, &adopt, &unsent_downgrade},
};
// A revision name found in kChain is used as the target in kAdoptChain, so both must list the same
// revisions in the same order. This checks the length alone.
static_assert(std::size(kChain) == std::size(kAdoptChain));
// Each revision's upgrade statements, in chain order (the offline text).
constexpr std::span<const std::string_view> kStatements[] = {kUpgrade, kUnsentUpgrade};
static_assert(std::size(kStatements) == std::size(kChain));

bool table_exists(events::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, name);
  return stmt.step();
}

// What PRAGMA table_info and index_list say of a table: columns (name, type,
// not-null, primary-key position) and indexes (name, unique, origin).
using Shape = std::tuple<std::vector<std::string>, std::vector<std::string>>;
// A column reads like "event_id|VARCHAR|1|1", an index like "ix_event_timestamp|0|c". A table that
// does not exist gives no rows, hence two empty lists.
Shape shape_of(events::Connection& conn, std::string_view table) {
  Shape shape;
  // `table` is one of our own constant names, never outside input.
  auto cols = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  while (cols.step())
    std::get<0>(shape).push_back(cols.column_text(1).value_or("") + "|" + cols.column_text(2).value_or("") + "|" +
                                 std::to_string(cols.column_int64(3)) + "|" + std::to_string(cols.column_int64(5)));
  auto idx = conn.prepare("PRAGMA index_list(" + std::string(table) + ")");
  while (idx.step())
    std::get<1>(shape).push_back(idx.column_text(1).value_or("") + "|" + std::to_string(idx.column_int64(2)) + "|" +
                                 idx.column_text(3).value_or(""));
  // index_list order depends on how the indexes were created, so it is sorted away. Columns stay
  // unsorted: a different column order is a different shape.
  std::sort(std::get<1>(shape).begin(), std::get<1>(shape).end());
  return shape;
}

// The newest revision of the chain whose fresh schema has the same shape as
// the database's two tables; none when no revision matches.
std::optional<std::string_view> matching_revision(events::Connection& conn) {
  // Newest first, so the highest fitting revision wins. For tables without the unsent index, upto
  // = 2 differs in the index list of `event`, then upto = 1 fits and "001_initial" is returned.
  for (std::size_t upto = std::size(kChain); upto > 0; --upto) {
    // A new in-memory database each round, since the upgrades need to start from an empty schema.
    events::Connection reference(":memory:");
    for (std::size_t i = 0; i < upto; ++i) kChain[i].upgrade(reference);
    bool same = true;
    for (auto table : {"event", "key_value_store"}) same = same && shape_of(conn, table) == shape_of(reference, table);
    if (same) return kChain[upto - 1].revision;
  }
  return std::nullopt;
}

std::string trim(const std::string& s) { return std::string(core::pytext::strip(s)); }

}  // namespace

// These spans view constants with static storage, so callers may keep them.
std::span<const events::Revision> migration_chain() { return kChain; }
std::span<const std::string_view> initial_statements() { return kUpgrade; }
std::span<const std::string_view> unsent_index_statements() { return kUnsentUpgrade; }

MigrationConfig read_migration_config(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the migration configuration " + path.string());
  MigrationConfig config;
  config.config_file_name = path;
  std::string section;
  std::string line;
  // Options before the first section header are dropped, as `section` is still empty then. A
  // repeated key keeps its last value.
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    if (section != "migration") continue;  // logging sections and others: ignored
    // Split at the first '=', so a value may itself contain '='. A line without one is skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    config.options[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return config;
}

std::string sqlite_path(std::string_view url) {
  constexpr std::string_view prefix = "sqlite:///";
  if (url.substr(0, prefix.size()) != prefix || url.size() <= prefix.size() || url[prefix.size()] != '/' ||
      url.find('\0') != std::string_view::npos || url.find('?') != std::string_view::npos)
    throw std::invalid_argument("not a sqlite:/// URL with an absolute path: '" + std::string(url) + "'");
  return std::string(url.substr(prefix.size()));
}

void run_migrations_online(const MigrationConfig& config, std::string_view target, int busy_timeout_ms) {
  std::map<std::string, std::string> db_options;
  // "db.url" becomes "url"; options without the prefix are left out.
  for (const auto& [key, value] : config.options)
    if (key.starts_with(DB_OPTION_PREFIX)) db_options[key.substr(DB_OPTION_PREFIX.size())] = value;
  auto url = db_options.find("url");
  if (url == db_options.end()) throw std::runtime_error("the migration configuration has no db.url");
  events::OpenOptions open;
  open.busy_timeout_ms = busy_timeout_ms;
  events::Connection conn(sqlite_path(url->second), open);
  // Adoption has to come before the real upgrade, whose first CREATE TABLE would fail on the
  // existing `event`. With a revision already recorded, the shape comparison is skipped.
  if (!events::current_revision(conn) && table_exists(conn, "event") && table_exists(conn, "key_value_store")) {
    if (const std::optional<std::string_view> matched = matching_revision(conn))
      events::upgrade(conn, kAdoptChain, *matched);
  }
  events::upgrade(conn, kChain, target);
}

std::string upgrade_sql(std::string_view target) {
  std::size_t upto = 0;  // revisions to write
  // "001_initial" gives 1, "002_unsent_index" and "head" give 2. An unknown name leaves 0 and
  // throws before any text is built.
  for (std::size_t i = 0; i < std::size(kChain); ++i)
    if (kChain[i].revision == target) upto = i + 1;
  if (target == "head") upto = std::size(kChain);
  if (upto == 0) throw events::MigrationError("Can't locate revision identified by '" + std::string(target) + "'");
  std::string out = "BEGIN;\n\n";
  for (std::size_t i = 0; i < upto; ++i) {
    for (auto sql : kStatements[i]) out += std::string(sql) + ";\n\n";
    // The record after each revision's statements, as the online runner writes it.
    const std::string revision(kChain[i].revision);
    // The first revision creates the version table and inserts its single row; later ones move
    // that row on, matching the previous revision's name.
    if (i == 0) {
      out += std::string(kCreateVersionTable) + ";\n\n";
      out += "INSERT INTO db_revision (version_num) VALUES ('" + revision + "');\n\n";
    } else {
      out += "UPDATE db_revision SET version_num='" + revision + "' WHERE db_revision.version_num = '" +
             std::string(kChain[i - 1].revision) + "';\n\n";
    }
  }
  out += "COMMIT;\n";
  return out;
}

}  // namespace talvenor::durer_v2
