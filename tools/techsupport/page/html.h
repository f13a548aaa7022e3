// Text from elsewhere (what a module sent, a manifest received from
// another machine) made safe to place in a page: as element text or a
// double-quoted attribute value, and as a link that can only name a file
// below the page's own directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ts::svc {

// Appends text as element text or as the value of a double-quoted
// attribute: "&", "<", ">", '"' and "'" become character references, so
// that no text can open or close an element, an attribute or a comment;
// C0 controls and DEL become the visible text \xNN.
void append_html(std::string &out, std::string_view text);
std::string html(std::string_view text);

// A relative URL for a path below the bundle: each byte but letters,
// digits, "-._~" and the "/" between parts is percent-encoded, so that no
// part of it reads as a scheme, a host, a query or a fragment. nullopt for
// a path that does not plainly stay below the bundle: empty, absolute, with
// an empty, "." or ".." part or a control character; or holding U+FFFD,
// which the manifest writes for bytes it could not carry, so that the path
// no longer names the file.
std::optional<std::string> relative_link(std::string_view path);

// Whether a browser opens the file at path as plain text: it goes by the
// name's suffix (and sniffs the content where the suffix says nothing), so
// only ".txt" and ".log" qualify. Whatever else a module brought (HTML, SVG,
// a file with no suffix that may sniff as HTML) could run script in the
// page's directory, and gets no link.
bool opens_as_text(std::string_view path);

}  // namespace ts::svc
