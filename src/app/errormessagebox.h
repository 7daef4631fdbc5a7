#pragma once

class QString;

// The modal box of both error reports, the error dialog and the application error box: the
// error icon, title and text, and one "OK" button that Enter and Esc press. Ctrl+C in the box
// puts its title, message and buttons on the clipboard, between lines of dashes, the way the
// desktop's own message boxes offer an error for reporting. Returns once the box is closed.
void execErrorMessageBox(const QString &objectName, const QString &title, const QString &text);
