// kelvane-shot: renders a page of the application on a fixture to a PNG, offscreen.
//   kelvane-shot --page onboarding|main|home|popover|qr|design [--state FIXTURE] [--open-qr] [--appearance NAME]
//                [--scheme light|dark] [--payload TEXT] [--size WxH] --out FILE
//   kelvane-shot --all FIXTURE_DIR --out-dir DIR
//     every fixture in each appearance (the system one in light and in dark), as
//     <fixture>-<appearance>.png, plus the QR view and the design system's components.
// The page "onboarding" and "main" are the main window: its state decides between the gate
// and the shell.
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <memory>

#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/qt/bridge.h"

namespace kelvane {
namespace {

// Warnings of our own QML (a missing property, a failed binding) fail the run.
int qmlWarnings = 0;
QtMessageHandler previousHandler = nullptr;
// Passes each message on to the handler that was there before, counted or not, so the text still
// reaches the console. Matching on the resource path leaves out warnings that do not mention our
// QML, such as those of a platform plugin; debug and info messages never count.
void countWarnings(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type != QtDebugMsg && type != QtInfoMsg && msg.contains("qrc:/kelvane/")) ++qmlWarnings;
  previousHandler(type, ctx, msg);
}

struct Shot {
  QString page = "main";
  QString state;
  std::optional<DesktopAppearance> appearance;
  ColorScheme scheme = ColorScheme::light;
  QString payload = "https://relay.kelvane.app/kelvane";
  QSize size{920, 640};
  bool sizeGiven = false;  // --size wins over the fixture's windowSize
  bool openQR = false;
  QString out;
};

// Tries the stored raw value first and then the spellings listed here, so both forms work on the
// command line. An unknown name gives nullopt, which main turns into exit code 2.
std::optional<DesktopAppearance> appearanceNamed(const QString& name) {
  std::string n = name.toStdString();
  if (auto a = appearanceFromRaw(n)) return a;
  if (n == "system") return DesktopAppearance::system;
  if (n == "tokyoNight") return DesktopAppearance::tokyoNight;
  if (n == "porcelain") return DesktopAppearance::porcelain;
  if (n == "linen") return DesktopAppearance::linen;
  return std::nullopt;
}

// Builds a fresh model, Ui, engine and window for one picture, so nothing set for one shot carries
// over to the next in a batch. The order matters: fixture, then overrides, then Ui, then QML. On
// failure it prints the reason and returns false.
bool render(const Shot& s) {
  FakeModel model;
  if (!s.state.isEmpty()) {
    auto st = model.loadInto(s.state.toStdString());
    if (!st) {
      std::fprintf(stderr, "kelvane-shot: %s\n", st.error().text().c_str());
      return false;
    }
  }
  // After loadInto, so that the appearance asked for replaces the one in the fixture.
  if (s.appearance) model.state.appearance = *s.appearance;
  if (s.page == "home") model.state.selectedTab = MissionTab::overview;
  Ui ui(model, s.scheme, false);
  // These settings live in the Ui's view state and not in the model's state, so they are copied
  // over once the Ui exists, and each change is followed by a refresh().
  if (model.settingsSection) {
    ui.view().settingsSection = *model.settingsSection;
    ui.refresh();
  }
  if (model.showMoreTools || model.deleting) {
    ui.view().showMoreTools = model.showMoreTools;
    ui.view().deleting = model.deleting;
    ui.refresh();
  }
  if (s.openQR) {
    ui.view().showWebQR = true;
    ui.refresh();
  }
  QQmlEngine engine;
  // The engine takes ownership of both providers. The model is declared before the engine and so
  // is destroyed after it, which keeps it alive for the crop provider.
  engine.addImageProvider("qr", new QRImageProvider);
  engine.addImageProvider("crop", new CropImageProvider(model));
  // Set before any object is created, so that bindings on "ui" find it when first evaluated.
  engine.rootContext()->setContextProperty("ui", &ui);
  QString file = s.page == "popover" ? "Popover.qml"
                 : s.page == "qr"    ? "QRCodeShot.qml"
                 : s.page == "design" ? "DesignShot.qml"
                                      : "MissionControl.qml";
  if (s.page != "popover" && s.page != "qr" && s.page != "design" && s.page != "main" && s.page != "onboarding" &&
      s.page != "shell" && s.page != "home") {
    std::fprintf(stderr, "kelvane-shot: unknown page %s\n", qPrintable(s.page));
    return false;
  }
  QQmlComponent component(&engine, QUrl("qrc:/kelvane/qml/" + file));
  QQuickWindow window;
  window.setColor(Qt::white);
  // Creation is split in two so that the payload can be set before completeCreate() finishes the
  // component; the QR page then starts with the right text instead of a default.
  std::unique_ptr<QObject> obj(component.beginCreate(engine.rootContext()));
  if (!obj) {
    std::fprintf(stderr, "kelvane-shot: %s\n", qPrintable(component.errorString()));
    return false;
  }
  auto* item = qobject_cast<QQuickItem*>(obj.get());
  if (s.page == "qr") item->setProperty("payload", s.payload);
  component.completeCreate();
  item->setParentItem(window.contentItem());
  QSize size = s.size;
  // The fixture's windowSize counts only without --size: a fixture of 800x600 replaces the default
  // 920x640, but not a given 1000x700. The popover, qr and design pages then override either one.
  if (!s.sizeGiven && model.windowSize) size = QSize(model.windowSize->width, model.windowSize->height);
  if (s.page == "popover") size = QSize(316, static_cast<int>(item->implicitHeight()));
  if (s.page == "qr") size = QSize(200, 200);
  if (s.page == "design") size = QSize(900, 340);
  item->setSize(size);
  window.resize(size);
  window.show();
  // No event loop runs here, so a fixed number of rounds delivers the show, layout and posted
  // events before the grab.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  if (s.page == "popover") {  // the rows may settle after the first layout
    size = QSize(316, static_cast<int>(item->implicitHeight()));
    item->setSize(size);
    window.resize(size);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  QImage img = window.grabWindow();
  ui.detach();
  if (img.isNull() || !img.save(s.out)) {
    std::fprintf(stderr, "kelvane-shot: cannot write %s\n", qPrintable(s.out));
    return false;
  }
  return true;
}

struct Variant {
  const char* name;
  DesktopAppearance appearance;
  ColorScheme scheme;
};
// The system appearance comes in both schemes, the named ones in one each. The name becomes the
// end of the file name.
constexpr Variant kVariants[] = {
    {"system-light", DesktopAppearance::system, ColorScheme::light},
    {"system-dark", DesktopAppearance::system, ColorScheme::dark},
    {"tokyo-night", DesktopAppearance::tokyoNight, ColorScheme::light},
    {"porcelain", DesktopAppearance::porcelain, ColorScheme::dark},
    {"linen", DesktopAppearance::linen, ColorScheme::light},
};

// Tries every picture even after a failure, so one run reports all broken fixtures. Three fixtures
// give 3 × 5 pictures plus 2 × 5 for the QR view and the design page, 25 in all.
int renderAll(const QString& fixtures, const QString& outDir) {
  QDir().mkpath(outDir);
  int failed = 0, written = 0;
  auto files = QDir(fixtures).entryInfoList({"*.json"}, QDir::Files, QDir::Name);
  for (const auto& f : files) {
    for (const auto& v : kVariants) {
      for (QString page : {QString("main"), QString("popover")}) {
        // The file name picks the page: popover-idle.json is drawn only as a popover, and other
        // fixtures only as the main window. Each fixture thus gives one picture per variant, and
        // the two pages cannot overwrite each other's file.
        if (page == "popover" && !f.baseName().startsWith("popover")) continue;
        if (page == "main" && f.baseName().startsWith("popover")) continue;
        Shot s;
        s.page = page;
        s.state = f.filePath();
        s.appearance = v.appearance;
        s.scheme = v.scheme;
        s.out = outDir + "/" + f.baseName() + "-" + v.name + ".png";
        if (render(s)) ++written; else ++failed;
      }
    }
  }
  // No state is set for these, so they render on a model without a fixture.
  for (const auto& v : kVariants) {
    Shot s;
    s.page = "qr";
    s.appearance = v.appearance;
    s.scheme = v.scheme;
    s.out = outDir + "/qr-view-" + v.name + ".png";
    if (render(s)) ++written; else ++failed;
    s.page = "design";
    s.out = outDir + "/design-" + v.name + ".png";
    if (render(s)) ++written; else ++failed;
  }
  std::printf("kelvane-shot: %d pictures in %s\n", written, qPrintable(outDir));
  return failed == 0 && written > 0 ? 0 : 1;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  using namespace kelvane;
  // The platform plugin is chosen when QGuiApplication is constructed, so the variables must be
  // set before it. Values already in the environment win, for instance to look at the window on a
  // real display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  // The controls style has to be chosen before any QML that imports the controls is loaded.
  QQuickStyle::setStyle("Basic");
  previousHandler = qInstallMessageHandler(countWarnings);
  Shot s;
  QString all, outDir;
  QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    // Takes the following argument and moves i past it. At the end of the line it gives an empty
    // string, so a trailing "--out" ends in the usage message below.
    auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
    if (a == "--page") s.page = next();
    else if (a == "--state") s.state = next();
    else if (a == "--appearance") {
      QString name = next();
      s.appearance = appearanceNamed(name);
      if (!s.appearance) {
        std::fprintf(stderr, "kelvane-shot: unknown appearance %s\n", qPrintable(name));
        return 2;
      }
    } else if (a == "--scheme") s.scheme = next() == "dark" ? ColorScheme::dark : ColorScheme::light;
    else if (a == "--payload") s.payload = next();
    else if (a == "--open-qr") s.openQR = true;
    else if (a == "--size") {
      auto wh = next().split('x');
      // "800x600" splits into two parts and is taken; a value without exactly one "x" leaves the
      // default size and sizeGiven untouched.
      if (wh.size() == 2) s.size = QSize(wh[0].toInt(), wh[1].toInt()), s.sizeGiven = true;
    } else if (a == "--out") s.out = next();
    else if (a == "--all") all = next();
    else if (a == "--out-dir") outDir = next();
    else {
      std::fprintf(stderr, "kelvane-shot: unknown argument %s\n", qPrintable(a));
      return 2;
    }
  }
  // A batch run ignores the single-shot options. Exit codes are 2 for a wrong command line, and 1
  // for a failed picture or a QML warning even when all the pictures were written.
  if (!all.isEmpty()) {
    int rc = renderAll(all, outDir.isEmpty() ? "." : outDir);
    if (qmlWarnings > 0) std::fprintf(stderr, "kelvane-shot: %d QML warnings\n", qmlWarnings);
    return qmlWarnings > 0 ? 1 : rc;
  }
  if (s.out.isEmpty()) {
    std::fprintf(stderr, "usage: kelvane-shot --page onboarding|main|home|popover|qr [--state FIXTURE] [--open-qr] "
                         "[--appearance NAME] [--scheme light|dark] --out FILE\n");
    return 2;
  }
  return render(s) && qmlWarnings == 0 ? 0 : 1;
}
