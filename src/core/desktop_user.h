// The desktop user an elevated process runs for, and starting a program as that user.
//
// The windows run as root through pkexec (or sudo) on the desktop of the account that asked
// for them. What they start on that desktop (a browser) runs as that account, with its own
// groups and an environment of its own, never as root.
//
//   if (auto user = core::invoking_user(core::inherited_environment()))
//     core::launch_detached_as(*user, {"/usr/bin/xdg-open", url},
//                              core::user_environment(*user, core::inherited_environment()));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::core {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one among them
  std::string name;
  std::filesystem::path home;
};

// The account that asked for this elevated process: PKEXEC_UID, else SUDO_UID, of `env`
// (pkexec and sudo set them, and clear what the caller had), looked up in the account
// database. None when neither is set, when it is not a plain decimal uid, when it is root's
// or names no account.
std::optional<DesktopUser> invoking_user(const std::map<std::string, std::string>& env);

// That user's own environment for a program on the display: HOME, USER and LOGNAME from the
// account, a plain PATH, DISPLAY and XAUTHORITY as `env` has them, and the user's session bus
// when `<runtime_root>/<uid>/bus` is a socket. Nothing else of `env` passes.
std::map<std::string, std::string> user_environment(const DesktopUser& user,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::filesystem::path& runtime_root = "/run/user");

// Starts `argv` (argv[0] an absolute path) as `user`, detached as launch_detached starts a
// child: a new session, standard streams on /dev/null, reparented to init. The child takes
// the user's groups, group and uid before it runs anything, in the user's home folder (the
// root folder when that is missing), with exactly `env`. Returns the child's pid; throws
// ProcessError when it cannot be started or cannot become the user.
pid_t launch_detached_as(const DesktopUser& user, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env);

}  // namespace talvenor::core
