"""What the Python tests and the benchmarks share, found through PYTHONPATH
(CTest, bench/run.sh and tools/fuzz set it to this folder):

- an independent requester: python3-zmq for the exchange, keys made by
  openssl and python3-cryptography (OpenSSL) for decryption, so that
  nothing of the service's own Crypto++ code judges its replies;
- the fixture world: a private tmp, a fake USB stick in a /sys tree of its
  own, tagged tmpfs mounts, and the service over them (under valgrind's
  memcheck with SEALED_SERIAL_VALGRIND=1 in the environment);
- memory reading of a process.

The world mounts over /sys and /tmp-like folders: use it only inside
`unshare --mount --net`, as root."""

import atexit
import base64
import os
import shutil
import socket
import subprocess
import tempfile
import time

import zmq
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from fakestick import USB_DEVICE, make_stick

ENDPOINT = "tcp://127.0.0.1:7902"
ETC_FOLDER = "/etc/sealed-serial"
# The loopback's names as a Debian system's /etc/hosts gives them: a test
# that asks by name reads these, not the host's (a bare root tree has no
# /etc/hosts at all).
LOOPBACK_HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
REQUESTERS = ETC_FOLDER + "/requesters"
OAEP = padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA1()),
                    algorithm=hashes.SHA1(), label=None)

_keys = {}


def key(bits):
    """A private key of the given size, made once per test run.  openssl
    makes it: python3-cryptography makes no key under 1024 bits from its
    version 43 on (Debian 13's), and the refusal of keys too small for the
    serial is tested with 512-bit ones."""
    if bits not in _keys:
        pem = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA",
                              "-pkeyopt", f"rsa_keygen_bits:{bits}"],
                             check=True, capture_output=True).stdout
        _keys[bits] = serialization.load_pem_private_key(pem, password=None)
    return _keys[bits]


def public_pem(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.PEM,
        serialization.PublicFormat.SubjectPublicKeyInfo)


def spki(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.DER,
        serialization.PublicFormat.SubjectPublicKeyInfo)


def decrypt(private_key, reply):
    return private_key.decrypt(reply, OAEP)


def requester(context, timeout_ms=5000):
    sock = context.socket(zmq.REQ)
    sock.setsockopt(zmq.LINGER, 0)
    sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
    sock.connect(ENDPOINT)
    return sock


def ask(context, frames, timeout_ms=5000):
    """Sends one request (bytes, or a list of frames) on a fresh REQ socket
    and returns the frames of its reply; raises zmq.Again on time-out."""
    sock = requester(context, timeout_ms)
    try:
        if isinstance(frames, (bytes, bytearray)):
            frames = [frames]
        sock.send_multipart(frames)
        return sock.recv_multipart()
    finally:
        sock.close()


def wait_until_listening(port=7902, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


# DER pieces, for keys that no encoder would write.

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_integer(value, raw=None):
    """INTEGER of a non-negative value; `raw` gives the content bytes as
    they stand (e.g. without the sign byte, so that it reads negative)."""
    if raw is None:
        raw = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return tlv(0x02, raw)


RSA_OID = tlv(0x06, bytes.fromhex("2a864886f70d010101"))
NULL = b"\x05\x00"


def spki_of(modulus_der, exponent_der, params=NULL):
    rsakey = tlv(0x30, modulus_der + exponent_der)
    return tlv(0x30, tlv(0x30, RSA_OID + params) + tlv(0x03, b"\0" + rsakey))


def spki_values(n, e):
    return spki_of(der_integer(n), der_integer(e))


def pem_of(n, e=65537):
    """A PEM public key of any modulus and exponent, for allowed requesters
    that need no private half (the service only compares keys)."""
    body = base64.b64encode(spki_values(n, e)).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return ("-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) +
            "\n-----END PUBLIC KEY-----\n").encode()


def allow_many(count, seed=7902):
    """`count` key files of random 2048-bit moduli in the allowed
    requesters' folder, named k00000.pem on."""
    import random
    rng = random.Random(seed)
    os.makedirs(REQUESTERS, exist_ok=True)
    for i in range(count):
        n = rng.getrandbits(2048) | (1 << 2047) | 1
        with open(os.path.join(REQUESTERS, f"k{i:05}.pem"), "wb") as f:
            f.write(pem_of(n))


def wycheproof_modified_keys():
    """Wycheproof's 231 modified encodings of one 1024-bit key (tests/data)."""
    path = os.path.join(os.path.dirname(__file__), "data", "rsa-spki-modified.txt")
    with open(path) as f:
        return [bytes.fromhex(line.strip()) for line in f
                if not line.startswith("#")]


# The fixture world.

VALGRIND = os.environ.get("SEALED_SERIAL_VALGRIND") == "1"


def run(*args):
    subprocess.run(args, check=True)


def private_tmp():
    """A tmpfs of this namespace's own for every file the tests make, on a
    fresh folder (not over /tmp, which may hold the build); unmounted and
    removed at exit, so nothing is left on the host."""
    base = tempfile.mkdtemp(prefix="sealed-serial-tests-")
    run("mount", "-t", "tmpfs", "tmpfs", base)
    tempfile.tempdir = base

    def remove():
        subprocess.run(["umount", "-l", base], check=False)
        os.rmdir(base)

    atexit.register(remove)


def enter_test_namespace():
    """Loopback up and a private tmp: the set-up of every end-to-end run."""
    run("ip", "link", "set", "lo", "up")
    private_tmp()


class World:
    """A private /sys tree, tagged tmpfs mounts, and the service `binary`
    over them."""

    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="sealed-serial-")
        self.mounts = []
        self._mount("tmpfs", "/sys")
        os.makedirs("/sys/block")
        self._overlay_etc()
        self.service = None

    def _overlay_etc(self):
        """An /etc of this world's own over the host's, with the loopback's
        names in its hosts file and the service's folder as the package
        leaves it at installation: a fresh key pair of the service's own
        and no allowed requesters (what a test puts there)."""
        upper = tempfile.mkdtemp(prefix="etc-upper-")
        work = tempfile.mkdtemp(prefix="etc-work-")
        run("mount", "-t", "overlay", "etc", "-o",
            f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc")
        self.mounts.append("/etc")
        if os.path.lexists("/etc/hosts"):
            os.remove("/etc/hosts")
        with open("/etc/hosts", "w") as f:
            f.write(LOOPBACK_HOSTS)
        shutil.rmtree(ETC_FOLDER, ignore_errors=True)
        os.makedirs(ETC_FOLDER)
        self.service_key, secret = zmq.curve_keypair()
        for name, key, mode in (("service.key", secret, 0o600),
                                ("service.key.pub", self.service_key, 0o644)):
            descriptor = os.open(f"{ETC_FOLDER}/{name}", os.O_WRONLY | os.O_CREAT, mode)
            with os.fdopen(descriptor, "wb") as f:
                f.write(key + b"\n")

    def _mount(self, source, point):
        run("mount", "-t", "tmpfs", source, point)
        self.mounts.append(point)

    def stick(self, disk="sdz", serial=b"0A1 B2C 3D4\n", usb=USB_DEVICE,
              link=None, partitions=()):
        """A USB stick in this world's /sys (fakestick.make_stick)."""
        make_stick(disk, serial, usb, link, partitions)

    def mount(self, source, mountpoint="KELDOMARE"):
        point = os.path.join(self.root, mountpoint)
        os.makedirs(point, exist_ok=True)
        self._mount(source, point)

    def start(self, prefix=(), memcheck=VALGRIND, journal=False, env=(), port=7902, fds=()):
        """Starts the service, with the VAR=value settings `env` and this
        process's descriptors `fds` left open in it, and waits until `port`
        listens; with `journal`, its standard error is named as the
        journal's stream, as systemd names it."""
        if self.service:
            self.out.close()
            self.err.close()
        self.out = open(os.path.join(self.root, "stdout"), "w+b")
        self.err = open(os.path.join(self.root, "stderr"), "w+b")
        self.memcheck_log = os.path.join(self.root, "memcheck.log")
        wrapper = ["valgrind", "--leak-check=full",
                   "--errors-for-leak-kinds=definite,indirect",
                   f"--log-file={self.memcheck_log}"] if memcheck else []
        environment = dict(os.environ)
        environment.update(setting.split("=", 1) for setting in env)
        if journal:
            status = os.fstat(self.err.fileno())
            environment["JOURNAL_STREAM"] = f"{status.st_dev}:{status.st_ino}"
        self.service = subprocess.Popen([*prefix, *wrapper, self.binary],
                                        stdout=self.out, stderr=self.err,
                                        stdin=subprocess.DEVNULL, env=environment,
                                        pass_fds=fds)
        if not wait_until_listening(port, seconds=60 if VALGRIND else 10):
            raise RuntimeError("service did not start listening")
        return self.service

    def stdout(self):
        with open(self.out.name, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err.name, "rb") as f:
            return f.read()

    def close(self):
        """Stops the service and undoes the mounts; returns memcheck's
        summary line when the service ran under valgrind."""
        summary = None
        if self.service:
            if self.service.poll() is None:
                # SIGTERM, so that memcheck still checks for leaks.
                self.service.terminate()
                self.service.wait()
            self.out.close()
            self.err.close()
            if os.path.exists(self.memcheck_log):
                with open(self.memcheck_log) as f:
                    summary = [line for line in f
                               if "ERROR SUMMARY" in line][-1]
        for point in reversed(self.mounts):
            subprocess.run(["umount", "-l", point], check=False)
        self.mounts = []
        return summary


# Memory of a process.

def sanitized(binary):
    """Whether `binary` runs under AddressSanitizer, whose shadow memory and
    quarantine make resident memory say nothing of the service's own."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


# Raw ZMTP 3.0 peers over plain TCP, for peers no ZeroMQ socket would be:
# ones that stop half-way or send frames that never end.

def zmtp_greeting(minor=0):
    """The 64-byte greeting of a ZMTP 3.x peer with the NULL mechanism."""
    return (b"\xff" + bytes(8) + b"\x7f" + bytes([3, minor]) +
            b"NULL".ljust(20, b"\0") + b"\0" + bytes(31))


def zmtp_ready(socket_type=b"DEALER"):
    """The READY command that ends a NULL handshake."""
    body = (b"\x05READY" + bytes([11]) + b"Socket-Type" +
            len(socket_type).to_bytes(4, "big") + socket_type)
    return bytes([0x04, len(body)]) + body


def zmtp_frame(data, more=False):
    if len(data) < 256:
        return bytes([1 if more else 0, len(data)]) + data
    return bytes([3 if more else 2]) + len(data).to_bytes(8, "big") + data


def zmtp_request(request):
    """A DEALER peer's request as a REQ socket frames it."""
    return zmtp_frame(b"", True) + zmtp_frame(request)


def raw_connect(source="127.0.0.1", timeout=5, port=7902):
    """A TCP connection to the service from a loopback address of its own."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def raw_handshake(sock):
    """Greets, waits for the service's greeting (libzmq drops a peer whose
    frames come before it), and sends READY: a DEALER that has said
    nothing yet.  False when the service closed the connection meanwhile."""
    try:
        sock.sendall(zmtp_greeting())
        got = b""
        while len(got) < 64:
            chunk = sock.recv(64 - len(got))
            if not chunk:
                return False
            got += chunk
        sock.sendall(zmtp_ready())
        return True
    except OSError:
        return False


def raise_descriptor_limit():
    """As many descriptors as the hard limit allows, for peers that hold
    thousands of connections."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard
