/*
 * Turns the command line into a RelayOptions, or into an exit code that ends the program before it
 * listens. parseArguments() first rejects what cannot be parsed, then answers help and version,
 * and last has takeValues() check and store the values. An option not given leaves what the
 * caller's RelayOptions already holds, which is how the defaults apply. Complaints go to the log,
 * while help and version go to stdout.
 */
#include "relayoptions.h"

#include "relaylog.h"

#include <QCommandLineParser>

#include <cstdio>
#include <limits>

namespace {

const QString description = QStringLiteral(
    "Relays the chat of the game table without a window: every chunk that arrives on a "
    "connection goes, unchanged, to every connection.\n"
    "SIGTERM, SIGINT and SIGHUP stop it: it stops accepting, relays what the system already "
    "took in, sends what is queued to the readers still taking bytes for at most 2 s, then "
    "closes every connection and exits with status 0.");

// The defaults named in these help texts are plain words; the values in force are the initialisers
// in RelayOptions, so a change to one needs the other.
const QCommandLineOption portOption(QStringLiteral("port"),
                                    QStringLiteral("TCP port to listen on (default 10000)."),
                                    QStringLiteral("N"));
const QCommandLineOption listenOption(
    QStringLiteral("listen"),
    QStringLiteral("IPv4 or IPv6 address to listen on (default ::, every interface of both "
                   "families; 0.0.0.0 for every IPv4 interface only)."),
    QStringLiteral("ADDRESS"));
const QCommandLineOption maxPerAddressOption(
    QStringLiteral("max-per-address"),
    QStringLiteral("Connections one address may hold at once; more are refused (default 16, 0 "
                   "for no limit)."),
    QStringLiteral("N"));
const QCommandLineOption allowOption(
    QStringLiteral("allow"),
    QStringLiteral("Takes peers only from this network, such as 192.168.1.0/24 or fd00::/8, or "
                   "this address; repeatable (by default, from anywhere)."),
    QStringLiteral("NETWORK"));
const QCommandLineOption noAnnounceOption(
    QStringLiteral("no-announce"),
    QStringLiteral("Do not announce the relay on the LAN (by default the tables' \"Client\" "
                   "prompt lists it, through Avahi, unless it listens on a loopback address)."));

// Takes the values of the options given; false after one that is bad, told in the log.
bool takeValues(const QCommandLineParser &parser, RelayOptions &options, RelayLog &log)
{
    // Values are stored as they pass, so after a false return the options may be half filled and
    // must not be used.
    if (parser.isSet(portOption)) {
        bool ok = false;
        const uint port = parser.value(portOption).toUInt(&ok);
        // toUInt() fails on "-1" and on an empty value. The range test keeps the cast below from
        // wrapping: 70000 would become port 4464.
        if (!ok || port > 65535) {
            log.write(QStringLiteral("bad port '%1'").arg(parser.value(portOption)));
            return false;
        }
        options.port = quint16(port);
    }
    if (parser.isSet(listenOption)) {
        const std::optional<SocketAddress> address =
            SocketAddress::parse(parser.value(listenOption));
        if (!address) {
            log.write(QStringLiteral("bad address '%1'").arg(parser.value(listenOption)));
            return false;
        }
        options.address = *address;
    }
    if (parser.isSet(maxPerAddressOption)) {
        bool ok = false;
        const uint limit = parser.value(maxPerAddressOption).toUInt(&ok);
        // The limit is kept as an int: 4294967295 would turn into -1, which FrontDoor treats as no
        // limit at all.
        if (!ok || limit > uint(std::numeric_limits<int>::max())) {
            log.write(QStringLiteral("bad limit '%1'").arg(parser.value(maxPerAddressOption)));
            return false;
        }
        options.maxPerAddress = int(limit);
    }
    // values() gives every --allow, where value() above gives the last of a repeated option. One
    // bad network ends the start, rather than leaving a shorter list than was asked for.
    for (const QString &text : parser.values(allowOption)) {
        const std::optional<AddressRange> range = AddressRange::parse(text);
        if (!range) {
            log.write(QStringLiteral("bad network '%1'").arg(text));
            return false;
        }
        options.allowed.append(*range);
    }
    options.announce = !parser.isSet(noAnnounceOption);
    return true;
}

} // namespace

std::optional<int> parseArguments(const QStringList &arguments, RelayOptions &options,
                                  RelayLog &log)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addOptions(
        {portOption, listenOption, maxPerAddressOption, allowOption, noAnnounceOption});
    // parse() reports back, where process() would print the error and end the program itself, past
    // the log. It does not act on help or version either, so both are looked up below.
    if (!parser.parse(arguments)) {
        log.write(parser.errorText());
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        log.write(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments()[0]));
        return 2;
    }
    // Answered before the values are checked: "--help --port x" prints the help and returns 0,
    // while an unknown option or a stray argument beside --help has already returned 2.
    if (parser.isSet(helpOption)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("vardis-relay %s\n", VARDIS_VERSION);
        return 0;
    }
    // An empty result tells main to go on and build the service from the options.
    return takeValues(parser, options, log) ? std::nullopt : std::optional<int>(2);
}
