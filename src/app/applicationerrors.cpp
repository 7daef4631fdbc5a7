#include "applicationerrors.h"

namespace {

ErrorReporter &applicationReporter()
{
    static ErrorReporter reporter;
    return reporter;
}

} // namespace

void setApplicationErrorReporter(ErrorReporter reporter)
{
    applicationReporter() = std::move(reporter);
}

void reportApplicationError(const QString &message)
{
    reportError(applicationReporter(), message);
}
