#pragma once
// The seam between the front ends' logic and a desktop widget toolkit: the notification-area
// icon with its menu, the configuration window's widgets, the message boxes, and the loops
// that drive them. The tray and the window are written against these interfaces only; the
// toolkit behind them is a module loaded at start (see gui_loader.h), so the programs run and
// their console paths work on machines without it.
//
// Every call is made on the thread that runs the toolkit's loop (the main thread), except
// where a method says otherwise.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lmc::gui {

// Raised whenever the interfaces below change shape, so a module from another build is
// refused at load instead of being called wrongly.
inline constexpr int TOOLKIT_INTERFACE_VERSION = 2;

// An image of width × height pixels, four bytes (R, G, B, A) each, row by row from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  std::array<std::uint8_t, 4> at(int x, int y) const {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
};

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string text;
  bool enabled = true;
  std::function<void()> action;  // runs on the loop's thread; may be empty
};

// The icon in the notification area. Its loop runs on the thread that calls run().
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // These two may be called from any thread; the change is shown at the loop's next turn.
  virtual void set_image(const RgbaImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  // `entries` is asked for the whole menu each time the menu is about to be shown.
  virtual void set_menu(std::function<std::vector<MenuEntry>()> entries) = 0;
  virtual void set_visible(bool visible) = 0;
  // Runs the loop until stop(); `setup` (may be empty) runs once the loop is running.
  virtual void run(std::function<void()> setup) = 0;
  // Ends the loop that run() drives; called from within a menu action.
  virtual void stop() = 0;
};

enum class BoxKind { information, error };

// Modal message boxes: show() returns once the user has closed the box.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void show(BoxKind kind, const std::string& title, const std::string& text) = 0;
};

// The configuration window's top-level window with its widgets laid out. The logic reads and
// sets the widgets through these calls and is told of clicks through the actions.
class ConfigWindowView {
 public:
  struct Actions {
    std::function<void()> toggle_token_visibility;  // "Show token" clicked
    std::function<void()> save;
    std::function<void()> test;
    std::function<void()> toggle_autostart;  // the autostart box clicked
    std::function<void()> launch;
    std::function<void()> refresh;
  };

  virtual ~ConfigWindowView() = default;
  virtual void set_actions(Actions actions) = 0;

  virtual std::string token_text() const = 0;
  virtual void set_token_text(const std::string& text) = 0;
  virtual bool show_token_checked() const = 0;
  // Masked: every character of the token field shown as "•".
  virtual void set_token_masked(bool masked) = 0;
  virtual std::string server_text() const = 0;
  virtual void set_server_text(const std::string& text) = 0;
  virtual bool autostart_checked() const = 0;
  virtual void set_autostart_checked(bool checked) = 0;
  virtual void set_status_text(const std::string& text) = 0;
  virtual void set_config_status_text(const std::string& text) = 0;
  // The line about the connector's Windows service, below the configuration's; empty: no such
  // line (the system has no service manager), and what is below moves up.
  virtual void set_service_status_text(const std::string& text) = 0;
  virtual void set_test_enabled(bool enabled) = 0;

  // Handles the events that are pending (so a change is drawn) and returns.
  virtual void process_pending_events() = 0;
  // Blocks the window's thread; the window does not react meanwhile.
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // Shows the window and runs the loop until the user closes it.
  virtual void run_until_closed() = 0;
};

// What a toolkit module offers. One instance per process, made by the module's entry point.
class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Whether windows and icons can be shown here (a display is reachable and the toolkit's
  // display support is installed). When not, `why` says what is missing.
  virtual bool display_reachable(std::string& why) = 0;
  // The icon with its identifier, first image and title; not yet visible.
  virtual std::unique_ptr<TrayIcon> make_tray_icon(const std::string& id, const RgbaImage& image,
                                                   const std::string& title) = 0;
  // The configuration window with its layout, not yet shown.
  virtual std::unique_ptr<ConfigWindowView> make_config_window(const std::string& title) = 0;
  virtual MessageBoxes& message_boxes() = 0;
};

}  // namespace lmc::gui

// The module's one entry point: the toolkit, or null when `interface_version` is not the one
// the module was built for.
extern "C" {
using LmcToolkitEntry = lmc::gui::Toolkit* (*)(int interface_version);
}
inline constexpr const char* LMC_TOOLKIT_ENTRY_NAME = "lmc_gui_toolkit";
