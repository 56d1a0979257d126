#pragma once
// Content types: the one table from file-name extensions to types, and content sniffing by
// the WHATWG MIME Sniffing standard.
#include <string>
#include <string_view>

namespace tovrani::net {

// The Content-Type for a file name's extension (the text after its last "."), matched without
// regard to case; "" when the table has none.
std::string TypeByExtension(std::string_view name);

// The Content-Type that the leading bytes (at most 512 are looked at) show, by the rules the
// WHATWG MIME Sniffing standard gives for a resource of unknown type with scripting types
// allowed; "application/octet-stream" when nothing matches and the bytes look binary.
std::string DetectContentType(std::string_view data);

}  // namespace tovrani::net
