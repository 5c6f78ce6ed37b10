// CThread: one worker thread that runs queued tasks in the order they were queued.
// The snapshot thread queues every received frame here so that receiving never waits
// for decoding. Tasks still queued when Join is called are all run before the worker ends.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

class CThread {
public:
    CThread() : stop(false) {
        try {
            worker = std::thread([this] { _WorkerLoop(); });
        } catch (const std::exception& e) {
            std::cerr << "Failed to start thread: " << e.what() << std::endl;
        }
    }

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    ~CThread() {
        Join();
        std::queue<std::function<void()>>().swap(tasks);
    }

    // Queues f(args...) and returns the future of its result; an exception thrown by the
    // call ends up in that future. Throws std::runtime_error once the worker is stopping.
    template <typename F, typename... Args>
    auto Enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
        using Result = std::invoke_result_t<F, Args...>;
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [fn = std::forward<F>(f), ... callArgs = std::forward<Args>(args)]() mutable -> Result {
                return std::invoke(std::move(fn), std::move(callArgs)...);
            });
        std::future<Result> result = task->get_future();
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            if (stop) throw std::runtime_error("Enqueue on stopped CThread");
            tasks.emplace([task] { (*task)(); });
        }
        condition.notify_one();
        return result;
    }

    // Stops taking tasks, lets the worker finish the queued ones and waits for it.
    void Join() {
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            stop = true;
        }
        condition.notify_all();
        try {
            if (worker.joinable()) worker.join();
        } catch (const std::exception& e) {
            std::cerr << "Failed to join thread: " << e.what() << std::endl;
        }
    }

private:
    void _WorkerLoop() {
        pthread_setname_np(pthread_self(), "PktHdr");
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                condition.wait(lock, [this] { return stop || !tasks.empty(); });
                if (stop && tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop();
            }
            task();
        }
    }

    std::thread worker;
    std::queue<std::function<void()>> tasks;
    std::mutex queueMutex;
    std::condition_variable condition;
    bool stop;
};
