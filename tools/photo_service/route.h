// Which endpoint a request target names, with its identifiers decoded.
#ifndef SYNC_ENGINE_TOOLS_PHOTO_SERVICE_ROUTE_H_
#define SYNC_ENGINE_TOOLS_PHOTO_SERVICE_ROUTE_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace photoservice {

struct Route {
  // "preview.init", "preview.complete", "original.folderInit",
  // "original.init" / "original.signParts" / "original.complete" /
  // "original.abort", the same four for "playback.", "storage" (a presigned
  // URL), "control.<name>"; empty when the target names nothing.
  std::string endpoint;
  std::string album;
  std::string folder;
  std::string photo;
  std::string key;  // storage object key, or the control name
};

// Splits the raw request target (query ignored) into segments and decodes
// each one on its own, so an identifier holding "%2F" stays one identifier.
// Fails on a malformed escape.
util::Result<Route> ParseRoute(std::string_view target);

// Decodes %XX escapes; "+" stays "+".
util::Result<std::string> DecodeSegment(std::string_view segment);

}  // namespace photoservice

#endif  // SYNC_ENGINE_TOOLS_PHOTO_SERVICE_ROUTE_H_
