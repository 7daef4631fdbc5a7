#pragma once

#include <QString>

class QAbstractItemModel;

// The host prompt: a modal dialog with one field of at most 255 characters. Returns the
// field's text when "OK" is chosen, and defaultValue in every other case. Below the field it
// lists hosts (rows "name (address)", the address in RelayHostList::AddressRole) while it has
// any: selecting one puts its address into the field, Enter or a double-click on one returns
// its address at once.
QString InputBox(const QString &caption, const QString &prompt, const QString &defaultValue,
                 QAbstractItemModel *hosts = nullptr);

// The error dialog: titled "エラー", the error icon, one "OK" button for Enter and Esc.
void showErrorDialog(const QString &text);
