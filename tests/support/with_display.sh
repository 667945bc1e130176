#!/bin/sh
# Runs one test program under a private Xvfb (1920 x 1080) with its own
# D-Bus session, so that GUI tests never share a display or a pointer.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" dbus-run-session -- "$@"
