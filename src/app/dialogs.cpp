#include "dialogs.h"

#include "errormessagebox.h"
#include "windowtexts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int hostFieldMaxLength = 255;

} // namespace

QString InputBox(const QString &caption, const QString &prompt, const QString &defaultValue)
{
    QDialog dialog;
    dialog.setWindowTitle(caption);
    dialog.setObjectName(QStringLiteral("InputBox"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(prompt, &dialog));
    auto *field = new QLineEdit(defaultValue, &dialog);
    field->setMaxLength(hostFieldMaxLength);
    field->selectAll();
    layout->addWidget(field);
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *ok =
        buttons->addButton(UserText::okButton.toString(), QDialogButtonBox::AcceptRole);
    buttons->addButton(UserText::cancelButton.toString(), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    field->setFocus();
    if (dialog.exec() == QDialog::Accepted)
        return field->text();
    return defaultValue;
}

void showErrorDialog(const QString &text)
{
    execErrorMessageBox(QStringLiteral("ErrorDialog"), UserText::errorDialogTitle.toString(), text);
}
