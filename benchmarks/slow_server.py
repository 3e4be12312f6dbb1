"""An HTTP/1.1 server on 127.0.0.1 that answers every GET with one file after a delay.

    python benchmarks/slow_server.py FILE DELAY_SECONDS

It prints "listening on http://127.0.0.1:PORT" and serves until it is stopped. Connections
are kept alive, and each waits on its own, so 44 clients get 44 replies per delay. GET
/__status answers "Active connections: N" (the asking connection included), as nginx's
stub_status does.
"""

from __future__ import annotations

import asyncio
import pathlib
import sys

active = 0


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, body: bytes, delay: float) -> None:
    global active
    active += 1
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n")
    try:
        while True:
            request = await reader.readuntil(b"\r\n\r\n")  # GETs only: no body follows
            if request.startswith(b"GET /__status "):
                text = f"Active connections: {active} \n".encode()
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                             b"Content-Length: " + str(len(text)).encode() + b"\r\n\r\n" + text)
                await writer.drain()
                break
            await asyncio.sleep(delay)
            writer.write(head + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    finally:
        active -= 1
        writer.close()


async def main() -> None:
    body = pathlib.Path(sys.argv[1]).read_bytes()
    delay = float(sys.argv[2])
    server = await asyncio.start_server(lambda r, w: serve(r, w, body, delay), "127.0.0.1", 0, backlog=1024)
    print(f"listening on http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
