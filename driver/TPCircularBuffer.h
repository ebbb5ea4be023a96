// TPCircularBuffer: a ring whose memory is mapped twice back to back, so a run of up to `length`
// bytes starting anywhere in the first half is one plain copy, never split at the wrap. The
// loopback driver uses only the mirrored memory; head, tail and fill count serve other producers.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

struct TPCircularBuffer {
  void* buffer;
  uint32_t length;
  uint32_t tail;
  uint32_t head;
  std::atomic<int32_t> fillCount;
  bool atomic;
};

extern "C" {

// Maps `length` bytes (rounded up to whole pages) twice in a row. `structSize` is the caller's
// sizeof(TPCircularBuffer), which must match this build's. Use TPCircularBufferInit.
bool _TPCircularBufferInit(TPCircularBuffer* buffer, uint32_t length, size_t structSize);
// Frees both halves and zeroes every field.
void TPCircularBufferCleanup(TPCircularBuffer* buffer);
// Consumes every filled byte.
void TPCircularBufferClear(TPCircularBuffer* buffer);
// Chooses whether produce and consume update the fill count with atomic read-modify-write.
void TPCircularBufferSetAtomic(TPCircularBuffer* buffer, bool atomic);

}  // extern "C"

#define TPCircularBufferInit(buffer, length) _TPCircularBufferInit(buffer, length, sizeof(*(buffer)))

// Marks `amount` bytes at the tail as read. More than is filled breaks the producer's invariant.
inline void TPCircularBufferConsume(TPCircularBuffer* buffer, uint32_t amount) {
  buffer->tail = (buffer->tail + amount) % buffer->length;
  buffer->fillCount.fetch_sub(static_cast<int32_t>(amount));
  assert(buffer->fillCount >= 0);
}
