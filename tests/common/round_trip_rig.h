// A real round trip on loopback addresses, for tests: what a client sends to rig::peer_address (port P)
// reaches a service listening on rig::local_address:P (or 0.0.0.0:P) after one_way_delay, and the
// service's answers come back as late. Every packet crosses the delay once, the kernel's own ones too
// (handshakes, acknowledgements, window updates), so TCP sees a round trip of 2 x one_way_delay.
//
// How: in a private network namespace of this process only, `lo` is brought up and its catch-all local
// route 127.0.0.0/8 taken away (127.0.0.1 stays local on lo: a service there has no delay). A TUN device
// gets 127.77.0.1 with the peer 127.77.0.2; the rig's thread reads each packet the kernel routes to the
// peer, swaps its IPv4 source and destination (the checksums stay right: their sums do not depend on
// the order) and writes it back after the delay, in the order taken. Nothing leaves the namespace.
//
// The process must be in a namespace of its own from its start, before any thread opens a socket:
// register the rows with round_trip_tests() in CMake (tests/CMakeLists.txt), which runs them under
// `unshare -n`. A rig refuses to touch any other namespace: it is then "unavailable" and
// ROUND_TRIP_REQUIRE skips the test with the reason. Rows for it have "RoundTrip" in their name.
// In such a namespace lo is down, so nothing can use 127.0.0.1 until the first rig starts: make the rig
// before the fake cloud and anything else that listens or connects (a fixture that makes a fake in
// SetUp needs the rig there, first).
//
// Use:
//     round_trip::rig rig(std::chrono::milliseconds(75));     // first: it brings lo up
//     ROUND_TRIP_REQUIRE(rig);
//     fakecloud::fake_cloud cloud(0, 0, 1, {round_trip::rig::local_address, round_trip::rig::peer_address});
//     ... connect to cloud.ws_url() (wss://127.77.0.2:PORT/) ...
//     round_trip::traffic t = rig.traffic_of(cloud.ws_port());
//
// One rig at a time per process (a second one is unavailable while the first lives); one after another
// is fine. Its destructor stops the thread and removes the device: connections through it stall, so
// end them first (declare the rig before what uses it).
//
// Threads: the rig's thread ("round-trip-rig") moves the packets and writes the counters; the test's
// threads read them. The counters are guarded by rig::m_mutex; everything else of the thread's is its
// own. A packet counts when the rig takes it, before its delay: once the far end has it, it is counted.
#ifndef TESTS_COMMON_ROUND_TRIP_RIG_H
#define TESTS_COMMON_ROUND_TRIP_RIG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace round_trip {

// Packets of one direction of one port. TCP and UDP only.
struct flow {
    std::uint64_t packets = 0;        // every packet, the bare acknowledgements too
    std::uint64_t data_segments = 0;  // packets carrying payload (TCP segments with data, UDP datagrams)
    std::uint64_t payload_bytes = 0;  // their payload, without IP and TCP/UDP headers
};

// The two directions of the traffic of a service port P: towards it (what clients sent to
// peer_address:P) and from it (its answers).
struct traffic {
    flow to_service;
    flow from_service;
};

class rig {
public:
    static const char* const local_address;  // "127.77.0.1": where a service listens
    static const char* const peer_address;   // "127.77.0.2": what a client connects to

    // Sets the namespace up (once per process) and starts the thread. Never throws: see available()
    // and error(). At most max_queued_bytes wait in the delay at once; beyond, the rig takes no more
    // packets until some leave (the device's queue holds them meanwhile).
    explicit rig(std::chrono::milliseconds one_way_delay, std::size_t max_queued_bytes = 64u << 20);
    ~rig();
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    // False when this process cannot have a rig here (not root, not in a private network namespace,
    // no /dev/net/tun, another rig running); why() says why. The test is skipped then.
    bool available() const { return m_unavailable.empty(); }
    const std::string& why() const { return m_unavailable; }
    // Set up and running; error() says what failed when it is available but not running.
    bool running() const { return m_running; }
    const std::string& error() const { return m_error; }

    std::chrono::milliseconds one_way_delay() const { return m_delay; }
    std::chrono::milliseconds round_trip() const { return 2 * m_delay; }

    // The traffic of service port `port` so far (zeros when none).
    traffic traffic_of(unsigned short port) const;
    // The most bytes that waited in the delay at once.
    std::size_t queued_peak() const;

private:
    void setup();
    void loop();

    const std::chrono::milliseconds m_delay;
    const std::size_t m_max_queued;
    std::string m_unavailable;
    std::string m_error;
    bool m_running = false;
    bool m_holds_slot = false;  // this rig is the process's one
    int m_tun = -1;
    int m_stop = -1;  // eventfd: the destructor's wake-up
    std::thread m_thread;

    mutable std::mutex m_mutex;  // guards m_traffic and m_queued_peak; written by the rig's thread only
    std::map<unsigned short, traffic> m_traffic;
    std::size_t m_queued_peak = 0;
};

}  // namespace round_trip

// In a test body or SetUp: skips the test when `rig` is unavailable here, fails it when the rig could
// be set up and was not.
#define ROUND_TRIP_REQUIRE(rig)                                                  \
    do {                                                                         \
        if (!(rig).available())                                                  \
            GTEST_SKIP() << "no round-trip rig here: " << (rig).why();           \
        ASSERT_TRUE((rig).running()) << "round-trip rig: " << (rig).error();     \
    } while (0)

#endif
