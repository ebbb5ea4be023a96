// Mach virtual memory as the loopback driver's mirrored ring uses it, for building and testing off
// macOS. Memory comes from memfd files mapped with mmap, so a remap really maps the same pages a
// second time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mach/mach_error.h>

extern "C" {

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t vm_map_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_offset_t;
typedef uintptr_t vm_size_t;
typedef int vm_prot_t;
typedef unsigned int vm_inherit_t;
typedef int boolean_t;

enum : kern_return_t {
  KERN_SUCCESS = 0,
  KERN_INVALID_ADDRESS = 1,
  KERN_PROTECTION_FAILURE = 2,
  KERN_NO_SPACE = 3,
  KERN_INVALID_ARGUMENT = 4,
  KERN_FAILURE = 5,
  KERN_RESOURCE_SHORTAGE = 6,
};

enum : int { VM_FLAGS_FIXED = 0x0000, VM_FLAGS_ANYWHERE = 0x0001 };
enum : vm_inherit_t { VM_INHERIT_SHARE = 0, VM_INHERIT_COPY = 1, VM_INHERIT_NONE = 2 };
enum : vm_prot_t { VM_PROT_NONE = 0, VM_PROT_READ = 1, VM_PROT_WRITE = 2, VM_PROT_EXECUTE = 4 };

extern vm_size_t vm_page_size;

mach_port_t mach_task_self(void);

kern_return_t vm_allocate(vm_map_t target, vm_address_t* address, vm_size_t size, int flags);
kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size);
kern_return_t vm_remap(vm_map_t target, vm_address_t* targetAddress, vm_size_t size, vm_address_t mask,
                       int flags, vm_map_t source, vm_address_t sourceAddress, boolean_t copy,
                       vm_prot_t* currentProtection, vm_prot_t* maximumProtection, vm_inherit_t inheritance);

}  // extern "C"
