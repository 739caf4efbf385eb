/*
 * Each append runs CopyCheck before it touches buf_, so a write refused because of a foreign owner
 * leaves the content as it was.
 */
#include "dedure/bytes_builder.h"

#include "rt/fault.h"
#include "rt/fmt.h"

namespace dedure {

// An owner's self-address becomes this object's address; a copy's foreign owner is carried over
// unchanged, so moving a copy does not make it writable.
BytesBuilder::BytesBuilder(BytesBuilder&& other) noexcept
    : addr_(other.addr_ == &other ? this : other.addr_), buf_(std::move(other.buf_)) {
  other.addr_ = nullptr;
  // A moved-from string has unspecified content; clearing it makes the source empty.
  other.buf_.clear();
}

BytesBuilder& BytesBuilder::operator=(BytesBuilder&& other) noexcept {
  if (this != &other) {
    addr_ = other.addr_ == &other ? this : other.addr_;
    buf_ = std::move(other.buf_);
    other.addr_ = nullptr;
    other.buf_.clear();
  }
  return *this;
}

void BytesBuilder::CopyCheck() {
  if (addr_ == nullptr) {
    addr_ = this;
  } else if (addr_ != this) {
    rt::Panic(std::string(kCopiedBuilderFault));
  }
}

void BytesBuilder::AppendfArgs(std::string_view format, const rt::Args& args) {
  CopyCheck();
  buf_ += rt::Format(format, args);
}

void BytesBuilder::AppendStr(std::string_view s) {
  CopyCheck();
  buf_.append(s);
}

void BytesBuilder::WriteByte(char c) {
  CopyCheck();
  buf_.push_back(c);
}

}  // namespace dedure
