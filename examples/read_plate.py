#!/usr/bin/env python3
"""Reads the plates of one image and prints the recognition record.

    PYTHONPATH=build/python python3 examples/read_plate.py IMAGE [REGION] [DETECTOR_MODEL]

REGION is a country, code or region word (default "univ": every character);
DETECTOR_MODEL is 640p_fp32 (default) or 320p_fp32.
"""

import json
import sys

import vantoria_anpr


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    image = argv[1]
    region = argv[2] if len(argv) > 2 else "univ"
    detector_model = argv[3] if len(argv) > 3 else "640p_fp32"

    detector = vantoria_anpr.vt_anpr_detector_v17(detector_model, backend="cpu")
    reader = vantoria_anpr.vt_anpr_ocr_v17("fp32", region, backend="cpu")
    result = vantoria_anpr.vantoria_anpr_from_image_file(detector, reader, image)
    print(json.dumps(result, indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
