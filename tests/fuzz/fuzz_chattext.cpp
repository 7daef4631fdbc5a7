// The chat text codec on any bytes a peer can send, and on any text a user can type.
#include "chattext.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "chattext: %s\n", what);
        std::abort();
    }
}

bool showsSafely(const QString &text)
{
    for (const QChar character : text) {
        const char16_t code = character.unicode();
        if (code == u'\t' || code == u'\r' || code == u'\n')
            continue;
        if (code < 0x20 || code == 0x7f)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString text = decodeChatText(bytes);
    check(showsSafely(text), "a control character reaches the log");
    // Every character comes from one byte or a pair, and no byte vanishes.
    check(text.size() <= bytes.size(), "more characters than bytes");
    check(2 * text.size() >= bytes.size(), "bytes dropped");

    // What a user types: the same bytes read as UTF-16, lone surrogates included. Printable
    // ASCII goes out as itself and comes back unchanged.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    const QString typed = QString::fromStdU16String(units);
    const QByteArray encoded = encodeChatText(typed);
    bool printableAscii = true;
    for (const QChar character : typed)
        printableAscii =
            printableAscii && character.unicode() >= 0x20 && character.unicode() < 0x7f;
    if (printableAscii) {
        check(encoded == typed.toLatin1(), "ASCII is not sent as itself");
        check(decodeChatText(encoded) == typed, "ASCII does not come back unchanged");
    }

    const QByteArray trimmed = trimChatBytes(bytes);
    check(bytes.contains(trimmed), "trimming made new bytes");
    check(trimmed.isEmpty() || (uchar(trimmed.front()) > 0x20 && uchar(trimmed.back()) > 0x20),
          "trimming left a blank at an end");
    return 0;
}
