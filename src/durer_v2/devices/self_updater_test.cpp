#include "durer_v2/devices/self_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/durer_v2_computer_info.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/logging_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Output of a fixed python3 program of this test, given its input on a file.
std::string python(const std::string& program, const fs::path& input) {
  const std::string cmd = "python3 -c '" + program + "' '" + input.string() + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

int count(const core::logging::ScopedCapture& cap, std::string_view event) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.event == event;
  return n;
}
Json field(const core::logging::ScopedCapture& cap, std::string_view event, const std::string& key) {
  for (const auto& r : cap.records())
    if (r.event == event)
      for (const auto& [k, v] : r.fields)
        if (k == key) return v;
  return nullptr;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

// A checker whose answers the test sets; it "downloads" into a fresh folder
// below the cache folder, as the real one does.
struct FakeChecker {
  std::mutex mu;
  bool load_ok = true;
  std::optional<Json> installer = Json{{"version", "2.1.0"}};
  bool signature_ok = true;
  std::string payload = "installer bytes";
  int loads = 0;
  int downloads = 0;
  std::vector<fs::path> downloaded;
  std::string last_arch;
  std::string last_current;
};

class Adapter final : public SelfUpdateChecker {
 public:
  Adapter(FakeChecker& f, std::string cache) : f_(f), cache_(std::move(cache)) {}
  bool load_database_from_url(const std::string&) override {
    std::lock_guard l(f_.mu);
    ++f_.loads;
    return f_.load_ok;
  }
  std::optional<update::UpdateCheckResult> check_for_update(std::string_view current, std::string_view arch) override {
    std::lock_guard l(f_.mu);
    f_.last_current = current;
    f_.last_arch = arch;
    update::UpdateCheckResult r;
    r.current_version = current;
    r.update_available = f_.installer.has_value();
    r.installer = f_.installer;
    return r;
  }
  std::optional<fs::path> download_installer(const Json&) override {
    std::lock_guard l(f_.mu);
    const fs::path dir = fs::path(cache_) / ("dl" + std::to_string(++f_.downloads));
    fs::create_directories(dir);
    const fs::path file = dir / "TalvenorDurer Setup.msi";
    std::ofstream(file, std::ios::binary) << f_.payload;
    f_.downloaded.push_back(file);
    return file;
  }
  bool verify_signature(const Json&, const std::string&) override {
    std::lock_guard l(f_.mu);
    return f_.signature_ok;
  }

 private:
  FakeChecker& f_;
  std::string cache_;
};

class SelfUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); clock_.set_time(1780000000.0); }
  void TearDown() override { ::tzset(); }

  std::unique_ptr<SelfUpdaterService> make() {
    SelfUpdaterService::Options o;
    o.clock = &clock_;
    o.make_checker = [this](const std::string& cache, const std::string&) {
      return std::make_unique<Adapter>(fake_, cache);
    };
    o.launch = [this](const std::vector<std::string>& argv) {
      std::lock_guard l(mu_);
      if (launch_fails_) throw std::runtime_error("cannot start");
      launched_.push_back(argv);
    };
    o.machine = [] { return std::string("x86_64"); };
    return std::make_unique<SelfUpdaterService>(o);
  }
  Json ledger() {
    const auto text = core::read_file_if_exists(_ATTEMPTS_FILE());
    return text ? Json::parse(*text) : Json();
  }
  ServiceContext ctx(const std::string& url) {
    auto c = std::make_shared<Config>();
    c->update_url = url;
    ServiceContext x;
    x.config = c;
    return x;
  }
  std::size_t launches() {
    std::lock_guard l(mu_);
    return launched_.size();
  }

  TempDir dir_{"self-updater"};
  ScopedEnv programdata_{"PROGRAMDATA", dir_.path().string()};
  ScopedEnv tz_{"TZ", "UTC"};
  core::FakeClock clock_;
  FakeChecker fake_;
  std::mutex mu_;
  bool launch_fails_ = false;
  std::vector<std::vector<std::string>> launched_;
};

// ---------------------------------------------------------------- the ledger

TEST_F(SelfUpdaterTest, ThreeLaunchesThenRefusedUntilMoreThanADayHasPassed) {
  auto svc = make();
  EXPECT_TRUE(svc->_should_attempt_install(kHashA)) << "no ledger file";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(svc->_should_attempt_install(kHashA)) << "count " << i - 1;
    svc->_record_attempt(kHashA, "2.1.0");
    EXPECT_EQ(ledger()[kHashA]["attempts"], i);
  }
  struct stat st {};
  ASSERT_EQ(::stat(_ATTEMPTS_FILE().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(svc->_should_attempt_install(kHashA));
  EXPECT_TRUE(svc->_should_attempt_install(kHashB)) << "another installer has its own count";

  // Extra members of the entry go with an expired count.
  Json l = ledger();
  l[kHashA]["note"] = "kept until expiry";
  SelfUpdaterService::_save_attempts(l);
  clock_.advance(std::chrono::seconds(86400));
  core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
  EXPECT_FALSE(svc->_should_attempt_install(kHashA)) << "exactly a day is not expired";
  EXPECT_EQ(ledger()[kHashA]["note"], "kept until expiry");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(svc->_should_attempt_install(kHashA));
  const Json hours = field(cap, "install_attempts_expired", "hours_elapsed");
  ASSERT_TRUE(hours.is_number());
  EXPECT_GT(hours.get<double>(), 24.0);
  EXPECT_LT(hours.get<double>(), 24.001);
  EXPECT_EQ(field(cap, "install_attempts_expired", "hash"), kHashA.substr(0, 16));
  svc->_record_attempt(kHashA, "2.1.0");
  EXPECT_EQ(ledger()[kHashA], (Json{{"attempts", 1}, {"last_attempt", local_isoformat(clock_.time())}, {"version", "2.1.0"}}));
}

TEST_F(SelfUpdaterTest, TheFileIsWrittenAsPythonWritesIt) {
  auto svc = make();
  SelfUpdaterService::_save_attempts(Json::object());
  EXPECT_EQ(core::read_file(_ATTEMPTS_FILE()), "{}");
  svc->_record_attempt(kHashA, "2.1.0");
  clock_.set_time(1780000000.25);
  svc->_record_attempt(kHashB, "caf\xC3\xA9");
  const std::string ours = core::read_file(_ATTEMPTS_FILE());
  const std::string theirs = python(
      "import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), indent=2), end=\"\")",
      _ATTEMPTS_FILE());
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(ours.find("\\u00e9"), std::string::npos) << "ASCII only";
  EXPECT_EQ(ledger()[kHashA]["last_attempt"], "2026-05-28T20:26:40") << "no fraction at zero microseconds";
  EXPECT_EQ(ledger()[kHashB]["last_attempt"], "2026-05-28T20:26:40.250000");
}

TEST_F(SelfUpdaterTest, LedgersThatCannotBeReadOrUsed) {
  auto svc = make();
  fs::create_directories(_PERSISTENT_DIR());
  {
    core::atomic_write(_ATTEMPTS_FILE(), "{not json");
    core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
    EXPECT_TRUE(svc->_should_attempt_install(kHashA));
    EXPECT_EQ(count(cap, "load_attempts_error"), 1);
    svc->_record_attempt(kHashA, "1");
    EXPECT_EQ(ledger().size(), 1u) << "rewritten with the new entry alone";
  }
  struct Case {
    const char* name;
    const char* file;
  } throwing[] = {{"top level a list", "[1, 2]"},
                  {"entry a number", "{\"" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "\": 5}"},
                  {"count a text", "{\"" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "\": {\"attempts\": \"3\"}}"}};
  for (const auto& c : throwing) {
    core::atomic_write(_ATTEMPTS_FILE(), c.file);
    EXPECT_THROW(svc->_should_attempt_install(kHashA), std::exception) << c.name;
  }
  // Count 3 with a last launch that can never expire.
  for (const char* last : {"", "2000-01-01T00:00:00+00:00", "2000-01-01T00:00:00Z", "yesterday", "2099-01-01T00:00:00"}) {
    core::atomic_write(_ATTEMPTS_FILE(), Json{{kHashA, {{"attempts", 3}, {"last_attempt", last}}}}.dump());
    EXPECT_FALSE(svc->_should_attempt_install(kHashA)) << last;
  }
  // The other monitor's layout counts as no launch and keeps its members.
  core::atomic_write(_ATTEMPTS_FILE(), Json{{kHashA, {{"count", 7}, {"timestamp", 1.5}}}}.dump());
  EXPECT_TRUE(svc->_should_attempt_install(kHashA));
  svc->_record_attempt(kHashA, "1");
  EXPECT_EQ(ledger()[kHashA]["count"], 7);
  EXPECT_EQ(ledger()[kHashA]["attempts"], 1);
}

TEST(SelfUpdaterTimes, TheReaderTakesWhatFromisoformatTakes) {
  const std::vector<std::string> texts = {
      "2026-05-28", "20260528", "2026-05-28T20:26:40", "2026-05-28T20:26:40.250000", "2026-05-28 20:26",
      "2026-05-28T20", "20260528T202640", "2026-05-28T20:26:40,5", "2026-05-28T20:26:40.1234567", "2026-W22-4",
      "2026W224", "2026-W22", "2020-W53", "2026-W53", "2026-13-01", "2026-02-29", "2024-02-29", "2026-05-28T24:00:00",
      "2026-05-28T23:59:60", "10000-01-01", "0000-01-01", "2026-05-28T20:26:40Z", "2026-05-28T20:26:40+02:00",
      "2026-05-28T20:26:40-0100", "2026-05-28X20:26:40", "2026-05-28T2026:40", "", "2026", "2026-05-28T",
      "2026-05-28T20:26:4", "2026-05-28\xC3\xA9" "20:26"};
  TempDir dir("iso");
  std::string lines;
  for (const auto& t : texts) lines += t + "\n";
  const fs::path input = dir.write("texts", lines);
  const std::string out = python(
      "import sys,datetime\n"
      "for t in open(sys.argv[1], encoding=\"utf-8\").read().split(\"\\n\")[:-1]:\n"
      "  try:\n"
      "    d = datetime.datetime.fromisoformat(t)\n"
      "    print(\"zone\" if d.tzinfo else repr((d - datetime.datetime(1970, 1, 1)).total_seconds()))\n"
      "  except Exception:\n"
      "    print(\"None\")\n",
      input);
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (std::size_t i = out.find('\n'); i != std::string::npos; start = i + 1, i = out.find('\n', start))
    expected.push_back(out.substr(start, i - start));
  ASSERT_EQ(expected.size(), texts.size()) << out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<double> ours = parse_naive_iso(texts[i]);
    if (expected[i] == "None" || expected[i] == "zone") {
      EXPECT_FALSE(ours) << texts[i];
    } else {
      ASSERT_TRUE(ours) << texts[i];
      EXPECT_DOUBLE_EQ(*ours, std::stod(expected[i])) << texts[i];
    }
  }
}

TEST(SelfUpdaterHash, FileHashMatchesADigestOfTheWholeContent) {
  TempDir dir("hash");
  std::string big(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  for (const std::string& content : {std::string(), std::string("abc"), std::string(65536, 'x'), big}) {
    const fs::path p = dir.write("f", content);
    EXPECT_EQ(SelfUpdaterService::_file_hash(p), core::crypto::sha256_hex(content)) << content.size();
  }
  EXPECT_EQ(SelfUpdaterService::_file_hash(dir.write("e", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(SelfUpdaterService::_file_hash(dir.path() / "missing"), std::exception);
}

// ---------------------------------------------------------------- the check

TEST_F(SelfUpdaterTest, AVerifiedInstallerIsRecordedAndLaunchedThenRefusedAndDeleted) {
  auto svc = make();
  svc->start(ctx("https://updates.invalid/installer_database.json"));
  core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
  for (int i = 0; i < 3; ++i) svc->_check_for_update();
  ASSERT_EQ(launches(), 3u);
  const fs::path first = fake_.downloaded[0];
  EXPECT_EQ(launched_[0], (std::vector<std::string>{launched_[0][0], "/i", first.string(), "/quiet", "/norestart"}));
  EXPECT_TRUE(fs::path(launched_[0][0]).is_absolute()) << "never a program search";
  EXPECT_TRUE(fs::exists(first)) << "a launched installer stays";
  EXPECT_EQ(fake_.last_arch, "x64");
  EXPECT_EQ(fake_.last_current, std::string(cloud::durer_v2::APP_VERSION));
  const std::string hash = SelfUpdaterService::_file_hash(first);
  EXPECT_EQ(ledger()[hash]["attempts"], 3);
  EXPECT_EQ(count(cap, "install_scheduled"), 3);

  svc->_check_for_update();
  EXPECT_EQ(launches(), 3u);
  EXPECT_EQ(field(cap, "update_skipped_max_attempts", "hash"), hash.substr(0, 16));
  EXPECT_FALSE(fs::exists(fake_.downloaded[3].parent_path())) << "a refused download goes with its folder";
  EXPECT_TRUE(fs::exists(_CACHE_DIR()));
  svc->stop();
}

TEST_F(SelfUpdaterTest, OutcomesThatLaunchNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeChecker&)> set;
    const char* event;
    int downloads;
  } cases[] = {
      {"database", [](FakeChecker& f) { f.load_ok = false; }, "update_database_load_failed", 0},
      {"nothing newer", [](FakeChecker& f) { f.installer.reset(); }, "no_update_available", 0},
      {"bad signature", [](FakeChecker& f) { f.signature_ok = false; }, "update_signature_verification_failed", 1},
  };
  for (const auto& c : cases) {
    fake_.load_ok = true;
    fake_.installer = Json{{"version", "2.1.0"}};
    fake_.signature_ok = true;
    fake_.downloads = 0;
    fake_.downloaded.clear();
    c.set(fake_);
    auto svc = make();
    svc->start(ctx("https://updates.invalid/"));
    core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
    svc->_check_for_update();
    EXPECT_EQ(count(cap, c.event), 1) << c.name;
    EXPECT_EQ(fake_.downloads, c.downloads) << c.name;
    EXPECT_EQ(launches(), 0u) << c.name;
    for (const auto& f : fake_.downloaded) EXPECT_FALSE(fs::exists(f)) << c.name << ": not kept";
    EXPECT_FALSE(ledger().is_object() && !ledger().empty()) << c.name << ": nothing recorded";
    svc->stop();
  }
}

TEST_F(SelfUpdaterTest, AFailedLaunchStaysCountedAndAMissingVersionIsUnknown) {
  fake_.installer = Json{{"file", "x.msi"}};
  launch_fails_ = true;
  auto svc = make();
  svc->start(ctx("https://updates.invalid/"));
  core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
  svc->_check_for_update();
  EXPECT_EQ(count(cap, "install_schedule_error"), 1);
  const std::string hash = SelfUpdaterService::_file_hash(fake_.downloaded[0]);
  EXPECT_EQ(ledger()[hash]["attempts"], 1);
  EXPECT_EQ(ledger()[hash]["version"], "unknown");
  EXPECT_EQ(field(cap, "update_available", "new"), "unknown");
  svc->stop();
}

TEST_F(SelfUpdaterTest, NoUrlIsDisabledButHealthy) {
  auto svc = make();
  EXPECT_EQ(svc->is_healthy(), false) << "never started";
  core::logging::ScopedCapture cap(SELF_UPDATER_LOGGER);
  svc->start(ctx(""));
  svc->start(ctx(""));
  EXPECT_EQ(count(cap, "self_updater_disabled_no_url"), 2);
  EXPECT_EQ(svc->is_healthy(), true);
  svc->stop();
  EXPECT_EQ(count(cap, "self_updater_stopped"), 1);
  EXPECT_EQ(fake_.loads, 0);
}

TEST_F(SelfUpdaterTest, TheFirstCheckComesAfterAMinuteThenEveryTenAndStopIsPrompt) {
  auto svc = make();
  svc->start(ctx("https://updates.invalid/"));
  EXPECT_EQ(svc->is_healthy(), true);
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() >= 1; }));
  clock_.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_.loads, 0);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return launches() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() >= 1; }));
  clock_.advance(std::chrono::seconds(599));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(launches(), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return launches() == 2; }));
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  svc->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(svc->is_healthy(), false);
}

TEST_F(SelfUpdaterTest, StartAndStopFromTwoThreadsLeaveNoThreadBehind) {
  auto svc = make();
  std::atomic<bool> go{false};
  std::thread probe([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) (void)svc->is_healthy();
  });
  go = true;
  for (int i = 0; i < 20; ++i) {
    svc->start(ctx("https://updates.invalid/"));
    svc->stop();
  }
  probe.join();
  EXPECT_EQ(svc->is_healthy(), false);
}

}  // namespace
}  // namespace talvenor::durer_v2
