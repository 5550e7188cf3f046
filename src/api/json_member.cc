/*
 * Finds a JSON object's member, preferring the exact key over one differing in ASCII case; the
 * result points into the passed object.
 */
#include "api/json_member.h"

#include "util/ascii.h"

namespace api {
namespace {


}  // namespace

const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (util::EqualFoldAscii(it.key(), name)) return &it.value();
  }
  return nullptr;
}

}  // namespace api
