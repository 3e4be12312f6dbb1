// A small-buffer vector: the argument arrays of calls live on the stack until they outgrow
// it.
#pragma once

#include <cstddef>
#include <vector>

namespace interp {

/// A vector of trivially copyable elements that keeps its first N inline, so that typical
/// calls never allocate. The inline storage is left uninitialised until used.
template <class T, std::size_t N>
class SmallVector {
public:
    SmallVector() noexcept {}  // NOLINT: the inline storage needs no initialisation
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    SmallVector(SmallVector&&) = delete;
    SmallVector& operator=(SmallVector&&) = delete;
    ~SmallVector() = default;

    void push_back(T value) {
        if (size_ < N && heap_.empty()) {
            inline_[size_++] = value;
        } else {
            T* target = grow_to(size_ + 1);
            target[size_++] = value;
        }
    }
    [[nodiscard]] T* data() noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    [[nodiscard]] const T* data() const noexcept { return heap_.empty() ? inline_ : heap_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }

private:
    /// Moves the elements to the heap, with room for at least `size` of them.
    T* grow_to(std::size_t size) {
        if (heap_.empty()) {
            heap_.resize(2 * size);
            for (std::size_t i = 0; i < size_; ++i) heap_[i] = inline_[i];
        } else if (size > heap_.size()) {
            heap_.resize(2 * size);
        }
        return heap_.data();
    }

    T inline_[N];
    std::vector<T> heap_;
    std::size_t size_ = 0;
};

}  // namespace interp
