// Test helpers over the provider log: what a test's ProgramData folder holds.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::provider {

// The text of talvenor_cp3.log under `program_data`/TalvenorDurer; "" when
// there is none.
std::string ReadCpLog(const std::filesystem::path& program_data);
// How many times `needle` starts in `text` (overlaps count).
int CountIn(std::string_view text, std::string_view needle);

}  // namespace talvenor::provider
