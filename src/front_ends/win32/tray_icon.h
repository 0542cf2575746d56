#pragma once
// The notification-area icon: Shell_NotifyIconW on a hidden top-level window of its own,
// made on the thread that makes the icon, which is the thread that runs the icon's loop.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front_ends/gui/toolkit.h"
#include "front_ends/win32/windows_headers.h"

namespace lmc::gui::win32 {

class TrayIconWindow final : public TrayIcon {
 public:
  TrayIconWindow(const std::string& id, const RgbaImage& image, const std::string& title);
  ~TrayIconWindow() override;
  TrayIconWindow(const TrayIconWindow&) = delete;
  TrayIconWindow& operator=(const TrayIconWindow&) = delete;

  void set_image(const RgbaImage& image) override;
  void set_title(const std::string& title) override;
  void set_menu(std::function<std::vector<MenuEntry>()> entries) override;
  void set_visible(bool visible) override;
  void run(std::function<void()> setup) override;
  void stop() override;

  HWND host() const { return host_; }
  HICON shown_icon() const { return shown_icon_; }
  const std::wstring& shown_tip() const { return shown_tip_; }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  // Applies the pending image and title now on the loop's thread, else at its next turn.
  void apply_on_loop();
  // Takes the image and title that set_image and set_title left and shows them.
  void apply_pending();
  // One call of Shell_NotifyIconW with the current icon and tip; true when the shell took it.
  bool notify(DWORD action);
  void add_to_shell();
  void remove_from_shell();
  void open_menu();
  // Kept for run() to throw once the loop has ended, which it ends at once.
  void fail(std::exception_ptr failure);

  HWND host_ = nullptr;
  DWORD thread_ = 0;
  UINT taskbar_created_ = 0;
  HICON icon_ = nullptr;        // the current image
  HICON shown_icon_ = nullptr;  // the image last handed to the shell; may be icon_
  std::wstring tip_;
  std::wstring shown_tip_;
  bool wanted_ = false;  // set_visible's last word
  bool added_ = false;   // the shell holds the icon
  bool menu_open_ = false;
  std::function<std::vector<MenuEntry>()> entries_;
  std::function<void()> setup_;
  std::deque<std::function<void()>> chosen_;  // menu actions waiting for the menu to close
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::exception_ptr failure_;

  std::mutex mutex_;  // guards the two below, which any thread may set
  std::optional<RgbaImage> pending_image_;
  std::optional<std::string> pending_title_;
};

}  // namespace lmc::gui::win32
