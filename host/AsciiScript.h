#pragma once

#include <string>
#include <string_view>

namespace quillmoor::editor {

// The web view's helper process counts a command's length in characters and
// sends that many bytes, so a script with multi-byte UTF-8 text arrives cut
// short and is dropped. Every character above 0x7F inside the script's string
// literal is written as a \uXXXX escape (a surrogate pair above U+FFFF), which
// the page reads back as the same text; a byte that is not valid UTF-8 becomes
// U+FFFD. ASCII passes unchanged.
std::string EscapeNonAsciiForScript(std::string_view script);

}  // namespace quillmoor::editor
