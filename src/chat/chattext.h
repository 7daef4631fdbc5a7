#pragma once

#include <QByteArray>
#include <QString>

// The chat stream carries Shift-JIS bytes (Windows code page 932). Conversion happens only
// between the widgets and the bytes; the relay passes bytes untouched.
QByteArray encodeChatText(const QString &text);
// Bytes that do not decode show as U+FFFD; control bytes other than tab, CR and LF show as
// their visible control pictures, so no byte can hide or break the log.
QString decodeChatText(const QByteArray &bytes);
// A copy without leading and trailing bytes 0x00 to 0x20.
QByteArray trimChatBytes(const QByteArray &bytes);
