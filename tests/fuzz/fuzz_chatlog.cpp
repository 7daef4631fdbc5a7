// The chat log fed any bytes, split into chunks at any places, as the client's read handler
// appends them: every chunk becomes exactly one more line of text, nothing else changes.
#include "chatlogedit.h"
#include "chattext.h"

#include <QApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QApplication *application = nullptr;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "chatlog: %s\n", what);
        std::abort();
    }
}

QString asLines(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    application = new QApplication(*argc, *argv);
    // The font database and fontconfig's caches fill once, at first use, and stay for the
    // process's life: not a leak of any one input.
    ChatLogEdit warmUp;
    warmUp.show();
    warmUp.addLine(QStringLiteral("warm up"));
    QCoreApplication::processEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    ChatLogEdit log;
    log.resize(input.ConsumeIntegralInRange(40, 800), 120);
    if (input.ConsumeBool())
        log.show();
    QString expected = log.toPlainText();
    while (input.remaining_bytes() > 0) {
        const auto length = input.ConsumeIntegralInRange<size_t>(1, 300);
        const std::string chunk = input.ConsumeBytesAsString(length);
        if (chunk.empty())
            break;
        const QString text = decodeChatText(QByteArray(chunk.data(), qsizetype(chunk.size())));
        log.addLine(text);
        log.scrollLines(1);
        expected += asLines(text) + u'\n';
    }
    check(log.toPlainText() == expected, "the log does not hold exactly the chunks appended");
    check(log.textCursor().atEnd(), "the caret is not behind the new text");
    return 0;
}
