/*
 * Creates a card as a shared-memory object, fills in its header and rings, and then acts as its
 * only writer. Create() stores the magic last, so a reader that finds it may rely on the rest of
 * the layout. Both Push() overloads go through PushAt(), which checks the arguments, publishes the
 * clock if it has moved enough, and then writes the frame in the order card_layout.h lays down.
 * What readers see lives in the mapping and is written with atomics once the card is ready; the
 * hold state and the last published time are plain members of this object.
 */
#include "vcard/VirtualCard.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "card_layout.h"

namespace vcard {

// The public header states these sizes itself, without including card_layout.h; a change on one
// side alone stops the build here.
static_assert(VirtualCard::kRegisters == VCARD_REGISTERS);
static_assert(VirtualCard::kMaxFrame == VCARD_MAX_FRAME);
static_assert(VirtualCard::kRingSize == VCARD_RING_SIZE);
static_assert(VirtualCard::kPorts == VCARD_PORTS);

namespace {

// A slash would break the single-component object name, and an embedded NUL would cut it short at
// c_str(), so that two devices could share one object.
bool ValidDevice(const std::string &device)
{
    return !device.empty() && device.size() <= VCARD_DEVICE_NAME_MAX &&
           device.find('/') == std::string::npos && device.find('\0') == std::string::npos;
}

vcard_header *Header(void *base)
{
    return static_cast<vcard_header *>(base);
}

void Fail(std::string *error, const std::string &text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

std::string VirtualCard::ShmName(const std::string &device)
{
    return VCARD_SHM_PREFIX + device;
}

std::unique_ptr<VirtualCard> VirtualCard::Create(const std::string &device, const CardOptions &options,
                                                 std::string *error)
{
    if (!ValidDevice(device)) {
        Fail(error, "invalid device name \"" + device + "\"");
        return nullptr;
    }
    const std::string name = ShmName(device);
    // Replace any card of this name; readers of the old one keep their mapping.
    shm_unlink(name.c_str());
    // O_EXCL makes this fail if another process creates the same name after the unlink, rather
    // than sharing its object.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd < 0) {
        Fail(error, "cannot create virtual card " + device + ": " + std::strerror(errno));
        return nullptr;
    }
    if (ftruncate(fd, static_cast<off_t>(VCARD_TOTAL_SIZE)) != 0) {
        // The text is built before the cleanup calls, which may change errno.
        Fail(error, "cannot size virtual card " + device + ": " + std::strerror(errno));
        close(fd);
        shm_unlink(name.c_str());
        return nullptr;
    }
    void *base = mmap(nullptr, VCARD_TOTAL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        Fail(error, "cannot map virtual card " + device + ": " + std::strerror(errno));
        close(fd);
        shm_unlink(name.c_str());
        return nullptr;
    }

    // The object starts zeroed: registers 0, heads 0. Rings start at "lap -1".
    vcard_info unwritten{};
    // A new reader at position 0 expects generation 0 and takes 0xff as the lap before, so it
    // reports nothing waiting. A zeroed info word would pass for a finished chunk.
    unwritten.generation = 0xff;
    const uint64_t unwrittenWord = vcard_info_pack(unwritten);
    for (int port = 0; port < VCARD_PORTS; ++port) {
        vcard_chunk *ring = vcard_ring(base, port);
        for (uint32_t i = 0; i < VCARD_RING_CHUNKS; ++i)
            __atomic_store_n(&ring[i].info, unwrittenWord, __ATOMIC_RELAXED);
    }
    vcard_header *h = Header(base);
    h->version = VCARD_VERSION;
    h->header_size = VCARD_HEADER_SIZE;
    h->flags = options.userImage ? VCARD_FLAG_USER_IMAGE : 0u;
    h->register_count = VCARD_REGISTERS;
    h->port_count = VCARD_PORTS;
    h->chunk_size = VCARD_CHUNK_SIZE;
    h->chunk_payload = VCARD_CHUNK_PAYLOAD;
    h->ring_size = VCARD_RING_SIZE;
    h->registers_offset = VCARD_REGISTERS_OFFSET;
    h->rings_offset = VCARD_RINGS_OFFSET;
    h->total_size = VCARD_TOTAL_SIZE;
    h->clock.tick_hz = options.tickHz;

    // The constructor is private, which rules out make_unique. From here the object owns fd and
    // the mapping.
    std::unique_ptr<VirtualCard> card(new VirtualCard(device, options, fd, base));
    card->m_published = card->Now();
    __atomic_store_n(&h->clock.hw_time, static_cast<uint64_t>(card->m_published), __ATOMIC_RELAXED);
    // Pairs with the acquire load in check_card(): whoever sees the magic also sees the header,
    // clock and ring marks stored above.
    __atomic_store_n(&h->magic, VCARD_MAGIC, __ATOMIC_RELEASE);
    return card;
}

bool VirtualCard::Remove(const std::string &device)
{
    return ValidDevice(device) && shm_unlink(ShmName(device).c_str()) == 0;
}

VirtualCard::VirtualCard(std::string device, const CardOptions &options, int fd, void *base)
    : m_device(std::move(device)), m_options(options), m_fd(fd), m_base(base)
{
}

VirtualCard::~VirtualCard()
{
    if (m_options.removeOnDestroy) {
        // Only if the name still refers to this card, not to a replacement.
        const std::string name = ShmName(m_device);
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd >= 0) {
            struct stat mine {};
            struct stat current {};
            // Device and inode together identify the object. Holding m_fd open keeps the inode
            // number from being reused by a replacement.
            if (fstat(m_fd, &mine) == 0 && fstat(fd, &current) == 0 && mine.st_dev == current.st_dev &&
                mine.st_ino == current.st_ino)
                shm_unlink(name.c_str());
            close(fd);
        }
    }
    munmap(m_base, VCARD_TOTAL_SIZE);
    close(m_fd);
}

int64_t VirtualCard::Now() const
{
    // A held value wins even on a card with rate 0.
    if (m_held)
        return m_heldTicks;
    if (m_options.tickHz == 0)
        return 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds since the epoch exceed 10^18, so multiplying by the rate needs more than 64
    // bits. At 161132812 Hz, 1.5 s gives 241699218 ticks; fractions round down.
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    return static_cast<int64_t>(ns * m_options.tickHz / 1000000000u);
}

void VirtualCard::HoldClock(int64_t ticks)
{
    m_held = true;
    m_heldTicks = ticks;
    m_published = ticks;
    // Stored directly, since PublishClock() would skip a value close to the last one.
    __atomic_store_n(&Header(m_base)->clock.hw_time, static_cast<uint64_t>(ticks), __ATOMIC_RELEASE);
}

void VirtualCard::ReleaseClock()
{
    // Cleared first, so that Now() returns the real time. If that is less than a step ahead of the
    // held value, readers keep the held one for now.
    m_held = false;
    PublishClock(Now());
}

void VirtualCard::PublishClock(int64_t now)
{
    // 20141601 ticks at the default rate. Below 8 Hz the step is 0 and every call publishes.
    const int64_t step = static_cast<int64_t>(m_options.tickHz / 8);
    if (now >= m_published && now - m_published < step)
        return;
    m_published = now;
    __atomic_store_n(&Header(m_base)->clock.hw_time, static_cast<uint64_t>(now), __ATOMIC_RELEASE);
}

bool VirtualCard::Push(int port, const void *frame, size_t len, int status)
{
    // One reading serves both the stamp and the clock, so they describe the same instant.
    const int64_t now = Now();
    return PushAt(port, frame, len, status, static_cast<uint32_t>(now), now);
}

bool VirtualCard::Push(int port, const void *frame, size_t len, int status, uint32_t timestamp)
{
    // The given stamp goes into the frame only; the published clock still follows Now().
    return PushAt(port, frame, len, status, timestamp, Now());
}

bool VirtualCard::PushAt(int port, const void *frame, size_t len, int status, uint32_t timestamp, int64_t now)
{
    // Checked before anything is stored. Larger statuses would not fit the 8-bit field: 256 would
    // be cut to 0 and read as OK.
    if (port < 0 || port >= kPorts || frame == nullptr || len == 0 || len > kMaxFrame ||
        status < EXANIC_RX_FRAME_OK || status > EXANIC_RX_FRAME_HWOVFL)
        return false;
    PublishClock(now);
    vcard_chunk *ring = vcard_ring(m_base, port);
    vcard_port_state &state = Header(m_base)->port[port];
    const uint64_t head = __atomic_load_n(&state.head, __ATOMIC_RELAXED); // this thread's own store
    // Rounds up: 120 bytes take 1 chunk, 121 take 2, and the largest frame takes 137 of the ring's
    // 16384, so a frame cannot overwrite itself.
    const size_t chunks = (len + VCARD_CHUNK_PAYLOAD - 1) / VCARD_CHUNK_PAYLOAD;
    const auto *src = static_cast<const unsigned char *>(frame);

    // 1. Mark the chunks busy in their new lap before touching any payload.
    for (size_t i = 0; i < chunks; ++i) {
        vcard_info busy{};
        busy.flags = VCARD_INFO_BUSY;
        // A reader waiting at this position sees its own generation with BUSY and returns 0; one a
        // lap behind sees a newer generation and resynchronises.
        busy.generation = vcard_generation(head + i);
        __atomic_store_n(&vcard_slot(ring, head + i)->info, vcard_info_pack(busy), __ATOMIC_RELAXED);
    }

    // 2. Payloads, each word ordered after the busy marks.
    for (size_t i = 0; i < chunks; ++i) {
        const size_t offset = i * VCARD_CHUNK_PAYLOAD;
        const size_t bytes = std::min<size_t>(VCARD_CHUNK_PAYLOAD, len - offset);
        // Zeroed so that the unused tail of the last word is defined. Words beyond it keep old
        // data, which the length keeps readers from using.
        uint64_t words[VCARD_CHUNK_WORDS] = {};
        std::memcpy(words, src + offset, bytes);
        vcard_chunk *chunk = vcard_slot(ring, head + i);
        for (size_t w = 0; w < (bytes + 7) / 8; ++w)
            __atomic_store_n(&chunk->data[w], words[w], __ATOMIC_RELEASE);
    }

    // 3. Final infos, the first chunk last: seeing it final means the whole frame is there.
    vcard_info info{};
    info.timestamp = timestamp;
    info.status = static_cast<uint8_t>(status);
    // 250 bytes take 3 chunks with 10 in the last; 240 take 2 with 120. It is never 0, the value
    // that tells a reader another chunk follows.
    const auto lastBytes = static_cast<uint8_t>(len - (chunks - 1) * VCARD_CHUNK_PAYLOAD);
    // Counts down from chunks - 1 to 0. The flags stay 0, so each store also clears BUSY.
    for (size_t i = chunks; i-- > 0;) {
        info.length = i == chunks - 1 ? lastBytes : 0;
        info.generation = vcard_generation(head + i);
        __atomic_store_n(&vcard_slot(ring, head + i)->info, vcard_info_pack(info), __ATOMIC_RELEASE);
    }

    // 4. The write position, for readers that start or resynchronise.
    __atomic_store_n(&state.head, head + chunks, __ATOMIC_RELEASE);
    // A separate load and store suffice with one writer per port. The count is relaxed and orders
    // nothing else.
    __atomic_store_n(&state.frames, __atomic_load_n(&state.frames, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    return true;
}

uint64_t VirtualCard::FramesPushed(int port) const
{
    if (port < 0 || port >= kPorts)
        return 0;
    return __atomic_load_n(&Header(m_base)->port[port].frames, __ATOMIC_RELAXED);
}

uint32_t VirtualCard::ReadRegister(uint32_t index) const
{
    if (index >= kRegisters)
        return 0;
    // Relaxed: register accesses are atomic one by one but give no order among themselves or
    // against frames.
    return __atomic_load_n(&vcard_registers(m_base)[index], __ATOMIC_RELAXED);
}

bool VirtualCard::WriteRegister(uint32_t index, uint32_t value)
{
    if (index >= kRegisters)
        return false;
    __atomic_store_n(&vcard_registers(m_base)[index], value, __ATOMIC_RELAXED);
    return true;
}

// Unlike the two calls above, the pointer carries no index check, and it is valid only while this
// object lives.
volatile uint32_t *VirtualCard::Registers()
{
    return vcard_registers(m_base);
}

} // namespace vcard
