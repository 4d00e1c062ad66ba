/*
 * Turns a byte stream that arrives in pieces of any size into lines: feed gathers bytes in buf_
 * until a line feed. An over-long line is handed on cut, and dropping_ then carries over between
 * calls until its line feed comes.
 */
#include "steamcmd/lines.hpp"

#include "common/utf8.hpp"

namespace mavol::steamcmd {

void LineSplitter::emit() {
  size_t end = buf_.size();
  while (end > 0 && buf_[end - 1] == '\r') --end;
  buf_.resize(end);
  if (!utf8::trim(buf_).empty() && out_) out_(buf_);
  buf_.clear();
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    std::string_view piece = bytes.substr(0, lf);
    if (!dropping_) {
      // buf_ holds at most kMaxLine bytes here, so the subtraction can't wrap.
      size_t room = kMaxLine - buf_.size();
      if (piece.size() > room) {
        // A few bytes past the limit show whether the cut would split a character.
        buf_.append(piece.substr(0, room + 3));
        buf_.resize(utf8::cutBytes(buf_, kMaxLine).size());
        emit();
        dropping_ = true;
      } else {
        buf_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return;
    // The cut line was already emitted, so this line feed just ends the dropping.
    if (dropping_) dropping_ = false;
    else emit();
    bytes.remove_prefix(lf + 1);
  }
}

void LineSplitter::finish() {
  if (!dropping_ && !buf_.empty()) emit();
  buf_.clear();
  dropping_ = false;
}

}  // namespace mavol::steamcmd
