#!/bin/bash
# Hostile SVG drawings through PelloraThumbnail, one whole process each: wall time, exit code and
# peak resident memory (the render helper included: the kernel counts every waited child) per
# case family, for each release build given, so a build before the render helper and one after
# it can be set side by side. A run is cut at 60 s. CASES and SIZES (space-separated) pick the
# cases and the box sizes.
#   bench/ql/run_svg_hostile_bench.sh BUILD_DIR [BUILD_DIR ...]   (each a release tree with
#   bin/PelloraThumbnail and its modules built)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import base64, random, struct, sys, zlib
w = sys.argv[1]
def svg(name, body, attrs='width="100" height="100"'):
    open(f'{w}/{name}.svg', 'w').write(f'<svg xmlns="http://www.w3.org/2000/svg" {attrs}>{body}</svg>')
svg('font', '<text x="10" y="50" font-size="1e9">A</text>')
svg('octaves', '<filter id="f"><feTurbulence baseFrequency="0.05" numOctaves="1000000000"/></filter>'
    '<rect width="100" height="100" filter="url(#f)"/>')
random.seed(7)
svg('polyline', '<polyline fill="red" stroke="black" points="' +
    ' '.join(f'{random.randrange(100)},{random.randrange(100)}' for _ in range(200000)) + '"/>')
# Within every bound of the screen, so only the render helper's limits hold them: font sizes that
# compound to 9e6 px, and 20,000 crossing points.
svg('compound', '<g font-size="90000"><g font-size="10000%"><text x="10" y="50">A</text></g></g>')
svg('polyline20k', '<polyline fill="red" stroke="black" points="' +
    ' '.join(f'{random.randrange(100)},{random.randrange(100)}' for _ in range(20000)) + '"/>')
svg('chain', '<filter id="f">' + ''.join(
    f'<feGaussianBlur stdDeviation="2" result="r{i}"' + (f' in="r{i-1}"' if i else '') + '/>' for i in range(200)) +
    '</filter><rect width="100" height="100" filter="url(#f)"/>')
svg('morphology', '<filter id="f"><feMorphology operator="dilate" radius="1e9"/></filter>'
    '<rect width="50" height="50" filter="url(#f)"/>')
def chunk(t, b):
    return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b))
side = 30000
z = zlib.compressobj(9)
row = bytes(1 + (side + 7) // 8)
idat = b''.join(z.compress(row) for _ in range(side)) + z.flush()
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 1, 0, 0, 0, 0)) + \
      chunk(b'IDAT', idat) + chunk(b'IEND', b'')
svg('datapng', f'<image width="100" height="100" href="data:image/png;base64,{base64.b64encode(png).decode()}"/>')
PY
# Each run in a child of its own measurer, so a run cut at 60 s still counts its peak (the
# kernel's maximum resident set of the process and of every child it waited for).
python3 - "$work" "$@" <<'PY'
import os, resource, subprocess, sys, time
work, builds = sys.argv[1], sys.argv[2:]
print(f"{'case':<12} {'size':>5} {'build':<44} {'seconds':>8} {'exit':>5} {'peakMB':>7}")
cases = os.environ.get('CASES', 'font octaves polyline chain morphology datapng compound polyline20k').split()
for case in cases:
    for size in os.environ.get('SIZES', '64 256').split():
        for build in builds:
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                p = subprocess.Popen([f'{build}/bin/PelloraThumbnail', '-s', size, f'{work}/{case}.svg',
                                      f'{work}/out.png'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                t0 = time.monotonic()
                try:
                    rc = p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                    rc = 'cut'
                secs = time.monotonic() - t0
                kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                os.write(w, f'{secs:.2f} {rc} {kb}'.encode())
                os._exit(0)
            os.close(w)
            out = os.read(r, 100).decode().split()
            os.close(r)
            os.waitpid(pid, 0)
            print(f"{case:<12} {size:>5} {build:<44} {out[0]:>8} {out[1]:>5} {int(out[2]) // 1024:>7}", flush=True)
PY
echo "load: $(uptime)"
