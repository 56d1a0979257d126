#pragma once
// Raw views into JSON text, so that large members (a call's result, a tool's input schema)
// are handed on byte for byte without being decoded. Every function expects text that
// IsValid has accepted.
#include <optional>
#include <string_view>
#include <vector>

namespace tovrani::mcpclient::raw {

// True when text is one whole, well-formed JSON document.
bool IsValid(std::string_view text);
// True when the (valid) text is an object.
bool IsObject(std::string_view text);
bool IsArray(std::string_view text);
bool IsNull(std::string_view text);
// The raw value of the member named key in a valid object text: the last member whose key
// equals key ignoring ASCII case, as a lenient decoder assigns it. nullopt when absent.
std::optional<std::string_view> Member(std::string_view object, std::string_view key);
// The raw elements of a valid array text.
std::vector<std::string_view> Elements(std::string_view array);

}  // namespace tovrani::mcpclient::raw
