// delete.cpp: zfxutil delete, marking a message deleted.
//
// The library deletes it (zfx_delete): under the status lock and the
// header's lock the message's header and its index entry get MSG_DELETED,
// and with --free its storage goes back to the maps too; the entry stays in
// the index, marked deleted, until the next rebuild, and the deletion is on
// the disk before it is reported. A message deleted before is freed only
// while the header map still marks its header blocks used: freeing twice
// would release blocks that other messages hold.
#include <cstdio>
#include <string>

#include "base.h"
#include "cli.h"
#include "headers.h"

namespace {

const option_spec OPTIONS[] = {{"free", false}, {nullptr, false}};

// What the base is like for --free: whether it keeps maps (is not
// append-only) and, where it does, whether the message was deleted before
// (so that the storage of a deleted message may still be released). 0, or
// an exit status after a message.
int look_before_freeing(zfx_base* base, uint32_t number, bool* maps, bool* already) {
  base_status st;
  if (zfx_base_status(base, &st) != ZFX_OK) return report_handle_failure(base, number);
  *maps = !(st.attributes & STATUS_APPEND_ONLY);
  *already = false;
  if (!*maps) return 0;
  zfx_msg m;
  int16_t r = zfx_read(base, number, &m);
  if (r == ZFX_OK) {
    *already = (m.record.header.attr & MSG_DELETED) && (m.record.index.attr & MSG_DELETED);
    zfx_msg_release(&m);
  }
  // A lock not had is not waited for twice; where the message cannot be
  // read otherwise, zfx_delete says why as it refuses.
  return r == ZFX_E_LOCKED ? report_handle_failure(base, number) : 0;
}

int report_delete_failure(zfx_base* base, uint32_t number, bool free, int16_t wait) {
  const zfx_failure* f = zfx_last_failure(base);
  unsigned long n = number;
  std::string reason = f->os_text[0] ? std::string(": ") + f->os_text : "";
  switch (f->code) {
    case ZFX_E_DELETED:
      return fail(EXIT_REFUSED, "message %lu is already deleted%s", n, free ? " and its storage released" : "");
    case ZFX_E_UNREADABLE: return report_unreadable(base, number, wait);
    case ZFX_E_NOT_ON_DISK:
      return fail(EXIT_REFUSED, "message %lu is marked deleted, but the change could not be flushed to the disk%s", n,
                  reason.c_str());
    case ZFX_E_IO:
      if (f->step == ZFX_OP_FREESTORAGE || f->step == ZFX_OP_CLOSE_DA || f->step == ZFX_OP_CLOSE_HA)
        return fail(EXIT_REFUSED, "the storage of message %lu could not be released whole: %s", n,
                    failure_reason(base).c_str());
      return fail(EXIT_REFUSED, "message %lu could not be marked deleted: %s", n, failure_reason(base).c_str());
    default: {
      int r = report_handle_failure(base, number);
      return r != 0 ? r : fail(EXIT_REFUSED, "message %lu could not be deleted: %s", n, failure_reason(base).c_str());
    }
  }
}

uint32_t wanted;  // the message number

int prepare(const args& a) { return parse_message_number(a.positional[1], &wanted); }

int run_on(const args& a, zfx_base* base) {
  bool free = has_option(a, "free");
  bool maps = false, already = false;
  int r = free ? look_before_freeing(base, wanted, &maps, &already) : 0;
  if (r != 0) return r;
  int16_t deleted = zfx_delete(base, wanted, free);
  // An append-only base keeps no maps: a message deleted before has no
  // storage to release, and --free has nothing to do.
  if (deleted == ZFX_E_DELETED && free && !maps) already = true;
  else if (deleted != ZFX_OK) return report_delete_failure(base, wanted, free, a.wait);
  std::printf("message %lu %s%s\n", static_cast<unsigned long>(wanted), already ? "was deleted already" : "deleted",
              !free ? "" : maps ? "; its storage released" : "; an append-only base keeps no maps, so no storage to release");
  return EXIT_DONE;
}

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
    .use = BASE_HANDLE,
    .changes = true,
    .prepare = prepare,
    .run = nullptr,
    .run_on = run_on};
