#!/bin/sh
# Seconds-long run of the whole pipeline on tiny data, into a temporary folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export VANTORIA_TRAIN_OUT="$tmp"
export OMP_WAIT_POLICY=PASSIVE
py=/usr/bin/python3
cd "$here"
$py -m pytest -q test_plategen.py test_train_detector.py test_common.py test_compare_readers.py \
    test_realistic.py test_evaluate_real.py
$py train_reader.py --smoke --threads 2 --ema 0.99
$py train_detector.py --smoke --threads 2 --ema 0.99
# photograph-like data, and a narrower reader from the wider one's weights
$py train_detector.py --smoke --threads 2 --photos --car-frac 1 --out "$tmp/detector-real"
$py train_reader.py --smoke --threads 2 --photos --realistic 1 --negatives 0.5 --width 0.5 --d 64 \
    --init "$tmp/reader-smoke/last.pt" --out "$tmp/reader-real"
$py average.py --out "$tmp/reader-avg.pt" "$tmp/reader-smoke/last.pt" "$tmp/reader-smoke/last.pt:ema"
$py compare_readers.py --n 20 --threads 2 "$tmp/reader-smoke/last.pt" "$tmp/reader-avg.pt" "$tmp/reader-smoke/last.pt:ema"
$py export.py --reader-ckpt "$tmp/reader-avg.pt" --detector-ckpt "$tmp/detector-smoke/last.pt" \
    --models "$tmp/models" --calibration-scenes 50
$py recover_reader.py --model "$tmp/models/vantoria_anpr_r_v17_fp32.dat" --out "$tmp/recovered.pt" \
    --batches 2 --batch 16
$py recover_detector.py --model "$tmp/models/vantoria_anpr_d_v17_320p_fp32.dat" --out "$tmp/recovered-det.pt" \
    --batches 2 --batch 2
# the 640p file alone, from its own checkpoint; the 320p file stays as it was
cp "$tmp/models/vantoria_anpr_d_v17_320p_fp32.dat" "$tmp/d320"
$py export.py --only detector --detector-sizes 640 --detector-ckpt "$tmp/detector-smoke/last.pt" \
    --detector-640-ckpt "$tmp/recovered-det.pt" --models "$tmp/models" --calibration-scenes 50
cmp "$tmp/d320" "$tmp/models/vantoria_anpr_d_v17_320p_fp32.dat"
# a stride-4 stage from the stride-8 weights, as the 320p file, rebuilt from that file
$py train_detector.py --smoke --threads 2 --stride 4 --init "$tmp/detector-smoke/last.pt" --out "$tmp/detector4"
$py export.py --only detector --detector-sizes 320 --detector-320-ckpt "$tmp/detector4-smoke/last.pt" \
    --models "$tmp/models" --calibration-scenes 50
$py recover_detector.py --model "$tmp/models/vantoria_anpr_d_v17_320p_fp32.dat" --out "$tmp/recovered-det4.pt" \
    --batches 2 --batch 2
# the 320p file as shipped: the 640p file's weights on its input enlarged inside the graph
$py export.py --only detector --detector-sizes 320 --detector-320-ckpt "$tmp/recovered-det.pt" \
    --run-sizes 320:512 --inside-sizes 320,640 --models "$tmp/models" --calibration-scenes 50
$py recover_detector.py --model "$tmp/models/vantoria_anpr_d_v17_320p_fp32.dat" --out "$tmp/recovered-det-run.pt" \
    --batches 2 --batch 2
$py make_sample.py --out "$tmp/sample.jpg"
if $py -c "import ort, sys; sys.exit(0 if ort.available() else 1)"; then
    $py evaluate.py --smoke --models "$tmp/models"
fi
echo "smoke run passed"
