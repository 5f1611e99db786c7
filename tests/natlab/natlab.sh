#!/bin/bash
# The NAT lab: real Linux NATs (nftables in network namespaces) between two devices.
#
#   natlab.sh selfcheck         checks the lab's own network for every case
#   natlab.sh hold SECONDS      builds one case and waits (used to test the cleanup)
#
# Exits 77 (a skip) when not root or when network namespaces do not work. Every namespace
# of a run is removed when it ends, also on failure or interruption, and namespaces left
# by an earlier run that was killed outright are removed at start.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lab.sh
. "$here/lab.sh"

checker="$here/udpcheck.py"

on_exit() {
    trap - EXIT INT TERM HUP
    lab_down || lab_log "cleanup incomplete"
}

start_lab() {
    lab_require
    lab_sweep_stale
    trap on_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}

root_links() { ip -o link show | awk -F': ' '{print $2}' | sort; }

check_case() {
    local case=$1 hb_lan wan_b wan_a2=""
    lab_build "$case" || return 1
    if [ "$case" = samenat ]; then wan_b=$LAB_RA_WAN; else wan_b=$LAB_RB_WAN; fi
    [ "$case" = twoaddr ] && wan_a2=$LAB_RA_WAN2
    hb_lan=$LAB_HB_ADDR
    python3 "$checker" check "$case" \
        --ns-pub "$(lab_ns pub)" --ns-a "$(lab_ns ha)" --ns-b "$(lab_ns hb)" \
        --main "$LAB_PUB_REST:3478" --assist "$LAB_PUB_ASSIST:3479" --rest "$LAB_PUB_REST:8080" \
        --wan-a "$LAB_RA_WAN" ${wan_a2:+--wan-a2 "$wan_a2"} --wan-b "$wan_b" \
        --lan-a "$LAB_HA_IP" --lan-b "$hb_lan"
}

# Interrupting a run removes its namespaces; a killed run's are swept by the next one.
check_cleanup() {
    local fails=0 child i dead stale
    "$0" hold 30 &
    child=$!
    for i in $(seq 1 100); do
        # hb is made last: once it is there, the held run has its whole lab.
        lab_list "${LAB_PREFIX}${child}" | grep -q -- '-hb$' && break
        sleep 0.1
    done
    if [ -z "$(lab_list "${LAB_PREFIX}${child}")" ]; then
        echo "  FAIL the held lab did not come up"
        fails=1
    fi
    kill -TERM "$child"
    wait "$child" 2>/dev/null
    if [ -n "$(lab_list "${LAB_PREFIX}${child}")" ]; then
        echo "  FAIL an interrupted run left: $(lab_list "${LAB_PREFIX}${child}" | tr '\n' ' ')"
        fails=1
    else
        echo "  interrupted run cleaned up"
    fi

    sh -c 'exit 0' &
    dead=$!
    wait "$dead"
    stale="${LAB_PREFIX}${dead}-pub"
    if ip netns add "$stale"; then
        ip -n "$stale" link add pub0 type bridge
        lab_sweep_stale
        if [ -n "$(lab_list "${LAB_PREFIX}${dead}")" ]; then
            echo "  FAIL a stale namespace survived the sweep"
            ip netns del "$stale" 2>/dev/null
            fails=1
        else
            echo "  stale namespace swept"
        fi
    else
        echo "  FAIL could not make a stale namespace"
        fails=1
    fi
    return "$fails"
}

selfcheck() {
    local before after case failed=""
    start_lab
    before=$(root_links)
    for case in $LAB_CASES; do
        echo "case $case"
        if ! check_case "$case"; then
            failed="$failed $case"
        fi
        if ! lab_down; then
            failed="$failed $case(cleanup)"
        fi
    done
    echo "cleanup"
    check_cleanup || failed="$failed cleanup"
    after=$(root_links)
    if [ "$before" != "$after" ]; then
        echo "  FAIL links of this namespace changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
        failed="$failed isolation"
    fi
    if [ -n "$failed" ]; then
        echo "natlab selfcheck FAILED:$failed"
        return 1
    fi
    echo "natlab selfcheck passed"
}

hold() {
    start_lab
    lab_build fixed || exit 1
    # Bounded: the caller interrupts long before this ends.
    sleep "${1:-30}" &
    wait $!
}

case "${1:-}" in
selfcheck) selfcheck ;;
hold) hold "${2:-30}" ;;
*)
    echo "usage: $0 selfcheck | hold SECONDS" >&2
    exit 2
    ;;
esac
