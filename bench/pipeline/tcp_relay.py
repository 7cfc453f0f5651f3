#!/usr/bin/env python3
"""Forwards TCP connections from an address to a port on loopback, both ways.

  tcp_relay.py LISTEN_ADDRESS LISTEN_PORT TARGET_PORT

The stream tap (bench_change_latency tap) listens on loopback only; on the
veth path the sender reaches the receiver's namespace through an address of
that namespace, and this hands each connection on to the tap there. Bytes
are passed on as they come, with Nagle off on both sides, so the relay adds
no wait of its own. Prints "listening" once bound; ends on SIGTERM.
"""
import signal
import socket
import sys
import threading


def pump(source, sink):
    try:
        while True:
            chunk = source.recv(1 << 16)
            if not chunk:
                break
            sink.sendall(chunk)
    except OSError:
        pass
    for sock, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
        try:
            sock.shutdown(how)
        except OSError:
            pass


def serve(client, target_port):
    try:
        upstream = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    for sock in (client, upstream):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: tcp_relay.py LISTEN_ADDRESS LISTEN_PORT TARGET_PORT")
    address, port, target_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(4)
    print("listening", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, target_port), daemon=True).start()


if __name__ == "__main__":
    main()
