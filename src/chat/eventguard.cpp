#include "eventguard.h"

#include "socketerror.h"

#include <QDebug>

namespace {

ErrorReporter &currentReporter()
{
    static ErrorReporter reporter;
    return reporter;
}

} // namespace

void setErrorReporter(ErrorReporter reporter)
{
    currentReporter() = std::move(reporter);
}

void reportError(const QString &message)
{
    // A reporter that fails must not turn one error into a crash.
    try {
        if (currentReporter()) {
            currentReporter()(message);
            return;
        }
    } catch (...) {
    }
    qWarning().noquote() << message;
}

QString messageOf(const std::exception &error)
{
    if (const auto *socketError = dynamic_cast<const ESocketError *>(&error))
        return socketError->message();
    return QString::fromLocal8Bit(error.what());
}

QString withFullStop(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}
