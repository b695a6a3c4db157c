"""Makes the minimal Debian trixie root in which DOSBox-X runs (trixie's
dosbox-x needs trixie's libraries): debootstrap --variant=minbase from the
machine's own Debian mirror, then dosbox-x installed into it. Made once per
build tree and kept; later runs find it ready at once. Where it cannot be
made (not root, no debootstrap, no mirror, the download fails) the reason
is written next to the root, and the DOSBox-X runs of the DOS suites skip
with it (a failure where skips are failures).

usage: dosbox_x_root.py ROOT"""

import fcntl
import glob
import os
import shutil
import subprocess
import sys
import time

SUITE = "trixie"


def mirror():
    """The first Debian archive (not the security archive) of the apt
    sources, one-line or deb822 form; None when there is none."""
    uris = []
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            with open(path) as f:
                for line in f:
                    words = line.split("#")[0].split()
                    if words[:1] == ["deb"]:
                        words = words[1:]
                        if words and words[0].startswith("["):
                            while words and not words[0].endswith("]"):
                                words.pop(0)
                            words = words[1:]
                        if len(words) >= 2:
                            uris.append((words[0], words[1]))
        except OSError:
            pass
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.startswith((" ", "#")):
                        key, value = line.split(":", 1)
                        fields[key.strip().lower()] = value.strip()
                if "deb" in fields.get("types", "").split() and fields.get("enabled") != "no":
                    for uri in fields.get("uris", "").split():
                        for suite in fields.get("suites", "").split()[:1]:
                            uris.append((uri, suite))
    for uri, suite in uris:
        if uri.startswith(("http://", "https://")) and "security" not in uri + suite:
            return uri.rstrip("/")
    return None


def remove(root):
    """Removes a root left half made, unless something is still mounted in
    it (a mount of the host would go with it)."""
    real = os.path.realpath(root)
    with open("/proc/self/mounts") as f:
        if any(line.split()[1].startswith(real + "/") for line in f):
            return False
    shutil.rmtree(root, ignore_errors=True)
    return True


def why_not():
    if os.geteuid() != 0:
        return "the DOSBox-X root needs root (debootstrap and chroot)"
    if shutil.which("debootstrap") is None:
        return "'debootstrap' is not installed; install the Debian package 'debootstrap'"
    if mirror() is None:
        return "no Debian mirror (http or https) in the apt sources for the DOSBox-X root"
    return None


def make(root, log):
    url = mirror()
    start = time.monotonic()
    steps = [["debootstrap", "--variant=minbase", SUITE, root, url],
             ["chroot", root, "apt-get", "install", "-y", "--no-install-recommends", "dosbox-x"],
             ["chroot", root, "apt-get", "clean"]]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C")
    for step in steps:
        print("+", " ".join(step), flush=True)
        done = subprocess.run(step, env=env, stdout=log, stderr=subprocess.STDOUT, check=False)
        if done.returncode != 0:
            return f"'{' '.join(step[:2])}' failed ({done.returncode}) for the DOSBox-X root"
    if not os.path.exists(os.path.join(root, "usr/bin/dosbox-x")):
        return "dosbox-x is missing from the DOSBox-X root after its installation"
    size = subprocess.run(["du", "-sm", root], stdout=subprocess.PIPE, text=True,
                          check=False).stdout.split()[0]
    print(f"DOSBox-X root made from {url} in {time.monotonic() - start:.0f} s, {size} MB",
          flush=True)
    return None


def main(root):
    root = os.path.abspath(root)
    ready = os.path.join(root, ".qtinit-ready")
    reason_file = root + ".skip"
    os.makedirs(os.path.dirname(root), exist_ok=True)
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one maker per build tree
        if os.path.exists(ready):
            print(f"DOSBox-X root ready: {root}")
            return 0
        why = why_not()
        if why is None:
            if not remove(root):
                why = f"something is mounted in the half-made DOSBox-X root {root}"
        if why is None:
            with open(root + ".log", "w") as log:
                why = make(root, log)
            if why is None:
                open(ready, "w").close()
                if os.path.exists(reason_file):
                    os.unlink(reason_file)
                return 0
            why += f" (log: {root}.log)"
            remove(root)
        with open(reason_file, "w") as f:
            f.write(why + "\n")
        print(f"SKIPPED: {why}")
        return 1 if os.environ.get("QTINIT_NO_SKIP") else 77


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
