// The calling thread's record of the bus master: last error and search
// state, zero on the thread's first use.
#ifndef VORLIX_ONEWIRE_THREAD_STATE_H
#define VORLIX_ONEWIRE_THREAD_STATE_H

#include "onewire/onewire.h"

struct OwThreadRecord {
    int last_error;
    SearchState search;
};

OwThreadRecord &ow_thread_record();
void ow_set_last_error(int code);

#endif
