/*
 * Holds immutable text in one heap block: a Header with an atomic reference count, followed by the
 * characters that data_ points at. Empty text allocates nothing and stays unowned. release drops
 * one reference and frees the block with the last one.
 */
#include "mirel/shared_string.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

namespace mirel {

SharedString::SharedString(std::string_view text) {
  if (text.empty()) return;
  // size_ is 32-bit, so longer text cannot be stored.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  char* block = static_cast<char*>(::operator new(sizeof(Header) + text.size()));
  new (block) Header{1};
  char* characters = block + sizeof(Header);
  std::memcpy(characters, text.data(), text.size());
  data_ = characters;
  size_ = static_cast<std::uint32_t>(text.size());
  owned_ = true;
}

void SharedString::release() noexcept {
  if (!owned_) return;
  Header* shared = header();
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    shared->~Header();
    ::operator delete(static_cast<void*>(shared));
  }
  // From here on release does nothing for this object.
  owned_ = false;
}

std::string operator+(std::string_view a, const SharedString& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b.view());
  return out;
}

std::ostream& operator<<(std::ostream& out, const SharedString& text) { return out << text.view(); }

}  // namespace mirel
