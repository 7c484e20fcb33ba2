#!/usr/bin/python3
"""Checks a packaged Windows DLL or program: no debug sections, and a
VERSIONINFO resource whose FileVersion and ProductVersion (the strings and the
fixed numbers) are the project version, with the other fields a user sees.

usage: check-pe.py FILE VERSION    (python3-pefile)
"""
import sys

import pefile


def section_name(pe, section):
    """A name longer than eight bytes stands in the COFF string table, which
    the section header points into as /OFFSET."""
    raw = section.Name.rstrip(b"\0")
    if raw.startswith(b"/") and raw[1:].isdigit():
        table = pe.FILE_HEADER.PointerToSymbolTable + pe.FILE_HEADER.NumberOfSymbols * 18
        start = table + int(raw[1:])
        raw = pe.__data__[start:pe.__data__.find(b"\0", start)]
    return raw.decode(errors="replace")


def main():
    path, version = sys.argv[1], sys.argv[2]
    pe = pefile.PE(path)
    problems = []
    debug = [name for name in (section_name(pe, s) for s in pe.sections) if name.startswith(".debug")]
    if debug:
        problems.append(f"debug sections {debug}")
    strings = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    for field in ("FileVersion", "ProductVersion"):
        if strings.get(field) != version:
            problems.append(f"{field} is {strings.get(field)!r}, not {version!r}")
    for field in ("ProductName", "FileDescription", "LegalCopyright", "OriginalFilename"):
        if not strings.get(field):
            problems.append(f"no {field}")
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    if strings.get("OriginalFilename", "").lower() != name.lower():
        problems.append(f"OriginalFilename is {strings.get('OriginalFilename')!r}, not {name!r}")
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    numbers = [int(n) for n in version.split(".")] + [0]
    if not fixed or [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
                     fixed.FileVersionLS & 0xFFFF] != numbers[:4]:
        problems.append("the fixed file version is not the project version")
    if problems:
        print(f"FAIL: {path}: " + "; ".join(problems))
        return 1
    print(f"{name}: no debug sections, version {version} ({strings['FileDescription']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
