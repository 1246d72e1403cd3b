// Lines and error texts shared by the update checker's source files.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::update::checker_text {

// One line on standard output.
void say(std::string_view line);
// "[Errno N] <reason>: '<path>'", as Python writes an OSError.
std::string os_error(int err, const std::filesystem::path& path);
std::string fs_error(const std::filesystem::filesystem_error& e);
// The text of any error inside a message.
std::string error_text(const std::exception& e);
// The whole file; std::filesystem::filesystem_error when it cannot be read.
std::string read_whole(const std::filesystem::path& path);

}  // namespace talvenor::update::checker_text
