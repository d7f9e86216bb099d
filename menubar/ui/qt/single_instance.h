#pragma once
// One copy per user session: a lock file in $XDG_RUNTIME_DIR held for the life of the
// process, and a local socket beside it on which a later copy asks the first to come forward.
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kelvane {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // Without $XDG_RUNTIME_DIR there is no check.
  explicit SingleInstance(const QString& name = "kelvane", QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first copy (it now listens); false when another copy holds the
  // lock, which has then been asked to come forward.
  bool claim();

 signals:
  void raiseRequested();

 private:
  QString dir_, name_;
  int lockFd_ = -1;
  QLocalServer server_;
};

}  // namespace kelvane
