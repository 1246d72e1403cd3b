#include "platform/program_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/folder_check.h"

namespace talvenor::platform {

namespace {

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path resolve_program_data_root(ProgramDataRule rule, const std::optional<std::string>& env) {
  switch (rule) {
    case ProgramDataRule::UnsetToDefault:
      return env ? std::filesystem::path(*env) : std::filesystem::path(DEFAULT_PROGRAM_DATA);
    case ProgramDataRule::UnsetOrEmptyToDefault:
      return env && !env->empty() ? std::filesystem::path(*env)
                                  : std::filesystem::path(DEFAULT_PROGRAM_DATA);
    case ProgramDataRule::EitherCaseToDefault:
      return resolve_either_case_root(env, std::nullopt);
    case ProgramDataRule::ProviderLog:
      return std::filesystem::path(provider_log_root(env ? env->c_str() : nullptr));
  }
  return std::filesystem::path(DEFAULT_PROGRAM_DATA);
}

std::filesystem::path resolve_either_case_root(const std::optional<std::string>& upper_case_value,
                                               const std::optional<std::string>& mixed_case_value) {
  if (upper_case_value && !upper_case_value->empty()) return std::filesystem::path(*upper_case_value);
  if (mixed_case_value && !mixed_case_value->empty()) return std::filesystem::path(*mixed_case_value);
  return std::filesystem::path(DEFAULT_PROGRAM_DATA);
}

std::string_view provider_log_root(const char* env_value) {
  if (env_value == nullptr) return DEFAULT_PROGRAM_DATA;
  const std::string_view value(env_value);
  if (value.empty() || value.size() >= PROVIDER_LOG_ROOT_MAX_CHARS) return DEFAULT_PROGRAM_DATA;
  return value;
}

std::string_view provider_log_root() {
  // The constant is a literal, so its data is null-terminated.
  return provider_log_root(std::getenv(PROGRAM_DATA_ENV.data()));
}

std::filesystem::path join_program_data(const std::filesystem::path& root) {
  return root / PROGRAM_DATA_FOLDER_NAME;
}

UniqueFd open_data_folder(const std::filesystem::path& folder) {
  const auto fail = [&](int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
  };
  struct stat st{};
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // A link or a file in its place: refused in the check's words.
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0) {
      if (auto refused = folder_refusal(folder, st, DATA_FOLDER_RULE)) fail(refused->error_number, refused->reason);
    }
    fail(err, "open " + folder.string());
  }
  if (::fstat(fd.get(), &st) != 0) fail(errno, "fstat " + folder.string());
  if (auto refused = folder_refusal(folder, st, DATA_FOLDER_RULE)) fail(refused->error_number, refused->reason);
  return fd;
}

void make_private_data_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
  }
  const UniqueFd fd = open_data_folder(folder);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)) {
    throw std::system_error(errno, std::generic_category(), "chmod " + folder.string());
  }
}

std::filesystem::path program_data_root(ProgramDataRule rule) {
  std::optional<std::string> env = env_value(PROGRAM_DATA_ENV);
  if (rule == ProgramDataRule::EitherCaseToDefault) {
    return resolve_either_case_root(env, env_value(PROGRAM_DATA_ENV_MIXED_CASE));
  }
  return resolve_program_data_root(rule, env);
}

std::filesystem::path program_data_dir(ProgramDataRule rule) {
  return join_program_data(program_data_root(rule));
}

std::filesystem::path join_system32(const std::filesystem::path& root, std::string_view file_name) {
  return root / WINDOWS_FOLDER_NAME / SYSTEM32_FOLDER_NAME / file_name;
}

std::filesystem::path system32_program_path(std::string_view file_name) {
  return join_system32(program_data_root(ProgramDataRule::UnsetOrEmptyToDefault), file_name);
}

std::filesystem::path executable_path() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

}  // namespace talvenor::platform
