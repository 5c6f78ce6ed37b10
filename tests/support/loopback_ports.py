"""Loopback TCP ports for the servers a test starts: drawn at random outside the kernel's
ephemeral range (where any process's next outgoing connection may take a port bind(0)
handed out before the server binds it), each free when drawn.

As a script: `python3 loopback_ports.py N` prints N distinct ports on one line."""
import random
import socket
import sys


def loopback_port(taken=()):
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    first, last = 10000, low - 1
    if last - first < 2000:
        first, last = high + 1, 65535
    for _ in range(200):
        port = random.randint(first, last)
        if port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free loopback port from %d to %d" % (first, last))


def loopback_ports(n):
    ports = []
    while len(ports) < n:
        ports.append(loopback_port(ports))
    return ports


if __name__ == "__main__":
    print(*loopback_ports(int(sys.argv[1])))
