// delete.cpp: zfxutil delete, marking a message deleted.
//
// Under the status lock and the header's lock the message's header and its
// index entry get MSG_DELETED. With --free its storage goes back to the maps
// too (zfx_freestorage), still under the status lock. The entry stays in the
// index, marked deleted, until the next rebuild. A message already marked
// deleted is freed only when its header blocks are still marked used in the
// header map: freeing twice would release blocks that other messages hold.
// The deletion is on the disk before it is reported.
#include <cstdio>

#include "base.h"
#include "cli.h"
#include "headers.h"

namespace {

const option_spec OPTIONS[] = {{"free", false}, {nullptr, false}};

// Whether the header map marks the message's first header block used.
bool storage_held(const message& m, const base_status& st) {
  uint8_t entry = 0;
  uint64_t at = uint64_t{(m.index.header_offset - st.headers_start) / HEADER_BLOCK_LEN} * ZFX_HEADER_MAP_ENTRY_LEN;
  return zfx_readfile(ZFX_HEADER_MAP, at, &entry, sizeof entry, nullptr) == ZFX_FILE_OK && entry != 0;
}

// Both maps are open.
int release_storage(const message& m, const base_status& st, bool already) {
  if (already && !storage_held(m, st)) {
    return fail(EXIT_REFUSED, "message %lu is already deleted and its storage released", static_cast<unsigned long>(m.header.number));
  }
  int16_t f = zfx_freestorage(m, st);
  bool written = zfx_close_da() == ZFX_CLOSE_OK;
  written = zfx_close_ha() == ZFX_CLOSE_OK && written;
  if (f != ZFX_FREE_OK || !written) {
    return fail(EXIT_REFUSED, "the storage of message %lu could not be released whole (zfx_freestorage returned %d)",
                static_cast<unsigned long>(m.header.number), f);
  }
  return 0;
}

int delete_message(const args& a, uint32_t number) {
  base_status st;
  int r = lock_status(a.wait, &st);
  if (r != 0) return r;
  bool free = has_option(a, "free");
  bool maps = !(st.attributes & STATUS_APPEND_ONLY);
  // The maps first: when another program holds one, nothing is changed.
  if (free && maps) {
    r = hold_file(ZFX_DATA_MAP, a.wait, true);
    if (r == 0) r = hold_file(ZFX_HEADER_MAP, a.wait, true);
    if (r != 0) return r;
  }
  message m;
  r = find_message(number, &m, a.wait, true);
  if (r != 0) return r;
  bool already = (m.header.attr & MSG_DELETED) && (m.index.attr & MSG_DELETED);
  if (already && !free) {
    r = fail(EXIT_REFUSED, "message %lu is already deleted", static_cast<unsigned long>(number));
  } else if (!already) {
    int16_t w = mark_deleted(&m);
    if (w != ZFX_WRITE_OK)
      r = fail(EXIT_REFUSED, "message %lu could not be marked deleted (zfx_putmsg returned %d)",
               static_cast<unsigned long>(number), w);
  }
  zfx_unlockmsghdr(m);
  if (r == 0 && free && maps) r = release_storage(m, st, already);
  zfx_releasemsg(m);
  if (r != 0) return r;
  // On the disk before it is reported: a deletion that a power cut undid
  // would bring the message back at the next rebuild.
  if (zfx_sync() != ZFX_SYNC_OK) {
    return fail(EXIT_REFUSED, "message %lu is marked deleted, but the change could not be flushed to the disk",
                static_cast<unsigned long>(number));
  }
  std::printf("message %lu %s%s\n", static_cast<unsigned long>(number), already ? "was deleted already" : "deleted",
              !free ? "" : maps ? "; its storage released" : "; an append-only base keeps no maps, so no storage to release");
  return EXIT_DONE;
}

uint32_t wanted;  // the message number

int prepare(const args& a) { return parse_message_number(a.positional[1], &wanted); }

int run(const args& a) { return delete_message(a, wanted); }

}  // namespace

extern const command delete_command = {
    .name = "delete",
    .synopsis = "delete BASE NUMBER [--free]",
    .summary = "Mark a message deleted",
    .details =
    "Sets the deleted flag in the message's header and in its index entry. The\n"
    "entry stays in the index until reknit rebuilds it, which also frees the\n"
    "message's blocks.\n\n"
    "options:\n"
    "  --free            release the message's header and data blocks in the maps\n"
    "                    now (also for a message deleted before)\n",
    .options = OPTIONS,
    .positional = 2,
    .optional = 0,
    .use = BASE_OPENED,
    .changes = true,
    .prepare = prepare,
    .run = run};
