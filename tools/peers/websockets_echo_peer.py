"""WebSocket test peer on python3-websockets, the same protocol as the ws peer.

A server on 127.0.0.1:<port> that echoes every message with its type, except:
  "fragment:<text>"  sends <text> back as a text message of three frames with a
                     ping "between" after the first;
  "close-me"         starts the close handshake (1000, "bye").
Every pong it receives for its own ping is reported as "pong:<payload>". When a
connection has closed it appends "closed <code>" to <report>. With a PEM
certificate chain and key it serves wss.
Usage: python3 websockets_echo_peer.py <port> <report> [<cert> <key>]
"""
import asyncio
import ssl
import sys

import websockets

PORT = int(sys.argv[1])
REPORT = sys.argv[2]
TLS = None
if len(sys.argv) > 4:
    TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    TLS.load_cert_chain(sys.argv[3], sys.argv[4])


async def send_fragmented(socket, body):
    third = (len(body) + 2) // 3
    pong = None

    async def pieces():
        nonlocal pong
        yield body[:third]
        pong = await socket.ping("between")
        yield body[third:2 * third]
        yield body[2 * third:]

    await socket.send(pieces())
    await pong
    await socket.send("pong:between")


async def handler(socket, path=None):
    try:
        async for message in socket:
            if isinstance(message, str) and message.startswith("fragment:"):
                await send_fragmented(socket, message[len("fragment:"):])
            elif message == "close-me":
                await socket.close(1000, "bye")
            else:
                await socket.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        await socket.wait_closed()
        with open(REPORT, "a") as report:
            report.write(f"closed {socket.close_code}\n")


async def main():
    async with websockets.serve(handler, "127.0.0.1", PORT, max_size=64 * 1024 * 1024,
                                ping_interval=None, ssl=TLS):
        await asyncio.Future()


asyncio.run(main())
