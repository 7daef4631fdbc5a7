#include "sendcork.h"

#include "epolldispatcher.h"
#include "socketreadiness.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

SendCork &SendCork::current()
{
    // One loop runs the sockets; its cork has no other owner.
    static SendCork cork;
    return cork;
}

bool SendCork::cork(CorkedSender *sender)
{
    // First, as it is the cheapest: a relay pass asks once for every connection.
    if (sendsAtOnce())
        return false;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !QCoreApplication::instance())
        return false; // no loop to end the turn: nothing is corked
    follow(dispatcher);
    // A running loop always passes by the end of its turn; posting would only wake it once
    // more.
    if (QThread::currentThread()->loopLevel() == 0)
        endTurnLater(dispatcher);
    sender->m_previous = m_last;
    sender->m_next = nullptr;
    (m_last ? m_last->m_next : m_first) = sender;
    m_last = sender;
    sender->m_inCork = true;
    return true;
}

void SendCork::release(CorkedSender *sender)
{
    if (sender->m_inCork)
        unlink(sender);
}

void SendCork::unlink(CorkedSender *sender)
{
    (sender->m_previous ? sender->m_previous->m_next : m_first) = sender->m_next;
    (sender->m_next ? sender->m_next->m_previous : m_last) = sender->m_previous;
    sender->m_previous = sender->m_next = nullptr;
    sender->m_inCork = false;
}

void SendCork::follow(QAbstractEventDispatcher *dispatcher)
{
    if (dispatcher == m_followed)
        return;
    m_followed = dispatcher;
    m_endPosted = false; // what an earlier loop had posted went with it
    if (auto *loop = dynamic_cast<EpollEventDispatcher *>(dispatcher)) {
        loop->setBeforeWait([this] { sendBatch(); });
        return;
    }
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                     [this] { sendBatch(); });
}

bool SendCork::sendsAtOnce()
{
    const SocketReadiness *readiness = SocketReadiness::existing();
    const quint64 turn = readiness ? readiness->loneEventTurn() : 0;
    if (turn == 0)
        return false;
    if (turn != m_atOnceTurn) {
        m_atOnceTurn = turn;
        m_sentAtOnce = 0;
    }
    return ++m_sentAtOnce <= BatchSenders;
}

void SendCork::sendBatch()
{
    // One at a time from the list: a failure may show a dialog whose loop closes and deletes
    // senders still waiting here, and their release takes them off.
    for (int sent = 0; sent < BatchSenders && m_first; ++sent) {
        CorkedSender *sender = m_first;
        unlink(sender);
        sender->uncork();
    }
    if (!m_first)
        return;
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        if (QThread::currentThread()->loopLevel() == 0)
            endTurnLater(dispatcher);
        else
            dispatcher->wakeUp();
    }
}

void SendCork::endTurnLater(QAbstractEventDispatcher *dispatcher)
{
    if (m_endPosted)
        return;
    m_endPosted = true;
    QMetaObject::invokeMethod(
        dispatcher,
        [this] {
            m_endPosted = false;
            sendBatch();
        },
        Qt::QueuedConnection);
}
