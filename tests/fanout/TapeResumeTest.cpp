// mdfanout on a tape whose entries carry known receive times (written here, as a card host's
// publisher writes them): the stamps come out exactly in the stream, in the subscriber and
// in `mdsub --record --record-stamps`; a fan-out killed and started again hands a returning
// subscriber every change it missed, once, in order, with their stamps, and no snapshot; a
// stretch longer than the tape holds ends in a snapshot that counts the changes it stands for.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TapeRig.h"

using mdfeed::Subscriber;
using mdfeed::SubscriberState;

namespace {

const std::string kBin = MDFEED_BIN_DIR;

struct Change {
    uint32_t slot;
    instrument record;
    uint64_t recvNs;
};

class TapeResume : public fanout_test::TapeRig {
protected:
    TapeResume() : TapeRig("taperesume") {}
    void Open(uint64_t tapeEntries) {
        // The entries are written here, with their stamps.
        auto stamped = [this](uint32_t slot, const instrument& rec) {
            m_pub->KeepTape(false);
            Publish(slot, rec, 0);
        };
        ASSERT_NO_FATAL_FAILURE(TapeRig::Open(
            tapeEntries, stamped,
            [this](uint32_t slot, const instrument& rec, const mdfanout_header&) {
                m_seen.push_back({slot, rec, m_sub->RecvNs(slot)});
            },
            std::chrono::milliseconds(600)));
        m_seen.clear();
    }
    // The record under its seqlock, its tape entry with the stamp, then the ring count that
    // announces both, in the order a publisher keeps.
    void Publish(uint32_t slot, const instrument& rec, uint64_t recvNs) {
        m_pub->Write(slot, rec);
        const mdshm_tape tape = m_pub->Tape();
        const uint64_t n = m_pub->Count();
        __atomic_thread_fence(__ATOMIC_RELEASE);
        auto* e = const_cast<mdshm_tape_entry*>(&tape.entries[n & (tape.count - 1)]);
        e->position = n;
        e->epoch = m_pub->View().companion->header.epoch;
        e->slot = slot;
        e->reserved0 = 0;
        e->recv_ns = recvNs;
        e->record = rec;
        m_pub->Announce(slot);
    }
    // `n` changes to three instruments, stamps from `t` a microsecond apart (every 7th none),
    // numbered on from `from`.
    std::vector<Change> PublishMany(uint32_t from, uint32_t n, uint64_t t) {
        std::vector<Change> out;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t slot = (from + k) % 3;
            const uint64_t stamp = (from + k) % 7 == 0 ? 0 : t + 1000ull * k;
            out.push_back({slot, FakePublisher::Sample(slot, from + k), stamp});
            Publish(slot, out.back().record, stamp);
        }
        return out;
    }
    // What the subscriber delivered is `published`, each once, in order, with its stamp.
    void ExpectSeen(const std::vector<Change>& published) {
        ASSERT_TRUE(Pump([&] { return m_seen.size() >= published.size(); }, std::chrono::seconds(60)))
            << m_seen.size() << " of " << published.size() << " changes\n"
            << m_fanout->Stdout() << m_log;
        ASSERT_EQ(m_seen.size(), published.size());
        for (size_t n = 0; n < published.size(); ++n) {
            SCOPED_TRACE("change " + std::to_string(n));
            ASSERT_EQ(m_seen[n].slot, published[n].slot);
            ASSERT_EQ(memcmp(&m_seen[n].record, &published[n].record, sizeof(instrument)), 0)
                << "change_no " << m_seen[n].record.change_no << ", published " << published[n].record.change_no;
            ASSERT_EQ(m_seen[n].recvNs, published[n].recvNs);
        }
    }

    std::vector<Change> m_seen;
};

}  // namespace

// Stamps across an upper-half boundary (a message ends there) and changes without one.
TEST_F(TapeResume, KnownStampsComeOutExactlyInTheSubscriberAndInMdsub) {
    ASSERT_NO_FATAL_FAILURE(Open(MDSHM_TAPE_MIN_ENTRIES * 64));
    const std::string record = m_dir + "/ticks.csv";
    ChildProcess mdsub({kBin + "/mdsub", "--updates", m_updates, "--snapshots", m_snapshots, "--quiet", "--record",
                        record, "--record-stamps", "-n", "5000"},
                       m_dir);
    // mdsub is live once its snapshot is loaded; what comes after is what it records.
    ASSERT_TRUE(
        e2e::WaitFor([&] { return mdsub.Stderr().find("mdsub: live") != std::string::npos; }, std::chrono::seconds(30)))
        << mdsub.Stderr();
    const uint64_t boundary = 0x18A2B3C400000000ull;
    const std::vector<Change> published = PublishMany(10, 5000, boundary - 2500 * 1000ull);
    ExpectSeen(published);
    ASSERT_EQ(mdsub.Wait(std::chrono::seconds(60)), 0) << mdsub.Stderr();
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find(",highest_price,lowest_price,slot,source,recv_ns"), std::string::npos) << line;
    size_t n = 0;
    for (; std::getline(in, line) && n < published.size(); ++n) {
        SCOPED_TRACE(line);
        const size_t stampAt = line.rfind(',');
        const size_t sourceAt = line.rfind(',', stampAt - 1);
        const size_t slotAt = line.rfind(',', sourceAt - 1);
        ASSERT_EQ(line.substr(stampAt + 1), std::to_string(published[n].recvNs));
        ASSERT_EQ(line.substr(sourceAt + 1, stampAt - sourceAt - 1), "A");
        ASSERT_EQ(line.substr(slotAt + 1, sourceAt - slotAt - 1), std::to_string(published[n].slot));
    }
    EXPECT_EQ(n, published.size());
}

TEST_F(TapeResume, AFanoutKilledAndStartedAgainHandsBackEveryChangeMissed) {
    ASSERT_NO_FATAL_FAILURE(Open(MDSHM_TAPE_MIN_ENTRIES * 64));
    const uint64_t t = 1767225600000000000ull;
    std::vector<Change> published = PublishMany(10, 1000, t);
    ExpectSeen(published);
    m_fanout->Signal(SIGKILL);
    ASSERT_EQ(m_fanout->Wait(std::chrono::seconds(30)), -1);
    // Changes while no fan-out reads the tape, past the subscriber's silence limit.
    std::vector<Change> missed = PublishMany(1010, 20000, t + 5000000000ull);
    ASSERT_TRUE(Pump([&] { return m_sub->State() != SubscriberState::Live; }, std::chrono::seconds(30)))
        << "the silence noticed";
    ASSERT_NO_FATAL_FAILURE(StartFanout());
    published.insert(published.end(), missed.begin(), missed.end());
    ASSERT_TRUE(Pump([&] { return m_sub->State() == SubscriberState::Live; }, std::chrono::seconds(30)))
        << m_fanout->Stdout() << m_log;
    std::vector<Change> after = PublishMany(21010, 500, t + 9000000000ull);
    published.insert(published.end(), after.begin(), after.end());
    ExpectSeen(published);
    EXPECT_EQ(m_sub->Counters().snapshots, 1u) << "no snapshot after the first\n" << m_log;
    EXPECT_EQ(m_sub->Resumes().served, 1u) << m_log;
    EXPECT_EQ(m_sub->Resumes().handedBack, 20000u) << m_log;
    EXPECT_NE(m_fanout->Stdout().find("handed back 20000 changes to a reader resuming at position"), std::string::npos)
        << m_fanout->Stdout();
}

TEST_F(TapeResume, BeyondTheTapesSpanASnapshotStandsForTheChangesMissed) {
    ASSERT_NO_FATAL_FAILURE(Open(MDSHM_TAPE_MIN_ENTRIES));
    const uint64_t t = 1767225600000000000ull;
    ExpectSeen(PublishMany(10, 100, t));
    m_fanout->Signal(SIGKILL);
    ASSERT_EQ(m_fanout->Wait(std::chrono::seconds(30)), -1);
    PublishMany(110, 3000, t + 1000000000ull);  // three times the tape
    ASSERT_NO_FATAL_FAILURE(StartFanout());
    ASSERT_TRUE(Pump([&] { return m_sub->Counters().snapshots == 2 && m_sub->State() == SubscriberState::Live; },
                     std::chrono::seconds(30)))
        << m_fanout->Stdout() << m_log;
    EXPECT_EQ(m_sub->Resumes().refused, 1u);
    EXPECT_EQ(m_sub->Resumes().notHandedBack, 3000u) << m_log;
    EXPECT_NE(m_fanout->Stdout().find("got a snapshot: the tape no longer holds it"), std::string::npos)
        << m_fanout->Stdout();
    instrument rec;
    ASSERT_TRUE(m_sub->Copy(3109 % 3, &rec));
    EXPECT_EQ(rec.change_no, 3109u) << "the snapshot holds the last change";
    // And the stream carries on from the snapshot's position, stamps and all.
    m_seen.clear();
    ExpectSeen(PublishMany(3110, 200, t + 2000000000ull));
}
