#!/usr/bin/env python3
"""A TCP proxy that passes every reply on late, as a pigpio daemon on
another machine answers over Wi-Fi or a VPN; for measurements.

    slow_proxy.py --to HOST:PORT [--listen HOST:PORT] [--delay-ms 150-250] [--seed N]

--listen defaults to 0.0.0.0 and a free port. What a client sends goes to
the daemon at once; every chunk the daemon sends back waits a delay drawn
evenly from the range (a single number: always that) and is passed on in
order. The first line on stdout is {"port": N}; EOF on stdin ends it.
"""

import argparse
import json
import random
import socket
import sys
import threading
import time


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def pump(source, sink, delay):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            if delay:
                time.sleep(delay())
            sink.sendall(chunk)
    except OSError:
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, upstream_address, delay):
    try:
        upstream = socket.create_connection(upstream_address)
    except OSError:
        client.close()
        return
    for sock in (client, upstream):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=pump, args=(client, upstream, None), daemon=True).start()
    pump(upstream, client, delay)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--to", required=True, type=address)
    parser.add_argument("--listen", default="0.0.0.0:0", type=address)
    parser.add_argument("--delay-ms", default="150-250")
    parser.add_argument("--seed", type=int)
    args = parser.parse_args()
    low, _, high = args.delay_ms.partition("-")
    low, high = int(low) / 1000.0, int(high or low) / 1000.0
    chance = random.Random(args.seed)
    lock = threading.Lock()

    def delay():
        with lock:
            return chance.uniform(low, high)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(args.listen)
    listener.listen(16)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)

    def accept_loop():
        while True:
            client, _ = listener.accept()
            threading.Thread(target=serve, args=(client, args.to, delay), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
