#!/usr/bin/env python3
"""Calibrates the analyser's confidence and its ambiguity margin by cross-validation over style families.

Input: the JSON lines of `corvel_analysis_accuracy_bench --corpus written --half tuning --results FILE --levels`,
run with the constants of --weights, the header the analyser was built with. The level choice
stays as that header has it; only kConfidenceWeights and kAmbiguousLevelMargin are chosen here and
written back to --out with the level constants unchanged.

Each piece's level margin (how far the chosen level led the runner-up, capped as the confidence
caps it) is read back from its reported confidence, whose other inputs the bench reports; the
`ambiguous` flag it was reported with checks the reading.

The pieces are split into folds by style family (an MMA genre, a soundtrack), so that a family
is never in the fold that fits the calibration and the fold that scores it:
- confidence: for each family, a logistic regression of right/wrong on (margin, agreement,
  stability, top score, and how many octaves the chosen tempo lies from the tempo most music is
  counted at, with its square) is fitted on the other families and scores this one. The safety
  shift lowers the intercept: the smallest shift at which the out-of-fold pieces at 0.8 or more
  are right at least 95 % of the time at the one-sided 90 % lower bound of that share (and at
  every larger shift at least 95 % as measured). The weights written are fitted on all families,
  then shifted.
- ambiguity: for each family, the margin threshold is chosen on the other families (the one that
  catches at least --catch of the wrong-level pieces and flags the fewest right ones) and scores
  this one. The threshold written is the one chosen on all families.
The hold-out half is never read here: give it to the bench for the report, once.

bench/fit_level_weights.py applies these same rules to the choices its level weights make out of
fold, and that is the calibration a refit writes. Read from a bench run of the pieces the level
weights were fitted on, the margins here are in-sample ones, larger than music the weights have
not met will show, and the confidence comes out too sure: use this script alone only on pieces the
level weights were not fitted on.

    corvel_analysis_accuracy_bench --corpus written --half tuning --jobs 3 --results tuning.jsonl --levels
    calibrate_confidence.py --weights src/analysis/level_weights.hpp --out src/analysis/level_weights.hpp tuning.jsonl
"""

import argparse
import hashlib
import json
import math
import re
import sys

import fit_level_weights as levels

SURE = 0.8
SURE_RIGHT = 0.95
SHIFT_STEP = 0.05
# The share right at >= 0.8 out of fold is held to 95 % at its one-sided 90 % lower bound: the
# families differ more than their pieces, and the pooled share alone was met on the tuning
# half at a calibration that fell short on music it was not fitted on.
WILSON_Z = 1.2816


def family(line):
    """The style family a piece belongs to: its MMA genre, or its soundtrack."""
    return f"{line['source']}:{line['genre']}" if line.get("genre") else line["source"]


def sigmoid(z):
    return 1 / (1 + math.exp(-max(min(z, 40), -40)))


def load(paths, cw, ambiguous_margin, weights_path):
    pieces = []
    cap = levels.largest_counted_margin(weights_path)
    for path in paths:
        with open(path) as f:
            for text in f:
                text = text.strip()
                if not text:
                    continue
                line = json.loads(text)
                if line.get("half") == "holdout":
                    sys.exit("the hold-out half is never calibrated on: give the tuning half only")
                if "/" in line.get("source", "") or line.get("half") in ("", None, "synthesised"):
                    continue  # written music only: the synthesised corpus is not what users bring
                if "error" in line:
                    continue  # no pulse found: no reading, so no confidence to calibrate
                if "level_evidence" not in line:
                    sys.exit(f"{line['name']}: no level evidence; run the bench with --levels")
                evidence = line["level_evidence"]
                confidence = line["confidence"]
                if not 0 < confidence < 1:
                    sys.exit(f"{line['name']}: confidence {confidence} cannot be read back")
                chosen = [level["bpm"] for level in evidence["levels"]
                          if abs(level["factor"] - evidence.get("chosen_factor", 1.0)) < 1e-9]
                inputs = [evidence["agreement"], evidence["stability"], evidence["top_score"]] + \
                    levels.tempo_octaves(chosen[0] if chosen else 0.0)
                z = math.log(confidence / (1 - confidence))
                margin = (z - cw[0] - sum(w * x for w, x in zip(cw[2:], inputs))) / cw[1]
                if (margin < ambiguous_margin) != line["ambiguous"] and abs(margin - ambiguous_margin) > 1e-6:
                    sys.exit(f"{line['name']}: the margin read back ({margin:.4f}) disagrees with `ambiguous`: "
                             "were the results made with --weights?")
                steady = line["steady"]
                pieces.append({
                    "name": line["name"],
                    "family": family(line),
                    "x": [1.0, min(max(margin, 0.0), cap)] + inputs,
                    "margin": margin,
                    "right": bool(line["right"]),
                    # A level error: the tempo is right at another octave, third or double third.
                    "wrongLevel": not line["right"] and (line["acc2"] if steady else True),
                })
    return pieces


def fit_logistic(pieces):
    return levels.fit_logistic([(p["x"], 1.0 if p["right"] else 0.0) for p in pieces])


def confidence(w, piece, shift=0.0):
    return sigmoid(sum(a * b for a, b in zip(w, piece["x"])) - shift)


def sure_share(rows):
    """Pieces at 0.8 or more and the share of them right; rows are (confidence, right)."""
    sure = [right for c, right in rows if c >= SURE]
    return len(sure), (sum(sure) / len(sure) if sure else 1.0)


def out_of_fold_weights(pieces, families):
    return {f: fit_logistic([p for p in pieces if p["family"] != f]) for f in families}


def lower_bound(n, share, z=WILSON_Z):
    """The one-sided Wilson lower bound of a share of n."""
    if n == 0:
        return 0.0
    centre = share + z * z / (2 * n)
    spread = z * math.sqrt(share * (1 - share) / n + z * z / (4 * n * n))
    return (centre - spread) / (1 + z * z / n)


def safety_shift(pieces, fold_weights, renderings=1):
    """The smallest shift at which the out-of-fold pieces at >= 0.8 are right >= 95 % even at the
    lower bound of that share, and from which on their share right never falls below 95 %; where
    no shift holds that, the one with the highest lower bound. Where each piece comes in several
    renderings, a piece's renderings are one piece's evidence in the bound, not several."""
    shifts = [SHIFT_STEP * k for k in range(0, 201)]
    shares = []
    for s in shifts:
        rows = [(confidence(fold_weights[p["family"]], p, s), p["right"]) for p in pieces]
        shares.append(sure_share(rows))
    for k, (n, share) in enumerate(shares):
        if lower_bound(n / renderings, share) >= SURE_RIGHT and all(v >= SURE_RIGHT for _, v in shares[k:]):
            return shifts[k]
    # Too few pieces to hold the bound at any shift: the shift whose claim is the most credible
    # (the highest lower bound), rather than one that reports no piece at 0.8 or more.
    bound = [lower_bound(n / renderings, share) for n, share in shares]
    best = max(range(len(shifts)), key=lambda k: (bound[k], -k))
    print(f"  no shift holds {SURE_RIGHT} at the lower bound and at every larger shift; the best bound is "
          f"{bound[best]:.3f}")
    return shifts[best]


def chosen(pieces, fold_weights, catch, renderings):
    """The calibration written: the confidence fitted on all families, lowered by the safety shift
    chosen out of fold, and the ambiguity margin chosen on all families; with the shift."""
    shift = safety_shift(pieces, fold_weights, renderings)
    cw = fit_logistic(pieces)
    cw[0] -= shift
    return cw, ambiguity_threshold(pieces, catch), shift


def flagged(pieces, threshold):
    caught = sum(1 for p in pieces if p["wrongLevel"] and p["margin"] < threshold)
    right = sum(1 for p in pieces if p["right"] and p["margin"] < threshold)
    return caught, right


THRESHOLDS = [0.05 * k for k in range(0, 81)]


def ambiguity_threshold(pieces, catch):
    """The margin below which a level stays open: catches at least `catch` of the wrong-level
    pieces and, among those that do, flags the fewest right ones (the lowest such margin)."""
    wrong = sum(1 for p in pieces if p["wrongLevel"])
    for t in THRESHOLDS:
        if flagged(pieces, t)[0] >= catch * wrong:
            return t
    return THRESHOLDS[-1]


def version(pieces):
    digest = hashlib.sha256()
    for p in sorted(pieces, key=lambda p: p["name"]):
        digest.update(f"{p['name']}|{int(p['right'])}|{p['margin']:.4f}\n".encode())
    families = len({p["family"] for p in pieces})
    return f"written/tuning ({len(pieces)} pieces in {families} style families, sha256 {digest.hexdigest()[:12]})"


def write(path, source, cw, margin, calibration_version, command):
    text = open(source).read()
    text = re.sub(r"kConfidenceWeights\{[^}]*\}", "kConfidenceWeights" + levels.cpp_array(cw), text)
    text = re.sub(r"kAmbiguousLevelMargin = [^;]+;", f"kAmbiguousLevelMargin = {margin:.9g};", text)
    text = re.sub(r"//   bench/calibrate_confidence\.py[^\n]*\n", "", text)
    text = text.replace("// Terms:", "//   " + command + "\n// Terms:", 1)
    line = f'inline constexpr const char* kConfidenceCalibrationCorpus = "{calibration_version}";\n'
    if "kConfidenceCalibrationCorpus" in text:
        text = re.sub(r"inline constexpr const char\* kConfidenceCalibrationCorpus = [^\n]*\n", line, text)
    else:
        text = text.replace("// The confidence:",
                            "// The pieces the confidence and the ambiguity margin were calibrated on, by\n"
                            "// cross-validation over their style families.\n" + line + "// The confidence:", 1)
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--weights", required=True, help="the header the analyser ran with")
    parser.add_argument("--out", help="header to write (the level constants of --weights, the new calibration)")
    parser.add_argument("--catch", type=float, default=0.6,
                        help="share of the wrong-level pieces the ambiguity margin must catch")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    _, _, _, cw_before, margin_before = levels.read_header(args.weights)
    pieces = load(args.files, cw_before, margin_before, args.weights)
    if not pieces:
        sys.exit("no written pieces")
    families = sorted({p["family"] for p in pieces})
    wrong = sum(1 for p in pieces if p["wrongLevel"])
    rights = sum(1 for p in pieces if p["right"])
    print(f"{len(pieces)} pieces in {len(families)} families; {rights} right, {wrong} wrong at the level")

    fold_weights = out_of_fold_weights(pieces, families)
    # Each file is one rendering of the same pieces (the bench's --variant).
    renderings = len(args.files)
    cw, margin, shift = chosen(pieces, fold_weights, args.catch, renderings)
    n, share = sure_share([(confidence(fold_weights[p["family"]], p, shift), p["right"]) for p in pieces])
    print(f"confidence: safety shift {shift:.2f}; out of fold, {n} pieces at >= {SURE}, {share:.3f} right "
          f"(lower bound {lower_bound(n / renderings, share):.3f})")
    for s in [SHIFT_STEP * k for k in range(0, 41, 5)]:
        n, share = sure_share([(confidence(fold_weights[p["family"]], p, s), p["right"]) for p in pieces])
        print(f"    shift {s:4.2f}: {n:3d} pieces at >= {SURE}, {share:.3f} right")
    n, share = sure_share([(confidence(fold_weights[p["family"]], p, shift), p["right"]) for p in pieces])
    n0, share0 = sure_share([(sigmoid(sum(a * b for a, b in zip(cw_before, p["x"]))), p["right"]) for p in pieces])
    print(f"  as before (in sample, not cross-validated): {n0} pieces at >= {SURE}, {share0:.3f} right")
    for f in families:
        members = [p for p in pieces if p["family"] == f]
        n, share = sure_share([(confidence(fold_weights[f], p, shift), p["right"]) for p in members])
        print(f"    {f:<18} {len(members):3d} pieces, {n:3d} at >= {SURE}, {share:.3f} right")

    print(f"ambiguity: out of fold, thresholds chosen on the other families (catch >= {args.catch:.2f}):")
    caught = right_flagged = 0
    for f in families:
        t = ambiguity_threshold([p for p in pieces if p["family"] != f], args.catch)
        c, r = flagged([p for p in pieces if p["family"] == f], t)
        caught += c
        right_flagged += r
    print(f"  caught {caught} of {wrong} wrong-level pieces, flagged {right_flagged} of {rights} right ones")
    c, r = flagged(pieces, margin_before)
    print(f"  as before (margin {margin_before:.2f}, in sample): caught {c} of {wrong}, flagged {r} of {rights} right")
    print("  the trade-off over all families (margin: caught wrong-level, flagged right):")
    for t in THRESHOLDS[::5]:
        c, r = flagged(pieces, t)
        print(f"    {t:4.2f}: {c:3d} of {wrong}, {r:3d} of {rights}")

    print("chosen: confidence " + ", ".join(f"{name} {v:+.3f}" for name, v in zip(levels.CONFIDENCE_NAMES, cw)) +
          f"; ambiguous below a margin of {margin:.2f}")
    n, share = sure_share([(confidence(cw, p), p["right"]) for p in pieces])
    c, r = flagged(pieces, margin)
    print(f"  in sample: {n} pieces at >= {SURE}, {share:.3f} right; ambiguous catches {c} of {wrong}, flags {r} right")
    if args.out:
        command = " ".join(["bench/calibrate_confidence.py"] +
                           [a if "/tmp/" not in a else a.split("/")[-1] for a in sys.argv[1:]])
        write(args.out, args.weights, cw, margin, version(pieces), command)


if __name__ == "__main__":
    main()
