#include "chatannouncer.h"

#include "windowtexts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLocale>
#include <QWidget>

// An announcement: no size, no paint, no focus; only its accessible side is of use.
class ChatAnnouncement : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;
};

namespace {

QAccessibleInterface *accessibleAnnouncement(const QString &key, QObject *object)
{
    if (key != QLatin1String("ChatAnnouncement") || !object || !object->isWidgetType())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
}

} // namespace

ChatAnnouncer::ChatAnnouncer(QWidget *window) : QObject(window), m_window(window)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleAnnouncement);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    m_second.setSingleShot(true);
    m_second.setInterval(SecondMs);
    connect(&m_second, &QTimer::timeout, this, &ChatAnnouncer::endSecond);
    window->installEventFilter(this);
}

bool ChatAnnouncer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowTitleChange)
        announce(m_window->windowTitle());
    return QObject::eventFilter(watched, event);
}

void ChatAnnouncer::announceLines(const QString &text)
{
    // A chunk can hold a hundred thousand lines: they are counted in place, and only the few
    // that are told are copied.
    const QStringView all(text);
    qsizetype start = 0;
    while (start <= all.size()) {
        qsizetype end = all.indexOf(u'\n', start);
        if (end < 0)
            end = all.size();
        const QStringView line = all.sliced(start, end - start);
        if (!line.trimmed().isEmpty())
            announceLine(line);
        start = end + 1;
    }
}

void ChatAnnouncer::announceLine(QStringView line)
{
    if (!m_second.isActive()) {
        m_spokenThisSecond = 0;
        m_second.start();
    }
    if (m_spokenThisSecond < LinesPerSecond && m_heldLines == 0) {
        ++m_spokenThisSecond;
        announce(spoken(line));
        return;
    }
    // Only a line held alone is told as itself.
    if (++m_heldLines == 1)
        m_heldLine = spoken(line);
}

QString ChatAnnouncer::spoken(QStringView line)
{
    if (line.size() <= SpokenCharacters)
        return line.toString();
    // At the last blank that leaves at least half of what can be said; text without blanks,
    // as Japanese is written, is cut where it must, between two characters.
    qsizetype cut = SpokenCharacters;
    while (cut > SpokenCharacters / 2 && !line.at(cut).isSpace())
        --cut;
    if (!line.at(cut).isSpace())
        cut = line.at(SpokenCharacters - 1).isHighSurrogate() ? SpokenCharacters - 1
                                                              : SpokenCharacters;
    const QStringView said = line.left(cut).trimmed();
    return UserText::cutLineAnnouncement.toString().arg(
        said, QLocale(QLocale::English).toString(line.size() - said.size()));
}

void ChatAnnouncer::endSecond()
{
    if (m_heldLines == 0)
        return;
    announce(m_heldLines == 1 ? m_heldLine
                              : UserText::newLinesAnnouncement.toString().arg(m_heldLines));
    m_heldLines = 0;
    m_heldLine.clear();
    // The count is this second's one announcement; lines that keep coming wait for its end.
    m_spokenThisSecond = LinesPerSecond;
    m_second.start();
}

void ChatAnnouncer::announce(const QString &text)
{
    if (!m_window->isVisible())
        return;
    auto *announcement = new ChatAnnouncement(m_window);
    announcement->setObjectName(QString::fromLatin1(AnnouncementName));
    announcement->setGeometry(0, 0, 0, 0);
    announcement->setAccessibleName(text);
    announcement->show();
    m_announcements.append(announcement);
    while (m_announcements.size() > KeptAnnouncements) {
        if (QWidget *oldest = m_announcements.takeFirst())
            oldest->deleteLater();
    }
}

#include "chatannouncer.moc"
