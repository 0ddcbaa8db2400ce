"""Builds vorlane._native with the project's own CMake build (no download).

VORLANE_CMAKE_BUILD_DIR=build reuses a configured build tree instead of a
fresh one under build/setuptools/cmake.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(os.environ.get("VORLANE_CMAKE_BUILD_DIR") or ROOT / "build" / "setuptools" / "cmake")
        if not build_dir.is_absolute():
            build_dir = ROOT / build_dir
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DVORLANE_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        if not (build_dir / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            configure += [*generator, "-DCMAKE_BUILD_TYPE=Release", "-DVORLANE_BENCH=OFF"]
        # Again on a tree already made: the interpreter may be another venv's.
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
