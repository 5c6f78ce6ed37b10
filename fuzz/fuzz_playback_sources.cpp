// libFuzzer target for the playback's readers of history: any bytes as a recorder CSV file,
// and the same bytes as the FORMAT Native answer of every query for the window's rows. The
// answers come through a libcurl of this file's own (SetCurlApiForTest): no server, and the
// decoder reads them exactly as it reads a server's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/CommonLog.h"
#include "playback/CurlLoader.h"
#include "playback/PlaybackSource.h"

namespace {

using WriteFn = size_t (*)(char*, size_t, size_t, void*);

// One transfer at a time, as the source makes them.
struct FakeTransfer {
    std::string sql;
    // Only borrowed from the caller. It is read once, when the size option arrives, and the text
    // is copied into sql then.
    const char* postFields = nullptr;
    WriteFn write = nullptr;
    void* writeData = nullptr;
    // Set once the answer has been delivered. Until then the response code reads 0, afterwards
    // 200.
    bool sent = false;
    bool doneRead = false;
    // Lives in the global transfer because MultiInfoRead hands out a pointer to it that must
    // outlast the call.
    CURLMsg msg{};
};
FakeTransfer g_easy;
int g_multi;
int g_list;
std::string g_native;  // the fuzz input, as every Native answer

// Picks the answer by searching the query text: column listings first, then the countIf query, and
// the fuzz bytes for whatever is left. A query matching neither marker is therefore answered with
// raw input.
std::string AnswerOf(const std::string& sql) {
    if (sql.find("system.columns") != std::string::npos) {
        if (sql.find("table = 'ticks'") == std::string::npos) return "";  // no events table: no holes
        std::string names;
        for (const char* name :
             {"run_id",      "seq",           "source",           "exchange",     "inst_id",     "exchange_ns",
              "recv_ns",     "update_time",   "update_milli_sec", "change_no",    "last_px",     "volume",
              "turnover",    "open_interest", "bid1_volume",      "bid1_price",   "bid2_volume", "bid2_price",
              "bid3_volume", "bid3_price",    "bid4_volume",      "bid4_price",   "bid5_volume", "bid5_price",
              "ask1_volume", "ask1_price",    "ask2_volume",      "ask2_price",   "ask3_volume", "ask3_price",
              "ask4_volume", "ask4_price",    "ask5_volume",      "ask5_price",   "bid_volume",  "bid_amount",
              "ask_volume",  "ask_amount",    "highest_price",    "lowest_price", "slot",        "card_recv_ns"})
            names += std::string(name) + "\n";
        return names;
    }
    // One tab-separated row holding 1 and 0, fixed so that this query does not depend on the
    // input.
    if (sql.find("countIf") != std::string::npos) return "1\t0\n";
    return g_native;
}

// libcurl's own signatures: its option and info enums are int-sized, so promotion keeps them.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
CURL* EasyInit() {
    // All easy handles are this one global, so a new handle wipes the query, the callback and both
    // flags of the transfer before it.
    g_easy = FakeTransfer{};
    return reinterpret_cast<CURL*>(&g_easy);
}
CURLcode EasySetopt(CURL*, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    if (option == CURLOPT_POSTFIELDS) g_easy.postFields = va_arg(args, const char*);
    if (option == CURLOPT_POSTFIELDSIZE_LARGE) {
        // The body is not taken as NUL-terminated, so it is copied only once its length is known.
        // This relies on CURLOPT_POSTFIELDS being set before the size; in the other order sql
        // would stay empty. The argument has to be fetched as curl_off_t, the type libcurl defines
        // for this option.
        const curl_off_t size = va_arg(args, curl_off_t);
        if (g_easy.postFields != nullptr) g_easy.sql.assign(g_easy.postFields, static_cast<size_t>(size));
    }
    if (option == CURLOPT_WRITEFUNCTION) g_easy.write = va_arg(args, WriteFn);
    if (option == CURLOPT_WRITEDATA) g_easy.writeData = va_arg(args, void*);
    va_end(args);
    return CURLE_OK;
}
CURLcode EasyGetinfo(CURL*, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    if (info == CURLINFO_RESPONSE_CODE) *va_arg(args, long*) = g_easy.sent ? 200 : 0;
    va_end(args);
    return CURLE_OK;
}
#pragma clang diagnostic pop
CURLMcode MultiPerform(CURLM*, int* running) {
    // The whole answer goes out within the first call. Later calls on the same transfer write
    // nothing and just report no running transfers.
    if (!g_easy.sent) {
        g_easy.sent = true;
        std::string body = AnswerOf(g_easy.sql);
        // In pieces, as a socket hands them over.
        for (size_t at = 0; at < body.size(); at += 4096) {
            // A body of 10000 bytes arrives as 4096, 4096 and 1808, so a value may be cut at any
            // piece boundary and the decoder has to carry it over.
            const size_t n = std::min<size_t>(4096, body.size() - at);
            g_easy.write(&body[at], 1, n, g_easy.writeData);
        }
    }
    *running = 0;
    return CURLM_OK;
}
CURLMsg* MultiInfoRead(CURLM*, int* left) {
    *left = 0;
    // The completion is reported once per transfer; the next call returns null, which ends a loop
    // that drains messages.
    if (g_easy.doneRead) return nullptr;
    g_easy.doneRead = true;
    g_easy.msg.msg = CURLMSG_DONE;
    g_easy.msg.easy_handle = reinterpret_cast<CURL*>(&g_easy);
    g_easy.msg.data.result = CURLE_OK;
    return &g_easy.msg;
}

// Filled by position, so the entries must follow the member order of CurlApi. The multi and list
// handles are just addresses of dummy integers, which no function here dereferences.
const CurlApi kFakeCurl = {
    [](long) { return CURLE_OK; },
    &EasyInit,
    &EasySetopt,
    &EasyGetinfo,
    [](CURL*) {},
    [](CURLcode) { return "fake transfer failed"; },
    [](CURL*, const char*, int) -> char* { return nullptr; },
    [](void*) {},
    [](curl_slist*, const char*) { return reinterpret_cast<curl_slist*>(&g_list); },
    [](curl_slist*) {},
    []() { return reinterpret_cast<CURLM*>(&g_multi); },
    [](CURLM*, CURL*) { return CURLM_OK; },
    [](CURLM*, CURL*) { return CURLM_OK; },
    &MultiPerform,
    [](CURLM*, curl_waitfd*, unsigned int, int, int*) { return CURLM_OK; },
    &MultiInfoRead,
    [](CURLM*) { return CURLM_OK; },
};

// 2024-01-02 09:30:00 on the exchange's clock (UTC+8): rows before it are the start state.
constexpr uint64_t kFromNs = (19724ull * 86400 + 9 * 3600 + 30 * 60 - 8 * 3600) * 1000000000ull;

// Takes a source through its whole life: open, instruments, start states, then rows until Read
// returns something other than a row or a hole. A refusal at any step is an accepted outcome for
// hostile bytes and simply ends the run.
void PlayAll(PlaybackSource& source) {
    std::string error;
    if (!source.Open(error)) return;
    std::vector<std::string> ids;
    std::vector<PlaybackRow> rows;
    if (!source.Instruments(ids, error) || !source.StartStates(rows, error)) return;
    PlaybackRow row;
    std::string text;
    for (;;) {
        const PlaybackSource::Next next = source.Read(row, text);
        if (next != PlaybackSource::Next::Row && next != PlaybackSource::Next::Hole) break;
    }
    (void)source.Describe();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps fuzzers running side by side from overwriting each other's file.
    static const std::string path =
        "/tmp/mdfeed-fuzz-playback-" + std::to_string(getpid()) + "/exanic_md_20240102_0.csv";
    static const int made = [] {
        const std::string dir = path.substr(0, path.rfind('/'));
        // Registered after path is constructed, so it runs before path is destroyed. The file goes
        // first because rmdir removes only an empty directory.
        atexit([] {
            unlink(path.c_str());
            rmdir(path.substr(0, path.rfind('/')).c_str());
        });  // not left in /tmp
        SetCurlApiForTest(&kFakeCurl);
        CCommonLog::GetInstance().SetLogLevel(static_cast<ELOGLEVEL>(LOG_MASK_ALL));  // keep formatting every line
        return mkdir(dir.c_str(), 0700);
    }();
    (void)made;
    // Opening with "wb" truncates, so a short input keeps no tail of a longer one before it. If
    // the directory could not be made, the open fails and the input is skipped.
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    // Assigned with an explicit size, since the input may contain NUL bytes.
    g_native.assign(reinterpret_cast<const char*>(data), size);

    PlaybackSettings csv;
    csv.source = PlaybackSettings::Source::Csv;
    csv.csvFiles = {path};
    csv.fromNs = kFromNs;
    PlayAll(*MakeCsvSource(csv));

    PlaybackSettings clickhouse;
    clickhouse.source = PlaybackSettings::Source::ClickHouse;
    // Neither address is contacted: the fake ignores the URL option and answers by query text
    // alone.
    clickhouse.urls = {"http://fuzz-a", "http://fuzz-b"};
    clickhouse.fromNs = kFromNs;
    // Static, so the pointer given to the source stays valid after this call, and the value stays
    // 1 throughout.
    static const int keepRunning = 1;
    PlayAll(*MakeClickHouseSource(clickhouse, &keepRunning));
    return 0;
}
