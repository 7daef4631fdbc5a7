/*
 * Runs the modal error box, which lives on the stack for the length of exec() and gets its copy
 * shortcut before it opens.
 */
#include "errormessagebox.h"

#include "windowtexts.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>

namespace {

void copyTextOnCtrlC(QMessageBox &box)
{
    // A child of the box, so the shortcut and the reference its lambda captures end with it.
    auto *copy = new QShortcut(QKeySequence::Copy, &box);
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

} // namespace

void execErrorMessageBox(const QString &objectName, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    box.setObjectName(objectName);
    // button() finds one only because the constructor was given Ok; without it this would
    // dereference null.
    box.button(QMessageBox::Ok)->setText(UserText::okButton.toString());
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    copyTextOnCtrlC(box);
    box.exec();
}
