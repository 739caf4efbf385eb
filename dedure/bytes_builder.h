// BytesBuilder: a growable byte buffer for building texts, with a formatted
// append.
//
// A builder records its own address at its first write. A copy made after
// that still names the original as owner, so any write through the copy
// raises the fault "utils: illegal use of non-zero BytesBuilder copied by
// value"; a builder that was never written may be copied freely. Moving a
// builder hands its content and ownership to the target and leaves the
// source empty.
//
//   dedure::BytesBuilder b;
//   b.Appendf("[%s] %d", name, n);  b.WriteByte('\n');  std::string s = b.String();
//
// Thread safety: a builder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "rt/any.h"

namespace dedure {

// Fault text of a write through a copied builder.
inline constexpr std::string_view kCopiedBuilderFault =
    "utils: illegal use of non-zero BytesBuilder copied by value";

class BytesBuilder {
 public:
  BytesBuilder() = default;
  // Copies keep the owner of the source, so writes through them fault.
  BytesBuilder(const BytesBuilder&) = default;
  BytesBuilder& operator=(const BytesBuilder&) = default;
  BytesBuilder(BytesBuilder&& other) noexcept;
  BytesBuilder& operator=(BytesBuilder&& other) noexcept;
  ~BytesBuilder() = default;

  // Appends the arguments formatted by the printf-style format (rt::Format).
  template <class... T>
  void Appendf(std::string_view format, T&&... args) {
    AppendfArgs(format, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  void AppendfArgs(std::string_view format, const rt::Args& args);

  // Append a text.
  void AppendStr(std::string_view s);
  void WriteString(std::string_view s) { AppendStr(s); }
  void WriteByte(char c);

  size_t Len() const { return buf_.size(); }
  // The content so far.
  const std::string& Bytes() const { return buf_; }
  std::string String() const { return buf_; }

 private:
  // Sets the owner at the first write; faults when this is not the owner.
  void CopyCheck();

  const BytesBuilder* addr_ = nullptr;  // the owner, set by the first write
  std::string buf_;
};

}  // namespace dedure
