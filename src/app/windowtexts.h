#pragma once

#include <QStringView>

// Texts of the window's own controls that a user or assistive technology reads.
namespace WindowText {

// The relay hosts found on the LAN, listed in the host prompt.
inline constexpr QStringView relayHostsName = u"Relay hosts found";

} // namespace WindowText
