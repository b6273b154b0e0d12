"""The files a shape's module is compiled from, relative to the sources'
root: hashed into each shape's name, and shipped in the installed package.
No imports of the package here: the install reads this file on its own."""

import pathlib

PATTERNS = ("CMakeLists.txt", "cmake/*", "include/*", "src/*", "python/CMakeLists.txt",
            "python/vesk_module.cpp")


def source_files(root):
    """The files, sorted, relative to root, as posix paths."""
    root = pathlib.Path(root)
    found = set()
    for pattern in PATTERNS:
        for path in root.glob(pattern):
            if path.is_file():
                found.add(path.relative_to(root).as_posix())
    return sorted(found)
