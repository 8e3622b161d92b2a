/*
 * Delays every IPv4 packet between two addresses of this host by a fixed one-way time, so tests
 * see a connection with a real round trip. The constructor checks that it runs as root in a fresh
 * network namespace. Setup then takes the catch-all loopback route away, makes a TUN device with a
 * point-to-point pair of addresses, and starts a thread. That thread reads each packet sent to the
 * peer, swaps its addresses, holds it for the delay and writes it back, so both directions pay the
 * delay once. It counts TCP and UDP packets by port and tracks the peak of bytes held, which
 * traffic_of and queued_peak read under the rig's mutex.
 */
#include "round_trip_rig.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace round_trip {

const char* const rig::local_address = "127.77.0.1";
// The kernel routes packets for this address to the device, where the rig turns them around to
// arrive at the local address.
const char* const rig::peer_address = "127.77.0.2";

namespace {

const char* const k_device = "rtrig0";

// The process's one rig, and whether this process has already set its namespace up (the check for a
// fresh namespace holds only before that).
std::mutex g_slot_mutex;
// While set, a second rig in this process reports itself unavailable rather than making another
// device.
bool g_slot_taken = false;
bool g_namespace_ready = false;

std::string errno_text(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// Whether this process's network namespace is a fresh one of its own: nothing in it but lo, still down
// (as it comes in a new namespace, and as no host runs), and not process 1's where that can be seen.
// "" when it is, else why not.
std::string not_private_namespace()
{
    // Two processes share a network namespace when their ns/net links name the same inode on the
    // same device; if either stat fails, the checks below decide alone.
    struct stat self {};
    struct stat init {};
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 &&
        self.st_ino == init.st_ino && self.st_dev == init.st_dev)
        return "the process shares process 1's network namespace (run it under unshare -n: round_trip_tests "
               "in CMake)";
    std::string others;
    if (struct if_nameindex* names = if_nameindex()) {
        for (struct if_nameindex* i = names; i->if_index != 0; ++i)
            if (strcmp(i->if_name, "lo") != 0)
                others += std::string(" ") + i->if_name;
        if_freenameindex(names);
    }
    if (!others.empty())
        return "the network namespace is not a fresh one: it has" + others + " (run it under unshare -n)";
    // The socket only serves as a handle for the interface ioctl; a failed socket or ioctl counts
    // as lo not down.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    const bool lo_down = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) == 0;
    if (fd >= 0)
        close(fd);
    if (!lo_down)
        return "lo is up: the network namespace is not a fresh one (run it under unshare -n)";
    return "";
}

// Writes the text in one call; false when the file cannot be opened or the write is short.
bool write_file(const std::string& path, const char* text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    close(fd);
    return ok;
}

bool set_up(const char* name, std::string& error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    // The flags are read first and written back with IFF_UP added, so the interface's other flags
    // stay as they were.
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (!ok)
        error = errno_text(std::string("cannot bring ") + name + " up");
    if (fd >= 0)
        close(fd);
    return ok;
}

bool set_queue_length(const char* name, int packets, std::string& error)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
    // Counted in packets; this queue holds what the kernel sends while the rig has stopped reading
    // at its byte limit.
    req.ifr_qlen = packets;
    const bool ok = fd >= 0 && ioctl(fd, SIOCSIFTXQLEN, &req) == 0;
    if (!ok)
        error = errno_text(std::string("cannot set the queue length of ") + name);
    if (fd >= 0)
        close(fd);
    return ok;
}

// One rtnetlink request, with its acknowledgement: 0, or the errno it failed with.
struct nl_request {
    // The header, the fixed body and the attribute space lie one after another, so the message is
    // this struct's own bytes, and nlmsg_len says how many to send.
    nlmsghdr header;
    union {
        rtmsg route;
        ifaddrmsg address;
    };
    char attributes[256];

    nl_request(unsigned short type, unsigned short flags, std::size_t body) : header(), route(), attributes()
    {
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
        // For an rtmsg this is 16 + 12 = 28 bytes; add grows it.
        header.nlmsg_len = NLMSG_LENGTH(body);
    }

    void add(unsigned short type, const void* data, std::size_t length)
    {
        // Each attribute goes at the aligned end of the message so far: an IPv4 address gives
        // rta_len 8 and moves the end by 8.
        rtattr* a = (rtattr*)((char*)this + NLMSG_ALIGN(header.nlmsg_len));
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(length);
        memcpy(RTA_DATA(a), data, length);
        header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(a->rta_len);
    }

    void add_ipv4(unsigned short type, const char* dotted)
    {
        in_addr a {};
        inet_pton(AF_INET, dotted, &a);
        add(type, &a, sizeof a);
    }

    int send()
    {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0)
            return errno;
        int result = EIO;
        char answer[1024];
        if (::send(fd, this, header.nlmsg_len, 0) == (ssize_t)header.nlmsg_len) {
            const ssize_t n = recv(fd, answer, sizeof answer, 0);
            const nlmsghdr* h = (const nlmsghdr*)answer;
            // With NLM_F_ACK the kernel answers with NLMSG_ERROR, whose error is 0 on success or a
            // negated errno, turned positive here; any other answer gives EIO.
            if (n >= (ssize_t)NLMSG_LENGTH(sizeof(nlmsgerr)) && h->nlmsg_type == NLMSG_ERROR)
                result = -((const nlmsgerr*)NLMSG_DATA(h))->error;
        } else {
            result = errno;
        }
        close(fd);
        return result;
    }
};

// Takes the catch-all local route of 127.0.0.0/8 off lo; 127.0.0.1's own stays.
bool remove_loopback_net_route(std::string& error)
{
    nl_request req(RTM_DELROUTE, 0, sizeof(rtmsg));
    req.route.rtm_family = AF_INET;
    req.route.rtm_dst_len = 8;
    req.route.rtm_table = RT_TABLE_LOCAL;
    req.route.rtm_scope = RT_SCOPE_NOWHERE;  // any
    req.route.rtm_type = RTN_LOCAL;
    req.add_ipv4(RTA_DST, "127.0.0.0");
    const int e = req.send();
    // ESRCH means no such route; it is accepted only once this process removed the route itself.
    if (e == 0 || (e == ESRCH && g_namespace_ready))
        return true;
    errno = e;
    error = errno_text("cannot remove the local route of 127.0.0.0/8");
    return false;
}

bool add_point_to_point_address(unsigned index, std::string& error)
{
    // NLM_F_EXCL makes an address already present an error.
    nl_request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
    req.address.ifa_family = AF_INET;
    req.address.ifa_prefixlen = 32;
    req.address.ifa_scope = RT_SCOPE_UNIVERSE;
    req.address.ifa_index = index;
    req.add_ipv4(IFA_LOCAL, rig::local_address);
    // IFA_LOCAL is this end and IFA_ADDRESS the peer; with prefix 32 the kernel adds a route to
    // the peer alone through the device.
    req.add_ipv4(IFA_ADDRESS, rig::peer_address);
    errno = req.send();
    if (errno == 0)
        return true;
    error = errno_text(std::string("cannot give ") + k_device + " its addresses");
    return false;
}

// When known is false, the other fields stay zero.
struct ports {
    bool known = false;
    unsigned short source = 0;
    unsigned short destination = 0;
    std::size_t payload = 0;
};

// The ports and payload of an IPv4 TCP or UDP packet.
ports parse(const unsigned char* p, std::size_t length)
{
    ports out;
    if (length < 20 || (p[0] >> 4) != 4)
        return out;
    const std::size_t ip_header = (p[0] & 15u) * 4u;
    // The IP length field bounds the packet, and the bytes read bound that.
    const std::size_t total = std::min<std::size_t>(length, (std::size_t)p[2] << 8 | p[3]);
    if (ip_header < 20 || total < ip_header + 8)
        return out;
    const unsigned char* l4 = p + ip_header;
    std::size_t l4_header = 0;
    // TCP needs 20 bytes to read its data offset, counted in 32-bit words: a 1500-byte packet with
    // IHL 5 and offset 8 has 20 + 32 header bytes and payload 1448.
    if (p[9] == IPPROTO_TCP && total >= ip_header + 20)
        l4_header = (l4[12] >> 4) * 4u;
    else if (p[9] == IPPROTO_UDP)
        l4_header = 8;
    // Other protocols, such as ICMP, leave l4_header 0 and come back unknown.
    if (l4_header == 0 || total < ip_header + l4_header)
        return out;
    out.known = true;
    out.source = (unsigned short)(l4[0] << 8 | l4[1]);
    out.destination = (unsigned short)(l4[2] << 8 | l4[3]);
    out.payload = total - ip_header - l4_header;
    return out;
}

void count(flow& f, std::size_t payload)
{
    ++f.packets;
    // A segment with no payload, such as a bare acknowledgement, counts only as a packet.
    if (payload > 0) {
        ++f.data_segments;
        f.payload_bytes += payload;
    }
}

}  // namespace

// The byte limit is at least 65536, the most one read can return. The first check that fails
// leaves m_unavailable saying why, and no device is made.
rig::rig(std::chrono::milliseconds one_way_delay, std::size_t max_queued_bytes)
    : m_delay(one_way_delay), m_max_queued(std::max<std::size_t>(max_queued_bytes, 65536))
{
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    if (geteuid() != 0) {
        m_unavailable = "not root";
    } else if (g_slot_taken) {
        m_unavailable = "another rig is running in this process";
    } else if (!g_namespace_ready && !(m_unavailable = not_private_namespace()).empty()) {
        // said why
    } else if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        m_unavailable = errno_text("/dev/net/tun");
    }
    if (!m_unavailable.empty())
        return;
    // The slot is taken before setup, so a rig whose setup fails still holds it until destroyed,
    // with m_error saying why.
    g_slot_taken = m_holds_slot = true;
    setup();
}

void rig::setup()
{
    if (!set_up("lo", m_error) || !remove_loopback_net_route(m_error))
        return;
    g_namespace_ready = true;

    m_tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq req {};
    snprintf(req.ifr_name, sizeof req.ifr_name, "%s", k_device);
    // IFF_NO_PI makes each read and write a bare IP packet, which parse and the address swap rely
    // on.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (m_tun < 0 || ioctl(m_tun, TUNSETIFF, &req) != 0) {
        m_error = errno_text("cannot make the TUN device");
        return;
    }
    // Loopback addresses arrive from and leave by a device that is not lo; the packets the rig writes
    // come in by the device their answers leave by, which reverse-path filtering accepts anyway.
    const std::string conf = "/proc/sys/net/ipv4/conf/";
    // For rp_filter the kernel uses the larger of the "all" and device values, so both are set.
    for (const std::string& dev : {std::string("all"), std::string(k_device)})
        if (!write_file(conf + dev + "/route_localnet", "1") || !write_file(conf + dev + "/rp_filter", "0")) {
            m_error = errno_text("cannot set " + conf + dev);
            return;
        }
    // Its router solicitations and the like would only wait in the rig for nobody.
    write_file(std::string("/proc/sys/net/ipv6/conf/") + k_device + "/disable_ipv6", "1");
    // The device is brought up last, once its queue and addresses are in place.
    if (!set_queue_length(k_device, 10000, m_error) || !add_point_to_point_address(if_nametoindex(k_device), m_error) ||
        !set_up(k_device, m_error))
        return;

    // The destructor writes to this to wake the thread out of ppoll and end it.
    m_stop = eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) {
        m_error = errno_text("eventfd");
        return;
    }
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "round-trip-rig");
        loop();
    });
    // Set only when every step succeeded; any earlier return leaves m_error set and no thread.
    m_running = true;
}

rig::~rig()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof one) != sizeof one)
            perror("round-trip rig: cannot stop its thread");
        m_thread.join();
    }
    if (m_stop >= 0)
        close(m_stop);
    if (m_tun >= 0)
        close(m_tun);  // the device and its addresses go with it
    if (m_holds_slot) {
        std::lock_guard<std::mutex> lock(g_slot_mutex);
        g_slot_taken = false;
    }
}

// Returns a copy, so the counts keep moving while the caller reads; a port never seen gives all
// zeros.
traffic rig::traffic_of(unsigned short port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_traffic.find(port);
    return it == m_traffic.end() ? traffic() : it->second;
}

std::size_t rig::queued_peak() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Can pass m_max_queued by less than one packet, since the read loop checks the limit before
    // each read.
    return m_queued_peak;
}

void rig::loop()
{
    using clock = std::chrono::steady_clock;
    struct packet {
        clock::time_point due;
        std::vector<unsigned char> bytes;
    };
    // The delay is the same for all, so the order taken is the order due.
    std::deque<packet> queue;
    // While this is at m_max_queued the device is not read, and further packets wait in its own
    // queue.
    std::size_t queued = 0;
    std::vector<unsigned char> buffer(65536);

    for (;;) {
        clock::time_point now = clock::now();
        // Everything due is written back first, which frees room before the next read.
        while (!queue.empty() && queue.front().due <= now) {
            const std::vector<unsigned char>& p = queue.front().bytes;
            if (write(m_tun, p.data(), p.size()) != (ssize_t)p.size())
                perror("round-trip rig: a packet did not go back");
            queued -= p.size();
            queue.pop_front();
        }

        // At the limit only the stop event is watched, and the thread wakes when the front packet
        // is due.
        pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_tun, (short)(queued < m_max_queued ? POLLIN : 0), 0}};
        timespec wait {};
        if (!queue.empty()) {
            // The wait runs until the front packet is due: 1.5 ms left gives tv_sec 0 and tv_nsec
            // 1500000. An empty queue waits with no timeout.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(queue.front().due - now).count();
            wait.tv_sec = ns / 1000000000;
            wait.tv_nsec = ns % 1000000000;
        }
        if (ppoll(fds, 2, queue.empty() ? nullptr : &wait, nullptr) < 0 && errno != EINTR) {
            perror("round-trip rig: poll");
            return;
        }
        // A stop request or a failing device ends the thread; packets still queued are never
        // written back.
        if (fds[0].revents != 0 || (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
        if ((fds[1].revents & POLLIN) == 0)
            continue;

        // Reads until the device is empty, a read fails or the byte limit is reached.
        while (queued < m_max_queued) {
            const ssize_t n = read(m_tun, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            const ports pp = parse(buffer.data(), (std::size_t)n);
            // IPv4 packets parse cannot read, such as ICMP, are still turned around, just not
            // counted.
            if (!pp.known && (n < 20 || (buffer[0] >> 4) != 4))
                continue;  // not IPv4: nothing here sends any
            // After the swap, the packet arrives as if the peer sent it to this end. The IPv4 and
            // TCP or UDP checksums are sums that cover both addresses, so they stay valid.
            unsigned char address[4];
            memcpy(address, &buffer[12], 4);
            memcpy(&buffer[12], &buffer[16], 4);
            memcpy(&buffer[16], address, 4);
            queue.push_back({clock::now() + m_delay, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)});
            queued += (std::size_t)n;

            // Each packet counts under its destination port's to_service and its source port's
            // from_service: a client's packet to 443 adds to 443's to_service and the client
            // port's from_service.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (pp.known) {
                count(m_traffic[pp.destination].to_service, pp.payload);
                count(m_traffic[pp.source].from_service, pp.payload);
            }
            m_queued_peak = std::max(m_queued_peak, queued);
        }
    }
}

}  // namespace round_trip
