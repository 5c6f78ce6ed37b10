// The four feeds (two per exchange), their topic ids and snapshot ports, with the
// defaults of the handler's configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/market/MarketTypes.h"

namespace sim {

enum class Feed : uint8_t { SHFE_2PS = 0, SHFE_4PS = 1, INE_2PS = 2, INE_4PS = 3 };
inline constexpr int FEED_COUNT = 4;

const char* FeedName(Feed f);
Exchange FeedExchange(Feed f);
bool Is4ps(Feed f);
// "shfe2ps" and the like; false for anything else.
bool ParseFeed(const std::string& text, Feed* out);
// A comma-separated list of feed names, at least one, none twice.
bool ParseFeedList(const std::string& text, std::vector<Feed>* out, std::string* error);
std::string FeedListText(const std::vector<Feed>& feeds);

struct FeedSettings {
    std::array<int16_t, FEED_COUNT> topic{1000, 1101, 5000, 5101};  // by Feed
    uint16_t snapPort2ps = 33022;
    uint16_t snapPort4ps = 22000;

    int16_t Topic(Feed f) const { return topic[static_cast<size_t>(f)]; }
    uint16_t SnapPort(Feed f) const { return Is4ps(f) ? snapPort4ps : snapPort2ps; }
};

}  // namespace sim
