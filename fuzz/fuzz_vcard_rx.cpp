// libFuzzer target for the virtual card's receive path against a hostile writer: the card
// is a shared-memory object any local process can write, so a reader must survive any ring.
//
// Input: [head, 8 bytes LE][receive buffer size, 2 bytes LE] then records of
// [chunk offset from head, 2 bytes LE, signed][info word, 8 bytes LE][payload length,
// 1 byte][payload]. The head is stored as the writer's position, each record overwrites
// one chunk around it; then a fresh reader receives up to 64 frames into a buffer of
// exactly the chosen size (a write past it is caught). Every result must be a length that
// fits the buffer, 0, or a negated frame status.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exanic/exanic.h>
#include <exanic/fifo_rx.h>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "card_layout.h"
#include "vcard/VirtualCard.h"

namespace {

struct Card {
    std::unique_ptr<vcard::VirtualCard> writer;
    exanic_t* nic = nullptr;
    void* base = nullptr;
    vcard_chunk* ring = nullptr;
    std::vector<vcard_chunk> pristine;

    Card() {
        const std::string device = "fuzzrx" + std::to_string(getpid());
        writer = vcard::VirtualCard::Create(device);
        if (!writer) abort();
        nic = exanic_acquire_handle(device.c_str());
        const int fd = shm_open(vcard::VirtualCard::ShmName(device).c_str(), O_RDWR, 0);
        if (nic == nullptr || fd < 0) abort();
        base = mmap(nullptr, VCARD_TOTAL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (base == MAP_FAILED) abort();
        ring = vcard_ring(base, 0);
        pristine.assign(ring, ring + VCARD_RING_CHUNKS);
    }
    uint64_t& Head() { return static_cast<vcard_header*>(base)->port[0].head; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Card card;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    uint64_t head = 0;
    uint16_t bufSize = 0;
    if (!Take(p, end, head) || !Take(p, end, bufSize)) return 0;
    card.Head() = head;

    std::vector<uint64_t> touched;
    int16_t offset;
    uint64_t info;
    uint8_t length;
    while (Take(p, end, offset) && Take(p, end, info) && Take(p, end, length)) {
        const uint64_t position = head + static_cast<uint64_t>(static_cast<int64_t>(offset));
        vcard_chunk* chunk = vcard_slot(card.ring, position);
        chunk->info = info;
        const size_t n = std::min({static_cast<size_t>(length), sizeof(chunk->data), static_cast<size_t>(end - p)});
        memcpy(chunk->data, p, n);
        p += n;
        touched.push_back(position % VCARD_RING_CHUNKS);
    }

    exanic_rx_t* rx = exanic_acquire_rx_buffer(card.nic, 0, 0);
    if (rx == nullptr) abort();
    std::unique_ptr<char[]> buf(new char[bufSize == 0 ? 1 : bufSize]);
    for (int i = 0; i < 64; ++i) {
        const ssize_t got = exanic_receive_frame(rx, buf.get(), bufSize, nullptr);
        if (got > static_cast<ssize_t>(bufSize)) __builtin_trap();  // a length beyond the buffer
        if (got < -EXANIC_RX_FRAME_TRUNCATED) __builtin_trap();     // not a negated frame status
    }
    exanic_release_rx_buffer(rx);

    for (uint64_t slot : touched) card.ring[slot] = card.pristine[slot];
    card.Head() = 0;
    return 0;
}
