// A register window that records every load and store made through it, in order.
//
// The window lives in pages kept inaccessible while recording. Each access
// faults; the handler notes the register and whether it was a store (the page
// fault error code), opens the pages and sets the x86 trap flag, so the
// faulting instruction runs once and traps; the trap handler then reads the
// register's value, records the access and closes the pages again. The code
// under test keeps its plain volatile accesses and cannot tell.
//
// One recorder at a time, used from one thread.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

class RegisterRecorder {
public:
    struct Access {
        uint32_t index;
        uint32_t value;
        bool write;
        bool operator==(const Access&) const = default;
    };

    explicit RegisterRecorder(size_t regCount = 2048)
        : m_bytes((regCount * sizeof(uint32_t) + PAGE - 1) & ~(PAGE - 1)), m_accesses(MAX_ACCESSES) {
        void* mem = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        m_base = static_cast<uint32_t*>(mem == MAP_FAILED ? nullptr : mem);
        s_active = this;
        struct sigaction sa {};
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = &OnSegv;
        sigaction(SIGSEGV, &sa, &m_oldSegv);
        sa.sa_sigaction = &OnTrap;
        sigaction(SIGTRAP, &sa, &m_oldTrap);
    }
    ~RegisterRecorder() {
        Stop();
        sigaction(SIGSEGV, &m_oldSegv, nullptr);
        sigaction(SIGTRAP, &m_oldTrap, nullptr);
        s_active = nullptr;
        if (m_base != nullptr) munmap(m_base, m_bytes);
    }
    RegisterRecorder(const RegisterRecorder&) = delete;
    RegisterRecorder& operator=(const RegisterRecorder&) = delete;

    volatile uint32_t* Window() const { return m_base; }
    // Direct access for setting up and checking, only while not recording.
    uint32_t& operator[](uint32_t index) { return m_base[index]; }

    // Forgets earlier accesses and records from now on every access to the pages
    // that hold registers firstReg..lastReg (recording costs two signals per
    // access, so a test may watch only the pages it needs).
    void Start(uint32_t firstReg = 0, uint32_t lastReg = UINT32_MAX) {
        const size_t first = (size_t{firstReg} * sizeof(uint32_t)) & ~(PAGE - 1);
        const size_t last = std::min(m_bytes, (size_t{lastReg} * sizeof(uint32_t) + PAGE) & ~(PAGE - 1));
        m_watched = reinterpret_cast<char*>(m_base) + first;
        m_watchedBytes = last > first ? last - first : 0;
        m_count = 0;
        m_overflow = false;
        m_recording = true;
        mprotect(m_watched, m_watchedBytes, PROT_NONE);
    }
    void Stop() {
        if (!m_recording) return;
        m_recording = false;
        mprotect(m_watched, m_watchedBytes, PROT_READ | PROT_WRITE);
    }

    std::vector<Access> Accesses() const {
        EXPECT_FALSE(m_overflow) << "more than " << MAX_ACCESSES << " register accesses";
        return std::vector<Access>(m_accesses.begin(), m_accesses.begin() + static_cast<std::ptrdiff_t>(m_count));
    }
    std::vector<Access> Writes() const {
        std::vector<Access> writes;
        for (const Access& a : Accesses()) {
            if (a.write) writes.push_back(a);
        }
        return writes;
    }

private:
    static constexpr size_t PAGE = 4096;
    static constexpr size_t MAX_ACCESSES = 1 << 17;
    static constexpr greg_t TRAP_FLAG = 0x100;
    static constexpr greg_t PF_WRITE = 0x2;

    static void OnSegv(int sig, siginfo_t* info, void* context) {
        RegisterRecorder* self = s_active;
        auto* addr = static_cast<char*>(info->si_addr);
        char* watched = self != nullptr ? self->m_watched : nullptr;
        if (self == nullptr || !self->m_recording || addr < watched || addr >= watched + self->m_watchedBytes) {
            // Not ours: give the fault back to whoever handled it before.
            if (self != nullptr)
                sigaction(SIGSEGV, &self->m_oldSegv, nullptr);
            else
                signal(sig, SIG_DFL);
            return;
        }
        auto* uc = static_cast<ucontext_t*>(context);
        self->m_pending.index =
            static_cast<uint32_t>((addr - reinterpret_cast<char*>(self->m_base)) / sizeof(uint32_t));
        self->m_pending.write = (uc->uc_mcontext.gregs[REG_ERR] & PF_WRITE) != 0;
        self->m_hasPending = true;
        mprotect(watched, self->m_watchedBytes, PROT_READ | PROT_WRITE);
        uc->uc_mcontext.gregs[REG_EFL] |= TRAP_FLAG;
    }

    static void OnTrap(int, siginfo_t*, void* context) {
        RegisterRecorder* self = s_active;
        if (self == nullptr || !self->m_hasPending) return;
        auto* uc = static_cast<ucontext_t*>(context);
        uc->uc_mcontext.gregs[REG_EFL] &= ~TRAP_FLAG;
        self->m_hasPending = false;
        Access access = self->m_pending;
        access.value = self->m_base[access.index];
        if (self->m_count < MAX_ACCESSES) {
            self->m_accesses[self->m_count++] = access;
        } else {
            self->m_overflow = true;
        }
        if (self->m_recording) mprotect(self->m_watched, self->m_watchedBytes, PROT_NONE);
    }

    inline static RegisterRecorder* s_active = nullptr;

    size_t m_bytes;
    uint32_t* m_base = nullptr;
    char* m_watched = nullptr;
    size_t m_watchedBytes = 0;
    std::vector<Access> m_accesses;  // preallocated: the handlers must not allocate
    size_t m_count = 0;
    bool m_overflow = false;
    volatile bool m_recording = false;
    volatile bool m_hasPending = false;
    Access m_pending{};
    struct sigaction m_oldSegv {};
    struct sigaction m_oldTrap {};
};

inline std::ostream& operator<<(std::ostream& os, const RegisterRecorder::Access& a) {
    return os << (a.write ? "write " : "read ") << a.index << " = 0x" << std::hex << a.value << std::dec;
}
