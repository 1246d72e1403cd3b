/*
 * Simulates a full or unwritable disk by wrapping SQLite's default file layer and refusing writes
 * under one folder. install_once registers the wrapper as the new default, so databases opened
 * later pass through it, while those already open keep the old layer: create a FullDisk before
 * opening the database. The folder, answer and count live in one process-wide state behind a
 * mutex, shared by all FullDisk objects. File calls other than writes go straight to the real
 * layer.
 */
#include "core/sqlite_db_fake.h"

#include <sqlite3.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace talvenor::core::testing {

namespace {

struct DiskState {
  std::mutex mu;
  bool full = false;
  int refusal = SQLITE_FULL;  // what a refused write answers
  std::string folder;  // with a trailing slash
  std::int64_t refused = 0;
};

// Allocated once and never destroyed, so a database closed during static destruction can still use
// the mutex.
DiskState& state() {
  static auto* s = new DiskState();
  return *s;
}

// SQLITE_OK, or what the write under `name` answers.
int refusal(const char* name) {
  // SQLite opens temporary files without a name; they belong to no folder and are never refused.
  if (name == nullptr) return SQLITE_OK;
  DiskState& s = state();
  std::lock_guard lock(s.mu);
  // A prefix match, so journal files and subfolders are covered too. The trailing slash keeps
  // "/tmp/a/" from matching "/tmp/ab/x.db".
  if (!s.full || std::string_view(name).rfind(s.folder, 0) != 0) return SQLITE_OK;
  ++s.refused;
  return s.refusal;
}

// Our file: the real layer's file follows it in the same block.
struct ShimFile {
  // Must stay the first member: SQLite sees just a sqlite3_file pointer, and the shim functions
  // cast it back to ShimFile.
  sqlite3_file base;
  const char* name;  // valid until xClose (SQLite's promise)
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(ShimFile) % 8 == 0);  // the real file after it stays aligned

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real(); }
const sqlite3_io_methods* m(sqlite3_file* f) { return real_of(f)->pMethods; }

int shim_close(sqlite3_file* f) { return m(f)->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) { return m(f)->xRead(real_of(f), buf, n, off); }
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // A refused write never reaches the real file, so what was on disk stays as it was.
  if (const int rc = refusal(reinterpret_cast<ShimFile*>(f)->name); rc != SQLITE_OK) return rc;
  return m(f)->xWrite(real_of(f), buf, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real_of(f), size); }
int shim_sync(sqlite3_file* f, int flags) { return m(f)->xSync(real_of(f), flags); }
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real_of(f), size); }
int shim_lock(sqlite3_file* f, int level) { return m(f)->xLock(real_of(f), level); }
int shim_unlock(sqlite3_file* f, int level) { return m(f)->xUnlock(real_of(f), level); }
int shim_check_reserved(sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real_of(f), out); }
int shim_file_control(sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real_of(f), op, arg); }
int shim_sector_size(sqlite3_file* f) { return m(f)->xSectorSize(real_of(f)); }
int shim_device(sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return m(f)->xShmMap(real_of(f), region, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return m(f)->xShmLock(real_of(f), offset, n, flags); }
void shim_shm_barrier(sqlite3_file* f) { m(f)->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int del) { return m(f)->xShmUnmap(real_of(f), del); }
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) { return m(f)->xFetch(real_of(f), off, n, out); }
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return m(f)->xUnfetch(real_of(f), off, p); }

// The entries are positional and must follow SQLite's order. Version 3 announces the shared-memory
// and memory-mapping entries at the end.
const sqlite3_io_methods kShimMethods = {
    3,           shim_close,      shim_read,          shim_write,         shim_truncate,
    shim_sync,   shim_file_size,  shim_lock,          shim_unlock,        shim_check_reserved,
    shim_file_control, shim_sector_size, shim_device, shim_shm_map,       shim_shm_lock,
    shim_shm_barrier,  shim_shm_unmap,   shim_fetch,  shim_unfetch,
};

sqlite3_vfs* g_real = nullptr;

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->name = name;
  // The real layer receives its own vfs pointer and its own part of the block, so it works as if
  // it were not wrapped.
  const int rc = g_real->xOpen(g_real, name, shim->real(), flags, out_flags);
  // Without the real file's methods SQLite calls nothing on ours either.
  shim->base.pMethods = shim->real()->pMethods ? &kShimMethods : nullptr;
  return rc;
}
int shim_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int shim_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}

void install_once() {
  // A static initialiser runs once even with several threads. If it throws, it counts as not done
  // and the next FullDisk tries again.
  static const bool installed = [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr || g_real->iVersion < 1) throw std::runtime_error("no SQLite file layer to wrap");
    // Starting from a copy keeps the real layer's remaining functions, such as time and
    // randomness. It is static because SQLite keeps the pointer after registration.
    static sqlite3_vfs shim = *g_real;
    shim.zName = "talvenor-full-disk";
    shim.pNext = nullptr;
    // SQLite allocates this many bytes per open file: with 8-byte pointers, 16 for ShimFile and
    // then the size the real layer asks for.
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    shim.xOpen = shim_open;
    shim.xDelete = shim_delete;
    shim.xAccess = shim_access;
    shim.xFullPathname = shim_full_pathname;
    if (sqlite3_vfs_register(&shim, /*makeDflt=*/1) != SQLITE_OK)
      throw std::runtime_error("cannot register a SQLite file layer");
    return true;
  }();
  (void)installed;
}

}  // namespace

FullDisk::FullDisk() { install_once(); }

// Only the refusing ends here; the wrapper stays registered. As the state is shared, this also
// ends a refusal started through another FullDisk.
FullDisk::~FullDisk() { free(); }

void FullDisk::fill(const std::filesystem::path& folder) { refuse(folder, SQLITE_FULL); }

// Opening and reading still work; a write reports an I/O error, not SQLITE_READONLY.
void FullDisk::make_read_only(const std::filesystem::path& folder) { refuse(folder, SQLITE_IOERR_WRITE); }

// The fields change together under the lock, so a write on another thread sees either the old
// setting or the new one. A second call replaces the folder and restarts the count.
void FullDisk::refuse(const std::filesystem::path& folder, int refusal) {
  DiskState& s = state();
  std::lock_guard lock(s.mu);
  s.refusal = refusal;
  // SQLite names its files by their full path, links resolved.
  std::error_code ec;
  // weakly_canonical also accepts a folder that does not exist yet; if it fails, the path is used
  // as given.
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  s.folder = (ec ? folder : real).string();
  if (s.folder.empty() || s.folder.back() != '/') s.folder.push_back('/');
  s.full = true;
  s.refused = 0;
}

void FullDisk::free() {
  DiskState& s = state();
  std::lock_guard lock(s.mu);
  // The count is kept, so refused_writes() can still be read after the disk is freed.
  s.full = false;
}

std::int64_t FullDisk::refused_writes() const {
  DiskState& s = state();
  std::lock_guard lock(s.mu);
  return s.refused;
}

}  // namespace talvenor::core::testing
