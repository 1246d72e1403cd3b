#include "devices/upkeep/crash_harvester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/factory_commands.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using core::cbor::Value;
using nlohmann::ordered_json;
using testing::BeastHttpServer;
using testing::HttpExchange;
using testing::HttpReply;
using testing::KeyStorageDevice;
using testing::KeyStorageEnv;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output of a shell pipeline (fixed commands of this test only).
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

ordered_json entry(double ts, const std::string& url = "u", const std::string& serial = "s") {
  return ordered_json{{"timestamp", ts}, {"url", url}, {"device_serial", serial}};
}

// ---------------------------------------------------------------- cache format

TEST(CrashCacheTrim, KeepsTheNewestFiveHundredNewestFirstAndStable) {
  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t expected;
  } cases[] = {{"below", 499, 499}, {"at the limit", 500, 500}, {"one over", 501, 500}};
  for (const auto& c : cases) {
    ordered_json cache = ordered_json::object();
    for (std::size_t i = 0; i < c.entries; ++i) cache["h" + std::to_string(i)] = entry(1000.0 + double(i));
    crash_harvester::trim_cache(cache);
    EXPECT_EQ(cache.size(), c.expected) << c.name;
    if (c.entries > 500) {
      EXPECT_FALSE(cache.contains("h0")) << "the oldest goes";
      EXPECT_EQ(cache.begin().key(), "h500") << "newest first";
    } else {
      EXPECT_EQ(cache.begin().key(), "h0") << "untouched below the limit";
    }
  }
}

TEST(CrashCacheTrim, EqualTimestampsAtTheBoundaryKeepTheEarlierEntry) {
  ordered_json cache = ordered_json::object();
  for (int i = 0; i < 499; ++i) cache["new" + std::to_string(i)] = entry(5000.0 + i);
  cache["first"] = entry(10.0);
  cache["second"] = entry(10.0);
  crash_harvester::trim_cache(cache);
  EXPECT_TRUE(cache.contains("first"));
  EXPECT_FALSE(cache.contains("second"));
}

// The mend: an entry that is no object, or whose timestamp is no number, no
// longer makes every save above 500 entries fail; it counts as 0.
TEST(CrashCacheTrim, EntriesThatAreNoObjectOrLackANumberCountAsZero) {
  ordered_json cache = ordered_json::object();
  cache["not-an-object"] = "junk";
  cache["text-timestamp"] = ordered_json{{"timestamp", "yesterday"}};
  cache["no-timestamp"] = ordered_json{{"url", "u"}};
  for (int i = 0; i < 499; ++i) cache["h" + std::to_string(i)] = entry(100.0 + i);
  crash_harvester::trim_cache(cache);
  EXPECT_EQ(cache.size(), 500u);
  const ordered_json kept_zero = "junk";
  EXPECT_EQ(cache.back(), kept_zero) << "the first of the zeros stays";
  EXPECT_FALSE(cache.contains("no-timestamp"));
  EXPECT_FALSE(cache.contains("text-timestamp"));
}

TEST(CrashCacheFormat, ParseRefusesNonJsonAndEmptiesOtherTopLevels) {
  EXPECT_THROW(crash_harvester::parse_cache("{not json"), std::runtime_error);
  EXPECT_EQ(crash_harvester::parse_cache("[1, 2]"), ordered_json::object());
  EXPECT_EQ(crash_harvester::parse_cache("null"), ordered_json::object());
  EXPECT_EQ(crash_harvester::parse_cache(R"({"b": 1, "a": 2})").begin().key(), "b");
}

TEST(CrashCacheFormat, DumpMatchesPythonJsonDumpsIndent2) {
  ordered_json cache = ordered_json::object();
  cache["abc"] = entry(1766136948.123456, "https://crash.talvenor.invalid/r/AA", "S\u00e9rial");
  cache["def"] = entry(1700000000.0);
  const std::string text = crash_harvester::dump_cache(cache);
  EXPECT_EQ(crash_harvester::dump_cache(ordered_json::object()), "{}");
  testing::TempDir dir;
  const auto in = dir.write("in.json", text);
  const std::string python =
      run("python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), indent=2))' " +
          in.string());
  EXPECT_EQ(text, python);
  EXPECT_THAT(text, ::testing::HasSubstr("\"timestamp\": 1700000000.0,"));
  EXPECT_THAT(text, ::testing::HasSubstr("S\\u00e9rial"));
}

// ---------------------------------------------------------------- the store

class CrashStore : public ::testing::Test {
 protected:
  KeyStorageEnv env;
  core::FakeClock clock;
  CrashHarvester make(const std::string& name) {
    CrashHarvester::Options o;
    o.cache_dir = env.cache_dir(name);
    o.clock = &clock;
    return CrashHarvester(o);
  }
};

TEST_F(CrashStore, ConstructionCreatesNothingAndTheFirstMarkCreatesFolderAndFile) {
  CrashHarvester h = make("fresh/local_db");
  EXPECT_FALSE(std::filesystem::exists(h.cache_path().parent_path()));
  clock.set_time(1700000000.5);
  h.mark_reported("h1", "https://x/r/AA", "S1");
  ASSERT_TRUE(std::filesystem::exists(h.cache_path()));
  EXPECT_EQ(read_file(h.cache_path()),
            "{\n  \"h1\": {\n    \"timestamp\": 1700000000.5,\n    \"url\": \"https://x/r/AA\",\n"
            "    \"device_serial\": \"S1\"\n  }\n}");
  EXPECT_TRUE(h.is_already_reported("h1"));
  EXPECT_FALSE(h.is_already_reported("h2"));
}

TEST_F(CrashStore, TheCacheIsPrivateInAPrivateFolder) {
  struct Case {
    const char* name;
    bool folder_exists;  // an existing wider folder is tightened
  };
  for (const Case c : {Case{"new/local_db", false}, Case{"old/local_db", true}}) {
    CrashHarvester h = make(c.name);
    if (c.folder_exists) {
      std::filesystem::create_directories(h.cache_path().parent_path());
      std::filesystem::permissions(h.cache_path().parent_path(), std::filesystem::perms(0755));
    }
    h.mark_reported("h1", "https://x/r/AA", "S1");
    struct stat file{}, folder{};
    ASSERT_EQ(::stat(h.cache_path().c_str(), &file), 0) << c.name;
    ASSERT_EQ(::stat(h.cache_path().parent_path().c_str(), &folder), 0) << c.name;
    EXPECT_EQ(file.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(folder.st_mode & 07777, 0700u) << c.name;
  }
}

TEST_F(CrashStore, LoadingFallsBackToAnEmptyCache) {
  struct Case {
    const char* name;
    const char* content;
    bool warns;
  } cases[] = {{"array", "[1]", false}, {"not json", "{oops", true}, {"object", R"({"k": {"timestamp": 1}})", false}};
  for (const auto& c : cases) {
    const auto dir = env.cache_dir(std::string("load-") + c.name);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "crash_report_cache.json") << c.content;
    core::logging::ScopedCapture cap(crash_harvester::LOGGER);
    CrashHarvester h = make(std::string("load-") + c.name);
    EXPECT_EQ(cap.contains("Failed to load crash cache, starting fresh"), c.warns) << c.name;
    EXPECT_EQ(h.is_already_reported("k"), std::string(c.name) == "object") << c.name;
    h.mark_reported("new", "u", "s");
    EXPECT_TRUE(crash_harvester::parse_cache(read_file(h.cache_path())).contains("new")) << c.name;
  }
}

TEST_F(CrashStore, MarkingTwiceKeepsOneEntryWithTheSecondValues) {
  CrashHarvester h = make("twice");
  clock.set_time(100.0);
  h.mark_reported("h", "u1", "s1");
  h.mark_reported("other", "u", "s");
  clock.set_time(200.0);
  h.mark_reported("h", "u2", "s2");
  const ordered_json cache = h.cache();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.begin().key(), "h") << "the key keeps its place";
  EXPECT_EQ(cache["h"], entry(200.0, "u2", "s2"));
}

TEST_F(CrashStore, HarvestersOnOneFolderShareTheirMarks) {
  CrashHarvester a = make("shared");
  CrashHarvester b = make("shared");
  a.mark_reported("from-a", "u", "s");
  b.mark_reported("from-b", "u", "s");
  EXPECT_TRUE(b.is_already_reported("from-a"));
  const ordered_json file = crash_harvester::parse_cache(read_file(a.cache_path()));
  EXPECT_TRUE(file.contains("from-a"));
  EXPECT_TRUE(file.contains("from-b"));
}

TEST_F(CrashStore, ConcurrentMarksLoseNoEntry) {
  CrashHarvester h = make("threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      CrashHarvester mine = make("threads");
      for (int i = 0; i < 20; ++i) mine.mark_reported(std::to_string(t) + "-" + std::to_string(i), "u", "s");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(crash_harvester::parse_cache(read_file(h.cache_path())).size(), 80u);
}

TEST_F(CrashStore, AMarkAboveTheLimitWithAJunkEntryStillSaves) {
  const auto dir = env.cache_dir("junk");
  std::filesystem::create_directories(dir);
  ordered_json seed = ordered_json::object();
  seed["junk"] = 7;
  for (int i = 0; i < 499; ++i) seed["h" + std::to_string(i)] = entry(100.0 + i);
  std::ofstream(dir / "crash_report_cache.json") << seed.dump();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  CrashHarvester h = make("junk");
  clock.set_time(5000.0);
  h.mark_reported("newest", "u", "s");
  EXPECT_FALSE(cap.contains("Failed to save crash cache"));
  const ordered_json file = crash_harvester::parse_cache(read_file(h.cache_path()));
  EXPECT_EQ(file.size(), 500u);
  EXPECT_EQ(file.begin().key(), "newest");
  EXPECT_FALSE(file.contains("junk"));
}

// ---------------------------------------------------------------- hash and URL

TEST(CrashUrl, VectorsAgreeWithBasencAndSha256sum) {
  struct Case {
    std::string record;
    std::string encoded;
  } cases[] = {{std::string("\xFB\xFF", 2), "-_8"}, {std::string("\xFB\xFF\xBF", 3), "-_-_"},
               {std::string(1, '\0'), "AA"}, {"", ""}};
  testing::TempDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(CrashHarvester::build_crash_url(c.record), CRASH_REPORT_URL_PREFIX + c.encoded);
    const auto f = dir.write("rec", c.record);
    std::string b = run("basenc --base64url " + f.string() + " | tr -d '=\\n'");
    EXPECT_EQ(b, c.encoded);
    for (const std::string serial : {"ABC", "abc"}) {
      const auto g = dir.write("hashed", serial + c.record);
      EXPECT_EQ(crash_hash(c.record, serial) + "\n", run("sha256sum " + g.string() + " | cut -c1-64"));
    }
  }
  EXPECT_NE(crash_hash("\x01", "ABC"), crash_hash("\x01", "abc"));
}

// ---------------------------------------------------------------- submission

class CrashSubmit : public ::testing::Test {
 protected:
  std::string url(const std::string& path) { return host.url(path); }
  KeyStorageEnv env;
  testing::CrashHost host;
  BeastHttpServer* server_ = &host.server();
};

TEST_F(CrashSubmit, FinalStatusDecides) {
  struct Case {
    int status;
    bool accepted;
  } cases[] = {{204, true}, {200, true}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    server_->set_handler([&](const HttpExchange&) { return HttpReply{c.status, {}, ""}; });
    core::logging::ScopedCapture cap(crash_harvester::LOGGER);
    EXPECT_EQ(CrashHarvester::submit_crash_url(url("/r/AA")), c.accepted) << c.status;
    EXPECT_EQ(cap.contains("Failed to submit crash report to " + url("/r/AA")), !c.accepted) << c.status;
  }
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/r/AA");
  EXPECT_EQ(requests.front().header("User-Agent"), "TalvenorDurer-CrashHarvester/1.0");
}

TEST_F(CrashSubmit, ARedirectEndingInOkIsAccepted) {
  server_->set_handler([&](const HttpExchange& x) {
    if (x.target == "/r/old") return HttpReply{301, {{"Location", url("/r/new")}}, ""};
    return HttpReply{200, {}, "ok"};
  });
  EXPECT_TRUE(CrashHarvester::submit_crash_url(url("/r/old")));
  EXPECT_EQ(server_->request_count(), 2u);
}

TEST_F(CrashSubmit, AStalledHostGivesFalseAtTheTimeOut) {
  server_->set_handler([](const HttpExchange&) {
    HttpReply r;
    r.stall = true;
    return r;
  });
  EXPECT_FALSE(CrashHarvester::submit_crash_url(url("/r/AA"), 0.3));
}

TEST_F(CrashSubmit, CloudSyncOffRaisesAndSendsNothing) {
  env.set_cloud(false);
  try {
    CrashHarvester::submit_crash_url(url("/r/AA"));
    FAIL() << "no error";
  } catch (const settings::CloudSyncDisabled& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("crash report upload not made"));
  }
  EXPECT_EQ(server_->request_count(), 0u);
}

// ---------------------------------------------------------------- listeners

TEST(CrashListeners, AFailingListenerDoesNotStopTheOthers) {
  // The registry only grows and outlives this test: the listeners own their record.
  auto calls = std::make_shared<std::vector<std::string>>();
  auto mine = std::make_shared<std::atomic<bool>>(true);
  crash_harvester::register_crash_listener([calls, mine](const std::string& s, const std::string& u) {
    if (*mine) calls->push_back("1:" + s + u);
  });
  crash_harvester::register_crash_listener([mine](const std::string&, const std::string&) {
    if (*mine) throw std::runtime_error("x");
  });
  crash_harvester::register_crash_listener([calls, mine](const std::string& s, const std::string& u) {
    if (*mine) calls->push_back("3:" + s + u);
  });
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  EXPECT_NO_THROW(crash_harvester::_notify_crash_reported("S", "U"));
  *mine = false;
  EXPECT_EQ(*calls, (std::vector<std::string>{"1:SU", "3:SU"}));
  EXPECT_TRUE(cap.contains("crash listener error"));
}

// ---------------------------------------------------------------- record operations

TEST(CrashRecordRead, ShapesOfTheReply) {
  struct Case {
    const char* name;
    std::optional<Value> reply;
    std::optional<std::string> record;
    std::vector<std::string> lines;
  };
  core::cbor::Map key1;
  key1.emplace_back(1, Value::bytes("REC1"));
  core::cbor::Map both;
  both.emplace_back(0, Value::bytes("ZERO"));
  both.emplace_back(1, Value::bytes("ONE"));
  core::cbor::Map text0;
  text0.emplace_back(0, Value("text"));
  const Case cases[] = {
      {"bytes", Value::bytes("\x01\x02"), std::string("\x01\x02"), {"read_crash got 2 bytes of crash data"}},
      {"none", std::nullopt, std::nullopt, {"read_crash returned None (firmware reports no crash payload"}},
      {"key 1", Value(key1), std::string("REC1"),
       {"read_crash returned unexpected shape: type=dict preview={1: b'REC1'}", "read_crash unwrapped 4 bytes from key 1"}},
      {"both keys", Value(both), std::string("ZERO"), {"unwrapped 4 bytes from key 0"}},
      {"text under 0", Value(text0), std::nullopt, {"type=dict preview={0: 'text'}"}},
      {"empty bytes", Value::bytes(""), std::nullopt, {"type=bytes preview=b''"}},
  };
  for (const auto& c : cases) {
    testing::ScriptedCtapDevice dev;
    dev.answer = std::string(1, '\0') + (c.reply ? core::cbor::encode_canonical(*c.reply) : "");
    Ctap2 ctap(dev);
    core::logging::ScopedCapture cap(crash_harvester::LOGGER);
    EXPECT_EQ(CrashHarvester::read_crash(ctap), c.record) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(cap.contains(line)) << c.name << ": " << line;
    EXPECT_EQ(dev.payloads(), std::vector<std::string>{std::string("\xCA\x01", 2)}) << c.name;
  }
}

TEST(CrashRecordRead, PreviewIsCutAtTwoHundredCharacters) {
  testing::ScriptedCtapDevice dev;
  dev.answer = std::string(1, '\0') + core::cbor::encode_canonical(Value(std::string(500, 'x')));
  Ctap2 ctap(dev);
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  EXPECT_FALSE(CrashHarvester::read_crash(ctap));
  const auto messages = cap.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "read_crash returned unexpected shape: type=str preview='" + std::string(199, 'x'));
}

TEST(CrashRecordOps, FailuresAreLoggedAndSwallowed) {
  testing::ScriptedCtapDevice dev;
  dev.fail = true;
  Ctap2 ctap(dev);
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  EXPECT_FALSE(CrashHarvester::read_crash(ctap));
  EXPECT_NO_THROW(CrashHarvester::clear_crash(ctap));
  EXPECT_NO_THROW(CrashHarvester::inject_test_crash(ctap));
  EXPECT_TRUE(cap.contains("read_crash CTAP 0xCA raised: device unplugged"));
  EXPECT_TRUE(cap.contains("Failed to clear crash on device"));
  EXPECT_TRUE(cap.contains("Failed to inject test crash on device"));

  BridgeCrashConnection bridge;
  bridge.crash_read = []() -> std::optional<std::string> { throw std::runtime_error("gone"); };
  bridge.crash_clear = [] { throw std::runtime_error("gone"); };
  bridge.crash_inject_test = [] {};
  EXPECT_FALSE(CrashHarvester::read_crash_bridge(bridge));
  CrashHarvester::clear_crash_bridge(bridge);
  CrashHarvester::inject_test_crash_bridge(bridge);
  EXPECT_TRUE(cap.contains("Failed to read crash from bridge"));
  EXPECT_TRUE(cap.contains("Failed to clear crash on bridge"));
  EXPECT_TRUE(cap.contains("Test crash injected on bridge"));
  bridge.crash_read = []() -> std::optional<std::string> { return std::nullopt; };
  cap.clear();
  EXPECT_FALSE(CrashHarvester::read_crash_bridge(bridge));
  EXPECT_EQ(cap.messages().size(), 0u) << "an empty bridge is not logged";
}

// ---------------------------------------------------------------- harvest pass

class HarvestPass : public CrashSubmit {
 protected:
  CrashHarvester make() {
    CrashHarvester::Options o;
    o.cache_dir = env.cache_dir("pass");
    return CrashHarvester(o);
  }
};

TEST_F(HarvestPass, ANewRecordIsSubmittedClearedAndRemembered) {
  KeyStorageDevice key(env.bus);
  key.set_crash_record(Value::bytes("\xFB\xFF"));
  CrashHarvester h = make();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  h.poll_and_report();
  ASSERT_EQ(server_->request_count(), 1u);
  EXPECT_EQ(server_->requests()[0].target, "/r/-_8");
  EXPECT_FALSE(key.crash_record()) << "cleared";
  EXPECT_TRUE(h.is_already_reported(crash_hash("\xFB\xFF", "A1B2C3D4E5F6")));
  EXPECT_TRUE(cap.contains("Crash report submitted successfully for device A1B2C3D4E5F6"));

  key.set_crash_record(Value::bytes("\xFB\xFF"));
  h.poll_and_report();
  EXPECT_EQ(server_->request_count(), 1u) << "a known record is only cleared";
  EXPECT_FALSE(key.crash_record());
  EXPECT_TRUE(cap.contains("Crash already reported (hash=" + crash_hash("\xFB\xFF", "A1B2C3D4E5F6").substr(0, 16)));
}

TEST_F(HarvestPass, NothingHappensWithoutAnAnnouncedCrashOrWithCloudSyncOff) {
  KeyStorageDevice key(env.bus);
  CrashHarvester h = make();
  h.poll_and_report();
  EXPECT_EQ(key.vendor_payloads(), std::vector<std::string>{std::string("\xC9\x00", 2)});

  key.set_crash_record(Value::bytes("R"));
  env.set_cloud(false);
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  h.poll_and_report();
  EXPECT_EQ(key.vendor_payloads().size(), 1u) << "nothing sent while cloud sync is off";
  EXPECT_EQ(cap.messages().size(), 0u);
}

TEST_F(HarvestPass, AFailedSubmissionStillClearsAndRemembers) {
  server_->set_handler([](const HttpExchange&) { return HttpReply{500, {}, ""}; });
  KeyStorageDevice key(env.bus);
  key.set_crash_record(Value::bytes("R"));
  CrashHarvester h = make();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  h.poll_and_report();
  EXPECT_FALSE(key.crash_record());
  EXPECT_TRUE(h.is_already_reported(crash_hash("R", "A1B2C3D4E5F6")));
  EXPECT_TRUE(cap.contains("Crash report cached but submission failed for device A1B2C3D4E5F6 (URL saved in cache)"));
}

TEST_F(HarvestPass, OneFailingDeviceDoesNotStopTheOthersAndAFailingInfoStillReads) {
  KeyStorageDevice broken(env.bus, {.serial = "111111111111"});
  broken.set_crash_record(Value::bytes("B"));
  broken.set_status(0xC9, 0x01);  // every info query refused: serial unknown
  KeyStorageDevice fine(env.bus, {.serial = "222222222222"});
  fine.set_crash_record(Value::bytes("F"));
  CrashHarvester h = make();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  h.poll_and_report();
  EXPECT_TRUE(cap.contains("Could not get ctap info, trying crash read directly"));
  EXPECT_TRUE(h.is_already_reported(crash_hash("B", "unknown")));
  EXPECT_TRUE(h.is_already_reported(crash_hash("F", "222222222222")));
  EXPECT_EQ(server_->request_count(), 2u);
}

TEST_F(HarvestPass, ADeviceUnpluggedDuringTheReadIsLeftUnmarked) {
  KeyStorageDevice key(env.bus);
  key.set_crash_record(Value::bytes("R"));
  key.unplug_on(0xCA);
  CrashHarvester h = make();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  EXPECT_NO_THROW(h.poll_and_report());
  EXPECT_TRUE(cap.contains("read_crash CTAP 0xCA raised"));
  EXPECT_EQ(h.cache().size(), 0u);
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(HarvestPass, AnEmptyBusLogsNothing) {
  CrashHarvester h = make();
  core::logging::ScopedCapture cap(crash_harvester::LOGGER);
  h.poll_and_report();
  EXPECT_EQ(cap.messages().size(), 0u);
}

}  // namespace
}  // namespace talvenor::devices
