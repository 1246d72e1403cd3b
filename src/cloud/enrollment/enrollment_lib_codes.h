#pragma once

// Approval codes: eight characters of an alphabet without look-alikes, shown
// as "ABCD-EFGH". Every operation normalises first (drops all but ASCII
// letters and digits, upper-cases), so a code is accepted as typed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::cloud::enrollment_lib::codes {

inline constexpr std::string_view APPROVAL_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t APPROVAL_CODE_LENGTH = 8;
// Lifetime of an issued code; for the issuing side, read by nothing here.
inline constexpr std::int64_t APPROVAL_CODE_TTL_SEC = 86400;

std::string generate_approval_code();
std::string format_approval_code(std::string_view code);
std::string normalize_approval_code(std::optional<std::string_view> code);
// Lower-case hex SHA-256 of the normal form (no salt: the console's choice).
std::string hash_approval_code(std::string_view code);
bool is_valid_shape(std::string_view code);

}  // namespace talvenor::cloud::enrollment_lib::codes
