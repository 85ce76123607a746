// The binding against the installed plug-in library: its format table, a round trip through
// the interface slots, named properties and strings freed across the two allocators.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <filesystem>
#include <regex>

#include "tests/support/TestSupport.h"
#include "tq/sevenzip/in_streams.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/sevenzip/sz_values.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::sz;

// A fatal failure in SetUp keeps the test body from running, so the tests below can use lib()
// without checking again that it loaded.
class RealLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // p7zip-full comes with the build's dependencies: its absence is a failure, not a skip.
    ASSERT_TRUE(lib().loaded) << lib().error;
  }
};

TEST_F(RealLib, InfoNamesVersionAndPath) {
  // The form, not the installed release: "7-Zip <major>.<two-digit minor> (<the file loaded>)".
  const std::string info = tq::sevenzip_info();
  std::smatch m;
  // regex_match must cover the whole string. The match results point into info, which is why it is
  // a named variable that outlives m.
  ASSERT_TRUE(std::regex_match(info, m, std::regex(R"(7-Zip [0-9]+\.[0-9]{2} \((/.+)\))"))) << info;
  EXPECT_EQ(m[1].str(), lib().path);
  EXPECT_TRUE(fs::is_regular_file(m[1].str())) << info;
  EXPECT_TRUE(tq::sevenzip_available());
}

TEST_F(RealLib, FindsTheFormatsTheBackendAsksFor) {
  for (const char* name : {"7Z", "tar", "gzip", "bzip2", "xz", "zstd", "zip", "wim"})
    EXPECT_NE(lib().find(name), nullptr) << name;
  // Both spellings must give the same record, so the name lookup ignores case.
  EXPECT_EQ(lib().find("7Z"), lib().find("7z"));
  EXPECT_EQ(lib().find("no such"), nullptr);

  const FormatInfo* gz = lib().find("gzip");
  ASSERT_NE(gz, nullptr);
  int tgz = gz->find_ext("tgz");
  ASSERT_GE(tgz, 0);
  // add_exts runs parallel to exts, so one index serves both: "tgz" maps to ".tar", the extension
  // of what comes out when the gzip layer is removed.
  EXPECT_EQ(gz->add_exts[tgz], ".tar");
  EXPECT_EQ(gz->add_exts.size(), gz->exts.size());
  EXPECT_EQ(gz->find_ext("TGZ"), -1) << "callers lower-case first";

  const FormatInfo* zip = lib().find("zip");
  ASSERT_NE(zip, nullptr);
  auto has = [&](const std::string& s) {
    for (const std::string& sig : zip->signatures)
      if (sig == s) return true;
    return false;
  };
  // A zip normally begins with a local file header, while an empty one begins with the end record,
  // so both signatures have to be known.
  EXPECT_TRUE(has(std::string("PK\x03\x04", 4)));
  EXPECT_TRUE(has(std::string("PK\x05\x06", 4)));
  EXPECT_TRUE(lib().find("7z")->update);
}

// Creates a handler by format name without opening anything. The class id goes into a local
// because create_object takes its address; the returned Ref owns the object.
Ref<IInArchive> NewHandler(const char* name) {
  const FormatInfo* f = lib().find(name);
  EXPECT_NE(f, nullptr);
  Ref<IInArchive> arc;
  GUID cls = f->clsid();
  EXPECT_EQ(lib().create_object(&cls, &IInArchive::iid, arc.out_void()), S_OK);
  return arc;
}

TEST_F(RealLib, SevenZipHandlerReadsOurStream) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "hello.txt", "hello, archive");
  auto made = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) +
                               " && 7z a -bd -bso0 t.7z hello.txt");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  int err = 0;
  Ref<InFileStream> in(InFileStream::open({(dir / "t.7z").string()}, err));
  ASSERT_TRUE(in) << err;
  Ref<IInArchive> arc = NewHandler("7z");
  ASSERT_TRUE(arc);
  uint64_t maxStart = 0;
  // A start limit of 0 lets the handler look for its signature at the beginning of the stream
  // only.
  ASSERT_EQ(arc->Open(in.get(), &maxStart, nullptr), S_OK);
  uint32_t items = 0;
  ASSERT_EQ(arc->GetNumberOfItems(&items), S_OK);
  EXPECT_EQ(items, 1u);
  Prop path;
  ASSERT_EQ(arc->GetProperty(0, kpidPath, &path), S_OK);
  std::string text;
  ASSERT_TRUE(path.get_str(text));
  EXPECT_EQ(text, "hello.txt");
  Prop size;
  ASSERT_EQ(arc->GetProperty(0, kpidSize, &size), S_OK);
  uint64_t n = 0;
  EXPECT_TRUE(size.get_u64(n));
  // "hello, archive" is 14 bytes.
  EXPECT_EQ(n, 14u);
  EXPECT_EQ(arc->Close(), S_OK);
}

TEST_F(RealLib, NamedPropertiesReachTheHandler) {
  Ref<IInArchive> arc = NewHandler("7z");
  ASSERT_TRUE(arc);
  PropList mt;
  prop_set_u32(mt.add(L"mt"), 2);
  EXPECT_EQ(mt.apply(arc.get()), S_OK);

  Ref<MemInStream> plain(MemInStream::make("x"));
  // A memory stream has no interface for setting properties, so a list with something in it must
  // report that.
  EXPECT_EQ(mt.apply(plain.get()), E_NOINTERFACE);
  PropList empty;
  EXPECT_EQ(empty.apply(plain.get()), S_OK) << "nothing to set asks nothing";
  // No result to check: the call with a thread count of 0 just has to return.
  set_decode_threads(arc.get(), lib().find("7z"), 0);
}

// Each side frees what the other made; ASan checks the blocks match their allocator.
TEST_F(RealLib, StringsCrossBothAllocators) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so the functions
  // looked up here belong to the very copy the binding uses. It also adds a reference, which the
  // dlclose at the end gives back.
  void* h = dlopen("/usr/lib/p7zip/7z.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto libAlloc = reinterpret_cast<SysAllocStringLenFn>(dlsym(h, "SysAllocStringLen"));
  auto libFree = reinterpret_cast<SysFreeStringFn>(dlsym(h, "SysFreeString"));
  auto libLen = reinterpret_cast<SysStringByteLenFn>(dlsym(h, "SysStringByteLen"));
  ASSERT_TRUE(libAlloc && libFree && libLen);
  EXPECT_EQ(lib().sys_free_string, libFree) << "the library's own four are bound";

  BSTR theirs = libAlloc(L"abc", 3);
  ASSERT_NE(theirs, nullptr);
  // Lengths are in bytes and wchar_t takes 4 here: three characters make 12, and the four below
  // make 16. Reading the length with the other side's function shows that both keep it in the same
  // place.
  EXPECT_EQ(my_byte_len(theirs), 12u);
  my_free(theirs);

  BSTR ours = my_alloc_len(L"abcd", 4);
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(libLen(ours), 16u);
  libFree(ours);

  // A handler name the library made, cleared through the record.
  Prop name;
  auto prop = reinterpret_cast<GetHandlerProperty2Fn>(dlsym(h, "GetHandlerProperty2"));
  // The handler is asked for by the index kept in its format record, so a wrong index would bring
  // back another format's name.
  ASSERT_EQ(prop(lib().find("7z")->index, kHandlerName, &name), S_OK);
  std::string text;
  EXPECT_TRUE(name.get_str(text));
  EXPECT_EQ(text, "7z");
  dlclose(h);
}

}  // namespace
