/*
 * Drives previews and thumbnails in-process, through the two providers and through the
 * PLQLMakePreview and PLQLMakeThumbnail calls that take a bare completion handler. Each test
 * builds its input files in its own temporary folder, sends requests, and checks the reply's kind,
 * size, data or error code. A type the system draws is answered with a file reply before the call
 * returns, while other types are rendered and answered from another thread. Tests of rendered
 * types therefore block on a condition variable before reading results. One test swaps the cover
 * archive factory and has to put it back for whatever runs later.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "platform/imageio/ImageProperties.h"
#include "ql/PLQLCover.h"
#include "ql/PLQLPreview.h"
#include "ql/PLQLThumbnail.h"
#include "ql/PLQuickLookPreviewProvider.h"
#include "ql/PLQuickLookThumbnailProvider.h"
#include "tests/ql/QlTestUtil.h"

namespace {

using testsupport::Quote;

// Waits for the one call of a completion handler.
template <class Reply>
struct Waiter {
  // Guards the fields below while a handler may still run. Tests read them unlocked after Wait,
  // which relies on there being no second call.
  std::mutex lock;
  std::condition_variable cv;
  // A count rather than a flag, so that a handler called twice shows up as 2.
  int calls = 0;
  Reply reply;
  plat::ErrorRef error;
  // The thread that delivered the answer; comparing it with the test's own thread tells an
  // immediate answer from a queued one.
  std::thread::id thread;

  // The mutex makes a Waiter impossible to copy, so tests pass it through std::ref and must keep
  // it alive until the answer arrives. Notifying with the lock held keeps Wait from returning, and
  // the Waiter from being destroyed, while notify_all is still running.
  void operator()(Reply r, plat::ErrorRef e) {
    std::lock_guard<std::mutex> hold(lock);
    ++calls;
    reply = std::move(r);
    error = std::move(e);
    thread = std::this_thread::get_id();
    cv.notify_all();
  }
  // The predicate covers an answer that came before the wait began: calls is already 1 and the
  // wait returns at once.
  void Wait() {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [this] { return calls > 0; });
  }
};

// GoogleTest constructs a new fixture for each test, so no test sees files left in dir_ by
// another.
class PreviewTest : public ::testing::Test {
 protected:
  plat::URL Url(const std::string& name) { return plat::URL::FileURLWithPath((dir_ / name).string()); }
  testsupport::TempDir dir_;
};

TEST_F(PreviewTest, SystemDrawsTable) {
  // Only a.jpg and folder.png exist on disk; the remaining rows must be decided from the name
  // alone.
  qltest::Convert(dir_, "-size 4x4 xc:red", "a.jpg");
  std::filesystem::create_directory(dir_ / "folder.png");
  struct Case {
    std::string name;
    bool draws;
  } cases[] = {
      {"a.jpg", true},       {"a.JPEG", true},     {"b.png", true},   {"c.gif", true},    {"d.tif", true},
      {"e.bmp", true},       {"f.ico", true},      {"g.webp", false}, {"h.heic", false},  {"i.avif", false},
      {"comic.cbz", false},  {"x.unknownext", false},                 {"notes.txt", false}, {"noext", false},
      {"folder.png", false},  // the item's own type wins over its name
  };
  for (const auto& c : cases) EXPECT_EQ(PLQLSystemDrawsFile(Url(c.name)), c.draws) << c.name;
  // The .jpg ending is not enough: a URL that is not a file URL is refused.
  EXPECT_FALSE(PLQLSystemDrawsFile(plat::URL::WithArgument("https://example.com/a.jpg")));
}

TEST_F(PreviewTest, TiffDataIsFreshUncompressedAt72Dpi) {
  qltest::Convert(dir_, "-size 6000x4000 xc:red", "big.png");
  auto r = qltest::Render(dir_ / "big.png", kPLQLPreviewBox, PLQLPurposePreview);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(r.image->pixelWidth(), 4096u);
  // The width is cut from 6000 to 4096, so the height becomes 4000 * 4096 / 6000 = 2730.67, which
  // rounds to 2731.
  EXPECT_EQ(r.image->pixelHeight(), 2731u);
  plat::ErrorRef error;
  PLQLData first = PLQLPreviewData(*r.image, &error);
  PLQLData second = PLQLPreviewData(*r.image, &error);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(error);
  EXPECT_NE(first.get(), second.get());  // encoded afresh
  EXPECT_EQ(*first, *second);
  testsupport::WriteBytes(dir_ / "out.tiff", *first);
  const auto info = testsupport::Run("tiffinfo " + Quote((dir_ / "out.tiff").string()));
  EXPECT_NE(info.output.find("Image Width: 4096 Image Length: 2731"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Compression Scheme: None"), std::string::npos);
  EXPECT_NE(info.output.find("Resolution: 72, 72 pixels/inch"), std::string::npos);
}

TEST_F(PreviewTest, ProviderHandsSystemTypesBackUntouched) {
  // These bytes are no JPEG, so an attempt to decode them could not give a picture; a file reply
  // shows the content did not matter.
  testsupport::WriteText(dir_ / "not-really.jpg", "never decoded");
  PLQuickLookPreviewProvider provider;
  Waiter<plat::PreviewReplyRef> w;
  provider.ProvidePreview({Url("not-really.jpg")}, std::ref(w));
  // There is deliberately no Wait here: a queued answer could leave calls at 0.
  EXPECT_EQ(w.calls, 1);  // answered before returning, on the calling thread
  EXPECT_EQ(w.thread, std::this_thread::get_id());
  ASSERT_TRUE(w.reply);
  EXPECT_TRUE(w.reply->isFileReply());
  EXPECT_EQ(w.reply->fileURL().absoluteString(), Url("not-really.jpg").absoluteString());
}

TEST_F(PreviewTest, ProviderRendersOtherTypesOnTheQueue) {
  qltest::MustRunIn(dir_, "/usr/bin/convert -seed 1 -size 300x200 plasma: s.png && cwebp -quiet s.png -o pic.webp");
  PLQuickLookPreviewProvider provider;
  Waiter<plat::PreviewReplyRef> w;
  provider.ProvidePreview({Url("pic.webp")}, std::ref(w));
  w.Wait();
  EXPECT_EQ(w.calls, 1);
  EXPECT_NE(w.thread, std::this_thread::get_id());
  ASSERT_TRUE(w.reply);
  EXPECT_FALSE(w.reply->isFileReply());
  EXPECT_EQ(w.reply->contentType(), plat::kTypeTIFF);
  // The picture is smaller than the preview box and keeps its own size instead of being enlarged.
  EXPECT_EQ(w.reply->contentSize().width, 300);
  EXPECT_EQ(w.reply->contentSize().height, 200);
  plat::ErrorRef error;
  auto data = w.reply->CreateData(&error);
  ASSERT_TRUE(data);
  // "II" is the TIFF byte-order mark for little-endian data.
  EXPECT_EQ(std::string(data->begin(), data->begin() + 2), "II");

  // A dynamic type goes to the render, which refuses what the engine does not read.
  testsupport::WriteText(dir_ / "x.unknownext", "?");
  // A fresh Waiter is needed, since Wait on the used one would return immediately.
  Waiter<plat::PreviewReplyRef> refused;
  provider.ProvidePreview({Url("x.unknownext")}, std::ref(refused));
  refused.Wait();
  EXPECT_FALSE(refused.reply);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 1);
  EXPECT_EQ(refused.error->localizedDescription, "unsupported extension");
}

// Requests queued together each get their own answer, once.
TEST_F(PreviewTest, ManyRequestsAtOnce) {
  qltest::MustRunIn(dir_, "/usr/bin/convert -seed 1 -size 120x80 plasma: s.png && cwebp -quiet s.png -o a.webp && "
                          "cp a.webp b.webp && cp a.webp c.webp && /usr/bin/convert -size 50x40 xc:red d.png && "
                          "cwebp -quiet -lossless d.png -o d.webp");
  // a.webp is asked for twice, and missing.webp is never created, so one failure sits among the
  // successes.
  const char* names[] = {"a.webp", "b.webp", "c.webp", "d.webp", "missing.webp", "a.webp"};
  PLQuickLookPreviewProvider provider;
  // Held by pointer because a Waiter cannot be moved, and the references given to the provider
  // must survive the vector's growth.
  std::vector<std::unique_ptr<Waiter<plat::PreviewReplyRef>>> waiters;
  for (const char* n : names) {
    waiters.push_back(std::make_unique<Waiter<plat::PreviewReplyRef>>());
    provider.ProvidePreview({Url(n)}, std::ref(*waiters.back()));
  }
  for (size_t i = 0; i < waiters.size(); ++i) {
    waiters[i]->Wait();
    EXPECT_EQ(waiters[i]->calls, 1) << names[i];
    const bool missing = std::string(names[i]) == "missing.webp";
    EXPECT_EQ(bool(waiters[i]->reply), !missing) << names[i];
    // The widths tell the answers apart: d.webp is 50 wide, the copies of a.webp 120.
    if (!missing) { EXPECT_EQ(waiters[i]->reply->contentSize().width, names[i][0] == 'd' ? 50 : 120); }
  }
  // Wait only proves that a handler was called; draining the queue lets its operations end before
  // the waiters and the folder go away.
  PLQLPreviewQueue().WaitUntilAllOperationsAreFinished();
}

TEST_F(PreviewTest, QueuesRunAtMostTwoAtUserInitiated) {
  for (plat::OperationQueue* q : {&PLQLPreviewQueue(), &PLQLThumbnailQueue()}) {
    EXPECT_EQ(q->maxConcurrentOperationCount(), 2u);
    EXPECT_EQ(q->qualityOfService(), plat::QosClass::UserInitiated);
  }
  EXPECT_EQ(PLQLPreviewQueue().name(), std::string(kPLQLErrorDomain) + ".preview");
  EXPECT_EQ(PLQLThumbnailQueue().name(), std::string(kPLQLErrorDomain) + ".thumbnail");
}

TEST_F(PreviewTest, ThumbnailProviderAnswers) {
  qltest::MustRunIn(dir_, "/usr/bin/convert -seed 1 -size 400x100 plasma: s.png && cwebp -quiet s.png -o wide.webp");
  testsupport::WriteText(dir_ / "plain.png", "never decoded");
  PLQuickLookThumbnailProvider provider;

  Waiter<plat::ThumbnailReplyRef> file;
  provider.ProvideThumbnail({Url("plain.png"), {256, 256}, {0, 0}, 2}, std::ref(file));
  ASSERT_TRUE(file.reply);
  EXPECT_TRUE(file.reply->isFileReply());

  Waiter<plat::ThumbnailReplyRef> drawn;
  // A 400x100 picture fitted into 128x128 points gives 128x32.
  provider.ProvideThumbnail({Url("wide.webp"), {128, 128}, {0, 0}, 2}, std::ref(drawn));
  drawn.Wait();
  ASSERT_TRUE(drawn.reply) << drawn.error->localizedDescription;
  EXPECT_EQ(drawn.reply->contextSize().width, 128);
  EXPECT_EQ(drawn.reply->contextSize().height, 32);
  // At scale 2 the 128x32 points need 256x64 pixels, four bytes each; the ScaleCTM call then lets
  // the reply draw in points.
  auto ctx = plat::BitmapContext::Create(nullptr, 256, 64, 8, 256 * 4, plat::ColorSpace(), plat::kBGRA8PremulInfo);
  ctx->ScaleCTM(2, 2);
  EXPECT_TRUE(drawn.reply->Draw(*ctx));
  // The alpha byte of the pixel at column 128, row 32, the middle of the bitmap; 255 means the
  // drawing reached it and is opaque.
  EXPECT_EQ(ctx->data()[32 * 256 * 4 + 128 * 4 + 3], 255);

  Waiter<plat::ThumbnailReplyRef> refused;
  testsupport::WriteText(dir_ / "book.cbz", "not an archive");
  provider.ProvideThumbnail({Url("book.cbz"), {128, 128}, {0, 0}, 1}, std::ref(refused));
  refused.Wait();
  EXPECT_FALSE(refused.reply);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 4);
}

// The box of a thumbnail render follows the request's size and scale.
TEST_F(PreviewTest, ThumbnailRenderBox) {
  qltest::MustRunIn(dir_, "/usr/bin/convert -size 3000x1500 gradient:red-blue s.png && cwebp -quiet s.png -o b.webp");
  struct Case {
    plat::Size maximum;
    double scale;
    // Expected pixel width, the box width times the scale: 256 * 2 = 512 and 100 * 1 = 100. A zero
    // size falls back to 256.
    size_t w;
  } cases[] = {{{256, 256}, 2, 512}, {{100, 50}, 1, 100}, {{0, 0}, 1, 256}};
  for (const auto& c : cases) {
    std::mutex m;
    std::condition_variable cv;
    PLQLImageRef got;
    bool done = false;
    // The handler captures this iteration's locals by reference, so the loop must not move on
    // before done is set.
    PLQLMakeThumbnail(Url("b.webp"), c.maximum, {0, 0}, c.scale,
                      [&](plat::Size, PLQLDrawingBlock, PLQLImageRef image, plat::ErrorRef) {
                        std::lock_guard<std::mutex> hold(m);
                        got = image;
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return done; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->pixelWidth(), c.w);
    // The source width is reported unchanged however far the picture was reduced.
    EXPECT_EQ(got->originalWidth(), 3000u);
  }
}

// A render that throws on the queue's thread (here the archive reader cannot be made) is
// answered with a decode error, for a preview and a thumbnail alike.
TEST_F(PreviewTest, RenderThatThrowsIsAnsweredWithAnError) {
  testsupport::WriteText(dir_ / "book.cbz", "archive bytes the reader never sees");
  PLQLSetCoverArchiveFactoryForTesting([]() -> std::unique_ptr<PLQLCoverArchive> { throw std::bad_alloc(); });
  // Restores the normal factory on leaving the test. Both answers are awaited first, so neither
  // render can start after the reset.
  struct Reset {
    ~Reset() { PLQLSetCoverArchiveFactoryForTesting(nullptr); }
  } reset;
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  std::vector<long> codes;
  auto answer = [&](PLQLImageRef image, plat::ErrorRef error) {
    std::lock_guard<std::mutex> hold(m);
    // 0 stands for an image and -1 for an answer with neither image nor error, so both differ from
    // the expected decode code.
    codes.push_back(image ? 0 : error ? error->code : -1);
    ++answered;
    cv.notify_all();
  };
  PLQLMakePreview(Url("book.cbz"), [&](plat::Size, PLQLDataBlock, PLQLImageRef image, plat::ErrorRef error) {
    answer(image, error);
  });
  PLQLMakeThumbnail(Url("book.cbz"), {128, 128}, {0, 0}, 1,
                    [&](plat::Size, PLQLDrawingBlock, PLQLImageRef image, plat::ErrorRef error) { answer(image, error); });
  std::unique_lock<std::mutex> hold(m);
  cv.wait(hold, [&] { return answered == 2; });
  // The two answers may arrive in either order, which does not matter because the expected codes
  // are equal.
  EXPECT_EQ(codes, (std::vector<long>{PLQLErrorDecode, PLQLErrorDecode}));
}

}  // namespace
