// The probe on Qt: widgets found by their object names, clicks through QTest's mouse events.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <stdexcept>

#include "front_ends/qt/qt_toolkit.h"
#include "front_ends/view_probe/view_probe.h"
#include "support/environment.h"

namespace lmc::test {
namespace {

// Answers the probe's questions from the live widgets of one window and turns Qt's types into
// plain strings and rectangles. Each request looks its control up anew by name, and a missing
// control ends in an exception, not a null pointer. The window belongs to the view, so the view
// must outlive the probe.
class QtViewProbe final : public ViewProbe {
 public:
  explicit QtViewProbe(gui::ConfigWindowView& view) : window_(gui::qt::native_window(view)) {}

  void show() override {
    window_->show();
    // Handles the events that showing has queued, so that positions are asked for after the layout
    // has run.
    QCoreApplication::processEvents();
  }
  std::string title() override { return window_->windowTitle().toStdString(); }
  Size client_size() override { return {window_->width(), window_->height()}; }
  Size min_client_size() override { return {window_->minimumWidth(), window_->minimumHeight()}; }
  // A window without a limit reports Qt's default maximum, 16777215 on each side.
  Size max_client_size() override { return {window_->maximumWidth(), window_->maximumHeight()}; }

  std::vector<ShownText> texts() override {
    std::vector<ShownText> shown;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      // A widget counts as visible only when its ancestors are shown too, so the list is empty
      // before show().
      if (!w->isVisible()) continue;
      QString text;
      Rect at = rect_of(w);
      if (auto* l = qobject_cast<QLabel*>(w)) {
        text = l->text();
      } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text();
      } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = g->title();
        at.height = g->fontMetrics().height();  // the title's line, not the whole frame
      }
      if (!text.isEmpty()) shown.push_back({text.toStdString(), at});
    }
    return shown;
  }
  Rect rect(std::string_view name) override { return rect_of(find<QWidget>(name)); }
  std::string text(std::string_view name) override {
    QWidget* w = find<QWidget>(name);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    throw std::runtime_error("no text on " + std::string(name));
  }
  std::string displayed_text(std::string_view name) override {
    return find<QLineEdit>(name)->displayText().toStdString();
  }
  bool enabled(std::string_view name) override { return find<QWidget>(name)->isEnabled(); }
  bool checked(std::string_view name) override { return find<QAbstractButton>(name)->isChecked(); }
  FontLook font(std::string_view name) override {
    const QFont f = find<QWidget>(name)->font();
    // Qt gives -1 points for a font whose size was set in pixels.
    return {f.pointSize(), f.bold()};
  }

  // Near the left edge, where a tick box has its box whatever the width the layout gives it.
  void click(std::string_view name) override {
    auto* button = find<QAbstractButton>(name);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    // The click's handlers have run by now; this handles what they posted.
    QCoreApplication::processEvents();
  }
  void type(std::string_view name, const std::string& text) override {
    auto* field = find<QLineEdit>(name);
    // Clearing first makes a filled field signal a change even when the same text is typed again.
    // Both calls emit textChanged but not textEdited.
    field->clear();
    field->setText(QString::fromStdString(text));
  }

 private:
  template <typename W>
  W* find(std::string_view name) {
    // The length is passed along because a string_view need not end in a null. A control of that
    // name but of another type than W counts as missing.
    auto* w = window_->findChild<W*>(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    if (w == nullptr) throw std::runtime_error("no control " + std::string(name));
    return w;
  }
  Rect rect_of(QWidget* w) const {
    // Maps through every parent in between: a label at (10, 20) in a frame at (5, 30) gives (15,
    // 50).
    const QPoint at = w->mapTo(window_, QPoint(0, 0));
    return {at.x(), at.y(), w->width(), w->height()};
  }

  QWidget* window_;
};

}  // namespace

gui::Toolkit& probed_toolkit() {
  // Qt reads this variable when the application object is created, so it has to be set before the
  // toolkit is asked for.
  set_env("QT_QPA_PLATFORM", "offscreen");
  return gui::qt::toolkit();
}

bool windows_can_be_shown(std::string& why) { return probed_toolkit().display_reachable(why); }

std::unique_ptr<ViewProbe> probe(gui::ConfigWindowView& view) { return std::make_unique<QtViewProbe>(view); }

}  // namespace lmc::test
