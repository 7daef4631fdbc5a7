#include "announcedname.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace {

bool mayShow(char32_t character)
{
    switch (QChar::category(character)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

// Cut at a character boundary, so that no half of a pair or of an accented letter is left.
QString shortened(const QString &name)
{
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, name);
    int characters = 0;
    qsizetype end = 0;
    while (boundaries.toNextBoundary() >= 0 && characters < MaxShownNameLength) {
        end = boundaries.position();
        ++characters;
    }
    if (end >= name.size())
        return name;
    return name.left(end).trimmed() + u'…';
}

} // namespace

QString shownHostName(const QString &announced)
{
    QString kept;
    bool blank = false;
    for (const uint code : announced.toUcs4()) {
        const auto character = char32_t(code);
        // Tabs and line breaks are blanks too, before the control characters go.
        if (QChar::isSpace(character)) {
            blank = true;
            continue;
        }
        if (!mayShow(character))
            continue;
        if (blank && !kept.isEmpty())
            kept += u' ';
        blank = false;
        kept += QString::fromUcs4(&character, 1);
    }
    return shortened(kept);
}
