#pragma once

#include "backoff.h"

#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <deque>
#include <functional>
#include <set>

class AvahiBus;
class RelayHostList;

// Keeps hosts up to date with the relay hosts the mDNS responder sees on the LAN, from its
// start to its end: it browses for the relay's service type, resolves each announcement to an
// address of the family it came over, and browses again when the responder comes back.
//
// A LAN may announce far more than the system bus lets one connection wait for (128 replies):
// at most MaxCallsInFlight calls are under way at once, the rest wait their turn, and a call
// that fails is made again later, with back-off. Each resolver is freed once it has answered,
// so that the responder's limit of objects per client is never reached either.
class RelayHostFinder : public QObject
{
    Q_OBJECT

public:
    static const QString ServiceType;
    static constexpr int MaxCallsInFlight = 16;
    // Connections that ask hosts whether they still take joins, at once at most.
    static constexpr int MaxProbesInFlight = 32;
    // How long a host has, when asked again, to take a connection.
    static constexpr int AnswerTimeoutMs = 3000;

    explicit RelayHostFinder(RelayHostList &hosts, QObject *parent = nullptr);

    // Resolves every announcement afresh and asks each host whether it still takes joins:
    // the responder keeps a host that vanished without a goodbye for minutes, so a row whose
    // host does not answer within AnswerTimeoutMs leaves the list (until it answers again).
    void refresh();

private:
    struct Answer
    {
        QString key;
        QString name;
        QString address;
        quint16 port = 0;
    };
    struct Announcement
    {
        QVariantList item;
        QString resolver;
        bool waiting = false; // in m_queue, or its resolver being made
        bool refreshing = false;
        int failures = 0;
        Backoff backoff;
    };

    void browse();
    void forget();
    void onItemNew(const QDBusMessage &message);
    void onItemRemove(const QDBusMessage &message);
    void onFound(const QDBusMessage &message);
    void onFailure(const QDBusMessage &message);
    void enqueue(const QString &key);
    void pump();
    void makeResolver(const QString &key);
    void retryLater(const QString &key);
    void freeResolver(Announcement &announcement);
    void probeNext();
    // Signals can come before the reply that names their object: they wait here for it, as
    // long as a call made before they came is still unanswered.
    void keepEarly(const QDBusMessage &message);
    void replayEarly(const QString &path);
    void dropEarlyOfNoCall();
    // Frees the resolver a signal of no call came from.
    void freeStray(const QDBusMessage &message);
    // Starts a call that makes an object; onMade gets the reply, unless the responder went away
    // meanwhile.
    void make(const QString &method, const QVariantList &arguments,
              std::function<void(const QDBusMessage &reply)> onMade);

    RelayHostList &m_hosts;
    AvahiBus *m_bus = nullptr;
    QString m_browserPath;
    Backoff m_browseBackoff;
    int m_inFlight = 0;
    // Counts the responder's lives, so that a retry planned in an earlier one is dropped.
    int m_life = 0;
    QHash<QString, Announcement> m_announcements;
    QHash<QString, QString> m_keysByResolver;
    std::deque<QString> m_queue;
    std::deque<Answer> m_probeQueue;
    int m_probesInFlight = 0;
    struct EarlySignal
    {
        quint64 arrival;
        QDBusMessage message;
    };
    std::deque<EarlySignal> m_early;
    quint64 m_arrivals = 0;
    // When each unanswered call was made, counted in early signals.
    std::multiset<quint64> m_callsMadeAt;
};
