#include "bridge/legacy_name_service.h"

#include <cerrno>
#include <system_error>

#include "core/logging.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"

namespace talvenor::bridge {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_service");
  return logger;
}

// Logs a failure; nothing may escape the caller, and a logger that fails
// itself leaves nowhere to report to.
void log_error(const char* message) noexcept {
  try {
    logger().error(message);
  } catch (...) {
  }
}

// Writes the trace of the error being handled to standard error.
void print_current_trace() noexcept {
  try {
    core::logging::Record record;
    core::logging::describe_current_exception(record);
    platform::print_stderr(record.exc_text);
  } catch (...) {
    // Nothing is left to report a failed report to.
  }
}

void kill_legacy_processes(platform::Processes& processes) {
  for (int pid : processes.pids()) {
    std::optional<platform::ProcessInfo> info = processes.inspect(pid);
    // A short fallback name is not the executable's whole name; comparing it
    // could end an unrelated process.
    if (!info || info->kernel_thread || info->name_is_fallback()) continue;
    if (info->name != LEGACY_NAME_SERVICE_PROCESS) continue;
    std::optional<platform::ProcessInfo> again = processes.inspect(pid);
    if (!again) continue;  // ended meanwhile
    logger().info("Killing %s", again->name);
    // Gone or renamed means it ended (its pid may now be another process's):
    // nothing left to kill.
    processes.kill(pid, LEGACY_NAME_SERVICE_PROCESS, platform::FallbackNames::Refuse, info->start_ticks);
  }
}

void remove_program(const std::filesystem::path& program_file) {
  std::error_code ec;
  std::filesystem::remove(program_file, ec);  // false without error when it is not there
  if (ec) throw std::filesystem::filesystem_error("cannot remove program file", program_file, ec);
}

}  // namespace

std::filesystem::path legacy_name_service_program() {
  return platform::system32_program_path(LEGACY_NAME_SERVICE_PROCESS);
}

void disable_TalvenorComputerNameServiceExe() noexcept {
  std::shared_ptr<platform::Processes> processes;
  std::filesystem::path program;
  try {
    processes = platform::system_processes();
    program = legacy_name_service_program();
  } catch (...) {
    log_error("Error removing TalvenorComputerNameService.exe from System32");
    print_current_trace();
    return;
  }
  disable_TalvenorComputerNameServiceExe(*processes, program);
}

void disable_TalvenorComputerNameServiceExe(platform::Processes& processes,
                                            const std::filesystem::path& program_file) noexcept {
  try {
    kill_legacy_processes(processes);
  } catch (...) {
    log_error("Error killing TalvenorComputerNameService.exe");
    print_current_trace();
  }
  try {
    remove_program(program_file);
  } catch (...) {
    log_error("Error removing TalvenorComputerNameService.exe from System32");
    print_current_trace();
  }
}

}  // namespace talvenor::bridge
