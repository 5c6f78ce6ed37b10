// Update messages ZeroMQ sends without copying them: mdfanout fills a buffer of the pool in
// place, hands it to zmq_msg_init_data, and ZeroMQ gives it back through Release once the
// last subscriber's copy has been written (on its I/O thread, or at once when it drops the
// message). A copying zmq_send cost an allocation, a copy of up to max-message-bytes and,
// as the queue grew, page faults for every message.
//
// Threads: Take, Handed and GiveBack on mdfanout's thread only; Release on any. Returned buffers go onto a
// lock-free stack that the taker empties whole with one exchange, so no ABA.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

class MessagePool {
public:
    struct Buffer {
        Buffer* next;
        MessagePool* pool;
        alignas(16) unsigned char data[1];  // `bytes` long
    };

    explicit MessagePool(size_t bytes) : m_bytes(bytes) {}
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;
    // Only after ZeroMQ's context has ended: it holds the buffers of unsent messages until then.
    ~MessagePool() {
        Free(m_free);
        Free(m_returned.exchange(nullptr, std::memory_order_acquire));
    }

    size_t Bytes() const { return m_bytes; }
    size_t Allocated() const { return m_allocated; }
    // Buffers handed to ZeroMQ that it has not given back yet.
    uint64_t InFlight() const { return m_handed - m_released.load(std::memory_order_relaxed); }
    // `b` goes to ZeroMQ now (zmq_msg_init_data with Release).
    void Handed() { ++m_handed; }
    // A buffer taken and never handed over, back to the pool.
    void GiveBack(Buffer* b) {
        b->next = m_free;
        m_free = b;
    }

    // A buffer of Bytes() bytes: a returned one when there is one, else a new one.
    Buffer* Take() {
        if (m_free == nullptr) m_free = m_returned.exchange(nullptr, std::memory_order_acquire);
        if (m_free != nullptr) {
            Buffer* b = m_free;
            m_free = b->next;
            return b;
        }
        void* p = std::aligned_alloc(alignof(Buffer), Size());
        if (p == nullptr) throw std::bad_alloc();
        ++m_allocated;
        Buffer* b = static_cast<Buffer*>(p);
        b->next = nullptr;
        b->pool = this;
        return b;
    }

    // zmq_free_fn: `hint` is the Buffer.
    static void Release(void* /*data*/, void* hint) {
        Buffer* b = static_cast<Buffer*>(hint);
        MessagePool* pool = b->pool;
        pool->m_released.fetch_add(1, std::memory_order_relaxed);
        Buffer* head = pool->m_returned.load(std::memory_order_relaxed);
        do {
            b->next = head;
        } while (
            !pool->m_returned.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
    }

private:
    size_t Size() const {
        const size_t raw = offsetof(Buffer, data) + m_bytes;
        return (raw + alignof(Buffer) - 1) / alignof(Buffer) * alignof(Buffer);
    }
    static void Free(Buffer* b) {
        while (b != nullptr) {
            Buffer* next = b->next;
            std::free(b);
            b = next;
        }
    }

    const size_t m_bytes;
    Buffer* m_free = nullptr;
    size_t m_allocated = 0;
    std::atomic<Buffer*> m_returned{nullptr};
    uint64_t m_handed = 0;
    std::atomic<uint64_t> m_released{0};
};
