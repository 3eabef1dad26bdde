"""End-to-end tests of the sealed-serial command against the real service,
in private mount and network namespaces, as the service's own tests run.

usage: PYTHONPATH=tests unshare --mount --net python3 client/command_test.py \
         SEALED_SERIALD SEALED_SERIAL
"""

import codecs
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

import zmq
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

import testsupport as ts
from testsupport import World

SERVICE = COMMAND = None
OAEP = padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(),
                    label=None)
# More than the command needs for any case, far less than what a reply or
# key file taken whole would cost (64 MiB and more).
PEAK_ROOM_KIB = 32 * 1024


def sealed_serial(public):
    """The reply of a peer that seals a serial under the requester's key."""
    return [public.encrypt(b"SERIAL1\n", OAEP)]


def openssl_key(path, *args):
    subprocess.run(["openssl", args[0], "-out", path, *args[1:]], check=True,
                   capture_output=True)
    return path


def openssl_key_files(folder, name, pkcs8_pem_bits=1024):
    """Private key files in the forms openssl writes: what each is -> path."""
    return {
        "genpkey PEM (PKCS#8)": openssl_key(
            f"{folder}/{name}8.pem", "genpkey", "-algorithm", "RSA",
            "-pkeyopt", f"rsa_keygen_bits:{pkcs8_pem_bits}"),
        "genpkey DER (PKCS#8)": openssl_key(
            f"{folder}/{name}8.der", "genpkey", "-algorithm", "RSA",
            "-pkeyopt", "rsa_keygen_bits:1024", "-outform", "DER"),
        "genrsa PEM (PKCS#1)": openssl_key(
            f"{folder}/{name}1.pem", "genrsa", "-traditional", "1024"),
    }


class Command(unittest.TestCase):
    def setUp(self):
        self.world = World(SERVICE)
        self.keys = self.world.root

    def tearDown(self):
        self.world.close()

    def serve(self, serial=b"0A1 B2C 3D4\n", tagged=True):
        self.world.stick(serial=serial)
        if tagged:
            self.world.mount("/dev/sdz1")
        self.world.start()

    def run_command(self, *args, stdin=subprocess.DEVNULL, pass_fds=()):
        """The command's exit status, output and peak resident memory (KiB)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            # A plain fork (which a preexec_fn forces), not vfork: a vfork
            # child's peak counts this test's own memory as its.
            process = subprocess.Popen([COMMAND, *args], stdin=stdin,
                                       stdout=out, stderr=err,
                                       pass_fds=pass_fds,
                                       preexec_fn=lambda: None)
            timer = threading.Timer(30, process.kill)
            timer.start()
            _, status, usage = os.wait4(process.pid, 0)
            timer.cancel()
            process.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return types.SimpleNamespace(returncode=process.returncode,
                                         stdout=out.read(), stderr=err.read(),
                                         peak_kib=usage.ru_maxrss)

    def assert_outcome(self, result, status, stdout=b"", stderr=None):
        """A success writes nothing on standard error; a failure writes one
        line holding `stderr`."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, stdout)
        if status == 0:
            self.assertEqual(result.stderr, b"")
        else:
            self.assertTrue(stderr, "a failure's line must be checked")
            self.assertIn(stderr, result.stderr)
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)

    def assert_small(self, result):
        """Peak memory within room of a run that reads no key and no reply."""
        if not hasattr(Command, "baseline_kib"):
            Command.baseline_kib = self.run_command("--version").peak_kib
        self.assertLess(result.peak_kib, Command.baseline_kib + PEAK_ROOM_KIB)

    def test_serial_with_a_fresh_key_and_as_hex(self):
        self.serve()
        self.assert_outcome(self.run_command(), 0, b"0A1B2C3D4\n")
        self.assert_outcome(self.run_command("--hex"), 0,
                            b"3041314232433344340a\n")

    def test_key_files_as_openssl_writes_them(self):
        self.serve(serial=b"\tTAB\x01 \n")
        files = openssl_key_files(self.keys, "pkcs", pkcs8_pem_bits=2048)
        for what, path in files.items():
            with self.subTest(what):
                self.assert_outcome(self.run_command("--key", path), 0,
                                    b"\\tTAB\\x01\n")

    def test_no_tagged_stick(self):
        self.serve(tagged=False)
        self.assert_outcome(self.run_command(), 2, stderr=b"no tagged USB stick")

    def test_key_too_small_for_the_serial(self):
        self.serve(serial=b"A-SERIAL-LONGER-THAN-TWENTY-TWO-BYTES\n")
        key = openssl_key(f"{self.keys}/small.pem", "genpkey", "-algorithm",
                          "RSA", "-pkeyopt", "rsa_keygen_bits:512")
        self.assert_outcome(self.run_command("--key", key), 3,
                            stderr=b"could not seal")

    def test_public_key_handed_to_the_operator_is_then_answered(self):
        self.serve()
        files = openssl_key_files(self.keys, "requester")
        for what, path in files.items():
            with self.subTest(what):
                openssl = subprocess.run(
                    ["openssl", "pkey", "-in", path, "-inform",
                     "DER" if path.endswith(".der") else "PEM", "-pubout"],
                    check=True, capture_output=True).stdout
                self.assert_outcome(
                    self.run_command("--key", path, "--public-key"), 0, openssl)
        # The operator drops one key in; the other is then refused, and told so.
        allowed = files["genpkey PEM (PKCS#8)"]
        os.makedirs(ts.REQUESTERS)
        with open(f"{ts.REQUESTERS}/alice.pem", "wb") as f:
            f.write(self.run_command("--key", allowed, "--public-key").stdout)
        self.assert_outcome(self.run_command("--key", allowed), 0, b"0A1B2C3D4\n")
        self.assert_outcome(self.run_command("--key", files["genrsa PEM (PKCS#1)"]), 3,
                            stderr=b"not among the service's allowed requesters")

    def test_public_key_needs_a_key(self):
        self.assert_outcome(self.run_command("--public-key"), 64,
                            stderr=b"--public-key needs --key FILE")

    def test_ipv6_hosts(self):
        # The service on a dual-stack socket passed in, as systemd's
        # sealed-seriald.socket passes it.
        self.world.stick()
        self.world.mount("/dev/sdz1")
        self.world.start(prefix=["systemd-socket-activate", "-l", "[::]:7902"])
        for host in ("::1", "[::1]", "127.0.0.1", "localhost"):
            with self.subTest(host=host):
                self.assert_outcome(self.run_command("--host", host), 0,
                                    b"0A1B2C3D4\n")

    def with_nameserver(self, answers):
        """A nameserver of the test's own on 127.0.0.1:53, named alone in
        the world's /etc/resolv.conf: `answers` maps a name
        to the IPv4 address it answers for A; other names are unknown, and
        with `answers` None it answers nothing.  Undone at the test's end."""
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.0.0.1", 53))
        server.settimeout(0.05)
        stopping = threading.Event()

        def answer(query):
            at, labels = 12, []
            while query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode())
                at += 1 + query[at]
            question = query[12:at + 5]
            qtype = int.from_bytes(query[at + 1:at + 3], "big")
            address = answers.get(".".join(labels).lower())
            if address is None:  # unknown: NXDOMAIN
                return query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + question
            records = b""
            if qtype == 1:
                records = (b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" +
                           socket.inet_aton(address))
            return (query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if records else b"\x00\x00") +
                    b"\x00\x00\x00\x00" + question + records)

        def serve():
            while not stopping.is_set():
                try:
                    query, peer = server.recvfrom(512)
                except socket.timeout:
                    continue
                if answers is not None:
                    server.sendto(answer(query), peer)
            server.close()

        serving = threading.Thread(target=serve)
        serving.start()
        # The world's own /etc: a link there (to a resolver's runtime file)
        # is replaced, never followed.
        if os.path.lexists("/etc/resolv.conf"):
            os.remove("/etc/resolv.conf")
        with open("/etc/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")

        def stop():
            stopping.set()
            serving.join(timeout=5)

        self.addCleanup(stop)

    def test_host_names_a_nameserver_knows(self):
        # The library looks the name up in the world's /etc/resolv.conf's
        # nameservers, within the time-out.
        self.serve()
        self.with_nameserver({"stick.example": "127.0.0.1"})
        self.assert_outcome(self.run_command("--host", "stick.example"), 0, b"0A1B2C3D4\n")
        self.assert_outcome(self.run_command("--host", "STICK.example", "--timeout", "2"), 0,
                            b"0A1B2C3D4\n")
        unknown = self.run_command("--host", "other.example", "--json")
        self.assertEqual(unknown.returncode, 64, unknown.stderr)
        self.assertEqual(json.loads(unknown.stdout)["outcome"], "badargument")
        self.assert_outcome(self.run_command("--host", "other.example"), 64,
                            stderr=b"other.example: ")

    def test_a_nameserver_that_never_answers_is_bounded_by_the_time_out(self):
        self.serve()
        self.with_nameserver(None)
        began = time.monotonic()
        self.assert_outcome(self.run_command("--host", "stick.example", "--timeout", "1"), 4,
                            stderr=b"stick.example: the name lookup took the whole time-out")
        self.assertLess(time.monotonic() - began, 1 + 1)  # the time-out and a margin
        # Addresses and the names of /etc/hosts ask no nameserver.
        self.assert_outcome(self.run_command("--host", "localhost", "--timeout", "1"), 0,
                            b"0A1B2C3D4\n")

    def test_nothing_listening(self):
        self.assert_outcome(self.run_command("--timeout", "0.5"), 4,
                            stderr=b"no reply from tcp://127.0.0.1:7902")

    def fake_peer(self, port, answer, curve=None):
        """A REP peer that answers one request with `answer`: bytes, None
        (never), or a function of the requester's public key giving the
        reply's frames; with `curve` (a public and secret key pair), a
        CURVE server holding that pair.  The request it got is in the
        returned list."""
        context = zmq.Context()
        sock = context.socket(zmq.REP)
        if curve:
            sock.curve_server = True
            sock.curve_publickey, sock.curve_secretkey = curve
        sock.bind(f"tcp://127.0.0.1:{port}")
        requests = []
        done = threading.Event()

        def answer_one():
            while not sock.poll(50):
                if done.is_set():
                    return
            requests.append(sock.recv())
            if callable(answer):
                try:
                    public = serialization.load_der_public_key(requests[0])
                except ValueError:
                    sock.send(b"")  # as the service answers what it cannot use
                    return
                sock.send_multipart(answer(public))
            elif answer is not None:
                sock.send(answer)

        def serve():
            try:
                answer_one()
            finally:
                sock.close()  # its reply still goes out: the default linger

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(context.destroy, 0)
        self.addCleanup(thread.join)
        self.addCleanup(done.set)
        return requests

    def closing_peer(self, port, connections):
        """A raw peer that, on each of its first `connections` connections,
        completes the handshake as a REP socket, reads the request and
        closes the connection unanswered, as a service stopping for a
        restart may; then stops listening.  The requests it read are in the
        returned list."""
        listener = socket.create_server(("127.0.0.1", port))
        requests = []

        def read_exactly(conn, size):
            got = b""
            while len(got) < size:
                chunk = conn.recv(size - len(got))
                if not chunk:
                    raise EOFError
                got += chunk
            return got

        def drop_each():
            with listener:
                for _ in range(connections):
                    conn, _ = listener.accept()
                    with conn:
                        conn.settimeout(10)
                        conn.sendall(ts.zmtp_greeting())
                        read_exactly(conn, 64)
                        conn.sendall(ts.zmtp_ready(b"REP"))
                        flags, size = read_exactly(conn, 2)
                        read_exactly(conn, size)  # the client's READY
                        # The REQ envelope's empty frame, then the request.
                        if read_exactly(conn, 2) != b"\x01\x00":
                            raise ValueError("not a REQ socket's request")
                        flags, = read_exactly(conn, 1)
                        size = int.from_bytes(read_exactly(conn, 8 if flags & 2 else 1), "big")
                        requests.append(read_exactly(conn, size))

        thread = threading.Thread(target=drop_each, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        return requests, thread

    def test_request_lost_with_its_connection_is_asked_again(self):
        # The connection closes after the request went out on it: a REQ
        # socket would wait for a reply that can no longer come.
        dropped, dropping = self.closing_peer(7997, 1)
        answered = []

        def then_answer():
            dropping.join(10)
            answered.append(self.fake_peer(7997, sealed_serial))

        threading.Thread(target=then_answer, daemon=True).start()
        began = time.monotonic()
        result = self.run_command("--port", "7997", "--timeout", "20")
        self.assert_outcome(result, 0, b"SERIAL1\n")
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(len(dropped), 1)
        self.assertEqual(answered, [dropped])

    def test_peer_that_drops_every_request_is_asked_three_times(self):
        dropped, _ = self.closing_peer(7996, 3)
        began = time.monotonic()
        result = self.run_command("--port", "7996", "--timeout", "20")
        self.assert_outcome(result, 4, stderr=b"no reply from")
        self.assertLess(time.monotonic() - began, 10)
        self.assertEqual(len(dropped), 3)
        self.assertEqual(len(set(dropped)), 1)

    def test_every_command_answered_across_a_restart(self):
        # As systemd restarts the service: the listening socket outlives the
        # process that stops, and commands go on asking while it stops and
        # until the next one serves.  Under that steady stream the stop ends
        # at its longest and may close a connection whose request is on its
        # way.
        self.world.stick()
        self.world.mount("/dev/sdz1")
        listener = socket.create_server(("127.0.0.1", 7902), backlog=128)
        self.addCleanup(listener.close)
        fd = listener.fileno()
        # The listening socket passed as descriptor 3, as systemd passes it.
        moved = "" if fd == 3 else f"3<&{fd} {fd}<&-"
        handed = ["sh", "-c", f'exec {moved} env LISTEN_FDS=1 LISTEN_PID=$$ "$@"', "sh"]
        key = openssl_key(f"{self.keys}/restart.pem", "genrsa", "1024")
        asking = []

        def ask_until(done):
            while not done():
                asking.append(subprocess.Popen(
                    [COMMAND, "--key", key, "--timeout", "20"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE))
                time.sleep(0.02)

        stopping = self.world.start(prefix=handed, fds=(fd,))
        began = time.monotonic()
        ask_until(lambda: time.monotonic() > began + 0.5)
        stopping.terminate()
        ask_until(lambda: stopping.poll() is not None)
        self.assertEqual(stopping.returncode, 0, self.world.stderr())
        self.world.start(prefix=handed, fds=(fd,))
        began = time.monotonic()
        ask_until(lambda: time.monotonic() > began + 0.5)
        outcomes = [process.communicate(timeout=60) + (process.returncode,)
                    for process in asking]
        self.assertEqual([o for o in outcomes if o != (b"0A1B2C3D4\n", b"", 0)], [])

    def test_peer_that_answers_garbage(self):
        self.fake_peer(7999, os.urandom(256))
        self.assert_outcome(self.run_command("--port", "7999"), 5,
                            stderr=b"does not decrypt")

    def test_peer_that_never_answers(self):
        self.fake_peer(7998, None)
        self.assert_outcome(self.run_command("--port", "7998", "--timeout", "1"),
                            4, stderr=b"no reply")

    def test_request_is_exactly_the_public_key(self):
        """Read by OpenSSL, the request is the DER SubjectPublicKeyInfo of
        the key's public half, byte for byte; a private key in its place
        does not load as a public key."""
        files = {**openssl_key_files(self.keys, "request"), "a fresh key": None}
        for port, (what, path) in enumerate(files.items(), 7980):
            with self.subTest(what):
                requests = self.fake_peer(port, sealed_serial)
                args = ["--key", path] if path else []
                result = self.run_command("--port", str(port), *args)
                request = requests[0]
                public = serialization.load_der_public_key(request)
                if path:
                    with open(path, "rb") as f:
                        data = f.read()
                    load = (serialization.load_der_private_key
                            if path.endswith(".der")
                            else serialization.load_pem_private_key)
                    public = load(data, password=None).public_key()
                else:
                    self.assertEqual(public.key_size, 2048)
                self.assertEqual(request, public.public_bytes(
                    serialization.Encoding.DER,
                    serialization.PublicFormat.SubjectPublicKeyInfo))
                # Sealed under that key, the reply opens with the command's.
                self.assert_outcome(result, 0, b"SERIAL1\n")

    def test_replies_that_are_not_the_services(self):
        """One frame no longer than the key's modulus and some room, or the
        reply is refused; a long one is never taken in (its connection is
        closed once it has brought more than any reply holds)."""
        cases = [
            ("a sealed frame and two more",
             lambda public: [public.encrypt(b"SERIAL\n", OAEP), b"x", b"y"],
             5, b"a reply of more than one frame"),
            ("an empty frame and one more", lambda public: [b"", b"x"],
             5, b"a reply of more than one frame"),
            ("one byte longer than the modulus", lambda public: [b"\1" * 257],
             5, b"does not decrypt"),
        ]
        for port, (what, answer, status, stderr) in enumerate(cases, 7990):
            with self.subTest(what):
                self.fake_peer(port, answer)
                result = self.run_command("--port", str(port), "--timeout", "4")
                self.assert_small(result)
                self.assert_outcome(result, status, stderr=stderr)
        # A frame of 64 MiB is never taken in, whichever closes its connection
        # first: the query's count of the bytes received (badreply at once),
        # or libzmq's own limit on a frame's size, which the query sees as a
        # lost connection (asked again, then no reply).
        self.fake_peer(7994, lambda public: [bytes(64 << 20)])
        result = self.run_command("--port", "7994", "--timeout", "4")
        self.assert_small(result)
        if result.returncode == 5:
            self.assert_outcome(result, 5, stderr=b"sent more than any reply holds")
        else:
            self.assert_outcome(result, 4, stderr=b"no reply from tcp://127.0.0.1:7994")

    def test_key_files_that_are_not_keys(self):
        """Refused with one line, having read at most a little more than
        any key; neither waits for a writer nor reads without end."""
        k = self.keys
        with open(f"{k}/100MB", "wb") as f:
            f.truncate(100 * 1000 * 1000)
        with open(f"{k}/64KiB+1", "wb") as f:
            f.write(b"-" * (64 * 1024 + 1))
        cases = [
            (k, b"a folder, not a key file"),
            ("/dev/zero", b"a device, not a key file"),
            ("/dev/urandom", b"a device, not a key file"),
            (f"{k}/100MB", b"more than 65536 bytes"),
            (f"{k}/64KiB+1", b"more than 65536 bytes"),
        ]
        for path, why in cases:
            with self.subTest(path):
                result = self.run_command("--key", path)
                self.assert_outcome(result, 64, stderr=path.encode() + b": " + why)
                self.assert_small(result)

    def test_key_from_standard_input(self):
        self.serve()
        pem = openssl_key(f"{self.keys}/stdin.pem", "genpkey", "-algorithm",
                          "RSA", "-pkeyopt", "rsa_keygen_bits:1024")
        with open(pem, "rb") as f:
            self.assert_outcome(self.run_command("--key", "-", stdin=f), 0,
                                b"0A1B2C3D4\n")
        read, write = os.pipe()
        with open(pem, "rb") as f:
            os.write(write, f.read())
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            self.assert_outcome(self.run_command("--key", "-", stdin=pipe), 0,
                                b"0A1B2C3D4\n")
        with open("/dev/zero", "rb") as zero:
            result = self.run_command("--key", "-", stdin=zero)
        self.assert_outcome(result, 64,
                            stderr=b"standard input: more than 65536 bytes")
        self.assert_small(result)
        self.assert_outcome(self.run_command("--key", "-"), 64,
                            stderr=b"standard input: not an RSA private key")

    def test_keys_from_pipes(self):
        """A key through a pipe, as a process substitution (/dev/fd/N) or a
        named FIFO gives it, is read; a FIFO that no writer opens, or whose
        writer sends nothing or never ends, is given up at the time-out."""
        self.serve()
        with open(openssl_key(f"{self.keys}/pipe.pem", "genpkey", "-algorithm",
                              "RSA", "-pkeyopt", "rsa_keygen_bits:1024"),
                  "rb") as f:
            pem = f.read()

        read, write = os.pipe()
        os.write(write, pem)
        os.close(write)
        result = self.run_command("--key", f"/dev/fd/{read}", pass_fds=(read,))
        os.close(read)
        self.assert_outcome(result, 0, b"0A1B2C3D4\n")

        fifo = f"{self.keys}/fifo"
        cases = [
            ("a writer that sends the key", pem, True, 0, 0, b""),
            ("no writer", b"", False, 0, 64,
             b"nothing came through the pipe within 1 s"),
            ("a writer that never sends", b"", True, 3, 64,
             b"nothing came through the pipe within 1 s"),
            ("a writer that never ends", pem[:100], True, 3, 64,
             b"the pipe did not end within 1 s"),
        ]
        for what, data, opens, hold, status, stderr in cases:
            with self.subTest(what):
                os.mkfifo(fifo)

                def writer():
                    with open(fifo, "wb") as f:
                        f.write(data)
                        f.flush()
                        time.sleep(hold)

                thread = threading.Thread(target=writer, daemon=True)
                if opens:
                    thread.start()
                result = self.run_command("--key", fifo, "--timeout", "1")
                if opens:
                    thread.join()
                os.unlink(fifo)
                self.assert_outcome(result, status,
                                    b"0A1B2C3D4\n" if status == 0 else b"",
                                    stderr=fifo.encode() + b": " + stderr)

    def service_key_file(self, name, public):
        path = f"{self.keys}/{name}"
        with open(path, "wb") as f:
            f.write(public + b"\n")
        return path

    def test_pinned_service_is_heard(self):
        """The key as text or as the service's .pub file copied over; port
        7903 unless --port says otherwise."""
        public, secret = zmq.curve_keypair()
        path = self.service_key_file("service.key.pub", public)
        cases = [("the key's text", public.decode(), ()),
                 ("the service's .pub file, another port", path,
                  ("--port", "7979"))]
        for what, key, args in cases:
            with self.subTest(what):
                port = int(args[1]) if args else 7903
                requests = self.fake_peer(port, sealed_serial, (public, secret))
                self.assert_outcome(self.run_command("--service-key", key, *args),
                                    0, b"SERIAL1\n")
                self.assertEqual(len(requests), 1)

    def test_the_service_pinned_by_its_public_key_file(self):
        """The real service on 7903, pinned by the .pub file it keeps, and
        by another key: the impostor's case from the requester's side."""
        self.serve()
        self.assert_outcome(
            self.run_command("--service-key", "/etc/sealed-serial/service.key.pub"),
            0, b"0A1B2C3D4\n")
        other, _ = zmq.curve_keypair()
        self.assert_outcome(
            self.run_command("--service-key", other.decode()), 6,
            stderr=b"did not prove it holds the pinned service key")

    def test_services_that_do_not_prove_the_pinned_key(self):
        """A CURVE server with another key cannot open the requester's
        handshake, and one without CURVE speaks another mechanism: no
        request reaches either, the command says so in one line and ends
        before its time-out."""
        public, _ = zmq.curve_keypair()
        cases = [("a CURVE server holding another key", zmq.curve_keypair()),
                 ("a server without CURVE", None)]
        timeout = 10
        for port, (what, curve) in enumerate(cases, 7970):
            with self.subTest(what):
                requests = self.fake_peer(port, sealed_serial, curve)
                began = time.monotonic()
                result = self.run_command("--service-key", public.decode(),
                                          "--port", str(port),
                                          "--timeout", str(timeout))
                took = time.monotonic() - began
                print(f"\n  {what}: ended after {took:.3f} s", file=sys.stderr)
                self.assert_outcome(
                    result, 6, stderr=b"sealed-serial: the service at "
                    b"127.0.0.1:%d did not prove it holds the pinned service "
                    b"key (its CURVE handshake failed)\n" % port)
                self.assertLess(took, timeout)
                self.assertEqual(requests, [])

    def test_curve_port_asked_without_a_pinned_key(self):
        """Nothing pinned, the CURVE server's refusal of the handshake
        proves nothing: no reply, at the time-out."""
        requests = self.fake_peer(7969, sealed_serial, zmq.curve_keypair())
        began = time.monotonic()
        result = self.run_command("--port", "7969", "--timeout", "2")
        self.assert_outcome(result, 4, stderr=b"no reply from")
        self.assertGreaterEqual(time.monotonic() - began, 2)
        self.assertEqual(requests, [])

    def test_pinned_service_not_listening(self):
        public, _ = zmq.curve_keypair()
        self.assert_outcome(
            self.run_command("--service-key", public.decode(), "--timeout", "0.5"),
            4, stderr=b"no reply from tcp://127.0.0.1:7903")

    def test_service_keys_that_are_none(self):
        """A bad key or a file that holds none is a usage error naming it."""
        public, _ = zmq.curve_keypair()
        pub = public.decode()
        cases = [
            (self.service_key_file("two-lines", public + b"\n" + public),
             b"more than one line; a key is one line of 40 Z85 characters"),
            (self.service_key_file("short", public[:39]),
             b"39 characters; a key is one line of 40 Z85 characters"),
            (pub[:39], b"No such file or directory"),
            (f"{self.keys}/missing.pub", b"No such file or directory"),
            (self.keys, b"a folder, not a key file"),
        ]
        for value, why in cases:
            with self.subTest(value):
                self.assert_outcome(
                    self.run_command("--service-key", value), 64,
                    stderr=b"sealed-serial: --service-key: " + value.encode() +
                    b": " + why + b"\n")

    def test_usage_errors_say_what_is_wrong(self):
        """One line naming the option and why, exit 64."""
        encrypted = f"{self.keys}/encrypted.pem"
        openssl_key(encrypted, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:1024", "-aes-128-cbc", "-pass", "pass:x")
        cases = [
            (["--port", "abc"], b'--port: "abc" is not a TCP port (1 to 65535)'),
            (["--port", "0"], b'--port: "0" is not a TCP port'),
            (["--timeout", "0"], b'--timeout: "0" is not a number of seconds above 0'),
            (["--timeout", "soon"], b'--timeout: "soon" is not a number of seconds'),
            (["--host"], b"--host needs a value"),
            (["--key"], b"--key needs a value"),
            (["--service-key"], b"--service-key needs a value"),
            (["--bogus"], b"unknown option --bogus"),
            (["--hex", "extra"], b'unexpected argument "extra"'),
            (["--key", "/nonexistent"], b"/nonexistent: No such file"),
            (["--key", encrypted],
             encrypted.encode() + b": encrypted private keys are not supported"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                result = self.run_command(*args)
                self.assert_outcome(result, 64, stderr=b"sealed-serial: " + stderr)

    def run_json(self, *args):
        """The command's exit status and its one JSON object."""
        result = self.run_command("--json", *args)
        self.assertEqual(result.stderr, b"")
        self.assertTrue(result.stdout.endswith(b"}\n"), result.stdout)
        self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout)
        return result.returncode, json.loads(result.stdout)

    def test_json_serial(self):
        """The serial without its newline; a byte that is not UTF-8 as a
        lone surrogate that gives the byte back."""
        self.serve(serial=b"0A1 \xc3\xa9\xff\"\n")
        status, got = self.run_json()
        self.assertEqual(status, 0)
        self.assertEqual(got, {"outcome": "serial", "serial": "0A1\u00e9\udcff\"",
                               "endpoint": "tcp://127.0.0.1:7902", "detail": ""})
        self.assertEqual(got["serial"].encode("utf-8", "surrogateescape"),
                         b"0A1\xc3\xa9\xff\"")

    def test_readme_shell_example_as_it_stands(self):
        """README's shell session for program authors, each command run by
        sh with this build's command first on PATH, gives what it shows."""
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
        text = open(readme).read()
        block = text[text.index("### The shell"):]
        block = block[block.index("```sh\n") + 6:]
        block = block[:block.index("```")]
        sessions = []
        for line in block.splitlines():
            if line.startswith("$ "):
                sessions.append((line[2:], []))
            else:
                sessions[-1][1].append(line)
        self.serve()
        env = dict(os.environ, PATH=os.path.dirname(COMMAND) + ":" + os.environ["PATH"])
        for command, shown in sessions:
            with self.subTest(command):
                ran = subprocess.run(["sh", "-c", command], capture_output=True,
                                     timeout=30, env=env)
                self.assertEqual(ran.stdout.decode().splitlines(), shown)

    def test_json_line_breaks_of_unicode_are_escaped(self):
        """U+0085, U+2028 and U+2029 are valid JSON as they stand, but line
        readers end lines at them."""
        self.serve(serial="A\u0085B\u2028C\u2029D\n".encode())
        result = subprocess.run([COMMAND, "--json"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'"A\\u0085B\\u2028C\\u2029D"', result.stdout)
        self.assertEqual(len(result.stdout.decode().splitlines()), 1, result.stdout)
        self.assertEqual(json.loads(result.stdout)["serial"], "A\u0085B\u2028C\u2029D")

    def test_json_escapes_c1_controls_and_bidirectional_overrides(self):
        """A terminal takes U+009B for CSI; U+202E and U+2066 reorder what is
        shown after them: none is written raw."""
        serial = "A\u009bB\u202eC\u2066D\u0080E"
        self.serve(serial=(serial + "\n").encode())
        result = subprocess.run([COMMAND, "--json"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'"A\\u009bB\\u202eC\\u2066D\\u0080E"', result.stdout)
        self.assertTrue(result.stdout.isascii(), result.stdout)
        self.assertEqual(json.loads(result.stdout)["serial"], serial)

    def test_a_serial_of_its_newline_alone_is_no_usable_serial(self):
        """The service removes spaces: a serial of spaces is sealed as its
        newline alone, which the command does not take for a serial."""
        self.serve(serial=b"  \n")
        self.assert_outcome(self.run_command(), 3,
                            stderr=b"no usable serial (the service sealed only "
                                   b"spaces and line ends)")
        status, got = self.run_json()
        self.assertEqual(status, 3)
        self.assertEqual((got["outcome"], got["serial"]), ("serial", None))
        self.assertIn("no usable serial", got["detail"])

    def test_json_failures_keep_their_exit_status(self):
        self.serve(tagged=False)
        status, got = self.run_json()
        self.assertEqual(status, 2)
        self.assertEqual((got["outcome"], got["serial"]), ("nostick", None))
        self.assertIn("no tagged USB stick", got["detail"])
        status, got = self.run_json("--port", "7995", "--timeout", "0.5")
        self.assertEqual(status, 4)
        self.assertEqual(got, {"outcome": "noanswer", "serial": None,
                               "endpoint": "tcp://127.0.0.1:7995",
                               "detail": "no reply from tcp://127.0.0.1:7995"})
        public, _ = zmq.curve_keypair()
        status, got = self.run_json("--service-key", public.decode(), "--port", "7902")
        self.assertEqual((status, got["outcome"]), (6, "unproven"))
        empty = f"{self.keys}/empty.pem"
        open(empty, "wb").close()
        status, got = self.run_json("--key", empty)
        self.assertEqual((status, got["outcome"]), (64, "badkey"))
        self.assertEqual(got["detail"], f"{empty}: not an RSA private key in PEM "
                                        "or DER (PKCS#8 or PKCS#1)")

    def test_json_goes_with_neither_hex_nor_public_key(self):
        for other in ("--hex", "--public-key"):
            with self.subTest(other):
                self.assert_outcome(self.run_command("--json", other), 64,
                                    stderr=b"--json and " + other.encode() +
                                    b" do not go together")

    def watching(self, *args):
        """The command watching, its standard output read line by line."""
        process = subprocess.Popen([COMMAND, "--watch", *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: (process.kill(), process.wait(),
                                 process.stdout.close(), process.stderr.close()))
        return process

    def line_within(self, process, seconds):
        """The next line the command writes within `seconds`, or None."""
        ready, _, _ = select.select([process.stdout], [], [], seconds)
        return process.stdout.readline() if ready else None

    def test_watch_prints_the_answer_then_each_change_until_a_signal(self):
        self.serve()
        process = self.watching()
        self.assertEqual(self.line_within(process, 10), b"serial 0A1B2C3D4\n")
        subprocess.run(["umount", self.world.mounts.pop()], check=True)
        self.assertEqual(self.line_within(process, 2),
                         b"nostick the service found no tagged USB stick, or could not "
                         b"read its serial\n")
        self.world.mount("/dev/sdz1")
        self.assertEqual(self.line_within(process, 2), b"serial 0A1B2C3D4\n")
        # A restart of the service is no change.
        self.world.service.terminate()
        self.world.service.wait()
        self.world.start()
        self.assertIsNone(self.line_within(process, 2))
        for signal_number, status in ((signal.SIGTERM, -signal.SIGTERM),):
            process.send_signal(signal_number)
            self.assertEqual(process.wait(timeout=5), status)
        self.assertEqual(process.stderr.read(), b"")

    def test_watch_keeps_watching_a_service_gone_and_tells_its_return(self):
        self.serve()
        process = self.watching("--json", "--timeout", "2")
        first = json.loads(self.line_within(process, 10))
        self.assertEqual(first, {"outcome": "serial", "serial": "0A1B2C3D4",
                                 "endpoint": "tcp://127.0.0.1:7902", "detail": ""})
        self.world.service.terminate()
        self.world.service.wait()
        # Not heard from for 15 s: noanswer, once.
        gone = json.loads(self.line_within(process, 20))
        self.assertEqual(gone["outcome"], "noanswer")
        self.assertIsNone(self.line_within(process, 1))
        self.world.start()
        self.assertEqual(json.loads(self.line_within(process, 3)), first)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=5), -signal.SIGINT)

    def test_watch_ends_where_watching_cannot_help(self):
        self.serve()
        cases = [
            (["--hex"], 64, b"", b"--watch and --hex do not go together"),
            (["--all"], 64, b"", b"--watch and --all do not go together"),
            (["a", "b"], 64, b"", b"--watch and HOST... do not go together"),
            (["--port", "7902", "--service-key", "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID"],
             6, b"unproven the service at 127.0.0.1:7902 did not prove", b""),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = self.run_command("--watch", *args)
                self.assertEqual(result.returncode, status)
                self.assertTrue(result.stdout.startswith(stdout), result.stdout)
                self.assertIn(stderr, result.stderr)

    def test_help_and_version(self):
        self.assert_outcome(self.run_command("--version"), 0, b"sealed-serial 1.3.0\n")
        result = self.run_command("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--timeout SECONDS", result.stdout)



class Explain(unittest.TestCase):
    """--explain on the service's machine and the running service, over the
    same mount table and /sys tree: the text that --explain says would be
    sealed is the one the service seals."""

    def setUp(self):
        self.world = World(SERVICE)

    def tearDown(self):
        self.world.close()

    def explain(self):
        result = subprocess.run([COMMAND, "--explain"], capture_output=True,
                                timeout=30)
        self.assertEqual(result.stderr, b"")
        return result.returncode, result.stdout.decode().splitlines()

    def test_explain_and_the_service_agree(self):
        self.world.stick(serial=b"0A1 B2C\t3D4\n", partitions=("sdz1",))
        self.world.mount("/dev/sdz1")
        self.world.start()
        status, lines = self.explain()
        self.assertEqual(status, 0, lines)
        point = os.path.join(self.world.root, "KELDOMARE")
        self.assertIn(f"tagged entry   /dev/sdz1 on {point} (tmpfs), "
                      "the last tagged entry", lines)
        self.assertIn("disk           sdz (the kernel's block device sdz1 is "
                      "a partition of sdz)", lines)
        self.assertEqual(lines[-1], 'sealed text    "0A1B2C\\t3D4\\n"')
        explained = codecs.escape_decode(lines[-1].split(None, 2)[2][1:-1])[0]

        served = subprocess.run([COMMAND, "--hex"], capture_output=True,
                                timeout=30)
        self.assertEqual(served.returncode, 0, served.stderr)
        self.assertEqual(bytes.fromhex(served.stdout.decode()), explained)

    def test_both_find_no_tagged_stick(self):
        self.world.stick()
        self.world.mount("/dev/sdz1", mountpoint="keldomare")
        self.world.start()
        status, lines = self.explain()
        self.assertEqual(status, 2, lines)
        point = os.path.join(self.world.root, "keldomare")
        self.assertEqual(lines[-1], f"hint           {point} holds the tag word "
                                    "in another letter case")
        served = subprocess.run([COMMAND], capture_output=True, timeout=30)
        self.assertEqual(served.returncode, 2, served.stderr)
        self.assertEqual(self.world.stdout(), b"NoUSBdevise\n")

    def test_an_empty_serial_is_no_serial_for_either(self):
        """The service seals the empty text (with its "read()" line); the
        command and --explain both say there is no usable serial, status 3."""
        self.world.stick(serial=b"")
        self.world.mount("/dev/sdz1")
        self.world.start()
        status, lines = self.explain()
        self.assertEqual(status, 3, lines)
        self.assertEqual(lines[-1], 'sealed text    "": no serial, the service '
                                    'seals an empty text')
        for args in ([], ["--hex"]):
            with self.subTest(args=args):
                served = subprocess.run([COMMAND, *args], capture_output=True,
                                        timeout=30)
                self.assertEqual(served.returncode, 3, served.stderr)
                self.assertEqual(served.stdout, b"")
                self.assertEqual(served.stderr,
                                 b"sealed-serial: the tagged USB stick has no "
                                 b"usable serial (the service sealed an empty "
                                 b"text)\n")
        self.assertRegex(self.world.stderr(), rb"\A(read\(\): [^\n]+\n){2}\Z")

    def test_an_automount_not_triggered_is_no_stick_for_either(self):
        """A tagged automount point that nothing has opened yet: the service
        follows its source "systemd-1" like any other, finds no disk and
        seals "error" without the "NoUSBdevise" line; --explain shows that
        same path, then the hint.  Each process reads a mount table of its
        own, bound over its /proc/<pid>/mounts before it starts (this
        kernel need not have autofs); the mount point does not exist, so
        neither could have opened it."""
        self.world.stick(partitions=("sdz1",))
        point = os.path.join(self.world.root, "auto", "KELDOMARE")
        table = os.path.join(self.world.root, "automount-table")
        with open(table, "w") as f:
            f.write(f"/dev/sdz1 {self.world.root}/other vfat ro 0 0\n"
                    f"systemd-1 {point} autofs rw,relatime,fd=44,pgrp=1,"
                    "timeout=0,minproto=5,maxproto=5,direct 0 0\n")
        with_table = ("sh", "-c", f'mount --bind {table} /proc/$$/mounts && '
                      'exec "$0" "$@"')
        self.world.start(prefix=with_table, memcheck=False)

        served = subprocess.run([COMMAND], capture_output=True, timeout=30)
        self.assertEqual(served.returncode, 2, served.stderr)
        self.assertEqual(self.world.stdout(), b"")
        self.assertEqual(self.world.stderr(), b"")

        result = subprocess.run([*with_table, COMMAND, "--explain"],
                                capture_output=True, timeout=30)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout.decode().splitlines()[1:], [
            f"tagged entry   systemd-1 on {point} (autofs), the last tagged entry",
            "disk           md- (by the string rule: the kernel has no block "
            "device md-1)",
            "device link    /sys/block/md-: cannot be read (No such file or "
            "directory)",
            f"automount      not triggered yet: open {point} once (for example "
            "with ls) to have it mounted"])
        self.assertFalse(os.path.exists(point))

    def test_explain_takes_no_other_option(self):
        for args in (["--explain", "--hex"], ["--port", "7999", "--explain"],
                     ["--explain", "--explain"],
                     ["--explain", "--service-key", "service.key.pub"]):
            with self.subTest(args=args):
                result = subprocess.run([COMMAND, *args], capture_output=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 64)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"sealed-serial: --explain "
                                                b"takes no other option\n")


if __name__ == "__main__":
    SERVICE = os.path.abspath(sys.argv.pop(1))
    COMMAND = os.path.abspath(sys.argv.pop(1))
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
