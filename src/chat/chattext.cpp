#include "chattext.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace {

constexpr char codePage[] = "cp932";

bool isLeadByte(uchar byte)
{
    return (byte >= 0x81 && byte <= 0x9f) || (byte >= 0xe0 && byte <= 0xfc);
}

bool isTrailByte(uchar byte)
{
    return (byte >= 0x40 && byte <= 0x7e) || (byte >= 0x80 && byte <= 0xfc);
}

// The code page's converter writes the unassigned pair FC FC for a character it cannot map;
// such a character goes out as "?".
void replaceSubstitutes(QByteArray &bytes)
{
    QByteArray result;
    qsizetype i = 0;
    bool changed = false;
    while (i < bytes.size()) {
        const uchar byte = uchar(bytes.at(i));
        if (isLeadByte(byte) && i + 1 < bytes.size()) {
            if (byte == 0xfc && uchar(bytes.at(i + 1)) == 0xfc) {
                if (!changed) {
                    result = bytes.left(i);
                    changed = true;
                }
                result.append('?');
            } else if (changed) {
                result.append(bytes.constData() + i, 2);
            }
            i += 2;
            continue;
        }
        if (changed)
            result.append(char(byte));
        ++i;
    }
    if (changed)
        bytes = result;
}

// Control characters but tab and line breaks show as their visible symbols.
void showControlCharacters(QString &text)
{
    for (QChar &character : text) {
        const char16_t code = character.unicode();
        if (code == u'\t' || code == u'\r' || code == u'\n')
            continue;
        if (code < 0x20)
            character = QChar(char16_t(0x2400 + code));
        else if (code == 0x7f)
            character = QChar(char16_t(0x2421));
    }
}

} // namespace

QByteArray encodeChatText(const QString &text)
{
    QStringEncoder encoder(codePage);
    QByteArray bytes = encoder.encode(text);
    replaceSubstitutes(bytes);
    return bytes;
}

QString decodeChatText(const QByteArray &bytes)
{
    // The converter drops a lead byte left without its trail and turns what it cannot map into
    // SUB (0x1a). So the bytes are cut into runs of whole characters: a broken character shows
    // as U+FFFD, a SUB coming out of a run means an unmapped pair, and a real 0x1a byte is
    // taken out before the converter sees it.
    QStringDecoder decoder(codePage, QStringConverter::Flag::Stateless);
    QString text;
    text.reserve(bytes.size());
    qsizetype runStart = 0;
    const auto endRun = [&](qsizetype end) {
        if (end > runStart) {
            QString run = decoder.decode(QByteArrayView(bytes).sliced(runStart, end - runStart));
            run.replace(QChar(0x1a), QChar(QChar::ReplacementCharacter));
            text += run;
        }
    };
    qsizetype i = 0;
    while (i < bytes.size()) {
        const uchar byte = uchar(bytes.at(i));
        if (isLeadByte(byte) && i + 1 < bytes.size() && isTrailByte(uchar(bytes.at(i + 1)))) {
            i += 2;
            continue;
        }
        if (isLeadByte(byte) || byte == 0x1a) {
            endRun(i);
            text += byte == 0x1a ? QChar(char16_t(0x241a)) : QChar(QChar::ReplacementCharacter);
            runStart = ++i;
            continue;
        }
        ++i;
    }
    endRun(i);
    showControlCharacters(text);
    return text;
}

QByteArray trimChatBytes(const QByteArray &bytes)
{
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    while (begin < end && uchar(bytes.at(begin)) <= 0x20)
        ++begin;
    while (end > begin && uchar(bytes.at(end - 1)) <= 0x20)
        --end;
    return bytes.mid(begin, end - begin);
}
