#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP, told in the loop's own thread and order through a pipe. A hangup
// that was ignored when the program started (nohup) stays ignored.
class StopSignals : public QObject
{
public:
    using Handler = std::function<void(int signal)>;

    explicit StopSignals(Handler handler);
    ~StopSignals() override;

    // False when the system gave no pipe; errno says why.
    bool isValid() const { return m_notifier != nullptr; }

private:
    void onReadable();

    Handler m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
