/*
 * Exercises the badge name cache through its public methods, with real files in a scratch folder
 * and a clock the tests set by hand. Each test builds a Rig, which supplies the folder, the time
 * and caches bound to both, and then checks the returned values, the snapshot, the file on disk
 * and the captured log. Several caches made from one Rig share its file, so a second one sees what
 * was written for the first. Many tests delete the file or start without one, so that its presence
 * afterwards shows whether a save took place.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_file.h"
#include "core/logging_fake.h"
#include "logon/names/cp_badge_names.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::logon::cp_badge_names {
namespace {

namespace lg = core::logging;
namespace fs = std::filesystem;

// The quarter second is exact in binary, so times can be compared for equality, and it shows where
// the cache cuts to whole seconds: resolved_at becomes 1700000000 while seen_at keeps the
// fraction.
constexpr double T0 = 1'700'000'000.25;
constexpr double DAY = 86400.0;

// Holds what one test needs. The caches it makes refer back to it for the time, so a Rig must
// outlive them and must not be moved.
struct Rig {
  testing::TempDir dir{"cp-names"};
  double now = T0;
  // The folder in between does not exist at first, which lets the tests see when the cache creates
  // it.
  fs::path file() const { return dir.path() / "TalvenorDurer" / "cp_badge_names.json"; }
  std::unique_ptr<BadgeNameCache> make(double soft = SOFT_TTL_SEC, double hard = HARD_TTL_SEC, bool cred = true) {
    BadgeNameCache::Options o;
    o.path = file().string();
    o.soft_ttl = soft;
    o.hard_ttl = hard;
    // The clock reads the member on each call, so changing now moves time for caches that already
    // exist.
    o.clock = [this] { return now; };
    o.use_credential = cred;
    return std::make_unique<BadgeNameCache>(o);
  }
  void write_file(const std::string& text) const {
    // The folder is made here because the tests write the file before any cache has saved.
    fs::create_directories(file().parent_path());
    core::atomic_write(file(), text);
  }
  void write_badges(const Json& badges) const {
    // Wraps the badges in a valid version 1 document, so a test using this is about the entries
    // and not about the file format.
    write_file(Json{{"version", 1}, {"updated_at", 1}, {"badges", badges}}.dump());
  }
  // Reads the real file, so it shows what was saved and not what is merely in memory.
  Json on_disk() const { return Json::parse(core::read_file(file())); }
};

// A complete console entry in which just the display name and the age vary. The display text
// doubles as a label for the case.
Json named(const char* display, double resolved_at) {
  return Json{{"display", display}, {"subtitle", "s"}, {"sid", ""}, {"known", true}, {"resolved_at", resolved_at}};
}

// ------------------------------------------------------------ load

TEST(CpBadgeNamesCache, LoadToleratesWhatTheFileHolds) {
  // Each row is one state of the file with the result of load() and its one log line. A missing
  // file is a debug matter, whereas an unreadable one or a wrong schema is a warning.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool ok;
    const char* log;  // substring of the one expected line, or "" for none
    int level;
  } cases[] = {
      {"missing", std::nullopt, false, "cp_names: no cache at ", lg::DEBUG},
      {"syntax error", "{\"version\": 1,", false, "unreadable cache at", lg::WARNING},
      {"invalid utf-8", "{\"version\": 1, \"badges\": {\"\xff\": {}}}", false, "unreadable cache at", lg::WARNING},
      {"version 2", "{\"version\": 2, \"badges\": {}}", false, "cache schema 2 not understood", lg::WARNING},
      {"version text", "{\"version\": \"1\", \"badges\": {}}", false, "cache schema '1' not understood", lg::WARNING},
      {"array", "[1, 2]", false, "cache schema None not understood", lg::WARNING},
      {"no version", "{\"badges\": {}}", false, "cache schema None not understood", lg::WARNING},
      {"no badges", "{\"version\": 1}", false, "", 0},
      {"badges array", "{\"version\": 1, \"badges\": []}", false, "", 0},
      {"updated_at text", "{\"version\": 1, \"updated_at\": \"x\", \"badges\": {}}", true, "loaded 0 badge name(s)",
       lg::INFO},
      {"version 1.0", "{\"version\": 1.0, \"badges\": {}}", true, "loaded 0", lg::INFO},
  };
  for (const auto& c : cases) {
    Rig rig;
    // The file is written before the capture starts, so the capture holds just what load() logs.
    if (c.file) rig.write_file(*c.file);
    auto cache = rig.make();
    lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
    EXPECT_EQ(cache->load(), c.ok) << c.name;
    const auto records = cap.records();
    // The rows without a log text have a valid version but no badges object: load() returns false
    // without calling the file bad.
    if (*c.log == '\0') {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      // Exactly one record is required, which also catches a file being reported twice. This is
      // fatal because the next lines read the first record.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_NE(records[0].message.find(c.log), std::string::npos) << c.name << ": " << records[0].message;
      EXPECT_EQ(records[0].level, c.level) << c.name;
    }
    // The first load counts: a lazy load does not read again.
    cap.clear();
    // known_macs() would load the file if none had been tried. The silence that follows shows that
    // a failed load counts as done.
    EXPECT_EQ(cache->known_macs().size(), 0u);
    EXPECT_TRUE(cap.records().empty()) << c.name;
  }
}

// One file holds an entry for each way through load(): kept whole, cut down to its sign-in
// records, or dropped. The keys left at the end are the result.
TEST(CpBadgeNamesCache, LoadKeepsEntriesByAgeAndSignInRecords) {
  Rig rig;
  const Json cred = {{"display", "Ann"}, {"subtitle", ""}, {"kind", "piv"}, {"seen_at", T0}};
  // A display of one space is no name, so this record must not save the entry that carries it.
  const Json blank_cred = {{"display", " "}, {"subtitle", ""}, {"kind", "piv"}, {"seen_at", T0}};
  const Json piv = {{"container", "c1"}, {"seen_at", T0}};
  Json badges = Json::object();
  // This and the next key are one badge in two spellings. The value of the second is expected at
  // the position of the first.
  badges["aa-bb-cc-dd-ee-01"] = named("lower", T0);
  badges["AA:BB:CC:DD:EE:01"] = named("later wins", T0);
  // One second past the limit is dropped, while the next entry, exactly at the limit, stays.
  // Together they pin the strict comparison.
  badges["AA:00:00:00:00:02"] = named("one second too old", T0 - HARD_TTL_SEC - 1);
  badges["AA:00:00:00:00:03"] = named("exactly at the limit", T0 - HARD_TTL_SEC);
  // At 31 days the console names have expired, but the credential keeps the entry alive. The
  // display, "extra" and resolved_at must all be gone afterwards.
  badges["AA:00:00:00:00:04"] = Json{{"display", "old with cred"}, {"known", true}, {"extra", 1},
                                     {"resolved_at", T0 - 31 * DAY}, {"credential", cred}, {"piv_container", piv}};
  // No resolved_at at all: here a PIV container is enough to be kept.
  badges["AA:00:00:00:00:05"] = Json{{"known", false}, {"piv_container", piv}};
  // The same container does not help an entry whose names were resolved and have expired, so this
  // one is dropped.
  badges["AA:00:00:00:00:06"] = Json{{"display", "old piv only"}, {"resolved_at", T0 - 31 * DAY}, {"piv_container", piv}};
  badges["AA:00:00:00:00:07"] = Json{{"display", "text time"}, {"resolved_at", "1700000000.5"}, {"extra", "kept"}};
  // A time stored as decimal text is read as a number, so the entry is fresh and kept whole,
  // unknown members included.
  badges["AA:00:00:00:00:08"] = Json{{"display", "bad text time"}, {"resolved_at", "soon"}};
  // "soon" cannot be read as a time, so the entry counts as having none, and with no sign-in
  // record it goes.
  badges["AA:00:00:00:00:09"] = Json{{"display", "no time"}, {"credential", blank_cred}};
  badges["AA:00:00:00:00:10"] = "not an object";
  rig.write_badges(badges);
  auto cache = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  ASSERT_TRUE(cache->load());
  const Json snap = cache->snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  // The list is compared in order, because the cache keeps the order of the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:00:00:00:00:03", "AA:00:00:00:00:04",
                                            "AA:00:00:00:00:05", "AA:00:00:00:00:07"}));
  EXPECT_EQ(snap["AA:BB:CC:DD:EE:01"]["display"], "later wins");
  // Just the members that reduced() copies remain, in the order it writes them.
  EXPECT_EQ(snap["AA:00:00:00:00:04"], (Json{{"credential", cred}, {"piv_container", piv}, {"known", true}}));
  EXPECT_EQ(snap["AA:00:00:00:00:07"]["extra"], "kept");
  EXPECT_TRUE(cap.contains("cp_names: loaded 5 badge name(s) from "));

  // A hard limit of 0 keeps every resolved entry whole.
  auto forever = rig.make(SOFT_TTL_SEC, 0);
  // The second cache reads the same file, which the first one left unchanged, so the two expired
  // entries are still there to be found.
  ASSERT_TRUE(forever->load());
  EXPECT_EQ(forever->snapshot()["AA:00:00:00:00:02"]["display"], "one second too old");
  EXPECT_EQ(forever->snapshot()["AA:00:00:00:00:06"]["display"], "old piv only");
}

TEST(CpBadgeNamesCache, ExplicitLoadDiscardsUnsavedChanges) {
  Rig rig;
  // The file holds one badge and memory will gain another, so the two sources can be told apart.
  rig.write_badges(Json{{"AA:01", named("file", T0)}});
  auto cache = rig.make();
  // update() loads the file before adding its entry, which is why both badges are present on the
  // next line. Passing false keeps the new one off the disk.
  EXPECT_EQ(cache->update(Json{{"AA:02", {{"display", "memory"}}}}, false), 1);
  EXPECT_EQ(cache->known_macs(), (std::set<std::string>{"AA:01", "AA:02"}));
  // A call to load() replaces the map instead of merging into it, so the unsaved badge is gone.
  EXPECT_TRUE(cache->load());
  EXPECT_EQ(cache->known_macs(), (std::set<std::string>{"AA:01"}));
}

// ------------------------------------------------------------ save

TEST(CpBadgeNamesCache, SavedFileIsPythonsIndentedJsonByteForByte) {
  Rig rig;
  auto cache = rig.make();
  EXPECT_FALSE(cache->load());
  EXPECT_FALSE(fs::exists(rig.file().parent_path()));  // nothing made before the first save
  Json answers = Json::object();
  // Accented letters, quotes, a backslash and an emoji beyond 16 bits each need their own kind of
  // JSON escape, so the comparison with Python covers them all.
  answers["aa-bb-cc-dd-ee-ff"] = {{"display", "Žofia Nováková"}, {"subtitle", "zofia@example.com"},
                                  {"sid", "S-1-5-21-1-2-3-1001"}, {"badge_label", "Badge \"7\"\\"},
                                  {"owner", "\xf0\x9f\x98\x80 emoji"}};
  // The answer brings its own time, 12.9, which is stored as 12 in place of the current time.
  answers["00:11:22:33:44:55"] = {{"known", false}, {"display", "x"}, {"resolved_at", 12.9}};
  EXPECT_EQ(cache->update(answers), 2);
  // Now 1700000000.75: the fraction shows in seen_at, while updated_at still comes out as
  // 1700000000.
  rig.now = T0 + 0.5;
  EXPECT_TRUE(cache->record_credential_identity("AA:BB:CC:DD:EE:FF", "fido", " Ann Lee ", "", true));
  EXPECT_TRUE(cache->record_piv_container("AA:BB:CC:DD:EE:FF", " cont-1 ", true));
  const std::string text = core::read_file(rig.file());
  // Anything outside ASCII has to be written as an escape. The cast to unsigned matters, since a
  // plain char above 127 could compare as negative.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << "plain ASCII";
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["updated_at"], 1700000000);
  EXPECT_EQ(doc["badges"]["AA:BB:CC:DD:EE:FF"]["resolved_at"], 1700000000);
  // The sign-in time keeps its fraction, unlike resolved_at just above.
  EXPECT_TRUE(doc["badges"]["AA:BB:CC:DD:EE:FF"]["credential"]["seen_at"].is_number_float());
  EXPECT_EQ(doc["badges"]["00:11:22:33:44:55"]["resolved_at"], 12);
  // The exact comparison needs a Python 3 on the machine; without one the checks above still run.
  if (testing::python3_available()) { EXPECT_EQ(testing::python_json_dumps_indent2(rig.file()), text); }

  // An empty map is written as Python writes it too.
  Rig empty;
  auto e = empty.make();
  e->update(Json{{"AA", {{"display", "x"}}}});
  // Forgetting the one badge saves again, which leaves a file with an empty map to compare.
  e->forget("AA");
  if (testing::python3_available()) { EXPECT_EQ(testing::python_json_dumps_indent2(empty.file()), core::read_file(empty.file())); }
}

TEST(CpBadgeNamesCache, FailedSaveWarnsLeavesNoTemporaryAndKeepsTheMap) {
  Rig rig;
  // A file where the folder should be: the folder cannot be made.
  core::atomic_write(rig.dir.path() / "TalvenorDurer", "in the way");
  auto cache = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  // The return value counts what was stored in memory, so it is 1 although the save that followed
  // failed.
  EXPECT_EQ(cache->update(Json{{"AA:01", {{"display", "Ann"}}}}), 1);
  EXPECT_TRUE(cap.contains("cp_names: could not save cache to "));
  EXPECT_FALSE(cache->save());
  // With the obstacle gone, the same cache can save. The name must still be there, since a failed
  // save does not touch the map.
  fs::remove(rig.dir.path() / "TalvenorDurer");
  EXPECT_TRUE(cache->save());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(rig.file().parent_path())) ++files;
  // One file means the cache file alone, so the failed attempts left nothing next to it.
  EXPECT_EQ(files, 1u);  // no temporary left behind
  EXPECT_EQ(rig.on_disk()["badges"]["AA:01"]["display"], "Ann");
}

// The mend: a file the agent cannot read (or a newer agent's) is not
// overwritten with a near-empty map; it is moved aside once.
TEST(CpBadgeNamesCache, RejectedFileIsMovedAsideBeforeTheFirstSave) {
  // The two texts take different ways to rejection: a version from another schema, and plain
  // broken syntax.
  for (const std::string& bad : {std::string("{\"version\": 2, \"badges\": {\"AA:01\": {}}}"), std::string("{oops")}) {
    Rig rig;
    rig.write_file(bad);
    auto cache = rig.make();
    lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
    // One call does it all: the lazy load rejects the file, the record goes into the empty map,
    // and the save moves the old file away before writing.
    EXPECT_TRUE(cache->record_credential_identity("AA:02", "piv", "ann@x"));
    const fs::path aside = rig.file().string() + ".bad";
    // The moved file must match byte for byte, so nothing of the rejected content is lost.
    EXPECT_EQ(core::read_file(aside), bad);
    EXPECT_TRUE(cap.contains(rig.file().string()) && cap.contains(aside.string()));
    EXPECT_EQ(rig.on_disk()["badges"]["AA:02"]["credential"]["subtitle"], "ann@x");
    // Only once: the next save writes in place.
    core::atomic_write(aside, "kept");
    // This saves a second time. Another move would replace the marker text written to the .bad
    // file just above.
    EXPECT_TRUE(cache->record_piv_container("AA:02", "c"));
    EXPECT_EQ(core::read_file(aside), "kept");
  }
}

TEST(CpBadgeNamesCache, RejectedFileThatCannotBeMovedIsNotSavedOver) {
  Rig rig;
  rig.write_file("{\"version\": 3}");
  // A folder holding a file where the file would be moved: the move fails.
  fs::create_directories(rig.file().string() + ".bad/x");
  auto cache = rig.make();
  // The load marks the file as rejected. It happens before the capture so that its own warning is
  // not mixed with that of save().
  EXPECT_FALSE(cache->load());
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  // A failed move stops the save, and the unreadable file must still hold its old content.
  EXPECT_FALSE(cache->save());
  EXPECT_TRUE(cap.contains("not saving over it"));
  EXPECT_EQ(core::read_file(rig.file()), "{\"version\": 3}");
  fs::remove_all(rig.file().string() + ".bad");
  // The rejection was remembered across the failed save, so this one moves the file first and then
  // writes.
  EXPECT_TRUE(cache->save());
  EXPECT_EQ(core::read_file(rig.file().string() + ".bad"), "{\"version\": 3}");
  // A missing file is no rejection: nothing is moved.
  Rig fresh;
  auto c2 = fresh.make();
  EXPECT_TRUE(c2->record_piv_container("AA:01", "c"));
  EXPECT_FALSE(fs::exists(fresh.file().string() + ".bad"));
}

// ------------------------------------------------------------ update

TEST(CpBadgeNamesCache, UpdateBuildsEntriesInOrderAndCarriesSignInRecords) {
  Rig rig;
  auto cache = rig.make();
  // An empty set of answers stores nothing and therefore must not create a file.
  EXPECT_EQ(cache->update(Json::object()), 0);
  EXPECT_FALSE(fs::exists(rig.file()));
  // These three leave sign-in records with no console names, so the answers below have something
  // to carry over but no names to protect.
  cache->record_credential_identity("AA:01", "piv", "ann@x", "Ann", false);
  cache->record_piv_container("AA:01", "c1", false);
  cache->record_credential_identity("AA:02", "fido", "bob@x", "", false);
  cache->snapshot();
  Json answers = Json::object();
  // The key is spelled differently from the recorded badge. The null owner must arrive as "" and
  // the field "other" must be dropped.
  answers["aa-01"] = {{"owner", nullptr}, {"display", "Ann Lee"}, {"other", 1}};
  // A "known" of 0 reads as false, and a resolved_at of 0 is taken as not given.
  answers["AA:03"] = {{"badge_label", "B3"}, {"known", 0}, {"display", "x"}, {"resolved_at", 0}};
  answers["AA:04"] = "not an object";
  // The entry that is not an object is skipped and not counted.
  EXPECT_EQ(cache->update(answers), 2);
  const Json snap = cache->snapshot();
  const Json& a1 = snap["AA:01"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : a1.items()) keys.push_back(k);
  // The order is that in which update() fills the entry: fixed fields, the optional ones that were
  // given, then the sign-in records. It is also the order in the saved file.
  EXPECT_EQ(keys, (std::vector<std::string>{"display", "subtitle", "sid", "known", "resolved_at", "owner", "credential",
                                            "piv_container"}));
  EXPECT_EQ(a1["owner"], "");
  EXPECT_EQ(a1["known"], true);
  EXPECT_EQ(a1["resolved_at"], 1700000000);
  EXPECT_EQ(snap["AA:03"]["known"], false);
  EXPECT_EQ(snap["AA:03"]["badge_label"], "B3");
  // The answer did not mention an owner, so none is made up, in contrast to the null owner of the
  // first badge.
  EXPECT_FALSE(snap["AA:03"].contains("owner"));
  EXPECT_FALSE(snap.contains("AA:04"));
  // The entry keeps its place in the map when replaced.
  EXPECT_EQ(snap.begin().key(), "AA:01");
}

// Follows one badge through three empty answers: two strikes keep the name, the third blanks it,
// and the credential stays throughout.
TEST(CpBadgeNamesCache, AnswersThatSayNothingStrikeThreeTimesBeforeForgetting) {
  Rig rig;
  auto cache = rig.make();
  // This saves the names that the later answers must not wipe out too early.
  cache->update(Json{{"AA:01", {{"display", "Ann"}, {"subtitle", "ann@x"}, {"sid", "S-1"}}}});
  cache->record_credential_identity("AA:01", "piv", "ann@x");
  struct Step {
    Json answer;
    int stored;
    std::optional<int> no_info;  // after the step; nullopt: member absent
    const char* display;
    const char* log;
  } steps[] = {
      {{{"known", true}}, 0, 1, "Ann", "AA:01 answered nothing (known=True), strike 1 of 3"},
      {{{"known", false}}, 0, 2, "Ann", "AA:01 answered nothing (known=False), strike 2 of 3"},
      {{{"known", true}}, 1, std::nullopt, "", "AA:01 answered nothing 3 times running"},
  };
  // The steps share one cache and depend on their order, because each strike builds on the count
  // left by the one before.
  for (const auto& s : steps) {
    lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
    EXPECT_EQ(cache->update(Json{{"AA:01", s.answer}}), s.stored);
    const Json entry = rig.on_disk()["badges"]["AA:01"];  // saved every time
    // After the third answer the member must be gone, not zero, since the new entry replaces the
    // old one completely.
    EXPECT_EQ(entry.contains("no_info") ? std::optional<int>(entry["no_info"].get<int>()) : std::nullopt, s.no_info);
    EXPECT_EQ(entry["display"], s.display);
    EXPECT_EQ(entry["credential"]["subtitle"], "ann@x");
    EXPECT_TRUE(cap.contains(s.log)) << s.log;
  }
}

// Separates answers that speak about the owner from those that do not. An empty display together
// with known true replaces the name at once, while known false without names is just a strike.
TEST(CpBadgeNamesCache, WhichAnswersReplaceCachedNamesAtOnce) {
  struct Case {
    const char* name;
    Json cached;
    Json answer;
    int stored;
    const char* display_after;
  } cases[] = {
      {"known with empty display", {{"display", "Ann"}}, {{"known", true}, {"display", ""}}, 1, ""},
      {"unknown without names", {{"display", "Ann"}}, {{"known", false}}, 0, "Ann"},
      {"unknown with a name", {{"display", "Ann"}}, {{"known", false}, {"display", "Bob"}}, 1, "Bob"},
      {"cached without content", {{"display", " "}}, {{"known", true}}, 1, ""},
      {"no_info garbage counts as none", {{"display", "Ann"}, {"no_info", "x"}}, {{"known", true}}, 0, "Ann"},
  };
  for (const auto& c : cases) {
    Rig rig;
    Json cached = c.cached;
    // Without a time load() would drop these entries, as they have no sign-in record, and nothing
    // would be left to protect.
    cached["resolved_at"] = T0;
    rig.write_badges(Json{{"AA:01", cached}});
    auto cache = rig.make();
    // The badge starts with at most a garbled strike count, so one silent answer can never reach
    // the limit here. A stored count of 0 therefore means the name was kept.
    EXPECT_EQ(cache->update(Json{{"AA:01", c.answer}}, false), c.stored) << c.name;
    EXPECT_EQ(cache->snapshot()["AA:01"]["display"], c.display_after) << c.name;
  }
}

TEST(CpBadgeNamesCache, ForgetRemovesTheNormalisedBadge) {
  Rig rig;
  auto cache = rig.make();
  cache->update(Json{{"AA:BB:CC:DD:EE:FF", {{"display", "Ann"}}}});
  // Removing the file turns its existence into a signal: if it is back, something saved.
  fs::remove(rig.file());
  // An unknown badge gives false and no save.
  EXPECT_FALSE(cache->forget("AA:00"));
  EXPECT_FALSE(fs::exists(rig.file()));
  // Found under another spelling, and with persist off the file must stay away.
  EXPECT_TRUE(cache->forget("aa-bb-cc-dd-ee-ff", false));
  EXPECT_FALSE(fs::exists(rig.file()));
  cache->update(Json{{"AA:01", {{"display", "Ann"}}}}, false);
  EXPECT_TRUE(cache->forget("AA:01"));
  // The map is empty, but the file is still written, with an empty object for the badges.
  EXPECT_EQ(rig.on_disk()["badges"], Json::object());
}

// ------------------------------------------------------------ sign-in identities

TEST(CpBadgeNamesCache, CredentialRecordsAreWrittenOnlyWhenNew) {
  Rig rig;
  auto cache = rig.make();
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  // The name is given as the subtitle and with spaces around it. The log line prefers the subtitle
  // and shows it trimmed.
  EXPECT_TRUE(cache->record_credential_identity("aa-bb-cc-dd-ee-ff", "fido", "  Ann Lee  "));
  EXPECT_TRUE(cap.contains("cp_badge_names: AA:BB:CC:DD:EE:FF introduced itself via fido as Ann Lee"));
  Json entry = cache->snapshot()["AA:BB:CC:DD:EE:FF"];
  // A badge the console never answered for is marked as not known, so lookup() treats it as a
  // sign-in entry.
  EXPECT_EQ(entry, (Json{{"credential", {{"display", ""}, {"subtitle", "Ann Lee"}, {"kind", "fido"}, {"seen_at", T0}}},
                         {"known", false}}));
  rig.now += 10;
  cap.clear();
  // Ten seconds later the same identity changes nothing: no log line, and seen_at stays at T0.
  EXPECT_FALSE(cache->record_credential_identity("AA:BB:CC:DD:EE:FF", "fido", "Ann Lee"));
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(cache->credential("AA:BB:CC:DD:EE:FF").value()["seen_at"], T0);
  // A display name is added, so the identity counts as new and gets the current time.
  EXPECT_TRUE(cache->record_credential_identity("AA:BB:CC:DD:EE:FF", "fido", "Ann Lee", "Ann"));
  EXPECT_EQ(cache->credential("AA:BB:CC:DD:EE:FF").value()["seen_at"], T0 + 10);

  cap.clear();
  // Both arguments are bad. The log line shows that the kind is checked first and that upper case
  // is not accepted.
  EXPECT_FALSE(cache->record_credential_identity("", "PIV", "x"));
  EXPECT_TRUE(cap.contains("cp_badge_names: 'PIV' is not a credential kind"));
  EXPECT_FALSE(cache->record_credential_identity("AA:02", "piv", " ", "\t"));
  EXPECT_FALSE(cache->record_credential_identity("", "piv", "x"));
  // Blank input must not leave an empty entry behind.
  EXPECT_EQ(cache->known_macs().count("AA:02"), 0u);

  cache->update(Json{{"AA:03", {{"display", "Console"}}}});
  EXPECT_TRUE(cache->record_credential_identity("AA:03", "piv", "c@x"));
  // Recording a sign-in must not turn a badge the console knows into an unknown one.
  EXPECT_EQ(cache->snapshot()["AA:03"]["known"], true);

  // A copy: changing it changes nothing in the cache.
  Json copy = *cache->credential("AA:03");
  copy["display"] = "changed";
  EXPECT_EQ(cache->credential("AA:03").value()["display"], "");
}

TEST(CpBadgeNamesCache, PivContainersAndTheirOwners) {
  Rig rig;
  auto cache = rig.make();
  // Nothing was removed, so no file may appear.
  EXPECT_EQ(cache->forget_piv_containers(), 0);
  EXPECT_FALSE(fs::exists(rig.file()));
  EXPECT_TRUE(cache->record_piv_container("aa-01", " Cont ", false));
  // After trimming and normalising this is the same badge and container as before, so it is no
  // change.
  EXPECT_FALSE(cache->record_piv_container("AA:01", "Cont", false));
  EXPECT_FALSE(cache->record_piv_container("AA:01", "  ", false));
  EXPECT_TRUE(cache->record_piv_container("AA:02", "Cont", false));
  EXPECT_TRUE(cache->record_piv_container("AA:03", "cont", false));
  EXPECT_EQ(cache->piv_container("aa-01"), "Cont");
  EXPECT_EQ(cache->piv_container("AA:09"), "");
  EXPECT_EQ(cache->piv_container(""), "");
  // The search text is trimmed as well, but case matters, so the badge with "cont" is not among
  // the owners.
  EXPECT_EQ(cache->piv_container_owners(" Cont "), (std::set<std::string>{"AA:01", "AA:02"}));
  EXPECT_EQ(cache->piv_container_owners("  "), std::set<std::string>{});
  // All three containers go, whatever their spelling. The calls before did not save, so the file
  // checked next must come from this one.
  EXPECT_EQ(cache->forget_piv_containers(), 3);
  EXPECT_TRUE(fs::exists(rig.file()));
  EXPECT_EQ(cache->piv_container("AA:01"), "");
}

TEST(CpBadgeNamesCache, TurningCredentialNamesOffForgetsThem) {
  Rig rig;
  auto cache = rig.make();
  for (const char* mac : {"AA:01", "AA:02", "AA:03"}) cache->record_credential_identity(mac, "piv", "u@x", "", false);
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  // On while already on does nothing, so the unsaved records stay off the disk.
  cache->set_use_credential(true);
  EXPECT_FALSE(fs::exists(rig.file()));
  cache->set_use_credential(false);
  EXPECT_TRUE(cap.contains("forgot what 3 badge(s) had said about their owners"));
  // The entry is still in the file, just without its credential: the badge is remembered, what it
  // said is not.
  EXPECT_FALSE(rig.on_disk()["badges"]["AA:01"].contains("credential"));
  cache->set_use_credential(true);
  // Turning the setting on again allows new records but does not restore the old ones.
  EXPECT_FALSE(cache->credential("AA:01"));

  // Off while already off: no load at all.
  Rig other;
  // Loading this file would log a warning, so an empty log proves that it was not read.
  other.write_file("{bad");
  auto off = other.make(SOFT_TTL_SEC, HARD_TTL_SEC, false);
  lg::ScopedCapture cap2("talvenor_durer.cp_badge_names");
  off->set_use_credential(false);
  EXPECT_TRUE(cap2.records().empty());
}

// ------------------------------------------------------------ lookup

TEST(CpBadgeNamesCache, LookupPrefersConsoleNamesAndFallsBackToTheCredential) {
  // With no display name in the record, the subtitle has to stand in for display and owner in the
  // expected fallback.
  const Json cred = {{"display", ""}, {"subtitle", "ann@x"}, {"kind", "piv"}, {"seen_at", T0 - 5}};
  const Json fallback = {{"display", "ann@x"}, {"subtitle", "ann@x"}, {"sid", ""}, {"owner", "ann@x"},
                         {"from_credential", "piv"}};
  const Json u_fido = {{"display", "u"}, {"subtitle", "u"}, {"sid", ""}, {"owner", "u"}, {"from_credential", "fido"}};
  // Each row is one entry with the answer expected from lookup() and what must be left in the map,
  // since a look-up can drop an expired credential or the whole entry.
  struct Case {
    const char* name;
    Json entry;  // loaded at T0
    // The distance lets an entry be fresh when loaded and expired when looked up.
    double later;  // the lookup comes this long after the load
    bool use_credential;
    double hard;
    std::optional<Json> want;
    bool entry_kept;
    // This is checked just for rows whose entry survives. With credentials switched off the record
    // is expected to stay, because lookup() then does not examine it.
    bool credential_kept;
  } cases[] = {
      {"console names", {{"display", "Ann"}, {"badge_label", nullptr}, {"resolved_at", T0 - 7200}, {"credential", cred}},
       0, true, HARD_TTL_SEC, Json{{"display", "Ann"}, {"subtitle", ""}, {"sid", ""}, {"badge_label", ""}}, true,
       true},
      {"unknown badge, credential on", {{"display", "Ann"}, {"known", false}, {"resolved_at", T0}, {"credential", cred}},
       0, true, HARD_TTL_SEC, fallback, true, true},
      {"unknown badge, credential off",
       {{"display", "Ann"}, {"known", false}, {"resolved_at", T0}, {"credential", cred}}, 0, false, HARD_TTL_SEC,
       std::nullopt, true, true},
      {"blank content", {{"display", " "}, {"owner", ""}, {"resolved_at", T0}, {"credential", cred}}, 0, true,
       HARD_TTL_SEC, fallback, true, true},
      {"console names past the hard limit", {{"display", "Ann"}, {"resolved_at", T0}, {"credential", cred}}, 31 * DAY,
       true, HARD_TTL_SEC, std::nullopt, false, false},
      {"console names at exactly the hard limit", {{"display", "Ann"}, {"resolved_at", T0}}, HARD_TTL_SEC, true,
       HARD_TTL_SEC, Json{{"display", "Ann"}, {"subtitle", ""}, {"sid", ""}}, true, false},
      {"hard limit off", {{"display", "Ann"}, {"resolved_at", T0 - 40 * DAY}}, 0, true, 0,
       Json{{"display", "Ann"}, {"subtitle", ""}, {"sid", ""}}, true, false},
      {"credential at exactly the limit",
       {{"known", false}, {"credential", {{"subtitle", "u"}, {"kind", "fido"}, {"seen_at", T0}}}}, HARD_TTL_SEC, true,
       HARD_TTL_SEC, u_fido, true, true},
      {"credential seen_at 0 expires",
       {{"known", false}, {"credential", {{"subtitle", "u"}, {"kind", "fido"}, {"seen_at", 0}}}}, 0, true,
       HARD_TTL_SEC, std::nullopt, true, false},
      {"credential seen_at that is no number is fresh",
       {{"known", false}, {"credential", {{"subtitle", "u"}, {"kind", "fido"}, {"seen_at", "x"}}}}, 0, true,
       HARD_TTL_SEC, u_fido, true, true},
      {"credential never expires without a hard limit",
       {{"known", false}, {"credential", {{"subtitle", "u"}, {"kind", "fido"}}}}, 0, true, 0, u_fido, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.write_badges(Json{{"AA:BB:CC:DD:EE:FF", c.entry}});
    auto cache = rig.make(SOFT_TTL_SEC, c.hard, c.use_credential);
    // Loading at T0, before the clock moves, gets the entry past the age check in load(), so an
    // expiry seen later is the work of lookup().
    ASSERT_TRUE(cache->load()) << c.name;
    rig.now = T0 + c.later;
    // Another spelling than in the file, so each row also covers the normalising of the key.
    const auto got = cache->lookup("aa-bb-cc-dd-ee-ff");
    EXPECT_EQ(got, c.want) << c.name;
    const Json snap = cache->snapshot();
    EXPECT_EQ(snap.contains("AA:BB:CC:DD:EE:FF"), c.entry_kept) << c.name;
    // An expired credential must be removed, not merely passed over, which is what the row with
    // seen_at 0 shows.
    if (c.entry_kept) { EXPECT_EQ(snap["AA:BB:CC:DD:EE:FF"].contains("credential"), c.credential_kept) << c.name; }
  }
}

TEST(CpBadgeNamesCache, KnownAndStaleMacs) {
  Rig rig;
  Json badges = Json::object();
  badges["AA:01"] = named("fresh", T0 - 60);
  // Two hours is past the soft limit but well within the hard one: due for a refresh, yet still
  // usable.
  badges["AA:02"] = named("two hours", T0 - 7200);
  // No console names at all, so it is listed as stale although it carries no time to measure.
  badges["AA:04"] = Json{{"known", false}, {"piv_container", {{"container", "c"}}}};
  // Resolved just now but blank, and therefore stale as well.
  badges["AA:05"] = Json{{"display", ""}, {"resolved_at", T0}};
  rig.write_badges(badges);
  auto cache = rig.make();
  EXPECT_EQ(cache->known_macs(), (std::set<std::string>{"AA:01", "AA:02", "AA:04", "AA:05"}));
  EXPECT_EQ(cache->stale_macs(), (std::set<std::string>{"AA:02", "AA:04", "AA:05"}));
  EXPECT_TRUE(cache->lookup("AA:02"));  // stale names are still served
  // With the soft limit off, age no longer counts and just the two badges without names remain.
  auto no_soft = rig.make(0);
  EXPECT_EQ(no_soft->stale_macs(), (std::set<std::string>{"AA:04", "AA:05"}));
  EXPECT_FALSE(cache->lookup("AA:99"));
  // A key without its separator does not match AA:01.
  EXPECT_FALSE(cache->lookup("AA01"));
}

// ------------------------------------------------------------ console refresh

TEST(CpBadgeNamesCache, RefreshTurnsConsoleRowsIntoAnswers) {
  Rig rig;
  auto cache = rig.make();
  std::vector<std::vector<std::string>> calls;
  // The rows cover a bare flag, a null name, missing fields, values that are no usable rows, and a
  // badge that appears twice.
  const Json rows = Json::array({
      Json{{"mac", "AA:01"}, {"known", true}},
      Json{{"mac", "AA:02"}, {"name", nullptr}},
      Json{{"mac", "AA:03"}, {"known", true}, {"owner_upn", "u@x"}, {"owner_sid", "S-1-5-9"}},
      Json{{"mac", "AA:04"}, {"known", true}, {"name", "Badge 4"}, {"owner_display", "Ann Lee"}},
      "text", 5, Json{{"mac", nullptr}}, Json{{"mac", ""}},
      Json{{"mac", "AA:04"}, {"known", true}, {"owner_display", "Bob"}},
  });
  // The list goes in with a duplicate and mixed spelling, and the call must receive it unchanged.
  const int n = cache->refresh_from_qdm({"AA:01", "aa-02", "AA:01"}, [&](const std::vector<std::string>& macs) {
    calls.push_back(macs);
    return rows;
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"AA:01", "aa-02", "AA:01"}));
  // Six rows have an unusable shape or repeat a badge among those sent; four distinct badges are
  // left to store.
  EXPECT_EQ(n, 4);
  const Json snap = cache->snapshot();
  // The row held just the flag, so there is no badge_label or owner. With no cached name to
  // protect, it is stored and not counted as a strike.
  EXPECT_EQ(snap["AA:01"], (Json{{"display", ""}, {"subtitle", ""}, {"sid", ""}, {"known", true},
                                 {"resolved_at", 1700000000}}));
  // The null name makes the row speak about identity, so label and owner appear as empty texts.
  // The missing flag becomes false.
  EXPECT_EQ(snap["AA:02"], (Json{{"display", ""}, {"subtitle", ""}, {"sid", ""}, {"known", false},
                                 {"resolved_at", 1700000000}, {"badge_label", ""}, {"owner", ""}}));
  // There was no owner_display, so the subtitle falls back to owner_upn. The display has no such
  // fallback and stays empty.
  EXPECT_EQ(snap["AA:03"]["subtitle"], "u@x");
  EXPECT_EQ(snap["AA:03"]["sid"], "S-1-5-9");
  EXPECT_EQ(snap["AA:03"]["display"], "");
  // The later row replaces the earlier one completely: "Badge 4" survives neither as the display
  // nor as the label.
  EXPECT_EQ(snap["AA:04"]["display"], "Bob");
  EXPECT_EQ(snap["AA:04"]["badge_label"], "");

  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  EXPECT_EQ(cache->refresh_from_qdm({"AA:01"}), 0);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"cp_names: refresh_from_qdm called with no api_call \xe2\x80\x94 skipping"});
  int invoked = 0;
  // With no badges to ask about, the callback must not run at all; the counter shows it.
  EXPECT_EQ(cache->refresh_from_qdm({}, [&](const auto&) { return ++invoked, Json::array(); }), 0);
  EXPECT_EQ(invoked, 0);
  fs::remove(rig.file());
  // An array without one usable row, and then a null result, both end as no answers, so the
  // deleted file must not come back.
  EXPECT_EQ(cache->refresh_from_qdm({"AA:01"}, [](const auto&) { return Json::array({"x", 1}); }), 0);
  EXPECT_EQ(cache->refresh_from_qdm({"AA:01"}, [](const auto&) { return Json(); }), 0);
  EXPECT_FALSE(fs::exists(rig.file()));
}

TEST(CpBadgeNamesCache, RefusalsWarnAtMostHourlyAndOtherFailuresServeTheCache) {
  Rig rig;
  auto cache = rig.make();
  // This gives the cache a name that all the failures below have to leave alone.
  cache->update(Json{{"AA:01", {{"display", "Ann"}}}}, false);
  const auto refuse = [](const auto&) -> Json { throw NameResolveAuthError("resolve-badges HTTP 401 -- nope"); };
  lg::ScopedCapture cap("talvenor_durer.cp_badge_names");
  // Seconds after T0. The refusal at 600 does not restart the hour, or 3660 would be too early.
  // The last one comes 3599 seconds after that second warning, one second short of an hour.
  const std::pair<double, bool> when[] = {{0, true}, {600, false}, {61 * 60, true}, {61 * 60 + 3599, false}};
  for (const auto& [offset, warns] : when) {
    cap.clear();
    rig.now = T0 + offset;
    EXPECT_EQ(cache->refresh_from_qdm({"AA:01"}, refuse), 0);
    EXPECT_EQ(cap.contains("cp_names: QDM refused badge-name resolution (resolve-badges HTTP 401 -- nope). Every"),
              warns)
        << offset;
  }
  cap.clear();
  // Any other failure is logged at debug level with its exception and is not throttled like a
  // refusal.
  EXPECT_EQ(cache->refresh_from_qdm({"AA:01"}, [](const auto&) -> Json { throw std::runtime_error("boom"); }), 0);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, lg::DEBUG);
  EXPECT_EQ(cap.records()[0].exc_message, "boom");
  // After all the failures the cached name is still served.
  EXPECT_EQ(cache->lookup("AA:01").value()["display"], "Ann");
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_names
