#!/usr/bin/env python3
# Captures packets the kernel writes into a TUN device: the known answers of known_packets.h.
# Run as root inside a network namespace of its own:
#   ip netns add kacap && ip netns exec kacap python3 capture_known_packets.py; ip netns del kacap
import fcntl, os, socket, struct, subprocess, select, time

TUNSETIFF = 0x400454ca
TUNSETOFFLOAD = 0x400454d0
IFF_TUN, IFF_NO_PI, IFF_VNET_HDR = 0x0001, 0x1000, 0x4000
TUN_F_CSUM, TUN_F_TSO4 = 0x01, 0x02

def sh(*args):
    subprocess.run(args, check=True)

def open_tun(name, offload):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    flags = IFF_TUN | IFF_NO_PI | (IFF_VNET_HDR if offload else 0)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), flags))
    if offload:
        fcntl.ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4)
    sh("ip", "addr", "add", "172.18.0.1/30", "dev", name)
    sh("ip", "addr", "add", "10.7.0.1/32", "dev", name)
    sh("ip", "link", "set", name, "up")
    sh("ip", "route", "add", "198.19.0.10/32", "dev", name)
    sh("ip", "route", "add", "203.0.113.7/32", "dev", name)
    return fd

def read_packet(fd, accept, offload, timeout=2.0):
    end = time.time() + timeout
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], end - time.time())
        if not r:
            break
        data = os.read(fd, 65536)
        header, packet = (data[:10], data[10:]) if offload else (b"", data)
        if packet and packet[0] >> 4 == 4 and accept(packet):
            return header, packet
    raise SystemExit("no packet")

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff

def tcp_probe(src, sport, dst, dport, seq, ack, flags):
    # A bare TCP segment, written into the device as if it came from `src`.
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 1024, 0, 0)
    pseudo = s + d + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, s, d)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp

def show(name, packet):
    print("inline const std::vector<uint8_t> %s = {" % name)
    for i in range(0, len(packet), 12):
        print("    " + ", ".join("0x%02x" % b for b in packet[i:i + 12]) + ",")
    print("};")

def udp_from(fd, offload, src, sport, dst, dport, payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, sport))
    s.sendto(payload, (dst, dport))
    s.close()
    return read_packet(fd, lambda p: p[9] == 17 and p[12:16] == socket.inet_aton(src), offload)

def tcp_answer(fd, probe, src):
    os.write(fd, probe)
    return read_packet(fd, lambda p: p[9] == 6 and p[12:16] == socket.inet_aton(src), False)[1]

sh("ip", "link", "set", "lo", "up")
plain = open_tun("kaplain", False)
payload = b"known answer"
show("kUdpA", udp_from(plain, False, "172.18.0.1", 40000, "198.19.0.10", 7, payload)[1])
show("kUdpB", udp_from(plain, False, "10.7.0.1", 51000, "203.0.113.7", 5353, payload)[1])
syn = tcp_probe("198.19.0.10", 443, "172.18.0.1", 81, 0x10000, 0, 0x02)
show("kSynProbe", syn)
show("kResetToSyn", tcp_answer(plain, syn, "172.18.0.1"))
ackA = tcp_probe("198.19.0.10", 443, "172.18.0.1", 81, 0x10000, 0x01020304, 0x10)
show("kAckProbe", ackA)
show("kResetToAckA", tcp_answer(plain, ackA, "172.18.0.1"))
ackB = tcp_probe("203.0.113.7", 8080, "10.7.0.1", 82, 0x10000, 0x01020304, 0x10)
show("kResetToAckB", tcp_answer(plain, ackB, "10.7.0.1"))
# A kernel SYN with its options, from connect().
c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
c.setblocking(False)
c.bind(("172.18.0.1", 40001))
try:
    c.connect(("198.19.0.10", 443))
except BlockingIOError:
    pass
show("kSyn", read_packet(plain, lambda p: p[9] == 6, False)[1])
c.close()
os.close(plain)  # the device goes with its descriptor

offloaded = open_tun("kaoffload", True)
header, packet = udp_from(offloaded, True, "172.18.0.1", 40000, "198.19.0.10", 7, payload)
print("// virtio_net_hdr: " + header.hex())
show("kPartialUdpA", packet)
header, packet = udp_from(offloaded, True, "10.7.0.1", 51000, "203.0.113.7", 5353, payload)
print("// virtio_net_hdr: " + header.hex())
show("kPartialUdpB", packet)
