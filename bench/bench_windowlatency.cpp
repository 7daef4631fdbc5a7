// Line latency through windows: Enter in one game window to the line in another window's log,
// through a third window that hosts the relay, at 200 lines a second. All three windows share
// this process's one event loop, as three players' machines would each run their own.

#include "chatinputedit.h"
#include "chatlogedit.h"
#include "clientsocket.h"
#include "fixture.h"
#include "game.h"
#include "serversocket.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const ReservedPort reserved;
    const quint16 port = reserved.port();
    TGame host, speaker, listener;
    for (TGame *game : {&host, &speaker, &listener}) {
        game->VardisServer->Port = port;
        game->VardisClient->Port = port;
        game->show();
    }
    host.ServerBtn->click();
    speaker.VardisClient->Open();
    listener.VardisClient->Open();
    QElapsedTimer clock;
    clock.start();
    while (!(host.VardisClient->Active() && speaker.VardisClient->Active() &&
             listener.VardisClient->Active()) &&
           clock.elapsed() < 5000)
        QTest::qWait(5);

    constexpr int lines = 1000;
    std::vector<qint64> sentAt(lines, 0);
    std::vector<qint64> latencies;
    int next = 0;
    QObject::connect(listener.ChatLog->document(), &QTextDocument::contentsChanged, [&] {
        // Each line says its number; a chunk may hold several. Only the last blocks are read,
        // so the measurement does not cost more as the log grows.
        int looked = 0;
        for (QTextBlock block = listener.ChatLog->document()->lastBlock();
             block.isValid() && looked < 20; block = block.previous(), ++looked) {
            for (const QString &part : block.text().split(u' ', Qt::SkipEmptyParts)) {
                bool ok = false;
                const int number = part.mid(1).toInt(&ok);
                if (part.startsWith(u'#') && ok && number < lines && sentAt[size_t(number)] > 0) {
                    latencies.push_back(clock.nsecsElapsed() - sentAt[size_t(number)]);
                    sentAt[size_t(number)] = -1;
                }
            }
        }
    });
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (next >= lines)
            return;
        speaker.ChatInput->setText(QStringLiteral("#%1 ").arg(next));
        sentAt[size_t(next)] = clock.nsecsElapsed();
        QTest::keyClick(speaker.ChatInput, Qt::Key_Return);
        ++next;
    });
    pace.start(5); // 200 lines a second
    clock.restart();
    while ((next < lines || latencies.size() < size_t(lines)) && clock.elapsed() < 30000)
        QTest::qWait(5);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double fraction) {
        return latencies.empty()
                   ? 0.0
                   : double(latencies[std::min(latencies.size() - 1,
                                               size_t(fraction * double(latencies.size())))]) /
                         1e6;
    };
    std::printf("lines=%d shown=%zu p50_ms=%.2f p99_ms=%.2f\n", lines, latencies.size(), at(0.5),
                at(0.99));
    return latencies.size() == size_t(lines) ? 0 : 1;
}
