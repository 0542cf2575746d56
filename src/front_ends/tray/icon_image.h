#pragma once
// The tray icon's picture: a green (connected) or grey disc with a white block "L".
#include "front_ends/gui/toolkit.h"

namespace lmc {

inline constexpr int ICON_SIZE = 64;

// 64 × 64 RGBA on a transparent canvas: a disc inscribed in the square from (4, 4) to (60, 60)
// in (76, 175, 80) when connected and (158, 158, 158) otherwise, and on it an opaque white "L"
// of 6-pixel strokes within x 20 to 44 and y 16 to 48.
gui::RgbaImage create_icon_image(bool connected = false);

}  // namespace lmc
