"""The README's Python examples run as written, each as a program of its
own: the package's tour and the posting example, whose message zfxutil
then reads."""
import os
import re
import subprocess
import sys

import zfx
from conftest import REPOSITORY


def readme_example(heading):
    """The first Python block after the heading."""
    with open(os.path.join(REPOSITORY, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme[readme.index("\n%s\n" % heading):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def run(code, folder):
    r = subprocess.run([sys.executable, "-c", code], cwd=folder, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_the_tour_of_the_package_runs(folder, zfxutil):
    lines = run(readme_example("### The library in Python"), folder).splitlines()
    assert lines[0].startswith("1 Sysop All Hello ") and lines[0].endswith(" 0 4")
    assert lines[1] == "1 1"
    assert zfxutil.listing("GENERAL")[0]["deleted"] is True


def test_the_posting_example_runs(folder, zfxutil):
    zfx.create("GENERAL")
    out = run(readme_example("#### Posting a message"), folder)
    assert out == "message 1\nb'The first message.\\n'\n"
    fields, body = zfxutil.read("GENERAL", 1)
    assert (fields["From"], fields["To"], fields["Subject"], body) == ("Sysop", "All", "Hello",
                                                                         b"The first message.\n")
