#!/usr/bin/env bash
# Makes the sample streams in samples/ and writes their expected results to
# expected.txt. The results come from ffmpeg's trace_headers bitstream filter,
# which prints every picture coding extension's repeat_first_field and
# progressive_frame, and from a plain byte search for the sequence header code;
# ravlo itself is not run. Needs ffmpeg, mpeg2enc (mjpegtools) and python3.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p samples
cd samples
rm -f ./*

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
src() { echo "-f lavfi -i testsrc=size=$1:rate=$2 -t $3"; }

# MPEG-1 video in an MPEG-1 program stream: no extensions at all.
ff $(src 352x240 30000/1001 2) -c:v mpeg1video -b:v 800k -f mpeg mpeg1.mpg
# MPEG-2, progressive frames, no repeated fields.
ff $(src 352x288 25 2) -c:v mpeg2video -b:v 800k -f mpeg2video mpeg2-progressive.m2v
# MPEG-2, interlaced coding: progressive_frame = 0 from the first picture.
ff $(src 352x288 25 2) -c:v mpeg2video -b:v 800k -flags +ilme+ildct -top 1 -f mpeg2video mpeg2-interlaced.m2v
# 24p film encoded by mpeg2enc: with 3:2 pulldown, and without (every picture
# progressive, so the check gives up after twelve).
ff $(src 720x480 24000/1001 1) -pix_fmt yuv420p -f yuv4mpegpipe y4m.tmp
mpeg2enc -v 0 -f 8 -p -b 2000 -o pulldown.m2v < y4m.tmp
mpeg2enc -v 0 -f 8 -b 2000 -o film-no-pulldown.m2v < y4m.tmp
rm -f y4m.tmp
# The pulldown stream with MP2 audio in a DVD-style program stream.
ff -i pulldown.m2v -f lavfi -i anullsrc=r=48000:cl=stereo -t 1 -c:v copy -c:a mp2 -shortest -f vob pulldown.vob
# Not MPEG video: a PNG picture.
ff $(src 320x240 25 1) -frames:v 1 not-video.png

{
    echo "# file  expected result  (derived by make-samples.sh from ffmpeg trace_headers)"
    for f in *.*; do
        ffmpeg -hide_banner -i "$f" -map 0:v:0 -c copy -bsf:v trace_headers -f null - > trace.tmp 2>&1 || true
        python3 - "$f" trace.tmp <<'PY'
import re, sys
name, trace = sys.argv[1], open(sys.argv[2]).read()
data = open(name, 'rb').read()
# No byte-aligned sequence header code anywhere: not MPEG video.
if data.find(b'\x00\x00\x01\xb3') < 0:
    print(f"{name} -1")
    sys.exit()
fields = re.findall(r'\s(extension_start_code_identifier|repeat_first_field|progressive_frame)\s+[01]+ = (\d+)', trace)
result, passed, rff = 0, 0, None
for field, value in fields:
    value = int(value)
    if field == 'repeat_first_field':
        rff = value
        if value:
            result = 1
            break
    elif field == 'progressive_frame':
        if not value:
            break
        passed += 1
        if passed == 12:
            break
print(f"{name} {result}")
PY
    done
} > ../expected.txt
rm -f trace.tmp
cat ../expected.txt
ls -l
