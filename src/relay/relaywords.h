#pragma once

#include "eventguard.h"

#include <QString>

// The relay's log speaks to an operator of a Linux server: plain English that names what the
// relay could not do, the system's reason and the number every table shows for it, such as
// "cannot listen on 0.0.0.0 port 10123: address already in use (10048)". The window's own texts
// are for its players and stay as they are.

// "cannot <what>: <reason> (<number>)".
QString cannotText(const QString &what, const SocketFailure &failure);
// A failure of the socket layer that reached the relay's reporter.
QString reportText(const ErrorReport &report);
