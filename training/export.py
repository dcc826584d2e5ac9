"""Export trained checkpoints to the shipped model files, their configurations and
the manifest (sizes and SHA-256 of every file)."""
import argparse
import hashlib
import io
import json
import os

import numpy as np
import onnx
import torch

import common
import quantize_reader
from models import (READER_T, VOCAB, DetectorExport, DetectorNet,
                    ReaderExport, reader_from_state)
from plategen import CN_PROVINCES, DIGITS, LETTERS
from pretrained_reader import PretrainedReader, export_graph

OPSET = 17
DET_FILES = {320: "vantoria_anpr_d_v17_320p_fp32.dat", 640: "vantoria_anpr_d_v17_640p_fp32.dat"}
READER_FILES = {"fp32": "vantoria_anpr_r_v17_fp32.dat", "int8": "vantoria_anpr_r_v17_int8.dat"}

# Region tokens of the reader's region table whose plates use digits and Latin letters
# (or letters drawn like them). Plates written in other scripts are left out.
EU = ("ad al at ax ba be bg ch cy cz de dk es fi fr gr hr hu ie is it li lu mc me mk mt nl no pl pt ro rs se si sk"
      " sm").split()
EXUSSR = "am az by ee ge kg kz lt lv md ru su tj ua uz".split()
ASIA_LATIN = "ae bh id il my ps qa sa sg tr vn".split()
UNSERVED = ["korea", "japan", "asiair", "asiaiq", "asiakh", "asiala", "asiamn", "asiath",
            "africaeg", "africama"]
# Russian plates use only the Cyrillic letters that look like these Latin ones.
RU_LETTERS = "ABEKMHOPCTYX"


def idx(chars):
    return [VOCAB.index(c) for c in chars]


def national_mappings():
    latin = [3] + idx(DIGITS + LETTERS)
    ru = [3] + idx(DIGITS + RU_LETTERS)
    m = {}
    for g in ("euplus", "eu"):
        m[g] = latin
    for c in EU:
        m["eu" + c] = latin
    m["exussr"] = latin
    for c in EXUSSR:
        m["exussr" + c] = ru if c in ("ru", "su") else latin
    m["asia"] = latin
    for c in ASIA_LATIN:
        m["asia" + c] = latin
    m["oceania"] = latin
    m["oceaniaau"] = latin
    m["oceanianz"] = latin
    for c in ("uk", "gg", "gi", "je"):
        m["uk" + c] = latin
    m["na"] = latin
    for c in ("us", "ca", "mx"):
        m["northamerica" + c] = latin
    m["southamerica"] = latin
    m["southamericaar"] = latin
    m["southamericabr"] = latin
    m["china"] = [3] + idx(DIGITS + LETTERS + CN_PROVINCES)
    m["chinahk"] = latin
    for v in m.values():
        assert 3 in v
    return m


def reader_config(input_size):
    return {
        "vocab": VOCAB,
        "national_mappings": national_mappings(),
        # The network takes RGB / 255 as it is; normalisation happens inside the graph.
        "mean": [0.0, 0.0, 0.0],
        "std": [1.0, 1.0, 1.0],
        "input_size": list(input_size),
        "max_seq_length": READER_T,
    }


def onnx_bytes(module, dummy, in_name, out_name, dynamic):
    module.eval()
    buf = io.BytesIO()
    torch.onnx.export(module, dummy, buf, opset_version=OPSET, input_names=[in_name],
                      output_names=[out_name], dynamic_axes=dynamic, do_constant_folding=True)
    return finished(onnx.load_from_string(buf.getvalue()))


def reader_bytes(net, dummy):
    wrapped = ReaderExport(net).eval()
    if isinstance(net, PretrainedReader):
        return wrapped, finished(export_graph(net, ReaderExport(net.fc), OPSET))
    return wrapped, onnx_bytes(wrapped, dummy, "images", "scores", {"images": {0: "n"}, "scores": {0: "n"}})


def finished(model):
    onnx.checker.check_model(model)
    model.producer_name = "vantoria-anpr-training"
    model.doc_string = ""
    return model.SerializeToString()


def check_with_runtime(module, data, x, in_name, out_name, label):
    """Runs the exported bytes with ONNX Runtime and compares with PyTorch."""
    try:
        import ort
        if not ort.available():
            return
        got = ort.Runtime(2).session(data, in_name, out_name).run(x.numpy())
    except Exception as e:  # the check is advisory; the export itself succeeded
        print(f"{label}: runtime check skipped ({e})")
        return
    with torch.no_grad():
        want = module(x).numpy()
    same_argmax = float((got.argmax(-1) == want.argmax(-1)).mean())
    print(f"{label}: max abs diff {np.abs(got - want).max():.2e}, same argmax {same_argmax:.4f}")


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def manifest(models_dir):
    out = {}
    for name in sorted(list(DET_FILES.values()) + list(READER_FILES.values())
                       + [n.replace(".dat", "_config.dat") for n in READER_FILES.values()]):
        p = os.path.join(models_dir, name)
        if not os.path.exists(p):
            continue
        data = open(p, "rb").read()
        out[name] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": 1}
    write(os.path.join(models_dir, "manifest.json"), (json.dumps(out, indent=2) + "\n").encode())
    return out


ENGINE_THRESHOLD = 0.25  # the detectors' default score threshold


def logit(p):
    return float(np.log(p / (1 - p)))


def calibrate(net, size, n=300, seed=535353, inside=False, run_size=None):
    """The logit shift that moves the score threshold with the best F1 on the selection
    scenes (never on the held-out ones) to the engine's default. The scores of one set of
    weights spread differently at the two input scales, so each size has its own."""
    from train_detector import SCORE_GRID, net_rows, threshold_sweep
    xs, bs, igs = common.synthetic_scene_set(n, seed, size)
    f1 = threshold_sweep(net_rows(net, xs, size, inside=inside, run_size=run_size), bs, igs)[:, 0]
    t = float(SCORE_GRID[int(np.argmax(f1))])
    print(f"detector {size}: score threshold {t} (selection F1 {f1.max():.4f}, at "
          f"{ENGINE_THRESHOLD}: {f1[int(np.argmin(np.abs(SCORE_GRID - ENGINE_THRESHOLD)))]:.4f})")
    return logit(ENGINE_THRESHOLD) - logit(t)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--reader-ckpt", default=os.path.join(common.OUT_DIR, "reader", "best.pt"))
    ap.add_argument("--detector-ckpt", default=os.path.join(common.OUT_DIR, "detector", "best.pt"))
    # each input size is its own file, so each may come from the checkpoint best at that size
    for size in DET_FILES:
        ap.add_argument(f"--detector-{size}-ckpt", default=None,
                        help=f"weights of the {size}p file; default: --detector-ckpt")
    ap.add_argument("--detector-sizes", default=",".join(map(str, DET_FILES)),
                    help="detector files to write; the others are left as they are")
    ap.add_argument("--inside-sizes", default="640",
                    help="detector files whose graph drops a peak lying inside a higher one's box of "
                         "about its size ('' for none)")
    ap.add_argument("--run-sizes", default="",
                    help="detector files whose graph enlarges its input before the network, as "
                         "SIZE:RUN pairs, e.g. 320:512 ('' for none)")
    ap.add_argument("--models", default=os.path.join(here, "..", "models"))
    ap.add_argument("--only", choices=["reader", "detector"], default=None)
    ap.add_argument("--score-threshold", type=float, default=None,
                    help="detector score that the shipped files move to 0.25; default: chosen on the selection scenes")
    ap.add_argument("--score-thresholds", default="",
                    help="per file, as SIZE:SCORE pairs (e.g. 320:0.3,640:0.35, chosen on the real "
                         "photographs' validation split); overrides --score-threshold for those sizes")
    ap.add_argument("--calibration-scenes", type=int, default=300,
                    help="selection scenes on which each detector file's score threshold is chosen "
                         "(the model card names the number for each shipped file)")
    a = ap.parse_args()
    det_sizes = a.detector_sizes.split(",")
    if not set(det_sizes) <= set(map(str, DET_FILES)):
        ap.error(f"--detector-sizes: choose from {', '.join(map(str, DET_FILES))}")
    det_sizes = [int(v) for v in det_sizes]
    inside_sizes = {int(v) for v in a.inside_sizes.split(",") if v}
    try:
        run_sizes = dict(tuple(map(int, v.split(":"))) for v in a.run_sizes.split(",") if v)
    except ValueError:
        ap.error(f"--run-sizes {a.run_sizes!r}: expected SIZE:RUN pairs such as 320:512")
    try:
        thresholds = {int(k): float(v) for k, v in (p.split(":") for p in a.score_thresholds.split(",") if p)}
    except ValueError:
        ap.error(f"--score-thresholds {a.score_thresholds!r}: expected SIZE:SCORE pairs such as 640:0.35")
    if any(not 0 < t < 1 for t in thresholds.values()):
        ap.error("--score-thresholds: each score lies between 0 and 1")
    for size, run in run_sizes.items():
        if run % 32 or run < size:
            ap.error(f"--run-sizes {size}:{run}: the network runs at a multiple of 32 no smaller than the input")
    os.makedirs(a.models, exist_ok=True)
    torch.set_num_threads(4)
    if a.only in (None, "reader"):
        st = torch.load(a.reader_ckpt, map_location="cpu")
        net = reader_from_state(st)
        H, W = net.input_size
        wrapped, fp32 = reader_bytes(net, torch.rand(2, 3, H, W))
        cal, _ = common.synthetic_reader_set(quantize_reader.CALIBRATION_CROPS, quantize_reader.CALIBRATION_SEED, W, H)
        int8 = quantize_reader.quantize(fp32, common.to_tensor(cal).numpy())
        write(os.path.join(a.models, READER_FILES["fp32"]), fp32)
        write(os.path.join(a.models, READER_FILES["int8"]), int8)
        xs, _ = common.synthetic_reader_set(16, 99, W, H)
        x = common.to_tensor(xs)
        check_with_runtime(wrapped, fp32, x, "images", "scores", "reader fp32")
        check_with_runtime(wrapped, int8, x, "images", "scores", "reader int8")
        cfg = (json.dumps(reader_config(net.input_size), ensure_ascii=False) + "\n").encode("utf-8")
        for name in READER_FILES.values():
            write(os.path.join(a.models, name.replace(".dat", "_config.dat")), cfg)
        print(f"reader from step {st.get('step')}")
    if a.only in (None, "detector"):
        for size in det_sizes:
            name = DET_FILES[size]
            path = getattr(a, f"detector_{size}_ckpt") or a.detector_ckpt
            st = torch.load(path, map_location="cpu")
            net = DetectorNet.from_state(st["model"])
            net.eval()
            inside = size in inside_sizes
            if size in thresholds:
                shift = logit(ENGINE_THRESHOLD) - logit(thresholds[size])
            elif a.score_threshold is None:
                shift = calibrate(net, size, a.calibration_scenes, inside=inside, run_size=run_sizes.get(size))
            else:
                shift = logit(ENGINE_THRESHOLD) - logit(a.score_threshold)
            wrapped = DetectorExport(net, shift, inside, run_sizes.get(size)).eval()
            data = onnx_bytes(wrapped, torch.rand(1, 3, size, size), "images", "output0", None)
            write(os.path.join(a.models, name), data)
            xs = common.synthetic_scene_set(1, 98, size)[0]
            check_with_runtime(wrapped, data, common.to_tensor(xs), "images", "output0", f"detector {size}")
            print(f"detector {size} from {path} (step {st.get('step')}), score logit shift {shift:.4f}"
                  + (f", input enlarged to {run_sizes[size]}" if size in run_sizes else "")
                  + (", peaks inside a higher one's box dropped" if inside else ""))
    for k, v in manifest(a.models).items():
        print(k, v["size"], v["sha256"])


if __name__ == "__main__":
    main()
