#pragma once
// What a test sees of the configuration window and does to it, the same on every toolkit:
// the texts shown with where they are, the state of each control, and clicks and typing
// through the controls themselves. Controls are named as the toolkits name them ("token_entry",
// "save_btn", ...). One implementation per toolkit, chosen by the build (Qt or Win32).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front_ends/gui/toolkit.h"

namespace lmc::test {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct ShownText {
  std::string text;
  Rect at;  // in the window's client coordinates
};

struct FontLook {
  int points = 0;
  bool bold = false;
};

class ViewProbe {
 public:
  virtual ~ViewProbe() = default;

  virtual void show() = 0;
  virtual std::string title() = 0;
  virtual Size client_size() = 0;
  // The limits of the client area as the user drags the frame; a large number when unlimited.
  virtual Size min_client_size() = 0;
  virtual Size max_client_size() = 0;

  // Every visible label, button and frame title, in no order; the fields' contents are not
  // among them. Lines are broken with "\n".
  virtual std::vector<ShownText> texts() = 0;
  virtual Rect rect(std::string_view name) = 0;
  // What the control holds (a field's real contents, a label's text).
  virtual std::string text(std::string_view name) = 0;
  // What a field shows: its contents, or as many mask characters when masked.
  virtual std::string displayed_text(std::string_view name) = 0;
  virtual bool enabled(std::string_view name) = 0;
  virtual bool checked(std::string_view name) = 0;
  virtual FontLook font(std::string_view name) = 0;

  // A click on the control as the user makes it; returns once its action has run.
  virtual void click(std::string_view name) = 0;
  // Replaces the field's contents, as typing would.
  virtual void type(std::string_view name, const std::string& text) = 0;
};

// The toolkit the window tests run on, made ready to show windows here (for Qt, its offscreen
// platform); false with the reason when windows cannot be shown.
gui::Toolkit& probed_toolkit();
bool windows_can_be_shown(std::string& why);

std::unique_ptr<ViewProbe> probe(gui::ConfigWindowView& view);

// The texts in reading order: rows top to bottom (controls whose vertical extents overlap
// share a row), each row left to right.
std::vector<std::string> reading_order(std::vector<ShownText> texts);

}  // namespace lmc::test
