# shellcheck shell=bash
# The NAT lab's network: namespaces, links, routes and NAT rules. Sourced by natlab.sh.
#
#   public  198.18.0.0/24 (benchmark range, exists only inside the lab)
#     pub   198.18.0.1 (REST + main probe), 198.18.0.2 (assist probe)
#     ra    router A, WAN 198.18.0.11 (+ 198.18.0.12 for the two-address NAT), LAN 10.251.1.1/24
#     rb    router B, WAN 198.18.0.21, LAN 10.251.2.1/24
#   hosts  ha 10.251.1.2 behind A; hb 10.251.2.2 behind B, or 10.251.1.3 behind A (same NAT)
#
# Every namespace is named "knl<pid>-<role>", so a crashed run's leftovers can be told
# from a live run's and swept. Nothing is ever linked into the caller's own namespace: the
# lab cannot reach, and cannot be reached from, the machine's real networks.

LAB_PREFIX=knl
LAB_ID="${LAB_PREFIX}$$"

LAB_PUB_REST=198.18.0.1
LAB_PUB_ASSIST=198.18.0.2
LAB_RA_WAN=198.18.0.11
LAB_RA_WAN2=198.18.0.12
LAB_RB_WAN=198.18.0.21
LAB_RA_LAN=10.251.1.1
LAB_RB_LAN=10.251.2.1
LAB_HA_IP=10.251.1.2
LAB_HB_IP=10.251.2.2
LAB_HB_SAME_IP=10.251.1.3

lab_log() { echo "natlab: $*" >&2; }

lab_ns() { echo "${LAB_ID}-$1"; }

# Runs a command; on failure says which one and returns its status.
lab_run() {
    local out rc
    out=$("$@" 2>&1)
    rc=$?
    if [ "$rc" != 0 ]; then
        lab_log "failed ($rc): $*"
        [ -n "$out" ] && lab_log "  $out"
    fi
    return "$rc"
}

# Exits 77 (a ctest skip) when this machine cannot host the lab.
lab_require() {
    if [ "$(id -u)" != 0 ]; then
        echo "natlab: SKIP: needs root for network namespaces (running as uid $(id -u))"
        exit 77
    fi
    local tool
    for tool in ip nft python3; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "natlab: SKIP: '$tool' is not installed (scripts/setup installs it)"
            exit 77
        fi
    done
    local probe
    probe=$(lab_ns probe)
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "natlab: SKIP: 'ip netns add' does not work here"
        exit 77
    fi
    if ! ip netns exec "$probe" nft list tables >/dev/null 2>&1; then
        ip netns del "$probe" 2>/dev/null
        echo "natlab: SKIP: nftables does not work inside a network namespace here"
        exit 77
    fi
    ip netns del "$probe"
}

# Our namespaces, one name a line.
lab_list() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep "^${1:-$LAB_ID}-" || true
}

# Ends the processes still inside a namespace (only ones the lab started can be there),
# then deletes it, which takes its links and nft tables along.
lab_del_ns() {
    local ns=$1 pids i
    pids=$(ip netns pids "$ns" 2>/dev/null)
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null
        for i in 1 2 3 4 5 6 7 8 9 10; do
            pids=$(ip netns pids "$ns" 2>/dev/null)
            [ -z "$pids" ] && break
            sleep 0.2
        done
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    fi
    ip netns del "$ns" 2>/dev/null
    ! ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$ns"
}

# True while the pid belongs to a running lab script.
lab_pid_is_lab() {
    [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" | grep -q natlab
}

# Removes what an earlier run left behind when it was killed before it could clean up.
lab_sweep_stale() {
    local ns pid
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${LAB_PREFIX}[0-9]+-" || true); do
        pid=${ns#"$LAB_PREFIX"}
        pid=${pid%%-*}
        [ "$pid" = "$$" ] && continue
        lab_pid_is_lab "$pid" && continue
        lab_log "removing stale namespace $ns"
        lab_del_ns "$ns" || lab_log "could not remove $ns"
    done
}

# Removes every namespace of this run; true when none is left.
lab_down() {
    local ns ok=0
    for ns in $(lab_list); do
        lab_del_ns "$ns" || ok=1
    done
    [ -z "$(lab_list)" ] && return "$ok"
    lab_log "namespaces left behind: $(lab_list | tr '\n' ' ')"
    return 1
}

lab_new_ns() {
    local ns
    ns=$(lab_ns "$1")
    lab_run ip netns add "$ns" && lab_run ip -n "$ns" link set lo up
}

# The public segment: one bridge in "pub" carrying the server's two addresses; routers
# plug their WAN links into it.
lab_public() {
    local pub
    pub=$(lab_ns pub)
    lab_new_ns pub &&
        lab_run ip -n "$pub" link add pub0 type bridge &&
        lab_run ip -n "$pub" link set pub0 up &&
        lab_run ip -n "$pub" addr add "$LAB_PUB_REST/24" dev pub0 &&
        lab_run ip -n "$pub" addr add "$LAB_PUB_ASSIST/24" dev pub0
}

# The NAT rules of one router mode:
#   fixed      endpoint-independent mapping: the source port is kept for every destination
#   random     a fresh random port for every new mapping, so each destination sees another
#   blockudp   like fixed, but no UDP passes in either direction (TCP still does)
#   twoaddr    two public addresses: the main probe server sees the first, everyone else
#              the second
# Always: no unsolicited traffic from the WAN is forwarded in, and UDP addressed to the
# router itself is dropped before conntrack confirms it. Without that drop, a peer's punch
# that arrives before our own first one leaves would leave a conntrack entry holding the
# reply tuple, and the kernel would then move our mapping to another port.
lab_nft_rules() {
    local mode=$1 snat fwd=""
    case "$mode" in
    fixed | blockudp) snat='oifname "wan0" masquerade persistent' ;;
    random) snat='oifname "wan0" masquerade fully-random' ;;
    twoaddr)
        snat="ip daddr $LAB_PUB_REST oifname \"wan0\" snat to $LAB_RA_WAN
    oifname \"wan0\" snat to $LAB_RA_WAN2"
        ;;
    *)
        lab_log "unknown router mode $mode"
        return 1
        ;;
    esac
    [ "$mode" = blockudp ] && fwd='meta l4proto udp counter drop'
    cat <<EOF
table ip natlab {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    $snat
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    $fwd
    iifname "wan0" ct state new counter drop
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan0" meta l4proto udp counter drop
  }
}
EOF
}

# lab_router NAME MODE LAN_ADDR WAN_ADDR [WAN_ADDR2]
lab_router() {
    local name=$1 mode=$2 lan=$3 wan=$4 wan2=${5:-} ns pub rules
    ns=$(lab_ns "$name")
    pub=$(lab_ns pub)
    rules=$(lab_nft_rules "$mode") || return 1
    lab_new_ns "$name" &&
        lab_run ip -n "$ns" link add wan0 type veth peer name "$name" netns "$pub" &&
        lab_run ip -n "$pub" link set "$name" master pub0 up &&
        lab_run ip -n "$ns" addr add "$wan/24" dev wan0 &&
        { [ -z "$wan2" ] || lab_run ip -n "$ns" addr add "$wan2/24" dev wan0; } &&
        lab_run ip -n "$ns" link set wan0 up &&
        lab_run ip -n "$ns" link add lan0 type bridge &&
        lab_run ip -n "$ns" addr add "$lan/24" dev lan0 &&
        lab_run ip -n "$ns" link set lan0 up &&
        lab_run ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1 &&
        printf '%s\n' "$rules" | lab_run ip netns exec "$ns" nft -f -
}

# lab_host NAME ROUTER ADDR GATEWAY
lab_host() {
    local name=$1 router=$2 addr=$3 gw=$4 ns rns
    ns=$(lab_ns "$name")
    rns=$(lab_ns "$router")
    lab_new_ns "$name" &&
        lab_run ip -n "$ns" link add eth0 type veth peer name "$name" netns "$rns" &&
        lab_run ip -n "$rns" link set "$name" master lan0 up &&
        lab_run ip -n "$ns" addr add "$addr/24" dev eth0 &&
        lab_run ip -n "$ns" link set eth0 up &&
        lab_run ip -n "$ns" route add default via "$gw"
}

# The cases: router modes and where the two hosts sit.
lab_case_modes() {
    case "$1" in
    fixed) echo "fixed fixed" ;;
    random) echo "random fixed" ;;
    blocked) echo "fixed blockudp" ;;
    samenat) echo "fixed -" ;;
    twoaddr) echo "twoaddr fixed" ;;
    *) return 1 ;;
    esac
}
LAB_CASES="fixed random blocked samenat twoaddr"

# Builds the whole network of one case; hb's address goes to LAB_HB_ADDR.
lab_build() {
    local case=$1 modes ma mb
    modes=$(lab_case_modes "$case") || {
        lab_log "unknown case $case"
        return 1
    }
    read -r ma mb <<<"$modes"
    lab_public || return 1
    if [ "$ma" = twoaddr ]; then
        lab_router ra "$ma" "$LAB_RA_LAN" "$LAB_RA_WAN" "$LAB_RA_WAN2" || return 1
    else
        lab_router ra "$ma" "$LAB_RA_LAN" "$LAB_RA_WAN" || return 1
    fi
    lab_host ha ra "$LAB_HA_IP" "$LAB_RA_LAN" || return 1
    if [ "$mb" = - ]; then
        LAB_HB_ADDR=$LAB_HB_SAME_IP
        lab_host hb ra "$LAB_HB_ADDR" "$LAB_RA_LAN" || return 1
    else
        LAB_HB_ADDR=$LAB_HB_IP
        lab_router rb "$mb" "$LAB_RB_LAN" "$LAB_RB_WAN" || return 1
        lab_host hb rb "$LAB_HB_ADDR" "$LAB_RB_LAN" || return 1
    fi
}
