// libcurl, loaded when a playback from ClickHouse starts and not before: libmdfeed links
// nothing new, so a run on a card needs no libcurl on the host (only a ClickHouse playback
// does, and says so when it is missing).
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <string>

struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    char* (*easy_escape)(CURL*, const char*, int);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
};

// The library loaded once per process (dlopen of libcurl.so.4); null with `error` when it
// is not installed or lacks a function (before 7.66).
const CurlApi* LoadCurl(std::string& error);
// Tests and fuzz targets only: the functions LoadCurl returns from now on (null: libcurl again),
// so that an answer's bytes reach the decoder without a server.
void SetCurlApiForTest(const CurlApi* api);
