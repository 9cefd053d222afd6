"""pip installs velmor into a fresh virtual environment against an installed library.

Installs the build tree into a temporary prefix (cmake --install), makes a venv with
--system-site-packages (for Debian's setuptools and numpy), runs
`pip install --no-build-isolation` of a copy of python/ in it with PKG_CONFIG_PATH naming the
prefix, then imports velmor from the venv and checks its version, where its files are and
which library it loaded. Usage: pip_install.py BUILD_DIR SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

build_dir, source_dir = sys.argv[1], sys.argv[2]

CHECK = r"""
import os, sys, velmor
pkg = os.path.dirname(velmor.__file__)
assert pkg.startswith(sys.prefix), (pkg, sys.prefix)
assert {"__init__.pyi", "py.typed"} <= set(os.listdir(pkg)), os.listdir(pkg)
with open("/proc/self/maps") as f:
    libs = {l.split()[-1] for l in f if "libVelmorMdApi.so" in l}
print(velmor.__version__)
print(";".join(sorted(libs)))
"""


def run(cmd, env=None, cwd=None):
    out = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=400)
    if out.returncode != 0:
        sys.exit("%s failed (%d):\n%s\n%s" % (cmd, out.returncode, out.stdout[-3000:],
                                             out.stderr[-3000:]))
    return out.stdout


with tempfile.TemporaryDirectory(prefix="velmor-pip-") as tmp:
    prefix = os.path.join(tmp, "prefix")
    # The build steps run without the sanitizer runtime preloaded; the import gets it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    run(["cmake", "--install", build_dir, "--prefix", prefix], env=env)
    venv = os.path.join(tmp, "venv")
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], env=env)
    # A copy of python/ beside the one header of apps/ it reads (velmor-gateway's payload),
    # laid out as in the source tree, so that the build leaves nothing in the sources.
    src = os.path.join(tmp, "tree", "python")
    shutil.copytree(source_dir, src, ignore=shutil.ignore_patterns("tests", "build",
                                                                  "*.egg-info"))
    os.makedirs(os.path.join(tmp, "tree", "apps"))
    shutil.copy(os.path.join(source_dir, "..", "apps", "gateway_payload.h"),
                os.path.join(tmp, "tree", "apps"))
    env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
    env["CFLAGS"] = "-g0"  # no debug information: the module only has to load
    run([os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
         "--no-deps", "--quiet", src], env=env)
    shutil.rmtree(src)  # the venv must not lean on the sources
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = run([os.path.join(venv, "bin", "python"), "-c", CHECK], env=env, cwd=tmp).split("\n")
    with open(os.path.join(source_dir, "..", "include", "VelmorMdApi",
                           "velmor_md_version.h")) as f:
        want = re.search(r'VELMOR_MD_API_VERSION_STRING\s+"([^"]+)"', f.read()).group(1)
    assert out[0] == want, (out[0], want)
    libs = out[1].split(";")
    assert libs and all(l.startswith(prefix + "/") for l in libs), libs
    print("velmor %s installed by pip into %s, library %s" % (out[0], venv, libs[0]))
