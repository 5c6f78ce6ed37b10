/*
 * Sends SQL and row data to a ClickHouse server over HTTP and sorts the answers into kinds of
 * failure a caller can act on. Query and Insert both go through Post, which runs one blocking
 * request on the object's single pair of curl handles, so an object serves one thread at a time
 * and Clone gives another thread its own. Post fills an HttpResult either with a status and the
 * server's text or, with transport set, with a local error text. The classifying methods look at
 * transport first, since only a server's answer can carry an exception code.
 */
#include "ClickHouseHttp.h"

namespace mdarchive {

namespace {

// libcurl calls this for each piece of the answer. It must return the full size it was given even
// when the piece is cut, since a smaller number makes libcurl fail the transfer. With 10 bytes of
// room left and a piece of 100, 10 are appended and 100 returned.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    std::string* body = static_cast<std::string*>(user);
    // Bounded: an error text is short; a runaway answer is cut, not buffered without end.
    constexpr size_t kMaxBody = 16 << 20;
    const size_t n = size * count;
    if (body->size() < kMaxBody) body->append(data, std::min(n, kMaxBody - body->size()));
    return n;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

bool HttpResult::AuthFailure() const {
    if (transport) return false;
    if (status == 401 || status == 403) return true;
    // 18.16 answers 500 with these codes for a wrong password or an unknown user.
    return body.find("Code: 193,") != std::string::npos || body.find("Code: 192,") != std::string::npos ||
           body.find("Code: 516,") != std::string::npos;
}

std::string HttpResult::Describe() const {
    if (transport) return body;
    // Cut before the line breaks are handled, so a long exception costs a log line at most 400
    // bytes of text. Trailing breaks go and inner ones become spaces: "a\nb\n" gives "a b".
    std::string text = body.substr(0, 400);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return "HTTP " + std::to_string(status) + ": " + text;
}

// For "Code: 33, ..." the text is found at 0, the digits start at 6 and the result is 33.
int HttpResult::ErrorCode() const {
    if (transport) return -1;
    const size_t at = body.find("Code: ");
    // The code opens the exception text; a code further in is part of a message.
    if (at == std::string::npos || at > 16) return -1;
    int code = 0;
    size_t i = at + 6, digits = 0;
    // Six digits at most keep the value within 999999, so a long run of digits cannot overflow the
    // int.
    for (; i < body.size() && digits < 6 && body[i] >= '0' && body[i] <= '9'; ++i, ++digits)
        code = code * 10 + (body[i] - '0');
    return digits == 0 ? -1 : code;
}

// An answer without a code gives -1 and lands in the default, so whatever is not listed counts as
// worth another try. Adding a code here makes callers treat the rows as refused for good.
bool HttpResult::RefusedForGood() const {
    if (transport || status == 200) return false;
    switch (ErrorCode()) {
        case 6:    // CANNOT_PARSE_TEXT
        case 8:    // THERE_IS_NO_COLUMN
        case 10:   // NOT_FOUND_COLUMN_IN_BLOCK
        case 16:   // NO_SUCH_COLUMN_IN_TABLE
        case 20:   // NUMBER_OF_COLUMNS_DOESNT_MATCH
        case 26:   // CANNOT_PARSE_QUOTED_STRING
        case 27:   // CANNOT_PARSE_INPUT_ASSERTION_FAILED
        case 32:   // ATTEMPT_TO_READ_AFTER_EOF
        case 33:   // CANNOT_READ_ALL_DATA
        case 38:   // CANNOT_PARSE_DATE
        case 41:   // CANNOT_PARSE_DATETIME
        case 53:   // TYPE_MISMATCH
        case 62:   // SYNTAX_ERROR
        case 69:   // ARGUMENT_OUT_OF_BOUND
        case 70:   // CANNOT_CONVERT_TYPE
        case 72:   // CANNOT_PARSE_NUMBER
        case 117:  // INCORRECT_DATA
        case 131:  // TOO_LARGE_STRING_SIZE
            return true;
        default: return false;
    }
}

bool HttpResult::NotPermitted() const {
    if (transport || status == 200) return false;
    switch (ErrorCode()) {
        case 164:  // READONLY: a profile with readonly = 1 or 2
        case 291:  // DATABASE_ACCESS_DENIED
        case 392:  // QUERY_IS_PROHIBITED: a profile with allow_ddl = 0
        case 497:  // ACCESS_DENIED (releases with grants)
            return true;
        default: return false;
    }
}

// A timeout has transport set and unsent clear, so it is unknown; a refused connection has both
// set, so it is not.
bool HttpResult::UnknownOutcome() const {
    if (transport) return !unsent;
    return status != 200 && ErrorCode() == 319;  // UNKNOWN_STATUS_OF_INSERT
}

ClickHouseHttp::ClickHouseHttp(std::string url, std::string user, std::string password, long timeoutMs)
    : m_url(std::move(url)),
      m_user(std::move(user)),
      m_password(std::move(password)),
      m_timeoutMs(timeoutMs),
      m_connectTimeoutMs(std::min(timeoutMs, 5000L)) {
    // A function-local static is initialised once even when several threads construct at the same
    // time, and it comes before the first handle is made, as curl_global_init must.
    static CurlGlobal global;
    m_curl = curl_easy_init();
    m_multi = curl_multi_init();
    while (!m_url.empty() && m_url.back() == '/') m_url.pop_back();
}

ClickHouseHttp::~ClickHouseHttp() {
    // Post detaches the easy handle before it returns, so the two handles are no longer tied here.
    if (m_multi != nullptr) curl_multi_cleanup(m_multi);
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
}

// The copy has its own handles and starts without a cancel flag; a thread that needs one calls
// SetCancel on it.
std::unique_ptr<ClickHouseHttp> ClickHouseHttp::Clone() const {
    auto copy = std::make_unique<ClickHouseHttp>(m_url, m_user, m_password, m_timeoutMs);
    copy->m_connectTimeoutMs = m_connectTimeoutMs;
    copy->m_insertSettings = m_insertSettings;
    return copy;
}

const std::atomic<bool>* ClickHouseHttp::SetCancel(const std::atomic<bool>* cancel) {
    return m_cancel.exchange(cancel);
}

HttpResult ClickHouseHttp::Post(const std::string& urlQuery, const std::string& body) {
    HttpResult result;
    if (m_curl == nullptr || m_multi == nullptr) {
        result.transport = result.unsent = true;
        result.body = "libcurl could not start";
        return result;
    }
    // Read once per request: a flag set by SetCancel during a request counts from the next one,
    // and the old flag must stay alive until this request returns.
    const std::atomic<bool>* cancel = m_cancel.load();
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(std::memory_order_relaxed); };
    if (cancelled()) {
        result.transport = result.unsent = true;
        result.body = "no request to ClickHouse at " + m_url + ": stopping";
        return result;
    }
    const std::string url = m_url + "/" + urlQuery;
    // Drops the options of the previous request, which include pointers to strings and a result
    // that are gone by now. Open connections survive a reset.
    curl_easy_reset(m_curl);
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes; the caller's body outlives the transfer because Post
    // blocks until it ends.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, m_timeoutMs);
    curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(m_timeoutMs, m_connectTimeoutMs));
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!m_user.empty()) {
        curl_easy_setopt(m_curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, m_user.c_str());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    // An empty value removes the header. Otherwise libcurl may announce a larger body with
    // "Expect: 100-continue" and wait for the server's go-ahead before sending it.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    // The multi interface instead of curl_easy_perform: its waits are ours to bound, so a
    // stop is seen within one poll, whatever the server does.
    CURLcode rc = CURLE_OK;
    bool abandoned = false;
    if (curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
    } else {
        for (int running = 1;;) {
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            // Looked at before the cancel flag, so an answer that is already complete is returned
            // even when a stop came meanwhile. Zero running means ended, not succeeded: the
            // outcome is in the message read below.
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_curl) rc = msg->data.result;
                }
                break;
            }
            if (cancelled()) {
                abandoned = true;
                break;
            }
            curl_multi_poll(m_multi, nullptr, 0, 50, nullptr);
        }
        curl_multi_remove_handle(m_multi, m_curl);
    }
    curl_slist_free_all(headers);
    // unsent stays false, as the server may already have the rows; for an insert UnknownOutcome is
    // then true.
    if (abandoned) {
        result.transport = true;
        result.body = "request to ClickHouse at " + m_url + " abandoned: stopping";
        return result;
    }
    if (rc != CURLE_OK) {
        result.transport = true;
        // Only these two codes prove that no request left. Any other failure, a timeout included,
        // leaves open whether the server acted on it.
        result.unsent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
        result.body = std::string("cannot reach ClickHouse at ") + m_url + ": " + curl_easy_strerror(rc);
        return result;
    }
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// The SQL is the body and the URL carries no parameters, so the insert settings do not apply here.
HttpResult ClickHouseHttp::Query(const std::string& sql) { return Post("", sql); }

HttpResult ClickHouseHttp::Insert(const std::string& qualifiedTable, const std::string& rows,
                                  const std::string& columns) {
    const std::string statement =
        "INSERT INTO " + qualifiedTable + (columns.empty() ? "" : " " + columns) + " FORMAT RowBinary";
    // The statement holds spaces and perhaps parentheses, which a URL parameter cannot carry as
    // they are: "INSERT INTO" becomes "INSERT%20INTO".
    char* escaped = curl_easy_escape(m_curl, statement.c_str(), static_cast<int>(statement.size()));
    std::string query = std::string("?query=") + (escaped ? escaped : "");
    // Appended unescaped, so the settings must already be valid URL parameters joined by "&".
    if (!m_insertSettings.empty()) query += "&" + m_insertSettings;
    curl_free(escaped);
    return Post(query, rows);
}

}  // namespace mdarchive
