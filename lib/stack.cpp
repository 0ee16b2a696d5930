// stack.cpp: the file-set stack, so that a program can hold several bases
// open through the current-base interface and work on them in turn.
//
// A slot keeps the base name and the set's state of the current-base
// handle: its streams, and whether it is open alone with a replacement
// begun. Saving and restoring move references only: no stream is opened,
// closed, flushed or repositioned here. The reasons zfx_oserror gives stay
// the program's, as they always were.
#include <cstring>

#include "fileset.h"

namespace {

constexpr int16_t STACK_SLOTS = 4;

struct saved_set {
  char file[sizeof zfx_file];
  zfx_set_state state;
};

saved_set stack[STACK_SLOTS];
int16_t depth = 0;  // slots in use; stack[depth - 1] is the top

void save(saved_set* slot) {
  std::memcpy(slot->file, zfx_file, sizeof zfx_file);
  slot->state = zb_save_set(zfx_current());
}

void restore(const saved_set& slot) {
  std::memcpy(zfx_file, slot.file, sizeof zfx_file);
  zb_restore_set(zfx_current(), slot.state);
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
