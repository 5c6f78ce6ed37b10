/*
 * Turns mdsub's source arguments into the subscriber's option types and formats its counters as
 * status lines. ParseSource splits one --source text; SetSources then takes those results together
 * with the plain endpoint lists and decides between a single source and a merge. SourceLine and
 * MergeLine only format what they are given. Nothing is kept between calls, and the two parsing
 * functions return false with the reason in `error`.
 */
#include "SourceArgs.h"

namespace mdsub {

bool ParseSource(const std::string& text, mdfeed::SubscriberSource* out, std::string* error) {
    std::string rest = text;
    const size_t eq = rest.find('=');
    const size_t scheme = rest.find("://");
    *out = mdfeed::SubscriberSource{};
    // A name is what comes before '=' ahead of the first endpoint's scheme.
    if (eq != std::string::npos && (scheme == std::string::npos || eq < scheme)) {
        out->name = rest.substr(0, eq);
        rest = rest.substr(eq + 1);
        if (out->name.empty()) {
            *error = "--source " + text + ": an empty name before '='";
            return false;
        }
    }
    const size_t comma = rest.find(',');
    // Exactly one comma with text on both sides passes: "a", ",b", "a," and "a,b,c" are all
    // refused.
    if (comma == std::string::npos || comma == 0 || comma + 1 == rest.size() ||
        rest.find(',', comma + 1) != std::string::npos) {
        *error = "--source wants [NAME=]UPDATES,SNAPSHOTS, not '" + text + "'";
        return false;
    }
    out->updates = rest.substr(0, comma);
    out->snapshots = rest.substr(comma + 1);
    return true;
}

bool SetSources(const std::vector<std::string>& updates, const std::vector<std::string>& snapshots,
                const std::vector<mdfeed::SubscriberSource>& extra, mdfeed::SubscriberOptions* options,
                mdfeed::SubscriberSources* several, std::string* error) {
    // An endpoint that was not given leaves the value already in `options`; `several` is not
    // touched on this path.
    if (extra.empty() && updates.size() <= 1 && snapshots.size() <= 1) {
        if (!updates.empty()) options->updates = updates[0];
        if (!snapshots.empty()) options->snapshots = snapshots[0];
        return true;
    }
    // With --source alone this compares 0 with 0 and passes. One --updates without --snapshots is
    // fine by itself but refused here next to a --source.
    if (updates.size() != snapshots.size()) {
        *error = "with several sources every --updates needs its --snapshots (" + std::to_string(updates.size()) +
                 " --updates, " + std::to_string(snapshots.size()) + " --snapshots)";
        return false;
    }
    several->sources.clear();
    for (size_t i = 0; i < updates.size(); ++i) {
        mdfeed::SubscriberSource s;
        s.updates = updates[i];
        s.snapshots = snapshots[i];
        several->sources.push_back(s);
    }
    several->sources.insert(several->sources.end(), extra.begin(), extra.end());
    return true;
}

std::string SourceLine(const mdfeed::SourceStatus& s) {
    const mdfeed::SubscriberCounters& c = s.counters;
    return "source " + s.name + " (" + s.updates + "): " + mdfeed::SourceHealthName(s.health) + "; " +
           std::to_string(c.messages) + " messages, " + std::to_string(c.gaps) + " gaps, " + std::to_string(c.resyncs) +
           " resyncs, " + std::to_string(c.snapshots) + " snapshots, " + std::to_string(s.wins) + " wins, " +
           std::to_string(s.duplicates) + " duplicates, " + std::to_string(s.divergences) + " divergences, " +
           std::to_string(s.stale) + " stale";
}

std::string MergeLine(const mdfeed::MergeCounters& m) {
    return "merged: " + std::to_string(m.accepted) + " accepted, " + std::to_string(m.duplicates) + " duplicates, " +
           std::to_string(m.stale) + " stale, " + std::to_string(m.divergences) + " divergences, " +
           std::to_string(m.restarts) + " restarts, " + std::to_string(m.held) + " held";
}

}  // namespace mdsub
