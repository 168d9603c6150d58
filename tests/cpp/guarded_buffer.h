#pragma once
// Test buffers whose last byte sits just before an inaccessible page, so that
// a kernel reading or writing one element too far faults at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

template <typename T>
class GuardedBuffer {
 public:
  // `count` elements; the end of the last one touches the guard page.
  // `misalign` bytes are taken off the end so that the start is not aligned
  // (the element count is unchanged: the guard then follows `misalign` bytes of slack).
  explicit GuardedBuffer(size_t count, size_t misalign = 0) : count_(count) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = count * sizeof(T) + misalign;
    const size_t data_pages = (bytes + page - 1) / page;
    map_len_ = (data_pages + 1) * page;
    void* m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    map_ = static_cast<uint8_t*>(m);
    if (mprotect(map_ + data_pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = reinterpret_cast<T*>(map_ + data_pages * page - bytes);
  }
  ~GuardedBuffer() { munmap(map_, map_len_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return count_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  size_t count_;
  size_t map_len_ = 0;
  uint8_t* map_ = nullptr;
  T* data_ = nullptr;
};
