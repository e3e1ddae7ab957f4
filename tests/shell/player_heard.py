"""What player.sh's recording of the speaker holds, judged against what the
probe saw and the script pressed:
  player_heard.py TONES EVENTS RESULTS RECORDING_END RECORDING OUT
TONES: the meetings' tones (player.sh); EVENTS: "<launch> <name> <ms>" for
each press and move of the recordings; RESULTS: "<launch> probe: <json>" for
each launch; RECORDING_END: the ms since the epoch of the recording's last
sample; RECORDING: 8 kHz mono s16le. Writes one line per judged moment to OUT
and exits 1 when any check fails."""
import json
import math
import struct
import sys

tones = json.load(open(sys.argv[1]))
events = {}
for line in open(sys.argv[2]):
    n, name, ms = line.split()
    events.setdefault(int(n), {}).setdefault(name, []).append(int(ms))
results = {}
for line in open(sys.argv[3]):
    n, probe = line.split(" ", 1)
    results[int(n)] = json.loads(probe[len("probe: "):]).get("result") or {}
raw = open(sys.argv[5], "rb").read()
samples = struct.unpack(f"<{len(raw) // 2}h", raw[: len(raw) // 2 * 2])
RATE = 8000
t0 = int(open(sys.argv[4]).read()) - len(samples) * 1000 / RATE
WINDOW, HOP = 160, 40  # 20 ms windows every 5 ms


def level(freq, a):
    """Goertzel: the amplitude of one frequency in the window at sample a."""
    w = 2 * math.pi * freq / RATE
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples[a:a + WINDOW]:
        s1, s2 = x + c * s1 - s2, s1
    return 2 * math.sqrt(max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / WINDOW


def runs(freq, from_ms, to_ms, shortest_ms=100):
    """The stretches (ms since the epoch) where the frequency starts to sound
    between from_ms and to_ms, at least shortest_ms long. One already sounding
    at from_ms began before (a click lands while a tone plays) and is left out."""
    first = max(0, int((from_ms - t0) * RATE / 1000))
    last = min(len(samples) - WINDOW, int((to_ms - t0) * RATE / 1000))
    found, run = [], None
    a = first
    while a < last and level(freq, a) > 1000:
        a += HOP
    for a in range(a, last, HOP):
        t = t0 + a * 1000 / RATE
        if level(freq, a) > 1000:
            run = [t, t + WINDOW * 1000 / RATE] if run is None else [run[0], t + WINDOW * 1000 / RATE]
        elif run is not None:
            found.append(run)
            run = None
    if run is not None:
        found.append(run)
    return [r for r in found if r[1] - r[0] >= shortest_ms]


lines, failures = [], []


def fail(what):
    failures.append(what)


def timer_gaps(result, from_ms, to_ms):
    return [g for g in result.get("gaps", []) if from_ms - 1000 <= g[0] <= to_ms]


def grid_onsets(channel, from_ms, to_ms):
    """The long meeting's tones heard on a channel: [(onset ms, the tone's place in its channel's cycle)]."""
    heard = []
    for j, freq in enumerate(tones["grid"][channel]):
        heard += [(r[0], j) for r in runs(freq, from_ms, to_ms, 150)]
    return sorted(heard)


def together(name, from_ms, to_ms, sought, last=None):
    """Both channels' tones heard together from `sought` on, none skipped;
    with `last`, exactly the tones up to that one, each once."""
    voce, outros = grid_onsets("voce", from_ms, to_ms), grid_onsets("outros", from_ms, to_ms)
    first = math.ceil((sought - 0.5) / 2)  # the first tone after the sought place
    pairs = []
    for t, j in voce:
        match = [u for u, k in outros if k == j and abs(u - t) < 1000]
        pairs.append(round(min((u - t for u in match), key=abs)) if match else None)
    summary = {"moment": name, "sought_s": round(sought, 2), "voce": [(round(t - from_ms), j) for t, j in voce],
               "outros": [(round(t - from_ms), j) for t, j in outros], "outros_minus_voce_ms": pairs}
    lines.append(json.dumps(summary))
    if len(voce) < 2 or len(outros) < 2:
        fail(f"{name}: the tones were not heard on both channels: {json.dumps(summary)}")
        return summary
    if any(p is None or abs(p) > 100 for p in pairs):
        fail(f"{name}: the channels were not heard together: {json.dumps(summary)}")
    for channel, heard in (("voce", voce), ("outros", outros)):
        if heard[0][1] != first % 5:
            fail(f"{name}: {channel}'s first tone heard was not the one after the sought place "
                 f"(tone {first}, its place {first % 5}): {json.dumps(summary)}")
        places = [j for _t, j in heard]
        if places != [(first + i) % 5 for i in range(len(places))]:
            fail(f"{name}: {channel}'s tones were not heard one after the other, each once: {json.dumps(summary)}")
        elif last is not None and len(places) != last - first + 1:
            fail(f"{name}: {channel} was not heard to its last tone exactly once: {json.dumps(summary)}")
    return summary


def each_once(name, meeting, press, to_ms, since_s=0.0, latest_ms=1000):
    """Every tone of `meeting` from `since_s` on heard once between `press`
    and `to_ms`, each within 0.1 s of its place relative to the first, the
    first within `latest_ms` of the press; the tones before `since_s` not at all."""
    found, twice, early = [], [], []
    for channel, list_ in tones[meeting].items():
        for start, _length, freq in list_:
            heard = runs(freq, press, to_ms, 150)
            if start < since_s:
                if heard:
                    early.append((start, channel))
                continue
            if len(heard) > 1:
                twice.append((start, channel, [round(r[0] - press) for r in heard]))
            found.append((start, channel, round(heard[0][0] - (start - since_s) * 1000 - press) if heard else None))
    found.sort()
    summary = {"moment": name, "tones_start_after_press_ms": found, "twice": twice, "before_the_place": early}
    lines.append(json.dumps(summary))
    delays = [d for _s, _c, d in found]
    if any(d is None for d in delays):
        fail(f"{name}: a tone was not heard: {json.dumps(summary)}")
    else:
        if max(delays) - min(delays) > 100:
            fail(f"{name}: the tones were not heard at the distances recorded: {json.dumps(summary)}")
        if min(delays) > latest_ms:
            fail(f"{name}: the first tone was heard more than {latest_ms} ms after its place: {json.dumps(summary)}")
    if twice:
        fail(f"{name}: a tone was heard twice: {json.dumps(summary)}")
    if early:
        fail(f"{name}: a tone before the sought place was heard: {json.dumps(summary)}")
    return summary


for n in sorted(results):
    result, done = results[n], events.get(n, {})
    seen = {name: times[0] for name, times in done.items()}  # the first time of each
    phase = result.get("phase")
    for f in result.get("failures", []):
        fail(f"launch {n} ({phase}): {f}")
    if phase in ("first", "fresh"):
        press = seen.get("play")
        if press is None:
            fail(f"launch {n}: the play button was not pressed")
            continue
        summary = each_once(f"launch {n} ({phase}): the first play", "first", press, press + 33000)
        gaps = timer_gaps(result, press, press + 5000)
        lines.append(json.dumps({"launch": n, "pressed_after_ready_ms": press - result.get("marks", {}).get("ready", press),
                                 "copies_at_open": result.get("copiesAtOpen"), "copies_at_end": result.get("copiesAtEnd"),
                                 "page_timer_gaps_ms": [g[1] for g in gaps]}))
        if any(g[1] > 1000 for g in gaps):
            fail(f"launch {n}: the page's timers stopped while the audio started: {json.dumps(summary)}")
        if result.get("endedLabel") != "Tocar gravação":
            fail(f"launch {n}: the player did not stop at the meeting's end: {result.get('endedLabel')!r}")
    elif phase == "seek":
        names = ["seek0", "seek1", "seek2"]
        what = ["back to the start after 15 s of play", "further on while playing", "near the end"]
        for k, name in enumerate(names):
            click = seen.get(name)
            if click is None:
                fail(f"launch {n}: the waveform was not clicked ({name})")
                continue
            end = seen.get(names[k + 1], click + 9000) if k + 1 < len(names) else click + 9000
            together(f"launch {n} seek {what[k]}", click, end, result.get("sought", {}).get(name, 0),
                     last=299 if name == "seek2" else None)
        if result.get("endedLabel") != "Tocar gravação" or not str(result.get("endedTime", "")).startswith("00:00"):
            fail(f"launch {n}: the player did not return to the start at the end: "
                 f"{result.get('endedLabel')!r} {result.get('endedTime')!r}")
    elif phase == "unequal":
        press, again = seen.get("play"), seen.get("again")
        marks = result.get("marks", {})
        if press is None or again is None or "endedAgain" not in marks:
            fail(f"launch {n}: not every step was reached: {json.dumps(seen)}")
            continue
        each_once(f"launch {n} unequal channels played to the end", "unequal", press, marks["ended"])
        # Sought past the user's channel's end (12 s): the call's tones after the sought place.
        sought_s = result.get("sought", {}).get("seek", 0)
        each_once(f"launch {n} unequal channels from {sought_s:.2f} s", "unequal", again, marks["endedAgain"],
                  since_s=sought_s, latest_ms=2500)
        lines.append(json.dumps({"launch": n, "ended_at": result.get("endedTime"), "sought": result.get("soughtTime")}))
        if not str(result.get("endedTime", "")).startswith("00:00") or not str(result.get("soughtTime", "")).startswith("00:13"):
            fail(f"launch {n}: unequal channels: the end or the seek past the shorter one's end was not kept: "
                 f"{result.get('endedTime')!r} {result.get('soughtTime')!r}")
    elif phase == "unreadable":
        play, back, away = seen.get("play"), seen.get("do-back"), seen.get("do-away")
        pause = seen.get("pause")
        if None in (play, back, away, pause, seen.get("seek")):
            fail(f"launch {n}: not every step was reached: {json.dumps(seen)}")
            continue
        noticed = result.get("noticed")
        lines.append(json.dumps({"moment": "recordings away", "notice": result.get("notice"),
                                 "notice_after_press_ms": noticed - play if noticed else None,
                                 "notice_after_back": result.get("noticeAfter"),
                                 "resumed_after_back_ms": result["resumed"] - back if result.get("resumed") else None}))
        if not result.get("notice") or "áudio" not in result["notice"]:
            fail(f"launch {n}: the player did not say that the audio cannot be read: {result.get('notice')!r}")
        if result.get("noticeAfter"):
            fail(f"launch {n}: the player's notice stayed after the audio came back: {result['noticeAfter']!r}")
        # From the click further on (nothing of it read) to the recordings' return.
        sought_away = seen.get("seek")
        heard_away = grid_onsets("voce", sought_away + 500, back) + grid_onsets("outros", sought_away + 500, back) \
            if sought_away else []
        if heard_away:
            fail(f"launch {n}: something played while the recordings were away: {heard_away}")
        together("resumed once the recordings came back", back, pause, result.get("sought", {}).get("seek", 0))
        # The stretch 360.5-364.5 s of the user's channel: its tones at 360.5
        # (place 0) and 362.5 s (place 1).
        if not result.get("stretchError"):
            fail(f"launch {n}: a stretch pressed while the recordings were away did not end with the error line")
        press = seen.get("stretch")
        if press is None:
            fail(f"launch {n}: the stretch was not pressed again")
            continue
        # Looked for from half a second before the press: the press is logged
        # once xdotool has returned, about a tenth of a second after the page
        # got the click, and the stretch's first tone starts at its first
        # sample, so a quick start sounds within the recording's few tens of
        # milliseconds of uncertainty around that moment (a tone already
        # sounding where the search starts is left out). Nothing plays there:
        # the player was paused and the stretch before it failed.
        heard = grid_onsets("voce", press - 500, press + 8000)
        summary = {"moment": "stretch after a recovered read", "voce": [(round(t - press), j) for t, j in heard],
                   "error": result.get("stretchEndedWithError")}
        lines.append(json.dumps(summary))
        if [j for _t, j in heard[:2]] != [0, 1] or abs(heard[1][0] - heard[0][0] - 2000) > 100:
            fail(f"stretch after a recovered read: its tones were not heard whole: {json.dumps(summary)}")
        elif heard[0][0] - press > 1000:
            fail(f"stretch after a recovered read: it was heard more than a second after the press: {json.dumps(summary)}")
        if result.get("stretchEndedWithError"):
            fail(f"stretch after a recovered read: it ended with the error line")

open(sys.argv[6], "w").write("\n".join(lines) + "\n")
for line in lines:
    print("[player] " + line)
if failures:
    print("[player] FAIL: " + json.dumps(failures, ensure_ascii=False))
    sys.exit(1)
