"""Writes the fuzzers' seed corpora: real keys of several sizes, hostile
values and Wycheproof's malformed encodings for the request path; mount
sources and link texts as the kernel writes them for the lookup rules; key
files as operators keep them for the allowed requesters.

usage: PYTHONPATH=tests python3 tests/fuzz_corpus.py OUTDIR
       (makes OUTDIR/sealing, OUTDIR/lookup, OUTDIR/pemkey, OUTDIR/reply and
       OUTDIR/zmtp)
"""

import os
import sys

import testsupport as ts

out = sys.argv[1]
sealing, lookup = os.path.join(out, "sealing"), os.path.join(out, "lookup")
os.makedirs(sealing, exist_ok=True)
os.makedirs(lookup, exist_ok=True)
pemkey = os.path.join(out, "pemkey")
os.makedirs(pemkey, exist_ok=True)
reply = os.path.join(out, "reply")
os.makedirs(reply, exist_ok=True)


def put(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


for bits in (512, 1024, 2048, 3072, 4096):
    put(sealing, f"key-{bits}", ts.spki(ts.key(bits)))
n = ts.key(1024).public_key().public_numbers().n
put(sealing, "params-absent",
    ts.spki_of(ts.der_integer(n), ts.der_integer(65537), params=b""))
put(sealing, "exponent-n-minus-2", ts.spki_values(n, n - 2))
put(sealing, "even-modulus", ts.spki_values(n + 1, 65537))
put(sealing, "trailing", ts.spki(ts.key(1024)) + b"trailing")

for i, case in enumerate(ts.wycheproof_modified_keys()):
    put(sealing, f"wycheproof-{i:03}", case)

usb = ("../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/"
       "target6:0:0/6:0:0:0/block/")
for i, (source, link) in enumerate([
        ("/dev/sdb1", usb + "sdb"),
        ("/dev/sdc12", usb + "sdc"),
        ("/dev/mmcblk0p1", "../devices/platform/mmc/mmc0/mmc0:0001/block/mmcblk0"),
        ("/dev/../../tmp/x1", "a/b"),
        ("tmpfs", ""),
        ("/media/user/KELDOMARE", usb + "sdb/sdb10"),
        ("/dev/sdaa", "../devices/pci0000:00/0000:00:1c.0/0000:01:00.0/usb3/3-14/"
         "3-14.4/3-14.4:1.0/host33/target33:0:0/33:0:0:0/block/sdaa\0trail"),
        # Device-mapper sources; the link's bytes also make the mapping walk's
        # graph: a chain, a fan-out, a cycle.
        ("/dev/mapper/luks-0f1e2d3c", "\x01\x12\x23\x3a"),
        ("/dev/mapper/vg-lv", "\x0a\x0b\x0c"),
        ("/dev/dm-0", "\x01\x10"),
]):
    put(lookup, f"seed-{i}", f"{source}\n{link}".encode())

one = ts.public_pem(ts.key(1024))
for name, data in [("one", one), ("crlf", one.replace(b"\n", b"\r\n")),
                   ("two", one + ts.public_pem(ts.key(2048))),
                   ("exponent-3", ts.pem_of(n, 3)), ("even", ts.pem_of(n + 1)),
                   ("empty", b""), ("header-only", one.split(b"\n")[0])]:
    put(pemkey, name, data)

# What a server sends back (a flags byte, then the first frame), also read
# as an endpoint and as a hosts file.
for name, data in [("empty-frame", b"\0"), ("more-frames", b"\1" + bytes(128)),
                   ("too-long", b"\2"), ("block", b"\0" + bytes(range(128))),
                   ("endpoint", b"\0tcp://127.0.0.1:7902"),
                   ("endpoint-v6", b"\0tcp://[::1]:7903"),
                   ("hosts", b"\0127.0.0.1 localhost\n::1 localhost\n"),
                   ("name", b"\0tcp://localhost:7902"),
                   ("known", b"\0# kiosks\nkiosk:7913 rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7\n"
                    b"[::1] Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID\nbad x\n")]:
    put(reply, name, data)

# What a server sends on the connection: greetings, a bound byte then
# frames of READY, PING, ERROR and MESSAGE commands, and CURVE data of
# WELCOME's and MESSAGE's sizes.
zmtp = os.path.join(out, "zmtp")
os.makedirs(zmtp, exist_ok=True)


def command(name, data=b""):
    body = bytes([len(name)]) + name + data
    if len(body) > 255:
        return b"\x06" + len(body).to_bytes(8, "big") + body
    return b"\x04" + bytes([len(body)]) + body


greeting = b"\xff" + bytes(8) + b"\x7f\x03\x01" + b"NULL".ljust(20, b"\0") + b"\1" + bytes(31)
ready = command(b"READY", b"\x0bSocket-Type\0\0\0\x03REP")
for name, data in [("greeting", greeting + ready),
                   ("curve-greeting", greeting.replace(b"NULL", b"CURV", 1)),
                   ("zmtp10", b"\x01\x00"),
                   ("frames", b"\x40" + ready + command(b"PING", b"\0\x0actx") +
                    b"\x01\x00\x00\x05hello" + command(b"ERROR", b"\x07go away")),
                   ("long-frame", b"\xff\x02" + (300).to_bytes(8, "big") + bytes(300)),
                   ("huge-frame", b"\x01\x03\x40" + bytes(7)),
                   ("welcome-size", bytes(16 + 16 + 32 + 96)),
                   ("message-size", bytes([0] * 7 + [2]) + bytes(17))]:
    put(zmtp, name, data)
