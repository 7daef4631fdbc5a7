#pragma once

#include "socketerror.h"
#include "usertexts.h"

#include <QString>

#include <exception>
#include <functional>

// What escaped a handler: the message the window shows and, for a socket call that failed, the
// failure and the call, for a reader that words it in its own terms.
struct ErrorReport
{
    QString message;
    SocketFailure failure;
    QString api;
};

// Where what escapes a handler goes: the application hands one to each component it makes
// (the window its error box, the relay its log).
using ErrorReporter = std::function<void(const ErrorReport &report)>;

// Hands report to reporter, or warns on stderr when there is none.
void reportError(const ErrorReporter &reporter, const ErrorReport &report) noexcept;
// The message as the application error box shows it, and the relay's log: a full stop added
// when the message is not empty and its last character sorts after ".".
QString withFullStop(const QString &message);

// Every handler that the event loop calls runs inside runGuarded, so that no exception crosses
// the loop: what escapes goes to the reporter.
template <typename Handler>
void runGuarded(const ErrorReporter &reporter, Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const ESocketError &error) {
        reportError(reporter, {error.message(), error.failure(), error.api()});
    } catch (const std::exception &error) {
        reportError(reporter, {QString::fromLocal8Bit(error.what()), {}, {}});
    } catch (...) {
        reportError(reporter, {UserText::unknownError.toString(), {}, {}});
    }
}
