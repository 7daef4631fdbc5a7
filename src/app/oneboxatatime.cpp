#include "oneboxatatime.h"

#include "windowtexts.h"

void OneBoxAtATime::report(const ErrorReport &report)
{
    if (m_open) {
        ++m_more;
        m_last = report;
        return;
    }
    m_open = true;
    m_show(report);
    // The box that tells the rest is modal too: what comes meanwhile is told after it.
    while (m_more > 0) {
        const QString text =
            UserText::moreRelayErrors.toString().arg(QString::number(m_more), m_last.message);
        const ErrorReport summary{text, m_last.failure, m_last.api};
        m_more = 0;
        m_show(summary);
    }
    m_open = false;
}
