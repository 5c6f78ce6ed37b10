#include "sim/wire/SnapshotStream.h"

#include "sim/wire/MdqpBuilder.h"

namespace sim {

namespace {

// Fills messages of at most `maxBytes` with groups of fields that must stay together:
// a group starts a new message when it does not fit the current one.
class MessageBatcher {
public:
    MessageBatcher(std::vector<std::vector<uint8_t>>& out, size_t maxBytes, int32_t requestId)
        : m_out(out), m_maxBytes(maxBytes), m_requestId(requestId), m_current(mdqp::FLAG_NORMAL, requestId) {}

    void Add(const MdqpBuilder& group) {
        if (!m_current.Empty() && m_current.Size() + group.BodySize() > m_maxBytes) {
            Flush();
        }
        m_current.Raw(Body(group));
    }

    void Flush() {
        if (!m_current.Empty()) {
            m_out.push_back(m_current.Build());
            m_current = MdqpBuilder(mdqp::FLAG_NORMAL, m_requestId);
        }
    }

private:
    static std::vector<uint8_t> Body(const MdqpBuilder& group) {
        std::vector<uint8_t> msg = group.Build();
        msg.erase(msg.begin(), msg.begin() + mdqp::HEADER_SIZE);
        return msg;
    }

    std::vector<std::vector<uint8_t>>& m_out;
    size_t m_maxBytes;
    int32_t m_requestId;
    MdqpBuilder m_current;
};

}  // namespace

std::vector<uint8_t> SnapshotStream::OpeningMessage(int16_t topicId, int32_t snapNo, int32_t requestId) {
    // The two skipped fields give the opening message the size of a real one.
    return MdqpBuilder(mdqp::FLAG_NORMAL, requestId)
        .Snap(topicId, snapNo)
        .Ignored(mdqp::FID_IGNORED_1002, 8)
        .Ignored(mdqp::FID_IGNORED_1003, 16)
        .Build();
}

std::vector<std::vector<uint8_t>> SnapshotStream::Messages(int16_t topicId,
                                                           const std::vector<SnapshotInstrument>& instruments,
                                                           const SnapshotOptions& options) {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(OpeningMessage(topicId, options.snapNo, options.requestId));

    MessageBatcher batch(out, options.maxMessageBytes, options.requestId);
    for (const SnapshotInstrument& inst : instruments) {
        batch.Add(MdqpBuilder().Inst(inst.def));
    }
    batch.Flush();

    // A run of price levels must not be split across messages: the reader starts every
    // run from an empty book.
    for (const SnapshotInstrument& inst : instruments) {
        MdqpBuilder group;
        const int32_t no = inst.def.no;
        if (inst.deal) {
            DealInfo deal = *inst.deal;
            deal.instNo = no;
            group.Deal(deal);
        }
        for (const BookLevel& l : inst.bids) {
            group.Level(no, mdqp::DIR_BID, l.price, l.volume);
        }
        for (const BookLevel& l : inst.asks) {
            group.Level(no, mdqp::DIR_ASK, l.price, l.volume);
        }
        if (inst.statis) {
            OrderStatis statis = *inst.statis;
            statis.instNo = no;
            group.Statis(statis);
        }
        if (!group.Empty()) {
            batch.Add(group);
        }
    }
    batch.Flush();

    out.push_back(MdqpBuilder(mdqp::FLAG_LAST, options.requestId).PacketNo(options.packetNo).Build());
    return out;
}

std::vector<uint8_t> SnapshotStream::Bytes(int16_t topicId, const std::vector<SnapshotInstrument>& instruments,
                                           const SnapshotOptions& options) {
    return ConcatMessages(Messages(topicId, instruments, options));
}

}  // namespace sim
