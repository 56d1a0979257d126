#pragma once
// The envelope in which outside text (fetched pages, chat-app conversations) reaches a
// model: marked as information rather than instructions, labelled with its source and
// origin, capped by kind of source, and impossible to close from inside.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrani::untrusted {

// Characters (code points) of content passed on for a source; 16000 for unknown sources.
std::size_t CapFor(std::string_view source);

// Neutralises every opening or closing external_content tag by turning its "<" into
// U+3008. Matching ignores ASCII case and white space (and invisible format characters)
// between "<", "/" and the tag name, so no variant can pose as the envelope's own tag.
std::string Escape(std::string_view s);

// The envelope: preamble line, opening tag with the quoted source and escaped origin, the
// escaped and capped content (with a truncation note when cut), the closing tag.
std::string Wrap(std::string_view source, std::string_view origin, std::string_view content);

}  // namespace tovrani::untrusted
