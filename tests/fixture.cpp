#include "fixture.h"

#include "applicationerrors.h"
#include "clientsocket.h"
#include "serversocket.h"

#include <QApplication>
#include <QDir>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ErrorReporterScope::ErrorReporterScope(std::function<void(const QString &)> reporter)
{
    setApplicationErrorReporter(std::move(reporter));
}

ErrorReporterScope::~ErrorReporterScope()
{
    setApplicationErrorReporter({});
}

ReservedPort::ReservedPort()
{
    // Every address, as the components listen: nobody binds the port on any of them.
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        qFatal("cannot reserve a port: %s", strerror(errno));
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort()
{
    ::close(m_fd);
}

RawPeer::~RawPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawPeer::connectTo(quint16 port, int timeoutMs)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (m_receiveBuffer > 0)
        setReceiveBuffer(m_receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    QElapsedTimer timer;
    timer.start();
    do {
        pollfd entry{m_fd, POLLOUT, 0};
        if (::poll(&entry, 1, 0) == 1) {
            int error = 0;
            socklen_t length = sizeof(error);
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
            return error == 0;
        }
        QTest::qWait(2);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

void RawPeer::send(const QByteArray &bytes)
{
    // Never blocks: the component under test runs on this same thread.
    QElapsedTimer timer;
    timer.start();
    qsizetype done = 0;
    while (done < bytes.size() && timer.elapsed() < 20000) {
        const ssize_t sent = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            done += sent;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            QTest::qWait(1);
        else
            return;
    }
}

qsizetype RawPeer::sendSome(const QByteArray &bytes)
{
    const ssize_t sent =
        ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent > 0 ? sent : 0;
}

void RawPeer::drain(qsizetype limit)
{
    char buffer[65536];
    qsizetype taken = 0;
    while (!m_eof && (limit < 0 || taken < limit)) {
        const size_t want =
            limit < 0 ? sizeof(buffer) : std::min(sizeof(buffer), size_t(limit - taken));
        const ssize_t got = ::recv(m_fd, buffer, want, MSG_DONTWAIT);
        if (got > 0) {
            m_received.append(buffer, got);
            taken += got;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            m_eof = true;
        m_reset = m_reset || (got < 0 && errno == ECONNRESET);
        return;
    }
}

void RawPeer::receiveSome(qsizetype limit)
{
    drain(limit);
}

QByteArray RawPeer::received()
{
    drain();
    return m_received;
}

bool RawPeer::waitFor(qsizetype size, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (received().size() < size && !m_eof && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_received.size() >= size;
}

bool RawPeer::closedByFarEnd()
{
    drain();
    return m_eof;
}

void RawPeer::reset()
{
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(m_fd);
    m_fd = -1;
}

void RawPeer::setReceiveBuffer(int bytes)
{
    // Before connecting, kept until the socket exists: it also sets the window offered.
    m_receiveBuffer = bytes;
    if (m_fd >= 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

RawListener::RawListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(m_fd, 64);
    socklen_t length = sizeof(address);
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RawListener::~RawListener()
{
    ::close(m_fd);
}

std::unique_ptr<RawPeer> RawListener::accept(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0)
            return std::make_unique<RawPeer>(fd);
        QTest::qWait(5);
    } while (timer.elapsed() < timeoutMs);
    return nullptr;
}

int RawListener::acceptAll(int timeoutMs)
{
    int count = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) {
            ::close(fd);
            ++count;
        } else {
            QTest::qWait(5);
        }
    }
    return count;
}

bool StandInHost::join(TClientSocket &client)
{
    client.Port = listener.port();
    client.Open();
    return accept(client);
}

bool StandInHost::accept(TClientSocket &client)
{
    far = listener.accept();
    return far && QTest::qWaitFor([&client] { return client.Active(); });
}

std::unique_ptr<RawPeer> joinRelay(TServerSocket &server)
{
    TServerWinSocket *listening = server.Socket();
    auto peer = std::make_unique<RawPeer>();
    const int before = listening->ActiveConnections();
    if (!peer->connectTo(listening->localPort()))
        return nullptr;
    const bool taken =
        QTest::qWaitFor([&] { return listening->ActiveConnections() == before + 1; });
    return taken ? std::move(peer) : nullptr;
}

std::vector<std::unique_ptr<RawPeer>> joinRelay(TServerSocket &server, int count)
{
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(joinRelay(server));
        if (!peers.back())
            return {};
    }
    return peers;
}

ModalAnswerer::ModalAnswerer() : m_timerOwner(new QObject)
{
    auto *timer = new QTimer(m_timerOwner);
    QObject::connect(timer, &QTimer::timeout, m_timerOwner, [this] { poll(); });
    timer->start(10);
}

ModalAnswerer::~ModalAnswerer()
{
    delete m_timerOwner;
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal->property("answered").toBool())
        return;
    modal->setProperty("answered", true);
    Seen seen{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), {}, {}};
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        seen.text = box->text();
    else if (auto *label = modal->findChild<QLabel *>())
        seen.text = label->text();
    if (auto *field = modal->findChild<QLineEdit *>())
        seen.fieldText = field->text();
    m_seen.append(seen);
    Action action = m_actions.isEmpty() ? reject() : m_actions.takeFirst();
    action(modal);
}

ModalAnswerer::Action ModalAnswerer::typeAndAccept(const QString &text)
{
    return [text](QWidget *modal) {
        if (auto *field = modal->findChild<QLineEdit *>())
            field->setText(text);
        static_cast<QDialog *>(modal)->accept();
    };
}

ModalAnswerer::Action ModalAnswerer::reject()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    };
}

ModalAnswerer::Action ModalAnswerer::accept()
{
    return [](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            box->button(QMessageBox::Ok)->click();
            return;
        }
        static_cast<QDialog *>(modal)->accept();
    };
}

std::vector<std::unique_ptr<RawPeer>> connectAtOnce(quint16 port, int count, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<pollfd> pending;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return {};
        peers.push_back(std::make_unique<RawPeer>(fd));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS)
            return {};
        pending.push_back({fd, POLLOUT, 0});
    }
    QElapsedTimer timer;
    timer.start();
    while (!pending.empty()) {
        if (::poll(pending.data(), nfds_t(pending.size()), 0) > 0) {
            for (const pollfd &entry : pending) {
                int error = 0;
                socklen_t length = sizeof(error);
                if (entry.revents &&
                    (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                     error != 0))
                    return {};
            }
            std::erase_if(pending, [](const pollfd &entry) { return entry.revents != 0; });
        }
        if (timer.hasExpired(timeoutMs))
            return {};
        QTest::qWait(2);
    }
    return peers;
}

int socketsOf(qint64 processId)
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(processId));
    int sockets = 0;
    for (const QString &name : descriptors.entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[64] = {};
        const QByteArray path = descriptors.filePath(name).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, "socket:", 7) == 0)
            ++sockets;
    }
    return sockets;
}
