// Packed GUIDs and the HKLM view of the cleanup.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "local/legacy_cp.h"

namespace talvenor::local::legacy_cp {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// The characters of a text (a lead byte and its continuation bytes each).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

// The 32 characters of a GUID in packed order: the first three groups
// reversed, then each byte of the rest with its two digits swapped. The order
// undoes itself. Kept as characters, so a text with stray continuation bytes
// is never split differently on the way back.
std::vector<std::string> packed_characters(std::string_view guid) {
  std::string_view core_text = core::pytext::strip(guid, "{}");
  std::string cleaned;
  cleaned.reserve(core_text.size());
  for (char c : core_text)
    if (c != '-') cleaned += c;
  cleaned = core::pytext::upper(cleaned);
  // The length counts characters; only the length is checked.
  const auto chars = characters(cleaned);
  if (chars.size() != 32) throw NotAGuid("not a GUID: " + core::pytext::repr_str(guid));
  static constexpr int kOrder[32] = {7,  6,  5,  4,  3,  2,  1,  0,  11, 10, 9,  8,  15, 14, 13, 12,
                                     17, 16, 19, 18, 21, 20, 23, 22, 25, 24, 27, 26, 29, 28, 31, 30};
  std::vector<std::string> out;
  out.reserve(32);
  for (const int i : kOrder) out.emplace_back(chars[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace

std::string pack_guid(std::string_view guid) {
  std::string out;
  for (const auto& c : packed_characters(guid)) out += c;
  return out;
}

std::string unpack_guid(std::string_view packed) {
  const auto d = packed_characters("{" + std::string(packed) + "}");
  auto span = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += d[i];
    return out;
  };
  return "{" + span(0, 8) + "-" + span(8, 12) + "-" + span(12, 16) + "-" + span(16, 20) + "-" + span(20, 32) + "}";
}

bool truthy(const std::optional<RegData>& data) {
  if (!data) return false;
  if (const auto* text = std::get_if<std::string>(&*data)) return !text->empty();
  if (const auto* number = std::get_if<std::uint64_t>(&*data)) return *number != 0;
  return !std::get<RegBytes>(*data).bytes.empty();
}

Registry::Registry() : hklm_(default_hklm()) {}

Registry::Registry(std::shared_ptr<Hklm> hklm) : hklm_(std::move(hklm)) {}

bool Registry::exists(std::string_view path) const {
  try {
    hklm_->open_key(path);
    return true;
  } catch (const HklmError&) {
    return false;
  }
}

std::optional<RegData> Registry::value(std::string_view path, std::string_view name) const {
  std::optional<platform::RegistryValue> v;
  try {
    v = hklm_->read_value(path, name);
  } catch (const HklmError&) {
    return std::nullopt;
  }
  if (!v) return std::nullopt;
  try {
    switch (v->type) {
      case platform::REG_SZ:
      case platform::REG_EXPAND_SZ:
        return RegData{v->as_string()};
      case platform::REG_DWORD:
      case platform::REG_DWORD_BIG_ENDIAN:
        return RegData{static_cast<std::uint64_t>(v->as_dword())};
      case platform::REG_QWORD:
        return RegData{v->as_qword()};
      default:
        break;
    }
  } catch (const platform::RegistryTypeError&) {
    // A number of the wrong size reads as its raw bytes, as unreadable data.
  }
  return RegData{RegBytes{v->data}};
}

std::vector<std::string> Registry::subkeys(std::string_view path) const {
  try {
    return hklm_->subkey_names(path);
  } catch (const HklmError&) {
    return {};
  }
}

std::vector<std::string> Registry::value_names(std::string_view path) const {
  try {
    return hklm_->value_names(path);
  } catch (const HklmError&) {
    return {};
  }
}

bool Registry::delete_tree(std::string_view path) const {
  // Depth first with an explicit stack: each key's children are listed in
  // full before the first of them goes, and no hive can overflow the stack.
  struct Frame {
    std::string path;
    std::vector<std::string> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::string(path), subkeys(path)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size() && stack.size() < MAX_KEY_DEPTH) {
      std::string child = top.path + "\\" + top.children[top.next++];
      auto grandchildren = subkeys(child);
      stack.push_back(Frame{std::move(child), std::move(grandchildren)});
      continue;
    }
    const std::string done = std::move(top.path);
    stack.pop_back();
    try {
      hklm_->delete_key(done);
    } catch (const HklmError& e) {
      if (!e.not_found()) logger().warning("legacy_cp: could not delete HKLM\\%s: %s", done, e.what());
    }
  }
  return !exists(path);
}

}  // namespace talvenor::local::legacy_cp
