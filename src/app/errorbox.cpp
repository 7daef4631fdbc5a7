/*
 * Turns a program path into a title and shows escaped errors in the shared modal box.
 */
#include "errorbox.h"

#include "errormessagebox.h"
#include "eventguard.h"

#include <QCoreApplication>
#include <QFileInfo>

QString applicationTitle(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    // "/opt/VARDIS.x.bin" is "VARDIS" after the cut and "Vardis" here.
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

void showApplicationErrorBox(const QString &message)
{
    execErrorMessageBox(QStringLiteral("ApplicationErrorBox"), QCoreApplication::applicationName(),
                        withFullStop(message));
}
