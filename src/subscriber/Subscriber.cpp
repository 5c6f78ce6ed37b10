// The subscriber's face: one source followed as it is (SourceLink), or several, each a
// SourceLink of its own, polled together on the caller's thread and merged per instrument
// (MergeArbiter) into one replica.
#include "mdfeed/subscriber.hpp"

#include <sched.h>
#include <zmq.h>

#include <algorithm>
#include <cstdio>

#include "MergeArbiter.h"
#include "SourceLink.h"

namespace mdfeed {

// Turns the messages of one or more sources into callbacks and a readable replica, all on the
// thread that calls Poll. The constructor builds a link and a sink per source, Start opens them on
// one ZeroMQ context, and Poll then receives, checks health and releases held copies. Records and
// state changes come back from a link through its sink into Impl. With one source the link's own
// replica answers the readers; with several the arbiter judges each record, and accepted ones go
// into the merged table before the callbacks run. Poll does nothing until Start has succeeded.
const char* SubscriberStateName(SubscriberState state) {
    return state == SubscriberState::Live ? "live" : "synchronising";
}

std::string DefaultSnapshotEndpoint(const std::string& updates) {
    if (updates.rfind("tcp://", 0) != 0) return "";
    const size_t colon = updates.rfind(':');
    if (colon == std::string::npos || colon < 6) return "";
    char* end = nullptr;
    const long port = strtol(updates.c_str() + colon + 1, &end, 10);
    // Port 65535 is refused because the port after it would not exist.
    if (end == updates.c_str() + colon + 1 || *end != '\0' || port <= 0 || port >= 65535) return "";
    return updates.substr(0, colon + 1) + std::to_string(port + 1);
}

// The text after the switch covers a value outside the enumeration.
const char* SourceHealthName(SourceHealth health) {
    switch (health) {
        case SourceHealth::Live: return "live";
        case SourceHealth::Recovering: return "recovering";
        case SourceHealth::Silent: return "silent";
        case SourceHealth::Gone: return "gone";
    }
    return "?";
}

namespace {

// The sources as configured: the list, or the one of the single-source options.
std::vector<SubscriberSource> SourcesOf(const SubscriberOptions& o, const SubscriberSources& several) {
    // A list that is not empty wins outright: the endpoints in the single-source options are then
    // not read. The result holds at least one source, which Lead and the single-source paths rely
    // on.
    std::vector<SubscriberSource> out = several.sources;
    if (out.empty()) {
        SubscriberSource one;
        one.updates = o.updates;
        one.snapshots = o.snapshots;
        out.push_back(one);
    }
    // Unnamed sources take the first of "A", "B", ... (then "S27", ...) no source is named.
    auto taken = [&](const std::string& name) {
        return std::any_of(out.begin(), out.end(), [&](const SubscriberSource& s) { return s.name == name; });
    };
    // The counter runs on across sources, and names already given count as taken too. For sources
    // named "", "A" and "", the first finds "A" taken and gets "B", and the third gets "C".
    size_t next = 0;
    for (SubscriberSource& s : out) {
        while (s.name.empty()) {
            const std::string name =
                next < 26 ? std::string(1, static_cast<char>('A' + next)) : "S" + std::to_string(next + 1);
            ++next;
            if (!taken(name)) s.name = name;
        }
    }
    for (SubscriberSource& s : out) {
        // The shared key files are taken as a set, and only by a source that names none of the
        // three. A source that names even one keeps its own settings, so keys of two
        // configurations are not mixed.
        if (s.curveServerPublicKeyFile.empty() && s.curveClientPublicKeyFile.empty() &&
            s.curveClientSecretKeyFile.empty()) {
            s.curveServerPublicKeyFile = o.curveServerPublicKeyFile;
            s.curveClientPublicKeyFile = o.curveClientPublicKeyFile;
            s.curveClientSecretKeyFile = o.curveClientSecretKeyFile;
        }
    }
    return out;
}

}  // namespace

struct Subscriber::Impl {
    // Carries the index of its link, so that Impl can tell which source a call comes from.
    struct LinkSink : SourceLink::Sink {
        Impl* impl = nullptr;
        size_t index = 0;
        void Record(uint32_t slot, const instrument& rec, const mdfanout_header& h, bool fromSnapshot,
                    uint64_t recvNs) override {
            impl->OnRecord(index, slot, rec, h, fromSnapshot, recvNs);
        }
        void Resumed(bool fromTape, uint64_t changes, const std::string& why) override {
            impl->LinkLog(index, why);
            if (impl->onResume) impl->onResume(index, fromTape, changes, why);
        }
        void State(SubscriberState s, const std::string& why) override { impl->OnLinkState(index, s, why); }
        void Log(const std::string& line) override { impl->LinkLog(index, line); }
    };

    SubscriberOptions options;
    SubscriberSources several;
    UpdateCallback onUpdate;
    SourcedUpdateCallback onSourcedUpdate;
    StateCallback onState;
    LogCallback onLog;
    HealthCallback onHealth;
    ResumeCallback onResume;

    void* context = nullptr;
    bool started = false;
    std::vector<std::unique_ptr<LinkSink>> sinks;
    std::vector<std::unique_ptr<SourceLink>> links;
    // The health last reported per source; CheckHealth compares against it to report changes only.
    std::vector<SourceHealth> health;
    // Two entries per source: those of source i are at 2i and 2i + 1.
    std::vector<zmq_pollitem_t> items;

    // Several sources only: the merge and the merged replica.
    std::unique_ptr<MergeArbiter> arbiter;
    // These three are indexed by slot and stay empty with a single source, so readers must ask
    // Merging() before touching them.
    std::vector<instrument> table;
    std::vector<uint8_t> present;
    std::vector<uint64_t> stamps;
    // Kept up to date only when merging; a single source's state is read from its link.
    SubscriberState state = SubscriberState::Synchronising;
    size_t firstTurn = 0;
    uint64_t mergeLogged = 0;

    // Goes by the number of links, which is fixed once Build has made them. A list with just one
    // source therefore takes the single-source path.
    bool Merging() const { return links.size() > 1; }

    ~Impl() {
        // zmq_ctx_term blocks until every socket of the context is closed, so the links have to go
        // first.
        links.clear();
        if (context != nullptr) zmq_ctx_term(context);
    }

    void Build() {
        const std::vector<SubscriberSource> sources = SourcesOf(options, several);
        // Without a limit of its own, a source counts as gone after five times the silence limit:
        // 200 ms of silence gives 1 s.
        const auto goneAfter = several.goneAfter.count() > 0 ? several.goneAfter : 5 * options.silence;
        std::vector<std::string> names;
        for (size_t i = 0; i < sources.size(); ++i) {
            // Each sink is allocated on its own, so the reference given to its link stays valid
            // while the vector grows.
            sinks.push_back(std::make_unique<LinkSink>());
            sinks.back()->impl = this;
            sinks.back()->index = i;
            links.push_back(std::make_unique<SourceLink>(options, goneAfter, sources[i], *sinks.back()));
            names.push_back(sources[i].name);
        }
        // Since only changes are reported, starting at Gone means that a source not heard from yet
        // causes no health call.
        health.assign(links.size(), SourceHealth::Gone);
        items.resize(2 * links.size());
        if (!Merging()) return;
        // The names are in link order, so the index the arbiter passes to these callbacks is the
        // index into links. The second test is the stricter one: it takes a source only while it
        // is Live, where the first also accepts Recovering and Silent.
        arbiter = std::make_unique<MergeArbiter>(
            // Can still give new changes: not gone, and its publisher not silent. A source that
            // is only recovering (a snapshot on its way) still can: the others' copies of an
            // older numbering are not followed meanwhile, so an instrument does not flap.
            names,
            [this](size_t i) { return links[i]->Health() != SourceHealth::Gone && !links[i]->PublisherSilent(); },
            [this](size_t i) { return links[i]->Health() == SourceHealth::Live && !links[i]->PublisherSilent(); },
            [] {
                // Nanoseconds, like the hold limit Poll passes to ReleaseHeld, and from the steady
                // clock, so setting the system time does not stretch or cut a wait.
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            },
            [this](const std::string& line) {
                // Divergences of hosts configured apart come in floods: the first hundred
                // lines, then every thousandth.
                ++mergeLogged;
                if (mergeLogged <= 100 || mergeLogged % 1000 == 0) Log(line);
            });
        table.assign(MDFANOUT_MAX_RECORDS, instrument{});
        present.assign(MDFANOUT_MAX_RECORDS, 0);
        stamps.assign(MDFANOUT_MAX_RECORDS, 0);
    }

    void Log(const std::string& line) {
        if (onLog)
            onLog(line);
        else
            fprintf(stderr, "mdfeed subscriber: %s\n", line.c_str());
    }
    // With several sources a source's lines name it.
    void LinkLog(size_t i, const std::string& line) {
        Log(Merging() ? "source " + links[i]->Config().name + ": " + line : line);
    }

    // With both callbacks set, both run for the same record, the one without the source index
    // first.
    void Deliver(size_t i, uint32_t slot, const instrument& rec, const mdfanout_header& h) {
        if (onUpdate) onUpdate(slot, rec, h);
        if (onSourcedUpdate) onSourcedUpdate(slot, rec, h, i);
    }

    void OnRecord(size_t i, uint32_t slot, const instrument& rec, const mdfanout_header& h, bool fromSnapshot,
                  uint64_t recvNs) {
        if (!Merging()) {
            // A lone source's snapshot records reach the caller only through Copy and Slots, not
            // as updates. When merging, an accepted record is delivered whether it came from a
            // snapshot or not.
            if (!fromSnapshot) Deliver(i, slot, rec, h);
            return;
        }
        const MergeArbiter::Verdict v = arbiter->Offer(i, slot, rec);
        // Any other verdict leaves the replica as it is and calls nobody.
        if (v != MergeArbiter::Verdict::Accepted && v != MergeArbiter::Verdict::Restart) return;
        table[slot] = rec;
        // A record with an empty inst_id empties the slot for Copy and Slots, yet is still
        // delivered below.
        present[slot] = rec.inst_id[0] != 0;
        stamps[slot] = recvNs;
        // The replica is written first, so a callback that calls Copy on this slot sees the record
        // it was just given.
        Deliver(i, slot, table[slot], h);
    }

    void OnLinkState(size_t i, SubscriberState s, const std::string& why) {
        if (!Merging()) {
            if (onState) onState(s, why);
            return;
        }
        // The merged state is worked out from all the links and not from s: one live source is
        // enough. If one of two live sources drops out, the caller hears nothing; when the second
        // does too, the state turns to Synchronising, with that source named in the reason.
        const bool anyLive = std::any_of(links.begin(), links.end(),
                                         [](const auto& l) { return l->GetState() == SubscriberState::Live; });
        const SubscriberState merged = anyLive ? SubscriberState::Live : SubscriberState::Synchronising;
        // Comes before the state callback, so health changes are reported ahead of the state
        // change they belong to.
        CheckHealth();
        if (merged == state) return;
        state = merged;
        if (onState) onState(merged, "source " + links[i]->Config().name + ": " + why);
    }

    void CheckHealth() {
        for (size_t i = 0; i < links.size(); ++i) {
            const SourceHealth h = links[i]->Health();
            if (h == health[i]) continue;
            // Stored before calling out, so a check made from within a callback does not report
            // the same change again.
            health[i] = h;
            std::string why;
            switch (h) {
                case SourceHealth::Live: why = "in sequence"; break;
                case SourceHealth::Recovering: why = "synchronising"; break;
                case SourceHealth::Silent:
                    why = "no message for " + std::to_string(options.silence.count()) + " ms";
                    break;
                case SourceHealth::Gone: why = "no message for a long time"; break;
            }
            if (Merging()) LinkLog(i, std::string(SourceHealthName(h)) + " (" + why + ")");
            if (onHealth) onHealth(i, h, why);
        }
    }

    // The source whose run, epoch and seq stand for the subscriber's.
    const SourceLink& Lead() const {
        // The first live source in configured order, or the first source when none is live. The
        // choice can change from one call to the next, so the figures read through it need not
        // rise steadily.
        for (const auto& l : links)
            if (l->GetState() == SubscriberState::Live) return *l;
        return *links.front();
    }
};

Subscriber::Subscriber(SubscriberOptions options) : Subscriber(std::move(options), SubscriberSources{}) {}
Subscriber::Subscriber(SubscriberOptions options, SubscriberSources sources) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = std::move(options);
    m_impl->several = std::move(sources);
    // Build reads the members, so both must be moved in before it runs. The links exist from here
    // on, which lets ResumeFromTape reach them before Start.
    m_impl->Build();
}
Subscriber::~Subscriber() = default;

void Subscriber::OnUpdate(UpdateCallback callback) { m_impl->onUpdate = std::move(callback); }
void Subscriber::OnState(StateCallback callback) { m_impl->onState = std::move(callback); }
void Subscriber::OnLog(LogCallback callback) { m_impl->onLog = std::move(callback); }
void Subscriber::OnSourcedUpdate(SourcedUpdateCallback callback) { m_impl->onSourcedUpdate = std::move(callback); }
void Subscriber::OnHealth(HealthCallback callback) { m_impl->onHealth = std::move(callback); }
void Subscriber::OnResume(ResumeCallback callback) { m_impl->onResume = std::move(callback); }
void Subscriber::ResumeFromTape(bool on) {
    for (auto& link : m_impl->links) link->ResumeFromTape(on);
}

// On failure the reason is written to error, which must point to a string. The subscriber then
// stays unstarted, and the destructor ends the context.
bool Subscriber::Start(std::string* error) {
    Impl& d = *m_impl;
    d.context = zmq_ctx_new();
    if (d.context == nullptr) {
        *error = std::string("ZeroMQ context: ") + zmq_strerror(zmq_errno());
        return false;
    }
    // ZeroMQ's I/O threads (they inherit this thread's CPUs): one per source (up to 4, then
    // shared in turn) where those CPUs hold one for each beside the polling thread, so that
    // the copies race on paths of their own up to the poll; else one for all, which reads
    // the connections in turn, a few kilobytes at a time. On fewer CPUs more threads only
    // take the polling thread's CPU while a returning source's backlog is read.
    cpu_set_t cpus;
    // If the CPU set cannot be read, one CPU is assumed, which leads to a single I/O thread.
    const size_t usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
    const size_t perSource = std::min<size_t>(d.links.size(), 4);
    // Two sources on three usable CPUs get two threads, but on two CPUs one. Six sources on eight
    // CPUs get four.
    const size_t ioThreads = d.Merging() && usable > perSource ? perSource : 1;
    // Must come before the links start, because ZeroMQ launches its I/O threads with the context's
    // first socket.
    if (d.Merging()) zmq_ctx_set(d.context, ZMQ_IO_THREADS, static_cast<int>(ioThreads));
    for (size_t i = 0; i < d.links.size(); ++i) {
        auto& link = d.links[i];
        // One bit per I/O thread, given out in turn: with four threads, sources 0 to 5 get 1, 2,
        // 4, 8, 1 and 2. A lone source passes 0 and so names no thread.
        if (!link->Start(d.context, error, d.Merging() ? uint64_t{1} << (i % ioThreads) : 0)) {
            if (d.Merging()) *error = "source " + link->Config().name + ": " + *error;
            return false;
        }
    }
    for (size_t i = 0; i < d.links.size(); ++i) d.links[i]->PollItems(&d.items[2 * i]);
    d.started = true;
    return true;
}

int Subscriber::Poll(std::chrono::milliseconds timeout) {
    Impl& d = *m_impl;
    if (!d.started) return 0;
    // Wake at least every 50 ms for the timers; not at all while a source has buffered
    // messages to handle.
    const bool draining = std::any_of(d.links.begin(), d.links.end(), [](const auto& l) { return l->Draining(); });
    const long wait = draining ? 0 : std::min<long>(static_cast<long>(timeout.count()), 50);
    int handled = 0;
    // Draining also leads in here when the poll reports nothing, since messages a link has already
    // buffered no longer show on its sockets.
    if (zmq_poll(d.items.data(), static_cast<int>(d.items.size()), wait) > 0 || draining) {
        if (!d.Merging()) {
            handled = d.links.front()->Receive();
        } else {
            // The sources in turns of a few messages, the first turn going round: a copy
            // waits behind a few of another source's, never behind a whole backlog.
            const size_t n = d.links.size();
            d.firstTurn = (d.firstTurn + 1) % n;
            // Got starts at 1 so that the first round runs. The loop ends after a round in which
            // no source had anything, or after 256 rounds, so a steady flood cannot keep Poll from
            // returning.
            for (int round = 0, got = 1; got > 0 && round < 4096 / 16; ++round) {
                got = 0;
                // With three sources and firstTurn at 1 the order is 1, 2, 0.
                for (size_t k = 0; k < n; ++k) got += d.links[(d.firstTurn + k) % n]->Receive(16);
                handled += got;
            }
        }
    }
    // Runs on every poll, with or without messages, which is why the wait above is capped.
    for (auto& link : d.links) link->Looked();
    d.CheckHealth();
    if (d.Merging() && d.arbiter->HeldCount() > 0) {
        // A held copy waits for the stream it is ahead of at most the silence limit.
        d.arbiter->ReleaseHeld(std::chrono::duration_cast<std::chrono::nanoseconds>(d.options.silence).count(),
                               [&d](size_t s, uint32_t slot) {
                                   // Takes the source's present record for the slot and sends it
                                   // through OnRecord, so the arbiter judges it afresh. If the
                                   // link has no record there, nothing happens.
                                   instrument rec;
                                   if (d.links[s]->Copy(slot, &rec))
                                       d.OnRecord(s, slot, rec, d.links[s]->SnapshotHeader(), true,
                                                  d.links[s]->RecvNs(slot));
                               });
    }
    return handled;
}

SubscriberState Subscriber::State() const {
    return m_impl->Merging() ? m_impl->state : m_impl->links.front()->GetState();
}
bool Subscriber::Copy(uint32_t slot, instrument* out) const {
    const Impl& d = *m_impl;
    if (!d.Merging()) return d.links.front()->Copy(slot, out);
    // The range test must come first, as it guards the index into present. When merging, a false
    // return leaves the output untouched.
    if (slot >= MDFANOUT_MAX_RECORDS || !d.present[slot]) return false;
    *out = d.table[slot];
    return true;
}
std::vector<uint32_t> Subscriber::Slots() const {
    const Impl& d = *m_impl;
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < MDFANOUT_MAX_RECORDS; ++s)
        if (d.Merging() ? d.present[s] != 0 : d.links.front()->Present(s)) slots.push_back(s);
    return slots;
}
uint64_t Subscriber::RecvNs(uint32_t slot) const {
    const Impl& d = *m_impl;
    if (slot >= MDFANOUT_MAX_RECORDS) return 0;
    // When merging, this is the receive time of the accepted copy, and 0 for a slot that has had
    // none.
    return d.Merging() ? d.stamps[slot] : d.links.front()->RecvNs(slot);
}
ResumeCounters Subscriber::SourceResumes(size_t index) const {
    return index < m_impl->links.size() ? m_impl->links[index]->Resumes() : ResumeCounters{};
}
ResumeCounters Subscriber::Resumes() const {
    ResumeCounters sum;
    for (const auto& l : m_impl->links) {
        const ResumeCounters& c = l->Resumes();
        sum.requests += c.requests;
        sum.served += c.served;
        sum.handedBack += c.handedBack;
        sum.refused += c.refused;
        sum.notHandedBack += c.notHandedBack;
    }
    return sum;
}
uint64_t Subscriber::LastSeq() const { return m_impl->Lead().LastSeq(); }
uint64_t Subscriber::FanoutRun() const { return m_impl->Lead().FanoutRun(); }
uint64_t Subscriber::PublisherRun() const { return m_impl->Lead().PublisherRun(); }
uint64_t Subscriber::Epoch() const { return m_impl->Lead().Epoch(); }
uint32_t Subscriber::PublisherState() const { return m_impl->Lead().PublisherState(); }
bool Subscriber::PublisherSilent() const { return m_impl->Lead().PublisherSilent(); }
double Subscriber::SecondsSinceLastMessage() const {
    // The shortest time of all sources: with 0.2 s and 7 s the answer is 0.2 s, so one quiet
    // source does not show here.
    double least = m_impl->links.front()->SecondsSinceLastMessage();
    for (const auto& l : m_impl->links) least = std::min(least, l->SecondsSinceLastMessage());
    return least;
}
SubscriberCounters Subscriber::Counters() const {
    const Impl& d = *m_impl;
    if (!d.Merging()) return d.links.front()->Counters();
    // Sums over the links, before merging: an update that two sources both apply counts twice, so
    // these are not the numbers of records delivered.
    SubscriberCounters sum;
    for (const auto& l : d.links) {
        const SubscriberCounters& c = l->Counters();
        sum.messages += c.messages;
        sum.updatesApplied += c.updatesApplied;
        sum.recordsApplied += c.recordsApplied;
        sum.snapshots += c.snapshots;
        sum.resyncs += c.resyncs;
        sum.gaps += c.gaps;
        sum.malformed += c.malformed;
        sum.foreignVersion += c.foreignVersion;
        sum.outOfOrder += c.outOfOrder;
        sum.mismatched += c.mismatched;
        sum.events += c.events;
        sum.staleSnapshots += c.staleSnapshots;
    }
    return sum;
}

size_t Subscriber::SourceCount() const { return m_impl->links.size(); }

SourceStatus Subscriber::Source(size_t index) const {
    const Impl& d = *m_impl;
    SourceStatus s;
    // An index out of range gives a default status, not an error.
    if (index >= d.links.size()) return s;
    const SourceLink& l = *d.links[index];
    s.name = l.Config().name;
    s.updates = l.Config().updates;
    s.health = l.Health();
    s.state = l.GetState();
    s.lastSeq = l.LastSeq();
    s.fanoutRun = l.FanoutRun();
    s.publisherRun = l.PublisherRun();
    s.epoch = l.Epoch();
    s.publisherState = l.PublisherState();
    s.publisherSilent = l.PublisherSilent();
    s.secondsSinceLastMessage = l.SecondsSinceLastMessage();
    s.counters = l.Counters();
    s.snapshotRequests = l.SnapshotRequests();
    s.older = l.Older();
    if (d.Merging())
        d.arbiter->SourceFigures(index, &s);
    else
        s.wins = s.counters.recordsApplied;  // alone, every record applied is delivered
    return s;
}

// With a single source there is no arbiter to ask, so default counters are returned.
MergeCounters Subscriber::Merge() const { return m_impl->Merging() ? m_impl->arbiter->Counters() : MergeCounters{}; }

}  // namespace mdfeed
