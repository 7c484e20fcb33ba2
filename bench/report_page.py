#!/usr/bin/python3
"""Times ravlo-check --report's page at scale: its size, and how long
headless Chromium takes to draw it.

usage: bench/report_page.py [--files N] [--dir SCRATCH] RAVLO_CHECK

Makes N files (10,000 by default) as hard links of the test samples and of
two files joined from them: a hybrid of film, interlaced and progressive
parts, and, for one file in a hundred, 140 parts of film and interlaced
video (past the 64 segments a record lists). Runs ravlo-check --survey -r
--report on them, then Chromium on a copy of the page with a script after
its own that writes, on the console, the milliseconds from the start of
loading to the end of the page's script, to the first frame drawn after it
(layout and paint included) and to the moment every row is made; the same
sorted by film share (#sort=-film), and the wall time of
chromium --headless --screenshot, startup included, beside that of a page of
one file. Prints the median of three runs of each.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "samples")
# After the page's script: when it ended, the first frame after it, and when
# every row was made (the page draws the rows past the first screenful in
# steps).
TIMING = ("</body>", """<script>
console.log("script " + performance.now());
requestAnimationFrame(function () { setTimeout(function () { console.log("frame " + performance.now()); }, 0); });
(function wait() {
  if (document.documentElement.dataset.drawn === "true") console.log("drawn " + performance.now());
  else setTimeout(wait, 5);
})();
</script>
</body>""")


def make_files(folder, count):
    def sample(name):
        with open(os.path.join(SAMPLES, name), "rb") as f:
            return f.read()

    film, interlaced, progressive = (sample(name) for name in ("pulldown.m2v", "mpeg2-interlaced.m2v",
                                                                "mpeg2-progressive.m2v"))
    sources = [os.path.join(SAMPLES, name) for name in sorted(os.listdir(SAMPLES))]
    for name, data in (("hybrid.m2v", film + interlaced + film + progressive), ("many.m2v", (film + interlaced) * 70)):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        sources.append(path)
    files = os.path.join(folder, "files")
    for i in range(count):
        source = sources[-1] if i % 100 == 99 else sources[i % (len(sources) - 1)]
        directory = os.path.join(files, f"{i // 1000:02d}")
        os.makedirs(directory, exist_ok=True)
        os.link(source, os.path.join(directory, f"{i:05d}{os.path.splitext(source)[1]}"))
    return files


def chromium(url, profile, *options):
    return subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                           *options, url], capture_output=True, text=True, timeout=300)


def timings(page, profile, fragment=""):
    # Real time: a virtual time budget would make performance.now() virtual.
    done = chromium("file://" + page + fragment, profile, "--enable-logging=stderr", "--v=0", "--dump-dom")
    found = dict(re.findall(r'"(script|frame|drawn) ([0-9.]+)"', done.stderr))
    return float(found["script"]), float(found["frame"]), float(found.get("drawn", "nan"))


def median_of_three(measure):
    runs = [measure() for _ in range(3)]
    return tuple(statistics.median(values) for values in zip(*runs)) if isinstance(runs[0], tuple) else \
        statistics.median(runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--dir")
    parser.add_argument("tool")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=arguments.dir) as folder:
        files = make_files(folder, arguments.files)
        page = os.path.join(folder, "page.html")
        start = time.monotonic()
        subprocess.run([arguments.tool, "--survey", "-r", "--report", page, files], stdout=subprocess.DEVNULL)
        written = time.monotonic() - start
        one = os.path.join(folder, "one.html")
        subprocess.run([arguments.tool, "--survey", "--report", one, os.path.join(SAMPLES, "pulldown.m2v")],
                       stdout=subprocess.DEVNULL)
        timed = os.path.join(folder, "timed.html")
        with open(page, encoding="utf-8") as f, open(timed, "w", encoding="utf-8") as out:
            out.write(f.read().replace(*TIMING))
        profile = os.path.join(folder, "profile")
        script, frame, drawn = median_of_three(lambda: timings(timed, profile))
        sorted_script, sorted_frame, sorted_drawn = median_of_three(lambda: timings(timed, profile, "#sort=-film"))

        def screenshot(path):
            def measure():
                start = time.monotonic()
                chromium("file://" + path, profile, f"--screenshot={folder}/shot.png", "--window-size=1400,900")
                return time.monotonic() - start
            return measure

        shot, shot_one = median_of_three(screenshot(page)), median_of_three(screenshot(one))
        print(f"{arguments.files} files: page {os.path.getsize(page):,} bytes, written by ravlo-check in "
              f"{written:.2f} s (the survey included)")
        print(f"Chromium: script done at {script:.0f} ms, first frame at {frame:.0f} ms, every row made at "
              f"{drawn:.0f} ms; sorted by film share: {sorted_script:.0f} ms, {sorted_frame:.0f} ms, "
              f"{sorted_drawn:.0f} ms")
        print(f"chromium --headless --screenshot: {shot:.2f} s (a page of one file: {shot_one:.2f} s)")
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
