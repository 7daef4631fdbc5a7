#pragma once

#include <algorithm>

// The delays between attempts at what failed: doubling from FirstMs up to MaxMs, so that a bus
// or responder that comes late is found soon, and one that stays away costs next to nothing.
class Backoff
{
public:
    static constexpr int FirstMs = 500;
    static constexpr int MaxMs = 15000;

    int next()
    {
        const int delay = m_next;
        m_next = std::min(m_next * 2, MaxMs);
        return delay;
    }
    void reset() { m_next = FirstMs; }

private:
    int m_next = FirstMs;
};
