// Text through a window that hosts the relay: one raw peer sends a text and reads its own echo,
// while the window's own log takes every chunk too. The window is the slowest reader, so its
// rate is the room's. Unbroken text and text in lines side by side, with the longest stretch
// in which the window did not answer, and the process's resident memory at the end (the
// window's: the peer keeps neither the text nor its echo). The peer keeps at most AheadBytes
// beyond what the window's log has taken, as a sender behind a window that keeps reading: far
// more than that, faster than the window shows it, and the relay cuts the window off as a
// reader too far behind.
//
//   bench_longtext [--mib N] [--line BYTES ...]    BYTES 0: no line breaks at all

#include "chatlogedit.h"
#include "clientsocket.h"
#include "fixture.h"
#include "game.h"
#include "gamelayout.h"
#include "serversocket.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/socket.h>

namespace {

// Well within what the relay queues for one reader.
constexpr qint64 AheadBytes = 8 * 1024 * 1024;

// The text's bytes from offset on: letters, with a line break ending every lineBytes bytes.
// Computed where needed, so that neither the text nor its echo is held in this process.
QByteArray textAt(qint64 offset, qsizetype size, int lineBytes)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        const qint64 at = offset + i;
        bytes[i] = lineBytes > 0 && (at + 1) % lineBytes == 0 ? '\n' : char('a' + at % 26);
    }
    return bytes;
}

long residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QFont::insertSubstitutions(
        QString::fromUtf8(windowFontFamily),
        {QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP")});
    qsizetype mib = 8;
    std::vector<int> lineSizes;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--line") == 0)
            lineSizes.push_back(std::atoi(argv[i + 1]));
    }
    if (lineSizes.empty())
        lineSizes = {0, 1024};

    const ReservedPort reserved;
    const quint16 port = reserved.port();
    TGame host;
    host.VardisServer->Port = port;
    host.VardisClient->Port = port;
    host.show();
    host.ServerBtn->click();
    RawPeer peer;
    if (!peer.connectTo(port) ||
        !QTest::qWaitFor([&] { return host.VardisServer->Socket()->ActiveConnections() == 2; })) {
        std::fputs("no relay\n", stderr);
        return 1;
    }

    // The longest gap between ticks of a 10 ms timer: how long input would have waited.
    QElapsedTimer tick;
    qint64 longestGapMs = 0;
    QTimer answering;
    QObject::connect(&answering, &QTimer::timeout,
                     [&] { longestGapMs = std::max(longestGapMs, tick.restart()); });

    // What the window's own log has taken: each chunk comes in as its text and one break.
    qint64 logged = 0;
    QObject::connect(host.ChatLog->document(), &QTextDocument::contentsChange,
                     [&](int, int, int added) { logged += added > 0 ? added - 1 : 0; });

    // A box the window opens (a connection cut, for instance) would hold this loop in its own:
    // the run fails with the box's text instead.
    QString boxText;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->reject();
        }
    });
    boxWatch.start(100);

    bool complete = true;
    for (const int lineBytes : lineSizes) {
        const qint64 total = qint64(mib) * 1024 * 1024;
        logged = 0;
        qint64 sent = 0;
        qint64 echoed = 0;
        bool whole = true;
        QElapsedTimer clock;
        clock.start();
        tick.start();
        longestGapMs = 0;
        answering.start(10);
        while ((sent < total || echoed < total || logged < total) && boxText.isEmpty() &&
               clock.elapsed() < 900000) {
            if (sent < total && sent - logged < AheadBytes)
                sent += peer.sendSome(
                    textAt(sent, std::min<qint64>(64 * 1024, total - sent), lineBytes));
            char buffer[64 * 1024];
            ssize_t got;
            while ((got = ::recv(peer.descriptor(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
                whole = whole && QByteArrayView(buffer, got) == textAt(echoed, got, lineBytes);
                echoed += got;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        answering.stop();
        if (!boxText.isEmpty()) {
            std::fprintf(stderr, "line=%d: the window showed \"%s\"\n", lineBytes,
                         qPrintable(boxText));
            return 1;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        whole = whole && echoed == total && logged == total;
        complete = complete && whole;
        std::printf("line=%d mib=%lld seconds=%.2f mib_per_s=%.2f longest_gap_ms=%lld "
                    "whole=%d log_chars=%lld rss_mib=%.1f\n",
                    lineBytes, qlonglong(mib), seconds, double(mib) / seconds, longestGapMs,
                    int(whole), qlonglong(host.ChatLog->document()->characterCount()),
                    double(residentKib()) / 1024);
        std::fflush(stdout);
    }
    return complete ? 0 : 1;
}
