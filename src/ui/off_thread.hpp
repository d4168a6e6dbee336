#pragma once
// Work run on a thread pool, its result delivered through a QFuture.
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace mb::ui {

namespace off_thread_detail {
struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
};
// Queues `job` under a standard mutex and has `pool` run the oldest queued job.
void hand_over(QThreadPool* pool, std::unique_ptr<Job> job);
}  // namespace off_thread_detail

// Qt's pool hands a task to its thread under Qt's own locks, which the thread checker cannot see, so
// whatever a task carries would look shared without a guard. The work goes through a queue under a
// standard mutex instead, and the task Qt runs carries nothing.
template <class Work>
QFuture<std::invoke_result_t<Work&>> run_off_thread(QThreadPool* pool, Work work) {
    using Result = std::invoke_result_t<Work&>;
    struct Call final : off_thread_detail::Job {
        Work work;
        QPromise<Result> promise;
        explicit Call(Work w) : work(std::move(w)) {}
        void run() override {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                } else {
                    promise.addResult(work());
                }
            } catch (...) {
                promise.setException(std::current_exception());
            }
            promise.finish();
        }
    };
    auto call = std::make_unique<Call>(std::move(work));
    call->promise.start();
    QFuture<Result> future = call->promise.future();
    off_thread_detail::hand_over(pool, std::move(call));
    return future;
}

}  // namespace mb::ui
