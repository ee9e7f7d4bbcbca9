"""The repaired wheel stands alone: installed into a fresh virtual
environment, it runs the README's example with the system's Abseil and
CRoaring shared libraries made unreadable.

Run by `make test-wheel`, which builds the wheel and names it in
VANTREL_WHEEL; the plain test run leaves this file out (tests/conftest.py).
"""
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEEL = pathlib.Path(os.environ.get("VANTREL_WHEEL", "missing.whl"))

# What the module may need from the system: the C and C++ runtimes.
ALLOWED_NEEDED = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                  "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}

# Every shared library that a build against the system could have used.
HIDDEN_GLOBS = ["/usr/lib/*/libabsl_*.so*", "/usr/lib/*/libroaring.so*",
                "/usr/lib/libabsl_*.so*", "/usr/lib/libroaring.so*",
                "/usr/local/lib/libabsl_*.so*", "/usr/local/lib/libroaring.so*"]

# The README's example, then checks of what its comments say it finds.
CHECKS = """
import importlib.metadata
import Vantrel

def names(objs):
    return sorted(o.name for o in objs)

assert names(idx.get_by_attribute(age=36)) == ["ada"]
assert names(idx.reduced_query(Q.starts_with("name", "a")).collect()) == ["ada", "alan"]
assert names(idx.reduced_query(Q.eq("tags", "math")).collect()) == ["ada", "alan"]
assert names(idx.reduced_query(Q.eq("address.city", "Paris")).collect()) == ["ada"]
assert names(view.collect()) == ["alan"]
assert Vantrel.__version__ == importlib.metadata.version("vantrel")
print("module", Vantrel.__file__)
print("readme example ok")
"""

# Proves the hiding works: each hidden library must now fail to load.
PROBE_HIDDEN = """
import ctypes, sys
for path in sys.argv[1:]:
    try:
        ctypes.CDLL(path)
    except OSError:
        continue
    raise SystemExit(f"{path} still loads")
print("hidden", len(sys.argv) - 1)
"""


def readme_example():
    text = (ROOT / "README.md").read_text()
    match = re.search(r"```python\n(.*?)```", text, re.S)
    assert match, "README.md has no python example"
    return match.group(1)


def clean_env():
    # Nothing of the developer's build may leak in: no sanitizer runtime,
    # no module path, no library path.
    env = {k: v for k, v in os.environ.items()
           if k not in {"LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH",
                        "PYTHONMALLOC", "PYTHONHOME", "ASAN_OPTIONS",
                        "UBSAN_OPTIONS", "VIRTUAL_ENV"}}
    env["PYTHONNOUSERSITE"] = "1"
    return env


def unshare_prefix():
    """The command prefix that gives a child its own mount namespace."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("unshare (util-linux) is not installed")
    # As root a mount namespace is enough; otherwise map root in a new
    # user namespace first.
    for prefix in ([unshare, "-m"], [unshare, "-r", "-m"]):
        probe = subprocess.run([*prefix, "--propagation", "private", "true"],
                               capture_output=True, text=True)
        if probe.returncode == 0:
            return [*prefix, "--propagation", "private"]
    pytest.skip("mount namespaces are unavailable here: "
                f"{probe.stderr.strip()}")


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=300,
                            env=clean_env(), **kw)
    assert result.returncode == 0, (
        f"{cmd[:3]} exited {result.returncode}:\n"
        f"{result.stdout[-2000:]}\n{result.stderr[-3000:]}")
    return result


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh venv with the wheel installed; yields its interpreter."""
    assert WHEEL.is_file(), f"no wheel at {WHEEL}"
    venv = tmp_path_factory.mktemp("wheelenv") / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    run([base, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    # This environment's pip installs into the fresh one, which saves
    # bootstrapping a pip of its own there.
    run([sys.executable, "-m", "pip", "--python", str(python), "install",
         "--quiet", "--no-deps", "--no-index", str(WHEEL)])
    return python


def test_wheel_tag_licences_and_what_the_module_links(tmp_path):
    assert re.search(r"-manylinux_\d+_\d+_\w+\.whl$", WHEEL.name), WHEEL.name
    with zipfile.ZipFile(WHEEL) as zf:
        # Ours, and those of what is compiled into the module.
        licences = {n.split("/licenses/", 1)[1] for n in zf.namelist()
                    if "/licenses/" in n and not n.endswith("/")}
        assert licences == {"LICENSE", "croaring/LICENSE",
                            "abseil/LICENSE"}, licences
        modules = [n for n in zf.namelist() if n.endswith(".so")]
        # auditwheel grafts libraries it had to copy into vantrel.libs/.
        assert modules and all("/" not in n for n in modules), modules
        zf.extract(modules[0], tmp_path)
    module = tmp_path / modules[0]
    dynamic = run(["readelf", "-d", "-W", str(module)]).stdout
    needed = set(re.findall(r"\(NEEDED\).*\[(.+?)\]", dynamic))
    assert needed and needed <= ALLOWED_NEEDED, needed
    exported = run(["nm", "-D", "--defined-only", str(module)]).stdout.split()
    assert [s for s in exported[2::3]] == ["PyInit_Vantrel"], exported


def test_readme_example_runs_with_system_libraries_hidden(installed,
                                                          tmp_path):
    hidden = sorted({os.path.realpath(p) for g in HIDDEN_GLOBS
                     for p in glob.glob(g)})
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    script = tmp_path / "example.py"
    script.write_text(readme_example() + CHECKS)
    probe = tmp_path / "probe.py"
    probe.write_text(PROBE_HIDDEN)
    # Inside the namespace, each library file is covered by an empty one;
    # the mounts vanish with the namespace.
    shell = ('set -e; empty="$1"; shift; python="$1"; shift; '
             'for f in "$@"; do mount --bind "$empty" "$f"; done; '
             f'"$python" {probe} "$@"; cd /; "$python" {script}')
    result = run([*unshare_prefix(), "sh", "-c", shell, "sh", str(empty),
                  str(installed), *hidden], cwd="/")
    assert f"hidden {len(hidden)}" in result.stdout
    assert "readme example ok" in result.stdout
    assert f"module {installed.parent.parent}" in result.stdout
