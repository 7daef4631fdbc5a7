#pragma once

// How long a connection waits for a far end that stopped answering: a pulled cable, a closed
// laptop lid or a machine without power sends no reset, and the system's own retransmissions
// would take a quarter of an hour to give up on a pending line, and never on an idle one.
//
// Every established chat connection, the window's and the relay's, gives up once the far end
// has acknowledged nothing for UserTimeoutMs, whether bytes wait or not: while idle, keepalive
// probes give the far end something to acknowledge, and the system judges them by the same
// user timeout. The failure is the system's ETIMEDOUT, 10060 to the user.
namespace Liveness {

// Longer than a Wi-Fi roam or a short drop: a pending line is sent again 0.2, 0.6, 1.4, 3.0,
// 6.2, 12.6 and 25.4 s after it first left (200 ms doubled on a LAN), so a drop of up to 25 s
// heals with nothing lost. Shorter than a player's patience, and 3 s under the half minute in
// which the error dialog must show.
constexpr int UserTimeoutMs = 27'000;

// An idle connection is probed once it has heard nothing for KeepIdleSeconds, and then every
// KeepIntervalSeconds: well under UserTimeoutMs, so a short drop loses a probe or two and the
// next one, answered, keeps the connection (the last probe before the bound leaves 25 s after
// the far end was last heard). Idle, a side gives up 30 s after it last heard the far end. A
// probe is one empty segment each way, nothing a LAN notices.
constexpr int KeepIdleSeconds = 10;
constexpr int KeepIntervalSeconds = 5;
// The give-up time the user timeout makes, where the system counts probes instead.
constexpr int KeepCount = 4;

} // namespace Liveness
