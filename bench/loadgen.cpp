// Load generator for a chat relay: N raw TCP clients, some of them sending fixed-size records
// that carry sender, sequence number and send time, every client parsing what it receives.
// Prints one line of key=value figures.
//
//   loadgen --port P --clients N --record BYTES --scenario flood|chatty|paced|stalled
//           [--seconds S] [--threads T] [--spin 0|1] [--rate BYTES] [--slow-reader BYTES]
//           [--drain S] [--host ADDRESS] [--netns NAME,...] [--wait-go 1] [--nodelay 1]
//           [--latencies FILE]
//
//   --seconds      how long the senders say something (default 3)
//   --rate         the one sender of a flood sends this many bytes a second, not as fast as the
//                  relay takes them
//   --slow-reader  one more client, reading at most this many bytes a second; it is left out of
//                  every other figure, and its connection being closed or reset is reported
//                  (slow_cut, slow_cut_s after the start, slow_kib read by then)
//   --drain        after the sending time the senders still hand over what they hold, and the
//                  run ends once every reader (but a slow one) has every record handed over,
//                  or S seconds later; what is still on its way then is late, not lost
//   --host         the relay's IPv4 address (default 127.0.0.1)
//   --netns        client i's socket is made in the network namespace /run/netns/NAME number
//                  i modulo the names given, so that clients sit on simulated hosts
//   --wait-go      after the joins, print "joined" on stderr and start on a line from stdin
//   --latencies    the latencies sampled for p50_us and p99_us are written to this file, in
//                  nanoseconds, one a line, so that several runs' can be taken together
//   --nodelay      clients send at once (TCP_NODELAY), as a window's chat connection does;
//                  without it a line waits for the last one's acknowledgement, which on a
//                  link with a long round trip is counted as the relay's latency
//   --storm        beside the clients, one more thread spends S seconds connecting, sending
//                  half a line (27 B, no newline) and closing with a reset (SO_LINGER 0), as
//                  fast as it can, from --storm-at seconds after the start (default 1)
//   --relay-pid    the relay's process: with --pause-for it is stopped (SIGSTOP) that long,
//                  --pause-at seconds into the storm (default 2), then continued; its
//                  descriptors, memory and CPU are sampled every 10 ms; with --term-at it
//                  is told to stop (SIGTERM) that many seconds into the storm
//
// Figures: deliveries, rate (deliveries a second up to the last arrival; of a drained run, up
// to its end), p50_us, p99_us, max_us (send to arrival), longest_gap_us (the longest a reader
// went without a record while one was on its way to it), lost, late, unsent (records a sender
// still held at the end), garbled, out_of_order, sent, seconds, spin, and the slow reader's.
// With a storm: storm_resets (connections it made and reset), storm_failed (attempts that found
// no connection within 100 ms), storm_rate, storm_s, storm_texts (its half lines the readers
// got); with a relay process too: fds_before (just before the storm), fds_peak, fds_after_1s,
// rss_peak_kib, rss_after_1s_kib, cpu_after (the share of a core the relay took in the second
// that starts 1 s after the storm) and settled_ms (from the storm's end until the relay is back
// to its descriptors before it and used under 5 % of a core over 100 ms; -1 when it never was);
// with --term-at, term_exit_ms (from SIGTERM to the relay's end, -1 when it did not end).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Options
{
    int port = 10000;
    int clients = 4;
    int record = 40;
    double seconds = 3;
    std::string scenario = "flood";
    int threads = 0; // 0: one fewer than the machine has, at most 8
    int spin = -1;   // readers poll without sleeping: 1 yes, 0 no, -1 when cores allow
    double rate = 0;
    double slowReader = 0;
    double drain = 0;
    std::string host = "127.0.0.1";
    std::vector<std::string> netns;
    bool waitGo = false;
    bool noDelay = false;
    double storm = 0;
    double stormAt = 1;
    int relayPid = 0;
    double pauseAt = 2;
    double pauseFor = 0;
    double termAt = 0;
    std::string latencies;
};

// The slow reader's receive buffer. Loopback hands a reader what the relay sends in pieces as
// large as the reader's whole window, and the system frees room in a receive buffer, and so
// opens the window again, only once a whole piece is read: at 10 KB/s a default buffer's
// piece takes seconds, with nothing acknowledged meanwhile, which an Ethernet's segments of
// 1,460 bytes never cause. A buffer this small keeps loopback's pieces as short.
constexpr int slowReaderBufferBytes = 8 * 1024;

// A record: "#SSSS QQQQQQQQQQ TTTTTTTTTTTTTTTTTTTT " padded with 'x' to its size, ending in "\n".
constexpr int headerSize = 1 + 4 + 1 + 10 + 1 + 20 + 1;

// Writes value as exactly width decimal digits, zero-padded.
void putDigits(char *at, long long value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        at[i] = char('0' + value % 10);
        value /= 10;
    }
}

// Reads eight decimal digits at once; false when any is not a digit.
bool getEightDigits(const char *at, long long &value)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    if ((v & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
        ((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
        return false;
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    value = (long long)v;
    return true;
}

// Reads exactly width decimal digits; false when any is not a digit.
bool getDigits(const char *at, int width, long long &value)
{
    value = 0;
    for (; width >= 8; width -= 8, at += 8) {
        long long eight = 0;
        if (!getEightDigits(at, eight))
            return false;
        value = value * 100'000'000 + eight;
    }
    for (int i = 0; i < width; ++i) {
        if (at[i] < '0' || at[i] > '9')
            return false;
        value = value * 10 + (at[i] - '0');
    }
    return true;
}

void appendRecord(std::string &out, int sender, long long sequence, long long sentAt, int size)
{
    const size_t at = out.size();
    out.resize(at + size_t(size), 'x');
    char *record = out.data() + at;
    record[0] = '#';
    putDigits(record + 1, sender, 4);
    record[5] = ' ';
    putDigits(record + 6, sequence, 10);
    record[16] = ' ';
    putDigits(record + 17, sentAt, 20);
    record[37] = ' ';
    record[size - 1] = '\n';
}

// Each is used by one thread; aligned so that neighbours of other threads share no cache line.
struct alignas(64) Client
{
    int fd = -1;
    int id = 0;
    bool sender = false;
    bool reads = true;
    std::string out;    // bytes waiting to go
    std::string in;     // bytes received, not yet parsed
    long long sent = 0; // records handed to the socket
    long long nextDueNs = 0;
    long long intervalNs = 0;
    std::vector<long long> lastSequence; // per sender, for loss and order; -1 before the first
    long long lastDeliveryNs = 0;
    std::vector<long long> sentAt; // each record's send time, kept for a drained run's end
    double readRate = 0;           // bytes a second; 0: as fast as they come
    long long readBytes = 0;
    long long forgone = 0;  // allowance not used while there was nothing to read
    long long resumeNs = 0; // a rate-limited reader out of allowance reads again from then
    bool cut = false;
    long long cutNs = 0;
};

struct alignas(64) Totals
{
    long long deliveries = 0;
    long long garbled = 0;
    long long outOfOrder = 0;
    long long maxLatency = 0; // over every delivery, not only the samples
    long long longestGap = 0;
    long long stormTexts = 0; // the storm's half lines that arrived
    // Every stride-th delivery's latency. When full, every other sample goes and the stride
    // doubles, so the samples stay spread evenly over the whole run, not only its start.
    std::vector<long long> latencies;
    long long stride = 1;
    long long sinceSample = 0;

    void sampleLatency(long long latency)
    {
        if (++sinceSample < stride)
            return;
        sinceSample = 0;
        latencies.push_back(latency);
        if (latencies.size() < maxSamples)
            return;
        for (size_t i = 0; i < latencies.size() / 2; ++i)
            latencies[i] = latencies[2 * i + 1];
        latencies.resize(latencies.size() / 2);
        stride *= 2;
    }
    static constexpr size_t maxSamples = 1 << 19;
};

// What the storm's every connection sends before its reset: the relay passes it on, so it
// lands in front of a record.
constexpr char stormText[] = "#99 half a line, no newline";
constexpr size_t stormTextSize = sizeof(stormText) - 1;

void takeLine(Client &client, Totals &totals, const char *line, size_t length, int recordSize,
              long long arrivedAt)
{
    while (length > stormTextSize && std::memcmp(line, stormText, stormTextSize) == 0) {
        line += stormTextSize;
        length -= stormTextSize;
        ++totals.stormTexts;
    }
    long long sender = -1, sequence = -1, sentAt = 0;
    if (length != size_t(recordSize) || line[0] != '#' || line[5] != ' ' || line[16] != ' ' ||
        line[37] != ' ' || !getDigits(line + 1, 4, sender) || !getDigits(line + 6, 10, sequence) ||
        !getDigits(line + 17, 20, sentAt) || size_t(sender) >= client.lastSequence.size()) {
        ++totals.garbled;
        return;
    }
    long long &last = client.lastSequence[size_t(sender)];
    if (last >= 0 && sequence != last + 1)
        ++totals.outOfOrder;
    last = sequence;
    if (sender != client.id) {
        ++totals.deliveries;
        totals.maxLatency = std::max(totals.maxLatency, arrivedAt - sentAt);
        totals.sampleLatency(arrivedAt - sentAt);
        // Nothing arrived since the last delivery, and this record was on its way since it was
        // sent: the reader waited for whichever came later.
        totals.longestGap =
            std::max(totals.longestGap, arrivedAt - std::max(client.lastDeliveryNs, sentAt));
        client.lastDeliveryNs = arrivedAt;
    }
}

// Splits what arrived into records at each newline; a record cut by the end of one read is
// finished by the next.
void parse(Client &client, Totals &totals, const char *data, size_t size, int recordSize,
           long long arrivedAt)
{
    const char *end = data + size;
    if (!client.in.empty()) {
        const char *newline = static_cast<const char *>(std::memchr(data, '\n', size));
        if (!newline) {
            client.in.append(data, size);
            return;
        }
        client.in.append(data, size_t(newline - data + 1));
        takeLine(client, totals, client.in.data(), client.in.size(), recordSize, arrivedAt);
        client.in.clear();
        data = newline + 1;
    }
    while (data < end) {
        const char *newline =
            static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
        if (!newline) {
            client.in.assign(data, size_t(end - data));
            return;
        }
        takeLine(client, totals, data, size_t(newline - data + 1), recordSize, arrivedAt);
        data = newline + 1;
    }
}

// A socket made in the network namespace /run/netns/name, or in this process's own for "".
int socketIn(const std::string &name)
{
    if (name.empty())
        return ::socket(AF_INET, SOCK_STREAM, 0);
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || other < 0 || ::setns(other, CLONE_NEWNET) != 0) {
        std::perror(("loadgen: network namespace " + name).c_str());
        std::exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::setns(own, CLONE_NEWNET) != 0) {
        std::perror("loadgen: back to the own network namespace");
        std::exit(2);
    }
    ::close(other);
    ::close(own);
    return fd;
}

// receiveBuffer: the client's receive buffer, asked before the connection opens, when not the
// system's own.
int connectTo(const Options &options, int index, int receiveBuffer = 0)
{
    const int fd =
        socketIn(options.netns.empty() ? std::string()
                                       : options.netns[size_t(index) % options.netns.size()]);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(options.port));
    if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "loadgen: bad address %s\n", options.host.c_str());
        std::exit(2);
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            const int on = 1;
            if (options.noDelay)
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            return fd;
        }
        if (errno != EINTR)
            break;
    }
    std::perror("loadgen: connect");
    std::exit(2);
}

std::vector<std::string> splitNames(const std::string &list)
{
    std::vector<std::string> names;
    size_t from = 0;
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        if (comma > from)
            names.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

sockaddr_in relayAddress(const Options &options)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(options.port));
    if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "loadgen: bad address %s\n", options.host.c_str());
        std::exit(2);
    }
    return address;
}

// One connection of the storm: made within 100 ms or given up, half a line sent, then reset.
bool stormOnce(const sockaddr_in &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        connected = ::poll(&ready, 1, 100) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected)
        ::send(fd, stormText, stormTextSize, MSG_NOSIGNAL);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
    return connected;
}

struct Storm
{
    long long resets = 0;
    long long failed = 0;
    long long startNs = 0;
    long long endNs = 0;
};

void runStorm(const sockaddr_in &address, long long startNs, long long endNs, Storm &storm)
{
    while (nowNs() < startNs)
        ::usleep(1000);
    storm.startNs = nowNs();
    while (nowNs() < endNs) {
        if (stormOnce(address))
            ++storm.resets;
        else
            ++storm.failed;
    }
    storm.endNs = nowNs();
}

struct Sample
{
    long long atNs;
    int fds;
    long long rssKib;
    long long cpuNs;
};

int openDescriptors(int pid)
{
    DIR *directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(directory))
        count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(directory);
    return count;
}

long long residentKib(int pid)
{
    FILE *statm = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
    long long size = 0, resident = 0;
    if (!statm)
        return -1;
    if (std::fscanf(statm, "%lld %lld", &size, &resident) != 2)
        resident = -1;
    std::fclose(statm);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Of every thread, to the nanosecond.
long long cpuNs(int pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *directory = ::opendir(tasks.c_str());
    if (!directory)
        return -1;
    long long total = 0;
    while (const dirent *entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        if (FILE *stat = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(stat, "%lld", &ns) == 1)
                total += ns;
            std::fclose(stat);
        }
    }
    ::closedir(directory);
    return total;
}

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool hasEnded(int pid)
{
    FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return true;
    char line[512] = {};
    const size_t length = std::fread(line, 1, sizeof(line) - 1, stat);
    std::fclose(stat);
    const char *close = std::strrchr(line, ')');
    return length == 0 || !close || close[1] == 0 || close[2] == 'Z' || close[2] == 'X';
}

// What is done to the relay, at times since the epoch of nowNs(); 0 for never.
struct RelayPlan
{
    long long pauseAtNs = 0;
    long long pauseNs = 0;
    long long termAtNs = 0;
};

struct RelayWatch
{
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    long long termNs = 0;
    long long endedNs = 0;
    std::vector<Sample> samples;
};

// Samples the relay every 10 ms until told to stop or it ends, doing what the plan says.
void watchRelay(int pid, RelayPlan plan, RelayWatch &watch)
{
    bool paused = false, resumed = plan.pauseNs <= 0;
    while (!watch.done.load()) {
        const long long now = nowNs();
        if (!paused && !resumed && now >= plan.pauseAtNs) {
            ::kill(pid, SIGSTOP);
            paused = true;
        }
        if (paused && !resumed && now >= plan.pauseAtNs + plan.pauseNs) {
            ::kill(pid, SIGCONT);
            resumed = true;
        }
        if (plan.termAtNs > 0 && watch.termNs == 0 && now >= plan.termAtNs) {
            ::kill(pid, SIGTERM);
            watch.termNs = now;
        }
        if (hasEnded(pid)) {
            watch.endedNs = nowNs();
            watch.ended.store(true);
            break;
        }
        watch.samples.push_back({now, openDescriptors(pid), residentKib(pid), cpuNs(pid)});
        ::usleep(10'000);
    }
    if (paused && !resumed)
        ::kill(pid, SIGCONT);
}

// What the samples say of the relay before, during and after the storm.
void printRelayFigures(const std::vector<Sample> &samples, const Storm &storm)
{
    int before = -1, peak = 0, after = -1;
    long long rssPeak = 0, rssAfter = -1, settledMs = -1;
    double cpuAfter = -1;
    const long long second = 1'000'000'000;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample &sample = samples[i];
        if (sample.atNs < storm.startNs)
            before = sample.fds;
        peak = std::max(peak, sample.fds);
        rssPeak = std::max(rssPeak, sample.rssKib);
        if (after < 0 && sample.atNs >= storm.endNs + second) {
            after = sample.fds;
            rssAfter = sample.rssKib;
        }
        if (sample.atNs < storm.endNs)
            continue;
        // The sample 100 ms or more before this one.
        size_t earlier = i;
        while (earlier > 0 && sample.atNs - samples[earlier].atNs < second / 10)
            --earlier;
        const double share = double(sample.cpuNs - samples[earlier].cpuNs) /
                             double(std::max(1LL, sample.atNs - samples[earlier].atNs));
        if (settledMs < 0 && sample.atNs - samples[earlier].atNs >= second / 10 &&
            sample.fds <= before && share < 0.05)
            settledMs = (sample.atNs - storm.endNs) / 1'000'000;
    }
    const Sample *from = nullptr, *to = nullptr;
    for (const Sample &sample : samples) {
        if (!from && sample.atNs >= storm.endNs + second)
            from = &sample;
        if (sample.atNs <= storm.endNs + 2 * second)
            to = &sample;
    }
    if (from && to && to->atNs > from->atNs)
        cpuAfter = double(to->cpuNs - from->cpuNs) / double(to->atNs - from->atNs);
    std::printf(" fds_before=%d fds_peak=%d fds_after_1s=%d rss_peak_kib=%lld "
                "rss_after_1s_kib=%lld cpu_after=%.3f settled_ms=%lld",
                before, peak, after, rssPeak, rssAfter, cpuAfter, settledMs);
}

// The cores this process may run on: under taskset that is fewer than the machine has, and
// more spinning threads than cores would put the scheduler's time slices into every figure.
int coresAllowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return int(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&allowed));
}

// The machine's cores that the last minute's load left idle.
int idleCores()
{
    double load = 0;
    if (::getloadavg(&load, 1) != 1)
        return 0;
    return std::max(0, int(std::thread::hardware_concurrency()) - int(std::ceil(load)));
}

long long percentile(std::vector<long long> &values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(index), values.end());
    return values[index];
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--port")
            options.port = std::atoi(argv[i + 1]);
        else if (key == "--clients")
            options.clients = std::atoi(argv[i + 1]);
        else if (key == "--record")
            options.record = std::max(headerSize + 1, std::atoi(argv[i + 1]));
        else if (key == "--seconds")
            options.seconds = std::atof(argv[i + 1]);
        else if (key == "--scenario")
            options.scenario = argv[i + 1];
        else if (key == "--threads")
            options.threads = std::atoi(argv[i + 1]);
        else if (key == "--spin")
            options.spin = std::atoi(argv[i + 1]);
        else if (key == "--rate")
            options.rate = std::atof(argv[i + 1]);
        else if (key == "--slow-reader")
            options.slowReader = std::atof(argv[i + 1]);
        else if (key == "--drain")
            options.drain = std::atof(argv[i + 1]);
        else if (key == "--host")
            options.host = argv[i + 1];
        else if (key == "--netns")
            options.netns = splitNames(argv[i + 1]);
        else if (key == "--latencies")
            options.latencies = argv[i + 1];
        else if (key == "--wait-go")
            options.waitGo = std::atoi(argv[i + 1]) != 0;
        else if (key == "--nodelay")
            options.noDelay = std::atoi(argv[i + 1]) != 0;
        else if (key == "--storm")
            options.storm = std::atof(argv[i + 1]);
        else if (key == "--storm-at")
            options.stormAt = std::atof(argv[i + 1]);
        else if (key == "--relay-pid")
            options.relayPid = std::atoi(argv[i + 1]);
        else if (key == "--pause-at")
            options.pauseAt = std::atof(argv[i + 1]);
        else if (key == "--pause-for")
            options.pauseFor = std::atof(argv[i + 1]);
        else if (key == "--term-at")
            options.termAt = std::atof(argv[i + 1]);
    }

    std::vector<Client> clients(size_t(options.clients));
    for (int i = 0; i < options.clients; ++i) {
        Client &client = clients[size_t(i)];
        client.id = i;
        // Joins one at a time, paced, so the relay's short queue of waiting joins never drops one.
        client.fd = connectTo(options, i);
        ::usleep(2000);
    }
    if (options.scenario == "chatty") {
        for (Client &client : clients) {
            client.sender = true;
            client.intervalNs = 200'000'000; // 5 lines a second
        }
    } else {
        clients[0].sender = true;
        if (options.scenario == "paced")
            clients[0].intervalNs = 5'000'000; // 200 lines a second
        if (options.rate > 0)
            clients[0].intervalNs = (long long)(double(options.record) * 1e9 / options.rate);
    }
    if (options.scenario == "stalled") {
        Client idle;
        idle.id = int(clients.size());
        idle.reads = false;
        int small = 4096;
        idle.fd = connectTo(options, idle.id);
        ::setsockopt(idle.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        clients.push_back(idle);
    }
    if (options.slowReader > 0) {
        Client slow;
        slow.id = int(clients.size());
        slow.readRate = options.slowReader;
        slow.fd = connectTo(options, slow.id, slowReaderBufferBytes);
        clients.push_back(slow);
    }
    const size_t count = clients.size();
    for (Client &client : clients)
        client.lastSequence.assign(count, -1);
    if (options.waitGo) {
        std::fprintf(stderr, "joined\n");
        std::fflush(stderr);
        char line[64];
        if (!std::fgets(line, sizeof(line), stdin))
            std::fprintf(stderr, "loadgen: no go on stdin, starting anyway\n");
    }
    ::usleep(300'000); // every join taken before anything is said

    // Clients are shared out among threads, each with its own epoll loop, so that reading
    // what the relay sends is never slower than the relay itself.
    const int cores = coresAllowed();
    const int wanted = options.threads > 0 ? options.threads : std::min(8, cores - 1);
    const int threads = std::max(1, std::min<int>(int(count), wanted));
    // Readers that never sleep when the machine has a core to spare for each of them and one
    // for the relay: waking a sleeping thread costs up to milliseconds on a busy virtual
    // machine, and that would be counted as the relay's latency. Spare means idle too: on a
    // machine others keep busy, a spinning reader takes the relay's core for a whole time
    // slice, and every relay's p99 becomes that slice.
    const bool spin =
        options.spin < 0 ? std::min(cores, idleCores()) >= threads + 2 : options.spin > 0;
    const int waitMs = spin ? 0 : 1;
    // With a stalled reader a relay may hold everyone back for a while before it lets the
    // reader go (vardis-relay did for up to two seconds), so silence ends a run only after
    // longer than that.
    const long long quietNs = options.scenario == "stalled" ? 3'000'000'000LL : 1'000'000'000LL;
    const bool draining = options.drain > 0;
    const long long start = nowNs();
    const long long sendUntil = start + (long long)(options.seconds * 1e9);
    const long long drainUntil = sendUntil + (long long)(options.drain * 1e9);
    const long long stagger = clients[0].intervalNs / std::max(1, options.clients);
    for (size_t i = 0; i < count; ++i)
        clients[i].nextDueNs = start + (long long)i * stagger;
    auto fastReader = [](const Client &client) { return client.reads && client.readRate == 0; };

    Storm storm;
    std::thread stormThread;
    if (options.storm > 0) {
        const long long from = start + (long long)(options.stormAt * 1e9);
        stormThread = std::thread(runStorm, relayAddress(options), from,
                                  from + (long long)(options.storm * 1e9), std::ref(storm));
    }
    RelayWatch relayWatch;
    std::thread watcher;
    if (options.relayPid > 0) {
        const long long stormFrom = start + (long long)(options.stormAt * 1e9);
        RelayPlan plan;
        plan.pauseAtNs = stormFrom + (long long)(options.pauseAt * 1e9);
        plan.pauseNs = (long long)(options.pauseFor * 1e9);
        if (options.termAt > 0)
            plan.termAtNs = stormFrom + (long long)(options.termAt * 1e9);
        watcher = std::thread(watchRelay, options.relayPid, plan, std::ref(relayWatch));
    }

    // What a drained run's end is decided on, shared between the threads: records each sender
    // handed over, whether it still holds some, and the last sequence each reader got from each.
    std::vector<std::atomic<long long>> handed(count);
    std::vector<std::atomic<bool>> holding(count);
    std::vector<std::atomic<long long>> received(count * count);
    for (auto &last : received)
        last.store(-1);
    std::atomic<bool> finished{false};
    auto everythingArrived = [&] {
        for (size_t s = 0; s < count; ++s) {
            if (!clients[s].sender)
                continue;
            if (holding[s].load(std::memory_order_relaxed))
                return false;
            const long long last = handed[s].load(std::memory_order_relaxed) - 1;
            for (size_t r = 0; r < count; ++r) {
                if (r != s && fastReader(clients[r]) &&
                    received[r * count + s].load(std::memory_order_relaxed) < last)
                    return false;
            }
        }
        return true;
    };

    std::vector<Totals> partial(static_cast<size_t>(threads));
    std::vector<long long> lastArrivals(size_t(threads), start);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Totals &totals = partial[size_t(t)];
            Totals slowTotals; // what a slow reader gets is in no figure
            std::vector<Client *> mine;
            for (size_t i = size_t(t); i < count; i += size_t(threads))
                mine.push_back(&clients[i]);
            const int epoll = ::epoll_create1(0);
            auto watch = [&](size_t index, int op, uint32_t events) {
                epoll_event event{};
                event.events = events;
                event.data.u64 = index;
                ::epoll_ctl(epoll, op, mine[index]->fd, &event);
            };
            const uint32_t slowEvents = EPOLLIN | EPOLLRDHUP;
            for (size_t i = 0; i < mine.size(); ++i)
                watch(i, EPOLL_CTL_ADD,
                      mine[i]->readRate > 0 ? slowEvents
                      : mine[i]->reads      ? EPOLLIN
                                            : 0u);
            long long lastArrival = nowNs();
            long long nextCheck = 0;
            std::vector<char> buffer(1 << 20);
            std::vector<epoll_event> events(1024);
            while (true) {
                const long long now = nowNs();
                const bool sending = now < sendUntil;
                if (relayWatch.ended.load(std::memory_order_relaxed))
                    break; // the relay is gone: nothing more comes
                if (draining) {
                    if (finished.load(std::memory_order_relaxed) || now > drainUntil)
                        break;
                    if (!sending && now >= nextCheck) {
                        nextCheck = now + 1'000'000;
                        if (everythingArrived()) {
                            finished.store(true);
                            break;
                        }
                    }
                } else {
                    if (!sending && now - lastArrival > quietNs)
                        break; // quiet after the end: all that was coming has come
                    if (now - start > (long long)(options.seconds * 1e9) + 30'000'000'000LL)
                        break;
                }
                for (Client *client : mine) {
                    // Once the time is up a drained run's senders still hand over what they hold.
                    if (!client->sender || (!sending && !draining))
                        continue;
                    if (sending && client->intervalNs == 0) {
                        while (client->out.size() < 256 * 1024) {
                            if (draining)
                                client->sentAt.push_back(now);
                            appendRecord(client->out, client->id, client->sent++, now,
                                         options.record);
                        }
                    } else if (sending) {
                        while (client->nextDueNs <= now) {
                            const long long stamp = nowNs();
                            if (draining)
                                client->sentAt.push_back(stamp);
                            appendRecord(client->out, client->id, client->sent++, stamp,
                                         options.record);
                            client->nextDueNs += client->intervalNs;
                        }
                    }
                    while (!client->out.empty()) {
                        const ssize_t wrote = ::send(client->fd, client->out.data(),
                                                     client->out.size(), MSG_NOSIGNAL);
                        if (wrote <= 0)
                            break;
                        client->out.erase(0, size_t(wrote));
                    }
                    if (draining) {
                        const size_t record = size_t(options.record);
                        handed[size_t(client->id)].store(
                            client->sent - (long long)((client->out.size() + record - 1) / record),
                            std::memory_order_relaxed);
                        holding[size_t(client->id)].store(!client->out.empty(),
                                                          std::memory_order_relaxed);
                    }
                }
                for (size_t i = 0; i < mine.size(); ++i) {
                    Client &client = *mine[i];
                    if (client.resumeNs != 0 && now >= client.resumeNs && !client.cut) {
                        client.resumeNs = 0;
                        watch(i, EPOLL_CTL_MOD, slowEvents);
                    }
                }
                const int ready = ::epoll_wait(epoll, events.data(), int(events.size()), waitMs);
                for (int i = 0; i < ready; ++i) {
                    const size_t index = events[size_t(i)].data.u64;
                    Client &client = *mine[index];
                    if (client.readRate > 0) {
                        const long long at = nowNs();
                        bool closed = events[size_t(i)].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP);
                        // An allowance that grows with time, of which at most 50 ms' worth is
                        // kept while there is nothing to read.
                        const long long burst = std::max(1024LL, (long long)(client.readRate / 20));
                        long long allowance =
                            (long long)(client.readRate * double(at - start) / 1e9) -
                            client.readBytes - client.forgone;
                        if (allowance > burst) {
                            client.forgone += allowance - burst;
                            allowance = burst;
                        }
                        if (!closed && allowance > 0) {
                            const ssize_t got = ::recv(
                                client.fd, buffer.data(),
                                size_t(std::min<long long>(allowance, (long long)buffer.size())),
                                0);
                            if (got > 0) {
                                client.readBytes += got;
                                allowance -= got;
                                parse(client, slowTotals, buffer.data(), size_t(got),
                                      options.record, at);
                            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                                closed = true;
                            }
                        }
                        if (closed) {
                            client.cut = true;
                            client.cutNs = at;
                            ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                        } else if (allowance <= 0) {
                            // Out of allowance: the next 1 KiB is due then.
                            watch(index, EPOLL_CTL_MOD, EPOLLRDHUP);
                            client.resumeNs = at + (long long)((1024.0 - double(allowance)) * 1e9 /
                                                               client.readRate);
                        }
                        continue;
                    }
                    while (true) {
                        const ssize_t got = ::recv(client.fd, buffer.data(), buffer.size(), 0);
                        if (got <= 0)
                            break;
                        lastArrival = nowNs();
                        parse(client, totals, buffer.data(), size_t(got), options.record,
                              lastArrival);
                        if (size_t(got) < buffer.size())
                            break; // drained: skip the recv that would only say so
                    }
                    if (draining) {
                        for (size_t s = 0; s < count; ++s)
                            received[size_t(client.id) * count + s].store(
                                client.lastSequence[s], std::memory_order_relaxed);
                    }
                }
            }
            lastArrivals[size_t(t)] = lastArrival;
            ::close(epoll);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    if (stormThread.joinable())
        stormThread.join();
    relayWatch.done.store(true);
    if (watcher.joinable())
        watcher.join();
    const long long end = nowNs();
    Totals totals;
    long long lastArrival = start;
    for (size_t t = 0; t < partial.size(); ++t) {
        totals.deliveries += partial[t].deliveries;
        totals.garbled += partial[t].garbled;
        totals.outOfOrder += partial[t].outOfOrder;
        totals.maxLatency = std::max(totals.maxLatency, partial[t].maxLatency);
        totals.longestGap = std::max(totals.longestGap, partial[t].longestGap);
        totals.stormTexts += partial[t].stormTexts;
        totals.latencies.insert(totals.latencies.end(), partial[t].latencies.begin(),
                                partial[t].latencies.end());
        lastArrival = std::max(lastArrival, lastArrivals[t]);
    }
    // A drained run lasts until everything arrived or its bound, whatever came before.
    const double elapsed = double((draining ? end : lastArrival) - start) / 1e9;

    // Lost: every record a sender handed over should have reached every other reading client.
    long long expected = 0, sentTotal = 0, unsent = 0;
    int readers = 0;
    for (const Client &client : clients)
        readers += fastReader(client) ? 1 : 0;
    for (const Client &client : clients) {
        if (!client.sender)
            continue;
        // A record only partly handed over at the end counts as not sent.
        const size_t record = size_t(options.record);
        const long long held = (long long)((client.out.size() + record - 1) / record);
        sentTotal += client.sent - held;
        unsent += held;
        expected += (client.sent - held) * (readers - (fastReader(client) ? 1 : 0));
    }
    // A drained run that ran out of time: what was handed over and had not arrived is late, and
    // a reader still waiting was in a gap until the end.
    long long late = 0;
    if (draining && !finished.load()) {
        for (const Client &reader : clients) {
            if (!fastReader(reader))
                continue;
            long long waitingSince = end;
            for (const Client &sender : clients) {
                if (!sender.sender || sender.id == reader.id)
                    continue;
                const size_t record = size_t(options.record);
                const long long handedOver =
                    sender.sent - (long long)((sender.out.size() + record - 1) / record);
                const long long next = reader.lastSequence[size_t(sender.id)] + 1;
                late += std::max(0LL, handedOver - next);
                if (next < (long long)sender.sentAt.size())
                    waitingSince = std::min(waitingSince, sender.sentAt[size_t(next)]);
            }
            totals.longestGap =
                std::max(totals.longestGap, end - std::max(reader.lastDeliveryNs, waitingSince));
        }
    }
    const Client *slow = options.slowReader > 0 ? &clients.back() : nullptr;
    const long long p50 = percentile(totals.latencies, 0.50);
    const long long p99 = percentile(totals.latencies, 0.99);
    std::printf("deliveries=%lld rate=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f "
                "longest_gap_us=%.1f lost=%lld late=%lld unsent=%lld garbled=%lld "
                "out_of_order=%lld sent=%lld seconds=%.2f spin=%d",
                totals.deliveries, double(totals.deliveries) / std::max(elapsed, 1e-9),
                double(p50) / 1e3, double(p99) / 1e3, double(totals.maxLatency) / 1e3,
                double(totals.longestGap) / 1e3, std::max(0LL, expected - totals.deliveries - late),
                late, unsent, totals.garbled, totals.outOfOrder, sentTotal, elapsed, spin ? 1 : 0);
    if (!options.latencies.empty()) {
        if (FILE *out = std::fopen(options.latencies.c_str(), "w")) {
            for (const long long latency : totals.latencies)
                std::fprintf(out, "%lld\n", latency);
            std::fclose(out);
        }
    }
    if (slow)
        std::printf(" slow_cut=%d slow_cut_s=%.2f slow_kib=%.1f", slow->cut ? 1 : 0,
                    slow->cut ? double(slow->cutNs - start) / 1e9 : 0.0,
                    double(slow->readBytes) / 1024);
    if (options.storm > 0) {
        const double stormSeconds = double(storm.endNs - storm.startNs) / 1e9;
        std::printf(" storm_resets=%lld storm_failed=%lld storm_rate=%.0f storm_s=%.2f "
                    "storm_texts=%lld",
                    storm.resets, storm.failed, double(storm.resets) / std::max(stormSeconds, 1e-9),
                    stormSeconds, totals.stormTexts);
        if (options.relayPid > 0)
            printRelayFigures(relayWatch.samples, storm);
        if (relayWatch.termNs > 0)
            std::printf(" term_exit_ms=%lld",
                        relayWatch.ended ? (relayWatch.endedNs - relayWatch.termNs) / 1'000'000
                                         : -1LL);
    }
    std::printf("\n");
    return 0;
}
