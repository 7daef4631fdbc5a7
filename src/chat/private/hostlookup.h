#pragma once

#include "eventguard.h"
#include "socketaddress.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>

class QSocketNotifier;
struct LookupRequest;

// One asynchronous host lookup. The system resolves on its own threads; the result comes
// back on the main thread through an eventfd, so the window never waits for a name server.
class HostLookup : public QObject
{
    Q_OBJECT

public:
    // gaiError is 0 on success, addresses then the result in the system's order of preference,
    // without repeats, the port left 0.
    using Done = std::function<void(int gaiError, const QList<SocketAddress> &addresses)>;

    // What escapes the handler of the result goes to reporter.
    explicit HostLookup(ErrorReporter reporter, QObject *parent = nullptr);
    ~HostLookup() override;

    // Returns 0 when the lookup runs, else the error that kept it from starting.
    int start(const QByteArray &host, Done done);
    // Tells nothing more, also while it waits to be deleted.
    void abandon();

private:
    void onFinished();

    LookupRequest *m_request = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    Done m_done;
    ErrorReporter m_reporter;
};
