#!/usr/bin/python3
# Reference WebSocket client for the stand-in gateway's tunnel endpoint (Python's websockets):
#   wsprobe.py URL CAFILE COOKIE INNER_ADDRESS
# Opens the tunnel with the session cookie, pings, sends one ICMP echo request to the inner
# address and checks the echo reply. Prints one JSON object with what happened; exit 0 when
# the reply is right, 2 when the upgrade was refused (the status in "refused").
import asyncio, json, os, socket, ssl, struct, sys

import websockets


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def echo_request(src, dst, ident, seq, payload):
    icmp = struct.pack('!BBHHH', 8, 0, 0, ident, seq) + payload
    icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), 0x1234, 0, 64, 1, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack('!H', checksum(header)) + header[12:]
    return header + icmp


async def probe(url, cafile, cookie, inner):
    ctx = ssl.create_default_context(cafile=cafile)
    result = {}
    try:
        ws = await websockets.connect(url, ssl=ctx, extra_headers={'Cookie': 'nginxauth=' + cookie},
                                      open_timeout=10, ping_interval=None, max_size=None)
    except websockets.exceptions.InvalidStatusCode as e:
        result['refused'] = e.status_code
        return result, 2
    try:
        pong = await ws.ping(b'reference')
        await asyncio.wait_for(pong, 5)
        result['pong'] = True
        payload = os.urandom(32)
        await ws.send(echo_request('198.18.0.2', inner, 0x4242, 7, payload))
        reply = await asyncio.wait_for(ws.recv(), 5)
        if isinstance(reply, str):
            result['error'] = 'text message'
            return result, 1
        ihl = (reply[0] & 0x0f) * 4
        src, dst = socket.inet_ntoa(reply[12:16]), socket.inet_ntoa(reply[16:20])
        icmp = reply[ihl:]
        typ, code, _, ident, seq = struct.unpack('!BBHHH', icmp[:8])
        result.update({
            'src': src, 'dst': dst, 'type': typ, 'code': code, 'id': ident, 'seq': seq,
            'payloadSame': icmp[8:] == payload,
            'ipChecksumOk': checksum(reply[:ihl]) == 0,
            'icmpChecksumOk': checksum(icmp) == 0,
        })
        ok = (src == inner and dst == '198.18.0.2' and typ == 0 and code == 0 and ident == 0x4242 and seq == 7
              and result['payloadSame'] and result['ipChecksumOk'] and result['icmpChecksumOk'])
        return result, 0 if ok else 1
    finally:
        await ws.close()


def main():
    url, cafile, cookie, inner = sys.argv[1:5]
    try:
        result, status = asyncio.run(probe(url, cafile, cookie, inner))
    except Exception as e:  # any failure is reported, not raised
        result, status = {'exception': '%s: %s' % (type(e).__name__, e)}, 1
    print(json.dumps(result))
    sys.exit(status)


main()
