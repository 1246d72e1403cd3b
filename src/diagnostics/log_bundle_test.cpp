#include "diagnostics/log_bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/logging_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::diagnostics::log_bundle {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;

std::vector<std::string> relative_names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
  return out;
}

void touch_at(const fs::path& path, std::string_view bytes, int age_seconds) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// python3 zipfile's view of an archive: "name method size sha" per entry.
std::string zip_listing(const fs::path& zip) {
  return shell_output("python3 -c " + shell_quote(
                                          "import sys,zipfile,hashlib\n"
                                          "z=zipfile.ZipFile(sys.argv[1])\n"
                                          "assert z.testzip() is None\n"
                                          "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, "
                                          "hashlib.sha256(z.read(i)).hexdigest()[:8])\n") +
                      " " + shell_quote(zip.string()));
}

class LogBundleTest : public ::testing::Test {
 protected:
  TempDir data{"log-bundle-data"};
  TempDir out{"log-bundle-out"};
  fs::path zip() const { return out.path() / "bundle.zip"; }
  fs::path root() const { return data.path(); }
};

TEST_F(LogBundleTest, IncludeWordsSelectEntriesInFixedOrder) {
  for (const char* name : {"service.log", "service.log.3", "trace.log.old", "service.LOG", "a.logs", "logfile.txt",
                           "msi_install_attempts.json", "msi_install_attempts.json.bak", "enrollment.json",
                           "crash_report_cache.json", "local_db.db", "key.pem", "agent.log"}) {
    data.write(name, "x");
  }
  fs::create_directories(root() / "local_db");
  fs::create_directories(root() / "cp_incidents");
  data.write("local_db/Crash_0001.bin", "c");
  data.write("local_db/cache.bin", "c");
  data.write("local_db/crash_report_cache.json", "c");
  data.write("cp_incidents/i1.json", "{}");
  fs::create_directories(root() / "event_logs");
  data.write("event_logs/b.txt", "t");

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {DEFAULT_INCLUDE,
       {"agent.log", "service.log", "service.log.3", "trace.log.old", "cp_incidents/i1.json",
        "msi_install_attempts.json", "msi_install_attempts.json.bak", "enrollment.json", "crash_report_cache.json",
        "local_db/Crash_0001.bin", "local_db/crash_report_cache.json"}},
      // Order and repetition of the words make no difference.
      {{"enrollment", "logs", "enrollment", "bogus"},
       {"agent.log", "service.log", "service.log.3", "trace.log.old", "cp_incidents/i1.json", "enrollment.json"}},
      {{"crash_cache"}, {"crash_report_cache.json", "local_db/Crash_0001.bin", "local_db/crash_report_cache.json"}},
      {{"event_logs"}, {"event_logs/b.txt"}},
      {{}, {}},
      {{"LOGS", "unknown"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_names(_candidate_files(c.words, root()), root()), c.names) << ::testing::PrintToString(c.words);
  }
}

TEST_F(LogBundleTest, MissingFoldersOnlyMeanFewerEntries) {
  EXPECT_TRUE(_candidate_files(DEFAULT_INCLUDE, root() / "absent").empty());
  EXPECT_TRUE(_cp_incident_files(root() / "absent").empty());
}

TEST_F(LogBundleTest, IncidentFilesAreTheTwentyNewestOldestFirst) {
  fs::create_directories(root() / "cp_incidents");
  for (int i = 0; i < 25; ++i) {
    // i0 is the newest; sizes up to exactly the cap are taken.
    std::string body(i == 3 ? CP_INCIDENT_MAX_BYTES : 10, 'x');
    touch_at(root() / "cp_incidents" / ("i" + std::to_string(i) + ".json"), body, 100 + i * 10);
  }
  touch_at(root() / "cp_incidents" / "big.json", std::string(CP_INCIDENT_MAX_BYTES + 1, 'x'), 1);
  touch_at(root() / "cp_incidents" / "upper.JSON", "{}", 1);
  fs::create_directories(root() / "cp_incidents" / "dir.json");

  std::vector<std::string> expected;
  for (int i = 19; i >= 0; --i) expected.push_back("cp_incidents/i" + std::to_string(i) + ".json");
  EXPECT_EQ(relative_names(_cp_incident_files(root()), root()), expected);
}

TEST_F(LogBundleTest, ArchiveHoldsDeflatedEntriesUnderSlashNamesAndMatchingDigest) {
  data.write("b.log", std::string(5000, 'b'));
  data.write("a.log", "alpha\n");
  fs::create_directories(root() / "local_db");
  data.write("local_db/crash_1.bin", std::string("\0\xff\x01", 3));
  fs::remove(zip());
  std::ofstream(zip()) << "old content that must go";

  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"logs", "crash_cache"}, root());

  EXPECT_EQ(result.archived, (std::vector<std::string>{"a.log", "b.log", "local_db/crash_1.bin"}));
  EXPECT_EQ(result.size, fs::file_size(zip()));
  EXPECT_EQ(result.sha256, shell_output("sha256sum " + shell_quote(zip().string()) + " | cut -c1-64 | tr -d '\\n'"));
  // method 8 is deflate; contents byte for byte.
  EXPECT_EQ(zip_listing(zip()),
            "a.log 8 6 " + shell_output("printf 'alpha\\n' | sha256sum | cut -c1-8 | tr -d '\\n'") + "\n" +
                "b.log 8 5000 " + shell_output("head -c 5000 /dev/zero | tr '\\0' b | sha256sum | cut -c1-8 | tr -d '\\n'") +
                "\nlocal_db/crash_1.bin 8 3 " +
                shell_output("printf '\\000\\377\\001' | sha256sum | cut -c1-8 | tr -d '\\n'") + "\n");
  EXPECT_NE(shell_output("zipinfo " + shell_quote(zip().string())).find("defN"), std::string::npos);
  shell_output("unzip -tq " + shell_quote(zip().string()));
}

TEST_F(LogBundleTest, NoEntriesGivesTheBareEndRecord) {
  data.write("a.log", "x");
  for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"nothing"}}) {
    const BundleResult result = build_bundle(zip(), words, root());
    EXPECT_TRUE(result.archived.empty());
    EXPECT_EQ(result.size, 22u);
    EXPECT_EQ(fs::file_size(zip()), 22u);
    EXPECT_EQ(result.sha256, shell_output("sha256sum " + shell_quote(zip().string()) + " | cut -c1-64 | tr -d '\\n'"));
    EXPECT_EQ(zip_listing(zip()), "");
    // unzip reads the end record and warns (status 1) that it is empty.
    EXPECT_NE(shell_output("unzip -l " + shell_quote(zip().string()) + " 2>&1; true").find("zipfile is empty"),
              std::string::npos);
  }
}

TEST_F(LogBundleTest, UnreadableFileIsSkippedWithWarning) {
  data.write("a.log", "a");
  fs::create_symlink(root() / "gone", root() / "b.log");   // dangling: opening fails
  fs::create_directories(root() / "c.log");                // not a regular file
  data.write("d.log", "d");
  core::logging::ScopedCapture cap("talvenor_durer.log_bundle");

  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"logs"}, root());

  EXPECT_EQ(result.archived, (std::vector<std::string>{"a.log", "d.log"}));
  EXPECT_TRUE(cap.contains("log_bundle: skipped " + (root() / "b.log").string() + " ("));
  EXPECT_TRUE(cap.contains("log_bundle: skipped " + (root() / "c.log").string() + " ("));
  EXPECT_NE(zip_listing(zip()).find("d.log 8 1"), std::string::npos);
}

TEST_F(LogBundleTest, LinksNeverBringOutsideFilesIntoTheArchive) {
  TempDir outside{"log-bundle-outside"};
  outside.write("secret.txt", "outside secret");
  fs::create_directories(outside.path() / "db");
  outside.write("db/crash_1.bin", "outside crash");
  data.write("a.log", "a");
  fs::create_symlink(outside.path() / "secret.txt", root() / "evil.log");
  fs::create_directories(root() / "cp_incidents");
  data.write("cp_incidents/ok.json", "{}");
  fs::create_symlink(outside.path() / "secret.txt", root() / "cp_incidents" / "evil.json");
  fs::create_directory_symlink(outside.path() / "db", root() / "local_db");
  core::logging::ScopedCapture cap("talvenor_durer.log_bundle");

  EXPECT_EQ(relative_names(_cp_incident_files(root()), root()), (std::vector<std::string>{"cp_incidents/ok.json"}));
  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"logs", "crash_cache"}, root());

  EXPECT_EQ(result.archived, (std::vector<std::string>{"a.log", "cp_incidents/ok.json"}));
  EXPECT_TRUE(cap.contains("log_bundle: skipped " + (root() / "evil.log").string() + " ("));
  EXPECT_TRUE(cap.contains("log_bundle: skipped " + (root() / "local_db" / "crash_1.bin").string() + " ("));
  const std::string listing = zip_listing(zip());
  EXPECT_EQ(listing.find("evil"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("crash_1"), std::string::npos) << listing;
}

// Lowers the descriptor limit so that only `spare` new descriptors fit.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      open.insert(std::stoi(entry.path().filename().string()));
    }
    int limit = 0;
    for (int free = 0; free < spare; ++limit) free += open.count(limit) == 0 ? 1 : 0;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  struct rlimit saved_{};
};

TEST_F(LogBundleTest, AFullDataFolderIsArchivedWithFewDescriptorsOpen) {
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%03d.log", i);
    data.write(name, std::string(name) + " body");
    expected.emplace_back(name);
  }
  BundleResult result;
  {
    ScopedDescriptorLimit limit(64);
    result = build_bundle(zip(), std::vector<std::string>{"logs"}, root());
  }
  EXPECT_EQ(result.archived, expected);
  const std::string listing = zip_listing(zip());
  EXPECT_EQ(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')), expected.size());
  EXPECT_NE(listing.find("s299.log 8 13 "), std::string::npos);
}

TEST_F(LogBundleTest, SizeLimitIsInclusiveAndTooLargeArchiveIsDeleted) {
  data.write("a.log", std::string(3000, 'q'));
  const std::uintmax_t size = build_bundle(zip(), std::vector<std::string>{"logs"}, root()).size;
  EXPECT_EQ(build_bundle(zip(), std::vector<std::string>{"logs"}, root(), size).size, size);
  try {
    build_bundle(zip(), std::vector<std::string>{"logs"}, root(), size - 1);
    FAIL() << "no error";
  } catch (const BundleFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "bundle exceeds max_bytes=" + std::to_string(size - 1) + ": got " + std::to_string(size));
  }
  EXPECT_FALSE(fs::exists(zip()));
}

TEST_F(LogBundleTest, UnwritableArchiveFailsAndLeavesNoExportFolder) {
  data.write("a.log", "x");
  fs::path bad = out.path() / "missing-dir" / "bundle.zip";
  ScopedEnv path_env("PATH", "/nonexistent");
  EXPECT_THROW(build_bundle(bad, std::vector<std::string>{"logs", "event_logs"}, root()), BundleFileError);
  EXPECT_FALSE(fs::exists(root() / "event_logs"));
}

TEST(LogBundleQuery, WindowAndStems) {
  EXPECT_EQ(event_log_query(24), "*[System[TimeCreated[timediff(@SystemTime) <= 86400000]]]");
  EXPECT_EQ(event_log_query(1.9), "*[System[TimeCreated[timediff(@SystemTime) <= 3600000]]]");
  EXPECT_EQ(channel_stem("Microsoft-Windows-User Device Registration/Admin"),
            "Microsoft-Windows-User_Device_Registration_Admin");
  EXPECT_EQ(channel_stem("a\\b/c d"), "a_b_c_d");
}

TEST(LogBundleDigest, EmptyAndMultiBlockFilesMatchSha256sum) {
  TempDir dir("log-bundle-sha");
  EXPECT_EQ(_sha256_of(dir.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big(65537, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const fs::path file = dir.write("big", big);
  EXPECT_EQ(_sha256_of(file), shell_output("sha256sum " + shell_quote(file.string()) + " | cut -c1-64 | tr -d '\\n'"));
  EXPECT_THROW(_sha256_of(dir.path() / "absent"), BundleFileError);
}

// A stand-in event-log tool: logs its arguments, writes the export file,
// prints events, fails on one channel and hangs on another.
class EventExportTest : public LogBundleTest {
 protected:
  TempDir bin{"log-bundle-bin"};
  void SetUp() override {
    const fs::path tool = bin.write("wevtutil",
                                    "#!/bin/sh\n"
                                    "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$(dirname \"$0\")/calls\"\n"
                                    "echo >> \"$(dirname \"$0\")/calls\"\n"
                                    "case \"$2\" in\n"
                                    "  *AAD*) if [ \"$1\" = epl ]; then printf evtx > \"$3\"; else echo \"events of $2\"; fi ;;\n"
                                    "  *WebAuthN*) echo '  bad \\377 thing  ' >&2; exit 5 ;;\n"
                                    "  *NetworkProfile*) exec sleep 30 ;;\n"
                                    "esac\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string calls() const {
    std::ifstream in(bin.path() / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EventExportTest, RunsTwicePerChannelAndKeepsGoingPastFailures) {
  ScopedEnv path_env("PATH", bin.path().string() + ":/usr/bin:/bin");
  core::logging::ScopedCapture cap("talvenor_durer.log_bundle");

  const auto written = export_event_logs(root(), 1.9, EVENT_LOG_CHANNELS, std::chrono::milliseconds(300));

  const fs::path dir = root() / "event_logs";
  EXPECT_EQ(relative_names(written, root()),
            (std::vector<std::string>{"event_logs/Microsoft-Windows-AAD_Operational.evtx",
                                      "event_logs/Microsoft-Windows-AAD_Operational.txt",
                                      "event_logs/Microsoft-Windows-User_Device_Registration_Admin.txt",
                                      "event_logs/Microsoft-Windows-HelloForBusiness_Operational.txt"}));
  std::ifstream txt(dir / "Microsoft-Windows-AAD_Operational.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(txt), {}), "events of Microsoft-Windows-AAD/Operational\n");
  EXPECT_EQ(fs::file_size(dir / "Microsoft-Windows-HelloForBusiness_Operational.txt"), 0u);
  const std::string q = "/q:*[System[TimeCreated[timediff(@SystemTime) <= 3600000]]]";
  EXPECT_NE(calls().find("[epl][Microsoft-Windows-User Device Registration/Admin][" +
                         (dir / "Microsoft-Windows-User_Device_Registration_Admin.evtx").string() + "][" + q +
                         "][/ow:true]\n"),
            std::string::npos);
  EXPECT_NE(calls().find("[qe][Microsoft-Windows-AAD/Operational][" + q + "][/f:text][/c:1000]\n"), std::string::npos);
  EXPECT_TRUE(cap.contains("log_bundle: wevtutil rc=5 for Microsoft-Windows-WebAuthN/Operational (bad \xEF\xBF\xBD thing)"));
  EXPECT_TRUE(cap.contains("log_bundle: event export failed for Microsoft-Windows-NetworkProfile/Operational ("));
  EXPECT_TRUE(cap.contains("log_bundle: exported 4 event-log file(s) to " + dir.string()));
}

TEST_F(EventExportTest, ALinkedExportFolderIsRefusedAndNothingIsWrittenThroughIt) {
  ScopedEnv path_env("PATH", bin.path().string() + ":/usr/bin:/bin");
  TempDir outside("log-bundle-outside");
  fs::create_directory_symlink(outside.path(), root() / "event_logs");
  EXPECT_THROW(export_event_logs(root(), 1.9, {"Microsoft-Windows-AAD/Operational"}, std::chrono::milliseconds(300)),
               fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // Through the bundle: a warning, and the archive is still made.
  data.write("a.log", "x");
  core::logging::ScopedCapture cap("talvenor_durer.log_bundle");
  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"event_logs", "logs"}, root());
  EXPECT_EQ(result.archived, std::vector<std::string>{"a.log"});
  EXPECT_TRUE(cap.contains("log_bundle: event log export failed: "));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(EventExportTest, MissingToolCostsEveryRunAndBuildStillArchives) {
  ScopedEnv path_env("PATH", "/nonexistent");
  data.write("a.log", "x");
  core::logging::ScopedCapture cap("talvenor_durer.log_bundle");
  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"event_logs", "logs"}, root());
  EXPECT_EQ(result.archived, std::vector<std::string>{"a.log"});
  int failures = 0;
  for (const auto& m : cap.messages()) failures += m.starts_with("log_bundle: event export failed for ") ? 1 : 0;
  EXPECT_EQ(failures, 10);
  EXPECT_FALSE(fs::exists(root() / "event_logs"));
}

TEST_F(EventExportTest, BuildWithEventLogsArchivesExportsAndRemovesFolder) {
  // Only the quick channel, so the hanging one does not hold the default limit.
  const fs::path tool = bin.path() / "wevtutil";
  std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\n"
                                          "case \"$2\" in *AAD*) if [ \"$1\" = epl ]; then printf evtx > \"$3\"; "
                                          "else echo ev; fi ;; *) exit 1 ;; esac\n";
  ScopedEnv path_env("PATH", bin.path().string() + ":/usr/bin:/bin");
  const BundleResult result = build_bundle(zip(), std::vector<std::string>{"event_logs"}, root());
  EXPECT_EQ(result.archived, (std::vector<std::string>{"event_logs/Microsoft-Windows-AAD_Operational.evtx",
                                                       "event_logs/Microsoft-Windows-AAD_Operational.txt"}));
  EXPECT_FALSE(fs::exists(root() / "event_logs"));
  EXPECT_NE(zip_listing(zip()).find("event_logs/Microsoft-Windows-AAD_Operational.evtx 8 4"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::diagnostics::log_bundle
