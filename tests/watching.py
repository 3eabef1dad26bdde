"""A watcher of sealed-seriald in plain Python (pyzmq and
python3-cryptography), as docs/watch.md describes the exchange: an
iterator of answers, each yielded only when it differs from the one before
(decrypted texts compared, so that a restart of the service, whose token
is new, never shows as a change).  The tests' helper, not the library's
face."""

import zmq

import testsupport as ts

# The service's heartbeats: a PING each 5 s, 10 s to answer.
HEARTBEAT_BOUND_MS = 15000


def watch(private_key, endpoint=ts.ENDPOINT, wait_ms=30000, context=None):
    """Yields the answer for `private_key` (the decrypted serial text, or
    None for the empty reply) at once, then each time it changes; raises
    TimeoutError when the service stays silent past the time-out and the
    heartbeats' bound."""
    context = context or zmq.Context.instance()
    sock = context.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    # A watch in flight when its connection breaks (the service restarted)
    # is lost: it is sent again once a new connection's handshake is done.
    monitor = sock.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    sock.connect(endpoint)
    poller = zmq.Poller()
    poller.register(sock, zmq.POLLIN)
    poller.register(monitor, zmq.POLLIN)
    token, last, first = b"", None, True

    def ask():
        sock.send_multipart([b"", b"watch", ts.spki(private_key), token,
                             str(wait_ms).encode()])

    try:
        ask()
        connections = 0
        while True:
            ready = dict(poller.poll(wait_ms + HEARTBEAT_BOUND_MS))
            if not ready:
                raise TimeoutError("the service is gone")
            if monitor in ready:
                monitor.recv_multipart()
                connections += 1
                if connections > 1:
                    ask()
            if sock not in ready:
                continue
            _, sealed, token = sock.recv_multipart()
            answer = ts.decrypt(private_key, sealed) if sealed else None
            if first or answer != last:
                first, last = False, answer
                yield answer
            ask()
    finally:
        sock.disable_monitor()
        monitor.close()
        sock.close()
