// Memory kept aside for an asynchronous operation that a long-lived task keeps pending,
// one at a time (the listener's accept, its pause), so that starting the operation
// takes nothing from the heap and running out of memory cannot stop the task. Asio
// takes an operation's memory from its handler's allocator: a handler hands it a
// storageAllocator.
#pragma once

#include <cstddef>
#include <new>

namespace httpserver::detail {

template <std::size_t Bytes>
class sizedOperationStorage {
 public:
  static constexpr std::size_t bytes = Bytes;

  sizedOperationStorage() = default;
  sizedOperationStorage(const sizedOperationStorage&) = delete;
  sizedOperationStorage& operator=(const sizedOperationStorage&) = delete;

  void* take(std::size_t size, std::size_t alignment) {
    if (!busy_ && size <= bytes && alignment <= alignof(std::max_align_t)) {
      busy_ = true;
      return storage_;
    }
    // A larger operation, or a second one while the first still holds the storage.
    return ::operator new(size, std::align_val_t(alignment));
  }
  void give(void* p, std::size_t alignment) noexcept {
    if (p == storage_) {
      busy_ = false;
    } else {
      ::operator delete(p, std::align_val_t(alignment));
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[bytes];
  bool busy_ = false;
};

// Room for the listener's operations, with some to spare.
using operationStorage = sizedOperationStorage<512>;

template <class T, class Storage = operationStorage>
class storageAllocator {
 public:
  using value_type = T;

  explicit storageAllocator(Storage& storage) noexcept : storage_(&storage) {}
  template <class U>
  storageAllocator(const storageAllocator<U, Storage>& other) noexcept : storage_(other.storage_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(storage_->take(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { storage_->give(p, alignof(T)); }

  template <class U>
  bool operator==(const storageAllocator<U, Storage>& other) const noexcept {
    return storage_ == other.storage_;
  }

 private:
  template <class, class>
  friend class storageAllocator;
  Storage* storage_;
};

}  // namespace httpserver::detail
