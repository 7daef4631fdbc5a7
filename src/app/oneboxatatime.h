#pragma once

#include "eventguard.h"

// The relay's connections fail many at a time when one peer opens and resets them in a burst;
// a modal box for each would bury the window. While the box of one failure is open, further
// ones are counted, and once it is closed one box tells how many came and the last of them.
class OneBoxAtATime
{
public:
    // show: the modal box, which returns once it is closed.
    explicit OneBoxAtATime(ErrorReporter show) : m_show(std::move(show)) {}

    void report(const ErrorReport &report);

private:
    ErrorReporter m_show;
    bool m_open = false;
    int m_more = 0;
    ErrorReport m_last;
};
