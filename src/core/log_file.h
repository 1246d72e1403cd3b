// Opening a log for appending, the one way every log of the agent is opened.
//
// A log lives in a folder another account may have been able to write at some
// point (the current folder of `update`, an old data folder), so the open
// never follows a symbolic link and never takes a FIFO or a device: a FIFO
// without a reader would block the open, one with a reader would take the
// lines. The file is created 0600: lines carry device, user and console detail.
#pragma once

#include <filesystem>

namespace talvenor::core {

// The descriptor (blocking, close-on-exec, appending), or -1 with errno set:
// ELOOP for a symbolic link, ENXIO for anything but a regular file (what the
// open gives a FIFO without a reader), else the open's own error.
int open_log_for_append(const std::filesystem::path& path) noexcept;

}  // namespace talvenor::core
