// Creating every format the 7-Zip backend writes, through the C interface, each output
// checked by the real tool; the refusals; the properties of a new archive; the handler facts
// of the library that the format table relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/core/volume_writer.h"
#include "tq/ops/op_env.h"
#include "tq/ops/progress.h"
#include "tq/sevenzip/backend.h"
#include "tq/sevenzip/sz_create.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_zstd.h"
#include "tq/tq.h"

namespace tq::sz {
// GoogleTest finds this through the argument's namespace, so it has to stand in tq::sz. It makes a
// failed comparison of property lists readable, as in x=5 or c="16384k".
void PrintTo(const NamedProp& p, std::ostream* os) {
  *os << p.name << "=";
  if (p.type == NamedProp::U32) *os << p.number;
  else if (p.type == NamedProp::Bool) *os << (p.flag ? "true" : "false");
  else *os << '"' << p.text << '"';
}
}  // namespace tq::sz

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;
using testsupport::Quote;
using testsz::Out;
using testsz::Sh;

// What a creation left in its report, copied out so that it outlives the report.
struct Made {
  tq_result result = -1;
  std::vector<tq_report::Entry> problems;
  std::string output;
  uint64_t files = 0, dirs = 0, bytes = 0;
};

// Runs tq_create on a list of inputs. The argv pointers point into the strings of `inputs`, which
// stay alive for the whole call, and the report's fields are copied before it is freed.
Made Create(const fs::path& target, const std::vector<std::string>& inputs,
            const tq_create_options& o, tq_progress* progress = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& s : inputs) argv.push_back(s.c_str());
  tq_report* report = tq_report_new();
  Made m;
  m.result = tq_create(target.c_str(), argv.data(), argv.size(), &o, nullptr, progress, report);
  m.problems = report->entries;
  m.output = report->output;
  m.files = report->files;
  m.dirs = report->dirs;
  m.bytes = report->bytes;
  tq_report_free(report);
  return m;
}

tq_create_options Options(tq_format format) {
  tq_create_options o;
  tq_create_options_default(&o);
  o.format = format;
  return o;
}

// The inputs are made once and shared by all tests of the suite: a small tree (src), a nine-byte
// file (one.txt) and the 21 MB folder (big). Tests write their outputs beside them in the same
// folder, so target names must not clash.
class SzCreate : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    testsz::ArchiveSuite::SetUpTestSuite();
    // The 100000 random bytes do not compress, which keeps archive sizes predictable. The empty
    // folder and the symbolic link are there for the listings to find.
    Sh("cd " + D() + " && mkdir -p src/sub src/empty && printf 'alpha\\n' > src/a.txt && "
       "head -c 100000 /dev/urandom > src/sub/b.bin && ln -s a.txt src/link && "
       "printf 'one file\\n' > one.txt");
    // 21 MB: a tar large enough for its zstd stage to run beside the tar writer.
    Sh("cd " + D() + " && mkdir -p big && head -c 7000000 /dev/urandom > big/a.bin && "
       "yes 'a line of text in the tar' | head -c 9000000 > big/b.txt && "
       "head -c 5000000 /dev/urandom > big/c.bin");
  }
  static std::string Big() { return P("big").string(); }
  // Temporary files of creation ("*.tqtar-*", "*.tqtmp-*") in a folder.
  static std::vector<std::string> Leftovers(const fs::path& folder) {
    // Looks at the folder's top level only. The shared start ".tqt" catches both kinds of
    // temporary name.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".tqt") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
  static std::string Src() { return P("src").string(); }
  static std::string One() { return P("one.txt").string(); }
};

TEST_F(SzCreate, HandlerFactsOfTheLibrary) {
  const FormatInfo* zstd = lib().find("zstd");
  ASSERT_TRUE(zstd) << "the format table needs the library's zstd handler (format 14 gives 7 without)";
  EXPECT_FALSE(zstd->update) << "zstd is compressed by the archiver itself";
  for (const char* name : {"gzip", "bzip2", "xz", "tar", "7z", "wim"}) {
    SCOPED_TRACE(name);
    const FormatInfo* f = lib().find(name);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->update);
  }
}

// Writes each format, then lets the ordinary command-line tools judge the result: every check must
// exit with 0 and the listing must hold the expected text. For backup.tgz that text is backup.tar,
// the name gzip stored for the inner tar.
TEST_F(SzCreate, EveryFormatReadByItsTool) {
  struct Case {
    const char* what;
    tq_format format;
    const char* target;
    bool tree;  // the tree, else one file
    std::vector<std::string> checks;  // commands on $T that must succeed
    std::string listing_command;      // its output must hold `listed`
    std::string listed;
  };
  const Case cases[] = {
      {"7z", TQ_FORMAT_7Z, "c.7z", true, {"7z t $T"}, "7z l -slt $T", "Path = src/sub/b.bin"},
      {"tar", TQ_FORMAT_TAR, "c.tar", true, {"tar -tf $T"}, "tar -tvf $T", "src/link -> a.txt"},
      {"tar.gz", TQ_FORMAT_TAR_GZIP, "backup.tgz", true, {"gzip -t $T", "tar -tzf $T"},
       "gzip -lN $T", "backup.tar"},
      {"tar.bz2", TQ_FORMAT_TAR_BZIP2, "c.tar.bz2", true, {"bzip2 -t $T"}, "tar -tvjf $T",
       "src/sub/b.bin"},
      {"tar.xz", TQ_FORMAT_TAR_XZ, "c.tar.xz", true, {"xz -t $T"}, "tar -tvJf $T",
       "src/empty"},
      {"gzip", TQ_FORMAT_GZIP, "one.gz", false, {"gzip -t $T"}, "gzip -lN $T", "one.txt"},
      {"bzip2", TQ_FORMAT_BZIP2, "one.bz2", false, {"bzip2 -t $T"}, "bzip2 -dc $T", "one file"},
      {"xz", TQ_FORMAT_XZ, "one.xz", false, {"xz -t $T"}, "xz -dc $T", "one file"},
      {"zstd", TQ_FORMAT_ZSTD, "one.zst", false, {"zstd -t $T"}, "zstd -dc $T", "one file"},
      {"wim", TQ_FORMAT_WIM, "c.wim", true, {"7z t $T"}, "7z l -slt $T", "Path = src/a.txt"},
      {"tar.zst", TQ_FORMAT_TAR_ZSTD, "c.tar.zst", true, {"zstd -t $T", "zstd -l $T"},
       "tar --zstd -tvf $T", "src/link -> a.txt"},
  };
  // Puts the quoted target in place of each $T. The search starts from the front again after every
  // replacement, so it ends only because the target's path holds no $T itself.
  auto with = [](std::string command, const std::string& target) {
    for (size_t at; (at = command.find("$T")) != std::string::npos;)
      command.replace(at, 2, Quote(target));
    return command;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = P(c.target);
    const Made m = Create(target, {c.tree ? Src() : One()}, Options(c.format));
    ASSERT_EQ(m.result, TQ_OK);
    EXPECT_TRUE(m.problems.empty());
    EXPECT_EQ(m.output, target.string());
    if (c.tree) {
      EXPECT_EQ(m.dirs, 3u);   // src, src/sub, src/empty
    } else {
      EXPECT_EQ(m.files, 1u);
      // "one file" and its newline: 8 + 1 bytes.
      EXPECT_EQ(m.bytes, 9u);
    }
    for (const std::string& check : c.checks) Out(with(check, target.string()));
    const std::string listing = Out(with(c.listing_command, target.string()));
    EXPECT_NE(listing.find(c.listed), std::string::npos) << listing;
    // Run after every case, so that a leftover is reported under the format that made it.
    for (const auto& e : fs::directory_iterator(dir->path())) {
      const std::string n = e.path().filename().string();
      EXPECT_EQ(n.find(".tqt"), std::string::npos) << "left behind: " << n;
    }
  }
}

// Each refused request must give its exact result, name no output and create no file. The cases
// can share one target name because none of them may leave it behind.
TEST_F(SzCreate, Refusals) {
  Sh("cd " + D() + " && mkdir -p refuse && printf two > refuse/two.txt");
  struct Case {
    const char* what;
    tq_format format;
    std::vector<std::string> inputs;
    const char* password;
    int32_t encryption;
    tq_result result;
  };
  const std::string two = P("refuse/two.txt").string();
  const Case cases[] = {
      {"RAR", TQ_FORMAT_RAR, {One()}, nullptr, 0, TQ_UNSUPPORTED},
      {"EGG", TQ_FORMAT_EGG, {One()}, nullptr, 0, TQ_UNSUPPORTED},
      {"ALZ", TQ_FORMAT_ALZ, {One()}, nullptr, 0, TQ_UNSUPPORTED},
      {"generic 13", 13, {One()}, nullptr, 0, TQ_UNSUPPORTED},
      {"password with tar", TQ_FORMAT_TAR, {One()}, "pw", 0, TQ_UNSUPPORTED},
      {"ZipCrypto with 7z", TQ_FORMAT_7Z, {One()}, "pw", TQ_ENCRYPTION_ZIPCRYPTO, TQ_UNSUPPORTED},
      {"gzip of two files", TQ_FORMAT_GZIP, {One(), two}, nullptr, 0, TQ_INVALID_ARGUMENT},
      {"gzip of a folder", TQ_FORMAT_GZIP, {P("refuse").string()}, nullptr, 0,
       TQ_INVALID_ARGUMENT},
      {"xz of a folder", TQ_FORMAT_XZ, {P("refuse").string()}, nullptr, 0, TQ_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq_create_options o = Options(c.format);
    o.password = c.password;
    o.encryption = c.encryption;
    const fs::path target = P("refused.out");
    const Made m = Create(target, c.inputs, o);
    EXPECT_EQ(m.result, c.result);
    EXPECT_TRUE(m.output.empty());
    EXPECT_FALSE(fs::exists(target));
  }
  // Format 1 is the ZIP writer's; the 7-Zip backend refuses it too.
  tq::OpEnv env(nullptr, nullptr, nullptr);
  EXPECT_EQ(tq::create_sevenzip(P("z.zip").string(), {One()}, Options(TQ_FORMAT_ZIP), env),
            TQ_UNSUPPORTED);
  // An existing target is kept unless replacing is asked for.
  Sh("cd " + D() + " && printf keep > exists.7z");
  // The default options do not replace, so the call must fail and the old content must still be
  // there afterwards.
  EXPECT_EQ(Create(P("exists.7z"), {One()}, Options(TQ_FORMAT_7Z)).result, TQ_OUTPUT_EXISTS);
  EXPECT_EQ(Out("cat " + Quote(P("exists.7z").string())), "keep");
}

TEST_F(SzCreate, EncryptedSplitAndSolid) {
  // Encrypted names: nothing is listed without the password.
  tq_create_options o = Options(TQ_FORMAT_7Z);
  // The password is given as UTF-8 bytes, to check that text outside ASCII reaches the handler as
  // the tool reads it. The second hex escape ends at the "s" only because that is no hex digit; a
  // letter from a to f would become part of it.
  o.password = "s\xC3\xA9same";
  o.encrypt_names = 1;
  ASSERT_EQ(Create(P("enc.7z"), {Src()}, o).result, TQ_OK);
  const std::string q = Quote(P("enc.7z").string());
  // With the names encrypted even a listing needs the right password, so the wrong one must make
  // the tool fail.
  EXPECT_NE(testsupport::Run("7z l -p" + Quote("wrong") + " " + q).exitCode, 0);
  Out("7z t -p" + Quote("s\xC3\xA9same") + " " + q);

  // Volumes of 40000 bytes, read back from the first.
  o = Options(TQ_FORMAT_7Z);
  // Level 0 stores the data, so the size is known: a little over 100000 bytes fill two volumes of
  // 40000 and run into a third, which is why split.7z.003 must exist.
  o.level = 0;
  o.volume_size = 40000;
  const Made m = Create(P("split.7z"), {Src()}, o);
  ASSERT_EQ(m.result, TQ_OK);
  EXPECT_EQ(m.output, P("split.7z.001").string());
  EXPECT_TRUE(fs::exists(P("split.7z.003")));
  Sh("cd " + D() + " && mkdir -p back && cd back && 7z x -bd ../split.7z.001 > /dev/null && "
     "cmp src/sub/b.bin ../src/sub/b.bin");
}

// Checks the translation from options to handler properties without making an archive, then hands
// the same properties to the real handler. The lists are compared in order, so a property that
// moves fails the test as well as one that changes.
TEST_F(SzCreate, PropertiesOfANewArchive) {
  constexpr uint64_t MiB = 1 << 20;
  using P7 = NamedProp;
  // Leaves the type alone, since a NamedProp is a number by default; the other two helpers have to
  // set it.
  auto u = [](const char* n, uint32_t v) {
    P7 p;
    p.name = n;
    p.number = v;
    return p;
  };
  auto b = [](const char* n, bool v) {
    P7 p;
    p.type = P7::Bool;
    p.name = n;
    p.flag = v;
    return p;
  };
  auto t = [](const char* n, const char* v) {
    P7 p;
    p.type = P7::Text;
    p.name = n;
    p.text = v;
    return p;
  };
  struct Case {
    const char* what;
    const char* handler;
    int level, threads;
    bool solid, he, yv;
    uint64_t total;
    std::vector<P7> props;
  };
  // Levels outside a handler's range are brought into it: gzip 12 becomes 9, bzip2 -3 becomes 1
  // and xz 0 becomes 1. A block size ("c") appears only with several threads and where splitting
  // helps: 100 MiB is 102400k, so blocks of 65536k make two and blocks of 8192k make thirteen.
  const Case cases[] = {
      {"7z level 6 is x 5", "7z", 6, 4, true, false, false, 1 << 20,
       {u("x", 5), u("mt", 4), t("c", "16384k"), b("s", true)}},
      {"7z on one thread: no block size", "7z", 6, 1, true, false, false, 100 * MiB,
       {u("x", 5), u("mt", 1), b("s", true)}},
      {"7z level 0: no block size", "7z", 0, 4, true, false, false, 100 * MiB,
       {u("x", 0), u("mt", 4), b("s", true)}},
      {"solid 100 MiB at level 9 on 4 threads", "7z", 9, 4, true, true, true, 100 * MiB,
       {u("x", 9), u("mt", 4), t("c", "65536k"), b("s", true), b("he", true), u("yv", 2200)}},
      {"not solid: no block size", "7z", 9, 4, false, false, false, 100 * MiB,
       {u("x", 9), u("mt", 4), b("s", false)}},
      {"xz on one thread: no block size", "xz", 9, 1, true, false, false, 100 * MiB,
       {u("x", 9), u("mt", 1)}},
      {"xz level 3 on 8 threads", "xz", 3, 8, true, false, false, 100 * MiB,
       {u("x", 3), u("mt", 8), t("c", "8192k")}},
      {"xz level 1: the block would not be smaller", "xz", 1, 8, true, false, false, 100 * MiB,
       {u("x", 1), u("mt", 8)}},
      {"xz level 0 is 1", "xz", 0, 2, true, false, false, 0, {u("x", 1), u("mt", 2)}},
      {"tar", "tar", 6, 4, true, false, false, 0, {t("m", "pax")}},
      {"gzip", "gzip", 12, 4, true, false, false, 0, {u("x", 9)}},
      {"bzip2", "bzip2", -3, 3, true, false, false, 0, {u("x", 1), u("mt", 3)}},
      {"wim", "wim", 6, 4, true, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tq_create_options o = Options(TQ_FORMAT_7Z);
    o.level = c.level;
    o.threads = c.threads;
    o.solid = c.solid;
    o.yv_property = c.yv;
    EXPECT_EQ(create_props(c.handler, o, c.he, c.total), c.props);
    // The library's own handler takes every one of them.
    Ref<IOutArchive> w = create_writer(*lib().find(c.handler));
    ASSERT_TRUE(w);
    // The writer is new for each case, so no property of an earlier one is still set.
    EXPECT_EQ(set_create_props(w.get(), c.handler, o, c.he, c.total), S_OK);
  }
}

// A compression suffix is dropped whatever its case, and ".tar" is added unless the rest already
// ends in it: a.TBZ2 gives a.tar, while d.TAR.XZ keeps its own d.TAR. For ".gz" nothing would be
// left before the suffix, so the whole name stays and gives .gz.tar.
TEST_F(SzCreate, InnerTarNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/photos.tgz", "photos.tar"},   {"photos.tar.gz", "photos.tar"},
      {"notes.xz", "notes.tar"},         {"a.TBZ2", "a.tar"},
      {"b.tar.zst", "b.tar"},            {"c.tzst", "c.tar"},
      {".gz", ".gz.tar"},                {"plain", "plain.tar"},
      {"d.TAR.XZ", "d.TAR"},
  };
  for (const auto& [target, inner] : cases) EXPECT_EQ(inner_tar_name(target), inner) << target;
}

// Runs fn in a child as user nobody; its answer comes back through a pipe.
std::string AsNobody(const std::function<std::string()>& fn) {
  // Root may read a file whatever its mode, so tests of unreadable files need a user without that
  // right. The work happens in a child process, so the returned string is all that comes back;
  // variables that fn changes keep their old values in the parent.
  return testsupport::InChild(testsupport::DropToNobody, fn);
}

// A creation run as nobody: its result, then "|path,kind,detail" for each problem.
std::string CreateAsNobody(const fs::path& target, const std::vector<std::string>& inputs,
                           tq_format format) {
  // Makes one string of everything the parent has to check. A result of 5 with one problem reads
  // "5|b.txt,9,Permission denied": the number of the tq_result, then path, kind and detail.
  return AsNobody([&] {
    const Made m = Create(target, inputs, Options(format));
    std::string out = std::to_string(m.result);
    for (const tq_report::Entry& e : m.problems)
      out += "|" + e.path + "," + std::to_string(e.kind) + "," + e.detail;
    return out;
  });
}

TEST_F(SzCreate, UnreadableInputs) {
  const fs::path box = P("box");
  fs::create_directories(box);
  // The user nobody has to pass through the suite's folder to reach the box, and to create
  // archives in the box itself, so both are opened to everyone.
  fs::permissions(dir->path(), fs::perms::all);
  fs::permissions(box, fs::perms::all);
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) testsupport::WriteText(box / n, n);
  fs::permissions(box / "b.txt", fs::perms::none);
  const std::vector<std::string> all = {(box / "a.txt").string(), (box / "b.txt").string(),
                                        (box / "c.txt").string()};
  auto run = [&](const std::vector<std::string>& inputs, const char* target) {
    return CreateAsNobody(box / target, inputs, TQ_FORMAT_7Z);
  };
  // One unreadable file does not stop the creation: it is reported, and the archive still holds
  // the other two.
  EXPECT_EQ(run(all, "some.7z"), "5|b.txt,9,Permission denied");
  const std::string list = Out("7z l -slt " + Quote((box / "some.7z").string()));
  EXPECT_NE(list.find("Path = a.txt"), std::string::npos);
  EXPECT_NE(list.find("Path = c.txt"), std::string::npos);
  EXPECT_EQ(list.find("Path = b.txt"), std::string::npos);

  // b.txt is closed already, so now none of the three inputs can be read and there must be no
  // archive at all.
  fs::permissions(box / "a.txt", fs::perms::none);
  fs::permissions(box / "c.txt", fs::perms::none);
  const std::string none = run(all, "none.7z");
  // Only the result is compared; the problems after the bar are shown when the check fails.
  EXPECT_EQ(none.substr(0, 3), "12|") << none;
  EXPECT_FALSE(fs::exists(box / "none.7z"));
  // A single-stream archive has nothing else to hold.
  EXPECT_EQ(AsNobody([&] {
              return std::to_string(Create(box / "b.bz2", {all[1]}, Options(TQ_FORMAT_BZIP2)).result);
            }),
            "12");
  EXPECT_FALSE(fs::exists(box / "b.bz2"));
}

// The output's bytes in order: the file, or its volumes one after the other.
std::string Stream(const fs::path& target, uint64_t volume_size) {
  // The ".0*" stands outside the quotes so that the shell expands it, in sorted order: .001, .002
  // and so on. The pattern reaches up to .099.
  return volume_size ? "cat " + Quote(target.string()) + ".0*" : "cat " + Quote(target.string());
}

// Compresses the tar while it is still being written, then does the same work in two separate
// steps and expects identical bytes. In between, the zstd and tar tools check the output, and a
// second thread watches the progress.
TEST_F(SzCreate, TarZstWrittenBesideItsTar) {
  struct Case {
    const char* what;
    int level, threads;
    uint64_t volume_size;
  };
  // The random files alone are 12000000 bytes, so volumes of 4 MiB (4194304 bytes) give at least
  // three of them.
  const Case cases[] = {
      {"all threads", 6, 0, 0},
      {"one thread at level 1", 1, 1, 0},
      {"in 4 MiB volumes", 6, 4, 4 << 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = P("big" + std::to_string(n++) + ".tar.zst");
    tq_create_options o = Options(TQ_FORMAT_TAR_ZSTD);
    o.level = c.level;
    o.threads = c.threads;
    o.volume_size = c.volume_size;
    // Progress as a caller polling it sees it: never back, never past the total.
    tq_progress* progress = tq_progress_new();
    std::atomic<bool> over{false};
    std::atomic<int> bad_samples{0};
    // Polls for as long as the creation runs and counts the samples that break a rule, leaving the
    // check to the main thread. Equal values are allowed, so the 0 of 0 before the start is no
    // error.
    std::thread watcher([&] {
      uint64_t last = 0;
      while (!over.load()) {
        tq_progress_info info;
        tq_progress_get(progress, &info);
        if (info.bytes_done < last || info.bytes_done > info.bytes_total) bad_samples.fetch_add(1);
        last = info.bytes_done;
        std::this_thread::yield();
      }
    });
    const Made m = Create(target, {Big()}, o, progress);
    // The watcher uses `progress`, so it is stopped and joined before that is freed. The
    // assertions wait until after the join too: an early return with the thread still joinable
    // would end the whole program.
    over = true;
    watcher.join();
    tq_progress_info info;
    tq_progress_get(progress, &info);
    tq_progress_free(progress);
    ASSERT_EQ(m.result, TQ_OK);
    EXPECT_TRUE(m.problems.empty());
    EXPECT_EQ(m.files, 3u);
    EXPECT_EQ(bad_samples.load(), 0);
    EXPECT_EQ(info.bytes_done, info.bytes_total);
    const std::string stream = Stream(target, c.volume_size);
    Out(stream + " | zstd -tq -");
    const std::string listing = Out(stream + " | zstd -dc | tar -tvf -");
    EXPECT_NE(listing.find("big/b.txt"), std::string::npos) << listing;
    // The tool prints this line only when the frame header records the content size. Volumes are
    // left out because none of them is a complete zstd file.
    if (!c.volume_size) {
      const std::string sizes = Out("zstd -lv " + Quote(target.string()));
      EXPECT_NE(sizes.find("Decompressed Size: "), std::string::npos) << sizes;
    }
    // The file the two stages one after the other make: the tar compressed once finished.
    const fs::path tar = P("copy.tar"), again = P("again.tar.zst");
    // Unpacking the output gives back the exact tar that went in, which the separate compression
    // below takes as its input.
    Sh(stream + " | zstd -dc > " + Quote(tar.string()));
    tq::OpEnv env(nullptr, nullptr, nullptr);
    tq::OutputPlace place;
    int error = 0;
    ASSERT_EQ(place.prepare(again.string(), c.volume_size != 0, tq::OutputMode::Replace, error),
              TQ_OK);
    // Level, threads and volume size are those of the case, since each of them can change the
    // compressed bytes.
    ASSERT_EQ(tq::zstd_compress_file(tar.string(), place, c.level, c.threads, c.volume_size, env,
                                     1, 1),
              TQ_OK);
    // Both sums are taken from standard input, so no file name enters the text and the two outputs
    // can be compared whole.
    EXPECT_EQ(Out(stream + " | sha1sum"), Out(Stream(again, c.volume_size) + " | sha1sum"));
    // The star outside the quotes removes the volumes again.tar.zst.001 and so on as well. The
    // next case uses the same names.
    Sh("rm -f " + Quote(tar.string()) + " " + Quote(again.string()) + "*");
    EXPECT_EQ(Leftovers(dir->path()), std::vector<std::string>{});
  }
}

// Fails the creation in two ways, by cancelling and by an output that cannot be written. Each must
// return its own result and leave neither a target nor a temporary file.
TEST_F(SzCreate, TarZstThatFailsLeavesNothing) {
  const fs::path target = P("failed.tar.zst");
  // Cancelled while both stages are open: paused at the tar's first read.
  {
    tq_progress* progress = tq_progress_new();
    // Paused before the creation starts, so that it cannot finish before the other thread has seen
    // both temporary files.
    tq_progress_set_paused(progress, true);
    std::thread canceller([&] {
      // True once the temporary tar and the temporary output are both in the folder, which shows
      // that both stages have begun. The rfind from position 0 tests for a prefix.
      auto both_open = [&] {
        bool tar = false, output = false;
        for (const std::string& name : Leftovers(dir->path())) {
          tar = tar || name.find(".tqtar-") != std::string::npos;
          output = output || name.rfind("failed.tar.zst.tqtmp-", 0) == 0;
        }
        return tar && output;
      };
      while (!both_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Cancel comes before the pause is lifted; the other way round the creation could run on, or
      // even finish, in between.
      tq_progress_cancel(progress);
      tq_progress_set_paused(progress, false);
    });
    const Made m = Create(target, {Big()}, Options(TQ_FORMAT_TAR_ZSTD), progress);
    canceller.join();
    tq_progress_free(progress);
    EXPECT_EQ(m.result, TQ_CANCELLED);
    EXPECT_TRUE(m.output.empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Leftovers(dir->path()), std::vector<std::string>{});
  }
  // The compressed output cannot be written.
  tq::fail_volume_writes_for_test(1 << 20);
  const Made m = Create(target, {Big()}, Options(TQ_FORMAT_TAR_ZSTD));
  // Put back before the checks, so that the setting does not reach the tests that follow.
  tq::fail_volume_writes_for_test(UINT64_MAX);
  EXPECT_EQ(m.result, TQ_CANNOT_WRITE);
  EXPECT_TRUE(m.output.empty());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Leftovers(dir->path()), std::vector<std::string>{});
}

// The same rules as for UnreadableInputs, but with 21 MB of input, so that the tar and zstd stages
// work side by side when a file cannot be read.
TEST_F(SzCreate, TarZstOfUnreadableInputs) {
  const fs::path box = P("zbox");
  Sh("mkdir -p " + Quote(box.string()) + " && cd " + Quote(box.string()) +
     " && head -c 7000000 /dev/urandom > a.bin && head -c 7000000 /dev/urandom > b.bin && "
     "head -c 7000000 /dev/urandom > c.bin");
  fs::permissions(dir->path(), fs::perms::all);
  fs::permissions(box, fs::perms::all);
  // Closing the second of three files shows that the tar goes on after a failure, not only up to
  // it.
  fs::permissions(box / "b.bin", fs::perms::none);
  const std::vector<std::string> all = {(box / "a.bin").string(), (box / "b.bin").string(),
                                        (box / "c.bin").string()};
  auto run = [&](const char* target) {
    return CreateAsNobody(box / target, all, TQ_FORMAT_TAR_ZSTD);
  };
  // The one in the middle is left out.
  EXPECT_EQ(run("some.tar.zst"), "5|b.bin,9,Permission denied");
  const std::string list =
      Out("zstd -dc " + Quote((box / "some.tar.zst").string()) + " | tar -tf -");
  // The whole listing is compared, so an empty entry for b.bin would fail the test just as a
  // missing c.bin would.
  EXPECT_EQ(list, "a.bin\nc.bin\n");
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
  // None can be read: the tar stage fails with the zstd stage already open.
  fs::permissions(box / "a.bin", fs::perms::none);
  fs::permissions(box / "c.bin", fs::perms::none);
  const std::string none = run("none.tar.zst");
  EXPECT_EQ(none.substr(0, 3), "12|") << none;
  EXPECT_FALSE(fs::exists(box / "none.tar.zst"));
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

}  // namespace
