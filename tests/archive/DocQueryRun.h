// A query of docs/history.md run on a test's own ClickHouse server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "support/ClickHouseServer.h"

namespace archive_test {

// The page's query `name` with its values filled in; the rows as TSV fields (none, and a
// failure, when the page lacks it or the server refuses it).
inline std::vector<std::vector<std::string>> RunDocQuery(ClickHouseServer& server, const std::string& name,
                                                         const std::map<std::string, std::string>& values) {
    const std::string sql = DocQuery(name, values);
    EXPECT_FALSE(sql.empty()) << "no query '" << name << "' in docs/history.md";
    bool ok = false;
    const std::string body = server.Query(sql, &ok);
    EXPECT_TRUE(ok) << body << "\n" << sql;
    return ok ? ParseTsv(body) : std::vector<std::vector<std::string>>{};
}

}  // namespace archive_test
