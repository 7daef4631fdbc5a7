#pragma once

class QMessageBox;

// Ctrl+C in the box puts its title, message and buttons on the clipboard, between lines of
// dashes, the way the desktop's own message boxes offer an error for reporting.
void copyTextOnCtrlC(QMessageBox &box);
