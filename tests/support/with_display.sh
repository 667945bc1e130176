#!/bin/sh
# Runs one test program under a private Xvfb (1920 x 1080) with its own
# D-Bus session, so that GUI tests never share a display or a pointer.
# -noreset: the server must not regenerate when xvfb-run's own first client
# leaves, or the test program may find no display.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" dbus-run-session -- "$@"
