#pragma once

#include <QString>

class QWidget;

// The host prompt: a modal dialog with one field of at most 255 characters. Returns the
// field's text when "OK" is chosen, and defaultValue in every other case.
QString InputBox(const QString &caption, const QString &prompt, const QString &defaultValue);

// The error dialog: titled "エラー", the error icon, one "OK" button for Enter and Esc.
void showErrorDialog(const QString &text);
