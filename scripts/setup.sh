#!/usr/bin/env bash
# Installs what this project needs on Debian 12 and is safe to run again:
# Debian packages that are missing, the npm packages of package-lock.json
# (integrity-checked, no install scripts run), and ONNX Runtime's shared
# library taken from the npm package onnxruntime-node, verified by its pinned SHA-256.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libopencv-dev libopencv-contrib-dev libjpeg62-turbo-dev libpng-dev fonts-dejavu-core
  pybind11-dev python3-dev python3-numpy python3-pil python3-pytest python3-onnx python3-yaml
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libcpp-httplib-dev libmicrohttpd-dev libssl-dev libarchive-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  iproute2 net-tools lsof clang-format clang-tidy chromium clang libfuzzer-14-dev wrk shellcheck flake8
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine's own Node.js may come from outside Debian; only a missing npm is installed.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing with apt-get${sudo_cmd[*]:+ through sudo}: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The API documentation bundles (swagger-ui-dist, redoc) at the versions and integrity digests
# package-lock.json pins; no install scripts run.
if [ ! -f "$top/node_modules/.package-lock.json" ] || [ "$top/package-lock.json" -nt "$top/node_modules/.package-lock.json" ]; then
  echo "setup: installing the npm packages of package-lock.json"
  (cd "$top" && npm ci --ignore-scripts --no-audit --no-fund --silent)
fi

# ONNX Runtime 1.30 from the npm registry's tarball.
ort_version=1.30.0
ort_tgz_sha256=6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75
case "$(uname -m)" in
  x86_64) ort_arch=x64;   ort_lib_sha256=ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23 ;;
  aarch64) ort_arch=arm64; ort_lib_sha256=1f549d46250b005580b597f4164984aaf75b3bcb9f3aeb07c7f8a8fe60b23c76 ;;
  *) echo "setup: no ONNX Runtime build for $(uname -m)" >&2; exit 1 ;;
esac
ort_dir="$top/third_party/onnxruntime"
ort_lib="$ort_dir/libonnxruntime.so.1"
if [ ! -f "$ort_lib" ] || ! echo "$ort_lib_sha256  $ort_lib" | sha256sum -c --status; then
  echo "setup: fetching onnxruntime-node@$ort_version"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent --ignore-scripts "onnxruntime-node@$ort_version" >/dev/null)
  echo "$ort_tgz_sha256  $work/onnxruntime-node-$ort_version.tgz" | sha256sum -c --status \
    || { echo "setup: onnxruntime-node tarball digest mismatch" >&2; exit 1; }
  tar -xzf "$work/onnxruntime-node-$ort_version.tgz" -C "$work" "package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1"
  echo "$ort_lib_sha256  $work/package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1" | sha256sum -c --status \
    || { echo "setup: libonnxruntime.so.1 digest mismatch" >&2; exit 1; }
  mkdir -p "$ort_dir"
  install -m 0644 "$work/package/bin/napi-v6/linux/$ort_arch/libonnxruntime.so.1" "$ort_lib.tmp"
  mv -f "$ort_lib.tmp" "$ort_lib"
fi
