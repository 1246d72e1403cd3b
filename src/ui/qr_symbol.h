// The QR symbol of an enrollment link as a module grid: libqrencode at level
// M, the smallest version that holds the link, mixed modes with 8-bit for the
// rest, case kept; a light quiet zone of the given width around it.
#pragma once

#include <string_view>
#include <vector>

namespace talvenor::ui {

struct QrModules {
  int version = 0;
  int size = 0;            // modules per side, quiet zone included
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const {
    return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)];
  }
};

// Throws std::runtime_error when the encoder fails (a link too long for any
// symbol) and std::invalid_argument for a link holding a NUL.
QrModules qr_modules(std::string_view link, int quiet);

}  // namespace talvenor::ui
