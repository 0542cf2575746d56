#include "front_ends/qt/qt_toolkit.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <xcb/xcb.h>

namespace lmc::gui::qt {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// ---- The application object and the display -------------------------------------------

void ensure_application() {
  // Makes repeated calls harmless, and an application object that somebody else made is used as it
  // is.
  if (QApplication::instance() != nullptr) return;
  // QApplication keeps references to argc and argv, so both must outlive it; locals would dangle
  // once this function returns.
  static int argc = 1;
  static char name[] = "LanternmoorConnector";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives as long as the process
}

// Whether Qt carries the display plugin of that name.
bool has_platform_plugin(const QString& name) {
  // Directories from QT_PLUGIN_PATH come first, then Qt's own plugin directory. For "xcb" the file
  // looked for in each is platforms/libqxcb.so.
  QStringList dirs;
  for (const auto& p : qEnvironmentVariable("QT_PLUGIN_PATH").split(':', Qt::SkipEmptyParts)) dirs << p;
  dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  for (const auto& dir : dirs) {
    // With the error code, a directory that cannot be read counts as not having the plugin instead
    // of throwing.
    std::error_code ec;
    if (std::filesystem::exists((dir + "/platforms/libq" + name + ".so").toStdString(), ec)) return true;
  }
  return false;
}

// Tests the connection with plain xcb, because QApplication ends the whole process when it cannot
// open its display. The first check that fails sets the reason.
bool x_display_reachable(std::string& why) {
  const QString display = qEnvironmentVariable("DISPLAY");
  if (display.isEmpty()) {
    why = "no display (DISPLAY is not set)";
    return false;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect reports failure through a connection object in an error state, so a non-null
  // pointer alone proves nothing. That object must be disconnected too.
  const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
  if (connection != nullptr) xcb_disconnect(connection);
  if (!ok) {
    why = "cannot open the display " + display.toStdString();
    return false;
  }
  if (!has_platform_plugin("xcb")) {
    why = "Qt's X11 display support is not installed (apt-get install qt6-qpa-plugins)";
    return false;
  }
  return true;
}

// ---- Images ---------------------------------------------------------------------------------

QIcon icon_of(const RgbaImage& image) {
  // QImage only wraps the caller's pixels here. The fourth argument is the length of a row in
  // bytes, 256 for a width of 64, and the vector must hold width × height × 4 bytes.
  QImage picture(image.pixels.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  // The deep copy cuts the tie to the caller's buffer, so the icon stays valid after the image is
  // gone.
  return QIcon(QPixmap::fromImage(picture.copy()));
}

// Runs `f` on the thread of `target` (the toolkit's thread): at once when already there,
// else at that loop's next turn. Dropped when the target is gone by then.
template <typename F>
void on_gui_thread(QObject* target, F&& f) {
  // The target must still be alive at this point, since its thread is read. When the call is
  // queued, the caller goes on before the change is made.
  if (QThread::currentThread() == target->thread()) {
    f();
  } else {
    QMetaObject::invokeMethod(target, std::forward<F>(f), Qt::QueuedConnection);
  }
}

// ---- Tray icon ------------------------------------------------------------------------------

class QtTrayIcon final : public TrayIcon {
 public:
  // Must run on the toolkit's thread with the application object in place, as the icon becomes its
  // child. The menu has no parent, and setContextMenu does not take ownership, so the destructor
  // deletes both.
  QtTrayIcon(const std::string& id, const RgbaImage& image, const std::string& title)
      : icon_(new QSystemTrayIcon(QCoreApplication::instance())), menu_(new QMenu()) {
    icon_->setObjectName(q(id));
    menu_->setObjectName(q(id) + " menu");
    icon_->setIcon(icon_of(image));
    icon_->setToolTip(q(title));
    icon_->setContextMenu(menu_);
    // The entries show the tray's state at the moment the menu opens.
    QObject::connect(menu_, &QMenu::aboutToShow, menu_, [this] { rebuild_menu(); });
  }
  ~QtTrayIcon() override {
    delete icon_;
    delete menu_;
  }

  void set_image(const RgbaImage& image) override {
    // The image is captured by value because a queued call can run after the caller's image has
    // been destroyed. The QPointer turns null if the icon is deleted first.
    on_gui_thread(icon_, [icon = QPointer<QSystemTrayIcon>(icon_), image] {
      if (icon) icon->setIcon(icon_of(image));
    });
  }
  void set_title(const std::string& title) override {
    on_gui_thread(icon_, [icon = QPointer<QSystemTrayIcon>(icon_), text = q(title)] {
      if (icon) icon->setToolTip(text);
    });
  }
  void set_menu(std::function<std::vector<MenuEntry>()> entries) override {
    // Not guarded against other threads, unlike the image and the title. Building the menu at once
    // gives it entries before it is first opened.
    entries_ = std::move(entries);
    rebuild_menu();
  }
  void set_visible(bool visible) override { icon_->setVisible(visible); }

  void run(std::function<void()> setup) override {
    // Otherwise closing the last window, such as a message box opened from the menu, would quit
    // the application and end the tray's loop with it.
    QApplication::setQuitOnLastWindowClosed(false);
    QEventLoop loop;
    loop_ = &loop;
    // A zero timer fires on the loop's first turn. Calling setup directly would be too early: a
    // stop() inside it would come before exec() and have no effect.
    if (setup) QTimer::singleShot(0, &loop, [setup = std::move(setup)] { setup(); });
    loop.exec();
    loop_ = nullptr;
  }
  void stop() override {
    // Only asks the loop to end; run() returns after the current handler has finished. Outside
    // run() the pointer is null and the call does nothing.
    if (loop_ != nullptr) loop_->quit();
  }

  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 private:
  void rebuild_menu() {
    // Deletes the old actions, which the menu owns, together with their connections. Without an
    // entry source the menu stays empty.
    menu_->clear();
    if (!entries_) return;
    // The vector is a temporary made for this rebuild, so each callback can be moved out of it.
    for (auto& entry : entries_()) {
      if (entry.kind == MenuEntry::Kind::separator) {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(q(entry.text));
      action->setEnabled(entry.enabled);
      // The receiver is the menu and not the action, so a queued call still arrives if a rebuild
      // deletes the action first.
      if (entry.action) {
        // Queued: the menu closes before the action runs, and the action may end the loop.
        QObject::connect(action, &QAction::triggered, menu_, [run = std::move(entry.action)] { run(); },
                         Qt::QueuedConnection);
      }
    }
  }

  QSystemTrayIcon* icon_;
  QMenu* menu_;
  std::function<std::vector<MenuEntry>()> entries_;
  // Points at a local of run(), so it is set only while that loop is running.
  QEventLoop* loop_ = nullptr;
};

// ---- Configuration window -------------------------------------------------------------------

// The token field shows every character as "•".
class BulletStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    // No delay means that the character typed last is not shown in clear for a moment either.
    if (hint == SH_LineEdit_PasswordMaskDelay) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};

QString ui_family() {
  // Looked up once and kept. The first call needs the application object, because the font
  // database depends on it.
  static const QString family = [] {
    if (QFontDatabase::families().contains("Segoe UI")) return QString("Segoe UI");
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  }();
  return family;
}

QFont ui_font(int points, bool bold = false) {
  QFont font(ui_family(), points);
  font.setStyleHint(QFont::SansSerif);
  font.setBold(bold);
  return font;
}

// The toolkit's named colour "gray".
const QColor kGrey(190, 190, 190);

QLabel* grey_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, kGrey);
  label->setPalette(palette);
  return label;
}

// Closing hides the window without destroying it, so its fields can still be read afterwards. The
// hook runs after the base class has handled the event.
class Window final : public QWidget {
 public:
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (on_close) on_close();
  }
};

class QtConfigWindow final : public ConfigWindowView {
 public:
  explicit QtConfigWindow(const std::string& title) : window_(new Window()) {
    window_->setWindowTitle(q(title));
    window_->resize(500, 620);
    window_->setMinimumSize(500, 500);
    window_->setMaximumWidth(500);  // the height can change, the width cannot
    // A relative path, so the icon is looked for in the working directory, not beside the program.
    // If it is absent, the default icon stays.
    if (std::filesystem::exists("connector.ico")) window_->setWindowIcon(QIcon("connector.ico"));
    build();
  }
  // Deletes all the child widgets too. This happens before the members are destroyed, so the token
  // field is gone before the style it uses.
  ~QtConfigWindow() override { delete window_; }

  void set_actions(Actions actions) override { actions_ = std::move(actions); }

  std::string token_text() const override { return token_entry_->text().toStdString(); }
  void set_token_text(const std::string& text) override { token_entry_->setText(q(text)); }
  bool show_token_checked() const override { return show_token_->isChecked(); }
  void set_token_masked(bool masked) override {
    token_entry_->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
  }
  std::string server_text() const override { return server_entry_->text().toStdString(); }
  void set_server_text(const std::string& text) override { server_entry_->setText(q(text)); }
  bool autostart_checked() const override { return autostart_cb_->isChecked(); }
  void set_autostart_checked(bool checked) override { autostart_cb_->setChecked(checked); }
  void set_status_text(const std::string& text) override { status_label_->setText(q(text)); }
  void set_config_status_text(const std::string& text) override { config_status_label_->setText(q(text)); }
  void set_service_status_text(const std::string& text) override {
    service_status_label_->setText(q(text));
    service_status_label_->setVisible(!text.empty());
  }
  void set_test_enabled(bool enabled) override { test_btn_->setEnabled(enabled); }

  // User input is handled as well, so a click that is waiting can start another action inside this
  // call.
  void process_pending_events() override { QCoreApplication::processEvents(); }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void run_until_closed() override {
    QEventLoop loop;
    // The hook refers to the local loop, so it is set before the window can be closed and cleared
    // before the loop goes out of scope.
    window_->on_close = [&loop] { loop.quit(); };
    window_->show();
    loop.exec();
    window_->on_close = nullptr;
  }

  QWidget* widget() const { return window_; }

 private:
  // The layout, top to bottom; the spacing of neighbours adds up, as the distances are given
  // per widget.
  void build() {
    auto* main = new QVBoxLayout(window_);
    main->setContentsMargins(20, 20, 20, 20);
    main->setSpacing(0);

    auto* title = new QLabel(QString::fromUtf8("\xF0\x9F\x94\x8C Lanternmoor Connector"), window_);
    title->setObjectName("title_label");
    title->setFont(ui_font(14, true));
    title->setAlignment(Qt::AlignHCenter);
    main->addWidget(title);
    main->addSpacing(5);
    auto* subtitle = grey_label("Connect your on-premises databases to Lanternmoor", window_);
    subtitle->setAlignment(Qt::AlignHCenter);
    main->addWidget(subtitle);
    main->addSpacing(20);

    auto* status = group("Status", "status_frame");
    status_label_ = new QLabel("Checking...", status);
    status_label_->setObjectName("status_label");
    status_label_->setFont(ui_font(10));
    config_status_label_ = new QLabel("Configuration: Checking...", status);
    config_status_label_->setObjectName("config_status_label");
    config_status_label_->setFont(ui_font(10));
    // Its 5 above are its own margin, so that the line and its distance go together when hidden.
    service_status_label_ = new QLabel(status);
    service_status_label_->setObjectName("service_status_label");
    service_status_label_->setFont(ui_font(10));
    service_status_label_->setContentsMargins(0, 5, 0, 0);
    service_status_label_->setWordWrap(true);
    service_status_label_->setVisible(false);
    auto* status_layout = static_cast<QVBoxLayout*>(status->layout());
    status_layout->addWidget(status_label_);
    status_layout->addSpacing(5);
    status_layout->addWidget(config_status_label_);
    status_layout->addWidget(service_status_label_);
    main->addWidget(status);
    main->addSpacing(15);

    auto* config = group("Configuration", "configuration_frame");
    auto* config_layout = static_cast<QVBoxLayout*>(config->layout());
    config_layout->addWidget(new QLabel("Connector Token:", config));
    config_layout->addSpacing(2);
    token_entry_ = new QLineEdit(config);
    token_entry_->setObjectName("token_entry");
    token_entry_->setStyle(&bullet_style_);
    token_entry_->setEchoMode(QLineEdit::Password);
    config_layout->addWidget(token_entry_);
    config_layout->addSpacing(10);
    show_token_ = new QCheckBox("Show token", config);
    show_token_->setObjectName("show_token");
    QObject::connect(show_token_, &QCheckBox::clicked, window_, [this] { fire(actions_.toggle_token_visibility); });
    config_layout->addWidget(show_token_);
    config_layout->addSpacing(10);
    config_layout->addWidget(new QLabel("Server URL:", config));
    config_layout->addSpacing(2);
    server_entry_ = new QLineEdit(config);
    server_entry_->setObjectName("server_entry");
    config_layout->addWidget(server_entry_);
    main->addWidget(config);
    main->addSpacing(15 + 10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(0);
    save_btn_ = button(QString::fromUtf8("\xF0\x9F\x92\xBE Save Configuration"), "save_btn", &Actions::save);
    test_btn_ = button(QString::fromUtf8("\xF0\x9F\x94\x8D Test Connection"), "test_btn", &Actions::test);
    buttons->addWidget(save_btn_);
    buttons->addSpacing(5 + 5);
    buttons->addWidget(test_btn_);
    buttons->addStretch(1);
    main->addLayout(buttons);
    main->addSpacing(15);

    auto* startup = group("Startup Options", "startup_frame");
    auto* startup_layout = static_cast<QVBoxLayout*>(startup->layout());
    autostart_cb_ = new QCheckBox("Start automatically when Windows starts", startup);
    autostart_cb_->setObjectName("autostart_cb");
    QObject::connect(autostart_cb_, &QCheckBox::clicked, window_, [this] { fire(actions_.toggle_autostart); });
    startup_layout->addWidget(autostart_cb_);
    startup_layout->addSpacing(5);
    auto* startup_note = grey_label("The connector will run in the system tray and connect automatically.", startup);
    startup_note->setFont(ui_font(9));
    startup_layout->addWidget(startup_note);
    main->addWidget(startup);
    main->addSpacing(15);

    auto* control = group("Connector Control", "control_frame");
    auto* control_layout = static_cast<QVBoxLayout*>(control->layout());
    auto* launch_row = new QHBoxLayout();
    launch_btn_ = button(QString::fromUtf8("\xE2\x96\xB6\xEF\xB8\x8F Launch Connector"), "launch_btn", &Actions::launch);
    auto* refresh = button(QString::fromUtf8("\xF0\x9F\x94\x84 Refresh"), "refresh_btn", &Actions::refresh);
    launch_row->addWidget(launch_btn_);
    launch_row->addSpacing(5);
    launch_row->addStretch(1);
    launch_row->addWidget(refresh);
    control_layout->addLayout(launch_row);
    control_layout->addSpacing(10);
    auto* control_note = grey_label("Launch the connector to run in the system tray.", control);
    control_note->setFont(ui_font(9));
    control_layout->addWidget(control_note);
    main->addWidget(control);
    main->addSpacing(15);

    auto* help = grey_label(QString::fromUtf8("Get your Connector Token from Lanternmoor:\n"
                                              "Admin Panel \xE2\x86\x92 Organization \xE2\x86\x92 Connector Token"),
                            window_);
    help->setObjectName("help_label");
    help->setAlignment(Qt::AlignHCenter);
    main->addWidget(help);
    main->addStretch(1);
  }

  QGroupBox* group(const char* title, const char* name) {
    auto* box = new QGroupBox(title, window_);
    box->setObjectName(name);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    return box;
  }

  // Takes a pointer to the member, not the callback itself: build() runs in the constructor, when
  // the actions are still empty. The click reads whatever set_actions() has stored by then.
  QPushButton* button(const QString& text, const char* name, std::function<void()> Actions::*action) {
    auto* b = new QPushButton(text, window_);
    b->setObjectName(name);
    QObject::connect(b, &QPushButton::clicked, window_, [this, action] { fire(actions_.*action); });
    return b;
  }

  static void fire(const std::function<void()>& action) {
    // A click without a stored action is ignored; calling an empty std::function would throw.
    if (action) action();
  }

  Window* window_;
  BulletStyle bullet_style_;
  Actions actions_;
  QLabel* status_label_ = nullptr;
  QLabel* config_status_label_ = nullptr;
  QLabel* service_status_label_ = nullptr;
  QLineEdit* token_entry_ = nullptr;
  QCheckBox* show_token_ = nullptr;
  QLineEdit* server_entry_ = nullptr;
  QPushButton* save_btn_ = nullptr;
  QPushButton* test_btn_ = nullptr;
  QCheckBox* autostart_cb_ = nullptr;
  QPushButton* launch_btn_ = nullptr;
};

// ---- Message boxes --------------------------------------------------------------------------

class QtMessageBoxes final : public MessageBoxes {
 public:
  void show(BoxKind kind, const std::string& title, const std::string& text) override {
    // A box may be the first widget of the process, shown before any icon or window exists.
    ensure_application();
    QMessageBox box(kind == BoxKind::error ? QMessageBox::Critical : QMessageBox::Information, q(title), q(text),
                    QMessageBox::Ok, QApplication::activeWindow());
    // Runs a nested loop until the box is closed, so timers and queued calls go on meanwhile. With
    // no active window the box has no parent.
    box.exec();
  }
};

// ---- The toolkit ----------------------------------------------------------------------------

class QtToolkit final : public Toolkit {
 public:
  bool display_reachable(std::string& why) override {
    // Drops the plugin's options: "xcb:key=value" becomes "xcb". An unset variable gives an empty
    // name.
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(':', 0, 0);
    if (platform.isEmpty() || platform == "xcb") {
      // Wayland is accepted only when no platform is forced, DISPLAY is empty and the plugin is
      // there. With DISPLAY set, the X server is tested even in a Wayland session.
      if (platform.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
          has_platform_plugin("wayland-generic")) {
        return true;
      }
      return x_display_reachable(why);
    }
    // For another platform, such as "offscreen", only the plugin's file is looked for; no
    // connection is tried.
    if (!has_platform_plugin(platform)) {
      why = "Qt's display support \"" + platform.toStdString() + "\" is not installed";
      return false;
    }
    return true;
  }

  std::unique_ptr<TrayIcon> make_tray_icon(const std::string& id, const RgbaImage& image,
                                           const std::string& title) override {
    ensure_application();
    return std::make_unique<QtTrayIcon>(id, image, title);
  }

  std::unique_ptr<ConfigWindowView> make_config_window(const std::string& title) override {
    // Qt aborts when a widget is made without an application object, so this must come first.
    ensure_application();
    return std::make_unique<QtConfigWindow>(title);
  }

  MessageBoxes& message_boxes() override { return boxes_; }

 private:
  QtMessageBoxes boxes_;
};

}  // namespace

Toolkit& toolkit() {
  // Made on the first call, and that alone creates no application object, so display_reachable()
  // can be asked beforehand.
  static QtToolkit the_toolkit;
  return the_toolkit;
}

// These casts are unchecked, so the argument must come from this toolkit. The returned objects
// still belong to the wrapper and go away with it.
QSystemTrayIcon* native_icon(TrayIcon& icon) { return static_cast<QtTrayIcon&>(icon).icon(); }
QMenu* native_menu(TrayIcon& icon) { return static_cast<QtTrayIcon&>(icon).menu(); }
QWidget* native_window(ConfigWindowView& view) { return static_cast<QtConfigWindow&>(view).widget(); }

}  // namespace lmc::gui::qt
