/*
 * Adds a copy shortcut to a message box; the text is read from the box at each press, so later
 * changes to it are included.
 */
#include "messageboxcopy.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QShortcut>
#include <QStringList>

void copyTextOnCtrlC(QMessageBox &box)
{
    auto *copy = new QShortcut(QKeySequence::Copy, &box);
    // The box owns the shortcut and is the connection's context, so the captured reference is not
    // used after its destruction.
    QObject::connect(copy, &QShortcut::activated, &box, [&box] {
        const QString rule = QStringLiteral("---------------------------\n");
        QStringList buttons;
        for (QAbstractButton *button : box.buttons())
            buttons.append(button->text());
        QGuiApplication::clipboard()->setText(rule + box.windowTitle() + u'\n' + rule + box.text() +
                                              u'\n' + rule + buttons.join(QStringLiteral("   ")) +
                                              u'\n' + rule);
    });
}
