#!/usr/bin/env python3
"""Builds the faster-whisper stand-in as a wheel with the standard library alone:

    python3 build_wheel.py <folder>     → <folder>/faster_whisper-0.0.1+standin-py3-none-any.whl

The stand-in keeps the import name and the part of faster-whisper's interface Montra's recogniser
script uses, and "hears" speech where the sound is loud: one segment per loud span, found with ffmpeg.
It exists because the real recogniser cannot be downloaded on the test machines; pip installs this
wheel from a local folder, so the real install and import paths run. No setuptools or wheel package is
needed to build it.
"""

import base64
import hashlib
import os
import sys
import zipfile

NAME, VERSION = "faster_whisper", "0.0.1+standin"
HERE = os.path.dirname(os.path.abspath(__file__))


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    info = "%s-%s.dist-info" % (NAME, VERSION)
    files = {}
    for root, _, names in os.walk(os.path.join(HERE, NAME)):
        for n in sorted(names):
            if n.endswith(".py"):
                path = os.path.join(root, n)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, HERE).replace(os.sep, "/")] = f.read()
    files[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: faster-whisper\nVersion: %s\n"
                                 "Summary: Development stand-in for faster-whisper\n" % VERSION).encode()
    files[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: montra\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join("%s,%s,%d\n" % (p, digest(d), len(d)) for p, d in files.items()) + info + "/RECORD,,\n"
    files[info + "/RECORD"] = record.encode()
    wheel = os.path.join(out, "%s-%s-py3-none-any.whl" % (NAME, VERSION))
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
        for p, d in files.items():
            z.writestr(p, d)
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
