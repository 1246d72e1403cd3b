// Any bytes through normalise_code, code_matches, org_name_field and
// read_org_name: the field is at most 48 bytes of valid UTF-8, a prefix of the
// stripped name ending on a character boundary, and reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/errors.h"
#include "core/pytext.h"
#include "platform/utf8.h"

using namespace talvenor::badgelink;
namespace utf8 = talvenor::platform::utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string normal = claim::normalise_code(text);
  if (normal.size() > text.size()) std::abort();
  // Removing whole characters from valid text leaves nothing more to remove.
  // Invalid bytes are kept as they are, and dropping a hyphen between them
  // may join them into a space, so the rule holds for valid text only.
  if (utf8::is_valid(text) && (claim::normalise_code(normal) != normal || !utf8::is_valid(normal))) std::abort();
  const bool six_digits =
      normal.size() == 6 && normal.find_first_not_of("0123456789") == std::string::npos;
  if (claim::code_matches(text, normal) != (six_digits && utf8::is_valid(text))) std::abort();
  if (claim::code_matches(text, normal + "0")) std::abort();

  const claim::Bytes field = claim::org_name_field(text);
  const std::string field_text(field.begin(), field.end());
  if (field.size() > claim::MAX_ORG_NAME || !utf8::is_valid(field_text)) std::abort();
  const std::string cleaned = talvenor::core::pytext::replace_invalid_utf8(text);
  const std::string_view stripped = talvenor::core::pytext::strip(cleaned);
  if (stripped.substr(0, field.size()) != field_text) std::abort();
  if (field.size() < stripped.size() && field.size() < claim::MAX_ORG_NAME - 3) std::abort();
  if (field.empty() ? claim::read_org_name(field).has_value() : claim::read_org_name(field) != field_text) {
    std::abort();
  }

  try {
    const auto name = claim::read_org_name(claim::ByteView(data, size));
    if (size == 0 ? name.has_value() : (!name || !utf8::is_valid(*name))) std::abort();
  } catch (const WireFormatError& e) {
    if (size <= claim::MAX_ORG_NAME || std::string_view(e.what()) != "organisation name too long") std::abort();
  }
  return 0;
}
