#!/bin/sh
# Starts the test host inside the lab namespace named by NATLAB_NETNS. `ip netns exec`
# replaces itself with the program, so the pid the caller holds is the host's own.
set -eu
: "${NATLAB_NETNS:?}" "${NATLAB_TESTHOST:?}"
exec ip netns exec "$NATLAB_NETNS" "$NATLAB_TESTHOST" "$@"
