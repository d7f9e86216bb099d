/*
 * Shows a directory dialog in its own modal loop and turns the answer into one cleaned local path.
 * Cancelling, an empty answer and a URL that is not local all come back as nullopt. A separate
 * function installs Qt's own Chinese texts, while the dialog's labels are set here by hand.
 */
#include "menubar/ui/qt/folder_panel.h"

#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWindow>

namespace kelvane {

std::optional<std::string> QtFolderPanel::chooseDirectory(std::string_view prompt) {
  QFileDialog d(nullptr, "选择目录", QDir::homePath());
  d.setFileMode(QFileDialog::Directory);
  d.setAcceptMode(QFileDialog::AcceptOpen);
  d.setOption(QFileDialog::ShowDirsOnly);
  d.setOption(QFileDialog::DontUseNativeDialog, !options_.native);
  d.setLabelText(QFileDialog::Accept, QString::fromUtf8(prompt.data(), static_cast<qsizetype>(prompt.size())));
  d.setLabelText(QFileDialog::Reject, "取消");
  d.setLabelText(QFileDialog::LookIn, "位置：");
  d.setLabelText(QFileDialog::FileName, "目录：");
  d.setLabelText(QFileDialog::FileType, "类型：");
  d.setWindowModality(Qt::ApplicationModal);
  // Over the window it was opened from.
  if (QWindow* from = QGuiApplication::focusWindow()) {
    // Asking for the id creates the native window; until then windowHandle() is null and there is
    // nothing to make transient.
    d.winId();
    if (d.windowHandle()) d.windowHandle()->setTransientParent(from);
  }
  // A zero timer fires only once exec() runs its loop, so the callback meets an open dialog.
  if (options_.shown) QTimer::singleShot(0, &d, [&] { options_.shown(d); });
  if (d.exec() != QDialog::Accepted) return std::nullopt;
  // A portal answers with URLs; a folder elsewhere than on this machine is no folder here.
  const QList<QUrl> urls = d.selectedUrls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return std::nullopt;
  QString path = urls.first().toLocalFile();
  if (path.isEmpty()) return std::nullopt;
  return QDir::cleanPath(path).toStdString();
}

bool installQtChineseTexts(QCoreApplication& app) {
  auto* t = new QTranslator(&app);
  if (!t->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    // Only a loaded translator stays with the app as its parent.
    delete t;
    return false;
  }
  return app.installTranslator(t);
}

}  // namespace kelvane
