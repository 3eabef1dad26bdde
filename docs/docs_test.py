"""README and docs/ name real files: every path of README's Layout table
(the folder or file of each row, and the files its text names in
backticks, found in that folder or at the top), and every relative link of
README, docs/*.md and tests/README.md.

usage: python3 docs/docs_test.py SOURCE_DIR
"""

import glob
import os
import re
import sys
import unittest

SOURCE = None


def read(name):
    with open(os.path.join(SOURCE, name)) as f:
        return f.read()


def layout_rows(readme):
    """(path, [named files]) for each row of the Layout table."""
    section = readme[readme.index("\n## Layout\n"):]
    section = section[:section.index("\n## ", 1)]
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        path = cells[0].strip("`")
        named = [name for name in re.findall(r"`([^`]+)`", cells[1])
                 if re.fullmatch(r"[\w./-]+", name) and ("." in name or "/" in name)]
        rows.append((path, named))
    return rows


def missing(rows):
    """The paths of `rows` that name no file."""
    gone = []
    for path, named in rows:
        if not os.path.exists(os.path.join(SOURCE, path)):
            gone.append(path)
        folder = path if path.endswith("/") else os.path.dirname(path)
        for name in named:
            if not any(os.path.exists(p) for p in (os.path.join(SOURCE, folder, name),
                                                   os.path.join(SOURCE, name))):
                gone.append(f"{path} {name}")
    return gone


class Layout(unittest.TestCase):
    def test_every_path_of_the_layout_table_exists(self):
        rows = layout_rows(read("README.md"))
        self.assertGreater(len(rows), 10)
        self.assertEqual(missing(rows), [])

    def test_a_missing_path_is_caught(self):
        readme = ("\n## Layout\n\n| path | what |\n|---|---|\n"
                  "| `nosuch/` | gone (`x.cc`) |\n| `client/` | (`main.cc`, `gone.cc`) |\n"
                  "\n## Next\n")
        rows = layout_rows(readme)
        self.assertEqual(rows, [("nosuch/", ["x.cc"]), ("client/", ["main.cc", "gone.cc"])])
        self.assertEqual(missing(rows), ["nosuch/", "nosuch/ x.cc", "client/ gone.cc"])


class Links(unittest.TestCase):
    def test_every_relative_link_names_a_file(self):
        pages = ["README.md", "tests/README.md"] + sorted(
            os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, "docs/*.md")))
        for page in pages:
            for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", read(page)):
                if re.match(r"\w+:", target):
                    continue
                with self.subTest(page=page, link=target):
                    where = os.path.join(SOURCE, os.path.dirname(page), target)
                    self.assertTrue(os.path.exists(where), f"{page} links {target}")


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    del sys.argv[1]
    unittest.main(verbosity=2)
