// Member lookup for answers from the service, which are read leniently: a
// member name matches exactly or, failing that, regardless of letter case.
#ifndef SYNC_ENGINE_API_JSON_MEMBER_H_
#define SYNC_ENGINE_API_JSON_MEMBER_H_

#include <string_view>

#include <nlohmann/json.hpp>

namespace api {

// The member `name` of `object`, or nullptr when `object` is not an object or
// has no such member. An exact match wins over a case-insensitive one.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name);

}  // namespace api

#endif  // SYNC_ENGINE_API_JSON_MEMBER_H_
