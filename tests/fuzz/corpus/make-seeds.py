#!/usr/bin/python3
# Writes the hand-made seeds of the fuzz corpus (configuration documents, channel frames and
# gateway replies); the certificate and CRL seeds are copies of the test PKI's DER files.
# regress-easingcurve-count.bin, regress-bitarray.bin (tunnelioblock, and framed in channelstream)
# and regress-readblock-count.bin (tunnelioblock) are fuzzer findings
# kept as found: block values of built-in Qt types whose stream readers reserve gigabytes or
# read out of bounds.
# Usage: make-seeds.py CORPUSDIR [PKIDIR]
import json, os, shutil, struct, sys

out = sys.argv[1]
pki = sys.argv[2] if len(sys.argv) > 2 else None

def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())

entry = {
    "ClientAddress": "198.18.0.2", "Netmask": "255.255.255.0", "GatewayAddress": "198.18.0.1",
    "RemoteURI": "wss://localhost:4443/tunnel", "MTU": 1400,
    "Metric": {"Interface": {"Linux": 10}, "Route": {"Linux": 10}},
    "DNSs": ["198.18.0.1", "fd00::1"],
    "Subnets": [{"Network": "198.19.0.0", "Netmask": "255.255.0.0"}, {"Network": "10.0.0.0", "Netmask": "255.0.0.0"}],
    "grant_start_time": 1765700000, "grant_end_time": 1765728800, "DomainName": "vpn.test",
    "OpenWebPageURL": "https://portal.test/welcome", "StartCommand": {"Linux": "true"},
}
doc = {"Version": "1", "IPTunnels": [entry], "GateAddresses": ["127.0.0.1", "::1"]}
put("gatewayconfig", "default.json", json.dumps(doc))
tcp = {"Version": "1", "TCPTunnels": [{"LocalPort": 8080, "RemoteURI": "wss://localhost/tcp"}], "IPTunnels": [entry, dict(entry, ClientAddress="fd00::2")]}
put("gatewayconfig", "two-tunnels.json", json.dumps(tcp))
put("gatewayconfig", "broken.json", '{"Version": "1", "IPTunnels": [}')
# Grant times far outside any clock: must be refused or clamped, never converted blindly.
huge = dict(entry, grant_start_time=1e300, grant_end_time=1e300)
put("gatewayconfig", "regress-huge-grant-time.json", json.dumps({"Version": "1", "IPTunnels": [huge]}))

# Channel blocks: class, type, then key (QString) and value (QVariant) pairs.
def qstr(s):
    b = s.encode('utf-16-be')
    return struct.pack('>I', len(b)) + b
def var_uint(v): return struct.pack('>IBI', 3, 0, v)
def var_bytes(b): return struct.pack('>IBI', 12, 0, len(b)) + b
def var_string(s): return struct.pack('>IB', 10, 0) + qstr(s)
def var_bool(v): return struct.pack('>IBB', 1, 0, 1 if v else 0)
def var_stringlist(l): return struct.pack('>IBI', 11, 0, len(l)) + b''.join(qstr(s) for s in l)
def block(cls, typ, props):
    return bytes([cls, typ]) + b''.join(qstr(k) + v for k, v in sorted(props.items()))
def frame(b): return struct.pack('<q', len(b)) + b

icmp = bytes.fromhex('4500001c0001000040017ce2c6120001c6120002') + bytes.fromhex('0000f7ff00000000')
packet = block(2, 1, {"PacketBody": var_bytes(icmp)})
ok = block(1, 1, {"CommandId": var_uint(0), "TunName": var_string("tun0")})
failed = block(1, 2, {"CommandId": var_uint(1), "ErrorString": var_string("no device"), "Flags": var_stringlist(["a", "b"]), "Up": var_bool(True)})
command = block(0, 3, {"CommandId": var_uint(7), "Address": var_string("198.18.0.2"), "MTU": var_uint(1400)})
for name, b in (("packet", packet), ("response-ok", ok), ("response-failed", failed), ("command", command)):
    put("tunnelioblock", name + ".bin", b)
# The stream seeds start with the cut byte.
put("channelstream", "packet.bin", b'\x05' + frame(packet))
put("channelstream", "responses-and-packets.bin", b'\x20' + frame(ok) + frame(packet) + frame(failed) + frame(packet))
put("channelstream", "empty-frame.bin", b'\x03' + frame(b'') + frame(packet))
put("channelstream", "huge-length.bin", b'\x00' + struct.pack('<q', 1 << 40) + packet)
# A string list that claims 2^31-1 entries in a 30-byte block: must be refused, not allocated.
claim = block(1, 1, {"CommandId": var_uint(0)}) + qstr("Z") + struct.pack('>IBI', 11, 0, 0x7fffffff)
put("tunnelioblock", "regress-stringlist-count.bin", claim)
put("channelstream", "regress-stringlist-count.bin", b'\x00' + frame(claim))

# Gateway replies (the first byte is the cut).
config = json.dumps(doc).encode()
replies = {
    "login-401": b"HTTP/1.1 401 Unauthorized\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nX-KV-Request-Login: 1\r\nX-KV-Request-Password: 1\r\nX-KV-Request-OTP-PIN: 0\r\nX-KV-Request-OTP: 0\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
    "login-200": b"HTTP/1.1 200 OK\r\nDate: Mon, 14 Dec 2026 10:00:00 GMT\r\nSet-Cookie: nginxauth=" + b"ab" * 32 + b"; path=/; secure; HttpOnly\r\nContent-Type: application/json\r\nContent-Length: " + str(len(config)).encode() + b"\r\nConnection: keep-alive\r\n\r\n" + config,
    "otp-302": b"HTTP/1.1 302 Found\r\nSet-Cookie: nginxauth=0123\r\nX-KV-Extra-auth-type: OTP\r\nLocation: /kv_extra_auth\r\nX-KV-Extra-auth-message: Enter%20one-time%20password\r\nContent-Length: 0\r\n\r\n",
    "close": b"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "bad-length": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc",
    "two-replies": b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
}
for i, (name, r) in enumerate(replies.items()):
    put("gatewayreply", name + ".txt", bytes([17 * i + 9]) + r)

if pki:
    for f in ("root-ca.der", "int-ca.der", "gateway.der", "client-valid.der", "client-twoou.der", "gost2012-256.der", "client-expired.der"):
        with open(os.path.join(pki, f), 'rb') as src:
            put("certificate", f, src.read())
    for f in ("crl-current.der", "crl-root.der", "crl-future.der"):
        with open(os.path.join(pki, f), 'rb') as src:
            put("crl", f, b'\x00' + src.read())
    for f in ("crl-current.pem", "crl-twoou.pem"):
        with open(os.path.join(pki, f), 'rb') as src:
            put("crl", f, b'\x01' + src.read())

# Series of replies handed to the session (each starts with its exchange byte: 1 login,
# 2 extra authentication, 3 logout, 4 refresh, 5 password change; +8 puts the session in the
# state that waits for it; +16 fails the exchange with the socket error in the next byte
# (plus one), +32 cancels it, +48 times it out), separated by "#next" lines.
def reply(code, headers, body=b""):
    head = b"HTTP/1.1 " + str(code).encode() + b" X\r\n" + b"".join(k + b": " + v + b"\r\n" for k, v in headers)
    return head + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
cookie = (b"Set-Cookie", b"nginxauth=" + b"ab" * 32 + b"; path=/; secure; HttpOnly")
date = (b"Date", b"Mon, 14 Dec 2026 10:00:00 GMT")
moved = json.dumps({"Version": "1", "IPTunnels": [dict(entry, ClientAddress="198.18.0.9", RemoteURI="wss://other.test/tunnel")]}).encode()
changed = json.dumps({"Version": "1", "IPTunnels": [dict(entry, MTU=1300, DNSs=["198.18.0.53"])], "GateAddresses": ["10.0.0.1"]}).encode()
def series(*parts):
    return b"\n#next\n".join(bytes([s]) + r for s, r in parts)
sessions = {
    "login-refresh-restart": series((9, reply(200, [date, cookie], config)), (12, reply(200, [date, (b"Set-Cookie", b"nginxauth=cdcd; path=/")], changed)), (12, reply(200, [cookie], b""))),
    "login-refresh-moved": series((9, reply(200, [cookie], config)), (12, reply(200, [cookie], moved)), (3, reply(200, []))),
    "login-401": series((9, reply(401, [date, (b"X-KV-Request-Login", b"1"), (b"X-KV-Request-Password", b"1"), (b"X-KV-Request-OTP-PIN", b"1"), (b"X-KV-Request-OTP", b"0"), (b"X-KV-Auth-Error-Msg", b"Wrong%20password%0A%1b[31m")]))),
    "otp": series((9, reply(302, [cookie, (b"X-KV-Extra-auth-type", b"OTP"), (b"Location", b"/kv_extra_auth?x=1"), (b"X-KV-Extra-auth-message", b"Enter%20code")])), (10, reply(200, [cookie, (b"X-KV-Password-Change", b"allowed")], config))),
    "update": series((9, reply(401, [(b"X-KV-Auth-Error-Code", b"13"), (b"X-KV-ClientRecommendedVersion", b"9.1.2-3"), (b"X-KV-ClientUpdateURL", b"https://update.test/get?v=9%201")])), (9, reply(200, [cookie, (b"X-KV-ClientRecommendedVersion", b"1.0.0-1")], config))),
    "password-change": series((9, reply(401, [cookie, (b"X-KV-Password-Change", b"suggested")])), (13, reply(401, [(b"X-KV-Auth-Error-Code", b"9")])), (9, reply(200, [cookie, (b"X-KV-Password-Change", b"required")], config))),
    "certificate": series((9, reply(400, [date])), (12, reply(400, []))),
    "refresh-failures": series((9, reply(200, [cookie], config)), (0x1c, b"\x02"), (0x3c, b""), (0x1c, b"\x0e"), (0x2c, b"")),
    "login-failures": series((0x19, b"\x01"), (0x39, b""), (0x1a, b"\x0e"), (0x2b, b""), (0x3d, b""), (0x1d, b"\x00")),
}
for name, s in sessions.items():
    put("sessionreply", name + ".txt", s)

# Replies cut short: the cut byte, the close (even) or reset (odd) byte, then what the peer sends.
for i, (name, r) in enumerate(replies.items()):
    put("replycut", name + "-close.txt", bytes([17 * i + 9, 0]) + r)
config_reply = replies["login-200"]
put("replycut", "head-only-reset.txt", b"\x00\x01" + config_reply[:config_reply.index(b"\r\n\r\n") + 4])
put("replycut", "half-body-close.txt", b"\x30\x00" + config_reply[:len(config_reply) - 100])
put("replycut", "half-head-reset.txt", b"\x05\x01" + config_reply[:40])
put("replycut", "nothing-close.txt", b"\x00\x00")

# WebSocket handshake replies: the cut byte, the close (even) or reset (odd) byte, then the
# reply; "@ACCEPT@" stands for the accept key of the request.
upgrade = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: @ACCEPT@\r\nSet-Cookie: nginxauth=" + b"ab" * 32 + b"; path=/\r\n\r\n"
handshakes = {
    "switch": b"\x10\x00" + upgrade,
    "switch-and-frame": b"\x40\x01" + upgrade + b"\x82\x03abc",
    "refused-with-body": b"\x08\x00HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n<html></html>trailing",
    "two-lengths": b"\x00\x01HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\ncontent-length: 4\r\n\r\nabcd",
    "head-cut": b"\x05\x00HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs",
    "wrong-accept": b"\x00\x00HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept:   xyz\r\n\r\n",
}
for name, h in handshakes.items():
    put("wshandshake", name + ".txt", h)

# Tunnel-service scripts, three bytes per event (see the target).
def script(*events):
    return bytes(b for e in events for b in e)
up, ok = (4, 0, 0), lambda which=0: (0, which, 0)
put("tunnelservice", "open-configure-stop.bin", script(up, ok(), ok(), (9, 0, 0), (5, 0, 0), ok(), ok()))
put("tunnelservice", "refused.bin", script(up, (0, 0, 1), (5, 0, 0)))
put("tunnelservice", "restart-changed.bin", script(up, ok(), ok(), (6, 1, 0x80), up, ok(), (6, 2, 0), up, (5, 0, 0), ok(), ok()))
put("tunnelservice", "foreign-ids.bin", script(up, (0, 0, 8), (3, 0, 0), up, (0, 0, 12), (0, 0, 4 | 16), ok(), (7, 20, 0x45), (8, 30, 0x45)))
put("tunnelservice", "link-lost.bin", script(up, (5, 0, 0), (1, 0, 0), (2, 0, 0), up, ok(), (1, 0, 0), (5, 0, 0)))
put("tunnelservice", "timeout-late-answer.bin", script(up, (3, 0, 0), ok(), up, ok(), (3, 0, 0), ok(), (0, 1, 0)))

if pki:
    def read(name):
        with open(os.path.join(pki, name), 'rb') as src:
            return src.read()
    def files(*parts):
        return b"".join(b"#file %d\n" % k + c + b"\n" for k, c in parts)
    put("certfiles", "containers.bin", files((0, read("container-clear.pem")), (0, read("container-encrypted.pem")), (0, read("container-traditional.pem")), (0, read("container-keyreq.pem")), (0, read("container-certfirst.pem"))))
    put("certfiles", "bundles.bin", files((1, read("root-ca.pem")), (2, read("int-ca.pem")), (3, read("ca-chain.pem")), (4, read("twoou-ca.pem") + read("gost2012-256.pem"))))
    put("certfiles", "pfx.bin", files((5, read("client.p12")), (1, read("root-ca.pem"))))
    put("certfiles", "pfx-legacy.bin", files((5, read("client-legacy.p12")), (0, read("container-clear.pem"))))
    put("certfiles", "crls.bin", files((6, read("crl-bundle.crl"))))
    put("certfiles", "pfx-duplicate.bin", files((0, read("container-clear.pem")), (5, read("client.p12"))))
