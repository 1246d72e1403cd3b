#include "ui/qr_symbol.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace talvenor::ui {

QrModules qr_modules(std::string_view link, int quiet) {
  if (link.find('\0') != std::string_view::npos) throw std::invalid_argument("the link holds a NUL character");
  const std::string text(link);
  errno = 0;
  const std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                        QRcode_free);
  if (!code) {
    const int err = errno;
    throw std::runtime_error("the QR code could not be made: " + std::string(err ? std::strerror(err) : "unknown error"));
  }
  QrModules m;
  m.version = code->version;
  const int width = code->width;
  m.size = width + 2 * quiet;
  m.dark.assign(static_cast<std::size_t>(m.size) * static_cast<std::size_t>(m.size), false);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      m.dark[static_cast<std::size_t>(y + quiet) * static_cast<std::size_t>(m.size) + static_cast<std::size_t>(x + quiet)] =
          (code->data[y * width + x] & 1) != 0;
  return m;
}

}  // namespace talvenor::ui
