#include "errorbox.h"

#include "eventguard.h"
#include "messageboxcopy.h"
#include "usertexts.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

QString applicationTitle(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

void showApplicationErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    withFullStop(message), QMessageBox::Ok);
    box.setObjectName(QStringLiteral("ApplicationErrorBox"));
    box.button(QMessageBox::Ok)->setText(UserText::okButton.toString());
    copyTextOnCtrlC(box);
    box.exec();
}
