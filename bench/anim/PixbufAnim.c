/* The peer: every frame of an animation through gdk-pixbuf's animation iterator, advancing
   the iterator's clock by each frame's delay. Prints frames, milliseconds and frames per
   second.   bench_anim_pixbuf FILE FRAMES */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const double start = now_ms();
  GError* error = NULL;
  GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(argv[1], &error);
  if (!anim) return 1;
  GTimeVal clock = {0, 0};
  GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(anim, &clock);
  const long want = argc > 2 ? atol(argv[2]) : 1;
  long frames = 0;
  unsigned long sum = 0;
  for (; frames < want; ++frames) {
    GdkPixbuf* px = gdk_pixbuf_animation_iter_get_pixbuf(iter);
    sum += gdk_pixbuf_read_pixels(px)[0];
    const int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
    if (delay < 0) break;
    g_time_val_add(&clock, (glong)delay * 1000);
    gdk_pixbuf_animation_iter_advance(iter, &clock);
  }
  const double ms = now_ms() - start;
  printf("frames=%ld ms=%.1f fps=%.1f sum=%lu\n", frames, ms, frames * 1000.0 / ms, sum);
  g_object_unref(iter);
  g_object_unref(anim);
  return 0;
}
