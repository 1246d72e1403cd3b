#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "core/logging.h"
#include "platform/unique_fd.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core::logging {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Record line(std::string message) {
  Record r;
  r.name = "planted";
  r.level = INFO;
  r.levelname = level_name(INFO);
  r.message = std::move(message);
  r.created = std::chrono::system_clock::now();
  return r;
}

// What another account could leave in a log's place in a folder it may write
// (the current folder of `update`, a folder of its own): a link to a file of
// ours, a link to where a file of ours would be made, a FIFO with a reader
// and one without. Each handler refuses to open it, nothing is written
// through it, and no open waits for a reader.
TEST(LogFilePlanted, ALinkOrAFifoInTheLogsPlaceIsRefusedAndNothingGoesThroughIt) {
  struct Planted {
    const char* name;
    // Plants at `log`; returns what to read back afterwards (the link's target,
    // or the FIFO's reading end), or nothing to read.
    std::function<void(const fs::path& log, const fs::path& dir, platform::UniqueFd& reader)> plant;
  };
  const Planted cases[] = {
      {"link to an existing file",
       [](const fs::path& log, const fs::path& dir, platform::UniqueFd&) {
         std::ofstream(dir / "root-only") << "before\n";
         fs::create_symlink(dir / "root-only", log);
       }},
      {"link to a file not made yet",
       [](const fs::path& log, const fs::path& dir, platform::UniqueFd&) { fs::create_symlink(dir / "made", log); }},
      {"FIFO with a reader",
       [](const fs::path& log, const fs::path&, platform::UniqueFd& reader) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader = platform::UniqueFd(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_GE(reader.get(), 0);
       }},
      {"FIFO without a reader",
       [](const fs::path& log, const fs::path&, platform::UniqueFd&) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       }},
  };
  const std::function<std::shared_ptr<Handler>(const fs::path&)> handlers[] = {
      [](const fs::path& p) { return std::make_shared<FileHandler>(p); },
      [](const fs::path& p) { return std::make_shared<RotatingFileHandler>(p, 1024, 2); },
  };
  for (const auto& c : cases) {
    for (std::size_t kind = 0; kind < std::size(handlers); ++kind) {
      SCOPED_TRACE(std::string(c.name) + (kind == 0 ? " (plain)" : " (rotating)"));
      talvenor::testing::TempDir dir{"log-planted"};
      const fs::path log = dir.path() / "update.log";
      platform::UniqueFd reader;
      c.plant(log, dir.path(), reader);
      try {
        auto h = handlers[kind](log);
        h->handle(line("through the plant"));
        ADD_FAILURE() << "opened";
      } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("refusing log file '" + log.string() + "'"), std::string::npos)
            << e.what();
      }
      if (fs::exists(dir.path() / "root-only")) {
        EXPECT_EQ(read_file(dir.path() / "root-only"), "before\n");
      }
      EXPECT_FALSE(fs::exists(dir.path() / "made")) << "created through the link";
      if (reader.get() >= 0) {
        char buf[64];
        EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << "written into the FIFO";
      }
    }
  }
}

// A real file is opened as before, one that exists already appended to.
TEST(LogFilePlanted, ARegularFileIsOpenedAndAppendedTo) {
  talvenor::testing::TempDir dir{"log-planted"};
  const fs::path log = dir.path() / "update.log";
  std::ofstream(log) << "earlier\n";
  {
    FileHandler h(log);
    h.handle(line("now"));
  }
  EXPECT_EQ(read_file(log), "earlier\nnow\n");
}

}  // namespace
}  // namespace talvenor::core::logging
