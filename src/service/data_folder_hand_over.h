// The data folder ($PROGRAMDATA/TalvenorDurer) changing hands when install
// gives the unit another account, in three steps: a check that changes
// nothing, each host's run lock, and the hand-over itself.
//
// Handed to an account, what root or the replaced unit's account owns goes
// over in place, through descriptors opened without following a link (a
// file with a second name elsewhere keeps its owner and is named).
//
// Handed to root, the folder is walked whenever any entry under it is not
// root's, and root takes nothing the former account could still reach or
// that it did not make itself: the folder is copied, entry by entry, into a
// new folder of root's beside it, which then takes the folder's name in one
// exchange, and the former account's tree is removed. A descriptor opened
// before (on the hive, the store, a lock file) reaches only the old copy. A
// link, a FIFO, a socket, a device, a file with a second name, a folder
// nested too deep, or an entry of an account that is neither root nor the
// former one is refused, naming the entry, and the folder stays as it was.
// The local HTTPS service's pair (`qcm/`) is set aside, since root's start
// would trust its certificate machine-wide and serve with its key: root's
// next start makes a fresh pair. The machine's keys (`dpapi/`, `auth/`) are
// taken: they seal the store and sign the enrollment the console knows, so
// setting them aside would end the enrollment, and they reach nothing of
// root's beyond the folder the account no longer enters.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace talvenor::service {

// The local HTTPS service's folder, and what a hand-over to root names it when it sets it aside.
inline constexpr const char* QCM_FOLDER_NAME = "qcm";
std::string set_aside_qcm_name(uid_t former);

// What the check found, before anything changed.
struct DataFolderPlan {
  std::filesystem::path folder;
  platform::UniqueFd fd;       // the folder, open without following a link; empty while it does not exist
  uid_t uid = 0;               // the account it goes to
  gid_t gid = 0;
  std::optional<uid_t> previous;  // the replaced unit's account
  bool changes_hands = false;  // the folder or an entry under it is not `uid`'s yet
};

// The data folder's checks, changing nothing: a folder of neither root, `uid` nor `previous`, a
// link, one others may write, and, for a hand-over to root, an entry root does not take. Throws
// std::runtime_error naming the folder (and the entry) and what is wrong.
DataFolderPlan check_data_folder(const std::filesystem::path& folder, uid_t uid, gid_t gid,
                                 std::optional<uid_t> previous);

// Each host's run lock (`<program>.lock`) in the planned folder, held while it changes hands.
class RunLocks {
 public:
  // Takes the locks not held yet. A lock that a process of `stopping_unit` holds (the unit the
  // install stops next; empty for none) is left for a later call; any other holder is refused,
  // with the holder's pid and account as the kernel gives them. Throws std::runtime_error.
  void take(const DataFolderPlan& plan, const std::string& stopping_unit);

 private:
  std::vector<std::string> names_;  // of the locks held, beside their descriptors
  std::vector<platform::UniqueFd> held_;
};

// The hand-over the plan found needed (a folder it found missing is made for `uid`). Returns the
// lines to print: on standard error what was left as it was; on standard output what was set
// aside. Throws std::runtime_error, and for a hand-over to root leaves the folder as it was.
struct HandOverReport {
  std::vector<std::string> left;
  std::vector<std::string> notes;
};
HandOverReport hand_over_data_folder(DataFolderPlan& plan);

}  // namespace talvenor::service
