/*
 * Opens libcurl at run time and hands out a table of pointers to its functions, so that callers
 * need no linked symbols. The first LoadCurl call does the work, and its outcome, good or bad, is
 * kept for the calls after it. A table set for tests takes precedence and bypasses the library.
 */
#include "playback/CurlLoader.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// F comes from the table's member and the cast checks nothing, so the name and the member's
// signature must agree.
template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& missing) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (fn == nullptr) missing = name;
    return fn != nullptr;
}

const CurlApi* g_testApi = nullptr;

}  // namespace

// Only the pointer is kept, without a lock: the table must outlive its use, and be set before
// other threads call LoadCurl.
void SetCurlApiForTest(const CurlApi* api) { g_testApi = api; }

const CurlApi* LoadCurl(std::string& error) {
    if (g_testApi != nullptr) return g_testApi;
    static CurlApi api;
    static const CurlApi* loaded = nullptr;
    static std::string failure;
    static std::once_flag once;
    // Threads arriving together wait here for the one load. A failure also counts as done, so it
    // is not tried again in this process.
    std::call_once(once, [] {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            // Read once into a variable, because dlerror clears its message when called.
            const char* why = dlerror();
            failure = std::string("a playback from ClickHouse needs libcurl (Debian: apt install libcurl4): ") +
                      (why != nullptr ? why : "libcurl.so.4 not found");
            return;
        }
        std::string missing;
        // The chain stops at the first function not found, so `missing` names that one.
        const bool ok = Bind(lib, "curl_global_init", api.global_init, missing) &&
                        Bind(lib, "curl_easy_init", api.easy_init, missing) &&
                        Bind(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
                        Bind(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
                        Bind(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
                        Bind(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
                        Bind(lib, "curl_easy_escape", api.easy_escape, missing) &&
                        Bind(lib, "curl_free", api.free, missing) &&
                        Bind(lib, "curl_slist_append", api.slist_append, missing) &&
                        Bind(lib, "curl_slist_free_all", api.slist_free_all, missing) &&
                        Bind(lib, "curl_multi_init", api.multi_init, missing) &&
                        Bind(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
                        Bind(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
                        Bind(lib, "curl_multi_perform", api.multi_perform, missing) &&
                        Bind(lib, "curl_multi_poll", api.multi_poll, missing) &&
                        Bind(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
                        Bind(lib, "curl_multi_cleanup", api.multi_cleanup, missing);
        if (!ok) {
            failure = "the libcurl.so.4 found lacks " + missing + " (a playback needs libcurl 7.66 or later)";
            return;  // the library stays loaded: dlclose of libcurl is not safe with its global state
        }
        api.global_init(CURL_GLOBAL_DEFAULT);
        // Set last, so that a partly filled table is never handed out.
        loaded = &api;
    });
    if (loaded == nullptr) error = failure;
    return loaded;
}
