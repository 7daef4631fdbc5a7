#pragma once

#include <QString>

// What a row may show of the name a host announces, which anyone on the LAN can choose: no
// control or format characters (bidi overrides, zero-width characters, line breaks), every run
// of blanks one space, at most MaxShownNameLength characters. Empty when nothing is left.
QString shownHostName(const QString &announced);

inline constexpr int MaxShownNameLength = 40;
