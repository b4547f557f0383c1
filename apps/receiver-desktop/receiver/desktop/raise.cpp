#include "receiver/desktop/raise.hpp"

#include <cstring>
#include <memory>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "receiver/desktop/desktop_platform.hpp"

namespace corvane {

namespace {

constexpr int kAnswerMs = 1000;
constexpr qint64 kMessageBytes = sizeof(kRaiseMessage) - 1;

}  // namespace

RaiseChannel::RaiseChannel(const std::filesystem::path& data_dir, std::function<void()> raise, QObject* parent)
    : QObject(parent), raise_(std::move(raise)), server_(new QLocalServer(this)) {
  const QString name = desktop_platform::raise_channel_name(data_dir);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(2);
  // Only called while this process holds the data directory: a socket left there is a dead one's.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) return;
  connect(server_, &QLocalServer::newConnection, this, &RaiseChannel::accept);
}

RaiseChannel::~RaiseChannel() {
  if (server_->isListening()) server_->close();
}

bool RaiseChannel::listening() const { return server_->isListening(); }

void RaiseChannel::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    if (!desktop_platform::same_user_peer(socket->socketDescriptor())) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket->setReadBufferSize(kMessageBytes + 1);
    // A peer that says nothing in time is dropped.
    QTimer::singleShot(kAnswerMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() < kMessageBytes) return;
      const QByteArray message = socket->read(kMessageBytes + 1);
      if (message == QByteArray(kRaiseMessage)) {
        raise_();
        socket->write(kRaisedReply);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}

bool raise_running_receiver(const std::filesystem::path& data_dir) {
  QLocalSocket socket;
  socket.connectToServer(desktop_platform::raise_channel_name(data_dir));
  if (!socket.waitForConnected(kAnswerMs)) return false;
  // Only a receiver of this user is asked (and believed).
  if (!desktop_platform::same_user_peer(socket.socketDescriptor())) return false;
  socket.write(kRaiseMessage);
  if (!socket.waitForBytesWritten(kAnswerMs)) return false;
  QByteArray reply;
  while (reply.size() < static_cast<int>(std::strlen(kRaisedReply)) && socket.waitForReadyRead(kAnswerMs)) {
    reply += socket.read(16);
  }
  return reply == QByteArray(kRaisedReply);
}

}  // namespace corvane
