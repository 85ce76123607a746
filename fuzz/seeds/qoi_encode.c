// Raw RGB(A) bytes on standard input to a QOI file through the reference encoder of qoi.h:
//   qoi_encode WIDTH HEIGHT CHANNELS OUT.qoi
#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  unsigned w = atoi(argv[1]), h = atoi(argv[2]), ch = atoi(argv[3]);
  size_t n = (size_t)w * h * ch;
  unsigned char* px = malloc(n);
  if (fread(px, 1, n, stdin) != n) return 1;
  qoi_desc d = {w, h, (unsigned char)ch, QOI_SRGB};
  return qoi_write(argv[4], px, &d) ? 0 : 1;
}
