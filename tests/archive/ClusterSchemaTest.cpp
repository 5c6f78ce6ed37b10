// The replicated schema: what --cluster creates and prints, the names and paths it accepts
// (they are written into quoted SQL), and the single-server schema left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveSchema.h"
#include "support/Process.h"

using namespace mdarchive;

// Renders one Names value three times: with no cluster, with a cluster, then with its own path and
// replica name. Each step builds on the fields set before it, so the order of the assignments
// matters.
TEST(ClusterSchema, ReplicatedTablesUnderLocalNamesAndDistributedOnesUnderThePlainNames) {
    Names names;
    names.database = "md";
    names.ticks = "t";
    names.events = "e";
    // Taken while names.cluster is still unset; the replicated text is compared with its columns
    // further down.
    const std::string single = SchemaText(names);
    EXPECT_EQ(single.find("Replicated"), std::string::npos);
    EXPECT_EQ(single.find("Distributed"), std::string::npos);
    EXPECT_EQ(names.InsertTarget(Table::Ticks), "`md`.`t`");

    // Setting the cluster alone moves inserts to `t_local`, while Qualified keeps giving `t`,
    // which is now the Distributed table.
    names.cluster = "feed";
    EXPECT_EQ(names.InsertTarget(Table::Ticks), "`md`.`t_local`");
    EXPECT_EQ(names.Qualified(Table::Ticks), "`md`.`t`");
    const std::string text = SchemaText(names);
    // In the expected path the database and table are already filled in (md/t_local), but {shard}
    // and {replica} stay as written: they are macros that each ClickHouse server replaces from its
    // own configuration.
    for (const char* part : {
             "CREATE TABLE IF NOT EXISTS `md`.`t_local`",
             "ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/md/t_local', '{replica}')",
             "ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/md/e_local', '{replica}')",
             "CREATE TABLE IF NOT EXISTS `md`.`t`\n(",
             "ENGINE = Distributed(feed, md, t_local)",
             "ENGINE = Distributed(feed, md, e_local)",
             "ORDER BY (inst_id, exchange_ns, run_id, seq, source)",
         }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // The columns of the replicated table are those of the single server's.
    const std::string columns = single.substr(single.find("(\n"), single.find(")\nENGINE") - single.find("(\n"));
    // `columns` begins with its opening parenthesis, so this also proves that the list follows the
    // local table's name directly.
    EXPECT_NE(text.find("`md`.`t_local`\n" + columns), std::string::npos);

    // {table} must come out as the local name, t_local, while {layer}, {shard} and {replica} pass
    // through untouched.
    names.zookeeperPath = "/ch/{layer}-{shard}/{table}";
    names.replicaName = "{replica}-a";
    EXPECT_NE(SchemaText(names).find("ReplicatedReplacingMergeTree('/ch/{layer}-{shard}/t_local', '{replica}-a')"),
              std::string::npos);
}

// Every text goes through both validators, and none is good for both: the accepted paths start
// with a slash, which no accepted replica name contains.
TEST(ClusterSchema, OnlyPathsAndNamesThatStayInsideTheirQuotesAreAccepted) {
    struct Case {
        std::string text;
        bool path, replica;
    };
    // The last entry is 301 characters of otherwise acceptable path, so its length is what rules
    // it out as one.
    const std::vector<Case> cases = {
        {"/clickhouse/tables/{shard}/{database}/{table}", true, false},
        {"{replica}", false, true},
        {"/a/b-c.d_e", true, false},
        {"ch-1.example", false, true},
        {"", false, false},
        {"relative/path", false, false},
        {"/trailing/", false, false},
        {"/double//slash", false, false},
        {"/quote'", false, false},
        {"back\\slash", false, false},
        {"/with space", false, false},
        {"/semi;colon", false, false},
        {"/" + std::string(300, 'a'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValidZooKeeperPath(c.text), c.path);
        EXPECT_EQ(ValidReplicaName(c.text), c.replica);
    }
}

// Runs the built program itself: status 0 with the schema printed, or status 2 with a message
// naming the setting at fault.
TEST(ClusterSchema, TheProgramPrintsItAndRefusesSettingsThatCannotWork) {
    const std::string archive = std::string(MDFEED_BIN_DIR) + "/mdarchive";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // The quorum case has no --print-schema, so it needs a URL; the refusal must come from the
    // settings, not from a failed connection.
    const std::vector<Case> cases = {
        {"the replicated schema", {"--print-schema", "--cluster", "feed"}, 0, "Distributed(feed, mdfeed, ticks_local)"},
        {"a cluster name with a quote", {"--print-schema", "--cluster", "a'b"}, 2, "not a usable cluster name"},
        {"a path that leaves its quotes",
         {"--print-schema", "--cluster", "c", "--zookeeper-path", "/x')--"},
         2,
         "zookeeper-path"},
        {"a replica name with a slash",
         {"--print-schema", "--cluster", "c", "--replica-name", "a/b"},
         2,
         "replica-name"},
        {"a path without a cluster", {"--print-schema", "--zookeeper-path", "/x"}, 2, "name it with cluster"},
        {"a quorum without a cluster",
         {"--insert-quorum", "2", "--url", "http://127.0.0.1:1"},
         2,
         "insert-quorum is for a replicated cluster"},
    };
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/mdfeed-cluster-schema-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {archive};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv, dir);
        EXPECT_EQ(p.Wait(), c.status) << p.Stderr();
        // Both streams are searched together, so a case doesn't fix which one carries the text.
        EXPECT_NE((p.Stdout() + p.Stderr()).find(c.says), std::string::npos) << p.Stdout() << p.Stderr();
    }
    // Reached even after a failed case, since the loop's checks are EXPECT and don't return.
    rmdir(dir);
}
