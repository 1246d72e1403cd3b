#include "ui/callers_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;

std::string read_all(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<cannot open>";
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) out = "<not a plain file>";
  char buf[256];
  for (ssize_t n; out.empty() && (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Every variable that names a file, folder or library the libraries of a root window would
// load is gone before the window's first use of them, whatever it named.
TEST(CallersEnvironment, RootKeepsNoneOfTheCallersFileVariablesAndHasItsOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables are dropped only as root";
  testing::TempDir dir{"callers-env"};
  std::vector<std::unique_ptr<testing::ScopedEnv>> planted;
  for (std::string_view name : callers_file_variables())
    planted.push_back(std::make_unique<testing::ScopedEnv>(std::string(name), (dir.path() / name).string()));
  testing::ScopedEnv home{"HOME", dir.path().string()};
  drop_callers_environment();
  for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "GCONV_PATH", "LOCPATH",
                           "TCL_LIBRARY", "FONTCONFIG_FILE", "XDG_CONFIG_HOME"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  for (std::string_view name : callers_file_variables())
    EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_NE(std::string(std::getenv("HOME")), dir.path().string());
}

// The display's cookie file is read once, as a plain file, when a root window first opens
// its display: a FIFO or another file put in its place afterwards is never what Xlib reads,
// while the environment keeps the caller's path for the programs the window starts as the
// desktop user. A FIFO named from the start is dropped at once instead of holding the window.
TEST(CallersEnvironment, TheCookieFileIsACopyTakenOnceSoNothingSwappedInLaterIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables are dropped only as root";
  testing::TempDir dir{"callers-cookie"};
  const fs::path cookie = dir.path() / "Xauthority";
  std::ofstream(cookie) << "the user's cookie";
  testing::ScopedEnv home{"HOME", std::nullopt};
  testing::ScopedEnv auth{"XAUTHORITY", cookie.string()};
  drop_callers_environment();
  ASSERT_NE(std::getenv("XAUTHORITY"), nullptr);
  EXPECT_EQ(std::string(std::getenv("XAUTHORITY")), cookie.string());
  const std::optional<std::string> copy = private_cookie_file();
  ASSERT_TRUE(copy);
  EXPECT_NE(*copy, cookie.string());
  // The caller swaps a FIFO in, as after a check of the path.
  fs::remove(cookie);
  ASSERT_EQ(::mkfifo(cookie.c_str(), 0600), 0);
  EXPECT_EQ(read_all(copy->c_str()), "the user's cookie");
  // Every later display reads the same copy; none is taken again.
  EXPECT_EQ(private_cookie_file(), copy);
  EXPECT_EQ(read_all(copy->c_str()), "the user's cookie");

  // Named as a FIFO from the start, or as nothing that opens: no cookie, root's own is read.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& named : {fifo, dir.path() / "absent"}) {
    testing::ScopedEnv other{"XAUTHORITY", named.string()};
    EXPECT_EQ(private_cookie_file(), std::nullopt) << named;
    drop_callers_environment();
    EXPECT_EQ(std::getenv("XAUTHORITY"), nullptr) << named;
  }
}

}  // namespace
}  // namespace talvenor::ui
