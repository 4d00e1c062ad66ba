#pragma once
// UTF-8 helpers: game output and files are bytes; text handed to the page is valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace mavol::utf8 {

bool valid(std::string_view s);

// valid() over a text that arrives in pieces (a file read in chunks): a sequence may be split
// between two pieces.
class StreamValidator {
 public:
  void feed(std::string_view piece);
  // True when every piece so far, taken together, is valid and nothing is left unfinished.
  bool finish() const { return ok_ && pending_.empty(); }

 private:
  bool ok_ = true;
  std::string pending_;  // the start of a sequence the previous piece cut off
};

// Each maximal invalid subsequence becomes one U+FFFD (as Go's strings.ToValidUTF8 per byte
// run is too coarse, we replace per invalid byte sequence as the Unicode recommendation says).
std::string sanitize(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t count(std::string_view s);

// The longest prefix of s that is at most maxBytes long and does not end inside a multi-byte
// sequence.
std::string_view cutBytes(std::string_view s, size_t maxBytes);

// The first maxRunes code points of s.
std::string_view cutRunes(std::string_view s, size_t maxRunes);

// Removes leading and trailing white space (ASCII white space and the Unicode space characters
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view s);

}  // namespace mavol::utf8
