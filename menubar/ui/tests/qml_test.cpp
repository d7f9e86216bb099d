// The window and the panel on the offscreen platform: typing, Return, clicks and the
// dialogs' and sheets' hooks, with items found by object name.
#include <QPushButton>
#include <QApplication>
#include <QAccessible>
#include <QColor>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QDir>
#include <QFile>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The interface's waits have a ceiling that only a hang reaches (QTest's own is 5 s).
constexpr int kHangMs = 60000;
#undef QTRY_VERIFY
// Redefined after the QTest header so that the plain forms below poll with kHangMs. A wait ends as
// soon as its condition holds, so the long ceiling costs time only when a test is about to fail.
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, kHangMs)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, kHangMs)

#include "menubar/ui/present/fake_model.h"
#include "menubar/ui/present/settings_page.h"
#include "menubar/ui/present/settings_preview.h"
#include "menubar/ui/qt/bridge.h"
#include "menubar/ui/qt/desktop_model.h"
#include "menubar/ui/qt/folder_panel.h"
#include "menubar/ui/tests/qml_test.h"

using namespace kelvane;

namespace {

// Depth-first search over the visual tree, parents before children, and the first match wins.
// QQuickItem's isVisible() also takes hidden ancestors into account, so null means "not there or
// not shown". The tests rely on that when they write !h.item(...) for something that must not be
// on screen.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (auto* c : root->childItems())
    if (auto* f = findItem(c, name)) return f;
  return nullptr;
}

// One view over a fake model, shown in its own window.
struct Harness {
  // Declared first because members are destroyed in reverse order: the model must outlive the Ui
  // and the crop image provider, which are both given a reference to it.
  FakeModel model;
  std::unique_ptr<Ui> ui;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> root;

  // Takes the model's state as JSON and a QML file from the resources. A bad fixture or a QML
  // error ends the whole run through qFatal, since no check could mean anything without a view.
  Harness(const char* fixture, const char* file = "MissionControl.qml", QSize size = {920, 640}) {
    auto s = model.parseInto(fixture);
    if (!s) qFatal("fixture: %s", s.error().text().c_str());
    ui = std::make_unique<Ui>(model, ColorScheme::light, false);
    // The engine takes ownership of image providers, so these two are never deleted here.
    engine.addImageProvider("qr", new QRImageProvider);
    engine.addImageProvider("crop", new CropImageProvider(model));
    // The context property has to exist before create(), because the bindings that read "ui" are
    // evaluated while the component is being built.
    engine.rootContext()->setContextProperty("ui", ui.get());
    QQmlComponent c(&engine, QUrl(QString("qrc:/kelvane/qml/") + file));
    root.reset(c.create());
    if (!root) qFatal("%s", qPrintable(c.errorString()));
    auto* item = qobject_cast<QQuickItem*>(root.get());
    // This sets only the visual parent, which puts the item into the window's scene. The root
    // pointer still owns the object.
    item->setParentItem(window.contentItem());
    item->setSize(size);
    window.resize(size);
    window.show();
    settle();
  }
  ~Harness() {
    // The Ui is detached while the view still exists, then the view is destroyed ahead of the
    // window, the engine and the Ui its bindings read.
    ui->detach();
    root.reset();
  }
  // Several passes, because handling one event can post another. It doesn't wait for timers or
  // animations; whatever depends on those needs a QTRY check.
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  QQuickItem* item(const QString& name) { return findItem(window.contentItem(), name); }
  // Returns false only when no visible item has the name. A disabled item still counts as clicked,
  // so a test that expects no effect must check the model's calls or state and not this result.
  bool click(const QString& name) {
    auto* it = item(name);
    if (!it) return false;
    // The centre of the item in scene coordinates, which are the window's own coordinates here, as
    // the mouse event is sent to the window.
    QPointF c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, c.toPoint());
    settle();
    return true;
  }
  // Adds to the text already in the field; it doesn't clear it first. To replace the content,
  // select it beforehand, as the preview port test does.
  bool type(const QString& name, const QString& text) {
    auto* it = item(name);
    if (!it) return false;
    it->forceActiveFocus();
    // Each character travels as the text of a key event with an unknown key code, so characters
    // without a key of their own, such as Chinese ones, can be typed too.
    for (QChar ch : text) QTest::sendKeyEvent(QTest::Click, &window, Qt::Key_unknown, ch, Qt::NoModifier);
    settle();
    return true;
  }
  // The key goes to whatever has focus in the window, so after type() it reaches the field that
  // was just filled.
  void key(Qt::Key k) {
    QTest::keyClick(&window, k);
    settle();
  }
  // Looks for an exact match in the fake model's call log, arguments included, as in
  // "pair(replace: true)". It tells that the call happened at least once since the log was last
  // cleared, not how often or when.
  bool called(const std::string& call) const {
    return std::find(model.calls.begin(), model.calls.end(), call) != model.calls.end();
  }
};

// Clicks an item and returns every text that `name` showed meanwhile: a label that lasts
// 1.8 s may be gone by the time a loaded machine returns from the click.
QStringList clickShowing(Harness& h, const QString& click, const QString& name, bool& clicked) {
  QStringList seen;
  // Reads the label at each change the Ui signals while the click is processed. The lambda holds
  // references to locals of this function, so the connection must be cut before returning.
  auto c = QObject::connect(h.ui.get(), &Ui::changed, [&] {
    if (auto* i = h.item(name)) seen << i->property("text").toString();
  });
  clicked = h.click(click);
  QObject::disconnect(c);
  // One more reading after the click, for a label that is still showing or changed without a
  // signal. The list may hold the same text several times, so callers test it with contains().
  if (auto* i = h.item(name)) seen << i->property("text").toString();
  return seen;
}

QQuickWindow& window(Harness& h) { return h.window; }

// The main window's view over the real model of this desktop, in its own window.
struct RealView {
  // Same order of members as in Harness, but the model comes from outside by reference and must
  // outlive this object.
  std::unique_ptr<Ui> ui;
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QObject> root;

  // The default height is larger than the harness's 640, so that more of a long page lies inside
  // the window, where a click at an item's centre can reach it.
  explicit RealView(ViewModel& model, QSize size = {920, 1300}) {
    ui = std::make_unique<Ui>(model, ColorScheme::light, false);
    engine.addImageProvider("qr", new QRImageProvider);
    engine.addImageProvider("crop", new CropImageProvider(model));
    engine.rootContext()->setContextProperty("ui", ui.get());
    QQmlComponent c(&engine, QUrl("qrc:/kelvane/qml/MissionControl.qml"));
    root.reset(c.create());
    if (!root) qFatal("%s", qPrintable(c.errorString()));
    auto* item = qobject_cast<QQuickItem*>(root.get());
    item->setParentItem(window.contentItem());
    item->setSize(size);
    window.resize(size);
    window.show();
    settle();
  }
  ~RealView() {
    // Same order as in Harness: detach, then destroy the view, while the caller's model is still
    // alive.
    ui->detach();
    root.reset();
  }
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  QQuickItem* item(const QString& name) { return findItem(window.contentItem(), name); }
  bool click(const QString& name) {
    auto* it = item(name);
    if (!it) return false;
    QPointF c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, c.toPoint());
    settle();
    return true;
  }
  // An absent or hidden item reads as "(none)", so a comparison fails with a readable text instead
  // of following a null pointer.
  QString text(const QString& name) {
    auto* it = item(name);
    return it ? it->property("text").toString() : QString("(none)");
  }
};

// What the user does in Qt's directory dialog: types a folder and presses the accepting
// button, or presses the other one.
struct DialogAnswer {
  QString folder;  // empty: cancel
  // One entry per dialog shown, in order. Its size also numbers the screenshots, so the first
  // dialog is saved as folder-dialog-1.png.
  QStringList prompts;
  QStringList rejectTexts;
  // Stays true only while each dialog seen so far asked for directories; one that didn't turns it
  // false for good.
  bool directoriesOnly = true;
  // Called with the dialog that the folder panel is showing. Each path out of here presses a
  // button or rejects, so the dialog can't stay open and block the test.
  void operator()(QFileDialog& d) {
    prompts << d.labelText(QFileDialog::Accept);
    directoriesOnly = directoriesOnly && d.fileMode() == QFileDialog::Directory && d.testOption(QFileDialog::ShowDirsOnly);
    auto* box = d.findChild<QDialogButtonBox*>();
    // The object name of the line edit inside Qt's own widget dialog. A native dialog would have
    // no such child, and the dialog is then rejected, which the test sees as a cancel.
    auto* edit = d.findChild<QLineEdit*>("fileNameEdit");
    if (!box || !edit) return d.reject();
    auto* ok = box->button(QDialogButtonBox::Open);
    auto* cancel = box->button(QDialogButtonBox::Cancel);
    if (!ok || !cancel) return d.reject();
    // Recorded so that the test can check the language of Qt's own button text, which doesn't come
    // from the QML.
    rejectTexts << cancel->text();
    QDir().mkpath("shots");
    d.grab().save("shots/folder-dialog-" + QString::number(prompts.size()) + ".png");
    if (folder.isEmpty()) return QTest::mouseClick(cancel, Qt::LeftButton);
    edit->setText(folder);
    QTest::mouseClick(ok, Qt::LeftButton);
  }
};

}  // namespace

// The style has to be chosen before the first QML that uses Qt Quick Controls is loaded, so it is
// done once, ahead of the tests. Basic doesn't depend on the platform's native look.
void QmlTest::initTestCase() { QQuickStyle::setStyle("Basic"); }
// A warning of our own QML (a missing property, a failed binding, a binding loop) fails the test.
void QmlTest::init() { QTest::failOnWarning(QRegularExpression("qrc:/kelvane/")); }

void QmlTest::loginTypingReturnAndStepChange() {
    Harness h(R"({"hostName":"studio"})");
    // The fixture has neither an account nor a pairing, so the window starts at the login step and
    // the naming step must not be visible.
    QVERIFY(h.item("loginUsername"));
    QVERIFY(!h.item("bindName"));
    QVERIFY(h.type("loginUsername", "bob"));
    // Typed text reaches the model's state with the keystrokes, without waiting for a submit.
    QCOMPARE(h.model.state.username, std::string("bob"));
    // The button stays disabled until a password is typed.
    QVERIFY(h.click("loginSubmit"));
    // The click above landed on the disabled button, which click() reports as true, so only the
    // empty call log shows that nothing was sent.
    QVERIFY(!h.called("authenticate"));
    QVERIFY(h.type("loginPassword", "secret-pass"));
    QCOMPARE(h.model.state.password, std::string("secret-pass"));
    h.key(Qt::Key_Return);
    QVERIFY(h.called("authenticate"));
    QCOMPARE(h.model.state.account, std::string("bob"));
    // The next step may take longer to appear than the event passes in key(), so it is waited for.
    // The title below can then be read directly.
    QTRY_VERIFY(h.item("bindName"));
    QCOMPARE(h.item("stepTitle")->property("text").toString(), QString("给这台电脑起个名字"));
  }

// No username is set in the fixture and none is typed: a password alone is enough for Return to
// start the login.
void QmlTest::returnInPasswordWithoutUserStillAuthenticates() {
    Harness h(R"({})");
    QVERIFY(h.type("loginPassword", "x"));
    h.key(Qt::Key_Return);
    QVERIFY(h.called("authenticate"));
  }

void QmlTest::signupShortPasswordShowsBanner() {
    Harness h(R"({"username":"bob"})");
    QVERIFY(h.click("loginModeSignup"));
    QVERIFY(h.model.state.signup);
    // Nine characters, which sign-up turns down with its own message. The button accepts the click
    // here, so the length is judged on submit and not by disabling the button.
    QVERIFY(h.type("loginPassword", "123456789"));
    QVERIFY(h.click("loginSubmit"));
    QCOMPARE(h.model.state.error, std::string(kSignupPasswordTooShort));
    QTRY_VERIFY(h.item("errorBanner"));
    QVERIFY(h.click("errorClose"));
    // The model's error is cleared within the click, while the banner may need a little longer to
    // leave. Hence a plain check here and a waiting one below.
    QVERIFY(h.model.state.error.empty());
    QTRY_VERIFY(!h.item("errorBanner"));
  }

void QmlTest::replaceAlertPairs() {
  Harness h(R"({"account":"bob","deviceName":"工作室"})");
  QVERIFY(!h.item("replaceAlertConfirm"));
  // Cancelling only closes.
  QVERIFY(h.click("bindReplace"));
  // The alert follows a flag in the model's state. The test checks the flag at once and then waits
  // for the alert's buttons to appear or go.
  QVERIFY(h.model.state.replacing);
  QTRY_VERIFY(h.item("replaceAlertCancel"));
  // Comparing the number of logged calls proves that Cancel sent nothing at all, not just that it
  // didn't pair.
  size_t before = h.model.calls.size();
  QVERIFY(h.click("replaceAlertCancel"));
  QCOMPARE(h.model.calls.size(), before);
  QVERIFY(!h.model.state.replacing);
  QTRY_VERIFY(!h.item("replaceAlertCancel"));
  QVERIFY(h.click("bindReplace"));
  QTRY_VERIFY(h.item("replaceAlertConfirm"));
  QVERIFY(h.click("replaceAlertConfirm"));
  // The confirming button is the one that carries replace: true to the model; the flag is dropped
  // in the same click.
  QVERIFY(h.called("pair(replace: true)"));
  QVERIFY(!h.model.state.replacing);
  QTRY_VERIFY(!h.item("replaceAlertConfirm"));
  // Paired: the permission step follows.
  QTRY_VERIFY(h.item("permissionPrimary"));
}

void QmlTest::laterOpensShellAndNavigation() {
    Harness h(R"({"account":"bob","pairing":{"device":"studio"}})");
    // Paired but without accessibility, so the window stops at the permission step before the main
    // shell.
    QVERIFY(h.item("permissionPrimary"));
    QVERIFY(h.click("permissionLater"));
    QTRY_VERIFY(h.item("mainShell"));
    QVERIFY(h.click("nav_apps"));
    // Choosing a tab in the sidebar also closes the presets panel, which otherwise could stay open
    // over the new page.
    QVERIFY(h.called("closeWorkspaces"));
    QVERIFY(h.model.state.selectedTab == MissionTab::apps);
    QTRY_VERIFY(h.item("appsTitle"));
    QCOMPARE(h.item("appsTitle")->property("text").toString(), QString("应用"));
    QVERIFY(h.click("sidebarToggle"));
    // Whether the sidebar is collapsed is kept in the view's state, not in the model.
    QVERIFY(h.ui->view().sidebarCollapsed);
  }

void QmlTest::pickerSheetDismissalClearsChoices() {
    Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"choosing":true,
                  "choices":[{"bundle":"com.openai.codex","id":"1:2:3","title":"Codex · a  #2"}]})");
    QTRY_VERIFY(h.item("windowPickerSheet") || h.model.state.choosing);
    h.key(Qt::Key_Escape);
    // Dismissing has two parts, the flag and the list of windows. Both must be cleared, or an old
    // list would still be there after the sheet has closed.
    QTRY_VERIFY(!h.model.state.choosing);
    QVERIFY(h.model.state.choices.empty());
  }

void QmlTest::pickerRowsAndScopeBar() {
    // Two windows of one app with equal titles: two rows, told apart by their identities.
    Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"selectedTab":"应用",
                  "selection":{"enabled":["Codex"]},
                  "onScreen":[{"bundle":"com.openai.codex","id":"5:1:9","title":"Codex"},
                              {"bundle":"com.openai.codex","id":"5:2:9","title":"Codex"}]})",
              "MissionControl.qml", {920, 1300});
    // The bar sits in the more-tools group, shown once expanded.
    QVERIFY(!h.item("scopeTitle"));
    QVERIFY(h.click("appsMoreTools"));
    // This pointer is used until the picked window has been removed again, so the test also relies
    // on the title item staying the same object while its text changes.
    auto* title = h.item("scopeTitle");
    QVERIFY(title);
    QCOMPARE(title->property("text").toString(), QString("共享单个窗口画面"));
    // Cutting a region and removing the window make sense only once a window is chosen, so neither
    // button is shown before that.
    QVERIFY(!h.item("scopeRegion") && !h.item("scopeRemove"));
    QVERIFY(h.click("scopeChoose"));
    QTRY_VERIFY(h.item("pickerRow_5:1:9") && h.item("pickerRow_5:2:9"));
    // The second of the two equal titles is picked on purpose: taking the first match by title
    // would give 5:1:9 and fail the check below.
    QVERIFY(h.click("pickerRow_5:2:9"));
    QTRY_VERIFY(h.model.state.choices.empty());
    QCOMPARE(h.model.state.selection.window->id, std::string("5:2:9"));
    // Sharing a single window turns on picture-only, and removing the window turns it off again.
    // The two are expected to change together.
    QVERIFY(h.model.state.selection.pictureOnly);
    QCOMPARE(title->property("text").toString(), QString("Codex"));
    QVERIFY(h.item("scopeRegion"));
    QVERIFY(h.click("scopeRemove"));
    QVERIFY(!h.model.state.selection.window && !h.model.state.selection.pictureOnly);
    QCOMPARE(title->property("text").toString(), QString("共享单个窗口画面"));

    // Escape leaves the selection as it was and empties the list.
    QVERIFY(h.click("scopeChoose"));
    // The row is awaited before Escape is sent, so that the key meets an open sheet with a filled
    // list.
    QTRY_VERIFY(h.item("pickerRow_5:1:9"));
    h.key(Qt::Key_Escape);
    QTRY_VERIFY(!h.model.state.choosing);
    QVERIFY(h.model.state.choices.empty());
    QVERIFY(!h.model.state.selection.window);
  }

void QmlTest::terminalBarModeAndLongPath() {
    // A 400-character folder name can't fit on one line at this window width, which forces the
    // label to shorten it.
    std::string dir = "/home/bob/" + std::string(400, 'x') + "/end";
    // The temporary string lives until the end of this declaration. That is long enough, because
    // the constructor parses the fixture and doesn't keep the pointer.
    Harness h(("{\"account\":\"bob\",\"pairing\":{},\"accessibilityReady\":true,\"selectedTab\":\"应用\","
               "\"selection\":{\"enabled\":[\"Terminal\"],\"terminalDirectory\":\"" + dir + "\"}}").c_str(),
              "MissionControl.qml", {920, 1300});
    QVERIFY(h.click("appsMoreTools"));
    auto* path = h.item("terminalPath");
    QVERIFY(path);
    // A truncated text with one line and a height under 30 shows that the path is shortened and
    // not wrapped, so a long path can't push the rest of the card down.
    QVERIFY(path->property("truncated").toBool());
    QCOMPARE(path->property("lineCount").toInt(), 1);
    QVERIFY(path->height() < 30);
    QVERIFY(h.click("terminalMode_1"));
    QVERIFY(h.model.state.selection.projectMode);
    QVERIFY(h.click("terminalFolder"));
    QVERIFY(h.called("folder(shareFiles: false)"));
    QCOMPARE(h.model.state.selection.terminalDirectory(), std::optional<std::string>(dir));  // panel cancelled
  }

void QmlTest::cropDragGivesItsString() {
    Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"selectedTab":"应用",
                  "selection":{"enabled":["Codex"],"window":{"bundle":"com.openai.codex","id":"5:1:9","title":"Codex"}},
                  "cropping":{"grant":{"bundle":"com.openai.codex","id":"5:1:9","title":"Codex"},
                              "width":1200,"height":800,"pixels":[1500,1000]}})");
    // The QTRY below assigns inside its condition, so each poll looks the item up again and the
    // pointer is set once the sheet is visible.
    QQuickItem* area = nullptr;
    QTRY_VERIFY((area = h.item("cropArea")));
    // The 1200 by 800 window is shown at a scale of 0.6: 1200 × 0.6 = 720 and 800 × 0.6 = 480. The
    // drag below is given in these shown units.
    QCOMPARE(area->width(), 720.0);
    QCOMPARE(area->height(), 480.0);
    auto* save = h.item("cropRegion");
    QVERIFY(save && !save->isEnabled());  // nothing dragged yet
    // Turns a point inside the crop area into window coordinates, which the simulated mouse events
    // need.
    auto at = [&](double x, double y) { return area->mapToScene(QPointF(x, y)).toPoint(); };
    // Dragged up and to the left, past nothing: from (540, 288) to (180, 48).
    QTest::mousePress(&window(h), Qt::LeftButton, {}, at(540, 288));
    // Four moves of 90 left and 60 up: (450, 228), (360, 168), (270, 108) and (180, 48). The last
    // one equals the release point.
    for (int i = 1; i <= 4; ++i) QTest::mouseMove(&window(h), at(540 - 90 * i, 288 - 60 * i));
    QTest::mouseRelease(&window(h), Qt::LeftButton, {}, at(180, 48));
    h.settle();
    // The drag ran backwards, yet the rectangle starts at its upper left corner and has positive
    // sizes: 540 − 180 = 360 wide and 288 − 48 = 240 high.
    QCOMPARE(h.ui->view().cropRect, (CropRect{180, 48, 360, 240}));
    QTRY_VERIFY(save->isEnabled());
    // The dragged sheet, for people to look at.
    QDir().mkpath("shots");
    h.window.grabWindow().save("shots/crop-selected.png");
    QVERIFY(h.click("cropRegion"));
    QTRY_VERIFY(!h.model.state.cropping);
    // The string holds the window's size and then left, top, right and bottom as fractions, not
    // width and height: 180/720 = 0.25, 48/480 = 0.1, 540/720 = 0.75 and 288/480 = 0.6.
    QCOMPARE(h.model.state.selection.window->crop, std::optional<std::string>("1200,800,0.25,0.1,0.75,0.6"));
    QVERIFY(h.model.state.selection.pictureOnly);
  }

void QmlTest::lessonSheetRunsTheCommand() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Mimics the layout of an app bundle. The fixture names only the Resources folder, and the
    // command is then found beside it, in Contents/MacOS.
    QDir(dir.path()).mkpath("Contents/MacOS");
    QDir(dir.path()).mkpath("Contents/Resources");
    QDir(dir.path()).mkpath("home");
    // Replaces the command with a shell script. It is called again before each run with other
    // contents. A QVERIFY that fails in here leaves just the lambda, though the test is still
    // marked as failed.
    auto writeOrvik = [&](const QByteArray& body) {
      QFile f(dir.filePath("Contents/MacOS/orvik"));
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("#!/bin/sh\n" + body);
      f.close();
      // The owner's execute bit is needed, as a newly created file doesn't have it and the script
      // could not be started.
      f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // Prints the environment it was started with, then fails.
    writeOrvik("tr '\\0' '\\n' < /proc/$$/environ | sort; exit 1\n");
    // The home folder given to the model lies in the temporary directory, so the rule file that
    // the second script writes doesn't touch the real home.
    std::string fixture = "{\"account\":\"bob\",\"pairing\":{},\"accessibilityReady\":true,\"home\":\"" +
                          dir.filePath("home").toStdString() + "\",\"resources\":\"" +
                          dir.filePath("Contents/Resources").toStdString() + "\"}";
    Harness h(fixture.c_str());
    // The sheet is opened through the view's state instead of a click. refresh() is needed because
    // a direct write to that state tells nobody about the change.
    h.ui->view().learning = true;
    h.ui->refresh();
    QTRY_VERIFY(h.item("lessonLearn"));
    QVERIFY(!h.item("lessonRollback"));  // no rule learned yet
    QDir().mkpath("shots");
    h.window.grabWindow().save("shots/lesson-idle.png");
    QVERIFY(h.click("lessonLearn"));
    QTRY_VERIFY_WITH_TIMEOUT(h.item("lessonNotice"), kHangMs);
    auto* notice = h.item("lessonNotice");
    // The whole environment, compared exactly: the command gets these four variables and nothing
    // else from this process. HOME stays the user's, while ORVIK_HOME is the model's home. The
    // script reads its start environment from /proc, so variables the shell adds later don't show
    // up, and sort fixes the order.
    QString want = QString("HOME=%1\nORVIK_HOME=%2\nORVIK_PROBE=%3\nPATH=/usr/bin:/bin")
                       .arg(qEnvironmentVariable("HOME"), dir.filePath("home"), dir.filePath("Contents/MacOS/probe"));
    QCOMPARE(notice->property("text").toString(), want);
    // A failed run is shown in the palette's "bad" colour. The expected value comes from the
    // published palette, so the check holds for whichever theme is active.
    QCOMPARE(notice->property("color").value<QColor>(), QColor(h.ui->v()["p"].toMap()["bad"].toString()));
    h.window.grabWindow().save("shots/lesson-failed.png");

    // Escape while watching stops the command and keeps the sheet; once idle it closes it.
    writeOrvik("echo '{}' > \"$ORVIK_HOME/codex-model-rule.json\"; exec sleep 30\n");
    // The script writes the rule file and then stays alive for 30 seconds, which gives the checks
    // a running command to look at. Because of exec, sleep takes the shell's place and ends when
    // the process is stopped.
    QVERIFY(h.click("lessonLearn"));
    QTRY_VERIFY(h.item("lessonWatching"));
    // While the command runs, the closing button changes its label to say that it stops the
    // watching, and a second run can't be started.
    QCOMPARE(h.item("lessonClose")->property("text").toString(), QString("停止观察"));
    QVERIFY(!h.item("lessonLearn")->isEnabled());
    QTRY_VERIFY(h.item("lessonRollback"));  // the rule file appeared: rollback is offered at once
    h.window.grabWindow().save("shots/lesson-watching.png");
    h.key(Qt::Key_Escape);
    // Two conditions, because the watching state must end and its notice must appear. The check
    // after them makes sure that this first Escape left the sheet open.
    QTRY_VERIFY_WITH_TIMEOUT(!h.item("lessonWatching") && h.item("lessonNotice"), kHangMs);
    QCOMPARE(h.item("lessonNotice")->property("text").toString(), QString("观察已停止。"));
    QVERIFY(h.ui->view().learning);

    // A huge output scrolls inside the sheet; the sheet and its buttons stay in the window.
    writeOrvik("i=0; while [ $i -lt 400 ]; do echo \"line $i of what the command printed\"; i=$((i+1)); done; exit 1\n");
    QVERIFY(h.click("lessonLearn"));
    QTRY_VERIFY_WITH_TIMEOUT(h.item("lessonNotice") &&
                                 h.item("lessonNotice")->property("text").toString().endsWith("line 399 of what the command printed"),
                             20000);
    QRectF window(0, 0, h.window.width(), h.window.height());
    // True only if the item is visible and its whole rectangle, in scene coordinates, lies in the
    // window; a part cut off at an edge is enough to fail.
    auto inWindow = [&](const char* name) {
      auto* it = h.item(name);
      return it && window.contains(it->mapRectToScene(QRectF(0, 0, it->width(), it->height())));
    };
    QVERIFY(inWindow("lessonLearn"));
    QVERIFY(inWindow("lessonClose"));
    QVERIFY(inWindow("lessonNoticeView"));
    QVERIFY(h.item("lessonNoticeScroll"));
    // The text is taller than the view that holds it, which proves that the extra lines are
    // scrolled and don't stretch the sheet.
    QVERIFY(h.item("lessonNotice")->height() > h.item("lessonNoticeView")->height());
    h.window.grabWindow().save("shots/lesson-long-output.png");
    // No command is running now, so the same key that stopped the watching before closes the sheet
    // this time.
    h.key(Qt::Key_Escape);
    QTRY_VERIFY(!h.ui->view().learning);
  }

void QmlTest::accountSectionLongValuesAndUnbinding() {
    // More than 300 characters, so that the server row has to shorten what it displays.
    std::string address = "https://relay." + std::string(300, 'r') + ".example.com/kelvane";
    Harness h(("{\"account\":\"bob\",\"pairing\":{\"device\":\"studio\"},\"accessibilityReady\":true,"
               "\"selectedTab\":\"设置\",\"address\":\"" + address + "\"}").c_str());
    // The section belongs to the view's state. Writing it directly needs the refresh() that
    // follows, or the page would stay on the section it had.
    h.ui->view().settingsSection = SettingsSection::account;
    h.ui->refresh();
    h.settle();
    QTRY_VERIFY(h.item("settingsAccountSection"));
    // The server row: one line, cut in the middle, monospaced; the others in the default design.
    auto* server = h.item("accountValue_2Text");
    QVERIFY(server);
    // Checked together: shortened, a single line and of low height. A wrapped address would fail
    // the last two.
    QVERIFY(server->property("truncated").toBool());
    QCOMPARE(server->property("lineCount").toInt(), 1);
    QVERIFY(server->height() < 30);
    QCOMPARE(server->property("font").value<QFont>().family(), QString("monospace"));
    QVERIFY(h.item("accountValue_1Text")->property("font").value<QFont>().family() != QString("monospace"));
    QCOMPARE(h.item("accountValue_1Text")->property("text").toString(), QString("studio"));
    // Still selectable whole: a press selects the full text.
    QVERIFY(h.click("accountValue_2"));
    // The visible text and the selectable field are two items. The field holds the full address,
    // so copying isn't limited to the shortened form.
    auto* field = h.item("accountValue_2Field");
    QVERIFY(field);
    QCOMPARE(field->property("selectedText").toString(), QString::fromStdString(address));
    // Unbinding goes through the frame's alert; confirmed, the window shows the gate.
    QVERIFY(h.click("accountUnbind"));
    // The first click only raises a flag of the view. The call log is still empty at this point,
    // so nothing is unbound until the alert is confirmed.
    QVERIFY(h.ui->view().forgetting);
    QVERIFY(h.model.calls.empty());
    QTRY_VERIFY(h.item("forgetAlertConfirm"));
    QVERIFY(h.click("forgetAlertConfirm"));
    QVERIFY(h.called("forget"));
    // Without an account the main shell is replaced by the login gate, which takes the settings
    // page away with it.
    QTRY_VERIFY(!h.item("mainShell"));
    QVERIFY(!h.item("settingsAccountSection"));
  }

namespace {
// A signed-in, bound window on the settings page with the virtual display's apps.
std::string settingsWindow(const std::string& extra, const std::string& tab = "设置") {
  // extra is a piece of JSON: one or more members without braces or a leading comma. The comma is
  // added only when there is something to add, since a trailing one would make the fixture
  // invalid.
  return R"({"account":"bob","pairing":{"device":"studio"},"accessibilityReady":true,"selectedTab":")" + tab + R"(",
    "virtualQuickApps":[
      {"id":"com.openai.codex","name":"Codex","icon":"chevron.left.forwardslash.chevron.right","source":"Codex","running":false},
      {"id":"com.apple.Terminal","name":"Terminal","icon":"terminal.fill","source":"Terminal","running":true}],
    "virtualOtherApps":[{"id":"org.gimp.GIMP","name":"GIMP","icon":"macwindow","running":true}])" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}
// The item must be visible when this is called, as the result of the search is used without a
// check. Tests wait for its section or card first.
bool switchOn(Harness& h, const QString& name) { return h.item(name)->property("on").toBool(); }
}  // namespace

void QmlTest::settingsPillsSwitchSectionsAndAppear() {
  Harness h(settingsWindow(R"("settingsSection":"权限与连接","doctorAnswer":{})", "我的电脑").c_str());
  // The fake model parses the section from the fixture but the view has its own copy, so it is
  // carried over by hand.
  h.ui->view().settingsSection = *h.model.settingsSection;
  h.ui->refresh();
  // The access section is already selected, but the overview tab is in front. Selecting alone must
  // not start a check; showing it must.
  QVERIFY(!h.called("runDoctorCheck"));
  // Opened on the access section before any doctor check: one check.
  QVERIFY(h.click("nav_settings"));
  QTRY_VERIFY(h.called("runDoctorCheck"));
  QVERIFY(h.item("settingsAccessSlot"));
  QVERIFY(!h.item("settingsGeneralSection"));
  // The pill to press and the one section that must then be visible. The order goes back to
  // sections seen before, so that returning to one is covered as well as first opening it.
  struct {
    int pill;
    const char* shown;
  } steps[] = {{0, "settingsGeneralSection"}, {2, "settingsPreviewSlot"}, {3, "settingsAccountSection"},
               {1, "settingsAccessSlot"}, {0, "settingsGeneralSection"}};
  const char* sections[] = {"settingsGeneralSection", "settingsAccessSlot", "settingsPreviewSlot", "settingsAccountSection"};
  for (auto step : steps) {
    QVERIFY(h.click(QString("settingsPill_%1").arg(step.pill)));
    // Compares presence for all four names, so each step proves both that the right section is
    // shown and that the other three are gone.
    for (const char* name : sections) QCOMPARE(h.item(name) != nullptr, std::string(name) == step.shown);
    // The published section must match the array entry with the pill's index, which ties the order
    // of the pills to kAllSettingsSections.
    QCOMPARE(h.ui->v()["settings"].toMap()["section"].toString(),
             QString::fromUtf8(rawValue(kAllSettingsSections[static_cast<size_t>(step.pill)]).data()));
  }
  // Leaving the tab keeps the section; coming back on access after the check starts none.
  QVERIFY(h.click("settingsPill_1"));
  QVERIFY(h.click("nav_overview"));
  QTRY_VERIFY(!h.item("settingsPage"));
  QVERIFY(h.click("nav_settings"));
  QTRY_VERIFY(h.item("settingsAccessSlot"));
  // Gives a second check the chance to be logged before counting; without this the count could be
  // read too early. The result must still be 1 after two visits.
  h.settle();
  QCOMPARE(std::count(h.model.calls.begin(), h.model.calls.end(), "runDoctorCheck"), 1);
}

void QmlTest::settingsSwitchesShowWhatTheModelPublishes() {
  Harness h(settingsWindow(R"("loginItemAnswer":"requiresApproval")").c_str());
  QTRY_VERIFY(h.item("settingsGeneralSection"));
  // The settings page opened on the general section, which needs no diagnosis.
  QVERIFY(!h.called("runDoctorCheck"));
  QVERIFY(!switchOn(h, "settingsKeepAwakeSwitch"));
  QVERIFY(h.click("settingsKeepAwakeSwitch"));
  QVERIFY(h.called("setKeepAwake(true)"));
  // The switch shows what the model publishes after the call, not the click itself. That is why it
  // is waited for separately from the call.
  QTRY_VERIFY(switchOn(h, "settingsKeepAwakeSwitch"));
  // The system holds launch at login for approval: asked on, the switch stays off.
  QVERIFY(h.click("settingsLaunchAtLoginSwitch"));
  QVERIFY(h.called("setLaunchAtLogin(true)"));
  h.settle();
  // The request was sent but the system's answer is "requires approval", so a switch that simply
  // flipped on click would fail here.
  QVERIFY(!switchOn(h, "settingsLaunchAtLoginSwitch"));
  h.model.loginItemAnswer = LoginItemStatus::enabled;
  QVERIFY(h.click("settingsLaunchAtLoginSwitch"));
  QTRY_VERIFY(switchOn(h, "settingsLaunchAtLoginSwitch"));
  // The model publishes on its own: the switch follows.
  h.model.setPrivacyPaused(true);
  // No click came before this one: the model was changed directly, and the view has to learn of it
  // by itself.
  QTRY_VERIFY(switchOn(h, "settingsPrivacySwitch"));
  QVERIFY(h.click("settingsPrivacySwitch"));
  QVERIFY(h.called("setPrivacyPaused(false)"));
  QTRY_VERIFY(!switchOn(h, "settingsPrivacySwitch"));
  // The theme picker writes the appearance; the palette follows.
  QString before = h.ui->v()["p"].toMap()["canvas"].toString();
  QCOMPARE(h.item("themePicker")->property("currentText").toString(), QString("跟随系统"));
  QVERIFY(h.click("themePicker"));
  // The list must be open before the keys are sent, or they would go to the closed picker.
  QTRY_VERIFY(h.item("themeOption_1"));
  // The list opens on the current theme; the next one is chosen from the keyboard.
  h.key(Qt::Key_Down);
  h.key(Qt::Key_Return);
  QTRY_VERIFY(h.model.state.appearance == DesktopAppearance::tokyoNight);
  QTRY_COMPARE(h.item("themePicker")->property("currentText").toString(), QString("Tokyo Night"));
  // Only a difference from the earlier canvas colour is checked, so the palettes can be retuned
  // without breaking this test.
  QVERIFY(h.ui->v()["p"].toMap()["canvas"].toString() != before);
}

void QmlTest::virtualDisplayCardControls() {
  Harness h(settingsWindow(R"("virtualDisplayActive":false)").c_str(), "MissionControl.qml", {920, 1100});
  QTRY_VERIFY(h.item("virtualDisplayCard"));
  // With the display off there is no status, no managed windows and no tiles to offer.
  QVERIFY(!h.item("vdStatusPill"));
  QVERIFY(!h.item("vdManagedRow"));
  QVERIFY(!h.item("vdGrid"));
  // A preset while off only records it; the switch starts the display.
  QVERIFY(h.click("vdPreset_3"));
  QVERIFY(h.called("setVirtualDisplayPreset(1920×1080)"));
  QVERIFY(h.click("vdSwitch"));
  QVERIFY(h.called("setVirtualDisplayEnabled(true)"));
  QTRY_VERIFY(h.item("vdGrid"));
  // The preset chosen while the display was off is the one it starts with.
  QCOMPARE(h.item("vdStatusPill")->property("tone").toMap()["text"].toString(), QString("1920×1080 HiDPI"));
  QCOMPARE(h.item("vdManagedCount")->property("text").toString(), QString("已托管 0 个窗口"));
  QVERIFY(h.item("vdNotice"));
  // Tiles: Codex offers only a new window; Terminal runs and can be moved in.
  QVERIFY(h.item("vdTileAction_com.openai.codex_new"));
  // This app isn't running in the fixture, so it has no window that could be moved.
  QVERIFY(!h.item("vdTileAction_com.openai.codex_move"));
  QVERIFY(h.click("vdTileAction_com.apple.Terminal_move"));
  QVERIFY(h.called("moveAppToVirtualDisplay(com.apple.Terminal, Terminal)"));
  // After the move the tile offers the way back, and the count goes from 0 to 1.
  QTRY_VERIFY(h.item("vdTileAction_com.apple.Terminal_restore"));
  QCOMPARE(h.item("vdTileState_com.apple.Terminal")->property("text").toString(), QString("已在副屏"));
  QCOMPARE(h.item("vdManagedCount")->property("text").toString(), QString("已托管 1 个窗口"));
  // The other apps menu: one submenu per app with its long words.
  QVERIFY(h.click("vdOtherApps"));
  // A menu is a popup object and not an item, so findItem can't return it; it is searched among
  // the root's QObject children instead.
  auto* menu = h.root->findChild<QObject*>("vdOtherMenu");
  QVERIFY(menu);
  QTRY_VERIFY(menu->property("opened").toBool());
  QTRY_VERIFY(h.root->findChild<QObject*>("vdOther_org.gimp.GIMP_move"));
  // The entry's signal is raised directly, which spares the test from steering the mouse through
  // the submenu.
  QMetaObject::invokeMethod(h.root->findChild<QObject*>("vdOther_org.gimp.GIMP_move"), "triggered");
  h.settle();
  QVERIFY(h.called("moveAppToVirtualDisplay(org.gimp.GIMP, GIMP)"));
  // Busy: the display's controls wait, the auto-teardown switch does not.
  h.model.state.virtualDisplayBusy = true;
  // The busy flag was written straight into the model's state, so the view has to be told to read
  // it again.
  h.ui->refresh();
  h.settle();
  size_t calls = h.model.calls.size();
  QVERIFY(!h.item("vdSwitch")->isEnabled());
  QVERIFY(!h.item("vdRestoreAll")->isEnabled());
  QVERIFY(!h.item("vdPreset_0")->isEnabled());
  QVERIFY(!h.item("vdTileAction_com.apple.Terminal_restore")->isEnabled());
  // These three clicks hit disabled controls and still return true. The unchanged number of calls
  // below is what proves that they did nothing.
  QVERIFY(h.click("vdSwitch"));
  QVERIFY(h.click("vdRestoreAll"));
  QVERIFY(h.click("vdTileAction_com.apple.Terminal_restore"));
  QCOMPARE(h.model.calls.size(), calls);
  QVERIFY(switchOn(h, "vdAutoTeardownSwitch"));
  QVERIFY(h.click("vdAutoTeardownSwitch"));
  // The auto-teardown switch has to react while the display is still busy, so this runs before the
  // flag is cleared.
  QTRY_VERIFY(!switchOn(h, "vdAutoTeardownSwitch"));
  QVERIFY(!h.model.state.virtualDisplayAutoTeardownOnDisconnect);
  // Done: restore all, and an error notice turns bad.
  h.model.state.virtualDisplayBusy = false;
  h.ui->refresh();
  QVERIFY(h.click("vdRestoreAll"));
  QVERIFY(h.called("restoreAllVirtualWindows"));
  // Two windows: the one moved by its tile and the one moved through the other apps menu.
  QTRY_COMPARE(h.item("vdNotice")->property("text").toString(), QString("已将 2 个虚拟屏窗口全部归位至主屏。"));
  h.model.state.virtualDisplayGraceRemaining = 9;
  h.model.state.virtualDisplayNotice = "未能创建 Kelvane 虚拟显示器，请稍后重试。";
  h.model.state.virtualDisplayNoticeIsError = true;
  h.ui->refresh();
  h.settle();
  // During the countdown the pill shows the seconds left in place of the resolution it showed
  // before.
  QCOMPARE(h.item("vdStatusPill")->property("tone").toMap()["text"].toString(), QString("9s 后关闭"));
  QCOMPARE(h.item("vdNotice")->property("color").value<QColor>(), QColor(h.ui->v()["p"].toMap()["bad"].toString()));
  QVERIFY(h.click("vdKeepOpen"));
  QVERIFY(h.called("cancelVirtualDisplayGraceCountdown"));
  // Cancelling the countdown makes its own button go, since there is nothing left to cancel.
  QTRY_VERIFY(!h.item("vdKeepOpen"));
}

void QmlTest::accessSectionChecksAndCopy() {
    // No check has finished: opening the section runs one, whose answer the rows then show.
    Harness h(R"({"account":"bob","pairing":{"device":"studio"},"accessibilityReady":true,"selectedTab":"设置",
                  "doctor":{},"doctorAnswer":{"accessibilityOK":true,"screenCaptureOK":false,
                                              "relayHealth":{"ok":true,"rttMs":42}}})");
    // The settings tab is open, but on another section, so no check may have started yet.
    QVERIFY(!h.called("runDoctorCheck"));
    h.ui->view().settingsSection = SettingsSection::access;
    h.ui->refresh();
    QTRY_VERIFY(h.item("settingsAccessSection"));
    QTRY_VERIFY(h.called("runDoctorCheck"));
    // Gives an empty string while the pill isn't visible, so that the waiting comparison below can
    // poll instead of failing on a null item.
    auto pillText = [&](const char* id) {
      auto* pill = h.item(QString("accessStatus_") + id);
      return pill ? pill->property("tone").toMap()["text"].toString() : QString();
    };
    QTRY_COMPARE(pillText("server"), QString("正常 · 42ms"));
    QCOMPARE(pillText("accessibility"), QString("已开启"));
    // The permission is off in the answer, yet the row says "turn on when needed" and doesn't
    // report an error.
    QCOMPARE(pillText("screenCapture"), QString("按需开启"));
    // called() would still find the first check in the log. Clearing it lets the later test for
    // "no second check" see new calls only.
    h.model.calls.clear();
    // Leaving and coming back starts no second check.
    h.ui->view().settingsSection = SettingsSection::account;
    h.ui->refresh();
    h.settle();
    QTRY_VERIFY(!h.item("settingsAccessSection"));
    h.ui->view().settingsSection = SettingsSection::access;
    h.ui->refresh();
    QTRY_VERIFY(h.item("settingsAccessSection"));
    h.settle();
    QVERIFY(!h.called("runDoctorCheck"));
    QVERIFY(h.click("accessButton_server"));
    // Coming back to the section doesn't repeat the check, but the row's button does so on
    // request.
    QVERIFY(h.called("runDoctorCheck"));
    // The copy: its label for 1.8 s, then back.
    bool clicked = false;
    // The copy button is both what is clicked and what is watched, as it shows the confirmation in
    // its own label.
    QStringList shown = clickShowing(h, "accessCopy", "accessCopy", clicked);
    QVERIFY(clicked);
    QVERIFY(h.called("copyDiagnosticReport"));
    QVERIFY2(shown.contains("已复制诊断信息"), qPrintable(shown.join(", ")));
    QDir().mkpath("shots");
    h.window.grabWindow().save("shots/access-copied.png");
    // The time limit is far above the 1.8 seconds, so a slow machine passes too; only the return
    // of the old label matters.
    QTRY_COMPARE_WITH_TIMEOUT(h.item("accessCopy")->property("text").toString(), QString("复制诊断信息"), kHangMs);
  }

void QmlTest::previewPortFieldAndCreate() {
    Harness h(R"({"account":"bob","pairing":{"device":"studio"},"accessibilityReady":true,"selectedTab":"设置",
                  "running":true,"online":true,"address":"https://r.example"})");
    h.ui->view().settingsSection = SettingsSection::preview;
    h.ui->refresh();
    QTRY_VERIFY(h.item("previewPort"));
    QVERIFY(!h.item("previewSwitch"));  // running: no switch, and no close-all without tickets
    QVERIFY(!h.item("previewCloseAll"));
    QVERIFY(h.item("previewNoTickets"));
    QCOMPARE(h.item("previewPort")->property("text").toString(), QString("5173"));
    // Selects everything first, because type() inserts at the cursor: without Ctrl+A the new
    // digits would be added to the old port.
    auto replace = [&](const QString& text) {
      h.item("previewPort")->forceActiveFocus();
      QTest::keyClick(&h.window, Qt::Key_A, Qt::ControlModifier);
      h.settle();
      return h.type("previewPort", text);
    };
    // Blanks around a signed number: a link for the port.
    QVERIFY(replace(" +8080 "));
    // The view keeps the text exactly as typed, blanks and sign included. Only the request below
    // carries the parsed number, 8080.
    QCOMPARE(h.ui->view().newTunnelPort, std::string(" +8080 "));
    QVERIFY(h.click("previewCreate"));
    QVERIFY(h.called("mintAndCopyTunnel(8080)"));
    QCOMPARE(h.model.state.tunnels.size(), size_t(1));
    // The ticket is made when the link is created, so the names of the row's items can be put
    // together only now.
    std::string ticket = h.model.state.tunnels[0].ticket;
    QString copyName = QString::fromStdString("previewCopy_" + ticket);
    QTRY_VERIFY(h.item(copyName));
    QVERIFY(!h.item("previewNoTickets"));
    QVERIFY(h.item("previewCloseAll"));
    QCOMPARE(h.item(QString::fromStdString("previewTicketPort_" + ticket))->property("text").toString(), QString(":8080"));
    QCOMPARE(h.item("previewPort")->property("text").toString(), QString(" +8080 "));  // kept
    // A letter in it: the banner, no request; Return in the field creates too.
    size_t calls = h.model.calls.size();
    QVERIFY(replace("80a"));
    h.key(Qt::Key_Return);
    // Compared by count, because an earlier valid request is already in the log.
    QCOMPARE(h.model.calls.size(), calls);
    QCOMPARE(h.model.state.error, std::string(kInvalidPortText));
    QTRY_VERIFY(h.item("errorBanner"));
    QDir().mkpath("shots");
    h.window.grabWindow().save("shots/preview-invalid-port.png");
    // The row's copy puts the link on the clipboard and marks the row.
    bool clicked = false;
    QStringList shown = clickShowing(h, copyName, copyName, clicked);
    QVERIFY(clicked);
    // The link consists of the address from the fixture, "/t/", the ticket and a closing slash.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString("https://r.example/t/" + ticket + "/"));
    QVERIFY2(shown.contains("已复制"), qPrintable(shown.join(", ")));
    QVERIFY(h.click(QString::fromStdString("previewClose_" + ticket)));
    QVERIFY(h.called("closeTunnel(" + ticket + ")"));
    QTRY_VERIFY(h.item("previewNoTickets"));
    // Paused: the button is disabled, the field still edits.
    h.model.state.privacyPaused = true;
    h.ui->refresh();
    QTRY_VERIFY(!h.item("previewCreate")->isEnabled());
    // Being paused blocks the creation of links, not the preparation of the next one.
    QVERIFY(replace("3000"));
    QCOMPARE(h.ui->view().newTunnelPort, std::string("3000"));
  }

void QmlTest::popoverControls() {
    Harness h(R"({"account":"bob","pairing":{},"selection":{"enabled":["Codex"]},"tunnels":2})", "Popover.qml",
              {316, 420});
    // The popover asks for fresh data by itself as soon as it is created, before any click.
    QVERIFY(h.called("refreshPopoverSnapshot"));
    QVERIFY(h.click("popoverPrivacy"));
    QVERIFY(h.called("setPrivacyPaused(true)"));
    QVERIFY(h.click("popoverRow_Codex"));
    QVERIFY(h.called("activateApp(Codex)"));
    // The spy must be connected before the click, or the signal would be missed.
    QSignalSpy open(h.ui.get(), &Ui::openMainRequested);
    QVERIFY(h.click("popoverPreview"));
    QCOMPARE(open.count(), 1);
    // The preview row does two things: it asks for the main window and selects the settings tab,
    // so that the window opens at the right place.
    QVERIFY(h.model.state.selectedTab == MissionTab::settings);
    QVERIFY(h.click("popoverAction"));
    QVERIFY(h.called("prepare(independentOnly: true)"));
    QSignalSpy quit(h.ui.get(), &Ui::quitRequested);
    QVERIFY(h.click("popoverQuit"));
    QVERIFY(h.called("shutdownForExit"));
    // Both are needed: the model is told to shut down, and exactly one request to quit is raised.
    QCOMPARE(quit.count(), 1);
  }

void QmlTest::qrViewRendersOncePerPayload() {
  Harness h(R"({})", "QRCodeShot.qml", {200, 200});
  auto* root = qobject_cast<QQuickItem*>(h.root.get());
  // No payload: the progress ring and no image.
  QVERIFY(!h.item("qrImage"));
  // The counter is shared by all providers in this process, so only the difference from this value
  // says something about this view.
  int before = QRImageProvider::rendered();
  root->setProperty("payload", "https://relay.kelvane.app/kelvane");
  h.settle();
  QTRY_VERIFY(h.item("qrImage"));
  auto* image = h.item("qrImage");
  QTRY_COMPARE(image->property("status").toInt(), 1);  // Image.Ready
  // Exactly one rendering for the first payload. More than one would mean that the image was
  // requested again while the view was being laid out.
  QCOMPARE(QRImageProvider::rendered(), before + 1);
  // A view of side 160 asks for twice its side; the code fits inside the 10-point margins.
  QCOMPARE(image->property("sourceSize").toSize(), QSize(320, 320));
  // The side of 160 minus a margin of 10 on both sides.
  QCOMPARE(image->width(), 140.0);
  QSize painted(image->property("paintedWidth").toInt(), image->property("paintedHeight").toInt());
  QVERIFY(painted.width() <= 140 && painted.height() <= 140);
  root->setProperty("payload", "https://relay.kelvane.app/kelvane");
  h.settle();
  // Setting the same payload again must not cause another rendering, while the different one below
  // must add exactly one.
  QCOMPARE(QRImageProvider::rendered(), before + 1);
  root->setProperty("payload", "https://other.example.test/");
  h.settle();
  QTRY_COMPARE(QRImageProvider::rendered(), before + 2);
}

// Every card of the apps page is at least 68 high inside its padding.
static void checkCardHeights(Harness& h, const char* when) {
  int seen = 0;
  for (Source s : kAllSources) {
    auto* content = h.item("appCardContent_" + QString::fromUtf8(streamID(s).data()));
    // Cards in the collapsed group aren't visible, so they are left out instead of failing.
    if (!content) continue;
    ++seen;
    QVERIFY2(content->height() >= 68, qPrintable(QString(when) + " " + QString::fromUtf8(streamID(s).data())));
  }
  // Without a lower limit the loop would pass on a page that shows no cards at all.
  QVERIFY2(seen >= 7, when);
}

void QmlTest::appsSwitchesOptionsAndCardHeights() {
  Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"selectedTab":"应用","error":"旧错误",
                "folderAnswer":"/Users/me/Projects/demo","selection":{"enabled":["Codex"]}})",
            "MissionControl.qml", {920, 1300});
  QVERIFY(h.item("errorBanner"));
  QCOMPARE(h.item("appStatus_claude")->property("text").toString(), QString("未选择"));
  QVERIFY(!h.item("moreToolsGroup"));
  QVERIFY(h.item("appCalibrate"));
  checkCardHeights(h, "collapsed");
  // A switch flipped: the selection changes and the error banner goes.
  QVERIFY(h.click("appSwitch_claude"));
  QVERIFY(h.model.state.selection.has(Source::claude));
  QVERIFY(h.model.state.error.empty());
  QTRY_VERIFY(!h.item("errorBanner"));
  QCOMPARE(h.item("appStatus_claude")->property("text").toString(), QString("已勾选"));
  // Flipping a switch edits the selection without a logged call, so nothing has been shared or
  // started.
  QVERIFY(h.model.calls.empty());
  // The folder source from the expanded group: no status line, a folder button.
  QVERIFY(h.click("appsMoreTools"));
  QTRY_VERIFY(h.item("moreToolsGroup"));
  QVERIFY(h.click("appSwitch_files"));
  QVERIFY(h.model.state.selection.has(Source::files));
  // The folder source has no status line; its button takes over the job of showing what is chosen.
  QVERIFY(!h.item("appStatus_files"));
  QCOMPARE(h.item("appFolder")->property("text").toString(), QString("选择目录…"));
  QVERIFY(h.click("appFolder"));
  QVERIFY(h.called("folder(shareFiles: true)"));
  // The button shows only the last part of the path: /Users/me/Projects/demo becomes demo.
  QTRY_COMPARE(h.item("appFolder")->property("text").toString(), QString("demo"));
  // Collapsing keeps the group: a source of it is on.
  QVERIFY(h.click("appsMoreTools"));
  QVERIFY(!h.ui->view().showMoreTools);
  // The wish to collapse is stored, but the group stays visible because the folder source in it is
  // on. Hiding it would hide something that is being shared.
  QVERIFY(h.item("moreToolsGroup"));
  // The variant picker renames its card.
  QVERIFY(h.click("appSwitch_grok"));
  QVERIFY(h.click("variantPicker"));
  // The list open and laid out: on a loaded machine its rows may still be stacked at first.
  // QTest moves its clock past the double-click interval after each release, so this click
  // is a click of its own.
  auto laidOut = [&] {
    // The items are looked up anew on each poll, since the rows of the list may not exist yet when
    // the first one is made.
    auto* picker = h.item("variantPicker");
    auto* popup = picker ? picker->property("popup").value<QObject*>() : nullptr;
    auto* first = h.item("variantPicker_0");
    auto* second = h.item("variantPicker_1");
    // The second row must begin at or below the end of the first. While both still lie at the same
    // place, a click meant for the second could hit the other.
    return popup && popup->property("opened").toBool() && first && second &&
           second->mapToScene(QPointF(0, 0)).y() >= first->mapToScene(QPointF(0, 0)).y() + first->height();
  };
  QTRY_VERIFY(laidOut());
  QVERIFY(h.click("variantPicker_1"));
  QTRY_COMPARE(h.model.state.selection.grok, std::string(kQuorlBundle));
  QTRY_COMPARE(h.item("appName_grok")->property("text").toString(), QString("Grok · Quorl"));
  // Measured again with the group open and two variants of content changed, so the extra rows are
  // covered by the minimum height too.
  checkCardHeights(h, "expanded");
  QDir().mkpath("shots");
  h.window.grabWindow().save("shots/apps-switched.png");
  // Calibration opens the lesson sheet.
  QVERIFY(h.click("appCalibrate"));
  QVERIFY(h.ui->view().learning);
  QTRY_VERIFY(h.item("lessonLearn"));
  QVERIFY(h.click("lessonClose"));
  QTRY_VERIFY(!h.ui->view().learning);
}

void QmlTest::workspacePanelSaveApplyAndRemoval() {
  Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"selectedTab":"应用",
                "selection":{"enabled":["Claude"]},
                "storedWorkspaces":[{"id":"w1","name":"demo","sources":["Codex","Claude","项目文件"],"files":"/srv/demo"},
                                    {"id":"w2","name":"写作","sources":["Claude"]}]})");
  QVERIFY(h.click("appsPresets"));
  QTRY_VERIFY(h.item("workspacesTitle"));
  // The sources appear in the order in which the preset stores them.
  QCOMPARE(h.item("workspaceRowSources_0")->property("text").toString(), QString("Codex · Claude · 项目文件"));
  auto* save = h.item("workspaceSave");
  QVERIFY(save && !save->isEnabled());
  QVERIFY(h.type("workspaceName", "  "));
  // Two blanks are not a name, so the button must look at the text without its surrounding blanks.
  QVERIFY(!save->isEnabled());
  QVERIFY(h.type("workspaceName", "晚间 "));
  QTRY_VERIFY(save->isEnabled());
  QVERIFY(h.click("workspaceSave"));
  QVERIFY(h.called("saveWorkspace"));
  // The field held blanks on both sides of the name, since type() added to the two typed before.
  // The saved name is trimmed, and the new preset is put first, which moves w1 to row 1 and w2 to
  // row 2.
  QTRY_COMPARE(h.item("workspaceRowName_0")->property("text").toString(), QString("晚间"));
  QCOMPARE(h.item("workspaceName")->property("text").toString(), QString());
  // Trash, then "取消": nothing removed.
  QVERIFY(h.click("workspaceTrash_1"));
  QTRY_VERIFY(h.item("workspaceRemoveAlertConfirm"));
  QDir().mkpath("shots");
  h.window.grabWindow().save("shots/workspaces-remove-alert.png");
  QVERIFY(h.click("workspaceRemoveAlertCancel"));
  QTRY_VERIFY(!h.ui->view().deleting);
  // The two from the fixture and the one just saved: cancelling must leave all three.
  QCOMPARE(h.model.state.workspaces.size(), size_t(3));
  // Trash, then "移除": that preset goes.
  QVERIFY(h.click("workspaceTrash_1"));
  QTRY_VERIFY(h.item("workspaceRemoveAlertConfirm"));
  QVERIFY(h.click("workspaceRemoveAlertConfirm"));
  // The call names the preset by its id, so the row number and the preset it stands for are
  // checked together.
  QVERIFY(h.called("removeWorkspace(w1)"));
  QTRY_VERIFY(!h.item("workspaceRemoveAlertConfirm"));
  QCOMPARE(h.model.state.workspaces.size(), size_t(2));
  // "使用" closes the panel on the apps page with the preset's switches.
  QVERIFY(h.click("workspaceApply_1"));
  // With w1 gone, row 1 now holds w2, whose only source is the one expected to be on below.
  QVERIFY(h.called("applyWorkspace(w2)"));
  QTRY_VERIFY(h.item("appsTitle"));
  QVERIFY(!h.item("workspacesTitle"));
  QCOMPARE(h.item("appSwitch_claude")->property("on").toBool(), true);
  QCOMPARE(h.item("appSwitch_codex")->property("on").toBool(), false);
}

void QmlTest::tabRowsHaveAccessibleNames() {
  Harness h(R"({"account":"bob","pairing":{},"accessibilityReady":true,"selectedTab":"应用",
                "selection":{"enabled":["Terminal"]}})",
            "MissionControl.qml", {920, 1300});
  // Returns what a screen reader would be told: name, role and whether the item is the chosen one.
  // Placeholder names keep the cause readable when a comparison fails.
  auto tab = [&](const QString& name) -> std::tuple<QString, QAccessible::Role, bool> {
    auto* it = h.item(name);
    if (!it) return {"(none)", QAccessible::NoRole, false};
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(it);
    if (!a) return {"(no interface)", QAccessible::NoRole, false};
    // Radio buttons report their choice as "checked" and page tabs as "selected", so the role
    // decides which state is read.
    return {a->text(QAccessible::Name), a->role(), a->role() == QAccessible::RadioButton ? bool(a->state().checked) : bool(a->state().selected)};
  };
  using T = std::tuple<QString, QAccessible::Role, bool>;
  for (bool collapsed : {false, true}) {
    // The sidebar's tabs, named also when collapsed to their icons.
    QCOMPARE(tab("nav_overview"), T("我的电脑", QAccessible::PageTab, false));
    QCOMPARE(tab("nav_apps"), T("应用", QAccessible::PageTab, true));
    QCOMPARE(tab("nav_settings"), T("设置", QAccessible::PageTab, false));
    // The toggle's name describes what a press will do, so it changes with the state.
    QCOMPARE(std::get<0>(tab("sidebarToggle")), QString(collapsed ? "展开侧栏" : "收起侧栏"));
    // Collapses the sidebar at the end of the first round only, which makes the second round
    // repeat the same checks on the collapsed form.
    if (!collapsed) QVERIFY(h.click("sidebarToggle"));
  }
  // The terminal's two modes.
  QVERIFY(h.click("appsMoreTools"));
  QTRY_VERIFY(h.item("terminalMode_0"));
  QCOMPARE(tab("terminalMode_0"), T("默认终端", QAccessible::RadioButton, true));
  QCOMPARE(tab("terminalMode_1"), T("项目终端", QAccessible::RadioButton, false));
  // The settings sections.
  QVERIFY(h.click("nav_settings"));
  QTRY_VERIFY(h.item("settingsPill_0"));
  QCOMPARE(tab("settingsPill_0"), T("通用", QAccessible::PageTab, true));
  QCOMPARE(tab("settingsPill_1"), T("权限与连接", QAccessible::PageTab, false));
  QVERIFY(h.click("settingsPill_1"));
  QTRY_COMPARE(tab("settingsPill_1"), T("权限与连接", QAccessible::PageTab, true));
  // Choosing one section must also take the selected state from the other one.
  QCOMPARE(std::get<2>(tab("settingsPill_0")), false);
}

void QmlTest::homeQRPopoverPointsAtItsButton() {
  // Run under two appearances with a new window for each, since the position must not depend on
  // the theme.
  for (const char* appearance : {"Porcelain", "Tokyo Night"}) {
    std::string fixture = std::string(R"({"address":"https://relay.kelvane.app/kelvane","account":"bob","pairing":{"device":"studio"},)") +
                          R"("accessibilityReady":true,"selection":{"enabled":["Codex"]},"appearance":")" + appearance + "\"}";
    Harness h(fixture.c_str());
    auto* button = h.item("homeQRButton");
    QVERIFY(button);
    QVERIFY(h.click("homeQRButton"));
    QQuickItem* arrow = nullptr;
    // Again an assignment inside the polled condition, because the popover opens after the click
    // has been handled.
    QTRY_VERIFY((arrow = h.item("homeQRArrow")));
    auto* popover = h.item("homeQR");
    QVERIFY(popover);
    // The arrow's tip just under the button's bottom edge, at its middle; the popover below it,
    // whole in the window.
    QPointF tip = arrow->mapToScene(QPointF(arrow->width() / 2, 0));
    QRectF b = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    // The tip may lie from 0 to 4 units under the button: not overlapping it, but near enough to
    // belong to it. On failure the message gives the actual distance.
    QVERIFY2(tip.y() >= b.bottom() && tip.y() <= b.bottom() + 4, qPrintable(QString::number(tip.y() - b.bottom())));
    QVERIFY(std::abs(tip.x() - b.center().x()) <= 1);
    QRectF qr = popover->mapRectToScene(QRectF(0, 0, popover->width(), popover->height()));
    QVERIFY(qr.top() > tip.y());
    // 920 by 640 is the default window size of the harness, so this rectangle is the whole window.
    QVERIFY(QRectF(0, 0, 920, 640).contains(qr));
    QDir().mkpath("shots");
    h.window.grabWindow().save(QString("shots/home-qr-open-%1.png").arg(QString(appearance).remove(' ').toLower()));
  }
}

void QmlTest::folderDialogOnTheRealModel() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QDir(dir.path()).mkpath("Kelvane.app/Contents/Resources");
  QDir(dir.path()).mkpath("projects/demo");
  QDir(dir.path()).mkpath("projects/tools");
  // The dialog opens in the home folder: this test's own.
  QByteArray home = qgetenv("HOME");
  // The old value is kept above and put back at the end, because the environment is shared with
  // the tests that follow. The data and configuration folders are moved as well, so the real model
  // doesn't read or write the user's own.
  qputenv("HOME", dir.path().toUtf8());
  qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  // Gives Qt's own dialog its Chinese texts, which the check of the cancel button's label depends
  // on.
  installQtChineseTexts(*QCoreApplication::instance());
  DialogAnswer answer;
  // The hook refers to answer and doesn't copy it, so changing answer.folder later decides how the
  // next dialog is answered.
  QtFolderPanel panel({false, [&](QFileDialog& d) { answer(d); }});
  // The model is handed a pointer to the panel, so the panel is declared first and outlives it.
  DesktopModel desk(dir.filePath("Kelvane.app/Contents/Resources").toStdString(), &panel);
  MonitorModel& m = desk.model();
  // Signed in and paired, without a relay: what a restore leaves.
  QVERIFY(m.account().enter({"http://127.0.0.1:9", "bob", "session"}).has_value());
  m.account().pairing = Pairing{"http://127.0.0.1:9", "device-token", "studio"};
  m.state.selectedTab = MissionTab::apps;
  // The state above was written directly, so the model has to be brought in line with it before a
  // view is built on it.
  m.sync();
  // Declared last and therefore destroyed first, while the model it shows still exists.
  RealView v(m);
  QVERIFY(v.click("appsMoreTools"));
  QTRY_VERIFY(v.item("moreToolsGroup"));
  QVERIFY(v.click("appSwitch_files"));
  QCOMPARE(v.text("appFolder"), QString("选择目录…"));

  // Cancelled: nothing changes.
  Selection before = m.state.selection;
  QVERIFY(v.click("appFolder"));
  QCOMPARE(answer.prompts, QStringList{"共享此目录"});
  // Read before a button was pressed, so it is recorded for accepted dialogs too; here there has
  // been one dialog so far.
  QCOMPARE(answer.rejectTexts, QStringList{"取消"});
  QVERIFY(m.state.selection == before);
  QCOMPARE(v.text("appFolder"), QString("选择目录…"));
  QVERIFY(m.state.error.empty());

  // Chosen: the card names the folder and the share can start with it.
  answer.folder = dir.filePath("projects/demo");
  QVERIFY(v.click("appFolder"));
  QTRY_COMPARE(v.text("appFolder"), QString("demo"));
  // The card shows only the folder's last part, while the selection must hold the full path.
  QCOMPARE(m.state.selection.fileDirectory(), std::optional<std::string>(answer.folder.toStdString()));
  QVERIFY(m.state.selection.has(Source::files));
  auto words = m.state.selection.arguments();
  QVERIFY(words.has_value());
  // The folder is passed on as one word with the prefix "files:", which is the form the selection
  // gives to its arguments.
  QVERIFY(std::find(words->begin(), words->end(), "files:" + answer.folder.toStdString()) != words->end());
  QVERIFY(v.ui->v()["shareSmall"].toMap()["enabled"].toBool());

  // A folder no share can use: said so, the choice kept.
  answer.folder = "/";
  QVERIFY(v.click("appFolder"));
  // Choosing the root folder is refused with a message, and the earlier folder stays in place, as
  // the card's unchanged text shows below.
  QCOMPARE(m.state.error, std::string("目录不可用，请重新选择"));
  QTRY_VERIFY(v.item("errorBanner"));
  QCOMPARE(v.text("appFolder"), QString("demo"));

  // The terminal's directory: its own prompt, no source switched on.
  QVERIFY(v.click("appSwitch_term"));
  QTRY_VERIFY(v.item("terminalFolder"));
  // Kept for the comparison below: choosing a terminal folder must not switch any source on or
  // off.
  SourceSet enabled = m.state.selection.enabled;
  answer.folder = dir.filePath("projects/tools");
  QVERIFY(v.click("terminalFolder"));
  QCOMPARE(answer.prompts.last(), QString("用作终端目录"));
  QCOMPARE(m.state.selection.terminalDirectory(), std::optional<std::string>(answer.folder.toStdString()));
  // The two folders are stored apart, so choosing the terminal's leaves the shared one as it was.
  QCOMPARE(m.state.selection.fileDirectory(), std::optional<std::string>(dir.filePath("projects/demo").toStdString()));
  QVERIFY(m.state.selection.enabled == enabled);
  // Covers all the dialogs of this test at once, because the flag can't return to true after one
  // that allowed files.
  QVERIFY(answer.directoriesOnly);
  QDir().mkpath("shots");
  v.window.grabWindow().save("shots/apps-folder-chosen.png");
  // The real model is shut down here in the way the app does it on exit, while the view and the
  // panel are still alive.
  m.shutdownForExit();
  qputenv("HOME", home);
}

// The folder dialog is a widget and needs a QApplication, which this macro creates when the test
// is built with Qt Widgets.
QTEST_MAIN(QmlTest)
