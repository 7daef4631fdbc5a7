#pragma once

#include "epolldispatcher.h"

#include <QPointer>

class QAbstractEventDispatcher;

// What the cork holds: a sender whose queue leaves when the loop's turn ends.
class CorkedSender
{
public:
    // Sends what waits; the sender reports its own failures.
    virtual void uncork() = 0;

protected:
    ~CorkedSender() = default;

private:
    friend class SendCork;
    // Its neighbours in the cork while corked: a sender that closes leaves it at no cost,
    // however many others wait, and corking allocates nothing.
    CorkedSender *m_previous = nullptr;
    CorkedSender *m_next = nullptr;
    bool m_inCork = false;
};

// Sends are corked for the rest of the loop's turn: each waits in its sender's queue, and just
// before the loop waits again the corked senders send, BatchSenders of them at a time, in the
// order they corked. While more wait, the loop does not block: its next turn reads what came
// in meanwhile, which joins the queues not yet sent, and then the next batch leaves. So a line
// waits for part of a long run of sends rather than all of it, and a flush never reads. Where
// no loop runs (events processed by hand), an event posted by the first cork ends the turn. A
// relay pass that brings one connection several chunks costs it one call, as one chunk does.
//
// A turn whose wait brought a single event has nothing to gather: a relay pass gives each
// connection one chunk. Its first BatchSenders sends leave at once, so the line's first
// readers do not wait for the whole pass; the rest are corked.
class SendCork
{
public:
    static constexpr int BatchSenders = 16;

    // The loop's cork.
    static SendCork &current() { return s_current; }

    // Whether sender's send is to wait for the end of the turn; false where no loop runs or
    // the send leaves at once. A corked sender is not corked again until it is uncorked.
    bool cork(CorkedSender *sender)
    {
        // A turn of the epoll loop is looked at once: a relay pass asks for every connection,
        // and asking the thread for its loop costs more than the rest of a corked send.
        const EpollEventDispatcher *loop = m_loop.data();
        if (!loop || m_corkTurn == 0 || loop->turn() != m_corkTurn)
            return corkFirstThisTurn(sender);
        if (sendsAtOnce(loop->loneEventTurn()))
            return false;
        link(sender);
        return true;
    }
    // Before a corked sender closes or goes away.
    void release(CorkedSender *sender);

private:
    static SendCork s_current;

    bool corkFirstThisTurn(CorkedSender *sender);
    // Whether this turn's sends can wait for its end; follows the loop that will end it.
    bool canCork();
    void follow(QAbstractEventDispatcher *dispatcher);
    // turn: the loop's lone-event turn, 0 when its wait brought more than one event.
    bool sendsAtOnce(quint64 turn)
    {
        if (turn == 0)
            return false;
        if (turn != m_atOnceTurn) {
            m_atOnceTurn = turn;
            m_sentAtOnce = 0;
        }
        return ++m_sentAtOnce <= BatchSenders;
    }
    void link(CorkedSender *sender)
    {
        sender->m_previous = m_last;
        sender->m_next = nullptr;
        (m_last ? m_last->m_next : m_first) = sender;
        m_last = sender;
        sender->m_inCork = true;
    }
    void sendBatch();
    void endTurnLater(QAbstractEventDispatcher *dispatcher);
    void unlink(CorkedSender *sender);

    // In the order they corked.
    CorkedSender *m_first = nullptr;
    CorkedSender *m_last = nullptr;
    QPointer<QAbstractEventDispatcher> m_followed;
    // The followed loop when it is an epoll loop, and the turn of it in which canCork said yes.
    QPointer<EpollEventDispatcher> m_loop;
    quint64 m_corkTurn = 0;
    bool m_endPosted = false;
    quint64 m_atOnceTurn = 0;
    int m_sentAtOnce = 0;
};
