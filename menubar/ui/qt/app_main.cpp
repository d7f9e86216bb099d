// kelvane: the desktop application. A tray icon when the session has one, else the main
// window; the one-shot modes of the first argument; one copy per session.
//   kelvane [--fake-model FIXTURE] [--popover]   (without a fixture: the real model)
//   kelvane --request-access | --diagnose-access | --diagnose-terminal
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <cstdio>

#include "menubar/core/relay_client.h"
#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/present/modes.h"
#include "menubar/ui/qt/bridge.h"
#include "menubar/ui/qt/desktop_model.h"
#include "menubar/ui/qt/folder_panel.h"
#include "menubar/ui/qt/single_instance.h"
#include "menubar/ui/qt/tray.h"

namespace kelvane {
namespace {

// Written in the signal handler at [1], read by the event loop at [0].
int signalPipe[2] = {-1, -1};
// A handler may call only async-signal-safe functions. write() is one and QApplication::quit() is
// not, so the handler just sends a byte and the event loop does the quitting.
void onTerminate(int) {
  char c = 1;
  (void)!::write(signalPipe[1], &c, 1);
}

bool trace() { return qEnvironmentVariableIsSet("KELVANE_TRACE"); }
// Flushed per line so that a reader on a pipe sees each line at once, not when the buffer fills.
void traceLine(const std::string& line) {
  if (!trace()) return;
  std::printf("kelvane: %s\n", line.c_str());
  std::fflush(stdout);
}

int runMode(const std::string& mode) {
  // No accessibility service stands between this application and the desktop here: it is
  // trusted, so the prompt never shows.
  constexpr bool trusted = true;
  if (mode == "--request-access") return 0;
  ModeResult r = mode == "--diagnose-access" ? diagnoseAccess(trusted, executableDir())
                                             : diagnoseTerminal(executableDir());
  std::fputs(r.out.c_str(), stdout);
  return r.status;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  using namespace kelvane;
  FakeModel fake;
  fake.state.address = Relay::defaultServer();
  QString fixture;
  bool popover = false;
  // The ++i steps over the fixture's path so that it is not read as an option. A "--fake-model"
  // that comes last has no path and is ignored, which leaves the real model in use.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fake-model" && i + 1 < argc) fixture = argv[++i];
    else if (a == "--popover") popover = true;
  }
  if (!fixture.isEmpty()) {
    auto s = fake.loadInto(fixture.toStdString());
    if (!s) {
      std::fprintf(stderr, "kelvane: %s\n", s.error().text().c_str());
      return 2;
    }
  }
  // The modes return before a QApplication exists and before the single copy is claimed, so they
  // also run beside an open application.
  if (auto mode = modeOf(argc, argv)) return runMode(*mode);

  QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  QApplication app(argc, argv);
  app.setApplicationName("Kelvane");
  // Closing or hiding the last window leaves the application in the tray; it ends through
  // quitRequested or a signal.
  app.setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Basic");
  installQtChineseTexts(app);

  SingleInstance instance;
  // Claimed before any model is built, so a second start does no work of its own. It ends with 0,
  // as a success.
  if (!instance.claim()) {
    traceLine("another copy runs");
    return 0;
  }

  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A signal that arrives before app.exec() is not lost: its byte waits in the socket until the
    // loop runs. If the socket pair cannot be made, the handlers are not installed and the signals
    // keep their default effect.
    auto* n = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(n, &QSocketNotifier::activated, &app, [&] {
      char c;
      (void)!::read(signalPipe[0], &c, 1);
      app.quit();
    });
  }

  std::unique_ptr<DesktopModel> real;
  // Built after app because its timers and clipboard need a running Qt application, and declared
  // after it so that it is destroyed first.
  if (fixture.isEmpty()) real = std::make_unique<DesktopModel>(bundleResources(executableDir().value_or(".")));
  ViewModel& model = real ? static_cast<ViewModel&>(real->model()) : fake;

  // Lightness runs from 0 to 255: a window colour of #202020 has 32 and gives dark, #f0f0f0 has
  // 240 and gives light.
  auto scheme = app.palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
  bool animate = !qEnvironmentVariableIsSet("KELVANE_NO_ANIMATIONS");
  Ui ui(model, scheme, animate);
  // Ui has already computed its trees in its constructor, so view values taken from the fixture
  // need another refresh to show.
  if (!real && fake.settingsSection) {
    ui.view().settingsSection = *fake.settingsSection;
    ui.refresh();
  }
  if (!real && (fake.showMoreTools || fake.deleting)) {
    ui.view().showMoreTools = fake.showMoreTools;
    ui.view().deleting = fake.deleting;
    ui.refresh();
  }
  // Declared after ui and model, so the engine and its windows are destroyed before the objects
  // they bind to. The engine owns the image providers added here.
  QQmlApplicationEngine engine;
  engine.addImageProvider("qr", new QRImageProvider);
  engine.addImageProvider("crop", new CropImageProvider(model));
  // Must be set before the first load, since the layouts bind to "ui" as they are created.
  engine.rootContext()->setContextProperty("ui", &ui);

  QQuickWindow* main = nullptr;
  QQuickWindow* panel = nullptr;
  auto load = [&](const char* file) -> QQuickWindow* {
    engine.load(QUrl(QString("qrc:/kelvane/qml/") + file));
    if (engine.rootObjects().isEmpty()) return nullptr;
    return qobject_cast<QQuickWindow*>(engine.rootObjects().last());
  };
  // The window is loaded at its first showing and kept for later ones. The connection is made
  // before show(), so the first showing already reaches restore.
  auto showMain = [&] {
    if (!main) {
      main = load("Main.qml");
      if (!main) return;
      QObject::connect(main, &QWindow::visibleChanged, &app, [&](bool v) {
        if (v) model.restore(false);
      });
    }
    main->show();
    main->raise();
    main->requestActivate();
    traceLine("main window shown");
  };
  QSystemTrayIcon* tray = nullptr;
  // Beside the tray icon (the pointer when the tray does not tell where its icon is), whole on
  // the screen that holds it; again when the panel grows or shrinks while it shows.
  auto placePanel = [&] {
    QRect icon = tray ? tray->geometry() : QRect();
    // Some trays report an empty rectangle; a 1x1 one at the pointer then stands in as the anchor.
    QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(QCursor::pos(), QSize(1, 1));
    // screenAt gives null for a point on no screen, hence the primary screen as a fallback.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect at = panelPlacement(anchor, panel->size(), screen->availableGeometry());
    panel->setPosition(at.topLeft());
    auto s = screen->availableGeometry();
    traceLine("panel at " + std::to_string(at.x()) + "," + std::to_string(at.y()) + " " + std::to_string(at.width()) + "x" +
              std::to_string(at.height()) + " on " + std::to_string(s.x()) + "," + std::to_string(s.y()) + " " +
              std::to_string(s.width()) + "x" + std::to_string(s.height()));
  };
  auto showPanel = [&](bool asWindow) {
    if (!panel) {
      panel = load("PopoverWindow.qml");
      if (!panel) return;
      QObject::connect(panel, &QWindow::visibleChanged, &app, [](bool shown) {
        if (!shown) traceLine("panel hidden");
      });
      // The popup flags and the height hook are set once, when the panel is created. As a plain
      // window it keeps its own flags and its place is left to the window manager.
      if (!asWindow) {
        panel->setFlags(Qt::Popup | Qt::FramelessWindowHint);
        QObject::connect(panel, &QWindow::heightChanged, &app, [&] {
          if (panel->isVisible()) placePanel();
        });
      }
    }
    // Placed before show() so that the panel does not appear elsewhere and jump.
    if (!asWindow) placePanel();
    panel->show();
    panel->requestActivate();
    traceLine("panel shows " + model.state.displayDeviceName() + " · " + popoverStatus(model.state).text);
  };

  QObject::connect(&ui, &Ui::openMainRequested, &app, [&] {
    if (panel && (panel->flags() & Qt::Popup)) panel->hide();
    showMain();
  });
  QObject::connect(&ui, &Ui::quitRequested, &app, &QCoreApplication::quit);
  QObject::connect(&instance, &SingleInstance::raiseRequested, &app, [&] {
    traceLine("raised");
    showMain();
  });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [&](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) ui.act("app.active");
  });
  // The delegate's will-terminate and the window's own hook; the second call does nothing more.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
    model.shutdownForExit();
    ui.act("app.willTerminate");
  });

  if (popover) {
    showPanel(true);
  } else if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray = new QSystemTrayIcon(trayIcon(model.state.menuBarSymbol), &app);
    tray->setToolTip("Kelvane");
    traceLine("tray icon " + model.state.menuBarSymbol);
    // Drawn again when the symbol changes, and only then.
    QObject::connect(&ui, &Ui::changed, tray, [&, symbol = model.state.menuBarSymbol]() mutable {
      if (model.state.menuBarSymbol == symbol) return;
      symbol = model.state.menuBarSymbol;
      tray->setIcon(trayIcon(symbol));
      traceLine("tray icon " + symbol);
    });
    // The activation reason is ignored: each kind of click toggles the panel.
    QObject::connect(tray, &QSystemTrayIcon::activated, &app, [&](QSystemTrayIcon::ActivationReason) {
      if (panel && panel->isVisible()) panel->hide();
      else showPanel(false);
    });
    tray->show();
  } else {
    showMain();
  }
  // With neither a window nor a tray icon the user could not reach or quit the application, so it
  // ends before the loop starts.
  if (!main && !panel && !tray) return 1;
  // What the main window's first showing does, whether or not the window ever shows: the
  // start into the tray restores the saved login too. A later showing finds it tried.
  model.restore(false);
  traceLine("ready");
  // What the window shows, each time it changes.
  std::string shown;
  // Prints only when the text differs from the last one, since changed comes far more often than a
  // new step.
  auto traceShown = [&] {
    std::string now = showsMainShell(model.state, ui.view()) ? "shell"
                                                               : "onboarding step " + std::to_string(onboardingStep(model.state));
    if (now != shown) traceLine("shows " + (shown = now));
  };
  if (trace()) {
    traceShown();
    QObject::connect(&ui, &Ui::changed, &app, traceShown);
  }
  int rc = app.exec();
  // Comes before the locals are destroyed: closing windows can still call controls, and from here
  // on they do nothing.
  ui.detach();
  // Lists the calls the fake model recorded, joined by " | ", so a run can be compared with what
  // was expected.
  if (trace() && !real) {
    std::string calls;
    for (const auto& c : fake.calls) calls += (calls.empty() ? "" : " | ") + c;
    traceLine("calls " + calls);
  }
  return rc;
}
