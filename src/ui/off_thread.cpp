#include "ui/off_thread.hpp"

#include <deque>
#include <mutex>

namespace mb::ui::off_thread_detail {
namespace {
std::mutex queue_mutex;
std::deque<std::unique_ptr<Job>> queue;

// One pooled run per queued job, so every job runs exactly once, whichever pooled task takes it.
void run_oldest() {
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
    }
    job->run();
}
}  // namespace

void hand_over(QThreadPool* pool, std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(queue_mutex);
        queue.push_back(std::move(job));
    }
    pool->start(&run_oldest);
}

}  // namespace mb::ui::off_thread_detail
