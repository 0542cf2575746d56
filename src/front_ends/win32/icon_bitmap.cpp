/*
 * Turns RGBA images into icon handles: make_icon scales the image through scaled_by_area when its
 * size differs, then packs the pixels into a 32-bit colour bitmap and a one-bit mask, from which
 * the system builds the icon. Scaling works out the overlaps of old and new pixels separately for
 * columns and rows, and multiplies the two for each pixel. An image whose byte count does not
 * match its dimensions is refused before any pixel is read.
 */
#include "front_ends/win32/icon_bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace lmc::gui::win32 {

namespace {

struct Share {
  int source;
  double weight;  // how much of the source pixel lies under the new one, 0 to 1
};

// For each of `to` new pixels along one axis, the old pixels under it with their shares.
std::vector<std::vector<Share>> shares(int from, int to) {
  // Scaling 3 pixels to 2 gives a step of 1.5: new pixel 0 takes source 0 with weight 1 and source
  // 1 with 0.5, and new pixel 1 takes source 1 with 0.5 and source 2 with 1.
  std::vector<std::vector<Share>> out(static_cast<std::size_t>(to));
  const double step = static_cast<double>(from) / to;
  for (int i = 0; i < to; ++i) {
    const double begin = i * step, end = (i + 1) * step;
    for (int s = static_cast<int>(std::floor(begin)); s < from && s < end; ++s) {
      const double weight = std::min<double>(end, s + 1) - std::max<double>(begin, s);
      // Drops the slivers that rounding in begin and end can leave at a pixel's edge.
      if (weight > 1e-9) out[static_cast<std::size_t>(i)].push_back({s, weight});
    }
  }
  return out;
}

std::uint8_t byte_of(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

bool well_formed(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
}

}  // namespace

RgbaImage scaled_by_area(const RgbaImage& image, int width, int height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  if (!well_formed(image) || width <= 0 || height <= 0) return out;
  const auto columns = shares(image.width, width);
  const auto rows = shares(image.height, height);
  // The source area under one new pixel, which is also the sum of its weights before alpha comes
  // in.
  const double area = (static_cast<double>(image.width) / width) * (static_cast<double>(image.height) / height);
  std::size_t at = 0;
  for (const auto& row : rows) {
    for (const auto& column : columns) {
      double r = 0, g = 0, b = 0, a = 0;
      for (const auto& y : row) {
        for (const auto& x : column) {
          const auto p = image.at(x.source, y.source);
          const double w = y.weight * x.weight * p[3];
          r += w * p[0];
          g += w * p[1];
          b += w * p[2];
          a += w;
        }
      }
      // Colours are divided by the summed alpha, alpha by the area. An opaque red pixel averaged
      // with a transparent one stays red 255, with alpha 127.5 rounded to 128. Where the sum is
      // zero the pixel keeps its initial zeros, which also avoids dividing by zero.
      if (a > 0) {
        out.pixels[at] = byte_of(r / a);
        out.pixels[at + 1] = byte_of(g / a);
        out.pixels[at + 2] = byte_of(b / a);
        out.pixels[at + 3] = byte_of(a / area);
      }
      at += 4;
    }
  }
  return out;
}

HICON make_icon(const RgbaImage& image, int width, int height) {
  if (!well_formed(image) || width <= 0 || height <= 0) return nullptr;
  const RgbaImage sized =
      image.width == width && image.height == height ? image : scaled_by_area(image, width, height);

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  header.bV5Height = -height;  // rows from the top, as in the image
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  // These masks make each pixel a 32-bit value with alpha in the top byte, then red, green and
  // blue; the packing loop below must shift to the same places.
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) {
    if (colour != nullptr) DeleteObject(colour);
    return nullptr;
  }
  // Icons carry their colours unmultiplied by alpha.
  auto* pixel = static_cast<std::uint32_t*>(bits);
  // One bit per pixel: a width of 16 takes 2 bytes a row, a width of 20 takes 4.
  const std::size_t mask_row = static_cast<std::size_t>((width + 15) / 16) * 2;  // rows end on a WORD
  std::vector<std::uint8_t> mask(mask_row * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = sized.at(x, y);
      *pixel++ = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
      // Where the mask is set the screen shows through, for those who draw without alpha.
      if (p[3] == 0) mask[static_cast<std::size_t>(y) * mask_row + static_cast<std::size_t>(x / 8)] |= 0x80 >> (x % 8);
    }
  }
  HBITMAP mask_bitmap = CreateBitmap(width, height, 1, 1, mask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask_bitmap;
  info.hbmColor = colour;
  HICON icon = mask_bitmap != nullptr ? CreateIconIndirect(&info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it succeeded.
  DeleteObject(colour);
  if (mask_bitmap != nullptr) DeleteObject(mask_bitmap);
  return icon;
}

}  // namespace lmc::gui::win32
