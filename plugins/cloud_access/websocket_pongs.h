/*
 * What the answers to a service's pings are charged until the service has taken them.
 *
 * The library answers every ping with a pong, so a service that pings and reads nothing would have
 * pongs queued without end; an empty pong is only a few bytes on the wire but costs the client far
 * more while it waits. Each pong is charged in full (its payload and PONG_COST) from the moment it is
 * queued until the service has acknowledged the connection's bytes up to where the pong ends, and then
 * in full forgiven: whatever the round trip and however many pings come meanwhile, a service that
 * reads everything owes only for the pongs still on their way, one that acknowledges nothing for all.
 *
 * Positions are counts of the bytes written to the connection's socket, as the kernel counts its
 * acknowledged bytes. Where a pong ends is taken at the earliest it can: what the socket had been
 * given, what the library held queued before it, and its own frame (encryption only adds to that). A
 * later pong never ends before an earlier one.
 *
 * Not shared: used only on the connection's thread.
 */
#ifndef CLOUD_ACCESS_WEBSOCKET_PONGS_H
#define CLOUD_ACCESS_WEBSOCKET_PONGS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

namespace wss {

class pong_ledger {
public:
    /* A pong charged cost, whose bytes end at stream position end at the earliest. */
    void owe(uint64_t end, size_t cost)
    {
        if (!m_pongs.empty() && end < m_pongs.back().end)
            end = m_pongs.back().end;
        m_pongs.push_back(pong{end, cost});
        m_owed += cost;
    }

    /* The service has acknowledged the first acked bytes: the pongs that end by then are forgiven. */
    void settle(uint64_t acked)
    {
        while (!m_pongs.empty() && m_pongs.front().end <= acked) {
            m_owed -= m_pongs.front().cost;
            m_pongs.pop_front();
        }
    }

    size_t owed() const { return m_owed; }
    size_t count() const { return m_pongs.size(); }
    bool empty() const { return m_pongs.empty(); }

private:
    struct pong {
        uint64_t end;
        size_t cost;
    };
    std::deque<pong> m_pongs;  /* oldest first, their ends in order */
    size_t m_owed = 0;         /* the sum of their costs */
};

}  // namespace wss

#endif
