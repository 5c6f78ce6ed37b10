/*
 * Maps feeds to their names, exchange and 2ps or 4ps type, and converts comma-separated feed lists
 * both ways. ParseFeedList keeps the order given and writes its result only when the whole list is
 * good.
 */
#include "sim/serve/Feeds.h"

namespace sim {

namespace {
// Indexed by the value of Feed; ParseFeed casts the index back, so the order must match the enum.
constexpr const char* NAMES[FEED_COUNT] = {"shfe2ps", "shfe4ps", "ine2ps", "ine4ps"};
}

const char* FeedName(Feed f) { return NAMES[static_cast<size_t>(f)]; }

Exchange FeedExchange(Feed f) { return f == Feed::SHFE_2PS || f == Feed::SHFE_4PS ? Exchange::SHFE : Exchange::INE; }

bool Is4ps(Feed f) { return f == Feed::SHFE_4PS || f == Feed::INE_4PS; }

bool ParseFeed(const std::string& text, Feed* out) {
    for (int i = 0; i < FEED_COUNT; ++i) {
        if (text == NAMES[i]) {
            *out = static_cast<Feed>(i);
            return true;
        }
    }
    return false;
}

bool ParseFeedList(const std::string& text, std::vector<Feed>* out, std::string* error) {
    std::vector<Feed> feeds;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // An empty list or a trailing comma yields an empty name, which ParseFeed refuses. start
        // may equal the text's length, which substr allows.
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Feed f;
        if (!ParseFeed(name, &f)) {
            *error = "unknown feed '" + name + "' (feeds: shfe2ps, shfe4ps, ine2ps, ine4ps)";
            return false;
        }
        for (Feed g : feeds) {
            if (g == f) {
                *error = "feed '" + name + "' given twice";
                return false;
            }
        }
        feeds.push_back(f);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    *out = feeds;
    return true;
}

std::string FeedListText(const std::vector<Feed>& feeds) {
    std::string s;
    for (Feed f : feeds) {
        // The separator goes in front of each name but the first, so an empty list gives empty
        // text.
        if (!s.empty()) {
            s += ',';
        }
        s += FeedName(f);
    }
    return s;
}

}  // namespace sim
