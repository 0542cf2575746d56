#pragma once
// The configuration window: a top-level window of the standard controls, laid out as the
// other toolkit lays out the same widgets, each control with its id from control_ids.h.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "front_ends/gui/toolkit.h"
#include "front_ends/win32/window_fonts.h"
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

class ConfigWindow final : public ConfigWindowView {
 public:
  explicit ConfigWindow(const std::string& title);
  ~ConfigWindow() override;
  ConfigWindow(const ConfigWindow&) = delete;
  ConfigWindow& operator=(const ConfigWindow&) = delete;

  void set_actions(Actions actions) override;
  std::string token_text() const override;
  void set_token_text(const std::string& text) override;
  bool show_token_checked() const override;
  void set_token_masked(bool masked) override;
  std::string server_text() const override;
  void set_server_text(const std::string& text) override;
  bool autostart_checked() const override;
  void set_autostart_checked(bool checked) override;
  void set_status_text(const std::string& text) override;
  void set_config_status_text(const std::string& text) override;
  void set_service_status_text(const std::string& text) override;
  void set_test_enabled(bool enabled) override;
  void process_pending_events() override;
  void pause(std::chrono::milliseconds duration) override;
  void run_until_closed() override;

  HWND window() const { return window_; }
  // A control by the name the other toolkit gives the same widget, or null.
  HWND control(std::string_view name) const;

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void make_controls();
  // The fonts for the monitor the window is on, given to every control.
  void apply_fonts();
  // Moved to another monitor or its scaling changed: fonts, size and layout follow.
  void dpi_changed(const RECT& suggested);
  void clicked(int id);
  void set_text(int id, const std::string& text);
  // Dispatches one message, with Tab and the arrow keys moving between the controls.
  void dispatch(MSG& message);
  void throw_kept_failure();

  HWND window_ = nullptr;
  std::unique_ptr<WindowFonts> fonts_;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the window was last left
  Actions actions_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// The configuration window made last that still exists and is shown, or null: the owner of
// the message boxes.
HWND shown_config_window();

}  // namespace lmc::gui::win32
