// The trust lock and the one rebuild: exclusion across threads and
// processes, the command each folder gets, the bundle check and its retry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::qcm_cert_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether another thread of this process gets the lock within a moment.
bool free_for_another_thread() {
  bool got = false;
  std::thread([&] {
    try {
      const TrustStoreLock lock(20ms);
      got = true;
    } catch (const TrustLockTimeout&) {
    }
  }).join();
  return got;
}

// Whether another process gets the lock at once (flock(1) on the lock file).
bool free_for_another_process() {
  return core::run_process({"flock", "-n", trust_lock_file().string(), "true"}, std::chrono::seconds(10)).ok();
}

// The Root folder redirected into a folder of the test's: the lock is its.
class QcmTrustLock : public ::testing::Test {
 protected:
  testing::TempDir dir_{"qcm-lock"};
  testing::ScopedEnv env_{"TALVENOR_LOCAL_CA_DIR", (dir_.path() / "ca" / "local").string()};
  bool made_ = fs::create_directories(dir_.path() / "ca" / "local");
};

TEST_F(QcmTrustLock, ExcludesThreadsAndProcessesAndSaysWhatItWaitedFor) {
  ASSERT_EQ(trust_lock_file(), dir_.path() / "ca" / "local.rebuild" / "trust_store.lock");
  {
    const TrustStoreLock held;
    EXPECT_FALSE(free_for_another_thread());
    EXPECT_FALSE(free_for_another_process());
    const TrustStoreLock again;  // the holding thread may take it once more
  }
  EXPECT_TRUE(free_for_another_thread());
  EXPECT_TRUE(free_for_another_process());

  // Another process holds it until its pipe closes: the wait ends with the
  // lock file named.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  const std::string file = trust_lock_file().string();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]);
    const int fd = ::open(file.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte;
    while (::read(release[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(release[0]);
  for (int i = 0; i < 500 && free_for_another_process(); ++i) std::this_thread::sleep_for(10ms);
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  try {
    const TrustStoreLock lock(150ms);
  } catch (const TrustLockTimeout& e) {
    error = e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(release[1]);
  int status = -1;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(error.find(trust_lock_file().string()), std::string::npos) << error;
  EXPECT_NE(error.find("still held by another program"), std::string::npos) << error;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  const TrustStoreLock after(5s);  // the holder is gone: the kernel dropped its lock
}

// Threads starting and ending their turns at once: never two holders.
TEST_F(QcmTrustLock, TwoThreadsNeverHoldItTogether) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto turns = [&] {
    for (int i = 0; i < 200; ++i) {
      const TrustStoreLock lock(5s);
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    }
  };
  std::thread a(turns), b(turns);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

// The sync's listing, changes and its rebuild at close run under the lock:
// the rebuild command itself asks whether the lock is free.
TEST_F(QcmTrustLock, TheSyncAndItsRebuildHoldTheLock) {
  ASSERT_TRUE(testing::openssl_available());
  const auto served = testing::issue_certificate(
      {.subject = "/CN=localhost/O=QCM2 Durer", .extensions = "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost"});
  const fs::path pem = dir_.write("served.pem", served.pem);
  core::logging::ScopedCapture cap{LOGGER_NAME};
  bool free_while_listing = true;
  const auto result = sync_root_trust(pem, [&] {
    free_while_listing = free_for_another_thread();
    return open_local_machine_root(RebuildOptions({"flock", "-n", trust_lock_file().string(), "true"}, 10s));
  });
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->added);
  EXPECT_FALSE(free_while_listing);
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);  // flock -n found it held
  EXPECT_EQ(records[0].event, "qcm_root_rebuild_failed");
  EXPECT_TRUE(free_for_another_process());
}

TEST(QcmTrustRebuildOptions, TheMachinesFolderGetsTheSystemProgramAnyOtherTheConfinedOne) {
  testing::TempDir dir{"qcm-options"};
  for (const char* folder : {"/usr/local/share/ca-certificates", "/usr/local/share/ca-certificates/"}) {
    const RebuildOptions o = rebuild_options_for(folder);
    EXPECT_EQ(o.command, (std::vector<std::string>{std::string(DEFAULT_REBUILD_PROGRAM)})) << folder;
    EXPECT_TRUE(o.env.empty()) << folder;
    EXPECT_EQ(o.bundle, fs::path(std::string(MACHINE_BUNDLE))) << folder;
    EXPECT_EQ(o.local_ca_dir, fs::path("/usr/local/share/ca-certificates")) << folder;
    EXPECT_TRUE(is_machine_ca_dir(folder)) << folder;
    EXPECT_EQ(rebuild_folder_for(folder), fs::path()) << folder;
  }
  // Its own folder beside the redirected one, never the parent: the program
  // walks its links folder and deletes links there.
  const fs::path sandbox = dir.path() / "sandbox";
  const fs::path rebuild = sandbox / "local.rebuild";
  for (const fs::path& folder : {sandbox / "local", sandbox / "local" / ""}) {
    const RebuildOptions o = rebuild_options_for(folder);
    EXPECT_EQ(o.command,
              (std::vector<std::string>{std::string(DEFAULT_REBUILD_PROGRAM), "--fresh", "--localcertsdir",
                                        (sandbox / "local").string(), "--etccertsdir", rebuild.string(), "--hooksdir",
                                        (rebuild / "hooks").string(), "--certbundle", "ca-certificates.crt"}))
        << folder;
    EXPECT_EQ(o.env, (std::map<std::string, std::string>{{"TMPDIR", rebuild.string()}})) << folder;
    EXPECT_EQ(o.bundle, rebuild / "ca-certificates.crt") << folder;
    EXPECT_EQ(rebuild_folder_for(folder), rebuild) << folder;
  }
  EXPECT_FALSE(fs::exists(sandbox));  // the options make nothing
  // The Root store's rebuild follows the environment.
  testing::ScopedEnv env{"TALVENOR_LOCAL_CA_DIR", (sandbox / "local").string()};
  EXPECT_EQ(RebuildOptions().bundle, rebuild / "ca-certificates.crt");
  EXPECT_EQ(default_rebuild_command(), rebuild_options_for(sandbox / "local").command);
}

// The program a test executable names runs for every folder, the machine's
// included; the shipped default otherwise.
TEST(QcmTrustRebuildOptions, TheProgramIsTheOneTheTestExecutableNamed) {
  const fs::path standin = "/opt/tests/rebuild-stand-in";
  set_rebuild_program(standin);
  const RebuildOptions machine = rebuild_options_for("/usr/local/share/ca-certificates");
  const RebuildOptions redirected = rebuild_options_for("/srv/ca/local");
  set_rebuild_program(std::string(DEFAULT_REBUILD_PROGRAM));
  EXPECT_EQ(machine.command, (std::vector<std::string>{standin.string()}));
  ASSERT_FALSE(redirected.command.empty());
  EXPECT_EQ(redirected.command.front(), standin.string());
  EXPECT_EQ(rebuild_options_for("/srv/ca/local").command.front(), std::string(DEFAULT_REBUILD_PROGRAM));
}

// The lock of a store is beside what it guards: a fixed system path for the
// machine's, the rebuild folder for a redirected one; never the pipe folder
// of whoever asks.
TEST(QcmTrustLockFile, BesideTheStoreWhateverThePipeFolder) {
  for (const char* pipes : {"/run/one", "/run/other"}) {
    testing::ScopedEnv env{"TALVENOR_PIPE_DIR", pipes};
    EXPECT_EQ(trust_lock_file("/usr/local/share/ca-certificates"), fs::path(std::string(MACHINE_TRUST_LOCK_FILE)));
    EXPECT_EQ(trust_lock_file("/srv/ca/local/"), fs::path("/srv/ca/local.rebuild/trust_store.lock"));
  }
}

// A redirected folder that another account owns or may write is refused, and
// so are such a parent and a rebuild folder that is not ours alone; nothing
// is made or run, and what stands there is left as it was.
TEST(QcmTrustRebuildFolder, RefusesWhatOthersMayWriteAndRunsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "other owners need root";
  testing::TempDir dir{"qcm-refuse"};
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent)> plant;
    bool refused;
  };
  const auto chmod_to = [](mode_t mode) { return [mode](const fs::path& p) { ::chmod(p.c_str(), mode); }; };
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<Case> cases = {
      {"a parent of ours", chmod_to(0755), false},
      {"a parent of root's group", [](const fs::path& p) { ::chmod(p.c_str(), 0775); ::chown(p.c_str(), 0, 0); },
       false},
      {"a world-writable parent", chmod_to(0777), true},
      {"a sticky world-writable parent", chmod_to(01777), true},
      {"a parent another group may write", [](const fs::path& p) { ::chmod(p.c_str(), 0775); ::chown(p.c_str(), 0, 65534); },
       true},
      {"a parent of another account", [](const fs::path& p) { ::chown(p.c_str(), 65534, 65534); }, true},
      {"a folder of root's group",
       [](const fs::path& p) { ::chmod((p / "local").c_str(), 0775); ::chown((p / "local").c_str(), 0, 0); }, false},
      {"a folder of another account", [](const fs::path& p) { ::chown((p / "local").c_str(), 65534, 65534); }, true},
      {"a folder others may write", [](const fs::path& p) { ::chmod((p / "local").c_str(), 0777); }, true},
      {"a folder another group may write",
       [](const fs::path& p) { ::chmod((p / "local").c_str(), 0775); ::chown((p / "local").c_str(), 0, 65534); }, true},
      {"a folder that is a link", [&](const fs::path& p) {
         fs::remove(p / "local");
         fs::create_directory_symlink(elsewhere, p / "local");
       }, true},
      {"a rebuild folder that is a link", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p / "local.rebuild"); },
       true},
      {"a rebuild folder of another account",
       [](const fs::path& p) { fs::create_directory(p / "local.rebuild"); ::chown((p / "local.rebuild").c_str(), 65534, 0); },
       true},
      {"a rebuild folder others may write",
       [](const fs::path& p) { fs::create_directory(p / "local.rebuild"); ::chmod((p / "local.rebuild").c_str(), 0777); },
       true},
      {"a file in its place", [](const fs::path& p) { std::ofstream(p / "local.rebuild") << "x"; }, true},
      {"hooks that are a link", [&](const fs::path& p) {
         fs::create_directory(p / "local.rebuild");
         fs::create_directory_symlink(elsewhere, p / "local.rebuild" / "hooks");
       }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path parent = dir.path() / std::to_string(n++);
    const fs::path local = parent / "local";
    fs::create_directories(local);
    c.plant(parent);
    std::size_t runs = 0;
    RebuildOptions options = rebuild_options_for(local);
    options.bundle.clear();
    const auto counting = [&](const std::vector<std::string>&, const std::map<std::string, std::string>&) {
      ++runs;
      return RebuildRun{0, {}, {}};
    };
    if (c.refused) {
      EXPECT_THROW(prepare_rebuild_folder(local), TrustFolderRefused) << c.name;
      EXPECT_THROW(TrustStoreLock(local, 10ms), TrustFolderRefused) << c.name;
      EXPECT_THROW(rebuild_trust_store(options, counting), TrustFolderRefused) << c.name;
      EXPECT_EQ(runs, 0u) << c.name;
    } else {
      EXPECT_NO_THROW(prepare_rebuild_folder(local)) << c.name;
      { const TrustStoreLock lock(local, 1s); }
      EXPECT_TRUE(rebuild_trust_store(options, counting).ok()) << c.name;
      EXPECT_EQ(runs, 1u) << c.name;
      struct stat st {};
      ASSERT_EQ(::lstat((parent / "local.rebuild").c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
      EXPECT_TRUE(fs::is_directory(parent / "local.rebuild" / "hooks")) << c.name;
    }
    ::chmod(parent.c_str(), 0755);  // for the folder's removal
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The rebuild program copies what each *.crt link names into the bundle that
// every account reads: no link may lead out of the folder, and no subfolder
// may be written by another account (it could plant one after the check).
TEST(QcmTrustRebuildFolder, FollowsNoLinkOutOfTheFolder) {
  testing::TempDir dir{"qcm-links"};
  const fs::path outside = dir.write("root-only.crt", "not for the bundle");
  fs::create_directories(dir.path() / "outside-folder");
  struct Case {
    const char* name;
    std::function<void(const fs::path& local)> plant;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"files and subfolders", [](const fs::path& l) {
         fs::create_directories(l / "sub");
         std::ofstream(l / "sub" / "a.crt") << "a";
       }, false},
      {"a link to a file inside", [](const fs::path& l) {
         std::ofstream(l / "a.pem") << "a";
         fs::create_symlink(l / "a.pem", l / "a.crt");
       }, false},
      {"a relative link that stays inside", [](const fs::path& l) {
         fs::create_directories(l / "sub");
         std::ofstream(l / "a.pem") << "a";
         fs::create_symlink("../a.pem", l / "sub" / "a.crt");
       }, false},
      {"a link to a file outside", [&](const fs::path& l) { fs::create_symlink(outside, l / "leak.crt"); }, true},
      {"a link deeper down to a file outside", [&](const fs::path& l) {
         fs::create_directories(l / "sub" / "deeper");
         fs::create_symlink(outside, l / "sub" / "deeper" / "leak.crt");
       }, true},
      {"a relative link that climbs out", [](const fs::path& l) { fs::create_symlink("../../root-only.crt", l / "leak.crt"); },
       true},
      {"a link to a folder outside",
       [&](const fs::path& l) { fs::create_directory_symlink(dir.path() / "outside-folder", l / "more"); }, true},
      {"a link back up to the folder itself", [](const fs::path& l) { fs::create_directory_symlink(l, l / "again"); },
       true},
      {"a link that leads nowhere", [](const fs::path& l) { fs::create_symlink("/nonexistent/x.crt", l / "later.crt"); },
       true},
      {"a subfolder others may write", [](const fs::path& l) {
         fs::create_directories(l / "drop");
         ::chmod((l / "drop").c_str(), 0777);
       }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path local = dir.path() / std::to_string(n++) / "local";
    fs::create_directories(local);
    c.plant(local);
    RebuildOptions options = rebuild_options_for(local);
    options.bundle.clear();
    std::size_t runs = 0;
    const auto counting = [&](const std::vector<std::string>&, const std::map<std::string, std::string>&) {
      ++runs;
      return RebuildRun{0, {}, {}};
    };
    if (c.refused) {
      EXPECT_THROW(check_ca_folder(local), TrustFolderRefused) << c.name;
      EXPECT_THROW(rebuild_trust_store(options, counting), TrustFolderRefused) << c.name;
      EXPECT_EQ(runs, 0u) << c.name;
    } else {
      EXPECT_NO_THROW(check_ca_folder(local)) << c.name;
      EXPECT_TRUE(rebuild_trust_store(options, counting).ok()) << c.name;
      EXPECT_EQ(runs, 1u) << c.name;
    }
  }
  EXPECT_NO_THROW(check_ca_folder(dir.path() / "missing"));
}

// A small system list (two listed, one removed by "!", one comment) and an
// extra folder with a certificate in a subfolder and a file that is not *.crt.
class QcmTrustBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::openssl_available());
    for (int i = 0; i < 5; ++i)
      pems().push_back(testing::issue_certificate({.subject = "/CN=ca" + std::to_string(i)}).pem);
  }
  static std::vector<std::string>& pems() {
    static auto* p = new std::vector<std::string>;
    return *p;
  }
  void SetUp() override {
    fs::create_directories(dir_.path() / "certs" / "vendor");
    fs::create_directories(local_ / "sub");
    std::ofstream(dir_.path() / "certs" / "vendor" / "a.crt") << pems()[0];
    std::ofstream(dir_.path() / "certs" / "vendor" / "b.crt") << pems()[1];
    std::ofstream(dir_.path() / "certs" / "vendor" / "gone.crt") << pems()[4];
    std::ofstream(dir_.path() / "ca.conf") << "# system list\nvendor/a.crt\n!vendor/gone.crt\n\nvendor/b.crt\n";
    std::ofstream(local_ / "sub" / "c.crt") << pems()[2];
    std::ofstream(local_ / "note.pem") << pems()[3];
    options_.bundle = dir_.path() / "bundle.crt";
    options_.certs_conf = dir_.path() / "ca.conf";
    options_.certs_dir = dir_.path() / "certs";
    options_.local_ca_dir = local_;
  }
  void write_bundle(const std::string& text) const { std::ofstream(options_.bundle, std::ios::trunc) << text; }
  std::string exact() const { return pems()[0] + pems()[1] + pems()[2]; }

  testing::TempDir dir_{"qcm-bundle"};
  fs::path local_ = dir_.path() / "local";
  RebuildOptions options_{std::vector<std::string>{"rebuild"}, 10s};
};

TEST_F(QcmTrustBundle, ProblemsOfTheBundle) {
  // The body of a certificate block that is not DER.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string bundle;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exact", exact(), std::nullopt},
      {"any order", pems()[2] + pems()[0] + pems()[1], std::nullopt},
      {"cut short", pems()[0], "2 of 3 certificates missing, 0 extra"},
      {"empty", "", "3 of 3 certificates missing, 0 extra"},
      {"each twice", exact() + exact(), "0 of 3 certificates missing, 3 extra"},
      {"a stranger", exact() + pems()[3], "0 of 3 certificates missing, 1 extra"},
      {"removed by the list", exact() + pems()[4], "0 of 3 certificates missing, 1 extra"},
      {"does not parse", exact() + broken, "a certificate of the bundle does not parse"},
  };
  for (const auto& c : cases) {
    write_bundle(c.bundle);
    EXPECT_EQ(bundle_problem(options_), c.want) << c.name;
  }
  // A certificate the folders hold twice belongs twice.
  std::ofstream(local_ / "again.crt") << pems()[0];
  write_bundle(exact() + pems()[0]);
  EXPECT_EQ(bundle_problem(options_), std::nullopt);
  fs::remove(options_.bundle);
  const auto missing = bundle_problem(options_);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find(options_.bundle.string()), std::string::npos) << *missing;
}

TEST_F(QcmTrustBundle, AWrongBundleIsLoggedAtErrorAndRebuiltOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> bundles;  // what each run writes
    int status;
    std::size_t runs;
    std::size_t errors;
  };
  const std::vector<Case> cases = {
      {"right at once", {exact()}, 0, 1, 0},
      {"right the second time", {pems()[0], exact()}, 0, 2, 1},
      {"wrong twice", {pems()[0], pems()[0] + pems()[0]}, 0, 2, 2},
      {"the program fails: no check", {pems()[0]}, 3, 1, 0},
  };
  for (const auto& c : cases) {
    core::logging::ScopedCapture cap{LOGGER_NAME};
    std::size_t runs = 0;
    const RebuildRun r = rebuild_trust_store(
        options_, [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>&) {
          EXPECT_EQ(argv, options_.command);
          write_bundle(c.bundles.at(std::min(runs, c.bundles.size() - 1)));
          ++runs;
          return RebuildRun{c.status, {}, {}};
        });
    EXPECT_EQ(r.returncode, c.status) << c.name;
    EXPECT_EQ(runs, c.runs) << c.name;
    const auto records = cap.records();
    EXPECT_EQ(records.size(), c.errors) << c.name;
    for (const auto& record : records) {
      EXPECT_EQ(record.event, "trust_bundle_incomplete") << c.name;
      EXPECT_EQ(record.level, core::logging::ERROR) << c.name;
    }
  }
  // No bundle named: nothing is checked.
  RebuildOptions unchecked = options_;
  unchecked.bundle.clear();
  std::size_t runs = 0;
  rebuild_trust_store(unchecked, [&](const std::vector<std::string>&, const std::map<std::string, std::string>&) {
    ++runs;
    return RebuildRun{0, {}, {}};
  });
  EXPECT_EQ(runs, 1u);
}

}  // namespace
}  // namespace talvenor::cloud::qcm_cert_trust
