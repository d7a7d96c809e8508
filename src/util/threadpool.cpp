#include "util/threadpool.h"

#include <algorithm>
#include <system_error>

#include "util/strings.h"

namespace threadpool {
namespace {

// Heap order for std::push_heap / std::pop_heap: the smallest priority on top.
bool runsLater(const Executer::Task& a, const Executer::Task& b) {
    return a.priority > b.priority;
}

}  // namespace

Executer::Executer(std::string name, int count) : name_(std::move(name)) {
    addThreads(count);
}

Executer::~Executer() {
    stop_.exchange(true);
    {
        // Taking the mutex orders the store before any worker's next check,
        // so no worker misses the wake-up between its check and its wait.
        std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
    // Only a pool without workers has tasks left; their promises break.
    tasks_.clear();
}

void Executer::addThreads(int count) {
    for (int i = 0; i < count; ++i) {
        std::string label = "threadpool_" + name_ + "_" + std::to_string(i);
        try {
            threads_.emplace_back([this, label = std::move(label)] {
                utils::set_thread_name(label);
                run();
            });
        } catch (const std::system_error&) {
            // Fewer workers only make the pool slower; none at all would
            // leave every task waiting forever.
            if (threads_.empty())
                throw;
            return;
        }
    }
}

void Executer::push(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        std::push_heap(tasks_.begin(), tasks_.end(), runsLater);
    }
    wake_.notify_one();
}

void Executer::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !tasks_.empty() || stop_.load(); });
            if (tasks_.empty())
                return;  // stopping, and nothing left to run
            std::pop_heap(tasks_.begin(), tasks_.end(), runsLater);
            task = std::move(tasks_.back());
            tasks_.pop_back();
        }
        task.promise->complete();
    }
}

}  // namespace threadpool
