/*
 * Tells failures caused by exhausted machine resources from all others, and computes the pause
 * between tries. One list of errno values serves both tests: a number is compared with it
 * directly, while a stored exception is rethrown to find its type, then judged by its code or its
 * text.
 */
#include "core/machine_fault.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>

#include "core/atomic_file.h"

namespace talvenor::core {

namespace {

constexpr int kMachineFaults[] = {EMFILE, ENFILE, ENOMEM, EAGAIN, ENOSPC};

bool names_a_machine_fault(std::string_view text) {
  for (const int n : kMachineFaults) {
    char buf[128];
    const char* words = ::strerror_r(n, buf, sizeof buf);  // GNU: may return a static text
    // An empty wording must be skipped, since find would match it in every text.
    if (words != nullptr && *words != '\0' && text.find(words) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_machine_fault(int error_number) {
  for (const int n : kMachineFaults)
    if (n == error_number) return true;
  return false;
}

bool is_machine_fault(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    // The value is an errno only in these two categories; elsewhere an equal number means
    // something else, so only the text counts.
    return (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
               ? is_machine_fault(e.code().value()) || names_a_machine_fault(e.what())
               : names_a_machine_fault(e.what());
  } catch (const FileError& e) {
    return is_machine_fault(e.error_number()) || names_a_machine_fault(e.what());
  } catch (const std::exception& e) {
    return names_a_machine_fault(e.what());
  } catch (...) {
    return false;
  }
}

bool short_of_descriptors() {
  // What failed a moment ago has closed its own descriptors since: a process
  // within a few of its limit counts as short too.
  constexpr long kSpare = 16;
  DIR* fds = ::opendir("/proc/self/fd");
  // Failing to open the listing for lack of descriptors or memory is itself the answer.
  if (fds == nullptr) return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
  long open = -3;  // ".", ".." and the listing's own
  while (::readdir(fds) != nullptr) ++open;
  ::closedir(fds);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // With a limit of 1024, 1009 open leaves 15 and counts as short; 1008 leaves 16 and does not.
  return static_cast<long>(limit.rlim_cur) - open < kSpare;
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::chrono::seconds doubling_pause(int failures, std::chrono::seconds base, std::chrono::seconds cap) {
  std::chrono::seconds pause = base;
  // Stopping at the cap keeps a large failure count from overflowing: base 1, cap 10 and 50
  // failures give 1, 2, 4, 8, 16, then return 10.
  for (int i = 0; i < failures && pause < cap; ++i) pause *= 2;
  return pause < cap ? pause : cap;
}

}  // namespace talvenor::core
