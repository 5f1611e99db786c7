#!/bin/bash
# The NAT lab: real Linux NATs (nftables in network namespaces) between two devices.
#
#   natlab.sh selfcheck                 checks the lab's own network for every case
#   natlab.sh cases BIN ISOLATE [CASE]  runs two test hosts through every case (or one):
#                                       BIN, the lab's QtTest, runs in the public namespace
#                                       with the fake server, each host in its own network
#   natlab.sh hold SECONDS              builds one case and waits (to test the cleanup)
#
# Exits 77 (a skip) when not root or when network namespaces do not work. Every namespace
# of a run is removed when it ends, also on failure or interruption, and namespaces left
# by an earlier run that was killed outright are removed at start.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lab.sh
. "$here/lab.sh"

checker="$here/udpcheck.py"

# The long steps run in the background and are waited for: bash runs a trap only once
# the foreground command has ended, but interrupts a wait at once.
LAB_CHILD=""
run_bg() {
    "$@" &
    LAB_CHILD=$!
    wait "$LAB_CHILD"
    local rc=$?
    LAB_CHILD=""
    return "$rc"
}

on_exit() {
    trap - EXIT INT TERM HUP
    [ -n "$LAB_CHILD" ] && kill -TERM "$LAB_CHILD" 2>/dev/null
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
    run_bg python3 "$checker" check "$case" \
        --ns-pub "$(lab_ns pub)" --ns-a "$(lab_ns ha)" --ns-b "$(lab_ns hb)" \
        --main "$LAB_PUB_REST:3478" --assist "$LAB_PUB_ASSIST:3479" --rest "$LAB_PUB_REST:8080" \
        --wan-a "$LAB_RA_WAN" ${wan_a2:+--wan-a2 "$wan_a2"} --wan-b "$wan_b" \
        --lan-a "$LAB_HA_IP" --lan-b "$hb_lan"
}

# Interrupting a run removes its namespaces; a killed run's are swept by the next one.
check_cleanup() {
    local fails=0 child i dead stale
    bash "$here/natlab.sh" hold 30 &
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

# One case: a fresh lab, the QtTest in "pub", its row appended to the results file.
run_case() {
    local case=$1 bin=$2 isolate=$3 results=$4 lan_b wan_b rc
    lab_build "$case" || return 1
    if [ "$case" = samenat ]; then wan_b=$LAB_RA_WAN; else wan_b=$LAB_RB_WAN; fi
    lan_b=$LAB_HB_ADDR
    # Bounded below ctest's timeout, so that the traps still run.
    run_bg timeout -k 5 50 ip netns exec "$(lab_ns pub)" env \
        NATLAB_CASE="$case" NATLAB_RESULTS="$results" \
        NATLAB_NS_A="$(lab_ns ha)" NATLAB_NS_B="$(lab_ns hb)" \
        NATLAB_SERVER_IP="$LAB_PUB_REST" NATLAB_ASSIST_IP="$LAB_PUB_ASSIST" \
        NATLAB_LAN_A="$LAB_HA_IP" NATLAB_LAN_B="$lan_b" \
        NATLAB_WAN_A="$LAB_RA_WAN" NATLAB_WAN_B="$wan_b" \
        NATLAB_WRAPPER="$here/in-netns.sh" \
        bash "$isolate" "$bin" -maxwarnings 0
    rc=$?
    [ "$rc" = 124 ] && lab_log "case $case timed out"
    return "$rc"
}

cases() {
    local bin=${1:?} isolate=${2:?} only=${3:-} list case failed="" results table
    [ -x "$bin" ] || {
        lab_log "no test binary at $bin"
        return 2
    }
    start_lab
    list=${only:-$LAB_CASES}
    results=$(mktemp "${TMPDIR:-/tmp}/natlab-results.XXXXXX")
    for case in $list; do
        echo "=== case $case"
        run_case "$case" "$bin" "$isolate" "$results" || failed="$failed $case"
        lab_down || failed="$failed $case(cleanup)"
    done
    table=$(
        echo "NAT lab results (A connects to B)"
        echo "| case | NAT A | NAT B | hole A | hole B | path | connect to keyed | relay start after hole request | chat | share list | download |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|"
        cat "$results"
    )
    rm -f "$results"
    echo
    echo "$table"
    # ctest shows a passing test's output only with -V; the table is kept beside the build.
    [ -n "${NATLAB_TABLE:-}" ] && echo "$table" >"$NATLAB_TABLE"
    if [ -n "$failed" ]; then
        echo "natlab cases FAILED:$failed"
        return 1
    fi
    echo "natlab cases passed"
}

hold() {
    start_lab
    lab_build fixed || exit 1
    # Bounded: the caller interrupts long before this ends (and the trap ends the sleep,
    # which would otherwise hold the caller's output open).
    run_bg sleep "${1:-30}"
}

case "${1:-}" in
selfcheck) selfcheck ;;
cases) cases "${2:-}" "${3:-}" "${4:-}" ;;
hold) hold "${2:-30}" ;;
*)
    echo "usage: $0 selfcheck | cases BIN ISOLATE [CASE] | hold SECONDS" >&2
    exit 2
    ;;
esac
