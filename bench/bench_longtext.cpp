// Text through a window that hosts the relay: one raw peer sends a text and reads its own echo,
// while the window's own log takes every chunk too. The window is the slowest reader, so its
// rate is the room's. Unbroken text and text in lines side by side, with the longest stretch
// in which the window did not answer, and the window's resident memory at the end.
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
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

QByteArray textOf(qsizetype size, int lineBytes)
{
    QByteArray text(size, 'x');
    for (qsizetype i = 0; i < size; ++i)
        text[i] = char('a' + i % 26);
    if (lineBytes > 0) {
        for (qsizetype i = lineBytes - 1; i < size; i += lineBytes)
            text[i] = '\n';
    }
    return text;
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

    const quint16 port = freePort();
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
    qsizetype logged = 0;
    QObject::connect(host.ChatLog->document(), &QTextDocument::contentsChange,
                     [&](int, int, int added) { logged += added > 0 ? added - 1 : 0; });

    bool complete = true;
    for (const int lineBytes : lineSizes) {
        const QByteArray text = textOf(mib * 1024 * 1024, lineBytes);
        const QByteArray before = peer.received();
        logged = 0;
        qsizetype sent = 0;
        QElapsedTimer clock;
        clock.start();
        tick.start();
        longestGapMs = 0;
        answering.start(10);
        qsizetype echoed = 0;
        while ((sent < text.size() || echoed < text.size() || logged < text.size()) &&
               clock.elapsed() < 600000) {
            if (sent < text.size())
                sent += peer.sendSome(QByteArray::fromRawData(
                    text.constData() + sent, std::min<qsizetype>(64 * 1024, text.size() - sent)));
            echoed = peer.received().size() - before.size();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        answering.stop();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const bool whole = peer.received().mid(before.size()) == text && logged == text.size();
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
