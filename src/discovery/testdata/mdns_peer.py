# A querier on the peer's side of the test network: sends one mDNS query and prints what comes
# back, one line per record ("<section> <name> <type> <ttl> <cf|-> <data>"), after "from <addr>
# <port>", "id <n>" and "question <name> <type>" lines; "none" when nothing came in time.
#
#   python3 mdns_peer.py --family 4|6 --iface eth0 --name N --type T [--qu] [--legacy]
#                        [--src ADDR] [--to ADDR] [--timeout S]
import argparse
import errno
import socket
import struct
import sys
import time

import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype

IP_MULTICAST_ALL = 49
IPV6_MULTICAST_ALL = 29


def skip_name(w, i):
    while True:
        n = w[i]
        if n == 0:
            return i + 1
        if n & 0xC0 == 0xC0:
            return i + 2
        i += 1 + n


def clear_cache_flush(w):
    """Returns the message with the class top bits cleared, and which records had it."""
    w = bytearray(w)
    qd, an, ns, ar = struct.unpack("!4H", w[4:12])
    i = 12
    for _ in range(qd):
        i = skip_name(w, i) + 4
    flags = []
    for _ in range(an + ns + ar):
        i = skip_name(w, i)
        cls = struct.unpack("!H", w[i + 2:i + 4])[0]
        flags.append(bool(cls & 0x8000))
        w[i + 2:i + 4] = struct.pack("!H", cls & 0x7FFF)
        rdlen = struct.unpack("!H", w[i + 8:i + 10])[0]
        i += 10 + rdlen
    return bytes(w), flags


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--family", type=int, default=4)
    p.add_argument("--iface", default="eth0")
    p.add_argument("--name", required=True)
    p.add_argument("--type", required=True)
    p.add_argument("--qu", action="store_true")
    p.add_argument("--legacy", action="store_true")
    p.add_argument("--src", default="")
    p.add_argument("--to", default="")
    p.add_argument("--timeout", type=float, default=2.0)
    a = p.parse_args()

    ifindex = socket.if_nametoindex(a.iface)
    q = dns.message.make_query(a.name, a.type)
    q.id = 4242 if a.legacy else 0
    q.flags = 0
    wire = bytearray(q.to_wire())
    if a.qu:
        wire[-2] |= 0x80
    port = 0 if a.legacy else 5353
    if a.family == 4:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("4s4si", b"\0" * 4, b"\0" * 4, ifindex))
        dest = (a.to or "224.0.0.251", 5353)
    else:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, ifindex)
        dest = (a.to or "ff02::fb", 5353, 0, ifindex)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((a.src, port) if a.family == 4 else (a.src, port, 0, ifindex if a.src.startswith("fe80") else 0))
    # A link that has just come up may not route multicast for a moment.
    settle = time.monotonic() + 5
    while True:
        try:
            s.sendto(bytes(wire), dest)
            break
        except OSError as e:
            if e.errno != errno.ENETUNREACH or time.monotonic() > settle:
                raise
            time.sleep(0.05)
    end = time.monotonic() + a.timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            print("none")
            return
        s.settimeout(left)
        try:
            data, frm = s.recvfrom(9000)
        except socket.timeout:
            print("none")
            return
        plain, flags = clear_cache_flush(data)
        m = dns.message.from_wire(plain)
        if not m.flags & 0x8000:
            continue  # a query, not for us
        print("from %s %d" % (frm[0], frm[1]))
        print("id %d" % m.id)
        for qq in m.question:
            print("question %s %s" % (qq.name, dns.rdatatype.to_text(qq.rdtype)))
        k = 0
        for section, rrsets in (("an", m.answer), ("ar", m.additional)):
            for rrset in rrsets:
                for rd in rrset:
                    print("%s %s %s %d %s %s" % (section, rrset.name, dns.rdatatype.to_text(rrset.rdtype), rrset.ttl,
                                                 "cf" if flags[k] else "-", rd.to_text()))
                    k += 1
        return


if __name__ == "__main__":
    main()
