#pragma once

#include "usertexts.h"

#include <QString>

#include <exception>
#include <functional>

// Every handler that the event loop calls runs inside runGuarded, so that no exception crosses
// the loop: what escapes goes to the reporter (the application error box in the window).
using ErrorReporter = std::function<void(const QString &message)>;

void setErrorReporter(ErrorReporter reporter);
void reportError(const QString &message);
QString messageOf(const std::exception &error);
// The message as the application error box shows it, and the relay's log: a full stop added
// when the message is not empty and its last character sorts after ".".
QString withFullStop(const QString &message);

template <typename Handler> void runGuarded(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &error) {
        reportError(messageOf(error));
    } catch (...) {
        reportError(UserText::unknownError.toString());
    }
}
