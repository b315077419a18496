#!/usr/bin/env python3
"""Fits the metrical-level weights of the analyser to a corpus and writes them as named constants.

Input: the JSON lines that `corvel_analysis_accuracy_bench --levels PATH` writes, one per piece:
the candidate levels the analyser chose among with the features it scored them on, the level it
chose, and the ratio of the counted tempo to the tempo the levels count from. Only the tuning half of a corpus goes in; the hold-out half is
read back with --check to report how the fitted weights do there, never to fit.

The level score is linear in the standardised terms of a level (each counted within
kLargestStandardScore spreads of its mean, as the analyser's header has it): its own features, then those of
the levels twice, half, three times and a third as quick but their tempo (kContextFeatureCount of them,
as a neighbour's tempo is this level's times a fixed factor) with a 1 where that level is a candidate
(all 0 where not), in the order of kLevelContextFactors. The weights maximise the likelihood of the
right level under a softmax over each piece's levels (a conditional logit), with an L2 penalty.
Several renderings of the tuning half (the bench's --variant) may go in together: the same grooves
on other soundfonts, tempi and chords, so that the weights fit the music rather than one rendering;
and its first ten seconds (--excerpt 10), since short loops and clips are analysed too and a level
is measured on fewer beats there. The synthesised corpus is three renderings whatever the number of
written ones: its weight keeps its share of the fit as the written renderings grow (--synth-weight
6.0 with twelve written renderings and their excerpts: with its production idioms, it chooses the
written style families' levels out of fold most often right, 0.862 against 0.858 at 9 and 0.852 at
12, and each idiom's levels, chosen by weights fitted without it, are as often right at 6 as at
any). The weights are fitted on
twelve renderings: fitted on three, a style family's levels chosen out of fold were about as often
right, but the maps' levels less often, and the maps' measures have changed since.
Needs numpy and scipy (Debian: python3-numpy python3-scipy).
A second fit maps what the analyser knows of a piece after the choice (how far the chosen level
leads the runner-up, the consensus figures, how far the chosen tempo lies from the tempo most music
is counted at) to the probability that the piece's tempo is right: the reported confidence. The
ambiguity margin is the level lead below which the choice is reported ambiguous. Both are chosen as
bench/calibrate_confidence.py chooses them, on the choices the levels make out of fold: each style
family's pieces scored by weights fitted without it. In sample the weights choose far better than
on music they have not met, and a confidence calibrated there would be sure of music it gets wrong.
The fit also reports each written source's pieces chosen by weights fitted without that source: the
nearest the tuning half comes to music from elsewhere, as a source's style families share its tempi
and instruments. Compare fits there before landing one.
With --confidence-only, the level constants of the header stay as they are (no reading changes)
and only the confidence and the ambiguity margin are calibrated, on the same files and by the same
rules.

    for v in 0 1 2 3 4 5 6 7 8 9 10 11; do
      corvel_analysis_accuracy_bench --corpus written --half tuning --variant $v --results wt-v$v.jsonl --levels
      corvel_analysis_accuracy_bench --corpus written --half tuning --variant $v --excerpt 10 --results wtx-v$v.jsonl --levels
    done
    for v in 0 1 2; do
      corvel_analysis_accuracy_bench --corpus synth --variant $v --results synth-v$v.jsonl --levels
      corvel_analysis_accuracy_bench --corpus synth --renderer gm --variant $v --results gm-v$v.jsonl --levels
    done
    fit_level_weights.py [--synth-weight W] [--l2 L] --out src/analysis/level_weights.hpp wt-v*.jsonl wtx-v*.jsonl synth-v*.jsonl gm-v*.jsonl
    fit_level_weights.py --confidence-only [--synth-weight W] [--l2 L] --out src/analysis/level_weights.hpp (the same files)
    fit_level_weights.py --weights src/analysis/level_weights.hpp --check HOLDOUT.jsonl ...
"""

import argparse
import hashlib
import json
import math
import os
import re
import sys

import numpy as np
from scipy.optimize import minimize

TOLERANCE = 0.04  # a level is right within 4 % of the counted tempo
L2 = 0.1
CONFIDENCE_L2 = 0.05
# The neighbours a level's score reads, as factors of its tempo (level_evidence.hpp).
CONTEXT_FACTORS = [2.0, 0.5, 3.0, 1.0 / 3]
CONTEXT_NAMES = ["Twice", "Half", "Thrice", "Third"]


def normalised(line, rendering):
    """One piece from either form of the bench's lines: --results with --levels, or the older --levels file.
    A synthesised piece's corpus is its rendering (the file it came in, as synth-v0 or gm-v1); a
    written piece's is its source and half (mma/tuning), the only corpus names with a slash."""
    if "level_evidence" not in line:
        return line if "levels" in line else None
    evidence = line["level_evidence"]
    synthesised = line.get("half") == "synthesised"
    return {
        "corpus": rendering if synthesised else line.get("source", "") + ("/" + line["half"] if line.get("half") else ""),
        "half": line.get("half", ""),
        "piece": line["name"],
        "family": f"{line.get('source', '')}:{line.get('genre', '')}" if not synthesised else rendering,
        "steady": line["steady"],
        "counted": line.get("truth_bpm") or 0,
        "truthRatio": evidence["truth_ratio"],
        "chosenFactor": evidence.get("chosen_factor", 1.0),
        "acc1": line.get("acc1", False),
        "right": line.get("right", False),
        "agreement": evidence["agreement"],
        "stability": evidence["stability"],
        "topScore": evidence["top_score"],
        "levels": evidence["levels"],
    }


HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "analysis", "level_weights.hpp")
# The analyser's header that lists the level features and the tempo they count octaves from.
EVIDENCE_HEADER = os.path.join(os.path.dirname(HEADER), "level_evidence.hpp")


def tempo_feature_count(path=EVIDENCE_HEADER):
    """How many of a level's features, the last ones, are its tempo, which the neighbours' terms leave out."""
    return int(re.search(r"kTempoFeatureCount = (\d+);", open(path).read()).group(1))


TEMPO_FEATURE_COUNT = tempo_feature_count()


def terms_of(levels):
    """Each level's terms as the analyser scores them: its features, then each neighbour's
    features but its tempo and a 1 where the neighbour is a candidate (zeros where not)."""
    x = np.array([level["x"] for level in levels], dtype=float)
    factors = [level["factor"] for level in levels]
    n, k = x.shape
    c = k - TEMPO_FEATURE_COUNT
    blocks = [x]
    for ratio in CONTEXT_FACTORS:
        block = np.zeros((n, c + 1))
        for i, f in enumerate(factors):
            for j, g in enumerate(factors):
                if abs(g / (f * ratio) - 1) < 1e-6:
                    block[i, :c] = x[j, :c]
                    block[i, c] = 1.0
        blocks.append(block)
    return np.hstack(blocks)


def load(paths):
    pieces = []
    for path in paths:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    piece = normalised(json.loads(line), os.path.splitext(os.path.basename(path))[0])
                    if piece is not None and piece["levels"]:
                        piece["terms"] = terms_of(piece["levels"])
                        piece["file"] = path
                        pieces.append(piece)
    return pieces


def right_levels(piece):
    ratio = piece.get("truthRatio") or 0
    if not ratio > 0:
        return []
    return [abs(level["factor"] / ratio - 1) <= TOLERANCE for level in piece["levels"]]


def standardise(pieces):
    rows = np.vstack([p["terms"] for p in pieces])
    means = rows.mean(axis=0)
    scales = rows.std(axis=0)
    scales[scales <= 1e-6] = 1.0
    return list(means), list(scales)


def scores_of(piece, weights, means, scales):
    return list(standardised(piece["terms"], means, scales) @ np.asarray(weights))


def fit_levels(pieces, count, means, scales, synth_weight=1.0, l2=L2):
    # The pieces' levels padded to the most any piece has, so that the loss over all pieces is a
    # few array operations: z[piece, level, term], with the padding masked out of the softmax.
    kept = []
    for p in pieces:
        right = right_levels(p)
        if len(right) == len(p["levels"]) and any(right) and len(right) > 1:
            kept.append((p, right))
    if not kept:
        return [0.0] * count, 0
    width = max(len(right) for _, right in kept)
    z = np.zeros((len(kept), width, count))
    present = np.zeros((len(kept), width), dtype=bool)
    right_mask = np.zeros((len(kept), width), dtype=bool)
    piece_weights = np.zeros(len(kept))
    for i, (p, right) in enumerate(kept):
        n = len(right)
        z[i, :n] = standardised(p["terms"], means, scales)
        present[i, :n] = True
        right_mask[i, :n] = right
        piece_weights[i] = synth_weight if "/" not in p["corpus"] else 1.0
    total_weight = piece_weights.sum()

    def loss(weights):
        s = np.where(present, np.einsum("nlt,t->nl", z, weights), -np.inf)
        prob = np.exp(s - s.max(axis=1, keepdims=True))
        prob /= prob.sum(axis=1, keepdims=True)
        right_total = (prob * right_mask).sum(axis=1)
        value = 0.5 * l2 * weights @ weights - (piece_weights * np.log(right_total)).sum() / total_weight
        # d(-log sum_right p)/ds_i = p_i - [r_i] p_i / right_total
        ds = prob - np.where(right_mask, prob / right_total[:, None], 0.0)
        grad = l2 * weights + np.einsum("nlt,nl->t", z, ds * piece_weights[:, None]) / total_weight
        return value, grad

    result = minimize(loss, np.zeros(count), jac=True, method="L-BFGS-B", options={"maxiter": 1000})
    return list(result.x), len(kept)


def choice_of(piece, weights, means, scales):
    s = scores_of(piece, weights, means, scales)
    if not s:
        return None
    best = max(range(len(s)), key=lambda k: (s[k], k))
    others = [v for k, v in enumerate(s) if k != best]
    margin = s[best] - max(others) if others else 10.0
    top = s[best]
    prob = 1.0 / sum(math.exp(v - top) for v in s)
    return best, margin, prob


def largest_counted_margin(path=HEADER):
    """The level lead the confidence counts at most, as the analyser's header has it."""
    return float(re.search(r"kLargestCountedMargin = ([^;]+);", open(path).read()).group(1))


LARGEST_MARGIN = largest_counted_margin()


def largest_standard_score(path=HEADER):
    """How many spreads from its mean a term counts at most, as the analyser's header has it."""
    return float(re.search(r"kLargestStandardScore = ([^;]+);", open(path).read()).group(1))


# A measure far beyond anything in the corpus (a bare drum machine's backbeat reads a hundred
# spreads and more) counts as this far and no further: a weight fitted on the corpus's spread is
# not let decide a level alone on a value it never met.
LARGEST_STANDARD_SCORE = largest_standard_score()


def standardised(terms, means, scales):
    z = (np.asarray(terms) - np.asarray(means)) / np.asarray(scales)
    return np.clip(z, -LARGEST_STANDARD_SCORE, LARGEST_STANDARD_SCORE)


def preferred_level_tempo(path=EVIDENCE_HEADER):
    """The tempo the analyser's level prior counts octaves from (src/analysis/level_evidence.hpp)."""
    return float(re.search(r"kPreferredLevelTempo = ([^;]+);", open(path).read()).group(1))


PREFERRED_LEVEL_TEMPO = preferred_level_tempo()


def tempo_octaves(bpm):
    """How many octaves the chosen level's tempo lies from the tempo most music is counted at, and its
    square: a listener may count a fast or a slow piece at another octave far more often than one
    near that tempo, so the confidence counts it (0 for no tempo)."""
    octaves = abs(math.log2(bpm / PREFERRED_LEVEL_TEMPO)) if bpm > 0 else 0.0
    return [octaves, octaves * octaves]


def confidence_inputs(piece, margin, bpm):
    return [1.0, min(margin, LARGEST_MARGIN), piece.get("agreement", 0), piece.get("stability", 0),
            piece.get("topScore", 0)] + tempo_octaves(bpm)


CONFIDENCE_NAMES = ["intercept", "levelMargin", "agreement", "stability", "consensusScore", "tempoOctaves",
                    "tempoOctavesSquared"]


def is_right(piece, weights, means, scales):
    c = choice_of(piece, weights, means, scales)
    right = right_levels(piece)
    if c is None or not right:
        return False, c
    # A tempo map read at the level the analyser chose is right as the bench scored it; at another
    # level, its level must be right.
    chosen = piece.get("chosenFactor", 1.0)
    if not piece["steady"] and c[0] < len(piece["levels"]) and abs(piece["levels"][c[0]]["factor"] - chosen) < 1e-9:
        return right[c[0]] and piece.get("right", True), c
    return right[c[0]], c


def fit_logistic(rows, iterations=3000, rate=0.5, l2=CONFIDENCE_L2):
    """A logistic regression of y (0 or 1) on x, rows of (x, y) whose x starts with the intercept's 1;
    an L2 penalty on every weight but the intercept."""
    n = len(rows[0][0])
    w = [0.0] * n
    for _ in range(iterations):
        grad = [l2 * v for v in w]
        grad[0] = 0.0
        for x, y in rows:
            z = sum(a * b for a, b in zip(w, x))
            pr = 1 / (1 + math.exp(-max(min(z, 40), -40)))
            for k in range(n):
                grad[k] += (pr - y) * x[k] / len(rows)
        for k in range(n):
            w[k] -= rate * grad[k]
    return w


def confidence(piece, choice, w):
    z = sum(a * b for a, b in zip(w, confidence_inputs(piece, choice[1], piece["levels"][choice[0]]["bpm"])))
    return 1 / (1 + math.exp(-max(min(z, 40), -40)))


def report(label, pieces, weights, means, scales, cw, margin, misses=True):
    n = len(pieces)
    steady = [p for p in pieces if p["steady"]]
    now = sum(1 for p in steady if p["acc1"])
    fitted = sum(1 for p in steady if is_right(p, weights, means, scales)[0])
    sure = [p for p in pieces if is_right(p, weights, means, scales)[1] is not None
            and confidence(p, is_right(p, weights, means, scales)[1], cw) >= 0.8]
    sure_right = sum(1 for p in sure if is_right(p, weights, means, scales)[0])
    amb = [p for p in pieces if is_right(p, weights, means, scales)[1] is not None
           and is_right(p, weights, means, scales)[1][1] < margin]
    amb_wrong = sum(1 for p in amb if not is_right(p, weights, means, scales)[0])
    print(f"{label}: {n} pieces; Acc1 over {len(steady)} steady: as analysed {now / max(len(steady), 1):.3f}, "
          f"fitted level {fitted / max(len(steady), 1):.3f}; confidence >= 0.8: {len(sure)} pieces, "
          f"{sure_right / max(len(sure), 1):.3f} right; ambiguous: {len(amb)} ({amb_wrong} of them wrong)")
    for p in steady if misses else []:
        right, c = is_right(p, weights, means, scales)
        if not right:
            chosen = p["levels"][c[0]]["bpm"] if c else 0
            print(f"    miss {p['corpus']} {p['piece']}: counted {p['counted']}, chooses {chosen:.2f} "
                  f"(margin {c[1] if c else 0:.2f})")


def replay_mismatches(pieces, weights, means, scales):
    """The pieces whose level, replayed from their features with these weights, is not the one the
    analyser chose: the evidence was not what the analyser scored, or the weights are not its own."""
    missed = []
    for p in pieces:
        c = choice_of(p, weights, means, scales)
        if c is not None and abs(p["levels"][c[0]]["factor"] - p.get("chosenFactor", 1.0)) > 1e-9:
            missed.append(p)
    return missed


def feature_names():
    """The feature names as the analyser lists them (src/analysis/level_evidence.hpp)."""
    text = open(EVIDENCE_HEADER).read()
    block = text[text.index("kLevelFeatureNames{"):]
    return re.findall(r'^\s*"(\w+)",', block[:block.index("};")], re.M)


def term_names(count):
    """The names of a level's terms: its features, then each neighbour's and whether it is there."""
    own = feature_names()
    names = list(own)
    for context in CONTEXT_NAMES:
        names += [f"{name}At{context}" for name in own[:len(own) - TEMPO_FEATURE_COUNT]] + [f"has{context}"]
    return names if len(names) == count else [f"x{k}" for k in range(count)]


def corpus_version(pieces):
    names = sorted({p["corpus"] for p in pieces})
    digest = hashlib.sha256()
    for p in sorted(pieces, key=lambda p: (p["corpus"], p["piece"])):
        digest.update(f"{p['corpus']}|{p['piece']}|{p['counted']}|{p['truthRatio']:.6f}\n".encode())
    return ",".join(names) + f" ({len(pieces)} pieces, sha256 {digest.hexdigest()[:12]})"


def held_out_choices(pieces, group_of, count, synth_weight, l2):
    """Each written piece's level as chosen by weights fitted without its group (`group_of` a
    piece, as a style family or a source; the synthesised pieces stay in every fit): (group,
    piece, right, choice) for every written piece the weights choose a level for."""
    written = [p for p in pieces if "/" in p["corpus"]]
    for group in sorted({group_of(p) for p in written}):
        train = [p for p in pieces if group_of(p) != group]
        means, scales = standardise(train)
        weights, _ = fit_levels(train, count, means, scales, synth_weight, l2)
        for p in written:
            if group_of(p) != group:
                continue
            right, c = is_right(p, weights, means, scales)
            if c is not None:
                yield group, p, right, c


def out_of_fold_rows(pieces, count, synth_weight, l2):
    """The written pieces as the confidence meets them on music the level weights were not fitted
    on: for each style family, the levels are fitted on every other family (and the synthesised
    pieces) and choose this family's; each row is what calibrate_confidence.py calibrates on."""
    return [{"name": p["piece"], "family": family, "margin": c[1], "right": right,
             "wrongLevel": not right and any(right_levels(p)),
             "x": confidence_inputs(p, max(c[1], 0.0), p["levels"][c[0]]["bpm"])}
            for family, p, right, c in held_out_choices(pieces, lambda p: p["family"], count, synth_weight, l2)]


def out_of_source(pieces, count, synth_weight, l2):
    """Each written source's pieces chosen by weights fitted without any of them: how the levels
    do on music from elsewhere, which folds by style family within a source flatter (the families
    of one source share its tempi, its arrangers and its instruments). Right and total per source,
    over the pieces with a right level among their candidates."""
    counts = {}
    for source, p, right, _ in held_out_choices(pieces, lambda p: p["corpus"].split("/")[0], count,
                                                synth_weight, l2):
        counted = counts.setdefault(source, [0, 0])
        if right_levels(p):
            counted[0] += right
            counted[1] += 1
    return {source: tuple(c) for source, c in counts.items()}


def calibrated(rows, catch, renderings):
    """The confidence weights and ambiguity margin calibrate_confidence.py chooses on these rows."""
    import calibrate_confidence as calibration
    families = sorted({r["family"] for r in rows})
    cw, margin, shift = calibration.chosen(rows, calibration.out_of_fold_weights(rows, families), catch, renderings)
    n, share = calibration.sure_share([(calibration.confidence(cw, r), r["right"]) for r in rows])
    wrong = sum(1 for r in rows if r["wrongLevel"])
    caught, flagged_right = calibration.flagged(rows, margin)
    print(f"out of fold: {sum(r['right'] for r in rows)} of {len(rows)} written pieces right; confidence shift "
          f"{shift:.2f}, {n} at >= 0.8 ({share:.3f} right); ambiguous below {margin:.2f} catches {caught} of "
          f"{wrong} wrong levels and flags {flagged_right} right ones")
    return cw, margin, calibration.version(rows)


def cpp_array(values):
    return "{" + ", ".join(f"{v:.9g}" for v in values) + "}"


def recorded_arguments(arguments):
    """The command line as the header records it: the results files by name alone, and the header
    written where the analyser reads it, wherever this fit was written (a trial goes to a scratch
    file first)."""
    header = os.path.relpath(HEADER, os.path.join(os.path.dirname(HEADER), "..", ".."))
    out = []
    for k, a in enumerate(arguments):
        if k > 0 and arguments[k - 1] == "--out":
            a = header
        elif a.startswith("--out="):
            a = "--out=" + header
        out.append(a if "/tmp/" not in a else a.split("/")[-1])
    return out


def write_header(path, names, means, scales, weights, cw, margin, version, calibration_version, commands=None):
    """Writes the constants; `commands` are the command lines the header records, this one's by default."""
    count = len(names)
    commands = commands or [this_command()]
    lines = [
        "#pragma once",
        "",
        "// Generated by bench/fit_level_weights.py; fit it again rather than edit it:",
        *("//   " + c for c in commands),
        "// Terms: the features in the order of kLevelFeatureNames, then for each of kLevelContextFactors",
        "// (" + ", ".join(CONTEXT_NAMES) + ") the neighbour's first kContextFeatureCount features (all but its",
        "// tempo) and whether it is a candidate.",
        "",
        "#include <array>",
        "",
        "namespace corvel::analysis {",
        "",
        "// The corpus the weights were fitted on.",
        f"inline constexpr const char* kLevelWeightsCorpus = \"{version}\";",
        "// A level's score: sum of weight x (feature - mean) / scale, each standardised term counted",
        "// within +-kLargestStandardScore.",
        f"inline constexpr double kLargestStandardScore = {LARGEST_STANDARD_SCORE:.9g};",
        f"inline constexpr std::array<double, {count}> kLevelFeatureMeans{cpp_array(means)};",
        f"inline constexpr std::array<double, {count}> kLevelFeatureScales{cpp_array(scales)};",
        f"inline constexpr std::array<double, {count}> kLevelWeights{cpp_array(weights)};",
        "// The pieces the confidence and the ambiguity margin were calibrated on, each with the level",
        "// chosen by weights fitted without its style family, by cross-validation over the families.",
        f"inline constexpr const char* kConfidenceCalibrationCorpus = \"{calibration_version}\";",
        "// The confidence: the logistic of these weights over " + ", ".join(CONFIDENCE_NAMES) + ".",
        f"inline constexpr std::array<double, {len(cw)}> kConfidenceWeights{cpp_array(cw)};",
        "// The level lead (log odds) the confidence counts at most.",
        f"inline constexpr double kLargestCountedMargin = {LARGEST_MARGIN:.9g};",
        "// The chosen level's lead (log odds) over the runner-up below which the level stays open.",
        f"inline constexpr double kAmbiguousLevelMargin = {margin:.9g};",
        "",
        "}  // namespace corvel::analysis",
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def this_command():
    return " ".join(["bench/fit_level_weights.py"] + recorded_arguments(sys.argv[1:]))


def header_record(path):
    """The command lines a header records and the corpus its level weights were fitted on."""
    text = open(path).read()
    commands = re.findall(r"^//   (bench/fit_level_weights\.py .*)$", text, re.M)
    version = re.search(r'kLevelWeightsCorpus = "([^"]*)";', text).group(1)
    return commands, version


def read_header(path):
    text = open(path).read()

    def array(name):
        m = re.search(name + r"\{([^}]*)\}", text)
        return [float(v) for v in m.group(1).split(",")] if m and m.group(1).strip() else []

    margin = float(re.search(r"kAmbiguousLevelMargin = ([^;]+);", text).group(1))
    return array("kLevelFeatureMeans"), array("kLevelFeatureScales"), array("kLevelWeights"), \
        array("kConfidenceWeights"), margin


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", help="header to write the fitted constants to")
    parser.add_argument("--weights", help="header to read the constants from (with --check)")
    parser.add_argument("--check", action="store_true", help="only report how the weights do on the files")
    parser.add_argument("--confidence-only", action="store_true",
                        help="keep the level constants of --weights (the analyser's header by default) and "
                             "calibrate only the confidence and the "
                             "ambiguity margin (on the files the levels were fitted on, with the same --l2 and "
                             "--synth-weight), writing to --out")
    parser.add_argument("--misses", action="store_true", help="list the steady pieces the fitted levels miss")
    parser.add_argument("--synth-weight", type=float, default=1.0,
                        help="weight of a synthesised piece against a written one in the fit")
    parser.add_argument("--l2", type=float, default=L2, help="the L2 penalty on the standardised weights")
    parser.add_argument("--catch", type=float, default=0.6,
                        help="share of the wrong-level pieces the ambiguity margin must catch")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    pieces = load(args.files)
    if not pieces:
        sys.exit("no pieces")
    count = pieces[0]["terms"].shape[1]
    names = term_names(count)
    if args.check:
        means, scales, weights, cw, margin = read_header(args.weights)
        report("check", pieces, weights, means, scales, cw, margin, misses=args.misses)
        missed = replay_mismatches(pieces, weights, means, scales)
        print(f"replayed level differs from the analyser's on {len(missed)} of {len(pieces)} pieces")
        for p in missed:
            print(f"    {p['corpus']} {p['piece']}: analyser {p.get('chosenFactor', 1.0):.4g}, replay "
                  f"{p['levels'][choice_of(p, weights, means, scales)[0]]['factor']:.4g}")
        return
    if any(p.get("half") == "holdout" for p in pieces):
        sys.exit("the hold-out half is never fitted on: give the tuning half only (or use --check)")
    # Each file of written pieces is one rendering of the same grooves.
    renderings = len({p["file"] for p in pieces if "/" in p["corpus"]})
    if args.confidence_only:
        # The levels stay as the analyser scores them, so that no reading changes; the calibration
        # reads the levels' choices out of fold as a full fit does.
        kept = args.weights or HEADER
        means, scales, weights, _, _ = read_header(kept)
        if len(weights) != count:
            sys.exit("the header's level weights were fitted on another set of terms: fit them again")
        cw, margin, calibration_version = calibrated(out_of_fold_rows(pieces, count, args.synth_weight, args.l2),
                                                     args.catch, renderings)
        print("  confidence " + ", ".join(f"{n} {v:+.3f}" for n, v in zip(CONFIDENCE_NAMES, cw)))
        print(f"  ambiguous below a lead of {margin:.2f}")
        report("tuning", pieces, weights, means, scales, cw, margin, misses=False)
        if args.out:
            commands, version = header_record(kept)
            write_header(args.out, names, means, scales, weights, cw, margin, version, calibration_version,
                         [c for c in commands if "--confidence-only" not in c] + [this_command()])
        return
    means, scales = standardise(pieces)
    weights, used = fit_levels(pieces, count, means, scales, args.synth_weight, args.l2)
    # The confidence speaks of music the weights were not fitted on: it is calibrated on the
    # written pieces' out-of-fold choices, not on the in-sample ones reported below.
    cw, margin, calibration_version = calibrated(out_of_fold_rows(pieces, count, args.synth_weight, args.l2),
                                                 args.catch, renderings)
    sources = out_of_source(pieces, count, args.synth_weight, args.l2)
    print("out of source (each source's pieces chosen by weights fitted without it): " +
          ", ".join(f"{source} {right} of {total}" for source, (right, total) in sources.items()))
    print(f"fitted on {used} pieces with a right level among their candidates")
    for name, w in zip(names, weights):
        print(f"  {name:<22} weight {w:+.3f}")
    print("  confidence " + ", ".join(f"{n} {v:+.3f}" for n, v in zip(CONFIDENCE_NAMES, cw)))
    print(f"  ambiguous below a lead of {margin:.2f}")
    report("tuning", pieces, weights, means, scales, cw, margin, misses=False)
    for group in sorted({p["corpus"].split("-")[0].split("/")[-1] if "/" not in p["corpus"] else "written"
                         for p in pieces}):
        members = [p for p in pieces if (("/" in p["corpus"]) == (group == "written")) and
                   (group == "written" or p["corpus"].startswith(group))]
        report("  " + group, members, weights, means, scales, cw, margin, misses=args.misses)
    if args.out:
        write_header(args.out, names, means, scales, weights, cw, margin, corpus_version(pieces),
                     calibration_version)


if __name__ == "__main__":
    main()
