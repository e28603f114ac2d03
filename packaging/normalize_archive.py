#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Rewrites .tar.gz and .zip archives in place so that nothing of the
machine or the user that made them is left: members in name order, owned by
root (uid and gid 0), with no time later than SOURCE_DATE_EPOCH, and no
name or time in the gzip header. Contents and modes are kept.

    SOURCE_DATE_EPOCH=... packaging/normalize_archive.py ARCHIVE...
"""

import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def normalize_tar_gz(path, epoch):
    with tarfile.open(path, "r:gz") as source:
        members = [(member, source.extractfile(member) if member.isfile() else None)
                   for member in source.getmembers()]
        members = [(member, data.read() if data else None) for member, data in members]
    members.sort(key=lambda item: item[0].name)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as target:
        for member, data in members:
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = epoch
            target.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw,
                                                compresslevel=9, mtime=0) as packed:
        packed.write(buffer.getvalue())


def normalize_zip(path, epoch):
    # Zip times are local times of day, two seconds apart, from 1980 on.
    fixed = time.gmtime(max(epoch, 315532800))
    fixed = (fixed.tm_year, fixed.tm_mon, fixed.tm_mday, fixed.tm_hour,
             fixed.tm_min, fixed.tm_sec - fixed.tm_sec % 2)
    with zipfile.ZipFile(path) as source:
        members = [(info, source.read(info)) for info in source.infolist()]
    members.sort(key=lambda item: item[0].filename)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as target:
        for info, data in members:
            clean = zipfile.ZipInfo(info.filename, fixed)
            clean.create_system = 3  # Unix, so that the mode below counts
            clean.external_attr = info.external_attr & 0xFFFF0000
            if info.is_dir():
                clean.external_attr |= 0x10
            clean.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(clean, data, compresslevel=9)
    with open(path, "wb") as raw:
        raw.write(buffer.getvalue())


def main(paths):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None or not epoch.isdigit():
        print("normalize_archive.py: SOURCE_DATE_EPOCH is not set to a time", file=sys.stderr)
        return 1
    for path in paths:
        if path.endswith(".tar.gz"):
            normalize_tar_gz(path, int(epoch))
        elif path.endswith(".zip"):
            normalize_zip(path, int(epoch))
        else:
            print(f"normalize_archive.py: {path}: neither .tar.gz nor .zip", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
