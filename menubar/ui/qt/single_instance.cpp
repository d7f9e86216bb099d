/*
 * Lets a process find out through an flock whether it is the first copy, and a later copy ask the
 * first to show itself. The lock alone decides; the socket only carries the request, so a failed
 * listen still leaves the first copy running.
 */
#include "menubar/ui/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalSocket>

namespace kelvane {

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), dir_(qEnvironmentVariable("XDG_RUNTIME_DIR")), name_(name) {}

SingleInstance::~SingleInstance() {
  server_.close();
  // Closing the descriptor gives up the lock, and a next copy can then claim it.
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::claim() {
  if (dir_.isEmpty()) return true;
  QString lockPath = dir_ + "/" + name_ + ".lock";
  QString socketPath = dir_ + "/" + name_ + ".socket";
  // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
  // after this process ends.
  lockFd_ = ::open(lockPath.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return true;  // no lock to take: no check
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    QLocalSocket s;
    s.connectToServer(socketPath);
    if (s.waitForConnected(2000)) {
      s.write("raise\n");
      s.waitForBytesWritten(2000);
      s.disconnectFromServer();
    }
    return false;
  }
  // The lock is ours: a socket left by an earlier copy is stale.
  QLocalServer::removeServer(socketPath);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(socketPath)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the queue is drained.
      while (auto* c = server_.nextPendingConnection()) {
        connect(c, &QLocalSocket::readyRead, this, [this, c] {
          if (c->readAll().startsWith("raise")) emit raiseRequested();
        });
        connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
      }
    });
  }
  return true;
}

}  // namespace kelvane
