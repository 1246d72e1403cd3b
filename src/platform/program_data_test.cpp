#include "platform/program_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <utility>
#include <filesystem>
#include <system_error>

#include <optional>
#include <string>

#include "platform/folder_acl.h"
#include "platform/folder_check.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

// Sets or unsets PROGRAMDATA for one test and restores it afterwards.
class ScopedProgramData {
 public:
  explicit ScopedProgramData(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PROGRAMDATA")) saved_ = old;
    if (value) ::setenv("PROGRAMDATA", value->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }
  ~ScopedProgramData() {
    if (saved_) ::setenv("PROGRAMDATA", saved_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ProgramData, RulesForUnsetEmptyAndSetValues) {
  using R = ProgramDataRule;
  struct Case {
    R rule;
    std::optional<std::string> env;
    std::string root;
  };
  const Case cases[] = {
      {R::UnsetToDefault, std::nullopt, "/var/lib"},
      {R::UnsetToDefault, "", ""},  // set but empty is used as it stands
      {R::UnsetToDefault, "/srv/data", "/srv/data"},
      {R::UnsetOrEmptyToDefault, std::nullopt, "/var/lib"},
      {R::UnsetOrEmptyToDefault, "", "/var/lib"},
      {R::UnsetOrEmptyToDefault, "/srv/data", "/srv/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.rule)) + " env=" + (c.env ? "'" + *c.env + "'" : "unset"));
    EXPECT_EQ(resolve_program_data_root(c.rule, c.env), std::filesystem::path(c.root));
  }
}

TEST(ProgramData, JoinAddsTheSystemFolderName) {
  EXPECT_EQ(join_program_data("/var/lib"), std::filesystem::path("/var/lib/TalvenorDurer"));
  EXPECT_EQ(join_program_data("/srv/data/"), std::filesystem::path("/srv/data/TalvenorDurer"));
  EXPECT_EQ(join_program_data(""), std::filesystem::path("TalvenorDurer"));
}

TEST(ProgramData, ReadsTheEnvironment) {
  {
    ScopedProgramData env(std::nullopt);
    EXPECT_EQ(program_data_dir(), std::filesystem::path("/var/lib/TalvenorDurer"));
    EXPECT_EQ(program_data_dir(ProgramDataRule::UnsetOrEmptyToDefault),
              std::filesystem::path("/var/lib/TalvenorDurer"));
  }
  {
    ScopedProgramData env(std::string(""));
    EXPECT_EQ(program_data_dir(), std::filesystem::path("TalvenorDurer"));
    EXPECT_EQ(program_data_dir(ProgramDataRule::UnsetOrEmptyToDefault),
              std::filesystem::path("/var/lib/TalvenorDurer"));
  }
  {
    ScopedProgramData env(std::string("/tmp/pd"));
    for (auto rule : {ProgramDataRule::UnsetToDefault, ProgramDataRule::UnsetOrEmptyToDefault}) {
      EXPECT_EQ(program_data_dir(rule), std::filesystem::path("/tmp/pd/TalvenorDurer"));
    }
  }
}

TEST(ProgramData, EitherCaseRuleTriesBothSpellingsThenTheDefault) {
  struct Case {
    std::optional<std::string> upper;
    std::optional<std::string> mixed;
    std::string root;
  };
  const Case cases[] = {
      {"/srv/a", "/srv/b", "/srv/a"},
      {"", "/srv/b", "/srv/b"},
      {std::nullopt, "/srv/b", "/srv/b"},
      {"", "", "/var/lib"},
      {std::nullopt, std::nullopt, "/var/lib"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_either_case_root(c.upper, c.mixed), std::filesystem::path(c.root));
  }
  ScopedProgramData env(std::string(""));
  const char* saved = std::getenv("ProgramData");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("ProgramData", "/tmp/mixed", 1);
  EXPECT_EQ(program_data_dir(ProgramDataRule::EitherCaseToDefault),
            std::filesystem::path("/tmp/mixed/TalvenorDurer"));
  ::unsetenv("ProgramData");
  EXPECT_EQ(program_data_dir(ProgramDataRule::EitherCaseToDefault),
            std::filesystem::path("/var/lib/TalvenorDurer"));
  if (old) ::setenv("ProgramData", old->c_str(), 1);
}

TEST(ProgramData, ExecutableIsThisTestProgram) {
  const auto exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_tests");
  EXPECT_EQ(executable_dir(), exe.parent_path());
}

TEST(ProgramData, System32ProgramsLiveUnderTheRootsWindowsFolder) {
  EXPECT_EQ(join_system32("/var/lib", "Legacy.exe"), std::filesystem::path("/var/lib/Windows/System32/Legacy.exe"));
  struct Case {
    std::optional<std::string> env;
    std::string path;
  };
  const Case cases[] = {
      {std::nullopt, "/var/lib/Windows/System32/Legacy.exe"},
      {std::string(""), "/var/lib/Windows/System32/Legacy.exe"},  // never relative to the working folder
      {std::string("/tmp/pd"), "/tmp/pd/Windows/System32/Legacy.exe"},
  };
  for (const auto& c : cases) {
    ScopedProgramData env(c.env);
    EXPECT_EQ(system32_program_path("Legacy.exe"), std::filesystem::path(c.path)) << (c.env ? *c.env : "unset");
  }
}

}  // namespace
}  // namespace talvenor::platform

namespace talvenor::platform {
namespace {

TEST(ProgramData, ProviderLogRuleIgnoresUnsetEmptyAndOverlongValues) {
  const std::string long259(259, 'a');
  const std::string long260(260, 'a');
  struct Case {
    std::optional<std::string> env;
    std::string root;
  };
  const Case cases[] = {
      {std::nullopt, "/var/lib"}, {"", "/var/lib"},  {"/srv/data", "/srv/data"},
      {long259, long259},         {long260, "/var/lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? std::to_string(c.env->size()) + " chars" : "unset");
    EXPECT_EQ(provider_log_root(c.env ? c.env->c_str() : nullptr), c.root);
    EXPECT_EQ(resolve_program_data_root(ProgramDataRule::ProviderLog, c.env), std::filesystem::path(c.root));
  }
}

TEST(ProgramData, TheDataFolderIsMadeAndNarrowedToItsOwnerAndNeverThroughALink) {
  talvenor::testing::TempDir dir;
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(0);
  const std::filesystem::path fresh = dir.path() / "root" / "TalvenorDurer";
  make_private_data_folder(fresh);
  EXPECT_EQ(mode_of(fresh), 0700u);
  make_private_data_folder(fresh);  // again: nothing changes
  EXPECT_EQ(mode_of(fresh), 0700u);
  const std::filesystem::path wide = dir.path() / "wide";
  std::filesystem::create_directory(wide);
  ::chmod(wide.c_str(), 0755);
  make_private_data_folder(wide);
  EXPECT_EQ(mode_of(wide), 0700u);
  const std::filesystem::path outside = dir.path() / "outside";
  std::filesystem::create_directory(outside);
  ::chmod(outside.c_str(), 0755);
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_directory_symlink(outside, link);
  EXPECT_THROW(make_private_data_folder(link), std::system_error);
  EXPECT_EQ(mode_of(outside), 0755u);
  const std::filesystem::path file = dir.path() / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_THROW(make_private_data_folder(file), std::system_error);
  ::umask(old_mask);
}

// What another account could have left as the data folder, for the first
// host (make_private_data_folder) and the second (restrict_to_admins): each
// is refused as it stands, nothing changed through it; only a folder of our
// own is taken, and narrowed to 0700.
TEST(ProgramData, APlantedOrSharedDataFolderIsRefusedAndOnlyOurOwnIsTaken) {
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* name;
    bool needs_root;
    // Makes `folder` under `dir`; what to check afterwards is left as it was.
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& dir)> plant;
    const char* refusal;  // part of the error's text; null: accepted
    mode_t mode_after;    // of `folder` (of the link's target for a link)
  };
  const Case cases[] = {
      {"link to a folder of another's", false,
       [](const auto& folder, const auto& dir) {
         std::filesystem::create_directory(dir / "theirs");
         ::chmod((dir / "theirs").c_str(), 0755);
         std::filesystem::create_directory_symlink(dir / "theirs", folder);
       },
       "refusing symlinked folder", 0755},
      {"another account's folder", true,
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
         ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
       },
       "owned by uid 12345, not by this process's uid 0", 0755},
      {"writable by its group", false,
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0770);
       },
       "writable by group or others (mode 0770)", 0770},
      {"writable by others", false,
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 01777);
       },
       "writable by group or others (mode 1777)", 01777},
      {"our own, readable by others", false,
       [](const auto& folder, const auto&) {
         std::filesystem::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       },
       nullptr, 0700},
  };
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> hosts[] = {
      {"first host", [](const auto& folder) { make_private_data_folder(folder); }},
      {"second host", [](const auto& folder) { system_folder_acl()->restrict_to_admins(folder); }},
  };
  for (const auto& c : cases) {
    for (const auto& [host, take] : hosts) {
      SCOPED_TRACE(std::string(c.name) + ", " + host);
      if (c.needs_root && ::geteuid() != 0) {
        std::cout << "skipped: " << c.name << " needs root to hand a folder to another account\n";
        continue;
      }
      talvenor::testing::TempDir dir{"data-folder"};
      const std::filesystem::path folder = dir.path() / "TalvenorDurer";
      c.plant(folder, dir.path());
      const std::filesystem::path seen = std::filesystem::is_symlink(folder) ? dir.path() / "theirs" : folder;
      if (c.refusal == nullptr) {
        EXPECT_NO_THROW(take(folder));
      } else {
        try {
          take(folder);
          ADD_FAILURE() << "taken";
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), EPERM) << e.what();
          EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
          EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
        }
      }
      EXPECT_EQ(mode_of(seen), c.mode_after);
      struct stat st{};
      ASSERT_EQ(::stat(seen.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.needs_root ? 12345u : ::geteuid()) << "the owner stays";
    }
  }
}

// The account a unit runs under owns the folder systemd made for it: that
// account's run takes it, and root's run refuses it, naming the account and
// saying to run as it.
TEST(ProgramData, AFolderOfTheUnitsAccountIsTakenByThatAccountAndRefusedToRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another account";
  talvenor::testing::TempDir dir{"data-folder"};
  ::chmod(dir.path().c_str(), 0755);
  const std::filesystem::path folder = dir.path() / "TalvenorDurer";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  constexpr uid_t kAccount = 65534;
  ASSERT_EQ(::chown(folder.c_str(), kAccount, kAccount), 0);
  try {
    make_private_data_folder(folder);
    ADD_FAILURE() << "root took the account's folder";
  } catch (const std::system_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("owned by " + account_text(kAccount)), std::string::npos) << what;
    EXPECT_NE(what.find("run this as that account"), std::string::npos) << what;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kAccount) != 0 || ::setuid(kAccount) != 0) ::_exit(3);
    if (::access(dir.path().c_str(), X_OK) != 0) ::_exit(2);
    try {
      make_private_data_folder(folder);
      system_folder_acl()->restrict_to_admins(folder);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the temporary folder's parents are closed to uid 65534";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the account's own run refused its folder";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace talvenor::platform
