/*
 * Keeps one shared reporter, built on first use, which the setter replaces and later reports go
 * through.
 */
#include "applicationerrors.h"

namespace {

ErrorReporter &applicationReporter()
{
    static ErrorReporter reporter;
    return reporter;
}

} // namespace

void setApplicationErrorReporter(std::function<void(const QString &message)> reporter)
{
    // Wrapped in the lambda below, an empty function would throw std::bad_function_call once
    // called.
    if (!reporter) {
        applicationReporter() = {};
        return;
    }
    applicationReporter() = [show = std::move(reporter)](const ErrorReport &report) {
        show(report.message);
    };
}

void reportApplicationError(const ErrorReport &report)
{
    reportError(applicationReporter(), report);
}
