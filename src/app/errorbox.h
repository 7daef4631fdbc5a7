#pragma once

#include <QString>

// The application title: the program's file name without its folder and without everything
// from its first full stop on, every character after the first in lower case.
QString applicationTitle(const QString &programPath);

// The modal box in which an error that escaped a handler is shown; the loop then goes on.
void showApplicationErrorBox(const QString &message);
