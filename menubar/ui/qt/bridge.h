#pragma once
// The one object the layout binds to: the presented trees of the window and the popover,
// the controls, the icons by name and the QR images.
#include <QObject>
#include <QQuickImageProvider>
#include <QTimer>
#include <QVariantMap>

#include <map>
#include <set>
#include <string>

#include "menubar/ui/present/presenters.h"

namespace kelvane {

// The clipboard, the browser and timers of the Qt desktop.
class QtDesktop : public Desktop {
 public:
  explicit QtDesktop(QObject* context) : context_(context) {}
  void copyText(const std::string& text) override;
  bool openURL(const std::string& url) override;
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void showInFileManager(const std::string& path) override;

 private:
  QObject* context_;
};

class Ui : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap v READ v NOTIFY changed)
  Q_PROPERTY(QVariantMap pop READ pop NOTIFY changed)
  Q_PROPERTY(QVariantMap design READ design NOTIFY changed)
  Q_PROPERTY(bool animate READ animate CONSTANT)

 public:
  Ui(ViewModel& model, ColorScheme systemScheme, bool animate, QObject* parent = nullptr);

  QVariantMap v() const { return window_; }
  QVariantMap pop() const { return popover_; }
  bool animate() const { return animate_; }
  QVariantMap design() const { return design_; }
  ViewState& view() { return view_; }
  ViewModel& model() { return model_; }
  void setSystemScheme(ColorScheme s);
  // From now on controls do nothing and nothing is republished: the views are being torn
  // down (a popup closing on its way out must not reach the model).
  void detach();
  ~Ui() override { detach(); }

  // Runs a control by its name (see act in presenters.h).
  Q_INVOKABLE void act(const QString& control, const QVariant& arg = {});
  // {fill, evenOdd, stroke, strokeWidth} of the icon of a system symbol name.
  Q_INVOKABLE QVariantMap icon(const QString& name) const;
  // Recomputes the trees from the model.
  Q_INVOKABLE void refresh();

 signals:
  void changed();
  void openMainRequested();
  void quitRequested();

 private:
  ViewModel& model_;
  ViewState view_;
  ColorScheme scheme_;
  bool animate_;
  QVariantMap window_, popover_, design_;
  std::set<std::string> bundles_;
  bool attached_ = true;
  QTimer lessonTimer_;
  QtDesktop desktop_{this};  // polls the lesson sheet's command while it runs
};

// The icons of the system symbols, read once from the resources.
QVariantMap iconPaths(const QString& name);

// image://qr/<payload>: the payload's code at the requested pixel size.
class QRImageProvider : public QQuickImageProvider {
 public:
  QRImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
  // How many images were made, for the tests.
  static int rendered();
};

// image://crop/<key>: the crop sheet's snapshot, from the model.
class CropImageProvider : public QQuickImageProvider {
 public:
  explicit CropImageProvider(ViewModel& model) : QQuickImageProvider(QQuickImageProvider::Image), model_(model) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;

 private:
  ViewModel& model_;
};

QVariant toVariant(const base::json::Value& v);

}  // namespace kelvane
