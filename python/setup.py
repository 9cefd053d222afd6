"""Builds velmor._velmor against an installed VelmorMdApi library.

The library is found, in this order:
  1. VELMOR_MD_API_PREFIX: the prefix it was installed to (cmake --install --prefix P), with
     the headers in P/include and the library in P/lib (or lib64, lib/<multiarch>);
  2. pkg-config VelmorMdApi (PKG_CONFIG_PATH=P/lib/pkgconfig for another prefix).
The module records the library's directory as its run path, so it loads the library it was
built against without LD_LIBRARY_PATH. The package's version is the library's.
"""

import os
import re
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(text):
    sys.exit("velmor: " + text)


def from_prefix(prefix):
    include = os.path.join(prefix, "include")
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for sub in ("lib", "lib64", os.path.join("lib", multiarch)):
        libdir = os.path.join(prefix, sub)
        if os.path.exists(os.path.join(libdir, "libVelmorMdApi.so")):
            return include, libdir
    fail("no libVelmorMdApi.so under VELMOR_MD_API_PREFIX=%s" % prefix)


def from_pkg_config():
    try:
        out = [subprocess.run(["pkg-config", "--variable=" + v, "VelmorMdApi"], check=True,
                              capture_output=True, text=True).stdout.strip()
               for v in ("includedir", "libdir")]
    except (OSError, subprocess.CalledProcessError):
        fail("VelmorMdApi not found: set VELMOR_MD_API_PREFIX to the prefix it was installed "
             "to, or PKG_CONFIG_PATH so that `pkg-config VelmorMdApi` finds it")
    return out[0], out[1]


def pybind11_include():
    try:
        import pybind11  # python3-pybind11 or a pip-installed pybind11

        return [pybind11.get_include()]
    except ImportError:
        if os.path.exists("/usr/include/pybind11/pybind11.h"):  # pybind11-dev
            return []
        fail("pybind11 headers not found (Debian: apt install pybind11-dev)")


prefix = os.environ.get("VELMOR_MD_API_PREFIX")
include, libdir = from_prefix(prefix) if prefix else from_pkg_config()
version_h = os.path.join(include, "VelmorMdApi", "velmor_md_version.h")
try:
    with open(version_h) as f:
        version = re.search(r'VELMOR_MD_API_VERSION_STRING\s+"([^"]+)"', f.read()).group(1)
except (OSError, AttributeError):
    fail("cannot read the library version from " + version_h)

setup(
    version=version,
    packages=["velmor"],
    package_data={"velmor": ["__init__.pyi", "py.typed"]},
    ext_modules=[
        Extension(
            "velmor._velmor",
            sources=["velmor_module.cpp", "velmor_ext.cpp"],
            # velmor.decode reads velmor-gateway's payloads with the gateway's own header.
            include_dirs=[include, os.path.join(HERE, "..", "apps")] + pybind11_include(),
            library_dirs=[libdir],
            runtime_library_dirs=[libdir],
            libraries=["VelmorMdApi"],
            extra_compile_args=["-std=c++17", "-fvisibility=hidden"],
            language="c++",
        )
    ],
    zip_safe=False,
)
