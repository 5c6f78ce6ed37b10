/*
 * Holds the generated instruments of both exchanges and looks them up by number.
 */
#include "sim/market/Market.h"

#include "sim/market/InstrumentFactory.h"
#include "sim/market/Rng.h"

namespace sim {

Market::Market(uint64_t seed, int instrumentsPerExchange) : m_seed(seed) {
    // One generator serves both exchanges in turn, so the INE instruments depend on the seed and
    // on the draws made for SHFE before them.
    Rng rng(seed);
    for (Exchange e : {Exchange::SHFE, Exchange::INE}) {
        m_instruments[Index(e)] = InstrumentFactory::Build(e, instrumentsPerExchange, rng);
        m_packetNo[Index(e)] = static_cast<int32_t>(rng.Uniform(1, 100000));
    }
}

Instrument* Market::Find(Exchange e, int32_t no) {
    std::vector<Instrument>& v = m_instruments[Index(e)];
    // Build numbers instruments from 0 in order, so the number is the index. Numbers out of range
    // give nullptr.
    return no >= 0 && static_cast<size_t>(no) < v.size() ? &v[static_cast<size_t>(no)] : nullptr;
}

const Instrument* Market::Find(Exchange e, int32_t no) const {
    const std::vector<Instrument>& v = m_instruments[Index(e)];
    return no >= 0 && static_cast<size_t>(no) < v.size() ? &v[static_cast<size_t>(no)] : nullptr;
}

}  // namespace sim
