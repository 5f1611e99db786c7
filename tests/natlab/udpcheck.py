#!/usr/bin/env python3
"""Small UDP/TCP probes that check the NAT lab's network behaves as each case needs.

serve  answers every UDP datagram and every TCP connection with the address and port it
       saw them come from, as JSON, for a bounded number of seconds;
map    sends one datagram from a fixed local port to each server and prints what each
       saw (null for no answer);
punch  sends from a fixed local port to a peer every 100 ms while counting what arrives
       from it, for a bounded number of seconds;
tcp    connects to a server and prints what it saw (null when it could not connect);
check  runs the others in the lab's namespaces and compares with what a case needs.

Every result is one JSON line on stdout. Every wait is bounded.
"""

import argparse
import json
import select
import socket
import subprocess
import sys
import time


def addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def serve(args):
    socks = []
    for a in args.udp:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(addr(a))
        socks.append(s)
    listeners = []
    for a in args.tcp:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(addr(a))
        s.listen(8)
        listeners.append(s)
    print(json.dumps({"ready": True}), flush=True)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        ready, _, _ = select.select(socks + listeners, [], [], 0.1)
        for s in ready:
            if s in listeners:
                conn, peer = s.accept()
                with conn:
                    conn.sendall(json.dumps({"ip": peer[0], "port": peer[1]}).encode())
                continue
            data, peer = s.recvfrom(2048)
            s.sendto(json.dumps({"ip": peer[0], "port": peer[1]}).encode(), peer)


def udp_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    return s


def map_(args):
    s = udp_socket(args.port)
    s.settimeout(args.timeout)
    seen = []
    for target in args.to:
        answer = None
        # A few tries: the first datagram through a fresh NAT path may be the one lost.
        for _ in range(3):
            s.sendto(b"map", addr(target))
            try:
                data, _ = s.recvfrom(2048)
                answer = json.loads(data)
                break
            except (socket.timeout, ValueError):
                continue
        seen.append(answer)
    print(json.dumps(seen))


def punch(args):
    s = udp_socket(args.port)
    s.setblocking(False)
    peer = addr(args.peer)
    got = 0
    senders = set()
    end = time.monotonic() + args.seconds
    next_send = 0.0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_send:
            try:
                s.sendto(b"punch", peer)
            except OSError:
                pass  # e.g. no route; keep counting what arrives
            next_send = now + 0.1
        ready, _, _ = select.select([s], [], [], 0.05)
        if ready:
            try:
                data, sender = s.recvfrom(2048)
            except OSError:
                continue
            if data == b"punch":
                got += 1
                senders.add("%s:%d" % sender)
    print(json.dumps({"received": got, "from": sorted(senders)}))


def tcp(args):
    try:
        with socket.create_connection(addr(args.to), timeout=args.timeout) as c:
            c.settimeout(args.timeout)
            print(c.recv(2048).decode())
    except OSError:
        print("null")


# What each case's network must do, per router mode and for punching between the hosts:
#   wan   simultaneous sends to each other's main-server mapping get through both ways
#   lan   sends to each other's LAN address get through both ways
#   none  nothing gets through, neither to the mapping nor to the LAN address
CASES = {
    "fixed": ("fixed", "fixed", "wan"),
    "random": ("random", "fixed", "none"),
    "blocked": ("fixed", "blockudp", "none"),
    "samenat": ("fixed", "fixed", "lan"),
    "twoaddr": ("twoaddr", "fixed", "none"),
}


def in_ns(ns, *argv):
    return ["ip", "netns", "exec", ns, sys.executable, __file__] + list(argv)


def run_json(ns, *argv, timeout=15):
    out = subprocess.run(in_ns(ns, *argv), capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), out.stderr.strip()))
    return json.loads(out.stdout.strip().splitlines()[-1])


def check_mapping(mode, seen, tcp_seen, wan, wan2, errors, who):
    main, assist = seen
    if tcp_seen is None or tcp_seen.get("ip") != wan:
        errors.append("%s: TCP to the server seen as %r, expected from %s" % (who, tcp_seen, wan))
    if mode == "blockudp":
        if main is not None or assist is not None:
            errors.append("%s: UDP passed a router that blocks it: %r" % (who, seen))
        return
    if main is None or assist is None:
        errors.append("%s: a probe server did not answer: %r" % (who, seen))
        return
    if mode == "twoaddr":
        if main["ip"] != wan or assist["ip"] != wan2:
            errors.append("%s: expected %s and %s, saw %r" % (who, wan, wan2, seen))
        return
    if main["ip"] != wan or assist["ip"] != wan:
        errors.append("%s: expected public address %s, saw %r" % (who, wan, seen))
    if mode == "fixed" and main["port"] != assist["port"]:
        errors.append("%s: fixed NAT gave two ports: %r" % (who, seen))
    if mode == "random" and main["port"] == assist["port"]:
        errors.append("%s: random NAT kept one port for two destinations: %r" % (who, seen))


def punch_pair(ns_a, port_a, target_a, ns_b, port_b, target_b, seconds):
    pa = subprocess.Popen(in_ns(ns_a, "punch", "--port", str(port_a), "--peer", target_a,
                                "--seconds", str(seconds)), stdout=subprocess.PIPE, text=True)
    pb = subprocess.Popen(in_ns(ns_b, "punch", "--port", str(port_b), "--peer", target_b,
                                "--seconds", str(seconds)), stdout=subprocess.PIPE, text=True)
    out_a, _ = pa.communicate(timeout=seconds + 10)
    out_b, _ = pb.communicate(timeout=seconds + 10)
    return json.loads(out_a.strip()), json.loads(out_b.strip())


def check(args):
    mode_a, mode_b, punch_kind = CASES[args.case]
    pub, ns_a, ns_b = args.ns_pub, args.ns_a, args.ns_b
    main_t, assist_t, rest_t = args.main, args.assist, args.rest
    server = subprocess.Popen(in_ns(pub, "serve", "--udp", main_t, "--udp", assist_t, "--tcp", rest_t,
                                    "--seconds", "40"), stdout=subprocess.PIPE, text=True)
    errors = []
    try:
        ready, _, _ = select.select([server.stdout], [], [], 10)
        if not ready or "ready" not in server.stdout.readline():
            raise RuntimeError("the probe server did not start in the public namespace")
        port_a, port_b = 40001, 40002
        seen_a = run_json(ns_a, "map", "--port", str(port_a), "--to", main_t, "--to", assist_t)
        seen_b = run_json(ns_b, "map", "--port", str(port_b), "--to", main_t, "--to", assist_t)
        tcp_a = run_json(ns_a, "tcp", "--to", rest_t)
        tcp_b = run_json(ns_b, "tcp", "--to", rest_t)
        check_mapping(mode_a, seen_a, tcp_a, args.wan_a, args.wan_a2, errors, "host A (%s)" % mode_a)
        check_mapping(mode_b, seen_b, tcp_b, args.wan_b, None, errors, "host B (%s)" % mode_b)
        print("  A %-8s udp %s tcp %s" % (mode_a, seen_a, tcp_a))
        print("  B %-8s udp %s tcp %s" % (mode_b, seen_b, tcp_b))

        def mapped(seen, wan, port):
            m = seen[0]
            return "%s:%d" % (m["ip"], m["port"]) if m else "%s:%d" % (wan, port)

        lan_a, lan_b = "%s:%d" % (args.lan_a, port_a), "%s:%d" % (args.lan_b, port_b)
        seconds = 1.5
        if punch_kind != "lan":
            ra, rb = punch_pair(ns_a, port_a, lan_b, ns_b, port_b, lan_a, seconds)
            print("  LAN punch across NATs: A got %r, B got %r" % (ra, rb))
            if ra["received"] or rb["received"]:
                errors.append("a LAN address behind another NAT was reachable")
        if punch_kind == "lan":
            ra, rb = punch_pair(ns_a, port_a, lan_b, ns_b, port_b, lan_a, seconds)
            print("  LAN punch: A got %r, B got %r" % (ra, rb))
            if not ra["received"] or not rb["received"]:
                errors.append("hosts behind one NAT could not reach each other's LAN address")
        else:
            wan_a, wan_b = mapped(seen_a, args.wan_a, port_a), mapped(seen_b, args.wan_b, port_b)
            ra, rb = punch_pair(ns_a, port_a, wan_b, ns_b, port_b, wan_a, seconds)
            print("  WAN punch %s <-> %s: A got %r, B got %r" % (wan_a, wan_b, ra, rb))
            through = bool(ra["received"]) and bool(rb["received"])
            if punch_kind == "wan" and (not through or ra["from"] != [wan_b] or rb["from"] != [wan_a]):
                errors.append("simultaneous punching through two fixed NATs did not work")
            if punch_kind == "none" and (ra["received"] or rb["received"]):
                errors.append("punching got through where this case's NAT must stop it")
    finally:
        server.kill()
        server.wait(timeout=5)
    for e in errors:
        print("  FAIL " + e)
    return 1 if errors else 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sp = sub.add_parser("serve")
    sp.add_argument("--udp", action="append", default=[])
    sp.add_argument("--tcp", action="append", default=[])
    sp.add_argument("--seconds", type=float, default=20)
    sp = sub.add_parser("map")
    sp.add_argument("--port", type=int, required=True)
    sp.add_argument("--to", action="append", required=True)
    sp.add_argument("--timeout", type=float, default=0.7)
    sp = sub.add_parser("punch")
    sp.add_argument("--port", type=int, required=True)
    sp.add_argument("--peer", required=True)
    sp.add_argument("--seconds", type=float, default=2.5)
    sp = sub.add_parser("tcp")
    sp.add_argument("--to", required=True)
    sp.add_argument("--timeout", type=float, default=2)
    sp = sub.add_parser("check")
    sp.add_argument("case", choices=sorted(CASES))
    for name in ("ns-pub", "ns-a", "ns-b", "main", "assist", "rest", "wan-a", "wan-b", "lan-a", "lan-b"):
        sp.add_argument("--" + name, required=True)
    sp.add_argument("--wan-a2", default=None)
    args = p.parse_args()
    return {"serve": serve, "map": map_, "punch": punch, "tcp": tcp, "check": check}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
