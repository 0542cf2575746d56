#pragma once
// Modal message boxes, owned by the configuration window while one is shown.
#include "front_ends/gui/toolkit.h"

namespace lmc::gui::win32 {

class SystemMessageBoxes final : public MessageBoxes {
 public:
  void show(BoxKind kind, const std::string& title, const std::string& text) override;
};

}  // namespace lmc::gui::win32
