// The library's single allocation path.
//
// Every heap block the library takes comes through MemAlloc/MemCalloc/
// MemRealloc, so the fault seam can make any one of them fail.  Blocks are
// malloc-compatible: a C caller may free() what the library hands out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace purlex {

void* MemAlloc(std::size_t n);
void* MemCalloc(std::size_t n);  // zero-filled
void* MemRealloc(void* p, std::size_t n);
void MemFree(void* p) noexcept;

struct MemDeleter {
  void operator()(void* p) const noexcept { MemFree(p); }
};

// A block of trivially-copyable records (or bytes) owned by the library.
template <class T>
using MemPtr = std::unique_ptr<T, MemDeleter>;

// count zero-filled T's, or null when the heap refuses.
template <class T>
MemPtr<T> MemNewZeroed(std::size_t count = 1) {
  static_assert(std::is_trivially_copyable_v<std::remove_extent_t<T>>);
  using E = std::remove_extent_t<T>;
  return MemPtr<T>(static_cast<E*>(MemCalloc(sizeof(E) * count)));
}

template <class T>
struct ObjDeleter {
  void operator()(T* p) const noexcept {
    if (p) {
      p->~T();
      MemFree(p);
    }
  }
};

// An object with constructor and destructor, placed in a library block.
template <class T>
using ObjPtr = std::unique_ptr<T, ObjDeleter<T>>;

template <class T, class... Args>
ObjPtr<T> MakeObj(Args&&... args) {
  void* mem = MemCalloc(sizeof(T));
  if (!mem) return ObjPtr<T>();
  return ObjPtr<T>(::new (mem) T(std::forward<Args>(args)...));
}

// A growable array of trivially-copyable elements whose growth can fail
// (and report it) instead of throwing.
template <class T>
class MemArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  MemArray() = default;
  MemArray(const MemArray&) = delete;
  MemArray& operator=(const MemArray&) = delete;
  MemArray(MemArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  MemArray& operator=(MemArray&& o) noexcept {
    if (this != &o) {
      MemFree(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~MemArray() { MemFree(data_); }

  // Makes room for at least n elements; false (nothing changed) on failure.
  bool Reserve(std::size_t n) {
    if (n <= cap_) return true;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    void* p = MemRealloc(data_, n * sizeof(T));
    if (!p) return false;
    data_ = static_cast<T*>(p);
    cap_ = n;
    return true;
  }
  // Grows or shrinks to n elements; new ones are zero-filled.
  bool Resize(std::size_t n) {
    if (!Reserve(n)) return false;
    // One fill (a memset for bytes): a loop storing through data_ must
    // reload the members after every byte, since a byte may alias them.
    if (n > size_) std::fill(data_ + size_, data_ + n, T{});
    size_ = n;
    return true;
  }
  bool PushBack(const T& v) {
    if (size_ == cap_ && !Reserve(cap_ ? cap_ * 2 : 16)) return false;
    data_[size_++] = v;
    return true;
  }
  void Clear() { size_ = 0; }
  void Release() {
    MemFree(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace purlex
