"""Builds vorlane._native with the project's own CMake build (no download).

VORLANE_CMAKE_BUILD_DIR=build reuses a configured build tree instead of one
of its own under build/setuptools/cmake (not a sanitizer build's).
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def _cache_value(build_dir: Path, name: str):
    """A variable's value in the tree's CMakeCache.txt, or None."""
    try:
        cache = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    for line in cache.splitlines():
        key, _, value = line.partition("=")
        if key.split(":", 1)[0] == name:
            return value
    return None


def _is_sanitizer_build(build_dir: Path) -> bool:
    return (_cache_value(build_dir, "VORLANE_SANITIZE") or "").upper() in ("ON", "1", "TRUE", "YES")


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        own_dir = ROOT / "build" / "setuptools" / "cmake"
        build_dir = Path(os.environ.get("VORLANE_CMAKE_BUILD_DIR") or own_dir)
        if not build_dir.is_absolute():
            build_dir = ROOT / build_dir
        if _is_sanitizer_build(build_dir):
            # Its runtime would have to come first in the process: not in a Python's.
            print(f"setup.py: {build_dir} is a sanitizer build; building in {own_dir}", file=sys.stderr)
            build_dir = own_dir
        # The interpreter a venv was made from: a venv's own may be deleted
        # while the build tree lives on.
        python = getattr(sys, "_base_executable", None) or sys.executable
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DVORLANE_PYTHON=ON"]
        cached = _cache_value(build_dir, "Python3_EXECUTABLE")
        if not cached or not os.path.exists(cached) or os.path.realpath(cached) != os.path.realpath(python):
            configure.append(f"-DPython3_EXECUTABLE={python}")
        if not (build_dir / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            configure += [*generator, "-DCMAKE_BUILD_TYPE=Release", "-DVORLANE_BENCH=OFF"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "vorlane_native", "-j", jobs], check=True)
        built = sorted((build_dir / "python" / "vorlane").glob("_native*.so"))
        if not built:
            raise RuntimeError(f"the CMake build made no vorlane/_native*.so in {build_dir}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(
    ext_modules=[Extension("vorlane._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build/setuptools"}},
)
