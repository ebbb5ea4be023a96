// The mirrored mapping behind TPCircularBuffer: allocate two halves, give the upper half back and
// map the lower half's pages in its place. The kernel may hand the upper range to someone else in
// between, so each step is retried a few times before giving up.
#include "TPCircularBuffer.h"

#include <cstdio>
#include <cstdlib>

#include <mach/mach.h>
#include <mach/mach_error.h>

namespace {

constexpr int kAttempts = 4;
constexpr const char* kReportFile = "TPCircularBuffer";
// Fixed report positions, kept stable so logs from every build read alike.
constexpr int kAllocationReportLine = 71;
constexpr int kDeallocationReportLine = 84;
constexpr int kRemapReportLine = 108;

void reportKernelFailure(int line, const char* step, kern_return_t status) {
  printf("%s:%d: %s: %s\n", kReportFile, line, step, mach_error_string(status));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool _TPCircularBufferInit(TPCircularBuffer* buffer, uint32_t length,
                                                                  size_t structSize) {
  assert(length > 0);
  if (structSize != sizeof(TPCircularBuffer)) {
    fprintf(stderr,
            "TPCircularBuffer: Header version mismatch. Check for old versions of TPCircularBuffer in your project\n");
    abort();
  }

  // A length whose page multiple does not fit the 32-bit field cannot be described; it is refused
  // like an allocation the kernel turned down.
  const vm_size_t half = (static_cast<vm_size_t>(length) + vm_page_size - 1) / vm_page_size * vm_page_size;
  if (half > UINT32_MAX) {
    buffer->buffer = nullptr;
    reportKernelFailure(kAllocationReportLine, "Buffer allocation", KERN_INVALID_ARGUMENT);
    return false;
  }

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const bool lastAttempt = attempt == kAttempts;
    buffer->length = static_cast<uint32_t>(half);

    vm_address_t address = 0;
    kern_return_t status = vm_allocate(mach_task_self(), &address, half * 2, VM_FLAGS_ANYWHERE);
    if (status != KERN_SUCCESS) {
      if (lastAttempt) reportKernelFailure(kAllocationReportLine, "Buffer allocation", status);
      continue;
    }

    status = vm_deallocate(mach_task_self(), address + buffer->length, buffer->length);
    if (status != KERN_SUCCESS) {
      // Both halves are still ours.
      vm_deallocate(mach_task_self(), address, vm_size_t{buffer->length} * 2);
      if (lastAttempt) reportKernelFailure(kDeallocationReportLine, "Buffer deallocation", status);
      continue;
    }

    vm_address_t mirror = address + buffer->length;
    vm_prot_t currentProtection, maximumProtection;
    status = vm_remap(mach_task_self(), &mirror, buffer->length, 0, VM_FLAGS_FIXED, mach_task_self(), address,
                      0, &currentProtection, &maximumProtection, VM_INHERIT_COPY);
    if (status != KERN_SUCCESS) {
      vm_deallocate(mach_task_self(), address, buffer->length);
      if (lastAttempt) reportKernelFailure(kRemapReportLine, "Remap buffer memory", status);
      continue;
    }

    if (mirror != address + buffer->length) {
      vm_deallocate(mach_task_self(), mirror, buffer->length);
      vm_deallocate(mach_task_self(), address, buffer->length);
      if (lastAttempt) puts("Couldn't map buffer memory to end of buffer");
      continue;
    }

    buffer->buffer = reinterpret_cast<void*>(address);
    buffer->fillCount.store(0);
    buffer->head = buffer->tail = 0;
    buffer->atomic = true;
    return true;
  }
  buffer->buffer = nullptr;
  return false;
}

__attribute__((visibility("default"))) void TPCircularBufferCleanup(TPCircularBuffer* buffer) {
  vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(buffer->buffer), vm_size_t{buffer->length} * 2);
  buffer->buffer = nullptr;
  buffer->length = 0;
  buffer->tail = 0;
  buffer->head = 0;
  buffer->fillCount.store(0);
  buffer->atomic = false;
}

__attribute__((visibility("default"))) void TPCircularBufferClear(TPCircularBuffer* buffer) {
  const int32_t fillCount = buffer->fillCount.load();
  if (fillCount == 0 || buffer->buffer == nullptr) return;
  TPCircularBufferConsume(buffer, static_cast<uint32_t>(fillCount));
}

__attribute__((visibility("default"))) void TPCircularBufferSetAtomic(TPCircularBuffer* buffer, bool atomic) {
  buffer->atomic = atomic;
}

}  // extern "C"
