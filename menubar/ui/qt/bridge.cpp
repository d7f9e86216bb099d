/*
 * Joins the presenters to the Qt Quick layout. Ui turns the model and its view state into variant
 * trees and emits changed; a control comes back through act, is converted to JSON, run, and
 * followed by a new refresh. The image providers draw QR codes and the crop snapshot on request,
 * and QtDesktop carries out clipboard, browser, timer and file manager requests. The model must
 * outlive Ui, which installs its changed callback and removes it in detach.
 */
#include "menubar/ui/qt/bridge.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QFileInfo>
#include <QJSValue>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>

#include "menubar/ui/present/qr.h"

namespace kelvane {

namespace json = base::json;

QVariant toVariant(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return v.get_bool();
    // Integers become doubles, the number type of the layout's script; they stay exact up to 2^53.
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
    }
    case boost::json::kind::array: {
      QVariantList list;
      for (const auto& e : v.get_array()) list.push_back(toVariant(e));
      return list;
    }
    case boost::json::kind::object: {
      QVariantMap map;
      for (const auto& [k, e] : v.get_object())
        map.insert(QString::fromUtf8(k.data(), static_cast<qsizetype>(k.size())), toVariant(e));
      return map;
    }
  }
  return {};
}

namespace {
// Handles bools, strings, ints, doubles and maps, nested ones included. Other types, lists among
// them, become null.
json::Value toJson(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::QString: return json::String(v.toString().toStdString());
    case QMetaType::Int:
    case QMetaType::Double: return v.toDouble();
    case QMetaType::QVariantMap: {
      json::Object o;
      auto map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) o[it.key().toStdString()] = toJson(it.value());
      return o;
    }
    default:
      // An object literal passed from the layout can arrive wrapped in a QJSValue; it is unwrapped
      // and converted again.
      if (v.typeId() == qMetaTypeId<QJSValue>()) return toJson(v.value<QJSValue>().toVariant());
      return nullptr;
  }
}
}  // namespace

Ui::Ui(ViewModel& model, ColorScheme systemScheme, bool animate, QObject* parent)
    : QObject(parent), model_(model), scheme_(systemScheme), animate_(animate) {
  // Taken before the first refresh, so that refresh sees no change of apps and leaves the chosen
  // window alone.
  bundles_ = model_.state.selection.visualBundles();
  model_.changed = [this] { refresh(); };
  view_.desktop = &desktop_;
  lessonTimer_.setInterval(static_cast<int>(kLessonPoll.count()));
  // The timer stops itself once the lesson is gone or no longer watching; refresh starts it again
  // for the next one.
  connect(&lessonTimer_, &QTimer::timeout, this, [this] {
    if (!view_.lesson || !view_.lesson->watching()) {
      lessonTimer_.stop();
      return;
    }
    if (view_.lesson->poll()) refresh();
  });
  refresh();
}

void Ui::setSystemScheme(ColorScheme s) {
  scheme_ = s;
  refresh();
}

// May run twice, from the application and from the destructor. It writes to model_, so the model
// must still exist then.
void Ui::detach() {
  attached_ = false;
  lessonTimer_.stop();
  model_.changed = nullptr;
}

void Ui::refresh() {
  if (!attached_) return;
  // The chosen window leaves with its app.
  auto now = model_.state.selection.visualBundles();
  // Done before the trees are built so that they already show the corrected choice. Comparing sets
  // keeps this from running on refreshes that leave the apps as they were.
  if (now != bundles_) {
    bundles_ = now;
    keepChosenWindowInScope(model_.state.selection);
  }
  window_ = toVariant(presentWindow(model_.state, view_, scheme_)).toMap();
  popover_ = toVariant(presentPopover(model_.state, scheme_)).toMap();
  design_ = toVariant(presentDesign(model_.state.appearance, scheme_)).toMap();
  // start() on a running timer begins its interval again, so without the isActive check frequent
  // refreshes could keep putting off the poll.
  if (view_.lesson && view_.lesson->watching() && !lessonTimer_.isActive()) lessonTimer_.start();
  emit changed();
}

void Ui::act(const QString& control, const QVariant& arg) {
  if (!attached_) return;
  auto outcome = kelvane::act(model_, view_, control.toStdString(), toJson(arg));
  // Refreshes even when the control changed nothing in the model, since it may have changed only
  // the view state. The signals follow, so their receivers find current trees.
  refresh();
  if (outcome == Outcome::openMain) emit openMainRequested();
  if (outcome == Outcome::quit) emit quitRequested();
}

QVariantMap Ui::icon(const QString& name) const { return iconPaths(name); }

// Finds the path elements by pattern, not with an XML parser. A path with fill "none" gives the
// stroke, another gives the fill, and a later path of the same kind replaces the earlier. A name
// without a file yields empty paths, and that result is cached too.
QVariantMap iconPaths(const QString& name) {
  static std::map<QString, QVariantMap> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  QVariantMap out{{"fill", QString()}, {"evenOdd", true}, {"stroke", QString()}, {"strokeWidth", 0.0}};
  QFile f(":/kelvane/icons/" + name + ".svg");
  if (f.open(QIODevice::ReadOnly)) {
    QString svg = QString::fromUtf8(f.readAll());
    static const QRegularExpression path(R"(<path\s+([^>]*)/>)");
    static const QRegularExpression attr(R"__(([\w-]+)="([^"]*)")__");
    for (auto m = path.globalMatch(svg); m.hasNext();) {
      QString attrs = m.next().captured(1);
      std::map<QString, QString> a;
      for (auto am = attr.globalMatch(attrs); am.hasNext();) {
        auto x = am.next();
        a[x.captured(1)] = x.captured(2);
      }
      if (a["fill"] == "none") {
        out["stroke"] = a["d"];
        out["strokeWidth"] = a["stroke-width"].toDouble();
      } else {
        out["fill"] = a["d"];
        out["evenOdd"] = a["fill-rule"] == "evenodd";
      }
    }
  }
  cache[name] = out;
  return out;
}

namespace {
// Atomic because Qt Quick may request images from a thread other than the main one.
std::atomic<int> qrRendered{0};
}  // namespace

int QRImageProvider::rendered() { return qrRendered.load(); }

QImage QRImageProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
  ++qrRendered;
  QString payload = QUrl::fromPercentEncoding(id.toUtf8());
  // Without a requested width the code is made for 240 pixels.
  double pixels = requested.width() > 0 ? requested.width() : 240;
  auto bitmap = makeQRImage(payload.toStdString(), pixels);
  // A payload that gives no code still returns a valid image, one white pixel.
  if (!bitmap) {
    if (size) *size = QSize(1, 1);
    QImage blank(1, 1, QImage::Format_Grayscale8);
    blank.fill(Qt::white);
    return blank;
  }
  QImage img(bitmap->width, bitmap->height, QImage::Format_Grayscale8);
  // Copied row by row because QImage pads each line to a multiple of 4 bytes: a width of 33 takes
  // 36.
  for (int y = 0; y < bitmap->height; ++y)
    std::memcpy(img.scanLine(y), bitmap->gray.data() + static_cast<size_t>(y) * bitmap->width, bitmap->width);
  if (size) *size = img.size();
  return img;
}

void QtDesktop::copyText(const std::string& text) {
  auto* board = QGuiApplication::clipboard();
  board->clear();
  board->setText(QString::fromStdString(text));
}

// Strict parsing and the scheme test refuse text such as "example" before the desktop is asked.
bool QtDesktop::openURL(const std::string& url) {
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty()) return false;
  return QDesktopServices::openUrl(u);
}

void QtDesktop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Bound to the context object, so a pending call is dropped when that object is destroyed.
  QTimer::singleShot(delay, context_, std::move(fn));
}

void QtDesktop::showInFileManager(const std::string& path) {
  // The folder is an argument of its own, never a shell word.
  QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
  QProcess::startDetached("xdg-open", {folder});
}

QImage CropImageProvider::requestImage(const QString&, QSize* size, const QSize&) {
  const auto& c = model_.state.cropping;
  // The buffer must hold 4 bytes per pixel, so 100 by 50 needs 20000. A missing or short snapshot
  // gives one black pixel, not a read past its end.
  if (!c || c->image.width < 1 || c->image.height < 1 ||
      c->image.pixels.size() < static_cast<size_t>(c->image.width) * c->image.height * 4) {
    if (size) *size = QSize(1, 1);
    QImage blank(1, 1, QImage::Format_RGBA8888);
    blank.fill(Qt::black);
    return blank;
  }
  QImage img(c->image.pixels.data(), c->image.width, c->image.height, c->image.width * 4, QImage::Format_RGBA8888);
  if (size) *size = img.size();
  // img only wraps the model's pixels; the copy owns its own, so it stays valid when the snapshot
  // goes.
  return img.copy();
}

}  // namespace kelvane
