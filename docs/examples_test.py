"""The examples of README and docs/, run as they stand against the service
over a fake stick of the serial 0A1B2C3D4: README's C program and its
CMake project built with README's own commands against the build tree,
nothing installed; its Python example run from the source tree with that
tree's library; its watching examples (the command, C, Python) told of the
stick unmounted; the protocol's Python requester without the library.
(README's shell session is client/command_test.py's, its Python example
against the module python/sealed_serial_test.py's, the installed package's
builds packaging/package_test.sh's.)

usage: PYTHONPATH=tests unshare --mount --net python3 docs/examples_test.py \\
         SOURCE_DIR BUILD_DIR
"""

import os
import select
import subprocess
import sys
import tempfile
import unittest

import testsupport as ts

SOURCE = None
BUILD = None
SERIAL = "0A1B2C3D4"


def read(name):
    with open(os.path.join(SOURCE, name)) as f:
        return f.read()


def blocks(text, language):
    """The fenced blocks of `language` in `text`, in order."""
    found, rest = [], text
    fence = f"```{language}\n"
    while fence in rest:
        rest = rest[rest.index(fence) + len(fence):]
        found.append(rest[:rest.index("```\n")])
        rest = rest[rest.index("```\n") + 4:]
    return found


def section(text, heading):
    """The text under `heading` up to the next heading of its level or above."""
    start = text.index(f"\n{heading}\n")
    level = heading.split(" ")[0]
    ends = [i for i in (text.find("\n## ", start + 1),
                        text.find(f"\n{level} ", start + 1)) if i != -1]
    return text[start:min(ends) if ends else len(text)]


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = ts.World(os.path.join(BUILD, "sealed-seriald"))
        cls.world.stick(serial=b"0A1 B2C 3D4\n", partitions=["sdz1"])
        cls.world.mount("/dev/sdz1")
        cls.world.start()
        cls.readme = read("README.md")

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def setUp(self):
        # The clone's top folder as README's commands see it: the built tree
        # at build-service/, the Python module at python/.
        self.top = tempfile.mkdtemp(prefix="clone-")
        os.symlink(BUILD, os.path.join(self.top, "build-service"))
        os.symlink(os.path.join(SOURCE, "python"), os.path.join(self.top, "python"))

    def write(self, name, text):
        path = os.path.join(self.top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def run_commands(self, commands):
        """README's commands run by sh in the clone's top folder, stopping at
        the first that fails; its standard output."""
        ran = subprocess.run(["sh", "-ec", commands], cwd=self.top, capture_output=True,
                             text=True, timeout=240,
                             env=dict(os.environ, PKG_CONFIG_PATH=""))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        return ran.stdout

    def test_c_program_built_against_the_build_tree(self):
        c = section(self.readme, "### C")
        self.write("ask.c", max(blocks(self.readme, "c"), key=len))
        [commands] = [b for b in blocks(c, "sh") if "pkg-config" in b]
        self.assertEqual(self.run_commands(commands), SERIAL + "\n")

    def test_cmake_project_built_against_the_build_tree(self):
        cxx = section(self.readme, "### C++")
        [cmakelists] = blocks(cxx, "cmake")
        self.write("ask/CMakeLists.txt", cmakelists)
        self.write("ask/ask.cc", blocks(cxx, "cpp")[-1])
        [commands] = blocks(cxx, "sh")
        self.assertEqual(self.run_commands(commands).splitlines()[-1], f"serial: {SERIAL}")

    def test_python_example_from_the_source_tree(self):
        python = section(self.readme, "### Python")
        self.write("ask.py", blocks(python, "python")[0])
        [commands] = blocks(python, "sh")
        lines = self.run_commands(commands).splitlines()
        self.assertEqual(lines[:2], [SERIAL, "-----BEGIN PUBLIC KEY-----"])

    def watched_lines(self, command, env=None):
        """The first two lines `command` (sh, in the clone's top folder)
        writes: the answer, and once the stick is unmounted the change;
        the stick is mounted again after."""
        process = subprocess.Popen(["sh", "-c", f"exec {command}"], cwd=self.top,
                                   stdout=subprocess.PIPE, text=True,
                                   env=dict(os.environ, **(env or {})))
        try:
            lines = [self.next_line(process, 20)]
            subprocess.run(["umount", self.world.mounts.pop()], check=True)
            lines.append(self.next_line(process, 5))
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            self.world.mount("/dev/sdz1")
        return lines

    def next_line(self, process, seconds):
        ready, _, _ = select.select([process.stdout], [], [], seconds)
        return process.stdout.readline().rstrip("\n") if ready else None

    def test_watching_in_each_face(self):
        watching = section(self.readme, "### Watching")
        # A shell session, then the C program's commands.
        session, build = blocks(watching, "sh")
        command, *shown = session.splitlines()
        changed = [f"serial {SERIAL}", "nostick the service found no tagged USB stick, "
                   "or could not read its serial"]
        self.assertEqual(shown, changed)
        env = {"PATH": BUILD + ":" + os.environ["PATH"]}
        self.assertEqual(self.watched_lines(command.removeprefix("$ "), env), changed)
        [c] = blocks(watching, "c")
        self.write("watch.c", c)
        compile_line, run_line = build.splitlines()
        self.run_commands('export PKG_CONFIG_PATH="$PWD/build-service"\n' + compile_line)
        self.assertEqual(self.watched_lines(run_line), changed)
        [python] = blocks(watching, "python")
        self.write("watch.py", python)
        self.assertEqual(self.watched_lines("python3 watch.py", {
            "PYTHONPATH": os.path.join(self.top, "python"),
            "SEALED_SERIAL_LIBRARY": os.path.join(BUILD, "libsealedserial.so.1")}), changed)

    def test_protocol_requester_without_the_library(self):
        raw = section(read("docs/protocol.md"), "## Speaking it without the library")
        [program] = blocks(raw, "python")
        ran = subprocess.run([sys.executable, "-c", program], capture_output=True,
                             text=True, timeout=60)
        self.assertEqual((ran.returncode, ran.stdout), (0, f"b'{SERIAL}\\n'\n"), ran.stderr)


if __name__ == "__main__":
    SOURCE, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    ts.enter_test_namespace()
    unittest.main(verbosity=2)
