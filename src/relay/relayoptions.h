#pragma once

#include "frontdoor.h"
#include "socketaddress.h"

#include <QStringList>
#include <QtGlobal>

#include <optional>

class RelayLog;

// What the operator asked for on the command line.
struct RelayOptions
{
    quint16 port = 10000;
    // "::", every interface of both families, as a table's host listens.
    SocketAddress address = SocketAddress::any(SocketAddress::Family::IPv6);
    bool announce = true; // on the LAN, through the mDNS responder
    // Connections one address may hold at a time, 0 for no limit: a machine runs a table or
    // two, and a few more while it reconnects; far short of what would slow the room.
    int maxPerAddress = 16;
    // Where peers may come from; anywhere while empty.
    QList<AddressRange> allowed;
};

// Returns the exit code when the program should end at once: 0 after --help or --version,
// 2 after a bad argument, told in the log.
std::optional<int> parseArguments(const QStringList &arguments, RelayOptions &options,
                                  RelayLog &log);
