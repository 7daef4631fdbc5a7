#pragma once

#include <QString>

#include <exception>
#include <functional>

// Every handler that the event loop calls runs inside runGuarded, so that no exception crosses
// the loop: what escapes goes to the reporter (the application error box in the window).
using ErrorReporter = std::function<void(const QString &message)>;

void setErrorReporter(ErrorReporter reporter);
void reportError(const QString &message);
QString messageOf(const std::exception &error);

template <typename Handler> void runGuarded(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &error) {
        reportError(messageOf(error));
    } catch (...) {
        reportError(QStringLiteral("Unknown error"));
    }
}
