// The outputs written on a thread of their own, so that the window never
// waits for the daemon: each cycle hands its levels over and goes on, and
// the answer comes back as an event once the eight outputs are written.
// When writing takes longer than a cycle, a mask not yet taken is replaced
// by the next one: the newest levels win.
//
//   output_worker_start    start the worker with what writes a mask (the set written) and what
//                          tells the window an answer is ready (called on the worker's thread)
//   output_worker_submit   hand over a mask
//   output_worker_answer   the newest answer not taken yet: 1, or 0 when there is none
//   output_worker_settled  nothing waiting, nothing being written, no answer left untaken
//   output_worker_overdue  the write under way was handed over before the latest hand-over: the
//                          levels of a cycle not answered by the next cycle's hand-over
//   output_worker_stop     end the worker, waiting at most wait_ms for the write under way:
//                          1 when it has ended, 0 when it was left behind (it still holds the link)
#ifndef VORLIX_OUTPUT_WORKER_H
#define VORLIX_OUTPUT_WORKER_H

struct OutputAnswer {
    unsigned mask;
    unsigned written;
};

void output_worker_start(unsigned (*write)(unsigned mask), void (*answered)());
void output_worker_submit(unsigned mask);
int output_worker_answer(OutputAnswer *answer);
bool output_worker_settled();
bool output_worker_overdue();
int output_worker_stop(int wait_ms);

#endif
