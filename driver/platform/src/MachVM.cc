// Mach virtual memory of the platform stand-in. Every vm_allocate region is backed by its own
// memfd file, so vm_remap can map the same file pages at a second address: the mirrored ring sees
// one byte at two addresses exactly as on the platform. A registry keeps which file backs which
// address range; tests can make calls fail to reach the ring's retry and report paths.
#include <mach/mach.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "QuorvaleStandIn.h"

namespace {

// Owns one memfd descriptor and closes it on destruction; every Mapping made from the same
// vm_allocate, including remapped and split ones, shares it through shared_ptr, so the descriptor
// stays open until the last registry entry using it is forgotten.
struct BackingFile {
  explicit BackingFile(int f) : fd(f) {}
  ~BackingFile() { close(fd); }
  const int fd;
};

// size is a whole number of pages; fileOffset is where the mapping's first byte lies in the file,
// so a piece split off or remapped still points at the same file pages.
struct Mapping {
  vm_size_t size;
  std::shared_ptr<BackingFile> file;
  off_t fileOffset;
};

std::mutex gMutex;
std::map<vm_address_t, Mapping> gMappings;  // start address -> mapping
std::atomic<int> gFailAllocate{0}, gFailDeallocate{0}, gFailRemap{0}, gMisplaceRemap{0};

// Consumes one injected failure atomically and reports true while the counter was positive; a
// failed compare_exchange reloads n, so concurrent callers never take more than the count (counter
// 2 gives true, true, then false).
bool takeInjectedFailure(std::atomic<int>& counter) {
  int n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 0 stays 0.
vm_size_t roundToPages(vm_size_t size) { return (size + vm_page_size - 1) / vm_page_size * vm_page_size; }

// Removes [start, end) from the registry, splitting mappings that straddle its ends.
void forgetRange(vm_address_t start, vm_address_t end) {
  // Steps back to the last mapping starting at or before start, since that one may straddle start.
  auto it = gMappings.upper_bound(start);
  if (it != gMappings.begin()) --it;
  while (it != gMappings.end() && it->first < end) {
    const vm_address_t mapStart = it->first, mapEnd = it->first + it->second.size;
    if (mapEnd <= start) {
      ++it;
      continue;
    }
    // The entry is copied before erase, then the parts outside [start, end) are re-inserted:
    // forgetting [0x2000, 0x3000) from [0x1000, 0x5000) at offset 0 leaves [0x1000, 0x2000) at
    // offset 0 and [0x3000, 0x5000) at offset 0x2000.
    Mapping old = it->second;
    it = gMappings.erase(it);
    if (mapStart < start) gMappings[mapStart] = Mapping{start - mapStart, old.file, old.fileOffset};
    if (mapEnd > end)
      gMappings[end] = Mapping{mapEnd - end, old.file, old.fileOffset + static_cast<off_t>(end - mapStart)};
  }
}

}  // namespace

extern "C" {

vm_size_t vm_page_size = static_cast<vm_size_t>(sysconf(_SC_PAGESIZE));

mach_port_t mach_task_self(void) { return 1; }

kern_return_t vm_allocate(vm_map_t, vm_address_t* address, vm_size_t size, int flags) {
  if (address == nullptr || size == 0) return KERN_INVALID_ARGUMENT;
  if (takeInjectedFailure(gFailAllocate)) return KERN_RESOURCE_SHORTAGE;
  size = roundToPages(size);
  const int fd = memfd_create("quorvale-vm", MFD_CLOEXEC);
  if (fd < 0) return KERN_RESOURCE_SHORTAGE;
  auto file = std::make_shared<BackingFile>(fd);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return KERN_RESOURCE_SHORTAGE;
  const bool anywhere = (flags & VM_FLAGS_ANYWHERE) != 0;
  void* hint = anywhere ? nullptr : reinterpret_cast<void*>(*address);
  // MAP_SHARED lets a later remap of the same file show the same bytes; without VM_FLAGS_ANYWHERE,
  // MAP_FIXED_NOREPLACE asks for exactly *address and fails instead of replacing memory already
  // mapped there.
  void* placed = mmap(hint, size, PROT_READ | PROT_WRITE, MAP_SHARED | (anywhere ? 0 : MAP_FIXED_NOREPLACE), fd, 0);
  if (placed == MAP_FAILED) return anywhere ? KERN_RESOURCE_SHORTAGE : KERN_NO_SPACE;
  // A mapping placed anywhere but the requested address counts as no space, and is removed again.
  if (!anywhere && placed != hint) {
    munmap(placed, size);
    return KERN_NO_SPACE;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  *address = reinterpret_cast<vm_address_t>(placed);
  gMappings[*address] = Mapping{size, file, 0};
  return KERN_SUCCESS;
}

kern_return_t vm_deallocate(vm_map_t, vm_address_t address, vm_size_t size) {
  if (takeInjectedFailure(gFailDeallocate)) return KERN_INVALID_ADDRESS;
  if (size == 0) return KERN_SUCCESS;
  // The range widens to whole pages: address 0x1100 and size 0x100 with 4096-byte pages cover
  // [0x1000, 0x2000).
  const vm_address_t start = address / vm_page_size * vm_page_size;
  const vm_address_t end = roundToPages(address + size);
  std::lock_guard<std::mutex> lock(gMutex);
  // Only memory this layer mapped is unmapped, so a stray call cannot tear out other memory.
  for (auto it = gMappings.begin(); it != gMappings.end(); ++it) {
    // Only the overlap of the range with each registered mapping is unmapped.
    const vm_address_t a = std::max(start, it->first), b = std::min(end, it->first + it->second.size);
    if (a < b) munmap(reinterpret_cast<void*>(a), b - a);
  }
  forgetRange(start, end);
  return KERN_SUCCESS;
}

kern_return_t vm_remap(vm_map_t, vm_address_t* targetAddress, vm_size_t size, vm_address_t, int flags, vm_map_t,
                       vm_address_t sourceAddress, boolean_t copy, vm_prot_t* currentProtection,
                       vm_prot_t* maximumProtection, vm_inherit_t) {
  if (targetAddress == nullptr || size == 0) return KERN_INVALID_ARGUMENT;
  if (takeInjectedFailure(gFailRemap)) return KERN_RESOURCE_SHORTAGE;
  size = roundToPages(size);
  std::lock_guard<std::mutex> lock(gMutex);
  // The source must lie within one registered mapping; a range spanning two adjacent ones is
  // rejected as an invalid address.
  auto it = gMappings.upper_bound(sourceAddress);
  if (it == gMappings.begin()) return KERN_INVALID_ADDRESS;
  --it;
  if (sourceAddress + size > it->first + it->second.size) return KERN_INVALID_ADDRESS;
  const Mapping source = it->second;
  const off_t offset = source.fileOffset + static_cast<off_t>(sourceAddress - it->first);

  // Misplacing applies only to fixed-placement requests, and the && keeps requests placed anywhere
  // from consuming a count.
  const bool misplace = (flags & VM_FLAGS_ANYWHERE) == 0 && takeInjectedFailure(gMisplaceRemap);
  const bool anywhere = (flags & VM_FLAGS_ANYWHERE) != 0 || misplace;
  void* hint = anywhere ? nullptr : reinterpret_cast<void*>(*targetAddress);
  const int sharing = copy ? MAP_PRIVATE : MAP_SHARED;
  void* placed = mmap(hint, size, PROT_READ | PROT_WRITE, sharing | (anywhere ? 0 : MAP_FIXED_NOREPLACE),
                      source.file->fd, offset);
  // MAP_FIXED_NOREPLACE reports an occupied target with EEXIST, which becomes KERN_NO_SPACE.
  if (placed == MAP_FAILED) return errno == EEXIST ? KERN_NO_SPACE : KERN_RESOURCE_SHORTAGE;
  if (misplace && placed == reinterpret_cast<void*>(*targetAddress)) {
    // The kernel chose the asked-for place by itself; move the mapping so it really lands elsewhere.
    void* elsewhere = mmap(nullptr, size, PROT_READ | PROT_WRITE, sharing, source.file->fd, offset);
    // The second mapping is made while the first still holds the asked-for address, so the kernel
    // cannot hand that address back.
    munmap(placed, size);
    if (elsewhere == MAP_FAILED) return KERN_RESOURCE_SHORTAGE;
    placed = elsewhere;
  }
  *targetAddress = reinterpret_cast<vm_address_t>(placed);
  // The new entry shares the source's BackingFile, so the file outlives deallocation of either
  // address alone.
  gMappings[*targetAddress] = Mapping{size, source.file, offset};
  if (currentProtection != nullptr) *currentProtection = VM_PROT_READ | VM_PROT_WRITE;
  if (maximumProtection != nullptr) *maximumProtection = VM_PROT_READ | VM_PROT_WRITE;
  return KERN_SUCCESS;
}

const char* mach_error_string(mach_error_t error) {
  switch (error) {
    case KERN_SUCCESS: return "(os/kern) successful";
    case KERN_INVALID_ADDRESS: return "(os/kern) invalid address";
    case KERN_PROTECTION_FAILURE: return "(os/kern) protection failure";
    case KERN_NO_SPACE: return "(os/kern) no space available";
    case KERN_INVALID_ARGUMENT: return "(os/kern) invalid argument";
    case KERN_FAILURE: return "(os/kern) failure";
    case KERN_RESOURCE_SHORTAGE: return "(os/kern) resource shortage";
    default: return "unknown error code";
  }
}

}  // extern "C"

namespace QuorvaleStandIn {

// Each setter replaces the count rather than adding to it; that many following calls fail.
void failVmAllocate(int count) { gFailAllocate = count; }
void failVmDeallocate(int count) { gFailDeallocate = count; }
void failVmRemap(int count) { gFailRemap = count; }
void misplaceVmRemap(int count) { gMisplaceRemap = count; }

// A remapped region counts once per address it is registered at, so a mirrored ring counts twice.
size_t mappedBytes() {
  std::lock_guard<std::mutex> lock(gMutex);
  size_t total = 0;
  for (const auto& entry : gMappings) total += entry.second.size;
  return total;
}

}  // namespace QuorvaleStandIn
