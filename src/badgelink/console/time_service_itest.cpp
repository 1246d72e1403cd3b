// The clock synchronisation check against real tools: a chronyd of the
// test's own (no sources, command socket in the test's folder, nothing leaves
// the machine) asked through the real chronyc, timedatectl without a running
// timedated, and a chronyc that hangs past the limit.
#include "badgelink/console/time_service.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "core/process.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink::time_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH is swapped for one folder that starts empty, so the check finds only the tools a test puts
// there. The stub scripts must therefore name other programs by absolute path.
class SyncTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    fs::create_directory(tools_);
    ::setenv("PATH", tools_.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  void tool(const std::string& name, const std::string& script) {
    const auto p = dir_.write("tools/" + name, script);
    fs::permissions(p, fs::perms::owner_all);
  }

  testing::TempDir dir_{"sync-tools"};
  // Built from dir_, so it has to stay declared after it.
  fs::path tools_ = dir_.path() / "tools";
  std::string saved_;
};

TEST_F(SyncTools, RealChronydWithoutSourcesIsNotSynchronised) {
  const fs::path run = dir_.path() / "chronyd";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);  // chronyd wants its socket folder private
  const fs::path sock = run / "chronyd.sock";
  const auto conf = dir_.write("chrony.conf", "cmdport 0\nbindcmdaddress " + sock.string() + "\npidfile " +
                                                  (run / "chronyd.pid").string() + "\ndriftfile " +
                                                  (run / "drift").string() + "\n");
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // run_process blocks while chronyd runs, hence the thread. The variables it captures by
  // reference are declared before it and outlive it. If an assertion below returns early, the
  // jthread destructor still requests the stop and joins.
  std::jthread daemon([&](std::stop_token stop) {
    core::ProcessOptions o;
    o.cancel = stop;
    o.kill_grace = 2000ms;
    core::run_process({"/usr/sbin/chronyd", "-x", "-d", "-u", me->pw_name, "-f", conf.string()}, o);
  });
  // The socket file shows that chronyd is up; the wait gives up after 200 rounds of 10 ms, about 2
  // seconds.
  for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(sock));
  // The check passes no socket of its own, so this wrapper adds -h to turn the question to the
  // test's daemon instead of the host's.
  tool("chronyc", "#!/bin/sh\nexec /usr/bin/chronyc -h '" + sock.string() + "' \"$@\"\n");
  // Asked directly first, so that the false below is known to come from a real "Not synchronised"
  // answer and not from a chronyc that failed to connect.
  const auto report = core::run_process({(tools_ / "chronyc").string(), "-n", "tracking"}, 3000ms);
  EXPECT_NE(report.output.find("Leap status     : Not synchronised"), std::string::npos) << report.output;
  EXPECT_FALSE(system_synchronised());
  daemon.request_stop();
}

TEST_F(SyncTools, TimedatectlWithoutTimedatedIsNotSynchronised) {
  // With no chronyc in the folder, the check has to fall back to timedatectl.
  fs::create_symlink("/usr/bin/timedatectl", tools_ / "timedatectl");
  EXPECT_FALSE(system_synchronised());
}

TEST_F(SyncTools, HangingChronycCountsAsNotSynchronisedAfterTheLimit) {
  // The script would answer "Normal" after 5 seconds, so only the time limit can make the result
  // false.
  tool("chronyc", "#!/bin/sh\n/bin/sleep 5\necho 'Leap status : Normal'\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_synchronised());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The bounds sit around the 3000 ms limit, and the upper one stays under the script's 5 seconds,
  // which shows the check did not wait for it to finish.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

TEST(FromPem, OpensslKeysLoadAndEncryptedOnesFailWithoutPrompting) {
  testing::TempDir dir("from-pem");
  const auto plain = dir.path() / "key.pem";
  const auto sec1 = core::run_process({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                                       plain.string()});
  ASSERT_TRUE(sec1.ok()) << sec1.output;
  const auto authority = TimeAuthority::from_pem(core::read_file(plain));
  // Text mixed into the output could shift the 65 bytes taken from its end.
  core::ProcessOptions apart;
  apart.separate_error = true;  // "read EC key" goes to standard error
  const auto point = core::run_process({"openssl", "ec", "-in", plain.string(), "-pubout", "-conv_form",
                                        "uncompressed", "-outform", "DER"},
                                       apart);
  ASSERT_TRUE(point.ok());
  // The DER SubjectPublicKeyInfo ends with the 65-byte point.
  const std::string& der = point.output;
  // Guards the subtraction from der.end() below.
  ASSERT_GE(der.size(), 65u);
  EXPECT_EQ(authority.public_key, Bytes(der.end() - 65, der.end()));
  const auto encrypted = dir.path() / "enc.pem";
  ASSERT_TRUE(core::run_process({"openssl", "pkcs8", "-topk8", "-in", plain.string(), "-passout", "pass:secret",
                                 "-out", encrypted.string()})
                  .ok());
  EXPECT_THROW(TimeAuthority::from_pem(core::read_file(encrypted)), std::exception);
}

}  // namespace
}  // namespace talvenor::badgelink::time_service
