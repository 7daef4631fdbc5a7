/*
 * Lets a test get past code that blocks in a modal dialog: a repeating timer keeps firing in the
 * dialog's own event loop, and poll() records the active modal widget and runs the next queued
 * action on it. Actions must therefore be queued before the dialog opens.
 */
#include "widgetfixture.h"

#include "applicationerrors.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

ErrorReporterScope::ErrorReporterScope(std::function<void(const QString &)> reporter)
{
    setApplicationErrorReporter(std::move(reporter));
}

ErrorReporterScope::~ErrorReporterScope()
{
    setApplicationErrorReporter({});
}

QStringList shownLines(const QPlainTextEdit &log)
{
    return log.toPlainText().split(u'\n');
}

ModalAnswerer::ModalAnswerer() : m_timerOwner(new QObject)
{
    auto *timer = new QTimer(m_timerOwner);
    QObject::connect(timer, &QTimer::timeout, m_timerOwner, [this] { poll(); });
    timer->start(10);
}

ModalAnswerer::~ModalAnswerer()
{
    // Takes the timer, its child, along, so poll() cannot run on a destroyed object.
    delete m_timerOwner;
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal->property("answered").toBool())
        return;
    // Marked before the action runs, because later ticks may find the same dialog still open and
    // would spend a second action on it.
    modal->setProperty("answered", true);
    Seen seen{QString::fromLatin1(modal->metaObject()->className()), modal->windowTitle(), {}, {}};
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        seen.text = box->text();
    else if (auto *label = modal->findChild<QLabel *>())
        seen.text = label->text();
    if (auto *field = modal->findChild<QLineEdit *>())
        seen.fieldText = field->text();
    m_seen.append(seen);
    // Taken off the queue before it runs, so a dialog opened by the action gets the following one.
    Action action = m_actions.isEmpty() ? reject() : m_actions.takeFirst();
    action(modal);
}

ModalAnswerer::Action ModalAnswerer::typeAndAccept(const QString &text)
{
    return [text](QWidget *modal) {
        if (auto *field = modal->findChild<QLineEdit *>())
            field->setText(text);
        static_cast<QDialog *>(modal)->accept();
    };
}

ModalAnswerer::Action ModalAnswerer::reject()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    };
}

ModalAnswerer::Action ModalAnswerer::accept()
{
    return [](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // A click makes Ok the box's clicked button, which accept() would not.
            box->button(QMessageBox::Ok)->click();
            return;
        }
        static_cast<QDialog *>(modal)->accept();
    };
}
