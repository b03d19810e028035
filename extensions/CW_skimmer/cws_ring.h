#pragma once
// Single-producer, single-consumer ring of a fixed capacity: the producer asks for space and
// commits what it wrote, the consumer asks what is available and commits what it read.
#include <atomic>
#include <cstddef>
#include <vector>

template <class T>
class SpRing {
  public:
    explicit SpRing(size_t capacity = 0) { resize(capacity); }
    // Not while either side runs.
    void resize(size_t capacity) {
        buf_.assign(capacity, T());
        mask_ = capacity > 1 && (capacity & (capacity - 1)) == 0 ? capacity - 1 : 0;
        clear();
    }
    void clear() {
        wr_.store(0, std::memory_order_relaxed);
        rd_.store(0, std::memory_order_relaxed);
    }
    size_t capacity() const { return buf_.size(); }
    size_t available() const { return wr_.load(std::memory_order_acquire) - rd_.load(std::memory_order_relaxed); }
    size_t space() const { return buf_.size() - (wr_.load(std::memory_order_relaxed) - rd_.load(std::memory_order_acquire)); }

    // Producer: slot i past the write position (i < space()), then commit n of them.
    T &write_at(size_t i) { return buf_[wrap(wr_.load(std::memory_order_relaxed) + i)]; }
    void commit_write(size_t n) { wr_.store(wr_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
    // n copies of v, all or nothing.
    bool fill(const T &v, size_t n) {
        if (space() < n) return false;
        size_t w = wrap(wr_.load(std::memory_order_relaxed));
        for (size_t i = 0; i < n; i++) {
            buf_[w] = v;
            if (++w == buf_.size()) w = 0;
        }
        commit_write(n);
        return true;
    }
    bool push(const T &v) { return fill(v, 1); }

    // Consumer: item i past the read position (i < available()), then commit n of them.
    const T &read_at(size_t i) const { return buf_[wrap(rd_.load(std::memory_order_relaxed) + i)]; }
    void commit_read(size_t n) { rd_.store(rd_.load(std::memory_order_relaxed) + n, std::memory_order_release); }
    // The readable items as at most two runs.
    size_t runs(const T *&a, size_t &na, const T *&b, size_t &nb) const {
        size_t n = available(), r = wrap(rd_.load(std::memory_order_relaxed));
        a = buf_.data() + r;
        na = n < buf_.size() - r ? n : buf_.size() - r;
        b = buf_.data();
        nb = n - na;
        return n;
    }

  private:
    // A power-of-two capacity wraps by a mask: a division on every item cost more than the item.
    size_t wrap(size_t i) const { return mask_ ? i & mask_ : buf_.empty() ? 0 : i % buf_.size(); }
    std::vector<T> buf_;
    size_t mask_ = 0;
    // Free-running counts, so a full ring is told from an empty one.
    std::atomic<size_t> wr_{0}, rd_{0};
};
