// What libjpeg-turbo alone costs for strip thumbnails: every JPEG of a folder decoded at 1/8
// in one process, on as many threads as the thumbnail pool has workers, with nothing else
// around the decode. Each variant is timed in interleaved rounds (thread CPU time summed over
// the threads, and elapsed time); the file read is timed on its own, by pread and by mmap.
//   bench_browse_jpegfloor FOLDER THREADS [ROUNDS]      the table of every variant
//   bench_browse_jpegfloor FOLDER THREADS ROUNDS ours   only the file read and decode as the
//                                                       thumbnail pool's decoder makes them, in
//                                                       the strip benchmark's line ("ms=", "cpu_ms=")
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>
#include <turbojpeg.h>

namespace {

// Milliseconds on the given clock: 2 s and 500000 ns give 2000.5. Just differences between two
// readings of the same clock are meaningful.
double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// mgr has to stay the first member: OnError gets a pointer to it and casts that back to the whole
// Failure to reach jump.
struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires error_exit not to return, so this jumps back to the setjmp in DecodeEighth,
// which reports the file as failed.
void OnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1); }
// Replaces the default handler, so warnings about damaged data are neither printed nor counted; an
// image that decodes despite them counts as a success.
void Quiet(j_common_ptr, int) {}

struct Settings {
  J_DCT_METHOD dct;
  boolean fancy;
  J_COLOR_SPACE out;
};

// The decoder's own calls: memory source, scale 1/8, BGRA rows read in bands straight into
// the picture.
bool DecodeEighth(const uint8_t* data, size_t size, const Settings& s, std::vector<uint8_t>& pixels) {
  jpeg_decompress_struct cinfo;
  Failure err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.emit_message = Quiet;
  // Has to be set before the first libjpeg call that can fail. The jump skips destructors, which
  // works because this function's own locals have none and pixels belongs to the caller.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = s.out;
  cinfo.dct_method = s.dct;
  cinfo.do_fancy_upsampling = s.fancy;
  jpeg_start_decompress(&cinfo);
  // The output dimensions are final after jpeg_start_decompress. A 4000 x 3000 photo becomes 500 x
  // 375, so a row takes 2000 bytes in BGRA but 500 in grayscale.
  const size_t stride = size_t(cinfo.output_width) * size_t(cinfo.output_components);
  pixels.resize(stride * cinfo.output_height);
  constexpr unsigned kBand = 128;
  JSAMPROW rows[kBand];
  while (cinfo.output_scanline < cinfo.output_height) {
    const unsigned want = std::min<unsigned>(cinfo.output_height - cinfo.output_scanline, kBand);
    // libjpeg may deliver fewer rows than asked and advances output_scanline itself, so the row
    // pointers are rebuilt from it on each pass.
    for (unsigned i = 0; i < want; ++i) rows[i] = pixels.data() + size_t(cinfo.output_scanline + i) * stride;
    if (jpeg_read_scanlines(&cinfo, rows, want) == 0) break;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool TurboEighth(tjhandle tj, const uint8_t* data, size_t size, std::vector<uint8_t>& pixels) {
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &cs) != 0) return false;
  // Rounds up as the library's scaling does: a width of 1001 gives 126, not 125.
  const int ow = (w + 7) / 8, oh = (h + 7) / 8;
  pixels.resize(size_t(ow) * size_t(oh) * 4);
  return tjDecompress2(tj, data, static_cast<unsigned long>(size), pixels.data(), ow, ow * 4, oh, TJPF_BGRA,
                       TJFLAG_FASTDCT) == 0;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  out.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  // A file that got shorter after fstat stops the loop early and is reported as a failure. An
  // empty file succeeds with an empty buffer.
  return done == out.size();
}

// Maps the file and touches every page, as a decoder reading the mapping would.
bool MapWhole(const std::string& path, uint64_t& sum) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    close(fd);
    return false;
  }
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return false;
  const auto* p = static_cast<const volatile uint8_t*>(map);
  // One byte per 4096 is enough to fault a page in: 10000 bytes are touched at 0, 4096 and 8192.
  // The volatile pointer keeps the loads from being dropped.
  for (off_t i = 0; i < st.st_size; i += 4096) sum += p[i];
  munmap(map, size_t(st.st_size));
  return true;
}

// Pread, Mmap and ReadAndDecode open the files by path; Decode and Turbo work from the bytes
// loaded before the timing.
enum class Kind { Pread, Mmap, ReadAndDecode, Decode, Turbo };

struct Variant {
  const char* name;
  Kind kind;
  Settings settings;
};

struct Result {
  // cpuMs adds up all threads and can exceed wallMs: four threads busy for 100 ms give about 400
  // against 100.
  double cpuMs = 0, wallMs = 0;
  int failed = 0;
};

// Runs one variant over every file, the files handed out to the threads one at a time.
Result Run(const Variant& v, const std::vector<std::string>& files, const std::vector<std::vector<uint8_t>>& bytes,
           int threads) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<double> cpu(size_t(threads), 0.0);
  const double start = Now(CLOCK_MONOTONIC);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // These buffers live as long as the thread, so later files mostly reuse their memory and
      // allocation adds little to the timing.
      std::vector<uint8_t> data, pixels;
      // Created before the CPU clock is read and destroyed after it, so the handle's cost is left
      // out of cpuMs, though wallMs includes it.
      tjhandle tj = v.kind == Kind::Turbo ? tjInitDecompress() : nullptr;
      uint64_t sum = 0;
      const double c0 = Now(CLOCK_THREAD_CPUTIME_ID);
      // fetch_add gives each index to one thread. Every thread stops at its first index past the
      // end, so 10 files on 4 threads leave next at 14.
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        bool ok = true;
        switch (v.kind) {
          case Kind::Pread: ok = ReadWhole(files[i], data); break;
          case Kind::Mmap: ok = MapWhole(files[i], sum); break;
          case Kind::ReadAndDecode:
            ok = ReadWhole(files[i], data) && DecodeEighth(data.data(), data.size(), v.settings, pixels);
            break;
          case Kind::Decode: ok = DecodeEighth(bytes[i].data(), bytes[i].size(), v.settings, pixels); break;
          case Kind::Turbo: ok = TurboEighth(tj, bytes[i].data(), bytes[i].size(), pixels); break;
        }
        if (!ok) failed.fetch_add(1);
      }
      // This clock measures the calling thread, so it must be read here and not after the join.
      // Each thread writes its own slot, which needs no lock.
      cpu[size_t(t)] = Now(CLOCK_THREAD_CPUTIME_ID) - c0;
      if (tj) tjDestroy(tj);
      if (sum == 1) std::fputc(' ', stderr);  // keeps the page reads
    });
  }
  for (auto& th : pool) th.join();
  Result r;
  r.wallMs = Now(CLOCK_MONOTONIC) - start;
  for (double c : cpu) r.cpuMs += c;
  r.failed = failed.load();
  return r;
}

// Takes a copy, so sorting leaves the caller's rounds in order. The input must not be empty, as
// the even case reads index n / 2 - 1. For 3, 9, 4, 6 the result is (4 + 6) / 2 = 5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER THREADS [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool oursOnly = argc > 4 && std::strcmp(argv[4], "ours") == 0;
  std::vector<std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) files.push_back(folder + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting hands the files out in the same sequence on every run.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "no .jpg files in %s\n", folder.c_str());
    return 1;
  }
  // The decode-only variants read from memory; the files are hard links to a few photos, so
  // one copy per distinct inode is kept.
  std::vector<std::vector<uint8_t>> bytes(files.size());
  {
    std::vector<std::pair<ino_t, size_t>> seen;
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat st{};
      stat(files[i].c_str(), &st);
      auto it = std::find_if(seen.begin(), seen.end(), [&](auto& p) { return p.first == st.st_ino; });
      if (it != seen.end()) {
        // Copies the contents, so each entry has a buffer of its own; a repeated inode saves
        // reading the file again.
        bytes[i] = bytes[it->second];
        continue;
      }
      if (!ReadWhole(files[i], bytes[i])) {
        std::fprintf(stderr, "cannot read %s\n", files[i].c_str());
        return 1;
      }
      seen.emplace_back(st.st_ino, i);
    }
  }
  const Variant variants[] = {
      {"pread whole file", Kind::Pread, {}},
      {"mmap, every page touched", Kind::Mmap, {}},
      {"pread + decode as ours (ifast, fancy, BGRA)", Kind::ReadAndDecode, {JDCT_IFAST, TRUE, JCS_EXT_BGRA}},
      {"decode as ours (ifast, fancy, BGRA)", Kind::Decode, {JDCT_IFAST, TRUE, JCS_EXT_BGRA}},
      {"decode islow, fancy, BGRA", Kind::Decode, {JDCT_ISLOW, TRUE, JCS_EXT_BGRA}},
      {"decode ifast, no fancy upsampling, BGRA", Kind::Decode, {JDCT_IFAST, FALSE, JCS_EXT_BGRA}},
      {"decode ifast, luma only (grayscale out)", Kind::Decode, {JDCT_IFAST, FALSE, JCS_GRAYSCALE}},
      {"tjDecompress2 1/8 FASTDCT BGRA", Kind::Turbo, {}},
  };
  constexpr size_t kVariants = sizeof(variants) / sizeof(variants[0]);
  // Index of the "pread + decode as ours" row in variants; it must follow that row if the table is
  // reordered.
  constexpr size_t kOurs = 2;
  std::vector<std::vector<double>> cpu(kVariants), wall(kVariants);
  int failed = 0;
  // Rounds are the outer loop, so a change in machine speed during the run spreads over the
  // variants instead of hitting one.
  for (int r = 0; r < rounds; ++r) {
    for (size_t v = 0; v < kVariants; ++v) {
      // Skipped variants keep empty vectors, which Median can't take, so the branch for this mode
      // returns before the full table is printed.
      if (oursOnly && v != kOurs) continue;
      const Result res = Run(variants[v], files, bytes, threads);
      cpu[v].push_back(res.cpuMs);
      wall[v].push_back(res.wallMs);
      failed += res.failed;
    }
  }
  if (oursOnly) {
    // files.size() counts one pass while failed adds up over the rounds: one bad file in three
    // rounds shows as 3 failed.
    std::printf("%zu decoded %d failed, ms=%.1f cpu_ms=%.1f\n", files.size(), failed, Median(wall[kOurs]),
                Median(cpu[kOurs]));
    return failed == 0 ? 0 : 1;
  }
  std::printf("%zu files, %d threads, %d rounds; medians\n", files.size(), threads, rounds);
  std::printf("%-46s %12s %12s\n", "variant", "cpu ms/file", "wall ms");
  for (size_t v = 0; v < kVariants; ++v)
    std::printf("%-46s %12.3f %12.1f\n", variants[v].name, Median(cpu[v]) / double(files.size()), Median(wall[v]));
  // The total covers all variants and rounds, so one unreadable file is counted many times.
  std::printf("%d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
