// ClickHouse's HTTP interface through libcurl: a query, or an insert whose rows travel as
// the POST body (the statement goes in the URL, the only form 18.16 accepts for that).
// Credentials go as HTTP basic authentication, never into a URL or a log line. A request
// waits for the server at most the timeout, and less once its cancel flag is set: a
// stopping program never waits on a server.
#pragma once

#include <atomic>
#include <curl/curl.h>
#include <memory>
#include <string>

namespace mdarchive {

struct HttpResult {
    bool transport = false;  // no answer at all (refused, timeout, DNS)
    long status = 0;         // HTTP status when there was an answer
    std::string body;
    bool unsent = false;  // of the transport failures, one whose request never left (no connection)
    bool Ok() const { return !transport && status == 200; }
    // The server refused who we are (wrong user or password).
    bool AuthFailure() const;
    // One line for a log: the transport error or the server's exception text.
    std::string Describe() const;
    // ClickHouse's exception code ("Code: 33, ..." from 18.16, "Code: 33. DB::Exception"
    // from later releases); -1 when the answer carries none.
    int ErrorCode() const;
    // The server read the request and refused the rows themselves: they do not parse as the
    // table's columns, or the table has other columns or types than they were written for.
    // Sending the same bytes again cannot succeed. 18.16 answers these with 500 and later
    // releases with 400, so the exception code decides, not the status. Everything else
    // (no answer, overload, too many parts, credentials, a missing table) may pass.
    bool RefusedForGood() const;
    // The server refuses this user the statement: a readonly profile, a missing grant.
    // That does not pass by itself; an operator must act.
    bool NotPermitted() const;
    // An insert that may or may not have been written: no answer (a timeout, a connection
    // cut, a partial answer) or ClickHouse's own "unknown status" (a quorum not reached in
    // time, ZooKeeper lost while the part was committed). Only the same bytes may be sent
    // again: a replicated table then drops the copy it already holds.
    bool UnknownOutcome() const;
};

class ClickHouseHttp {
public:
    ClickHouseHttp(std::string url, std::string user, std::string password, long timeoutMs);
    ~ClickHouseHttp();
    ClickHouseHttp(const ClickHouseHttp&) = delete;
    ClickHouseHttp& operator=(const ClickHouseHttp&) = delete;

    // At most this long to connect (default: the timeout, at most 5 s).
    void SetConnectTimeout(long ms) { m_connectTimeoutMs = ms; }
    // ClickHouse settings sent with every insert, as URL parameters ("insert_quorum=2&...");
    // built by the program from checked numbers, never from outside text.
    void SetInsertSettings(std::string settings) { m_insertSettings = std::move(settings); }

    // A second connection to the same server as the same user, for another thread.
    std::unique_ptr<ClickHouseHttp> Clone() const;
    // While *cancel is true no request starts, and one in flight is abandoned within about
    // 50 ms (an answer without an HTTP status, as when the server is away). Null: none.
    // Returns the flag set before.
    const std::atomic<bool>* SetCancel(const std::atomic<bool>* cancel);

    HttpResult Query(const std::string& sql);
    // INSERT INTO <qualified> [<columns>] FORMAT RowBinary, with `rows` as the body;
    // `columns` ("(a, b)", from the schema's names) when the rows carry only those.
    HttpResult Insert(const std::string& qualifiedTable, const std::string& rows,
                      const std::string& columns = std::string());
    const std::string& Url() const { return m_url; }
    // The user named to the server ("default" when none is sent), for messages.
    std::string UserName() const { return m_user.empty() ? "default" : m_user; }

private:
    HttpResult Post(const std::string& urlQuery, const std::string& body);

    std::string m_url;
    std::string m_user;
    std::string m_password;
    long m_timeoutMs;
    long m_connectTimeoutMs;
    std::string m_insertSettings;
    CURL* m_curl = nullptr;
    CURLM* m_multi = nullptr;  // drives m_curl, so that a wait can be cut short
    std::atomic<const std::atomic<bool>*> m_cancel{nullptr};
};

}  // namespace mdarchive
