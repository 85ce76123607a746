# make_files_tree.py TOP: the extraction benchmarks' 10,000 files of 200 B to 30 KB, every
# hundredth of 600 KB, each half repeated text and half random, 250 to a folder.
import os, sys, random
w = sys.argv[1]
rnd = random.Random(11)
for i in range(10000):
    d = f"{w}/d{i // 250:02d}"
    os.makedirs(d, exist_ok=True)
    size = rnd.choice((200, 2000, 8000, 30000)) if i % 100 else 600000
    body = (f"line {i} " * (size // 8)).encode()[:size // 2] + os.urandom(size // 2)
    with open(f"{d}/f{i:05d}.txt", "wb") as f:
        f.write(body)
