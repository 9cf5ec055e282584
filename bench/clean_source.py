#!/usr/bin/env python3
"""Analysis for bench/clean_source.sh (standard library only).

  clean_source.py DIR

DIR holds the recordings (16 kHz mono S16LE: *.wav, or *.raw without a
header) and events.txt: one line per sound played, "KIND SECONDS LENGTH_S",
seconds from the marker's start; KIND is marker, far, near or both (far-end
speech with near-end speech from one second in).

Each recording is lined up on the marker (a tone spoken into the
microphone before anything else), to the sample by cross-correlation with
the socket's frames. Per far-end sentence without near-end speech: the ERLE
of each cleaned recording (the raw microphone's level over the cleaned one,
from half a second into the sentence to its end). Per near-end sentence over
the far end: the correlation of each recording of the clean source with the
socket's frames over it, and the near end kept in each cleaned recording
(its level there against its level when spoken alone, in dB).
"""
import array
import math
import os
import sys
import wave

RATE = 16000


def load(path):
    if path.endswith(".raw"):
        a = array.array("h")
        with open(path, "rb") as f:
            a.frombytes(f.read())
        return a
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        a = array.array("h")
        a.frombytes(w.readframes(w.getnframes()))
        return a


def level_db(x, begin, end):
    begin, end = max(0, begin), min(len(x), end)
    if end <= begin:
        return float("nan")
    e = sum(v * v for v in x[begin:end]) / (end - begin)
    return 10 * math.log10(e / (32768.0 ** 2)) if e > 0 else -120.0


def onset(x, limit_s=10):
    """First 10 ms frame above -40 dBFS: the marker."""
    for f in range(0, min(len(x), limit_s * RATE) - 160, 160):
        if level_db(x, f, f + 160) > -40:
            return f
    return None


def best_lag(a, b, a_at, b_at, length, search):
    """Lag of b against a (b_at + lag lines up with a_at) maximizing the
    normalized correlation over `length` samples; and that correlation."""
    seg = a[a_at:a_at + length]
    ea = sum(v * v for v in seg)
    best = (0, 0.0)
    for lag in range(-search, search + 1):
        s = b_at + lag
        if s < 0 or s + length > len(b):
            continue
        other = b[s:s + length]
        dot = sum(p * q for p, q in zip(seg, other))
        eb = sum(v * v for v in other)
        if ea > 0 and eb > 0:
            c = dot / math.sqrt(ea * eb)
            if c > best[1]:
                best = (lag, c)
    return best


def main():
    d = sys.argv[1]
    events = []
    with open(os.path.join(d, "events.txt")) as f:
        for line in f:
            kind, at, length = line.split()
            events.append((kind, float(at), float(length)))
    names = {
        "raw": "raw microphone (pw-record)",
        "socket": "socket AUDIO frames (olvarn-listen --record)",
        "clean_pw": "clean source, pw-record",
        "clean_pa": "clean source, parecord (PulseAudio)",
        "clean_pw2": "clean source, second pw-record",
        "ec": "PipeWire echo-cancel source, pw-record",
    }
    rec = {}
    for key in names:
        for ext in (".wav", ".raw"):
            p = os.path.join(d, key + ext)
            if os.path.exists(p):
                rec[key] = load(p)
    start = {}
    for key, x in rec.items():
        o = onset(x)
        if o is None:
            sys.exit(f"{key}: no marker found")
        start[key] = o
    # To the sample, against the socket's frames over the marker.
    sock = rec["socket"]
    for key in rec:
        if key in ("socket", "raw", "ec"):
            continue
        lag, _ = best_lag(sock, rec[key], start["socket"], start[key], RATE // 5, 200)
        start[key] += lag

    def at(key, seconds):
        return start[key] + int(round(seconds * RATE))

    cleaned = [k for k in ("socket", "clean_pw", "clean_pa", "clean_pw2", "ec") if k in rec]
    print("far-end sentences (ERLE, dB; the first is where the cancellers converge):")
    print("  %7s" % "t (s)" + "".join("%11s" % k for k in cleaned))
    erle = {k: [] for k in cleaned}
    far = [e for e in events if e[0] == "far"]
    for i, (_, t, length) in enumerate(far):
        raw = level_db(rec["raw"], at("raw", t + 0.5), at("raw", t + length))
        row = []
        for k in cleaned:
            v = raw - level_db(rec[k], at(k, t + 0.5), at(k, t + length))
            row.append(v)
            if i > 0:
                erle[k].append(v)
        print("  %7.1f" % t + "".join("%11.1f" % v for v in row))
    print("ERLE median over sentences 2..%d:" % len(far))
    for k in cleaned:
        v = sorted(erle[k])
        med = v[len(v) // 2] if v else float("nan")
        print("  %-46s %6.1f dB (min %.1f)" % (names[k], med, v[0] if v else float("nan")))

    alone = [e for e in events if e[0] == "near"]
    both = [e for e in events if e[0] == "both"]
    print("near-end speech over the far end:")
    for _, t, length in both:
        s = at("socket", t + 1.0)
        n = int((length - 1.0) * RATE)
        for k in ("clean_pw", "clean_pa", "clean_pw2"):
            if k not in rec:
                continue
            lag, c = best_lag(sock, rec[k], s, at(k, t + 1.0), n, 40)
            print("  t %5.1f s: %-36s correlation with the socket %.4f (lag %+d)" % (t, names[k], c, lag))
        if alone:
            _, ta, la = alone[0]
            for k in cleaned:
                kept = level_db(rec[k], at(k, t + 1.0), at(k, t + length)) - level_db(rec[k], at(k, ta), at(k, ta + la))
                print("  t %5.1f s: %-46s near end kept %+.1f dB (against it alone)" % (t, names[k], kept))
    def summary_median(k):
        v = sorted(erle.get(k, []))
        return v[len(v) // 2] if v else float("nan")

    if "ec" in rec and "clean_pw" in rec:
        print("clean-source: erle-socket %.1f dB erle-pw-record %.1f dB erle-parecord %.1f dB erle-echo-cancel %.1f dB "
              "advantage %.1f dB" % (summary_median("socket"), summary_median("clean_pw"), summary_median("clean_pa"),
                                     summary_median("ec"), summary_median("clean_pw") - summary_median("ec")))


if __name__ == "__main__":
    main()
