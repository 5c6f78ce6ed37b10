// Writer side of the virtual ExaNIC: creates a card in POSIX shared memory,
// pushes frames into its two receive rings and reads and writes its devkit
// registers. The simulator and the tests play the network and the FPGA with it;
// the handler reads the same card through libexanic (exanic/*.h).
//
// A card named "exanic0" is the shared-memory object "/mdfeed-vcard-exanic0".
// Create() replaces a card of the same name: handles already open on the old
// one keep it alive but see no more frames. Destroying the object removes the
// card when CardOptions::removeOnDestroy is set (the default) and the name still
// refers to this card; otherwise the card stays until Remove().
//
// One thread at a time may push on a port (the ports are independent); any
// number of readers, in any process, may read a port, each at its own position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <exanic/fifo_rx.h>

namespace vcard {

// The card's clock rate by default: 6.2 ns a tick, not a whole number of ns, so that a
// tick count's conversion to ns is exercised as on a card.
constexpr uint32_t kDefaultTickHz = 161132812;

struct CardOptions {
    bool userImage = true;            // false: exanic_get_devkit_registers() returns NULL
    bool removeOnDestroy = true;      // false: the card outlives this object
    uint32_t tickHz = kDefaultTickHz; // the clock's ticks a second; 0: a card that keeps no time
};

class VirtualCard {
  public:
    static constexpr int kPorts = 2;
    static constexpr uint32_t kRegisters = 4096;
    static constexpr size_t kMaxFrame = 16384; // largest frame Push accepts
    static constexpr size_t kRingSize = 2 * 1024 * 1024;

    // Creates (or replaces) the card; nullptr on failure with the reason in *error.
    static std::unique_ptr<VirtualCard> Create(const std::string &device, const CardOptions &options = {},
                                               std::string *error = nullptr);
    // Removes the card of that name; false when there was none.
    static bool Remove(const std::string &device);
    // The shared-memory object name of a device.
    static std::string ShmName(const std::string &device);

    ~VirtualCard();
    VirtualCard(const VirtualCard &) = delete;
    VirtualCard &operator=(const VirtualCard &) = delete;

    const std::string &Device() const
    {
        return m_device;
    }

    // Publishes one frame of 1 to kMaxFrame bytes on a port with a frame status
    // (EXANIC_RX_FRAME_OK, _ABORTED, _CORRUPT or _HWOVFL), stamped with the low 32 bits
    // of the card's clock at the push (or with `timestamp`). False, and nothing pushed,
    // for a bad port, length or status. No allocation, no syscall (the clock is the vDSO's).
    bool Push(int port, const void *frame, size_t len, int status = EXANIC_RX_FRAME_OK);
    bool Push(int port, const void *frame, size_t len, int status, uint32_t timestamp);

    // The card's clock: ticks of TickHz() since the Unix epoch, CLOCK_REALTIME scaled, unless
    // held. 0 on a card that keeps no time.
    int64_t Now() const;
    uint32_t TickHz() const
    {
        return m_options.tickHz;
    }
    // Stops the clock at `ticks` (readers see it at once): frames pushed then carry known
    // stamps. ReleaseClock() goes back to the real time.
    void HoldClock(int64_t ticks);
    void ReleaseClock();

    // Frames pushed on a port since the card was created.
    uint64_t FramesPushed(int port) const;

    // Register access by index; out of range reads 0 and writes return false.
    uint32_t ReadRegister(uint32_t index) const;
    bool WriteRegister(uint32_t index, uint32_t value);
    // The register window itself (kRegisters entries), as the handler sees it.
    volatile uint32_t *Registers();

  private:
    VirtualCard(std::string device, const CardOptions &options, int fd, void *base);

    std::string m_device;
    CardOptions m_options;
    // Publishes the clock to readers when `now` is 1/8 s or more from what they have (or
    // behind it), before the frame it stamps.
    void PublishClock(int64_t now);
    bool PushAt(int port, const void *frame, size_t len, int status, uint32_t timestamp, int64_t now);

    int m_fd;     // kept open to recognise this card at removal
    void *m_base; // the whole card, mapped shared
    bool m_held = false;
    int64_t m_heldTicks = 0;
    int64_t m_published = 0; // hw_time as readers have it
};

} // namespace vcard
