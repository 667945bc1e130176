// The event loop and its dispatch table.
//
//   dispatch_event   act on one event: 1 to go on, 0 after a close request
//   run_event_loop   wait_event and dispatch_event until the close request
#ifndef VORLIX_EVENT_LOOP_H
#define VORLIX_EVENT_LOOP_H

#include "app/window.h"

int dispatch_event(const AppEvent &event);
void run_event_loop();

#endif
