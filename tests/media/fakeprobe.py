#!/usr/bin/env python3
"""Stand-in for the outside media probe: called as PROGRAM FILE, prints JSON
on its standard output the way the real probe does. The environment
variable FAKE_PROBE_MODE picks what it does:

ok         a video with a capture date and two streams
zulu       the same, the date ending in "Z" (no zone number)
plus       the date with a +0100 zone
malformed  a cut, invalid text
huge       a valid-looking object of several megabytes
hang       prints nothing and sleeps (standard output kept open)
fail       prints nothing and exits with status 3
FAKE_PROBE_ARGS, when set, names a file that receives the arguments, one a
line."""
import json
import os
import sys
import time


def video(date):
    return {
        "format": {"format_name": "mpegts", "bit_rate": "200000",
                   "metadata": {"date": date}},
        "streams": [
            {"codec_type": "video", "codec_name": "mpeg1video",
             "width": 64, "height": 48, "duration": "1.000000"},
            {"codec_type": "audio", "codec_name": "mp2"},
        ],
    }


def main():
    args_file = os.environ.get("FAKE_PROBE_ARGS")
    if args_file:
        with open(args_file, "w") as f:
            f.write("\n".join(sys.argv[1:]) + "\n")
    mode = os.environ.get("FAKE_PROBE_MODE", "ok")
    out = sys.stdout
    try:
        if mode == "ok":
            out.write(json.dumps(video("2012-05-01T10:20:30-0500")))
        elif mode == "zulu":
            out.write(json.dumps(video("2012-05-01T10:20:30Z")))
        elif mode == "plus":
            out.write(json.dumps(video("2012-05-01T10:20:30+0100")))
        elif mode == "malformed":
            out.write('{"format": {"metadata": {"date": [1, }}')
        elif mode == "huge":
            out.write("{")
            for i in range(400000):
                out.write('"k%d": "vvvvvvvv", ' % i)
            out.write('"end": "x"}')
        elif mode == "hang":
            out.flush()
            time.sleep(60)
        elif mode == "fail":
            sys.exit(3)
        out.flush()
    except BrokenPipeError:
        os._exit(0)


main()
