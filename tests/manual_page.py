#!/usr/bin/python3
"""ravlo-check's manual page against groff, man-db and the tool's --help:
  - it renders without a warning, both as lintian renders it (man --warnings,
    80 columns, UTF-8) and with all of groff's warnings on;
  - its whatis entry is what lexgrog (and so lintian) reads: the name, then
    what the tool does;
  - it has the sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OUTPUT, EXIT
    STATUS, EXAMPLES and SEE ALSO, in that order;
  - its title line names the version ravlo-check --version gives, and a date;
  - no option name is hyphenated at a line's end, at 80, 100 and 120 columns;
  - its OPTIONS list exactly the options and positionals --help lists, each
    with the same names and argument, and its SYNOPSIS names each option.
PAGE may be gzip-compressed, as installed. Exits 77 (skipped) when man-db is
missing, unless CI is `true`.

usage: manual_page.py RAVLO_CHECK PAGE
"""
import gzip
import os
import re
import shutil
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]
# man-db's programs and the groff it runs (man-db depends on groff-base)
PROGRAMS = ("man", "lexgrog", "groff")
# the escapes the page spells characters with, and the text they stand for
ESCAPES = (("\\-", "-"), ("\\%", ""), ("\\(aq", "'"), ("\\(dq", '"'), ("\\ ", " "), ("\\~", " "), ("\\e", "\\"))


def plain(roff):
    """The text of one line of man(7) source: font macros' arguments joined as
    they are set, escapes for fonts and hyphenation dropped, and the
    characters spelt as escapes put back."""
    macro = re.match(r"\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)", roff)
    if macro:
        words = [word[1].replace('""', '"') if word[1] is not None else word[2]
                 for word in re.finditer(r'"((?:[^"]|"")*)"|(\S+)', macro[2])]
        roff = " ".join(words) if len(macro[1]) == 1 else "".join(words)
    roff = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", roff)
    for escape, text in ESCAPES:
        roff = roff.replace(escape, text)
    return roff


def entry(column):
    """An option list entry as (its names, its argument): "-j, --jobs N" and
    "-j,--jobs N" are (("--jobs", "-j"), "N"), "FILE ..." is ((), "FILE...")."""
    words = re.split(r"[,\s]+", column.replace(" ...", "...").strip())
    names = tuple(sorted(word for word in words if word.startswith("-")))
    return names, " ".join(word for word in words if not word.startswith("-"))


def help_entries(help_text):
    """The entries --help lists under Positionals: and Options:."""
    entries, listing = [], False
    for line in help_text.splitlines():
        if line in ("Positionals:", "Options:"):
            listing = True
        elif not line.startswith("  "):
            listing = False
        elif listing:
            entries.append(entry(re.split(r"\s{2,}", line.strip())[0]))
    return entries


def sections(source):
    """Each section's name and its source lines."""
    found, name = {}, None
    for line in source.splitlines():
        heading = re.match(r"\.SH\s+(.*)", line)
        if heading:
            name = heading[1].strip('"')
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def page_entries(options):
    """The tag of each .TP in the OPTIONS section."""
    return [entry(plain(options[i + 1])) for i, line in enumerate(options[:-1]) if line.strip() == ".TP"]


def warnings(page, source):
    """What man, as lintian runs it, and groff with every warning on say of
    the page (the man macros' own messages included)."""
    lintian_like = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=lintian_like,
                         capture_output=True, text=True)
    groff = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=source, capture_output=True, text=True)
    problems = [f"{name}: {line}" for name, run in (("man --warnings", man), ("groff -ww", groff))
                for line in run.stderr.splitlines()]
    problems += [f"{name} exits {run.returncode}" for name, run in (("man", man), ("groff", groff)) if run.returncode]
    return problems


def hyphenated_options(page):
    """The option names man breaks with a hyphen at a line's end, at widths
    a terminal has."""
    found = []
    for width in (80, 100, 120):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH=str(width))
        text = subprocess.run(["man", "-E", "UTF-8", "-l", page], env=env, capture_output=True, text=True).stdout
        lines = re.sub(r".\x08", "", text).splitlines()
        for line, following in zip(lines, lines[1:]):
            # groff sets a hyphenation break as U+2010
            broken = re.search(r"(?:^|\s)(-[-\w]*)\u2010$", line)
            if broken:
                found.append(f"{broken[1]}\u2010{following.split()[0] if following.split() else ''} at {width} columns")
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, page = sys.argv[1:]
    missing = [program for program in PROGRAMS if shutil.which(program) is None]
    if missing:
        print(f"{', '.join(missing)} not found (Debian: man-db)")
        return 1 if os.environ.get("CI") == "true" else 77
    opener = gzip.open if page.endswith(".gz") else open
    with opener(page, "rt", encoding="utf-8") as f:
        source = f.read()
    problems = warnings(page, source)
    problems += [f"an option name is hyphenated: {name}" for name in hyphenated_options(page)]

    whatis = subprocess.run(["lexgrog", page], capture_output=True, text=True).stdout.strip()
    if not whatis.endswith(': "ravlo-check - check MPEG video files for soft pulldown"'):
        problems.append(f"lexgrog reads the whatis entry as {whatis!r}")

    found = sections(source)
    if [name for name in found if name in SECTIONS] != SECTIONS:
        problems.append(f"the sections are {list(found)}, not {SECTIONS} in that order")

    version = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    title = re.search(r"^\.TH (.*)$", source, re.M)
    expected_title = rf'RAVLO-CHECK 1 \d{{4}}-\d\d-\d\d "ravlo {re.escape(version.split()[-1])}" "User Commands"'
    if not title or not re.fullmatch(expected_title, title[1]):
        problems.append(f"the title line is {title and title[0]!r}; --version says {version!r}")

    help_run = subprocess.run([tool, "--help"], capture_output=True, text=True)
    listed = help_entries(help_run.stdout)
    documented = page_entries(found.get("OPTIONS", []))
    if help_run.returncode != 0 or len(listed) < 2:
        problems.append(f"--help exits {help_run.returncode} and lists {listed}")
    problems += [f"--help lists {names} {argument}, OPTIONS does not" for names, argument in listed
                 if (names, argument) not in documented]
    problems += [f"OPTIONS has {names} {argument}, --help does not" for names, argument in documented
                 if (names, argument) not in listed]
    synopsis = " ".join(plain(line) for line in found.get("SYNOPSIS", []))
    problems += [f"the SYNOPSIS does not name {' or '.join(names)}" for names, _ in listed
                 if names and not any(re.search(rf"(^|[\s\[]){re.escape(name)}($|[\s\]])", synopsis) for name in names)]

    for problem in problems:
        print(f"FAIL {page}: {problem}")
    print(f"{page}: {len(documented)} options and positionals as --help lists them; " +
          (f"{len(problems)} problems" if problems else "renders clean, sections and title as they should be"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
