#pragma once

#include <QStringView>

// Texts the game window shows of its own.
namespace UserText {

// The host prompt's list of the relay hosts found on the LAN, as assistive technology names it.
inline constexpr QStringView relayHostsName = u"Relay hosts found";

} // namespace UserText
