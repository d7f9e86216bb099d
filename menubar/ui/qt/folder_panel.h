#pragma once
// The folder chooser of the account flows: Qt's own directory dialog, which goes through the
// desktop's portal (or its native dialog) where one runs, else Qt's widget dialog.
#include <QCoreApplication>
#include <QFileDialog>

#include <functional>

#include "menubar/core/account.h"

namespace kelvane {

class QtFolderPanel final : public FolderPanel {
 public:
  struct Options {
    bool native = true;  // false: always Qt's widget dialog
    // Runs once the dialog shows, inside its modal loop (the tests answer it from here).
    std::function<void(QFileDialog&)> shown;
  };
  QtFolderPanel() = default;
  explicit QtFolderPanel(Options options) : options_(std::move(options)) {}
  // A directory or nothing; prompt is the text of the accepting button.
  std::optional<std::string> chooseDirectory(std::string_view prompt) override;

 private:
  Options options_;
};

// Qt's own texts (the dialog's columns, places and menus) in Chinese where Qt's translations
// are installed; false when they are not.
bool installQtChineseTexts(QCoreApplication& app);

}  // namespace kelvane
