// The thread that writes the outputs, and the hand-over to and from it.
#include "app/outputs/output_worker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Worker {
    unsigned (*write)(unsigned mask);
    void (*answered)();
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    bool waiting = false;  // a mask handed over and not taken yet
    unsigned waiting_mask = 0;
    // Hand-overs so far, and the one whose mask is waiting or being written.
    unsigned long handovers = 0;
    unsigned long waiting_handover = 0;
    unsigned long writing_handover = 0;
    bool writing = false;
    bool has_answer = false;
    OutputAnswer answer{};
    bool stopping = false;
    bool ended = false;
    std::thread thread;
};

// The running worker. One left behind at shutdown keeps its own, which is
// never freed: its thread may still come back to it.
Worker *worker;

void work(Worker *w)
{
    std::unique_lock<std::mutex> hold(w->lock);
    while (true) {
        w->wake.wait(hold, [w] { return w->waiting || w->stopping; });
        if (w->stopping)
            break;
        unsigned mask = w->waiting_mask;
        w->waiting = false;
        w->writing = true;
        w->writing_handover = w->waiting_handover;
        hold.unlock();
        unsigned written = w->write(mask);
        hold.lock();
        w->writing = false;
        if (w->stopping)
            break;
        w->answer = {mask, written};
        w->has_answer = true;
        hold.unlock();
        w->answered();
        hold.lock();
    }
    w->ended = true;
    w->done.notify_all();
}

}  // namespace

void output_worker_start(unsigned (*write)(unsigned mask), void (*answered)())
{
    if (worker)
        return;
    worker = new Worker;
    worker->write = write;
    worker->answered = answered;
    worker->thread = std::thread(work, worker);
}

void output_worker_submit(unsigned mask)
{
    if (!worker)
        return;
    std::lock_guard<std::mutex> hold(worker->lock);
    worker->waiting_mask = mask;
    worker->waiting = true;
    worker->waiting_handover = ++worker->handovers;
    worker->wake.notify_one();
}

int output_worker_answer(OutputAnswer *answer)
{
    if (!worker)
        return 0;
    std::lock_guard<std::mutex> hold(worker->lock);
    if (!worker->has_answer)
        return 0;
    *answer = worker->answer;
    worker->has_answer = false;
    return 1;
}

bool output_worker_settled()
{
    if (!worker)
        return true;
    std::lock_guard<std::mutex> hold(worker->lock);
    return !worker->waiting && !worker->writing && !worker->has_answer;
}

bool output_worker_overdue()
{
    if (!worker)
        return false;
    std::lock_guard<std::mutex> hold(worker->lock);
    return worker->writing && worker->writing_handover < worker->handovers;
}

int output_worker_stop(int wait_ms)
{
    if (!worker)
        return 1;
    Worker *w = worker;
    worker = nullptr;
    bool ended;
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->stopping = true;
        w->wake.notify_one();
        ended = w->done.wait_for(hold, std::chrono::milliseconds(wait_ms), [w] { return w->ended; });
    }
    if (!ended) {
        // A write that would not end: the process ends around it, without
        // its static destructors (close_gpio).
        w->thread.detach();
        return 0;
    }
    w->thread.join();
    delete w;
    return 1;
}
