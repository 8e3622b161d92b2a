// What the pongs owed to a pinging service add to what waits for it: a service that acknowledges what
// it is sent owes for the pongs still on their way, however long its round trip and however often it
// pings; one that acknowledges nothing reaches the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "websocket_internal.h"

namespace {

using wss::PONG_COST;
using wss::PONG_HEADER;
using wss::UNSENT_LIMIT;

// A connection answering pings, each after `audio` bytes of audio; the service acknowledges what had
// been written `lag` pings before (a round trip of lag ping intervals), or nothing at all (lag < 0).
struct ping_row {
    const char* name;
    int pings;
    size_t payload;   // each ping's, and so its pong's
    size_t audio;     // written before each pong
    int lag;          // pings; < 0: nothing is acknowledged
    bool pong_acked;  // the acknowledgement reaches the pong; else only the audio before it
    size_t most_pongs;  // owed at any time; 0: the limit is reached
};

TEST(PongLedger, OwesOnlyForPongsNotYetAcknowledged)
{
    const ping_row rows[] = {
        {"one pong in flight at every ping", 10000, 0, 0, 2, true, 2},
        {"125-byte pings, audio between", 10000, 125, 694, 2, true, 2},
        {"fifty pings per round trip", 10000, 0, 0, 50, true, 50},
        {"all before each ping acknowledged", 10000, 0, 694, 0, true, 1},
        {"the last pong acknowledged", 10000, 0, 694, 1, true, 1},
        {"the audio before the last pong acknowledged, not the pong", 10000, 0, 694, 1, false, 2},
        {"empty pings, nothing acknowledged", 10000, 0, 0, -1, true, 0},
        {"125-byte pings, nothing acknowledged", 10000, 125, 694, -1, true, 0},
    };
    for (const ping_row& r : rows) {
        SCOPED_TRACE(r.name);
        wss::pong_ledger ledger;
        std::vector<uint64_t> written_at;  // after each ping's audio, after its pong
        std::vector<uint64_t> audio_at;    // after each ping's audio, before its pong
        uint64_t written = 0;
        size_t most = 0;
        int tripped_at = -1;
        for (int k = 0; k < r.pings && tripped_at < 0; ++k) {
            written += r.audio;
            audio_at.push_back(written);
            if (r.lag == 0)
                ledger.settle(written);  // everything before this pong
            else if (r.lag > 0 && k >= r.lag)
                ledger.settle(r.pong_acked ? written_at[k - r.lag] : audio_at[k - r.lag]);
            written += PONG_HEADER + r.payload;
            ledger.owe(written, PONG_COST + r.payload);
            written_at.push_back(written);
            most = std::max(most, ledger.count());
            EXPECT_EQ(ledger.owed(), ledger.count() * (r.payload + PONG_COST));
            if (ledger.owed() > UNSENT_LIMIT)
                tripped_at = k + 1;
        }
        if (r.most_pongs > 0) {
            EXPECT_EQ(-1, tripped_at);
            EXPECT_EQ(r.most_pongs, most);
        } else {
            EXPECT_EQ((int)(UNSENT_LIMIT / (r.payload + PONG_COST)) + 1, tripped_at) << "at the limit, not later";
        }
    }
}

// A pong is forgiven once the bytes up to where it ends are acknowledged, not before; pongs whose
// positions were taken out of order (the library's queue emptied meanwhile) keep theirs.
TEST(PongLedger, ForgivesAPongWhenItsOwnBytesAreAcknowledged)
{
    wss::pong_ledger ledger;
    ledger.owe(1000, 400);
    ledger.owe(900, 400);  // cannot end before the first
    ledger.owe(2000, 500);
    ledger.settle(999);
    EXPECT_EQ(3u, ledger.count());
    ledger.settle(1000);
    EXPECT_EQ(1u, ledger.count());
    EXPECT_EQ(500u, ledger.owed());
    ledger.settle(1500);  // audio acknowledged, the pong not yet
    EXPECT_EQ(500u, ledger.owed());
    ledger.settle(2000);
    EXPECT_TRUE(ledger.empty());
    EXPECT_EQ(0u, ledger.owed());
}

}  // namespace
