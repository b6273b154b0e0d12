"""The CMake step of the pip install: pyproject.toml holds the metadata.

VESK_PIP_CMAKE_ARGS adds arguments to the configure, for instance
-DVESK_PROBLEM=problems/servo.json for a package built around a problem.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import sysconfig


from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent

def source_files():
    """The package's own list of the sources a shape is built from."""
    import importlib.util
    found = importlib.util.spec_from_file_location("sources", ROOT / "python/vesk/_sources.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.source_files(ROOT)


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        package = pathlib.Path(self.build_lib) / "vesk"
        work = ROOT / "build-pip"
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("vesk: the install needs CMake (Debian: apt-get install cmake)")
        configure = [cmake, "-S", str(ROOT), "-B", str(work), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DVESK_PYTHON=ON",
                     f"-DPython_EXECUTABLE={sys.executable}",
                     *shlex.split(os.environ.get("VESK_PIP_CMAKE_ARGS", ""))]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run([cmake, "--build", str(work), "--target", "vesk_python"], check=True)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        shutil.copyfile(work / "python" / "vesk" / f"_native{suffix}",
                        package / f"_native{suffix}")
        # The sources, for the shapes built on demand from the installed package.
        for name in source_files():
            target = package / "_source" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(ROOT / name, target)


class CompiledDistribution(Distribution):
    def has_ext_modules(self):
        return True  # a wheel for this interpreter and platform, not "any"


setup(cmdclass={"build_py": BuildWithCMake}, distclass=CompiledDistribution)
