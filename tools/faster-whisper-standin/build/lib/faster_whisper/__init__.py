"""A stand-in for faster-whisper: the WhisperModel interface, answering from the sound it is given.

Each span louder than the silence threshold becomes one segment whose text names its place ("speech 1
at 0.5 s"), so a test can tell the transcript came from this file's own sound. The language is "en".
Nothing is downloaded and no model is loaded.
"""

import re
import subprocess
from collections import namedtuple

__version__ = "0.0.1+standin"

Segment = namedtuple("Segment", ["id", "start", "end", "text"])
TranscriptionInfo = namedtuple("TranscriptionInfo", ["language", "language_probability", "duration"])

_SILENCE = re.compile(r"silence_(start|end): (-?[\d.]+)")
_DURATION = re.compile(r"Duration: (\d+):(\d+):([\d.]+)")


def _loud_spans(path):
    """The spans between silences, with the file's duration, from ffmpeg's silencedetect."""
    run = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-i", str(path), "-vn", "-af",
         "silencedetect=noise=-35dB:d=0.3", "-f", "null", "-"],
        capture_output=True, text=True, errors="replace", check=False)
    if run.returncode != 0:
        raise RuntimeError("ffmpeg could not read the sound of %s: %s" % (path, run.stderr.strip()[-300:]))
    m = _DURATION.search(run.stderr)
    duration = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) if m else 0.0
    spans, loud_from = [], 0.0
    for kind, value in _SILENCE.findall(run.stderr):
        t = max(0.0, float(value))
        if kind == "start":
            if loud_from is not None and t - loud_from > 0.2:
                spans.append((loud_from, t))
            loud_from = None
        else:
            loud_from = t
    if loud_from is not None and duration - loud_from > 0.2:
        spans.append((loud_from, duration))
    return spans, duration


class WhisperModel:
    def __init__(self, model_size_or_path, device="auto", compute_type="default", **_):
        self.model = model_size_or_path
        self.device = "cpu" if device == "auto" else device
        self.compute_type = compute_type

    def transcribe(self, audio, language=None, **_):
        spans, duration = _loud_spans(audio)
        segments = (Segment(i, round(a, 2), round(b, 2), " speech %d at %.1f s" % (i + 1, a))
                    for i, (a, b) in enumerate(spans))
        return segments, TranscriptionInfo(language or "en", 1.0, duration)
