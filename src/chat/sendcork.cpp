#include "sendcork.h"

#include "epolldispatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

// One loop runs the sockets; its cork has no other owner.
SendCork SendCork::s_current;

bool SendCork::corkFirstThisTurn(CorkedSender *sender)
{
    if (!canCork())
        return false;
    if (sendsAtOnce(m_loop ? m_loop->loneEventTurn() : 0))
        return false;
    link(sender);
    return true;
}

bool SendCork::canCork()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !QCoreApplication::instance())
        return false; // no loop to end the turn: nothing is corked
    follow(dispatcher);
    // A running loop always passes by the end of its turn; posting would only wake it once
    // more. Events processed by hand post it, each time, as their turns are not the loop's.
    if (QThread::currentThread()->loopLevel() == 0)
        endTurnLater(dispatcher);
    else if (EpollEventDispatcher *loop = m_loop.data())
        m_corkTurn = loop->turn();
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
    m_loop = dynamic_cast<EpollEventDispatcher *>(dispatcher);
    m_corkTurn = 0;
    if (m_loop) {
        m_loop->setBeforeWait([this] { sendBatch(); });
        return;
    }
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                     [this] { sendBatch(); });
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
