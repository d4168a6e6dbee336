#include "ui/single_instance.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <chrono>

#include "core/platform.hpp"

namespace mb::ui {

namespace {
constexpr int WAIT_MS = 3000;

QByteArray request_word(Request r) { return r == Request::listen ? "listen\n" : "show\n"; }

// Asks the running window; true once it answered "ok".
bool hand_over(const QString& name, Request request) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(WAIT_MS)) return false;
    socket.write(request_word(request));
    if (!socket.waitForBytesWritten(WAIT_MS)) return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(WAIT_MS)) return false;
    return socket.readLine().trimmed() == "ok";
}
}  // namespace

QString SingleInstance::name_for(const std::filesystem::path& settings) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(settings, ec);
    if (ec) p = settings;
    // The user's home is in the name: two users' agents on one computer are two agents.
    const QByteArray key = QByteArray::fromStdString(home_dir().string() + "\n" + p.string());
    return "mealbrook-printer-agent-" +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

SingleInstance::SingleInstance(const std::filesystem::path& settings) : name_(name_for(settings)) {
    // The lock decides who is first, so two launches at once never both take the name; a lock left by
    // a process that is gone is taken over.
    const std::filesystem::path lock_path = settings.parent_path() / (settings.stem().string() + ".window.lock");
    lock_ = std::make_unique<QLockFile>(QString::fromStdString(lock_path.string()));
    lock_->setStaleLockTime(0);
    // Only this user may hand requests to the window.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (!s->canReadLine()) {
                    if (s->bytesAvailable() > 64) s->abort();  // a request is one short word
                    return;
                }
                const QByteArray word = s->readLine(64).trimmed();
                const bool known = word == "show" || word == "listen";
                s->write(known ? "ok\n" : "unknown\n");
                s->flush();
                s->disconnectFromServer();
                if (known && on_request) on_request(word == "listen" ? Request::listen : Request::show);
            });
        }
    });
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lock_) lock_->unlock();
}

bool SingleInstance::claim(Request request, bool& handed) {
    handed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        if (lock_->tryLock(0)) {
            // The name of a window that ended without closing it (a crash) is left behind.
            QLocalServer::removeServer(name_);
            (void)server_.listen(name_);  // without the name, this window still runs, alone
            return true;
        }
        // No lock can be made there (no such folder, no right to write): nobody else can hold it either.
        if (lock_->error() != QLockFile::LockFailedError) return true;
        // The first launch may still be starting: its name comes a moment after its lock.
        if (hand_over(name_, request)) {
            handed = true;
            return false;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        QThread::msleep(100);
    }
}

}  // namespace mb::ui
