// TolvanMemoryStatus.h: how much physical memory the machine has, and how much of it is free.
//
// The figure is what the kernel reports as available for new allocations without swapping
// (MemAvailable), in bytes. It is a snapshot, read again at most every 100 ms; it changes as the
// machine runs.
//
// AdviseLargeBlock asks the kernel to back the whole 2 MiB pages inside a large block with huge
// pages where it offers them on request, so that touching a fresh block of megabytes costs a
// few page faults instead of one per 4 KiB. It changes no byte and no failure is reported: the
// block is as usable either way.
//
// ReserveAddressSpace sets aside a range of addresses with no memory behind it; CommitAddressSpace
// makes page-aligned parts of it readable and writable, zero-filled, and the kernel backs each
// page only when it is first touched. A model whose size is fixed but whose use grows (the PPM
// arena) pays for what it uses, and a stray access beyond what it made usable faults at once.
//
// Threads: may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvan {

// Available physical memory in bytes; 0 when the system does not report it.
int64_t GetAvailablePhysicalMemory();

// The machine's physical memory in bytes, used or not; 0 when the system does not report it.
int64_t GetTotalPhysicalMemory();

// Blocks smaller than this are left alone: they hold no whole huge page worth the call.
inline constexpr int64_t LargeBlockAdviceSize = int64_t(4) << 20;
// The huge-page size the advice works in; a large block aligned to it gets the most of them.
inline constexpr uint64_t LargeBlockAlignment = uint64_t(2) << 20;

// Advises the whole huge pages within [Data, Data + Size); nothing for Size below
// LargeBlockAdviceSize.
void AdviseLargeBlock(void* Data, int64_t Size) noexcept;

// The page size commits are counted in.
size_t AddressSpacePageSize() noexcept;
// Reserves Size bytes of addresses, none of them usable yet; nullptr when refused.
void* ReserveAddressSpace(size_t Size) noexcept;
// Makes [At, At + Size) usable; At is page-aligned within a reserved range. False when refused.
bool CommitAddressSpace(void* At, size_t Size) noexcept;
// Gives back a whole reserved range (Base and Size as ReserveAddressSpace had them).
void ReleaseAddressSpace(void* Base, size_t Size) noexcept;

} // namespace tolvan
