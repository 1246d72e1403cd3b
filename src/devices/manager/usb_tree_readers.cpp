// The smart-card reader map: reader device instance id to reader name.
#include <exception>

#include "core/logging.h"
#include "devices/manager/usb_tree.h"
#include "platform/smartcard.h"

namespace talvenor::devices::usb {

namespace {

// ASCII decoding: a byte above 0x7F becomes U+FFFD.
std::string ascii_text(std::string_view bytes, bool to_upper) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(to_upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> _get_scard_reader_map(platform::smartcard::SmartCardApi& scard) {
  namespace sc = platform::smartcard;
  std::map<std::string, std::string> result;
  sc::Context ctx = 0;
  // SCARD_SCOPE_USER.
  if (scard.establish_context(0, ctx) != sc::SCARD_S_SUCCESS) return result;
  try {
    std::vector<std::string> readers;
    const sc::Status s = scard.list_readers(ctx, readers);
    if (s != sc::SCARD_S_SUCCESS || readers.empty() || readers.front().empty()) {
      scard.release_context(ctx);
      return result;
    }
    for (const auto& reader : readers) {
      if (reader.empty()) continue;
      const auto id = scard.reader_instance_id(ctx, reader);
      if (!id || id->empty()) continue;  // no id: the reader is left out
      // The id as read: up to its first NUL.
      const std::string_view raw(id->data(), std::min(id->size(), id->find('\0')));
      result[ascii_text(raw, true)] = ascii_text(reader, false);
    }
    scard.release_context(ctx);
  } catch (const std::exception& e) {
    scard.release_context(ctx);
    core::logging::get_logger(TREE_LOGGER).debug("Failed to enumerate SCard readers: %s", e.what());
  }
  return result;
}

}  // namespace talvenor::devices::usb
