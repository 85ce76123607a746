# make_mixed_tree.py TOP: 10,000 files of 1 to 40 KiB (about 200 MiB), cut in turn from
# text, shared libraries and gzip output, in 100 folders.
import glob, gzip, os, random, sys
random.seed(7)
top = sys.argv[1]
def pool(paths, limit):
    out = bytearray()
    for p in paths:
        try:
            with open(p, "rb") as f:
                out += f.read()
        except OSError:
            pass
        if len(out) >= limit:
            break
    return bytes(out[:limit])
text = pool(sorted(glob.glob("/usr/include/**/*.h", recursive=True)), 80 << 20)
code = pool(sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")), 70 << 20)
packed = gzip.compress(os.urandom(52 << 20), 1)[: 50 << 20]
sources = [text, code, packed]
offsets = [0, 0, 0]
for i in range(10000):
    kind = i % 3
    size = min(random.randint(1024, 40 * 1024), len(sources[kind]) - offsets[kind])
    d = os.path.join(top, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(sources[kind][offsets[kind] : offsets[kind] + size])
    offsets[kind] = (offsets[kind] + size) % (len(sources[kind]) - 40 * 1024)
