// A full disk under SQLite, for tests: while filled, every write SQLite makes
// to a file under the given folder fails as the operating system fails it on
// a full file system, so SQLite reports SQLITE_FULL ("database or disk is
// full") exactly where a real one would (a commit's journal frames, a
// checkpoint). Reads and the shared-memory index go on untouched.
//
//   core::testing::FullDisk disk;     // before the connections it should reach
//   disk.fill(dir);                   // writes under dir now fail
//   disk.free();                      // and work again
//
// The first FullDisk installs a pass-through file layer as SQLite's default
// for the rest of the process; connections opened before it are not reached.
#pragma once

#include <cstdint>
#include <filesystem>

namespace talvenor::core::testing {

class FullDisk {
 public:
  FullDisk();
  ~FullDisk();  // frees the disk
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill(const std::filesystem::path& folder);
  // Writes under the folder fail as on a file system that went read-only
  // (EROFS: SQLITE_IOERR), the same way as fill() and undone by free().
  void make_read_only(const std::filesystem::path& folder);
  void free();
  // Writes refused since the last fill().
  std::int64_t refused_writes() const;

 private:
  void refuse(const std::filesystem::path& folder, int refusal);
};

}  // namespace talvenor::core::testing
