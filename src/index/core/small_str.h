// SmallStr: immutable UTF-8 text that keeps up to 23 bytes inline.
//
// Attribute values are mostly short words (names, codes, colours), so the
// text of a string value lives inside the value itself up to 23 bytes and
// only longer texts take one heap buffer of exactly their size. The text is
// fixed at construction. Values are shared as a whole (index/core/value.h), so
// a SmallStr is never copied, only moved.
//
// Thread safety: immutable after construction; reads from any thread.
#ifndef VANTREL_INDEX_CORE_SMALL_STR_H_
#define VANTREL_INDEX_CORE_SMALL_STR_H_

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace vantrel {

class SmallStr {
 public:
  static constexpr size_t kInline = 23;

  SmallStr() { inline_[0] = '\0'; }
  explicit SmallStr(std::string_view text) : size_(text.size()) {
    char* dst = inline_;
    if (size_ > kInline) dst = heap_ = new char[size_];
    if (size_ > 0) std::memcpy(dst, text.data(), size_);
  }
  SmallStr(SmallStr&& o) noexcept : size_(o.size_) {
    std::memcpy(inline_, o.inline_, kInline);  // also carries heap_
    o.size_ = 0;
  }
  SmallStr& operator=(SmallStr&& o) noexcept {
    if (this != &o) {
      release();
      size_ = std::exchange(o.size_, 0);
      std::memcpy(inline_, o.inline_, kInline);
    }
    return *this;
  }
  SmallStr(const SmallStr&) = delete;
  SmallStr& operator=(const SmallStr&) = delete;
  ~SmallStr() { release(); }

  std::string_view view() const {
    return {size_ > kInline ? heap_ : inline_, size_};
  }
  size_t size() const { return size_; }
  bool is_inline() const { return size_ <= kInline; }

 private:
  void release() {
    if (size_ > kInline) delete[] heap_;
    size_ = 0;
  }

  size_t size_ = 0;
  union {
    char inline_[kInline];
    char* heap_;
  };
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_SMALL_STR_H_
