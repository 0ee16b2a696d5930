"""A base that may only be read, as another user sees one: its files of mode
0444 in a folder of mode 0555, and the process that opens it is not their
owner (run by the superuser, who may write such files, it gives up its
rights and becomes nobody). Reading works; every change is refused before
anything is changed, with ReadOnlyBase naming the file and the system's
reason."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import zfx

NOBODY = 65534

# In a process of its own: opens the base, reads it, tries every change,
# and writes what happened as JSON.
READER = r"""
import json, os, sys
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(%d)
    os.setuid(%d)
import zfx
with zfx.open("GENERAL") as base:
    out = {"subject": base[2].subject, "listed": [m.number for m in base], "count": len(base)}
    changes = (("post", lambda: base.post("Ann", "All", "Refused", b"a body\n")),
               ("delete", lambda: base.delete(1)),
               ("delete free", lambda: base.delete(3, free=True)))
    for name, change in changes:
        try:
            out[name] = {"returned": change()}
        except Exception as e:
            out[name] = {"raised": type(e).__name__, "text": str(e),
                         **{a: getattr(e, a, None) for a in ("base", "operation", "code_name", "step", "path",
                                                             "os_error", "os_text")}}
print(json.dumps(out))
""" % (NOBODY, NOBODY)


@pytest.fixture
def shared_folder():
    """A folder that another user may look into (the tests' own folders are
    the owner's alone); made read-only by the test, removed afterwards."""
    path = tempfile.mkdtemp(prefix="zfx-readonly-")
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        os.chmod(path, 0o755)
        shutil.rmtree(path)


def snapshot(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("base_kind", ["maps", "append-only"])
def test_changes_to_a_base_that_may_only_be_read_are_refused_before_anything_changes(shared_folder, base_kind):
    name = os.path.join(shared_folder, "GENERAL")
    zfx.create(name, append_only=base_kind == "append-only")
    with zfx.open(name) as base:
        for i in range(3):
            base.post("User %d" % i, "All", "Topic %d" % i, b"body %d\n" % i)
    for entry in os.listdir(shared_folder):
        os.chmod(os.path.join(shared_folder, entry), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    os.chmod(shared_folder, 0o555)
    before = snapshot(shared_folder)

    r = subprocess.run([sys.executable, "-c", READER], cwd=shared_folder, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert snapshot(shared_folder) == before
    assert (out["subject"], out["listed"], out["count"]) == ("Topic 1", [1, 2, 3], 3)
    for where, operation, change in (("GENERAL", "post", "post"), ("GENERAL, message 1", "delete", "delete"),
                                     ("GENERAL, message 3", "delete", "delete free")):
        refused = out[change]
        assert refused.get("raised") == "ReadOnlyBase", (change, refused)
        assert (refused["base"], refused["operation"], refused["code_name"], refused["step"]) == (
            "GENERAL", operation, "ZFX_E_READ_ONLY", "zfx_access"), change
        assert (refused["path"], refused["os_text"]) == ("GENERAL.ZHD", "Permission denied"), change
        assert refused["text"] == ("%s: %s: the base may only be read (ZFX_E_READ_ONLY (-209); zfx_access "
                                   "returned ZFX_ACCESS_READ_ONLY (1)): GENERAL.ZHD: Permission denied"
                                   % (where, operation)), change
