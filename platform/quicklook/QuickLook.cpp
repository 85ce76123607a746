/*
 * Builds the replies a provider hands back and keeps the table from class names to factories. A
 * reply holds either a file URL or a block, and the block is only stored until CreateData or Draw
 * runs it. Registration fills the table, usually during static initialisation, and the host later
 * looks up one name.
 */
#include "platform/quicklook/QuickLook.h"

#include <map>
#include <mutex>

namespace plat {
namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, PrincipalFactory> classes;
};

// Created on first use and never deleted, so neither the order of static initialisers nor static
// destruction can leave a caller with a dead registry.
Registry& Classes() {
  static Registry* const shared = new Registry();  // used by static registrations
  return *shared;
}

}  // namespace

ErrorRef MakeError(const std::string& domain, long code, const std::string& description) {
  auto e = std::make_shared<Error>();
  e->domain = domain;
  e->code = code;
  e->localizedDescription = description;
  return e;
}

PreviewReplyRef PreviewReply::WithFileURL(const URL& url) {
  auto r = std::make_shared<PreviewReply>();
  r->isFile_ = true;
  r->url_ = url;
  return r;
}

PreviewReplyRef PreviewReply::WithData(const std::string& contentType, Size contentSize, DataCreationBlock block) {
  auto r = std::make_shared<PreviewReply>();
  r->contentType_ = contentType;
  r->contentSize_ = contentSize;
  r->block_ = std::move(block);
  return r;
}

// Without a block, as in a file reply, this returns null and leaves the error untouched.
std::shared_ptr<const std::vector<uint8_t>> PreviewReply::CreateData(ErrorRef* error) {
  if (!block_) return nullptr;
  return block_(*this, error);
}

ThumbnailReplyRef ThumbnailReply::WithImageFileURL(const URL& url) {
  auto r = std::make_shared<ThumbnailReply>();
  r->isFile_ = true;
  r->url_ = url;
  return r;
}

ThumbnailReplyRef ThumbnailReply::WithContextSize(Size contextSize, DrawingBlock block) {
  auto r = std::make_shared<ThumbnailReply>();
  r->contextSize_ = contextSize;
  r->block_ = std::move(block);
  return r;
}

bool RegisterPrincipalClass(const char* name, PrincipalFactory factory) {
  Registry& r = Classes();
  std::lock_guard<std::mutex> hold(r.lock);
  // A duplicate name keeps the first factory and returns false.
  return r.classes.emplace(name, factory).second;
}

std::unique_ptr<ExtensionPrincipal> InstantiatePrincipalClass(const std::string& name) {
  PrincipalFactory factory = nullptr;
  {
    Registry& r = Classes();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.classes.find(name);
    if (it != r.classes.end()) factory = it->second;
  }
  // Called after the lock is released, so a constructor may use the registry without deadlocking.
  return factory ? factory() : nullptr;
}

}  // namespace plat
