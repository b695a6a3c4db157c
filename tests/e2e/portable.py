"""Filling an installation directory from a row of cases.CASES, and reading
it back, the same way for both platforms."""

import os


def fill(root, files):
    """Creates files (path -> (bytes, mtime); bytes None for a directory)."""
    for path, (data, mtime) in sorted(files.items()):
        full = os.path.join(root, *path.split("/"))
        if data is None:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.utime(full, (mtime, mtime))


def read_tree(root):
    """path -> bytes (None for a directory), '/' between names."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            found[os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")] = None
        for name in filenames:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, root).replace(os.sep, "/")] = f.read()
    return found
