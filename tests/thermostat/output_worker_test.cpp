// The output worker's hand-over, with a write of the test's own that waits
// at a gate: which masks are written when they come faster than the writes,
// which answer the window gets, and what the shutdown waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/outputs/output_worker.h"

namespace {

constexpr unsigned WRITTEN_BITS = 0x0F;
constexpr int LONG_WAIT_MS = 20000;

// The write: it records its mask, then waits until the gate lets it end.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    std::vector<unsigned> started;
    int finished = 0;
    int answered = 0;
};
Gate *gate;

unsigned gated_write(unsigned mask)
{
    std::unique_lock<std::mutex> hold(gate->lock);
    gate->started.push_back(mask);
    gate->changed.notify_all();
    gate->changed.wait(hold, [] { return gate->open; });
    ++gate->finished;
    gate->changed.notify_all();
    return mask & WRITTEN_BITS;
}

void count_answer()
{
    std::lock_guard<std::mutex> hold(gate->lock);
    ++gate->answered;
    gate->changed.notify_all();
}

class OutputWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        gate = &state;
        output_worker_start(gated_write, count_answer);
    }
    void TearDown() override
    {
        set_gate(true);
        output_worker_stop(LONG_WAIT_MS);
    }

    void set_gate(bool open)
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.open = open;
        state.changed.notify_all();
    }

    // Until pred holds under the gate's lock: whether it came.
    template <typename Pred> bool wait_for(Pred pred)
    {
        std::unique_lock<std::mutex> hold(state.lock);
        return state.changed.wait_for(hold, std::chrono::milliseconds(LONG_WAIT_MS), pred);
    }

    Gate state;
};

TEST_F(OutputWorker, MasksThatComeWhileOneIsWrittenAreReplacedByTheNewest)
{
    set_gate(false);
    output_worker_submit(0x01);
    ASSERT_TRUE(wait_for([this] { return state.started.size() == 1; }));
    output_worker_submit(0x02);
    output_worker_submit(0x13);
    EXPECT_FALSE(output_worker_settled());
    set_gate(true);
    ASSERT_TRUE(wait_for([this] { return state.answered == 2; }));

    EXPECT_EQ(state.started, (std::vector<unsigned>{0x01, 0x13}));
    // The window takes the newest answer only: the mask and what was
    // written of it.
    OutputAnswer answer{};
    ASSERT_EQ(output_worker_answer(&answer), 1);
    EXPECT_EQ(answer.mask, 0x13u);
    EXPECT_EQ(answer.written, 0x03u);
    EXPECT_EQ(output_worker_answer(&answer), 0);
    EXPECT_TRUE(output_worker_settled());
}

TEST_F(OutputWorker, AWriteIsOverdueFromTheNextHandOverUntilItIsAnswered)
{
    set_gate(false);
    output_worker_submit(0x01);
    ASSERT_TRUE(wait_for([this] { return state.started.size() == 1; }));
    EXPECT_FALSE(output_worker_overdue());
    output_worker_submit(0x02);
    EXPECT_TRUE(output_worker_overdue());
    set_gate(true);
    ASSERT_TRUE(wait_for([this] { return state.answered == 2; }));
    EXPECT_FALSE(output_worker_overdue());
    // An idle worker is never overdue, however many hand-overs it answered.
    for (unsigned mask : {0x04u, 0x05u, 0x06u}) {
        int before = state.answered;
        output_worker_submit(mask);
        ASSERT_TRUE(wait_for([&] { return state.answered == before + 1; }));
        EXPECT_FALSE(output_worker_overdue());
    }
}

TEST_F(OutputWorker, EveryMaskHandedOverToAnIdleWorkerIsWrittenAndAnswered)
{
    for (unsigned mask : {0x00u, 0xFFu, 0x00u}) {
        int before = state.answered;
        output_worker_submit(mask);
        ASSERT_TRUE(wait_for([&] { return state.answered == before + 1; }));
        OutputAnswer answer{};
        ASSERT_EQ(output_worker_answer(&answer), 1);
        EXPECT_EQ(answer.mask, mask);
        EXPECT_EQ(answer.written, mask & WRITTEN_BITS);
    }
    EXPECT_EQ(state.started, (std::vector<unsigned>{0x00, 0xFF, 0x00}));
}

TEST_F(OutputWorker, TheShutdownWaitsForTheWriteUnderWay)
{
    set_gate(false);
    output_worker_submit(0x05);
    ASSERT_TRUE(wait_for([this] { return state.started.size() == 1; }));
    int stopped = -1;
    std::thread shutdown([&stopped] { stopped = output_worker_stop(LONG_WAIT_MS); });
    set_gate(true);
    shutdown.join();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(state.finished, 1);
}

TEST_F(OutputWorker, AWriteThatDoesNotEndInTimeIsLeftBehindAndWhatWaitsIsDropped)
{
    set_gate(false);
    output_worker_submit(0x05);
    ASSERT_TRUE(wait_for([this] { return state.started.size() == 1; }));
    output_worker_submit(0x06);
    EXPECT_EQ(output_worker_stop(50), 0);
    // The thread left behind ends its write, takes nothing more and tells
    // nobody.
    set_gate(true);
    ASSERT_TRUE(wait_for([this] { return state.finished == 1; }));
    EXPECT_EQ(state.started, (std::vector<unsigned>{0x05}));
    EXPECT_EQ(state.answered, 0);
    // A new worker starts afresh.
    output_worker_start(gated_write, count_answer);
    output_worker_submit(0x09);
    ASSERT_TRUE(wait_for([this] { return state.answered == 1; }));
    OutputAnswer answer{};
    ASSERT_EQ(output_worker_answer(&answer), 1);
    EXPECT_EQ(answer.mask, 0x09u);
}

}  // namespace
