/*
 * Runs one simulated market and serves it to one or more cards from a single thread. Start builds
 * the market, the event generator and the cards, then each turn of Loop gives every card its
 * snapshot work, collects the cards whose 513 is on, and sends them the changes that are due. The
 * market has no lock: the loop thread alone moves it, and Stop joins that thread before it writes
 * the final truth. Counters are atomic and the truth error has a mutex, since other threads may
 * ask for them.
 */
#include "sim/serve/SimServer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/market/TruthWriter.h"
#include "sim/serve/Clock.h"

namespace sim {

namespace {

constexpr int64_t POLL_NS = 200000;        // registers are looked at this often
constexpr int64_t MAX_LAG_NS = 100000000;  // further behind than this, the schedule restarts
constexpr int UNPACED_BATCH = 256;         // changes per turn at rate 0
constexpr int MAX_PER_TURN = 4096;

}  // namespace

SimServer::SimServer(SimConfig config) : m_config(std::move(config)) {}

SimServer::~SimServer() { Stop(); }

bool SimServer::Start(std::string* error) {
    // A server runs once: after Stop it cannot be started again. A Start that failed before the
    // thread was made may be tried again, which is why the lists below are cleared first.
    if (m_thread.joinable() || m_stopped) {
        *error = "the simulator was already started";
        return false;
    }
    const std::string bad = m_config.Check();
    if (!bad.empty()) {
        *error = bad;
        return false;
    }
    m_market = std::make_unique<Market>(m_config.seed, m_config.instruments);
    m_market->SetClock(m_config.clockMs, m_config.clockStepMs);
    m_events = std::make_unique<EventGenerator>(*m_market, m_config.seed);
    m_exchanges.clear();
    // The break leaves each served exchange in m_exchanges once, however many of its feeds are
    // served. With feeds ine4ps,ine2ps the INE frames carry the ine4ps topic.
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        for (Feed f : m_config.feeds) {
            if (FeedExchange(f) == e) {
                // The first served feed of an exchange names its frames' topic.
                m_events->SetExchange(e, true, static_cast<uint16_t>(m_config.feedSettings.Topic(f)));
                m_exchanges.push_back(e);
                break;
            }
        }
    }
    // Crossed is counted here and not per card, because one crossing frame goes to all receiving
    // cards.
    m_crossed = FaultCounter(m_config.faults[static_cast<size_t>(FaultKind::Crossed)]);

    // One card records into the folder itself, several each into a folder of its own there.
    const std::vector<std::string> devices = m_config.Devices();
    // A folder that is already there is fine. Only the last part of the path is created, so its
    // parent must exist.
    if (!m_config.recordDir.empty() && devices.size() > 1 && mkdir(m_config.recordDir.c_str(), 0775) != 0 &&
        errno != EEXIST) {
        *error = "cannot create " + m_config.recordDir + ": " + std::strerror(errno);
        return false;
    }
    m_cards.clear();
    for (size_t i = 0; i < devices.size(); ++i) {
        m_cards.push_back(std::make_unique<ServedCard>(m_config, devices[i], i));
        std::string dir = m_config.recordDir;
        if (!dir.empty() && devices.size() > 1) dir += "/" + devices[i];
        if (!m_cards.back()->Open(dir, error)) return false;
    }

    m_running.store(true);
    m_thread = std::thread([this] { Loop(); });
    return true;
}

void SimServer::Stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // The order matters: the join stops the market before it is written, and the recordings are
    // closed last because WriteTruth still flushes them. This also holds when the duration has
    // ended the loop, as the thread stays joinable until here.
    m_stop.store(true);
    m_thread.join();
    m_stopped = true;
    if (!m_config.truthPath.empty()) {
        WriteTruth();
    }
    for (auto& card : m_cards) {
        card->CloseRecording();
    }
}

SimStats SimServer::Stats() const {
    SimStats s;
    for (size_t i = 0; i < m_cards.size(); ++i) {
        const SimStats c = CardStats(i);
        s.port0Frames += c.port0Frames;
        s.port1Frames += c.port1Frames;
        s.roundsStarted += c.roundsStarted;
        s.roundsCompleted += c.roundsCompleted;
        s.roundsCut += c.roundsCut;
        for (size_t k = 0; k < FAULT_KIND_COUNT; ++k) {
            s.faults[k] += c.faults[k];
        }
    }
    // These belong to the whole server and are set once. Summed over cards, 100 changes served to
    // three cards would read as 300.
    s.changes = m_changes.load();
    s.truthWrites = m_truthWrites.load();
    s.faults[static_cast<size_t>(FaultKind::Crossed)] = m_crossings.load();
    return s;
}

SimStats SimServer::CardStats(size_t card) const {
    if (card >= m_cards.size()) return SimStats{};
    SimStats s = m_cards[card]->Stats(m_changes.load());
    s.truthWrites = m_truthWrites.load();
    return s;
}

std::string SimServer::TruthError() const {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    return m_truthError;
}

void SimServer::Loop() {
    const int64_t start = MonoNs();
    const int64_t end = m_config.duration > 0 ? start + SecondsToNs(m_config.duration) : INT64_MAX;
    m_lastStatus = start;
    while (!m_stop.load(std::memory_order_relaxed)) {
        const int64_t now = MonoNs();
        if (now >= end) {
            break;
        }
        int64_t wake = now + POLL_NS;
        m_receiving.clear();
        // The receiving list is rebuilt every turn, so a card joins or leaves the stream at the
        // turn after its host flips 513.
        for (auto& card : m_cards) {
            card->Snapshot(*m_market, now, card->Switch512());
            if (card->Switch513()) m_receiving.push_back(card.get());
            if (const std::optional<int64_t> burst = card->NextBurst()) wake = std::min(wake, *burst);
        }
        Incremental(now);
        // The exchange clears the request as it reads it, so several requests within one turn give
        // one write. Writing here, between changes, keeps the market still meanwhile.
        if (m_truthRequested.exchange(false) && !m_config.truthPath.empty()) {
            WriteTruth();
        }
        if (m_config.status > 0 && now - m_lastStatus >= SecondsToNs(m_config.status)) {
            PrintStatus(now);
        }

        // At rate 0 the wake time is now, so the loop does not sleep while a card receives. The
        // cap at end below keeps the last sleep from running past the duration.
        if (m_on513 && m_events->AnyEnabled()) wake = m_config.rate > 0 ? std::min(wake, m_nextDue) : now;
        wake = std::min(wake, end);
        if (wake > now) {
            SleepUntil(wake);
        }
    }
    m_running.store(false);
}

// The exchange does not wait for its hosts: the market moves while any card takes its
// frames, and a card whose 513 is off misses them.
void SimServer::Incremental(int64_t now) {
    // With no card receiving the market stands still, and the schedule restarts when the first one
    // switches 513 on. A card that joins later does not restart it.
    if (m_receiving.empty()) {
        m_on513 = false;
        return;
    }
    if (!m_on513) {
        m_on513 = true;
        m_nextDue = now;
    }
    if (!m_events->AnyEnabled()) {
        return;
    }
    if (m_config.rate <= 0) {
        for (int i = 0; i < UNPACED_BATCH; ++i) {
            SendChange();
        }
        return;
    }
    const int64_t period = std::max<int64_t>(1, static_cast<int64_t>(1e9 / m_config.rate));
    if (now - m_nextDue > MAX_LAG_NS) {
        m_nextDue = now;
    }
    // The cap ends a turn after 4096 changes, so snapshots, Stop and the status still get their
    // turn at high rates. What is left stays due, and the loop comes back without sleeping.
    for (int sent = 0; m_nextDue <= now && sent < MAX_PER_TURN; ++sent) {
        SendChange();
        m_nextDue += period;
    }
}

void SimServer::SendChange() {
    for (ServedCard* card : m_receiving) {
        card->BeforeChange();
    }
    if (m_crossed.Due()) {
        // Crossing may find nothing to cross; then the fault is not marked as done and an ordinary
        // change goes out instead.
        if (std::optional<MarketChange> c = m_events->Crossing()) {
            m_crossed.Mark();
            m_crossings.fetch_add(1);
            for (ServedCard* card : m_receiving) {
                card->Send(c->frame, FaultKind::Crossed);
            }
            m_changes.fetch_add(1);
            // The instrument's next frame follows at once, so a reader that refused the
            // crossing frame sees the hole in the change numbers.
            m_forced = std::make_pair(c->exchange, c->instNo);
            return;
        }
    }
    // A forced instrument is used for one change only; after that the generator chooses freely
    // again.
    const MarketChange c = m_forced ? m_events->NextOn(m_forced->first, m_forced->second) : m_events->Next();
    m_forced.reset();
    m_changes.fetch_add(1);
    for (ServedCard* card : m_receiving) {
        // A loss on one card does not end the loop, so the others still get this change.
        if (card->Deliver(c)) {
            // Lost on this card: the instrument's next change follows at once, so its host
            // sees the hole; on the other cards it is one more change in order.
            m_forced = std::make_pair(c.exchange, c.instNo);
        }
    }
}

// Runs on the loop thread, or in Stop after the join, so never twice at once. The recordings are
// flushed first so that the files on disk reach as far as the truth does.
void SimServer::WriteTruth() {
    std::string error;
    for (auto& card : m_cards) {
        card->FlushRecording();
    }
    if (TruthWriter::Write(*m_market, m_exchanges, m_config.truthPath, &error)) {
        m_truthWrites.fetch_add(1);
        error.clear();
    } else {
        std::fprintf(stderr, "exanic-sim: %s\n", error.c_str());
    }
    // Taken only for the assignment, so a reader of the error never waits for the file to be
    // written. A successful write clears an earlier error.
    std::lock_guard<std::mutex> lock(m_errorMutex);
    m_truthError = error;
}

// One card: the line it always was. Several: a line per card, named.
void SimServer::PrintStatus(int64_t now) {
    // The time since the last line, not the configured interval, because a turn can run late and
    // the card is given the real span.
    const double secs = static_cast<double>(now - m_lastStatus) / 1e9;
    const std::string feeds = FeedListText(m_config.feeds);
    for (auto& card : m_cards) {
        const std::string text = card->StatusText(secs);
        if (m_cards.size() == 1) {
            std::fprintf(stderr, "exanic-sim: feeds %s | %s\n", feeds.c_str(), text.c_str());
        } else {
            std::fprintf(stderr, "exanic-sim: card %s | feeds %s | %s\n", card->Device().c_str(), feeds.c_str(),
                         text.c_str());
        }
    }
    m_lastStatus = now;
}

}  // namespace sim
