#!/usr/bin/env python3
"""Montra's speech recogniser run: transcribes a batch of footage files with faster-whisper.

    python montra_whisper.py --model small --device auto < jobs.json

Standard input is one JSON array of jobs {"key", "src", "out"}. Each transcript is written to its "out"
as {"segments": [{"start", "end", "text"}], "language"}. Standard output carries one JSON object per
line, which Montra reads as it comes:
    {"device": ..., "model": ...}       once the model is loaded
    {"start": key}                      a job begins
    {"done": key, "lang": ..., "n": n}  a job ended with n segments
    {"error": text, "file": src}        a job failed (the batch goes on)
The exit code is 0 when the batch ran to its end.
"""

import argparse
import json
import os
import sys
import tempfile


def say(**message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def pick_device(asked):
    """The device to load the model on: the one asked for, or a GPU when "auto" finds one."""
    if asked != "auto":
        return asked
    try:
        import ctranslate2  # faster-whisper's engine; it knows whether CUDA works here

        return "cuda" if ctranslate2.get_cuda_device_count() > 0 else "cpu"
    except Exception:
        return "cpu"


def write_transcript(path, segments, language):
    """Written beside itself first and moved into place, so a crash never leaves half a file."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".whisper-", suffix=".json", dir=folder)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump({"language": language, "segments": segments}, f, ensure_ascii=False)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", default="small")
    parser.add_argument("--device", default="auto")
    args = parser.parse_args()

    jobs = json.load(sys.stdin)
    from faster_whisper import WhisperModel

    device = pick_device(args.device)
    compute = "float16" if device == "cuda" else "int8"
    try:
        model = WhisperModel(args.model, device=device, compute_type=compute)
    except Exception:
        if device == "cpu":
            raise
        # A GPU that is there but cannot run the model (drivers, libraries): the CPU always can.
        device, compute = "cpu", "int8"
        model = WhisperModel(args.model, device=device, compute_type=compute)
    say(device=device, model=args.model)

    for job in jobs:
        key, src, out = job.get("key"), job.get("src"), job.get("out")
        say(start=key)
        try:
            parts, info = model.transcribe(src, vad_filter=True, beam_size=5)
            segments = [{"start": round(float(s.start), 2), "end": round(float(s.end), 2), "text": s.text.strip()}
                        for s in parts if s.text.strip()]
            write_transcript(out, segments, info.language)
            say(done=key, lang=info.language, n=len(segments))
        except Exception as e:  # one bad file does not end the batch
            say(error=str(e)[-500:], file=src)
    return 0


if __name__ == "__main__":
    sys.exit(main())
