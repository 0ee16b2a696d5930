// stack.cpp: the file-set stack, so that a program can hold several bases
// open and work on them in turn.
//
// A slot keeps the base name and the stream references of a set.
// Saving and restoring move references only: no stream is opened, closed,
// flushed or repositioned here.
#include <cstring>

#include "fileset.h"

namespace {

constexpr int16_t STACK_SLOTS = 4;

struct saved_set {
  char file[sizeof zfx_file];
  zfx_fileset streams;
};

saved_set stack[STACK_SLOTS];
int16_t depth = 0;  // slots in use; stack[depth - 1] is the top

void save(saved_set* slot) {
  std::memcpy(slot->file, zfx_file, sizeof zfx_file);
  slot->streams = zfx_set;
}

void restore(const saved_set& slot) {
  std::memcpy(zfx_file, slot.file, sizeof zfx_file);
  zfx_set = slot.streams;
}

}  // namespace

int16_t zfx_fileset_stack(int operation) {
  if (operation == FILESET_PUSH) {
    if (depth == STACK_SLOTS) return ZFX_STACK_FULL;
    if (!zfx_set.hdr) return ZFX_STACK_OK;
    // The current set stays as it is: the caller opens the next base over it.
    save(&stack[depth++]);
    return ZFX_STACK_OK;
  }
  if (operation == FILESET_EXCHANGE) {
    if (depth == 0 || !zfx_set.hdr) return ZFX_STACK_OK;
    saved_set current;
    save(&current);
    restore(stack[depth - 1]);
    stack[depth - 1] = current;
    return ZFX_STACK_OK;
  }
  // Every other operation pops.
  if (depth == 0) return ZFX_STACK_OK;
  restore(stack[--depth]);
  return ZFX_STACK_OK;
}
