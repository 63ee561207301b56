#include "classlib/SmallBlocks.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_SMALL_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVAN_SMALL_BLOCKS_ASAN 1
#endif
#endif

#if defined(TOLVAN_SMALL_BLOCKS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tolvan {

namespace {

// Under AddressSanitizer a block on a list is poisoned and a block handed out is addressable only
// up to the size asked for, so a use after free or a write past the object is still caught
// although the block never went back to the allocator.
#if defined(TOLVAN_SMALL_BLOCKS_ASAN)
void Poison(void* Block, size_t Size) noexcept { ASAN_POISON_MEMORY_REGION(Block, Size); }
void Unpoison(void* Block, size_t Size) noexcept { ASAN_UNPOISON_MEMORY_REGION(Block, Size); }
#else
void Poison(void*, size_t) noexcept {}
void Unpoison(void*, size_t) noexcept {}
#endif

constexpr size_t Step = 16;
constexpr size_t Classes = MaxSmallBlock / Step;
// Blocks a list keeps: enough for the copies one statement frees at once.
constexpr int MaxKept = 128;

size_t ClassOf(size_t Size) noexcept { return (Size + Step - 1) / Step - 1; }
size_t ClassSize(size_t Class) noexcept { return (Class + 1) * Step; }

struct TFreeBlock {
  TFreeBlock* Next;
};

struct TStore {
  TFreeBlock* Heads[Classes] = {};
  int Counts[Classes] = {};
  ~TStore();
};

// Set for good once the thread's store is gone; trivially destroyed, so still readable after.
thread_local bool StoreGone = false;
thread_local TStore Store;

TStore::~TStore() {
  StoreGone = true;
  for (size_t Class = 0; Class < Classes; ++Class) {
    TFreeBlock*& Head = Heads[Class];
    while (Head) {
      Unpoison(Head, ClassSize(Class));
      TFreeBlock* Next = Head->Next;
      ::operator delete(Head);
      Head = Next;
    }
  }
}

} // namespace

void* AllocSmallBlock(size_t Size) {
  if (Size == 0 || Size > MaxSmallBlock)
    return ::operator new(Size);
  const size_t Class = ClassOf(Size);
  if (!StoreGone) {
    TStore& S = Store;
    if (TFreeBlock* Block = S.Heads[Class]) {
      Unpoison(Block, sizeof(TFreeBlock));
      S.Heads[Class] = Block->Next;
      --S.Counts[Class];
      Unpoison(Block, Size);
      return Block;
    }
  }
  // Always made at the class's full size, even after the thread's store has gone: the block may
  // be freed on a thread whose store lives, and any object of its class may take it there.
  void* Block = ::operator new(ClassSize(Class));
  Poison(static_cast<char*>(Block) + Size, ClassSize(Class) - Size);
  return Block;
}

void FreeSmallBlock(void* Block, size_t Size) noexcept {
  if (!Block)
    return;
  if (Size == 0 || Size > MaxSmallBlock) {
    ::operator delete(Block);
    return;
  }
  const size_t Class = ClassOf(Size);
  if (StoreGone || Store.Counts[Class] >= MaxKept) {
    Unpoison(Block, ClassSize(Class));
    ::operator delete(Block);
    return;
  }
  TStore& S = Store;
  Unpoison(Block, ClassSize(Class));
  auto* Free = static_cast<TFreeBlock*>(Block);
  Free->Next = S.Heads[Class];
  S.Heads[Class] = Free;
  ++S.Counts[Class];
  Poison(Block, ClassSize(Class));
}

} // namespace tolvan
