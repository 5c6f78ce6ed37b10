// The spool keeps batches in the order written across a restart, refuses what does not
// fit, sets aside files that do not read back whole without stopping at them, and moves a
// batch the database refused for good out of the way, intact.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Spool.h"

using namespace mdarchive;

namespace {

// Runs a Spool against a real folder and reads the results back through the Spool, its log lines
// and the files on disk. Each test gets its own temporary folder, with the spool one level below
// it. A restart is played by opening a second Spool on the same folder, so what it knows has to
// come from the files. Log lines from the spools of one test gather in m_log.
class SpoolTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/mdfeed-spool-XXXXXX";
        // mkdtemp writes the chosen name into tmpl, so m_dir can be built only afterwards. The
        // spool folder itself is not made here: Open has to create it.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl + "/spool";
    }
    void TearDown() override {
        // Cuts the last path part off m_dir, so the temporary folder goes together with the spool
        // inside it.
        const int ignored = system(("rm -rf '" + m_dir.substr(0, m_dir.rfind('/')) + "'").c_str());
        (void)ignored;
    }
    // The content follows from first and rows, so a test can build the same batch again to
    // compare: Make(10, 5) covers positions 10 up to, not including, 15 and carries 15 letters k.
    static Batch Make(uint64_t first, uint32_t rows, Table table = Table::Ticks) {
        Batch b;
        b.table = table;
        b.rows = rows;
        b.runId = 7;
        b.firstSeq = first;
        b.endSeq = first + rows;
        b.payload = std::string(rows * 3, static_cast<char>('a' + first % 26));
        return b;
    }
    // A file that cannot be opened reads as an empty string, so callers that need the file check
    // for that.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    LogFn Logger() {
        return [this](const std::string& line) { m_log += line + "\n"; };
    }
    // Empties the spool. Oldest gives the same batch until it is removed, so without the Remove
    // this loop would not end.
    std::vector<uint64_t> DrainFirstSeqs(Spool& spool) {
        std::vector<uint64_t> seqs;
        Batch b;
        uint64_t id;
        while (spool.Oldest(&b, &id)) {
            seqs.push_back(b.firstSeq);
            spool.Remove(id);
        }
        return seqs;
    }

    std::string m_dir;
    std::string m_log;
};

}  // namespace

TEST_F(SpoolTest, BatchesComeBackWholeAndInOrderAcrossARestart) {
    std::string error;
    {
        Spool spool(m_dir, 1 << 20, Logger());
        ASSERT_TRUE(spool.Open(&error)) << error;
        for (uint64_t first : {10u, 20u, 30u}) ASSERT_EQ(spool.Append(Make(first, 5), &error), Spool::PutResult::Ok);
        // The oldest is read but not removed: still there, still first.
        Batch b;
        uint64_t id;
        ASSERT_TRUE(spool.Oldest(&b, &id));
        EXPECT_EQ(b.firstSeq, 10u);
    }
    Spool again(m_dir, 1 << 20, Logger());
    ASSERT_TRUE(again.Open(&error)) << error;
    EXPECT_EQ(again.Files(), 3u);
    EXPECT_NE(m_log.find("from an earlier run"), std::string::npos) << m_log;
    // New batches go after the old ones.
    ASSERT_EQ(again.Append(Make(40, 2, Table::Events), &error), Spool::PutResult::Ok);
    Batch b;
    uint64_t id;
    ASSERT_TRUE(again.Oldest(&b, &id));
    EXPECT_EQ(b.table, Table::Ticks);
    EXPECT_EQ(b.rows, 5u);
    EXPECT_EQ(b.runId, 7u);
    EXPECT_EQ(b.endSeq, 15u);
    EXPECT_EQ(b.payload, Make(10, 5).payload);
    // Batch 10 comes first again, as the Oldest calls above only read it.
    EXPECT_EQ(DrainFirstSeqs(again), (std::vector<uint64_t>{10, 20, 30, 40}));
    EXPECT_EQ(again.Files(), 0u);
    EXPECT_EQ(again.Bytes(), 0u);
}

TEST_F(SpoolTest, AFullSpoolRefusesTheBatchAndKeepsWhatItHas) {
    // The bound counts encoded files, header included. At two and a half files, two fit and a
    // third of the same size does not.
    const uint64_t oneFile = Spool::Encode(Make(0, 100)).size();
    Spool spool(m_dir, 2 * oneFile + oneFile / 2, Logger());
    std::string error;
    ASSERT_TRUE(spool.Open(&error)) << error;
    ASSERT_EQ(spool.Append(Make(0, 100), &error), Spool::PutResult::Ok);
    ASSERT_EQ(spool.Append(Make(100, 100), &error), Spool::PutResult::Ok);
    EXPECT_EQ(spool.Append(Make(200, 100), &error), Spool::PutResult::Full);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    EXPECT_EQ(spool.Files(), 2u);
    // Room again once one is sent.
    Batch b;
    uint64_t id;
    ASSERT_TRUE(spool.Oldest(&b, &id));
    spool.Remove(id);
    EXPECT_EQ(spool.Append(Make(200, 100), &error), Spool::PutResult::Ok) << error;
    EXPECT_EQ(DrainFirstSeqs(spool), (std::vector<uint64_t>{100, 200}));
}

TEST_F(SpoolTest, MalformedFilesAreSetAsideWithAReasonAndSkipped) {
    struct Case {
        const char* what;
        // Changes the bytes of a whole file, header first, before they are written back.
        std::function<void(std::string&)> damage;
        const char* reason;
    };
    // The offsets are those of the encoded header: magic from byte 0, version at byte 8, table at
    // byte 12. Each payload is 12 bytes, so cutting 4 leaves the header whole and its length
    // wrong.
    const std::vector<Case> cases = {
        {"truncated header", [](std::string& d) { d.resize(20); }, "shorter than its header"},
        {"bad magic", [](std::string& d) { d[0] = 'X'; }, "bad magic"},
        {"payload cut short", [](std::string& d) { d.resize(d.size() - 4); }, "header says"},
        {"payload changed", [](std::string& d) { d[d.size() - 1] ^= 1; }, "checksum"},
        {"unknown table", [](std::string& d) { d[12] = 9; }, "unknown table"},
        {"empty file", [](std::string& d) { d.clear(); }, "shorter than its header"},
        // A later release's rows may carry columns this one cannot name.
        {"a later format", [](std::string& d) { d[8] = 4; }, "unknown version 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture, so the folder is cleared to make file numbers start from 1
        // again; the path damaged below relies on that.
        const int ignored = system(("rm -rf '" + m_dir + "'").c_str());
        (void)ignored;
        m_log.clear();
        std::string error;
        {
            Spool spool(m_dir, 1 << 20, Logger());
            ASSERT_TRUE(spool.Open(&error)) << error;
            for (uint64_t first : {1u, 2u, 3u}) ASSERT_EQ(spool.Append(Make(first, 4), &error), Spool::PutResult::Ok);
        }
        // Damage the middle file on disk.
        const std::string path = m_dir + "/00000000000000000002.batch";
        std::string data = Slurp(path);
        ASSERT_FALSE(data.empty());
        c.damage(data);
        // The temporary stream closes at the end of this statement, so the damage is on disk
        // before the next spool opens.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;

        Spool spool(m_dir, 1 << 20, Logger());
        ASSERT_TRUE(spool.Open(&error)) << error;
        EXPECT_EQ(DrainFirstSeqs(spool), (std::vector<uint64_t>{1, 3}));
        // Checked after the drain, so it holds whether damage is noticed at Open or only when the
        // file is read.
        EXPECT_EQ(spool.SetAside(), 1u);
        EXPECT_NE(m_log.find(c.reason), std::string::npos) << m_log;
        struct stat st;
        EXPECT_EQ(stat((path + ".bad").c_str(), &st), 0) << "the damaged file is kept for a person to look at";
    }
}

TEST_F(SpoolTest, AChangeAnywhereInThePayloadIsRefused) {
    Batch b = Make(5, 40);  // 120 bytes: whole 32-byte blocks and a tail
    // Make repeats one letter, and swapping two equal bytes would change nothing. Steps of 7 make
    // all 120 bytes differ.
    for (size_t i = 0; i < b.payload.size(); ++i) b.payload[i] = static_cast<char>(i * 7);
    const std::string whole = Spool::Encode(b);
    Batch back;
    ASSERT_EQ(Spool::Decode(whole, &back), "");
    // Starts behind the header, as a changed header byte may be refused for another reason than
    // the checksum.
    for (size_t at = Spool::kHeaderBytes; at < whole.size(); ++at) {
        std::string changed = whole;
        changed[at] ^= 0x10;
        EXPECT_EQ(Spool::Decode(changed, &back), "checksum mismatch") << "byte " << at;
    }
    // Two bytes swapped within a word.
    std::string swapped = whole;
    // Bytes 7 and 14 change places. A plain sum of the bytes would stay the same, so the checksum
    // has to depend on order too.
    std::swap(swapped[Spool::kHeaderBytes + 1], swapped[Spool::kHeaderBytes + 2]);
    EXPECT_EQ(Spool::Decode(swapped, &back), "checksum mismatch");
}

// A file an earlier mdarchive left in its spool (format version 1) is sent after an upgrade.
TEST_F(SpoolTest, AnEarlierArchiversFileIsStillRead) {
    const std::string v1 = Slurp(std::string(MDFEED_SOURCE_DIR) + "/tests/archive/data/spool-v1.batch");
    // Also catches a missing data file, which Slurp gives back as empty.
    ASSERT_GT(v1.size(), Spool::kHeaderBytes);
    Batch back;
    ASSERT_EQ(Spool::Decode(v1, &back), "");
    EXPECT_EQ(back.table, Table::Ticks);
    EXPECT_EQ(back.rows, 3u);
    EXPECT_EQ(back.runId, 7u);
    EXPECT_EQ(back.firstSeq, 100u);
    EXPECT_EQ(back.endSeq, 103u);
    EXPECT_EQ(back.payload, "written by the earlier spool format, three rows");
    std::string changed = v1;
    changed[v1.size() - 5] ^= 1;
    EXPECT_EQ(Spool::Decode(changed, &back), "checksum mismatch");

    std::string error;
    {
        // Opened just to create the folder, since an ofstream cannot; it is closed again before
        // the old file is put there.
        Spool spool(m_dir, 1 << 20, Logger());
        ASSERT_TRUE(spool.Open(&error)) << error;
    }
    std::ofstream(m_dir + "/00000000000000000001.batch", std::ios::binary) << v1;
    Spool spool(m_dir, 1 << 20, Logger());
    ASSERT_TRUE(spool.Open(&error)) << error;
    // The old file holds number 1, so the new batch has to take a later one, or it would overwrite
    // the old file or be sent before it.
    ASSERT_EQ(spool.Append(Make(200, 2), &error), Spool::PutResult::Ok);
    EXPECT_EQ(DrainFirstSeqs(spool), (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(spool.SetAside(), 0u) << m_log;
}

TEST_F(SpoolTest, AnUnusableFolderIsReported) {
    // A plain file already has the folder's name, so the folder cannot be created. Unlike a
    // read-only folder, this stops root as well.
    std::ofstream(m_dir) << "a file, not a folder";
    Spool spool(m_dir, 1 << 20, Logger());
    std::string error;
    EXPECT_FALSE(spool.Open(&error));
    EXPECT_NE(error.find(m_dir), std::string::npos) << error;
}

TEST_F(SpoolTest, ARejectedBatchLeavesTheSpoolIntactWithItsReasonAndStaysOutOfIt) {
    Spool spool(m_dir, 1 << 20, Logger());
    std::string error;
    ASSERT_TRUE(spool.Open(&error)) << error;
    for (uint64_t first : {10, 20, 30}) ASSERT_EQ(spool.Append(Make(first, 4), &error), Spool::PutResult::Ok);
    const uint64_t bytes = spool.Bytes();
    Batch b;
    uint64_t id = 0;
    ASSERT_TRUE(spool.Oldest(&b, &id));
    std::string moved;
    // Reject takes the id Oldest gave out and sets moved to the batch's new path. The reason goes
    // into a file beside it, with a newline added.
    ASSERT_TRUE(spool.Reject(id, "HTTP 500: Code: 33, cannot read", &moved, &error)) << error;
    EXPECT_EQ(moved, m_dir + "/rejected/00000000000000000001.batch");
    EXPECT_EQ(Slurp(moved), Spool::Encode(Make(10, 4))) << "moved intact";
    EXPECT_EQ(Slurp(moved + ".error"), "HTTP 500: Code: 33, cannot read\n");
    EXPECT_EQ(spool.Files(), 2u);
    EXPECT_EQ(spool.Bytes(), bytes - Spool::Encode(Make(10, 4)).size()) << "no longer counted against the bound";
    // A restarted archiver sends what is left, not the rejected batch.
    Spool again(m_dir, 1 << 20, Logger());
    ASSERT_TRUE(again.Open(&error)) << error;
    // The rejected folder lies inside the spool folder, so Open must not pick up the batch files
    // in it, or batch 10 would come back at each start.
    EXPECT_EQ(DrainFirstSeqs(again), (std::vector<uint64_t>{20, 30}));
}
