// Last-error cell, memory blocks and process exit (4Ch).
#include "dos.h"

uint16_t last_error;

void set_last_error(uint16_t code) { last_error = code; }

Bool fail(uint16_t code) {
  last_error = code;
  return 0;
}

bool dos_call(Regs& r) {
  bool carry;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di),
                 "=@ccc"(carry)
               :
               : "memory");
  return !carry;
}

// The heap: memory blocks inside the program's own segment, which the
// start-up has sized to hold it, so a near pointer reaches every block
// wherever DOS placed the program (upper memory, above a hole, LOADFIX).
// Blocks lie end to end, each after a one-paragraph header; free
// neighbours are joined when a block is sought, the first that fits is cut.
namespace {

// What a run holds at most at once: the mover's copy buffer, the full
// removal queue, a few path and name blocks, and the blocks' headers.
constexpr uint16_t copy_buffer_size = 32000;
constexpr uint16_t small_blocks_size = 8 * 96; // path and name blocks, with room to spare
constexpr uint16_t headers_size = 16 * 16;     // one paragraph before each block
constexpr uint16_t heap_size =
    copy_buffer_size + REMOVAL_BLOCKS_MAX * REMOVAL_BLOCK_SIZE + small_blocks_size + headers_size;
constexpr uint16_t heap_paragraphs = heap_size / 16;

struct alignas(16) BlockHeader {
  uint16_t paragraphs; // the block's, its header included
  uint16_t used;
};
static_assert(sizeof(BlockHeader) == 16, "a header is one paragraph");

BlockHeader heap[heap_paragraphs]; // in bss: all zero at start

// The heap as one free block until the first request.
void heap_start() {
  if (heap[0].paragraphs == 0) heap[0] = {heap_paragraphs, 0};
}

BlockHeader* next_block(BlockHeader* block) { return block + block->paragraphs; }

} // namespace

void* mem_alloc(uint16_t size) {
  heap_start();
  uint16_t wanted = uint16_t(((uint32_t(size) + 15) >> 4) + 1);
  BlockHeader* end = heap + heap_paragraphs;
  for (BlockHeader* block = heap; block < end; block = next_block(block)) {
    if (block->used) continue;
    while (next_block(block) < end && !next_block(block)->used)
      block->paragraphs = uint16_t(block->paragraphs + next_block(block)->paragraphs);
    if (block->paragraphs < wanted) continue;
    if (block->paragraphs > wanted) {
      *(block + wanted) = {uint16_t(block->paragraphs - wanted), 0};
      block->paragraphs = wanted;
    }
    block->used = 1;
    return block + 1;
  }
  fail(ERROR_NO_MEMORY);
  return nullptr;
}

Bool mem_free(void* pointer) {
  if (pointer == nullptr) return 1;
  uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
  if (address % 16 != 0) return fail(ERROR_BAD_BLOCK);
  heap_start();
  BlockHeader* header = static_cast<BlockHeader*>(pointer) - 1;
  for (BlockHeader* block = heap; block < heap + heap_paragraphs; block = next_block(block)) {
    if (block == header && block->used) {
      block->used = 0;
      return 1;
    }
  }
  return fail(ERROR_BAD_BLOCK); // no block starts there
}

void proc_exit(uint16_t code) {
  Regs r = {uint16_t(0x4C00 | (code & 0xFF)), 0, 0, 0, 0, 0};
  dos_call(r);
  __builtin_unreachable();
}
