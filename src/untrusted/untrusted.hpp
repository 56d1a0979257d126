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

// Neutralises every occurrence of the tag name external_content, in any ASCII letter case: when
// a "<" or fullwidth "＜" opens it (optionally with a slash, and with any white space or
// invisible characters between: bidi marks, U+2061–2064, variation selectors, soft hyphen,
// NUL …) that bracket becomes U+3008; anywhere else the name's "_" becomes U+FF3F. No variant
// can pose as the envelope's own tag.
std::string Escape(std::string_view s);

// The envelope: preamble line, opening tag with the quoted source and escaped origin, the
// escaped and capped content (with a truncation note when cut), the closing tag.
std::string Wrap(std::string_view source, std::string_view origin, std::string_view content);

}  // namespace tovrani::untrusted
