#!/usr/bin/env python3
"""Stand-in for ffmpeg when only its report on an input is wanted: prints the
lines of the file named by FAKE_FFMPEG_REPORT to standard error and exits
with status 1, as "ffmpeg -i FILE" does."""
import os
import sys

with open(os.environ["FAKE_FFMPEG_REPORT"]) as f:
    sys.stderr.write(f.read())
sys.exit(1)
