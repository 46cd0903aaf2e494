#!/usr/bin/python3
# Reference WebSocket client (Python's websockets) for the stand-in gateway's tunnel endpoint.
# wsprobe.py CHECK URL CAFILE COOKIE; prints one result line, exit status 0 when it holds.
import asyncio
import ssl
import struct
import sys

import websockets


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_request(destination, sequence):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x4242, sequence) + b"reference"
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, 1, 0,
                         bytes([198, 18, 0, 2]), bytes(destination))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + icmp


async def probe(check, url, cafile, cookie):
    context = ssl.create_default_context(cafile=cafile)
    headers = {"Cookie": "nginxauth=" + cookie}
    try:
        async with websockets.connect(url, ssl=context, extra_headers=headers, compression=None,
                                      ping_interval=None, open_timeout=5, close_timeout=5) as ws:
            if check == "ping":
                await asyncio.wait_for(await ws.ping(b"probe"), 3)
                return "pong"
            if check == "icmp":
                await ws.send(echo_request([198, 18, 0, 1], 7))
                reply = await asyncio.wait_for(ws.recv(), 3)
                ok = (checksum(reply[:20]) == 0 and checksum(reply[20:]) == 0 and reply[20] == 0
                      and reply[12:16] == bytes([198, 18, 0, 1]) and reply[16:20] == bytes([198, 18, 0, 2]))
                return "icmp-reply" if ok else "bad-reply " + reply.hex()
            if check == "echo":
                packet = echo_request([198, 18, 7, 7], 9)
                await ws.send(packet)
                big = bytes(range(256)) * 40
                await ws.send(big)
                first = await asyncio.wait_for(ws.recv(), 3)
                second = await asyncio.wait_for(ws.recv(), 3)
                return "echoed" if first == packet and second == big else "not-echoed"
            if check == "close":
                try:
                    await asyncio.wait_for(ws.recv(), 5)
                except websockets.exceptions.ConnectionClosed as closed:
                    return "closed %d %s" % (closed.code, closed.reason)
                return "not-closed"
            if check == "silent-ping":
                try:
                    await asyncio.wait_for(await ws.ping(b"probe"), 1.5)
                except asyncio.TimeoutError:
                    return "no-pong"
                return "pong"
    except websockets.exceptions.InvalidStatusCode as refused:
        return "refused %d" % refused.status_code
    except websockets.exceptions.InvalidHandshake as failed:
        return "handshake-failed " + type(failed).__name__
    except websockets.exceptions.WebSocketException as failed:
        return "failed " + type(failed).__name__ + " " + str(failed)
    return "done"


result = asyncio.run(probe(*sys.argv[1:5]))
print(result)
