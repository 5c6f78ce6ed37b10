// TCP reassembly of the mirrored snapshot connections: filtering, checksum, binding a
// connection to a feed by its opening message, sequence handling with an ordered list of
// early segments, and cutting the byte stream into whole MDQP messages.
#include <cstdlib>
#include <cstring>

#include "common/CommonLog.h"
#include "common/WireRead.h"
#include "common/tcpcheck.h"
#include "tcp/ExanicTcpFunc.h"

namespace {

// Turns mirrored Ethernet frames into whole MDQP messages, with one session per receiving port.
// _PacketHandler drops unusable frames, gives the payload of an unbound port to _BindSession, and
// sorts later ones by sequence number: due bytes go to _FeedStream, early frames to _KeepEarly,
// and old ones are ignored. _DrainLost replays kept frames once the gap before them closes. Live
// and replayed bytes both end in _CutMessages, which passes each whole message to _ParseMdqp and
// holds back the rest. When a step returns anything but GoOn, _PacketHandler leaves at once and
// skips the completion test.
constexpr uint32_t ETH_HDR_LEN = 14;
constexpr uint32_t IP_MIN_HDR_LEN = 20;
// The header length is a 4-bit count of 32-bit words, so 15 * 4 = 60 is the largest value; the
// same holds for TCP.
constexpr uint32_t IP_MAX_HDR_LEN = 60;
constexpr uint32_t TCP_MAX_HDR_LEN = 60;
constexpr uint32_t IP_PROTO_OFFSET = ETH_HDR_LEN + 9;
constexpr uint32_t IP_TOTAL_LEN_OFFSET = ETH_HDR_LEN + 2;
constexpr uint32_t IP_SRC_OFFSET = ETH_HDR_LEN + 12;
constexpr uint32_t IP_DST_OFFSET = ETH_HDR_LEN + 16;
constexpr uint8_t IP_PROTO_ICMP = 1;
constexpr uint8_t IP_PROTO_IGMP = 2;
constexpr uint8_t IP_PROTO_TCP = 6;
constexpr uint8_t IP_PROTO_UDP = 17;
constexpr uint8_t TCP_FLAG_RST = 0x04;
constexpr uint8_t TCP_FLAG_ACK = 0x10;

inline uint8_t Byte(const char* p, uint32_t off) { return static_cast<uint8_t>(p[off]); }

// Where the TCP payload of a frame lies. Valid only for frames that passed the header tests.
struct Segment {
    uint32_t ipHdrLen;
    uint32_t tcpHdrLen;
    int32_t maxPayload;   // bytes captured after the TCP header
    int32_t payloadSize;  // the smaller of the captured and the announced payload
    // Both pointers point into the frame itself, so a Segment must not outlive the buffer it was
    // made from.
    const char* tcp;
    const char* payload;
    uint32_t seq;
};

// Header lengths and payload of a frame whose lengths were checked against packetLen before.
inline Segment SegmentOf(const char* packet, uint32_t packetLen) {
    Segment s{};
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    s.ipHdrLen = (Byte(packet, ETH_HDR_LEN) & 0x0Fu) * 4u;
    s.tcp = packet + ETH_HDR_LEN + s.ipHdrLen;
    s.tcpHdrLen = (Byte(s.tcp, 12) >> 4) * 4u;
    s.maxPayload = static_cast<int32_t>(packetLen - ETH_HDR_LEN - s.ipHdrLen - s.tcpHdrLen);
    // Short Ethernet frames are padded, so the captured length can exceed the real payload. A
    // 60-byte frame with an IP total length of 41 and two 20-byte headers captures 6 bytes but
    // announces 1, and the smaller number is used. A total length below the header sizes makes
    // this negative, which _PacketHandler refuses.
    const int32_t announced = static_cast<int32_t>(ReadBe16(packet + IP_TOTAL_LEN_OFFSET)) -
                              static_cast<int32_t>(s.ipHdrLen) - static_cast<int32_t>(s.tcpHdrLen);
    s.payloadSize = announced < s.maxPayload ? announced : s.maxPayload;
    s.payload = s.tcp + s.tcpHdrLen;
    s.seq = ReadBe32(s.tcp + 4);
    return s;
}

// Serial-number order of TCP sequence numbers, so a stream may wrap at 2^32.
inline int32_t SeqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The start of an MDQP message: flag 0x01 or 0x11 and type 0x32. A single byte is judged
// by its flag alone; it waits as a fragment and is judged again with the bytes that follow.
inline bool StartsMdqpHeader(const char* buf, int32_t size) {
    // Clearing the more bit maps 0x11 and 0x01 to the same value, so one comparison accepts both
    // flags.
    if (size < 1 || (Byte(buf, 0) & ~MDQP_FLAG_MORE_BIT) != MDQP_FLAG_LAST) return false;
    return size == 1 || static_cast<int8_t>(buf[1]) == MDQP_TYPE_ID;
}

}  // namespace

// Prepares a session for a new connection. _PacketHandler calls it for each payload that reaches a
// still unbound port, so it must be repeatable: the fragment buffer is allocated once and then
// reused. Running out of memory here ends the process.
int CExanicTcpFunc::_InitTcpSession(TcpSession& refSession) {
    if (refSession.frag_buf == nullptr) {
        refSession.frag_buf = static_cast<char*>(malloc(SNAP_FRAG_BUF_SIZE));
        if (refSession.frag_buf == nullptr) {
            // "memcory" is contract (docs/contract.md).
            MD_LOG(LOG_ERROR, "failed to allocate memcory for fragment memory.");
            exit(-1);
        }
    }
    memset(refSession.frag_buf, 0, SNAP_FRAG_BUF_SIZE);
    // Early segments of the port's previous connection must not mix with the new one.
    _FreeLostList(refSession);
    refSession.lost_buf_size = 0;
    refSession.frag_buf_offset = 0;
    return 0;
}

// Runs one captured frame through the filters and then through its session. The order of the tests
// matters: each length test comes before the reads it protects, and SegmentOf repeats the header
// arithmetic without testing it again. The TCP checksum is computed only for frames from a
// snapshot port that carry payload.
void CExanicTcpFunc::_PacketHandler(char* packet, uint32_t packetLen) {
    if (packetLen < ETH_HDR_LEN + IP_MIN_HDR_LEN) {
        MD_LOG(LOG_DEBUG_EX, "packet too short for IP, packetLen=%u", packetLen);
        return;
    }
    // _KeepEarly later copies the whole frame without a length test of its own and depends on this
    // limit.
    if (packetLen > RECV_BUF_SIZE) {
        MD_LOG(LOG_DEBUG_EX, "packet too long, packetLen=%u", packetLen);
        return;
    }
    const uint32_t ipHdrLen = (Byte(packet, ETH_HDR_LEN) & 0x0Fu) * 4u;
    if (ipHdrLen < IP_MIN_HDR_LEN || ipHdrLen > IP_MAX_HDR_LEN || packetLen < ETH_HDR_LEN + ipHdrLen) {
        MD_LOG(LOG_DEBUG_EX, "invalid IP header, ip_hdr_len=%d packetLen=%u", static_cast<int>(ipHdrLen), packetLen);
        return;
    }
    const uint8_t proto = Byte(packet, IP_PROTO_OFFSET);
    if (proto != IP_PROTO_TCP) {
        // ICMP, IGMP and UDP are dropped silently; other protocols leave a debug line.
        if (proto != IP_PROTO_ICMP && proto != IP_PROTO_IGMP && proto != IP_PROTO_UDP) {
            MD_LOG(LOG_DEBUG_EX, "ip_p [%d]", proto);
        }
        return;
    }
    if (packetLen < ETH_HDR_LEN + ipHdrLen + TCP_MIN_HDR_SIZE) {
        MD_LOG(LOG_DEBUG_EX, "packet too short for TCP header");
        return;
    }
    const char* tcp = packet + ETH_HDR_LEN + ipHdrLen;
    const uint16_t srcPort = ReadBe16(tcp);
    if (srcPort != m_refConfigData.md2ps_snap_port && srcPort != m_refConfigData.md4ps_snap_port) return;
    const uint32_t tcpHdrLen = (Byte(tcp, 12) >> 4) * 4u;
    if (tcpHdrLen < TCP_MIN_HDR_SIZE || tcpHdrLen > TCP_MAX_HDR_LEN || packetLen < ETH_HDR_LEN + ipHdrLen + tcpHdrLen) {
        MD_LOG(LOG_DEBUG_EX, "invalid TCP header or truncated packet");
        return;
    }
    const Segment seg = SegmentOf(packet, packetLen);
    if (seg.payloadSize <= 0) {
        MD_LOG(LOG_DEBUG_EX, "payloadSize<=0, max_payload=%d", seg.maxPayload);
        return;
    }
    if (!CheckTcpChecksum(reinterpret_cast<struct ip*>(packet + ETH_HDR_LEN),
                          reinterpret_cast<struct tcphdr*>(packet + ETH_HDR_LEN + ipHdrLen),
                          packetLen - ETH_HDR_LEN - ipHdrLen)) {
        MD_LOG(LOG_DEBUG, "tcp checksum is not correct");
        return;
    }
    const uint8_t flags = Byte(tcp, 13);
    if ((flags & TCP_FLAG_RST) != 0 && (flags & TCP_FLAG_ACK) != 0) {
        _Cleandata();
        return;
    }

    const uint16_t dstPort = ReadBe16(tcp + 2);
    // The receiving port alone selects the session. The addresses are compared further down, once
    // the session is bound.
    TcpSession& session = m_sessions[dstPort];
    if (session.init == 0) {
        _InitTcpSession(session);
        // The addresses are only compared for equality here, so their byte order does not matter
        // as long as both places read them the same way.
        session.src_host = ReadLe<uint32_t>(packet + IP_SRC_OFFSET);
        session.dst_host = ReadLe<uint32_t>(packet + IP_DST_OFFSET);
        session.dst_port = dstPort;
        session.src_port = srcPort;
        // A payload that is not an opening message also returns GoOn but leaves init at 0, so the
        // next payload on this port is tried afresh.
        if (_BindSession(session, seg.payload, seg.payloadSize, seg.seq, dstPort) != EFrameStep::GoOn) return;
        _CompletionTest();
        return;
    }

    if (session.src_host != ReadLe<uint32_t>(packet + IP_SRC_OFFSET) ||
        session.dst_host != ReadLe<uint32_t>(packet + IP_DST_OFFSET)) {
        _CompletionTest();
        return;
    }
    // The signed difference survives the wrap: with 0xFFFFFFF0 expected and 0x10 received it is
    // 32, so the segment is early although its number is smaller. A negative result is a segment
    // that starts before the expected byte, and no branch below feeds it.
    const int32_t diff = SeqDiff(seg.seq, session.next_expt_seq);
    if (diff == 0) {
        session.next_expt_seq = seg.seq + static_cast<uint32_t>(seg.payloadSize);
        if (_FeedStream(session, seg.payload, seg.payloadSize, false) != EFrameStep::GoOn) return;
        // The bytes just fed may have closed the gap in front of the kept frames.
        if (session.lost_flag != 0 && _DrainLost(session) != EFrameStep::GoOn) return;
    } else if (diff > 0) {
        if (_KeepEarly(session, packet, packetLen, seg.seq) != EFrameStep::GoOn) return;
    }
    _CompletionTest();
}

// Binds a connection to a feed. It walks the fields of the opening segment until they end, looking
// for the snap field, and matches its topic against the configured feeds. On success init becomes
// 1, which sends later segments down the sequence path of _PacketHandler. The opening bytes are
// then cut like any others, because they already hold snapshot data.
CExanicTcpFunc::EFrameStep CExanicTcpFunc::_BindSession(TcpSession& session, const char* payload, int32_t payloadSize,
                                                        uint32_t seq, uint16_t dstPort) {
    if (payloadSize < SNAP_OPEN_MIN_PAYLOAD || Byte(payload, 0) != MDQP_FLAG_MIDDLE ||
        static_cast<int8_t>(payload[1]) != MDQP_TYPE_ID) {
        return EFrameStep::GoOn;
    }
    session.current_seq = seq;
    session.next_expt_seq = seq + static_cast<uint32_t>(payloadSize);

    const uint8_t enabled = m_refEnabledMask.mask;
    // A field takes at least its 4-byte header, so a 100-byte payload allows 26 rounds at most.
    const int32_t maxIter = payloadSize / 4 + 1;
    int32_t iter = 0;
    int32_t pos = sizeof(MdqpHeader);
    while (pos < payloadSize) {
        ++iter;
        if (payloadSize - pos < static_cast<int32_t>(sizeof(FieldHeader))) {
            MD_LOG(LOG_ERROR, "field header at offset %d passes opening segment end %d, field walk stopped", pos,
                   payloadSize);
            break;
        }
        const uint16_t fieldId = MD_READ_FIELD(FieldHeader, field_id, payload + pos);
        const uint16_t fieldSize = MD_READ_FIELD(FieldHeader, field_size, payload + pos);
        // A zero size is treated as damaged data: the session is unbound and none of the segment
        // is parsed.
        if (iter > maxIter || fieldSize == 0) {
            MD_LOG(LOG_WARNING, "invalid field data, break field iteration, iter=%d payloadSize=%d", iter, payloadSize);
            session.init = 0;
            session.em_dqp_data_type = MDQP_DATA_TYPE_UNKNOW;
            return EFrameStep::End;
        }
        // The size must match as well as the id, since the data is read with the fixed SnapField
        // layout.
        if (fieldId == MDQP_FIELD_SNAP && fieldSize == sizeof(SnapField)) {
            const char* data = payload + pos + sizeof(FieldHeader);
            if (payloadSize - pos - static_cast<int32_t>(sizeof(FieldHeader)) <
                static_cast<int32_t>(sizeof(SnapField))) {
                MD_LOG(LOG_ERROR, "snap field at offset %d passes opening segment end %d, field walk stopped", pos,
                       payloadSize);
                break;
            }
            const int16_t topicId = MD_READ_FIELD(SnapField, topic_id, data);
            const int32_t snapNo = MD_READ_FIELD(SnapField, snap_no, data);
            MD_LOG(LOG_DEBUG_EX, "topic ID: %d, snap No: %d, TCP dst port: %d", topicId, snapNo, dstPort);
            const uint8_t finished = LoadMask(m_refFinishedMask);
            const auto open = [enabled, finished](uint8_t bit) {
                return (enabled & bit) != 0 && (finished & bit) == 0;
            };
            EMdqpDataType type = MDQP_DATA_TYPE_UNKNOW;
            // The first open candidate wins. If two feeds share a topic id, the later one in the
            // list is chosen only when the earlier one is disabled or already finished.
            for (const EMdqpDataType candidate : FEEDS_BY_SNAPSHOT_TOPIC) {
                const FeedDesc& feed = FeedInfo(candidate);
                if (topicId == m_refConfigData.*feed.topicId && open(feed.maskBit)) {
                    type = candidate;
                    break;
                }
            }
            // The topic belongs to no feed that still needs a snapshot, so the port is left
            // unbound and its bytes are not parsed.
            if (type == MDQP_DATA_TYPE_UNKNOW) {
                session.init = 0;
                session.em_dqp_data_type = MDQP_DATA_TYPE_UNKNOW;
                return EFrameStep::End;
            }
            session.em_dqp_data_type = type;
            session.init = 1;
        }
        // field_size excludes the field header: a 6-byte snap field at offset 8 puts the next
        // field at 8 + 4 + 6 = 18.
        pos += static_cast<int32_t>(sizeof(FieldHeader)) + fieldSize;
    }

    _CutMessages(session, payload, payloadSize);
    return EFrameStep::GoOn;
}

// Feeds the next bytes of the stream, from a live frame or from the early list. If a message is
// still incomplete, the new bytes are appended to the fragment and the joined run is cut instead
// of the input. fromList affects only the logging.
CExanicTcpFunc::EFrameStep CExanicTcpFunc::_FeedStream(TcpSession& session, const char* data, int32_t size,
                                                       bool fromList) {
    const char* buf = data;
    int32_t total = size;
    if (session.frag_flag == 1) {
        // Tested before the copy, so the append cannot run past SNAP_FRAG_LIMIT. Exceeding it
        // drops the collected state and reports Cleared.
        if (session.frag_buf_offset + size > SNAP_FRAG_LIMIT) {
            MD_LOG(LOG_WARNING, "ignore tcp message!");
            _Cleandata();
            return EFrameStep::Cleared;
        }
        memcpy(session.frag_buf + session.frag_buf_offset, data, static_cast<size_t>(size));
        session.frag_buf_offset += size;
        buf = session.frag_buf;
        total = session.frag_buf_offset;
    }
    if (!StartsMdqpHeader(buf, total)) {
        if (fromList) MD_LOG(LOG_ERROR, "not a mdqp header, check program logic");
        return EFrameStep::End;
    }
    _CutMessages(session, buf, total);
    return EFrameStep::GoOn;
}

// Cuts a run of bytes into messages by their length field alone; the flag and type are not tested
// here. For example, 1000 bytes whose first message has length 592 yield one message of 600. If
// the next header says 492, that message needs 500 but only 400 bytes are left, so they wait in
// the fragment buffer. Both exits set frag_flag and frag_buf_offset, so the next feed finds a
// consistent state. total must be above zero.
void CExanicTcpFunc::_CutMessages(TcpSession& session, const char* buf, int32_t total) {
    const uint16_t dstPort = session.dst_port;
    int32_t p = 0;
    for (;;) {
        const int32_t rest = total - p;
        // A header that is not whole yet, or a message longer than what is here, waits for more bytes.
        int32_t msgSize = 0;
        if (rest >= static_cast<int32_t>(sizeof(MdqpHeader))) {
            msgSize = static_cast<int32_t>(MD_READ_FIELD(MdqpHeader, length, buf + p)) +
                      static_cast<int32_t>(sizeof(MdqpHeader));
        }
        if (msgSize == 0 || rest < msgSize) {
            // buf may be the fragment buffer itself, so source and target can overlap and memcpy
            // would not do.
            memmove(session.frag_buf, buf + p, static_cast<size_t>(rest));
            session.frag_flag = 1;
            session.frag_buf_offset = rest;
            return;
        }
        _ParseMdqp(reinterpret_cast<MdqpHeader*>(const_cast<char*>(buf + p)), dstPort);
        p += msgSize;
        if (p == total) {
            session.frag_flag = 0;
            session.frag_buf_offset = 0;
            return;
        }
    }
}

// Stores a copy of a frame that arrived ahead of its turn, in a list sorted by sequence number.
// The whole frame is kept, and SegmentOf works out its number and payload again when needed. A
// full list means the gap is not closing, so everything collected is dropped.
CExanicTcpFunc::EFrameStep CExanicTcpFunc::_KeepEarly(TcpSession& session, const char* packet, uint32_t packetLen,
                                                      uint32_t seq) {
    if (session.lost_flag != 0 && session.lost_buf_size >= MAX_LOST_BUF_SIZE) {
        MD_LOG(LOG_ERROR, "break tcp seq detected. expt: %u, got: %u", session.next_expt_seq, seq);
        _Cleandata();
        return EFrameStep::Cleared;
    }
    TcpLostBuf* node = static_cast<TcpLostBuf*>(malloc(sizeof(TcpLostBuf)));
    if (node == nullptr) {
        MD_LOG(LOG_ERROR, "failed to malloc buffer to store tcp lost frame");
        return EFrameStep::End;
    }
    memcpy(node->buf, packet, packetLen);
    node->len = packetLen;
    node->next = nullptr;
    node->before = nullptr;

    if (session.lost_flag == 0) {
        session.lost_buf_head = node;
        session.lost_flag = 1;
        session.lost_buf_size += 1;
        return EFrameStep::GoOn;
    }
    for (TcpLostBuf* n = session.lost_buf_head; n != nullptr; n = n->next) {
        const int32_t diff = SeqDiff(seq, SegmentOf(n->buf, n->len).seq);
        if (diff < 0) {
            node->next = n;
            node->before = n->before;
            if (n->before != nullptr) {
                n->before->next = node;
            } else {
                session.lost_buf_head = node;
            }
            n->before = node;
            session.lost_buf_size += 1;
            return EFrameStep::GoOn;
        }
        if (diff == 0) {
            free(node);
            return EFrameStep::GoOn;
        }
        // The new node goes behind n when n is last or the following node does not start earlier.
        // With 1000 and 3000 in the list, 2000 passes the head and lands between them.
        if (n->next == nullptr || SeqDiff(seq, SegmentOf(n->next->buf, n->next->len).seq) <= 0) {
            node->before = n;
            node->next = n->next;
            if (n->next != nullptr) n->next->before = node;
            n->next = node;
            session.lost_buf_size += 1;
            return EFrameStep::GoOn;
        }
    }
    free(node);  // not reached: the walk always places or drops the segment
    return EFrameStep::GoOn;
}

// Feeds kept frames from the head for as long as they continue the stream. With 2000 expected and
// frames of 500 bytes at 2000, 2500 and 4000, the first two are fed, 3000 becomes the expected
// number and the third stays.
CExanicTcpFunc::EFrameStep CExanicTcpFunc::_DrainLost(TcpSession& session) {
    while (session.lost_buf_head != nullptr) {
        TcpLostBuf* head = session.lost_buf_head;
        const Segment seg = SegmentOf(head->buf, head->len);
        const int32_t diff = SeqDiff(session.next_expt_seq, seg.seq);
        // The operands are swapped compared with _PacketHandler, so a negative value here means
        // that a gap remains before the head.
        if (diff < 0) return EFrameStep::GoOn;
        if (diff == 0) {
            session.next_expt_seq += static_cast<uint32_t>(seg.payloadSize);
            const EFrameStep step = _FeedStream(session, seg.payload, seg.payloadSize, true);
            // The expected number has already moved past a node kept this way, so the next drain
            // frees it without feeding it again.
            if (step != EFrameStep::GoOn) return step;  // a clear freed the list; a bad start keeps the node
        }
        // A node that starts before the expected number comes straight here and is freed unread.
        // next is saved first because free makes head unreadable.
        TcpLostBuf* next = head->next;
        free(head);
        if (next == nullptr) {
            session.lost_buf_head = nullptr;
            session.lost_flag = 0;
            session.lost_buf_size = 0;
            return EFrameStep::GoOn;
        }
        next->before = nullptr;
        session.lost_buf_head = next;
        session.lost_buf_size -= 1;
    }
    return EFrameStep::GoOn;
}

// Checks the books once the last enabled feed is finished. A failed check clears the collected
// data, so the snapshot has to be gathered again.
void CExanicTcpFunc::_CompletionTest() {
    if (!_AllFinished()) return;
    if (ShfePriceCheck() != 0) {
        MD_LOG(LOG_WARNING, "price check is error");
        _Cleandata();
    }
}
