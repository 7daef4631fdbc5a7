#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;
class QPlainTextEdit;
class QWidget;

// What the suites that build a window share: where the window's reports go, the answers to its
// modal dialogs, and what its chat log shows. The part without a window is fixture.h.

// Sends what the window reports (what escapes its handlers and its components') to reporter
// for the scope's life, then to none again, so that a check failing half-way leaves no
// reporter (a modal box, say) behind for the next test.
class ErrorReporterScope
{
public:
    explicit ErrorReporterScope(std::function<void(const QString &)> reporter);
    ~ErrorReporterScope();
    ErrorReporterScope(const ErrorReporterScope &) = delete;
    ErrorReporterScope &operator=(const ErrorReporterScope &) = delete;
};

// Error reports collected instead of shown.
struct ReportedErrors
{
    QStringList messages;
    ErrorReporterScope scope{[this](const QString &message) { messages.append(message); }};
};

// The lines a chat log shows, oldest first; the last is the one the caret starts.
QStringList shownLines(const QPlainTextEdit &log);

// Answers modal dialogs from inside their own loop: each one that shows is recorded and handed
// to the next action; with no action left it is closed by reject().
class ModalAnswerer
{
public:
    struct Seen
    {
        QString className;
        QString title;
        QString text;
        QString fieldText;
    };
    using Action = std::function<void(QWidget *modal)>;

    ModalAnswerer();
    ~ModalAnswerer();

    void then(Action action) { m_actions.append(std::move(action)); }
    const QList<Seen> &seen() const { return m_seen; }

    static Action typeAndAccept(const QString &text);
    static Action reject();
    static Action accept();

private:
    void poll();

    QList<Action> m_actions;
    QList<Seen> m_seen;
    QObject *m_timerOwner = nullptr;
};
