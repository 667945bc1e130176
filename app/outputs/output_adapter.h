// What each way of driving the outputs offers the chooser (output_path.cpp):
// the pigpio daemon's link (daemon_link.cpp) and the GPIO chip's
// (chip_link.cpp) each define one.
#ifndef VORLIX_OUTPUT_ADAPTER_H
#define VORLIX_OUTPUT_ADAPTER_H

struct OutputPath {
    // Re-establishes a lost link: 1 when the outputs can be driven again.
    int (*reconnect)();
    // Writes the eight levels: the set of outputs written. lost is set when
    // the link itself has failed (not when one output was refused).
    unsigned (*write)(unsigned mask, bool *lost);
    // Shutdown.
    void (*close)();
    // Ends the link's waits, and sends no further request, from another
    // thread while the outputs are being written; close ends that again.
    // Null for a link that never waits long.
    void (*interrupt)();
};

#endif
