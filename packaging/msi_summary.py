#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sets the package code and the times of a Windows Installer package's
summary information, in place, so that the package is the same whenever it
is built: wixl stamps a random package code and the time of the build.

    packaging/msi_summary.py MSI PACKAGE_CODE EPOCH

PACKAGE_CODE is a GUID ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}); EPOCH, in
seconds since 1970, becomes the time the package was created, last saved
and (where it says) last printed. The new values are as long as the old
ones, so only those bytes of the file change; a package whose summary holds
anything else where they are expected is refused.

An MSI file is a compound file (sectors chained by a file allocation table,
small streams kept in 64-byte sectors of a "mini stream"); the summary is
its stream "\\x05SummaryInformation", a property set.
"""

import struct
import sys
import uuid

SUMMARY_NAME = "\x05SummaryInformation"
FREE_OR_END = 0xFFFFFFFA  # sector numbers from here up mark no sector
PID_REVNUMBER = 9  # the package code
PID_TIMES = (11, 12, 13)  # last printed, created, last saved
VT_LPSTR = 30
VT_FILETIME = 64
FILETIME_1970 = 11644473600  # seconds from 1601, where FILETIME counts from


class Refused(Exception):
    pass


def chain(table, start):
    sectors = []
    while start < FREE_OR_END:
        if start >= len(table) or len(sectors) > len(table):
            raise Refused("a sector chain runs outside its table or in a loop")
        sectors.append(start)
        start = table[start]
    return sectors


def summary_offsets(data):
    """The file offset of each byte of the summary stream."""
    if data[:8] != bytes.fromhex("d0cf11e0a1b11ae1"):
        raise Refused("not a compound file")
    sector_size = 1 << struct.unpack_from("<H", data, 30)[0]
    mini_size = 1 << struct.unpack_from("<H", data, 32)[0]
    (fat_count, directory_start, _, mini_cutoff, minifat_start, _, difat_start,
     difat_count) = struct.unpack_from("<IIIIIIII", data, 44)
    if difat_count or difat_start < FREE_OR_END:
        raise Refused("a file allocation table past the header's 109 sectors")

    def at(sector):
        return (sector + 1) * sector_size

    fat_sectors = struct.unpack_from("<109I", data, 76)[:fat_count]
    fat = []
    for sector in fat_sectors:
        fat.extend(struct.unpack_from(f"<{sector_size // 4}I", data, at(sector)))
    directory = b"".join(data[at(s):at(s) + sector_size] for s in chain(fat, directory_start))
    entries = [directory[i:i + 128] for i in range(0, len(directory), 128)]

    def entry(raw):
        name_bytes = struct.unpack_from("<H", raw, 64)[0]
        name = raw[:max(name_bytes - 2, 0)].decode("utf-16-le")
        start, size = struct.unpack_from("<IQ", raw, 116)
        if sector_size == 512:  # version 3: the size's high half is not used
            size &= 0xFFFFFFFF
        return name, start, size

    root_name, root_start, _ = entry(entries[0])
    if root_name != "Root Entry":
        raise Refused("the first directory entry is not the root")
    found = [entry(raw) for raw in entries if raw[66] == 2 and entry(raw)[0] == SUMMARY_NAME]
    if len(found) != 1:
        raise Refused("no single summary information stream")
    _, start, size = found[0]
    if size >= mini_cutoff:
        return [at(s) + i for s in chain(fat, start) for i in range(sector_size)][:size]
    minifat = []
    for sector in chain(fat, minifat_start):
        minifat.extend(struct.unpack_from(f"<{sector_size // 4}I", data, at(sector)))
    mini_stream = [at(s) + i for s in chain(fat, root_start) for i in range(sector_size)]
    return [mini_stream[s * mini_size + i] for s in chain(minifat, start)
            for i in range(mini_size)][:size]


def patch(data, package_code, epoch):
    offsets = summary_offsets(data)
    summary = bytearray(data[o] for o in offsets)
    if struct.unpack_from("<H", summary, 0)[0] != 0xFFFE:
        raise Refused("the summary is not a property set")
    section = struct.unpack_from("<I", summary, 44)[0]
    count = struct.unpack_from("<I", summary, section + 4)[0]
    seen = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", summary, section + 8 + 8 * i)
        value = section + offset
        kind = struct.unpack_from("<H", summary, value)[0]
        if pid == PID_REVNUMBER:
            text = package_code.encode("ascii") + b"\0"
            if kind != VT_LPSTR or struct.unpack_from("<I", summary, value + 4)[0] != len(text):
                raise Refused("the package code is not a GUID string")
            summary[value + 8:value + 8 + len(text)] = text
            seen.add(pid)
        elif pid in PID_TIMES:
            if kind != VT_FILETIME:
                raise Refused(f"property {pid} is not a time")
            struct.pack_into("<Q", summary, value + 4, (epoch + FILETIME_1970) * 10_000_000)
            seen.add(pid)
    if not {PID_REVNUMBER, 12, 13} <= seen:
        raise Refused("the summary lacks the package code or its times")
    for offset, byte in zip(offsets, summary):
        data[offset] = byte


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: msi_summary.py MSI PACKAGE_CODE EPOCH")
    path, code, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    package_code = "{" + str(uuid.UUID(code)).upper() + "}"
    with open(path, "rb") as file:
        data = bytearray(file.read())
    try:
        patch(data, package_code, epoch)
    except (Refused, struct.error, IndexError, UnicodeDecodeError) as error:
        sys.exit(f"{path}: {error}")
    with open(path, "wb") as file:
        file.write(data)


if __name__ == "__main__":
    main()
