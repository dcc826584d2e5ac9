"""Write ../models/README.md (the model card) from evaluate.py's figures and the manifest."""
import argparse
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

CARD = """# Recognition models

The plate detector and plate reader that the system ships, trained by this project
(`training/`, see `training/README.md`). The engines find these files through the built-in
manifest (`manifest.json` here: size, SHA-256 and generation of each file).

| file | bytes | what |
|---|---|---|
{files}

Sample photograph: `sample.jpg` (1280x720, drawn by `training/make_sample.py`, no real
data); its plate reads **{sample_text}**.

## Provenance

- Training code: commit `{commit}` of this repository (`training/`).
- Seed: {seed} for the data streams and the initial weights; held-out sets use their own
  seeds (reader 3777, detector 3888).
- Reader: {reader_history}.
- Detector: {detector_history}.
- Data: synthetic plates and scenes drawn on the fly by `training/plategen.py` from Debian
  fonts (EU with band, UK, US state-style, Mercosur, old Brazilian and Argentine, Russian,
  Chinese, two-row, generic), with perspective, blur, noise, glare, low light and JPEG
  artefacts; plus 800 real Chinese plate crops of the `cn-plate-crops` set (training split;
  the other 200 are the real validation split, never trained on). No real data is stored in
  this repository.
- Preprocessing as in the engines: RGB, bilinear resize that averages when shrinking
  (the imaging library's), values / 255, no mean or standard deviation.

## Figures

Measured by `training/evaluate.py` on the files in this folder, run with ONNX Runtime
{ort} on the CPU and decoded as the engines decode:

| figure | value |
|---|---|
{figures}

Held-out synthetic sets span every difficulty from clean to the hardest augmentation;
the reader's exact match per fifth of its set, easy to hard, is {fifths} (fp32). At the
hard end the crops are small, blurred, noisy and dim, and not all of them can be read: looked
at by eye, about half of the errors of the stage 11 reader in the hardest fifth of its selection
set are on crops a person cannot read either: too dim, blurred or noisy, or under glare or
shadow (the crops' boxes do not cut characters: measured on 2,000 crops, none loses more
than 2 % of its lettering).{earlier}
The detector figures count a detection as found at IoU >= 0.5 with score >= 0.25 after
suppression at IoU 0.5. Scene plates that are mostly painted over by a later vehicle or
text, cut by the image border, or narrower than 12 pixels count neither as plates nor as
false detections ({ignored} such in the detector set). The detector's real-data figure
above places the real validation crops into synthetic scenes; it measures real plate
appearance, not real surroundings (for those, see the real photographs below).
{by_width}{compare}{real}
`training/read_image.py models/sample.jpg` finds one plate and reads {sample_text} with both
detector sizes and both readers.
{timing}
{targets}

## What the models cannot read

- Plates in scripts outside the vocabulary (digits, Latin capitals, 31 Chinese province
  characters): Korean Hangul, Japanese kana and kanji, Thai, Arabic and Persian letters and
  digits (Iran, Iraq, Egypt, the Arabic letter of Moroccan plates), Khmer, Lao, Mongolian
  Cyrillic; regions `korea`, `japan`, `asiath`, `asiair`, `asiaiq`, `asiakh`, `asiala`,
  `asiamn`, `africaeg`, `africama` have no list and fall back to `univ`.
- Chinese special characters beyond the province abbreviations (警, 学, 挂, 港, 澳, 使, 领)
  and green 8-character new-energy plates (never trained).
- Cyrillic letters on Russian and Ukrainian plates come out as the Latin letters they look
  like (A, B, E, K, M, H, O, P, C, T, Y, X).
- Separators, state names, slogans, country codes and stickers are not part of a reading.
- Two-row plates are read top row first but less reliably than one-row plates; stacked
  small characters (as on some US plates) are not read.
- The models were trained on synthetic data for a short time on a CPU and are far from
  shipping grade on real photographs: expect misses on small, dark, dirty or strongly
  slanted plates, and false detections on other text.
"""

COMPARED = ["reader_fp32_synthetic_exact", "reader_int8_synthetic_exact", "reader_fp32_real_cn_exact",
            "reader_int8_real_cn_exact", "detector_320_recall", "detector_320_precision",
            "detector_640_recall", "detector_640_precision", "detector_real_cn_in_scenes_320_recall",
            "detector_real_cn_in_scenes_320_precision", "detector_real_cn_in_scenes_640_recall",
            "detector_real_cn_in_scenes_640_precision"]

NAMES = {
    "reader_fp32_synthetic_exact": "reader fp32, held-out synthetic exact match",
    "reader_int8_synthetic_exact": "reader int8, held-out synthetic exact match",
    "reader_fp32_real_cn_exact": "reader fp32, real split (cn-plate-crops, 200) exact match, region univ",
    "reader_int8_real_cn_exact": "reader int8, real split exact match, region univ",
    "reader_fp32_real_cn_exact_region_china": "reader fp32, real split exact match, region china",
    "reader_int8_real_cn_exact_region_china": "reader int8, real split exact match, region china",
    "detector_320_recall": "detector 320p, recall at IoU 0.5 (synthetic scenes)",
    "detector_320_precision": "detector 320p, precision at IoU 0.5 (synthetic scenes)",
    "detector_640_recall": "detector 640p, recall at IoU 0.5 (synthetic scenes)",
    "detector_640_precision": "detector 640p, precision at IoU 0.5 (synthetic scenes)",
    "detector_real_cn_in_scenes_320_recall": "detector 320p, recall, real validation crops placed in synthetic scenes",
    "detector_real_cn_in_scenes_320_precision": "detector 320p, precision, real validation crops in synthetic scenes",
    "detector_real_cn_in_scenes_640_recall": "detector 640p, recall, real validation crops in synthetic scenes",
    "detector_real_cn_in_scenes_640_precision": "detector 640p, precision, real validation crops in synthetic scenes",
}


TARGETS = [("reader fp32, held-out synthetic", "reader_fp32_synthetic_exact", 0.97),
           ("reader int8, held-out synthetic", "reader_int8_synthetic_exact", 0.95),
           ("detector 640p recall", "detector_640_recall", 0.95),
           ("detector 640p precision", "detector_640_precision", 0.95),
           ("detector 320p recall", "detector_320_recall", 0.95),
           ("detector 320p precision", "detector_320_precision", 0.95)]


def targets_text(m):
    missed = [f"{label} {100 * m[k]:.1f} % (target {100 * t:.0f} %)"
              for label, k, t in TARGETS if m.get(k, 0.0) < t]
    if not missed:
        return "Every accuracy target of the project is met on the held-out synthetic sets."
    return ("Not yet at the project's targets: " + "; ".join(missed) + ". Further training "
            "starts from the checkpoints kept outside the repository (see `training/README.md`).")


def earlier_text(specs):
    """specs: 'what set it was=METRICS.json', oldest first."""
    parts = []
    for spec in specs:
        label, path = spec.split("=", 1)
        e = json.load(open(path))
        text = (f" On an earlier held-out set, {label}, these files read"
                f" {100 * e['reader_fp32_synthetic_exact']:.1f} % (fp32) and"
                f" {100 * e['reader_int8_synthetic_exact']:.1f} % (int8)")
        if "detector_640_recall" in e:
            text += ("; the detector's recall and precision were " + " and ".join(
                f"{100 * e[f'detector_{s}_recall']:.1f} % and {100 * e[f'detector_{s}_precision']:.1f} %"
                f" at {s}p" for s in (320, 640)))
        parts.append(text + ".")
    return "".join(parts)


def width_table(m):
    """Detector recall per band of plate width, when evaluate.py measured it."""
    bands = {s: m.get(f"detector_{s}_recall_by_width") for s in (320, 640)}
    if not all(bands.values()):
        return ""
    lines = ["", "Detector recall by plate width in the scene image (the scenes are 360 to 720 pixels",
             "wide and are stretched to the input size):", "",
             "| plate width | plates | 320p | 640p |", "|---|---|---|---|"]
    rows = bands[320]
    for k, (lo, n, _) in enumerate(rows):
        span = f"{lo}-{rows[k + 1][0] - 1} px" if k + 1 < len(rows) else f"{lo} px and more"
        cells = [f"{100 * bands[s][k][2]:.1f} %" if bands[s][k][2] is not None else "-" for s in (320, 640)]
        lines.append(f"| {span} | {n} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


REAL = [("detector 640p, recall / precision at IoU 0.5", "detector_640_recall", "detector_640_precision"),
        ("detector 320p, recall / precision at IoU 0.5", "detector_320_recall", "detector_320_precision"),
        ("reader fp32, exact match on the true plate boxes", "reader_true_boxes_exact", None),
        ("end to end with the 640p detector, exact match", "end_to_end_640_exact", None),
        ("non-plate crops read with confidence >= 50", "non_plate_confident_share", None),
        ("the 640p detector's false boxes read with confidence >= 50", "false_boxes_640_confident_share", None)]


def real_text(path):
    """The section on real photographs, from evaluate_real.py's figures."""
    if not path:
        return ""
    r = json.load(open(path))
    lines = ["", f"On real photographs (`car-plates-voc`, measurement only: {r['images']} photographs, "
             f"{r['plates']} plates, {r['plates_with_text']} with a text), measured by "
             "`training/evaluate_real.py`; texts compare with the letter O and the digit 0 counted "
             "equal, and a plate counts end to end when the detection matched to it reads its text:", "",
             "| figure | value |", "|---|---|"]
    for label, k, k2 in REAL:
        if r.get(k) is not None:
            lines.append(f"| {label} | {r[k]:.3f}" + (f" / {r[k2]:.3f}" if k2 else "") + " |")
    text, conf = r["black_crop_reading"]
    lines += ["", f"An all-black 100x30 crop reads `{text}` with confidence {conf}. The non-plate crops are "
              f"{r['non_plate_crops']} plate-shaped boxes that touch no plate; the false boxes are "
              f"{r['false_boxes_640']}."]
    return "\n".join(lines) + "\n"


def compare_table(specs, current):
    if not specs:
        return ""
    olds = [(label, json.load(open(path))) for label, path in (s.split("=", 1) for s in specs)]
    head = "| figure | " + " | ".join(label for label, _ in olds) + " | this version |"
    lines = ["", "Against earlier versions, on the same sets:", "", head,
             "|---|" + "---|" * (len(olds) + 1)]
    for k in COMPARED:
        if k in current:
            vals = [f"{100 * o[k]:.1f} %" if k in o else "-" for _, o in olds]
            lines.append(f"| {NAMES[k]} | " + " | ".join(vals) + f" | {100 * current[k]:.1f} % |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--metrics", required=True)
    ap.add_argument("--commit", required=True)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--reader-history", required=True)
    ap.add_argument("--detector-history", required=True)
    ap.add_argument("--sample-text", default="VT482KX")
    ap.add_argument("--timing", default="", help="a paragraph with the benchmark's figures")
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=METRICS.json",
                    help="earlier versions' figures on the same sets, for a comparison table")
    ap.add_argument("--earlier-set", action="append", default=[], metavar="WHAT=METRICS.json",
                    help="these files' figures on an earlier held-out reader set, described by WHAT")
    ap.add_argument("--real", default=None, metavar="METRICS.json",
                    help="evaluate_real.py's figures on real photographs")
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    a = ap.parse_args()
    m = json.load(open(a.metrics))
    man = json.load(open(os.path.join(a.models, "manifest.json")))
    what = {"d_v17_320p": "detector, 320x320 input", "d_v17_640p": "detector, 640x640 input",
            "r_v17_fp32_config": "reader configuration (JSON)", "r_v17_int8_config": "reader configuration (JSON)",
            "r_v17_fp32.": "reader, float weights", "r_v17_int8.": "reader, int8 weights"}
    rows = []
    for name, rec in man.items():
        desc = next((v for k, v in what.items() if k in name), "")
        rows.append(f"| `{name}` | {rec['size']} | {desc} |")
    figs = []
    for k, label in NAMES.items():
        if k in m:
            figs.append(f"| {label} | {100 * m[k]:.1f} % |")
    figs.append(f"| held-out synthetic reader crops / detector scenes (plates) | "
                f"{m.get('reader_synthetic_n')} / {m.get('detector_scenes')} ({m.get('detector_plates')}) |")
    fifths = " / ".join(f"{100 * v:.1f} %" for v in m.get("reader_fp32_synthetic_exact_by_difficulty", []))
    text = CARD.format(files="\n".join(rows), sample_text=a.sample_text, commit=a.commit, seed=a.seed,
                       reader_history=a.reader_history, detector_history=a.detector_history,
                       ort=m.get("onnxruntime", "?"), figures="\n".join(figs), fifths=fifths,
                       ignored=m.get("detector_ignored", "?"), compare=compare_table(a.compare, m),
                       by_width=width_table(m), real=real_text(a.real), earlier=earlier_text(a.earlier_set),
                       targets=targets_text(m), timing=("\n" + a.timing + "\n") if a.timing else "")
    with open(os.path.join(a.models, "README.md"), "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
