#pragma once

#include "eventguard.h"

// The window's reporter: what escapes a handler of the game window or of its socket components
// goes to the one set here, the application error box in the program; while none is set, to a
// warning on stderr.
void setApplicationErrorReporter(ErrorReporter reporter);
void reportApplicationError(const QString &message);
