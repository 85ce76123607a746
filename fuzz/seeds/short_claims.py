# Claims the data cannot hold, one seed each, from the file layouts.
import struct, subprocess, sys
F, TIF, RAW, T = sys.argv[1:5]
def w(p, b): open(p, 'wb').write(b)
w(F + '/short.ppm', b'P6\n64 64\n255\n' + bytes(100))
w(F + '/short.tga', bytes([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0]) + struct.pack('<HHBB', 64, 64, 24, 0) + bytes(100))
pcx = bytearray(128); pcx[0:4] = b'\x0a\x05\x01\x08'
struct.pack_into('<HHHH', pcx, 4, 0, 0, 63, 63); pcx[65] = 1; struct.pack_into('<H', pcx, 66, 64)
w(F + '/short.pcx', bytes(pcx) + b'\xc1\x00' * 8)
dds = bytearray(128); dds[0:4] = b'DDS '; struct.pack_into('<IIII', dds, 4, 124, 0x1007, 64, 64)
struct.pack_into('<II', dds, 76, 32, 4); dds[84:88] = b'DXT1'; struct.pack_into('<I', dds, 108, 0x1000)
w(F + '/short_dxt1.dds', bytes(dds) + bytes(64))
w(F + '/short.qoi', b'qoif' + struct.pack('>II', 1000, 1000) + bytes([4, 0]) + bytes(7) + b'\x01')
# A 16 x 16 PSD whose JPEG thumbnail repeats its last scan past the scan limit.
subprocess.run(['/usr/bin/convert', '-size', '16x16', 'xc:gray', T + '/t16.ppm'], check=True)
jpeg = subprocess.run(['cjpeg', '-progressive', T + '/t16.ppm'], check=True, capture_output=True).stdout
last = jpeg.rfind(b'\xff\xda')
bomb = jpeg[:-2] + jpeg[last:-2] * 120 + b'\xff\xd9'
body = struct.pack('>IIIIIIHH', 1, 16, 16, 48, 768, len(bomb), 24, 1) + bomb
body += b'\0' * (len(body) % 2)
res = b'8BIM' + struct.pack('>H', 1036) + b'\0\0' + struct.pack('>I', len(body)) + body
psd = b'8BPS' + struct.pack('>H', 1) + bytes(6) + struct.pack('>HIIHH', 3, 16, 16, 8, 3) + struct.pack('>I', 0)
w(F + '/thumbnail_scans.psd', psd + struct.pack('>I', len(res)) + res + struct.pack('>IH', 0, 0) + b'\x80' * 768)
# A 64 x 64 grey TIFF, one uncompressed strip holding 100 of its 4096 bytes.
tags = [(256, 4, 1, 64), (257, 4, 1, 64), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1), (273, 4, 1, 8 + 2 + 8 * 12 + 4),
        (278, 4, 1, 64), (279, 4, 1, 100)]
tif = b'II*\0' + struct.pack('<IH', 8, len(tags)) + b''.join(struct.pack('<HHII', *t) for t in tags) + struct.pack('<I', 0)
w(TIF + '/short_strip.tif', tif + bytes(100))
# A DNG of one IFD claiming a 32000 x 16000 sensor with 64 bytes of data.
def dng(wd, ht):
    S = lambda v: struct.pack('<H', v); L = lambda v: struct.pack('<I', v)
    ents = [(254, 4, 1, L(0)), (256, 4, 1, L(wd)), (257, 4, 1, L(ht)), (258, 3, 1, S(16)), (259, 3, 1, S(1)),
            (262, 3, 1, S(32803)), (271, 2, 6, b'Canon\0'), (272, 2, 6, b'Model\0'), (273, 4, 1, L(0)), (277, 3, 1, S(1)),
            (278, 4, 1, L(ht)), (279, 4, 1, L(64)), (33421, 3, 2, S(2) + S(2)), (33422, 1, 4, bytes([0, 1, 1, 2])),
            (50706, 1, 4, bytes([1, 4, 0, 0])), (50708, 2, 6, b'Model\0')]
    end = 8 + 2 + 12 * len(ents) + 4
    blob = b''.join(v for _, _, _, v in ents if len(v) > 4)
    out, at = [], end
    for tag, ty, cnt, val in ents:
        if tag == 273: val = L(end + len(blob))
        if len(val) > 4:
            out.append(struct.pack('<HHII', tag, ty, cnt, at)); at += len(val)
        else:
            out.append(struct.pack('<HHI', tag, ty, cnt) + val.ljust(4, b'\0'))
    return b'II*\0' + L(8) + S(len(out)) + b''.join(out) + L(0) + blob + bytes(64)
w(RAW + '/claim.dng', dng(32000, 16000))
