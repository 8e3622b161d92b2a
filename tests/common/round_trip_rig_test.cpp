// The round-trip rig over plain TCP: a connect and an echo take at least the round trip, the kernel's
// own estimate of it says as much, the rig counts what it carries, and a transfer with small buffers
// gets through whole. Lower bounds on time only.
#include "round_trip_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

sockaddr_in ipv4(const char* address, unsigned short port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

void set_buffer(int fd, int option, int bytes)
{
    if (bytes > 0)
        setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
}

// A listening socket on address (ephemeral port), its receive buffer set first when asked.
int listen_on(const char* address, unsigned short& port, int receive_buffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_buffer(fd, SO_RCVBUF, receive_buffer);
    sockaddr_in a = ipv4(address, 0);
    socklen_t length = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0 || getsockname(fd, (sockaddr*)&a, &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_to(const char* address, unsigned short port, int send_buffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_buffer(fd, SO_SNDBUF, send_buffer);
    const timeval limit = {20, 0};  // a lost packet fails the row instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const sockaddr_in a = ipv4(address, port);
    if (connect(fd, (const sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool read_exactly(int fd, char* into, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, into, n);
        if (got <= 0)
            return false;
        into += got;
        n -= (std::size_t)got;
    }
    return true;
}

bool write_all(int fd, const char* from, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, from, n);
        if (put <= 0)
            return false;
        from += put;
        n -= (std::size_t)put;
    }
    return true;
}

// The kernel's smoothed round-trip estimate of a connected socket.
std::chrono::microseconds kernel_rtt(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return std::chrono::microseconds(info.tcpi_rtt);
}

// Accepts one connection and echoes it back until it ends.
void echo_one(int listener)
{
    const int fd = accept(listener, nullptr, nullptr);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        if (!write_all(fd, buffer, (std::size_t)n))
            break;
    if (fd >= 0)
        close(fd);
}

struct echo_row {
    int one_way_ms;
    const char* listen;  // where the service listens
};

class RoundTripRigEcho : public ::testing::TestWithParam<echo_row> {};

TEST_P(RoundTripRigEcho, ConnectAndEchoTakeTheRoundTripAndAreCounted)
{
    const echo_row row = GetParam();
    round_trip::rig rig(std::chrono::milliseconds(row.one_way_ms));
    ROUND_TRIP_REQUIRE(rig);
    EXPECT_EQ(rig.round_trip(), std::chrono::milliseconds(2 * row.one_way_ms));
    round_trip::rig second(1ms);
    EXPECT_FALSE(second.available());

    unsigned short port = 0;
    const int listener = listen_on(row.listen, port);
    ASSERT_GE(listener, 0);
    std::thread service(echo_one, listener);

    const auto start = clock_type::now();
    const int fd = connect_to(round_trip::rig::peer_address, port);
    const auto connected = clock_type::now();
    ASSERT_GE(fd, 0);
    const std::string message(100, 'x');
    ASSERT_TRUE(write_all(fd, message.data(), message.size()));
    std::string back(message.size(), '\0');
    ASSERT_TRUE(read_exactly(fd, &back[0], back.size()));
    const auto echoed = clock_type::now();
    EXPECT_EQ(back, message);
    EXPECT_GE(connected - start, rig.round_trip());  // SYN, SYN-ACK
    EXPECT_GE(echoed - connected, rig.round_trip());
    // The kernel's estimate comes from its acknowledgements, which cross the delay as well.
    EXPECT_GE(kernel_rtt(fd), rig.round_trip());
    printf("round trip %lld ms: connect %lld us, echo %lld us, kernel's estimate %lld us\n",
           (long long)rig.round_trip().count(),
           (long long)std::chrono::duration_cast<std::chrono::microseconds>(connected - start).count(),
           (long long)std::chrono::duration_cast<std::chrono::microseconds>(echoed - connected).count(),
           (long long)kernel_rtt(fd).count());

    close(fd);
    service.join();
    close(listener);
    const round_trip::traffic t = rig.traffic_of(port);
    EXPECT_GE(t.to_service.packets, 3u);  // SYN, ACK, data, FIN...
    EXPECT_GE(t.to_service.data_segments, 1u);
    EXPECT_GE(t.to_service.payload_bytes, message.size());
    EXPECT_GE(t.from_service.packets, 2u);
    EXPECT_GE(t.from_service.data_segments, 1u);
    EXPECT_GE(t.from_service.payload_bytes, message.size());
    EXPECT_GT(rig.queued_peak(), 0u);
}

// 127.0.0.1 stays on lo, beside the rig and without its delay: the rig never sees that traffic.
TEST_P(RoundTripRigEcho, LocalhostStaysBesideTheRig)
{
    round_trip::rig rig(std::chrono::milliseconds(GetParam().one_way_ms));
    ROUND_TRIP_REQUIRE(rig);
    unsigned short port = 0;
    const int listener = listen_on("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    std::thread service(echo_one, listener);
    const int fd = connect_to("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    char byte = 'a';
    ASSERT_TRUE(write_all(fd, &byte, 1));
    ASSERT_TRUE(read_exactly(fd, &byte, 1));
    close(fd);
    service.join();
    close(listener);
    EXPECT_EQ(rig.traffic_of(port).to_service.packets, 0u);
    EXPECT_EQ(rig.traffic_of(port).from_service.packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, RoundTripRigEcho,
                         ::testing::Values(echo_row{20, "127.77.0.1"}, echo_row{60, "0.0.0.0"}));

// A megabyte through 64 KiB buffers both sides: the window stays small and every byte gets through, in
// order, in segments of at most an MTU.
TEST(RoundTripRig, SmallBuffersTransferWhole)
{
    round_trip::rig rig(10ms);
    ROUND_TRIP_REQUIRE(rig);
    const int k_buffer = 64 * 1024;
    const std::size_t k_size = 1 << 20;
    std::vector<char> sent(k_size);
    for (std::size_t i = 0; i < k_size; ++i)
        sent[i] = (char)(i * 7 + i / 251);

    unsigned short port = 0;
    const int listener = listen_on(round_trip::rig::local_address, port, k_buffer);
    ASSERT_GE(listener, 0);
    std::vector<char> received(k_size);
    bool whole = false;
    std::thread service([&] {
        const int fd = accept(listener, nullptr, nullptr);
        whole = fd >= 0 && read_exactly(fd, received.data(), received.size());
        if (fd >= 0)
            close(fd);
    });
    const int fd = connect_to(round_trip::rig::peer_address, port, k_buffer);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, sent.data(), sent.size()));
    service.join();
    EXPECT_GE(kernel_rtt(fd), rig.round_trip());
    close(fd);
    close(listener);
    EXPECT_TRUE(whole);
    EXPECT_TRUE(received == sent);
    const round_trip::traffic t = rig.traffic_of(port);
    EXPECT_GE(t.to_service.payload_bytes, k_size);
    EXPECT_GE(t.to_service.data_segments, k_size / 1500);
    EXPECT_GT(t.from_service.packets, 0u);  // the acknowledgements
    EXPECT_EQ(t.from_service.payload_bytes, 0u);
}

}  // namespace
