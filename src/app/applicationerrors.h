#pragma once

#include "eventguard.h"

// The window's reporter: what escapes a handler of the game window or of its socket components
// goes to the one set here, the application error box in the program; while none is set, to a
// warning on stderr.
void setApplicationErrorReporter(std::function<void(const QString &message)> reporter);
// The box shows the message alone.
void reportApplicationError(const ErrorReport &report);
