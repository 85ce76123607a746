/*
 * Runs one request through a provider and turns its reply into a single output file and an exit
 * status. NSExtensionMain instantiates the principal class named in the shared bundle and hands it
 * to the preview or the thumbnail path by its dynamic type. Either path checks its arguments,
 * sends the request with a handler that fills a Completion on its own stack, and blocks there
 * until the handler has run. A file reply is decoded and encoded afresh, while other replies are
 * asked for their bytes or drawing only after that wait.
 */
#include "platform/quicklook/ExtensionMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fs/ReplaceFile.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"
#include "platform/quicklook/QuickLook.h"

namespace plat {
namespace {

// Built on first use, so a static initialiser in another file can already set it. Access takes no
// lock.
ExtensionBundle& Bundle() {
  static ExtensionBundle bundle;
  return bundle;
}

// Waits for a completion handler that must be called exactly once; later calls are ignored.
template <class Reply>
class Completion {
 public:
  // The reply and error are stored before done_ is set, all under the lock, so a woken waiter sees
  // both. Notifying while still holding the lock keeps the waiter from leaving Wait and destroying
  // this object during notify_all.
  void Complete(Reply reply, ErrorRef error) {
    std::lock_guard<std::mutex> hold(lock_);
    if (done_) return;
    reply_ = std::move(reply);
    error_ = std::move(error);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate covers a handler that ran before the wait began, whose notification nobody
    // heard, as well as spurious wakeups.
    cv_.wait(hold, [this] { return done_; });
  }
  // Read without the lock, so call this and error() only after Wait has returned; from then on
  // neither value changes.
  Reply reply() const { return reply_; }
  ErrorRef error() const { return error_; }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  Reply reply_;
  ErrorRef error_;
};

// The error must not be null. An exit status keeps only its low eight bits, so a code of 256 would
// look like success: codes 1 to 255 pass through, and others, 0 and negative ones included, become
// 1.
int Fail(const ErrorRef& e) {
  std::fprintf(stderr, "%s error %ld: %s\n", e->domain.c_str(), e->code, e->localizedDescription.c_str());
  return e->code >= 1 && e->code <= 255 ? int(e->code) : 1;
}

int Usage(const char* program, bool thumbnail) {
  if (thumbnail)
    std::fprintf(stderr, "usage: %s [-s SIZE] [--min SIZE] [--scale S] INPUT OUTPUT.png\n", program);
  else
    std::fprintf(stderr, "usage: %s INPUT OUTPUT.tiff\n", program);
  return quicklook::kExitUsage;
}

// The bytes in out count only when this returns true; an encoder that reports success but leaves
// no bytes is treated as a failure.
bool Encode(const ImageRef& image, const char* type, std::vector<uint8_t>& out) {
  auto dest = ImageDestination::CreateWithData(&out, type, 1);
  return dest && dest->AddImage(image) && dest->Finalize() && !out.empty();
}

int WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
  // No flush: the output is a preview or thumbnail its caller can make again, and flushing
  // it cost more than the whole decode of a small picture.
  if (WriteFileReplacing(path, bytes, false)) return 0;
  std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  return quicklook::kExitCannotWrite;
}

// The file drawn the way the system shows it: upright, within the box.
ImageRef DrawFileUpright(const URL& url, unsigned box) {
  // Null stands for every failure here, from a URL without a local path to a source without
  // images; WriteImage turns it into an error.
  auto path = url.fileSystemRepresentation();
  if (!path) return nullptr;
  auto source = ImageSource::CreateWithPath(*path);
  if (!source || source->Count() == 0) return nullptr;
  ThumbnailOptions options;
  options.createFromImageAlways = true;
  options.createWithTransform = true;
  options.maxPixelSize = box;
  return source->CreateThumbnailAtIndex(source->PrimaryImageIndex(), options);
}

// Accepts a null image so that callers can pass a drawing result straight in. Encoding finishes in
// memory first, so a failure leaves the output path untouched.
int WriteImage(const ImageRef& image, const char* type, const std::string& output) {
  std::vector<uint8_t> bytes;
  if (!image || !Encode(image, type, bytes))
    return Fail(MakeError(Bundle().identifier, 7, "the system could not draw the file"));
  return WriteOutput(output, bytes);
}

int RunPreview(PreviewProvider& provider, const char* program, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0].empty() || args[1].empty()) return Usage(program, false);
  FilePreviewRequest request{URL::WithArgument(args[0])};
  Completion<PreviewReplyRef> done;
  // The handler refers to a local of this frame, which stays valid because Wait holds the frame
  // until the first completion.
  provider.ProvidePreview(request, [&done](PreviewReplyRef r, ErrorRef e) { done.Complete(std::move(r), std::move(e)); });
  done.Wait();
  // A reply wins over an error delivered with it. When both are null the host supplies its own
  // error, since Fail needs one.
  if (!done.reply()) return Fail(done.error() ? done.error() : MakeError(Bundle().identifier, 7, "no reply"));
  PreviewReplyRef reply = done.reply();
  if (reply->isFileReply()) return WriteImage(DrawFileUpright(reply->fileURL(), quicklook::kSystemPreviewBox), kTypeTIFF, args[1]);
  ErrorRef error;
  auto data = reply->CreateData(&error);
  // The block may fail without setting an error, and empty data counts as failure too. Otherwise
  // the bytes are written exactly as the provider made them.
  if (!data || data->empty()) return Fail(error ? error : MakeError(Bundle().identifier, 8, "no data"));
  return WriteOutput(args[1], *data);
}

// Leaves out alone on failure, so the caller's default survives. The whole text must be a number:
// "12px" stops at 'p' and is refused, as are "0", "-3" and "nan".
bool ParsePositive(const std::string& text, double max, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error such as "1e999" but never clears it, so a stale value would
  // reject good input.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0 || v > max) return false;
  out = v;
  return true;
}

// Options and paths may come in any order, and a repeated option keeps its last value. A minimum
// of 0 is reached only by omitting --min, because explicit values must be positive.
int RunThumbnail(ThumbnailProvider& provider, const char* program, const std::vector<std::string>& args) {
  double size = 256, minSize = 0, scale = 1;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takesValue = a == "-s" || a == "--min" || a == "--scale";
    if (takesValue) {
      if (i + 1 >= args.size()) return Usage(program, true);
      // Takes the next argument whatever it looks like, so "-s -5" fails as a bad number and not
      // as an unknown option.
      const std::string& v = args[++i];
      const bool ok = a == "-s" ? ParsePositive(v, 16384, size)
                      : a == "--min" ? ParsePositive(v, 16384, minSize)
                                     : ParsePositive(v, 16, scale);
      if (!ok) return Usage(program, true);
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(program, true);
    } else {
      // A lone "-" also lands here, as an ordinary file name.
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || positional[0].empty() || positional[1].empty()) return Usage(program, true);
  const std::string& output = positional[1];
  FileThumbnailRequest request{URL::WithArgument(positional[0]), {size, size}, {minSize, minSize}, scale};
  Completion<ThumbnailReplyRef> done;
  provider.ProvideThumbnail(request,
                            [&done](ThumbnailReplyRef r, ErrorRef e) { done.Complete(std::move(r), std::move(e)); });
  done.Wait();
  if (!done.reply()) return Fail(done.error() ? done.error() : MakeError(Bundle().identifier, 7, "no reply"));
  ThumbnailReplyRef reply = done.reply();
  // The box is in pixels and rounds up: size 100.5 at scale 1 gives 101, and a product of 0.2
  // still gives 1.
  if (reply->isFileReply())
    return WriteImage(DrawFileUpright(reply->fileURL(), unsigned(std::ceil(size * scale))), kTypePNG, output);

  const Size cs = reply->contextSize();
  const double pw = std::round(cs.width * scale), ph = std::round(cs.height * scale);
  // Written as a negated condition so that NaN, which fails every comparison, is refused before
  // the casts to size_t. A 100 by 75 point context at scale 2 becomes 200 by 150 pixels with 800
  // bytes a row; 65536 by 8192 is exactly at the area limit.
  if (!(pw >= 1 && ph >= 1 && pw <= 65536 && ph <= 65536 && pw * ph <= double(1u << 29)))
    return Fail(MakeError(Bundle().identifier, 7, "context size out of range"));
  auto context = BitmapContext::Create(nullptr, size_t(pw), size_t(ph), 8, size_t(pw) * 4,
                                       ColorSpace(ColorSpaceName::kSRGB), kBGRA8PremulInfo);
  if (!context) return Fail(MakeError(Bundle().identifier, 7, "no drawing context"));
  // Lets the block draw in points. Without it, a drawing made for 100 by 75 points would cover
  // only a quarter of a 200 by 150 bitmap.
  context->ScaleCTM(scale, scale);
  if (!reply->Draw(*context)) return Fail(MakeError(Bundle().identifier, 7, "the drawing block drew nothing"));
  std::vector<uint8_t> bytes;
  if (!Encode(context->CreateImage(), kTypePNG, bytes))
    return Fail(MakeError(Bundle().identifier, 7, "PNG encoding failed"));
  return WriteOutput(output, bytes);
}

}  // namespace

// Call it before NSExtensionMain, which reads the bundle for the class name and for the domain of
// its own errors.
void SetMainBundle(const ExtensionBundle& bundle) { Bundle() = bundle; }

int NSExtensionMain(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "extension";
  std::unique_ptr<ExtensionPrincipal> principal = InstantiatePrincipalClass(Bundle().principalClass);
  if (!principal) {
    std::fprintf(stderr, "%s: no principal class \"%s\"\n", program, Bundle().principalClass.c_str());
    return 70;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The preview cast is tried first, so a principal that is both kinds runs as a preview. The
  // principal outlives the run, including any block of the reply that is called after completion.
  if (auto* p = dynamic_cast<PreviewProvider*>(principal.get())) return RunPreview(*p, program, args);
  if (auto* t = dynamic_cast<ThumbnailProvider*>(principal.get())) return RunThumbnail(*t, program, args);
  std::fprintf(stderr, "%s: principal class \"%s\" provides nothing\n", program, Bundle().principalClass.c_str());
  return 70;
}

}  // namespace plat
