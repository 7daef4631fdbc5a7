#include "chatlogedit.h"
#include "chattext.h"
#include "connection.h"
#include "flowcontrol.h"

#include <QTest>

#include <memory>

// Cost of showing one arriving chunk (decode, append, scroll) with a short and a full log.
class BenchChatLog : public QObject
{
    Q_OBJECT

private slots:
    void appendChunk_data();
    void appendChunk();
    void appendLargestChunkAtTheCap_data();
    void appendLargestChunkAtTheCap();
    void copyTheWholeLogAtTheCap();

private:
    ChatLogEdit *filledLog(int lines);

    // QBENCHMARK runs the function again for each pass; the filled log is kept across them.
    std::unique_ptr<ChatLogEdit> m_log;
    int m_filledWith = -1;
};

ChatLogEdit *BenchChatLog::filledLog(int lines)
{
    if (m_log && m_filledWith == lines)
        return m_log.get();
    m_log = std::make_unique<ChatLogEdit>();
    m_log->resize(397, 93);
    m_log->show();
    // Filled the way the window fills it: each chunk appended, then the view moved one line.
    for (int i = 0; i < lines; ++i) {
        m_log->addLine(QStringLiteral("line %1 of the chat so far, long enough to wrap once or "
                                      "twice in a narrow log")
                           .arg(i));
        m_log->scrollLines(1);
    }
    m_filledWith = lines;
    return m_log.get();
}

void BenchChatLog::appendChunk_data()
{
    QTest::addColumn<int>("linesBefore");
    QTest::newRow("100 lines") << 100;
    QTest::newRow("10000 lines") << 10000;
    QTest::newRow("99000 lines") << 99000;
    QTest::newRow("100000 lines, oldest dropped") << 100000;
}

void BenchChatLog::appendChunk()
{
    QFETCH(int, linesBefore);
    ChatLogEdit &log = *filledLog(linesBefore);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    const QByteArray chunk = QByteArray::fromHex("82b182f182c982bf82cd") + " everyone, ready?";
    QBENCHMARK
    {
        log.addLine(decodeChatText(chunk));
        log.scrollLines(1);
    }
}

void BenchChatLog::appendLargestChunkAtTheCap_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QByteArray lines;
    while (lines.size() < TCustomWinSocket::MaxChunkBytes)
        lines +=
            QByteArray::number(lines.size()).rightJustified(8, '0') + QByteArray(55, 'r') + '\n';
    lines.truncate(TCustomWinSocket::MaxChunkBytes);
    QTest::newRow("256 KiB in 64-byte lines") << lines;
    QTest::newRow("256 KiB without a break") << QByteArray(TCustomWinSocket::MaxChunkBytes, 'u');
}

// The most a window's loop can be busy with one chunk: the largest chunk a read takes, into a
// log at its line cap, shown on screen. The relay takes a reader that acknowledges nothing for
// FlowControl::StalledMs to have stopped; a window must never look like that.
void BenchChatLog::appendLargestChunkAtTheCap()
{
    QFETCH(QByteArray, chunk);
    ChatLogEdit &log = *filledLog(ChatLogEdit::ScrollbackLines);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QBENCHMARK
    {
        log.addLine(decodeChatText(chunk));
        log.scrollLines(1);
        log.repaint();
    }
    qInfo("a reader counts as stopped after %d ms", FlowControl::StalledMs);
}

// The other long turn of a window's loop: the player selects the whole log and copies it.
void BenchChatLog::copyTheWholeLogAtTheCap()
{
    ChatLogEdit &log = *filledLog(ChatLogEdit::ScrollbackLines);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QBENCHMARK
    {
        log.selectAll();
        log.copy();
        log.repaint();
    }
    qInfo("a reader counts as stopped after %d ms", FlowControl::StalledMs);
}

QTEST_MAIN(BenchChatLog)
#include "bench_chatlog.moc"
