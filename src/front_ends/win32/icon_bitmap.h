#pragma once
// The tray's RGBA images as icons the shell can show.
#include "front_ends/gui/toolkit.h"
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

// `image` resampled to width × height, each new pixel the average of the area of the old
// image it covers; colours weighted by their alpha, so transparent pixels add no colour.
RgbaImage scaled_by_area(const RgbaImage& image, int width, int height);

// An icon of width × height with the image's alpha (a 32-bit colour bitmap and a mask that
// marks the fully transparent pixels), the image scaled to that size first; null when the
// image is empty or the icon cannot be made. The caller destroys it.
HICON make_icon(const RgbaImage& image, int width, int height);

}  // namespace lmc::gui::win32
