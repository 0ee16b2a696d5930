/* _zfx.c: the zfx package's extension module, over the library's C interface.
 *
 * Each function here does one whole operation on the open base the way
 * zfxutil and every board program does it, locks included: the status lock
 * around reading the status and around every change, a message header's
 * lock around reading and changing that header, and the data map and the
 * header map opened exclusively only while they are needed. zfx/__init__.py
 * gives these functions their Python API; they take and return plain
 * values (bytes, ints, tuples).
 *
 * The library keeps one current base for the whole process and serves one
 * caller at a time. library_lock makes the calls take turns, and the GIL is
 * given up while one runs (a lock may be retried for `wait` seconds), so the
 * process's other threads go on meanwhile. Work without the GIL touches no
 * Python object: it fills plain records, which are turned into Python
 * values once the GIL is back.
 *
 * A step that fails raises _zfx.Failure with the arguments
 * (step, operation, code, waited, number, offset): step is one of the STEP_
 * constants, operation the library operation whose result code it was (or
 * None), waited the seconds that the failed call took (for a lock, the time
 * waited), number and offset the message and its header's offset when a
 * message is concerned (else 0). read_batch returns such failures in its
 * list instead, one per index entry that could not be read.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <string.h>
#include <time.h>

#include "zfx.h"

/* The data field type of a message's body, as zfxutil post writes it. */
#define BODY_FIELD 0x0000

/* Entries read under one status lock by read_batch, at most. */
#define BATCH_MAX 1024

/* Bodies up to this length are read without asking the data file's length
 * first; a longer one is checked against it before memory is taken, since a
 * damaged header can claim any length. */
#define BODY_UNCHECKED_MAX 65536

/* What failed, in Failure's first argument. */
enum step {
  STEP_NONE = 0,
  STEP_ALREADY_OPEN,  /* a base is open in this process already */
  STEP_NOT_OPEN,      /* no base is open */
  STEP_OPEN,          /* zfx_open */
  STEP_STATUS_LOCK,   /* the status lock was not had */
  STEP_STATUS,        /* the status could not be read */
  STEP_NOT_FOUND,     /* no index entry with the number */
  STEP_HEADER_LOCK,   /* the header's lock was not had */
  STEP_HEADER,        /* the header could not be read */
  STEP_OTHER_HEADER,  /* the header holds another number (in code) */
  STEP_BODY,          /* the body runs past the end of the data file, or could not be read */
  STEP_NO_MEMORY,     /* no memory for the body */
  STEP_DATA_MAP,      /* the data map could not be opened */
  STEP_HEADER_MAP,    /* the header map could not be opened */
  STEP_COMPOSE,       /* a header field or the data field could not be added */
  STEP_STORE,         /* no data blocks for the body, or it could not be written */
  STEP_ADD,           /* zfx_addmsg failed */
  STEP_MARK,          /* the deletion could not be written */
  STEP_FREE,          /* the message's storage could not be released */
  STEP_SYNC,          /* the change could not be put on the disk */
  STEP_HOLDS_MESSAGES, /* create: the base holds messages (code: how many) */
  STEP_CREATE         /* zfx_initbase */
};

typedef struct failure {
  enum step step;
  const char* operation;
  long long code;  /* STEP_OTHER_HEADER: the number the header holds */
  double waited;
  uint32_t number;
  uint32_t offset;
} failure;

/* One message read, or why it was not. */
typedef struct entry {
  message m;       /* the header read; it owns its buffers until zfx_releasemsg */
  char* body;      /* its data fields one after another (PyMem_RawMalloc), or null */
  uint32_t body_length;
  failure f;       /* f.step is STEP_NONE when the entry was read */
} entry;

static PyObject* Failure;
static PyThread_type_lock library_lock;
static int base_open;                 /* under library_lock */
static char text_encoding[64] = "utf-8";

/* ---------------------------------------------------------------------------
 * Taking turns at the library */

static PyThreadState* enter(void) {
  PyThreadState* t = PyEval_SaveThread();
  PyThread_acquire_lock(library_lock, WAIT_LOCK);
  return t;
}

static void leave(PyThreadState* t) {
  PyThread_release_lock(library_lock);
  PyEval_RestoreThread(t);
}

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void set_failure(failure* f, enum step step, const char* operation, long long code, double since) {
  f->step = step;
  f->operation = operation;
  f->code = code;
  f->waited = since > 0 ? seconds() - since : 0;
}

static PyObject* failure_args(const failure* f) {
  return Py_BuildValue("(izLdkk)", (int)f->step, f->operation, f->code, f->waited, (unsigned long)f->number,
                       (unsigned long)f->offset);
}

/* A Failure for read_batch's list. */
static PyObject* failure_object(const failure* f) {
  PyObject* args = failure_args(f);
  if (!args) return NULL;
  PyObject* out = PyObject_CallObject(Failure, args);
  Py_DECREF(args);
  return out;
}

static PyObject* raise_failure(const failure* f) {
  PyObject* args = failure_args(f);
  if (args) {
    PyErr_SetObject(Failure, args);
    Py_DECREF(args);
  }
  return NULL;
}

/* ---------------------------------------------------------------------------
 * Steps shared by the operations; the library lock is held, the GIL is not */

/* Takes the status lock and reads the status; on failure the lock is given
 * back. 0, or -1 with *f set. */
static int lock_status(int16_t wait, base_status* st, failure* f) {
  double since = seconds();
  int16_t r = zfx_lockzfxhdr(wait);
  if (r != ZFX_LOCK_OK) {
    set_failure(f, STEP_STATUS_LOCK, "zfx_lockzfxhdr", r, since);
    return -1;
  }
  r = zfx_getstatus(st);
  if (r != ZFX_STATUS_OK) {
    zfx_unlockzfxhdr();
    set_failure(f, STEP_STATUS, "zfx_getstatus", r, 0);
    return -1;
  }
  return 0;
}

/* Opens the data map (ZFX_DATA_MAP) or the header map exclusively. */
static int hold_map(int map, int16_t wait, failure* f) {
  double since = seconds();
  int16_t r = map == ZFX_DATA_MAP ? zfx_open_da(wait) : zfx_open_ha(wait);
  if (r == ZFX_EXCLUSIVE_OK) return 0;
  if (map == ZFX_DATA_MAP) set_failure(f, STEP_DATA_MAP, "zfx_open_da", r, since);
  else set_failure(f, STEP_HEADER_MAP, "zfx_open_ha", r, since);
  return -1;
}

/* Gives back everything an operation may still hold. */
static void give_back(void) {
  zfx_close_da();
  zfx_close_ha();
  zfx_unlockzfxhdr(); /* ZFX_LOCK_NOT_HELD when not held: nothing to give back */
}

/* Reads the message's data fields one after another into e->body. */
static int read_body(entry* e) {
  const message* m = &e->m;
  uint64_t total = 0;
  for (uint16_t i = 0; i < m->header.data_field_count; i++) total += m->data_fields[i].length;
  if (total == 0) return 0;
  if (total > BODY_UNCHECKED_MAX) {
    uint64_t have = 0;
    if (total > UINT32_MAX || zfx_filelen(ZFX_DATA_FILE, &have) != ZFX_FILE_OK || total > have) {
      set_failure(&e->f, STEP_BODY, NULL, ZFX_DATA_FAILED, 0);
      return -1;
    }
  }
  e->body = PyMem_RawMalloc((size_t)total);
  if (!e->body) {
    set_failure(&e->f, STEP_NO_MEMORY, NULL, 0, 0);
    return -1;
  }
  char* at = e->body;
  for (uint16_t i = 0; i < m->header.data_field_count; i++) {
    uint32_t length = m->data_fields[i].length;
    int16_t r = zfx_readdata(m, i, 0, at, length, NULL);
    if (r != ZFX_DATA_OK) {
      set_failure(&e->f, STEP_BODY, "zfx_readdata", r, 0);
      return -1;
    }
    at += length;
  }
  e->body_length = (uint32_t)total;
  return 0;
}

/* Reads the header that e->m.index names, under its lock, and the body.
 * The status lock is held. On failure the record holds no buffers. */
static void read_entry(entry* e, int16_t wait) {
  uint32_t number = e->m.index.number;
  e->f.number = number;
  e->f.offset = e->m.index.header_offset;
  double since = seconds();
  int16_t r = zfx_lockmsghdr(&e->m, wait);
  if (r != ZFX_LOCK_OK) {
    set_failure(&e->f, STEP_HEADER_LOCK, "zfx_lockmsghdr", r, since);
    return;
  }
  r = zfx_getmsghdr(&e->m);
  zfx_unlockmsghdr(&e->m);
  if (r != ZFX_READ_OK) {
    set_failure(&e->f, STEP_HEADER, "zfx_getmsghdr", r, 0);
    return;
  }
  if (e->m.header.number != number) {
    set_failure(&e->f, STEP_OTHER_HEADER, NULL, e->m.header.number, 0);
  } else if (read_body(e) == 0) {
    return;
  }
  zfx_releasemsg(&e->m);
  PyMem_RawFree(e->body);
  e->body = NULL;
}

/* ---------------------------------------------------------------------------
 * Python values of what was read; the GIL is held */

static PyObject* text(const char* s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_Decode(s, (Py_ssize_t)strlen(s), text_encoding, "surrogateescape");
}

/* The record of a message read, in the order of zfx.Message's fields:
 * (number, sender, recipient, subject, time, flags, body, sender_number,
 * recipient_number, position, offset). */
static PyObject* record(const entry* e) {
  const message* m = &e->m;
  PyObject* body = PyBytes_FromStringAndSize(e->body ? e->body : "", (Py_ssize_t)e->body_length);
  if (!body) return NULL;
  return Py_BuildValue("(kNNNkiNNNkk)", (unsigned long)m->header.number, text(m->from), text(m->to),
                       text(m->subject), (unsigned long)m->header.index_time, (int)m->header.attr, body,
                       text(m->from_number), text(m->to_number), (unsigned long)m->index_position,
                       (unsigned long)m->index.header_offset);
}

static void release_entry(entry* e) {
  if (e->f.step == STEP_NONE) zfx_releasemsg(&e->m);
  PyMem_RawFree(e->body);
  e->body = NULL;
}

/* ---------------------------------------------------------------------------
 * The operations */

static int check_wait(int wait) {
  if (wait < 0 || wait > INT16_MAX) {
    PyErr_SetString(PyExc_ValueError, "wait must be 0 to 32767 seconds");
    return -1;
  }
  return 0;
}

static int check_number(unsigned long number) {
  if (number == 0 || number > UINT32_MAX) {
    PyErr_Format(PyExc_ValueError, "no message has the number %lu", number);
    return -1;
  }
  return 0;
}

static int set_base_name(const char* name, Py_ssize_t length) {
  if (length == 0 || length > (Py_ssize_t)ZFX_NAME_MAX || (Py_ssize_t)strlen(name) != length) {
    PyErr_Format(PyExc_ValueError, "a base name is 1 to %d bytes without zero bytes", (int)ZFX_NAME_MAX);
    return -1;
  }
  return 0;
}

PyDoc_STRVAR(lookup_doc,
             "lookup(name: bytes) -> (code: int, path: bytes)\n\n"
             "Finds a file as every open of the library finds it (zfx_lookup), without\n"
             "opening or creating anything: ZFX_LOOKUP_FOUND, ZFX_LOOKUP_MISSING,\n"
             "ZFX_LOOKUP_AMBIGUOUS or ZFX_LOOKUP_TOO_LONG, and the name an open uses\n"
             "(b\"\" when it is too long).");

static PyObject* py_lookup(PyObject* self, PyObject* args) {
  const char* name;
  Py_ssize_t length;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#", &name, &length)) return NULL;
  if ((Py_ssize_t)strlen(name) != length || length > 65536)
    return PyErr_Format(PyExc_ValueError, "a file name is at most 65536 bytes without zero bytes");
  uint32_t cap = (uint32_t)length + 4096; /* room for every component found in other letters */
  char* path = PyMem_RawMalloc(cap);
  if (!path) return PyErr_NoMemory();
  PyThreadState* t = enter();
  int16_t r = zfx_lookup(name, path, cap);
  leave(t);
  PyObject* out = Py_BuildValue("(iy)", (int)r, r == ZFX_LOOKUP_TOO_LONG ? "" : path);
  PyMem_RawFree(path);
  return out;
}

PyDoc_STRVAR(open_doc,
             "open(name: bytes, wait: int, encoding: str) -> None\n\n"
             "Opens the base (zfx_open), which becomes the process's current one;\n"
             "texts are decoded with the encoding from then on.");

static PyObject* py_open(PyObject* self, PyObject* args) {
  const char* name;
  Py_ssize_t length;
  int wait;
  const char* encoding;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#is", &name, &length, &wait, &encoding)) return NULL;
  if (set_base_name(name, length) != 0 || check_wait(wait) != 0) return NULL;
  if (strlen(encoding) >= sizeof text_encoding) return PyErr_Format(PyExc_ValueError, "no such encoding: %s", encoding);
  failure f = {0};
  PyThreadState* t = enter();
  if (base_open) {
    f.step = STEP_ALREADY_OPEN;
  } else {
    memset(zfx_file, 0, sizeof zfx_file);
    memcpy(zfx_file, name, (size_t)length);
    double since = seconds();
    int16_t r = zfx_open((int16_t)wait);
    if (r == ZFX_OPEN_OK) {
      base_open = 1;
      strcpy(text_encoding, encoding);
    } else {
      set_failure(&f, STEP_OPEN, "zfx_open", r, since);
    }
  }
  leave(t);
  if (f.step != STEP_NONE) return raise_failure(&f);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(close_doc, "close() -> None\n\nCloses the current base and whatever of it is still held.");

static PyObject* py_close(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  PyThreadState* t = enter();
  if (base_open) {
    give_back();
    zfx_close_ch();
    zfx_close();
    base_open = 0;
  }
  leave(t);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(status_doc,
             "status(wait: int) -> tuple\n\n"
             "The status under the status lock: (last_number, message_count,\n"
             "headers_start, setting_a, setting_b, setting_c, attributes).");

static PyObject* py_status(PyObject* self, PyObject* args) {
  int wait;
  (void)self;
  if (!PyArg_ParseTuple(args, "i", &wait) || check_wait(wait) != 0) return NULL;
  failure f = {0};
  base_status st = {0};
  PyThreadState* t = enter();
  if (!base_open) {
    f.step = STEP_NOT_OPEN;
  } else if (lock_status((int16_t)wait, &st, &f) == 0) {
    zfx_unlockzfxhdr();
  }
  leave(t);
  if (f.step != STEP_NONE) return raise_failure(&f);
  return Py_BuildValue("(kkkkkii)", (unsigned long)st.last_number, (unsigned long)st.message_count,
                       (unsigned long)st.headers_start, (unsigned long)st.setting_a, (unsigned long)st.setting_b,
                       (int)st.setting_c, (int)st.attributes);
}

PyDoc_STRVAR(read_doc,
             "read(number: int, wait: int) -> tuple\n\n"
             "Message `number`, found in the index, its header read under its lock and\n"
             "its body, all under the status lock; the record as zfx.Message has it.");

static PyObject* py_read(PyObject* self, PyObject* args) {
  unsigned long number;
  int wait;
  (void)self;
  if (!PyArg_ParseTuple(args, "ki", &number, &wait) || check_wait(wait) != 0) return NULL;
  if (check_number(number) != 0) return NULL;
  entry e;
  memset(&e, 0, sizeof e);
  base_status st;
  PyThreadState* t = enter();
  if (!base_open) {
    e.f.step = STEP_NOT_OPEN;
  } else if (lock_status((int16_t)wait, &st, &e.f) == 0) {
    e.m.header.number = (uint32_t)number;
    int16_t r = zfx_findidx(&e.m);
    if (r != ZFX_FIND_OK) {
      set_failure(&e.f, STEP_NOT_FOUND, "zfx_findidx", r, 0);
      e.f.number = (uint32_t)number;
    } else {
      read_entry(&e, (int16_t)wait);
    }
    zfx_unlockzfxhdr();
  }
  leave(t);
  if (e.f.step != STEP_NONE) return raise_failure(&e.f);
  PyObject* out = record(&e);
  release_entry(&e);
  return out;
}

PyDoc_STRVAR(read_batch_doc,
             "read_batch(position: int, count: int, wait: int) -> list\n\n"
             "Up to `count` messages from index position `position` on, in index order,\n"
             "under one status lock: a record per entry, or a Failure for an entry whose\n"
             "message could not be read. Fewer than `count` at the end of the index.");

static PyObject* py_read_batch(PyObject* self, PyObject* args) {
  unsigned long position;
  int count, wait;
  (void)self;
  if (!PyArg_ParseTuple(args, "kii", &position, &count, &wait) || check_wait(wait) != 0) return NULL;
  if (count < 1 || count > BATCH_MAX) return PyErr_Format(PyExc_ValueError, "count must be 1 to %d", BATCH_MAX);
  entry* entries = PyMem_RawCalloc((size_t)count, sizeof(entry));
  if (!entries) return PyErr_NoMemory();
  failure f = {0};
  int n = 0;
  PyThreadState* t = enter();
  base_status st;
  if (!base_open) {
    f.step = STEP_NOT_OPEN;
  } else if (lock_status((int16_t)wait, &st, &f) == 0) {
    for (; n < count && position + (unsigned long)n <= UINT32_MAX; n++) {
      entry* e = &entries[n];
      e->m.index_position = (uint32_t)(position + (unsigned long)n);
      if (zfx_findidx(&e->m) != ZFX_FIND_OK) break;  /* past the last entry */
      read_entry(e, (int16_t)wait);
    }
    zfx_unlockzfxhdr();
  }
  leave(t);
  PyObject* out = NULL;
  if (f.step != STEP_NONE) {
    raise_failure(&f);
  } else if ((out = PyList_New(n)) != NULL) {
    for (int i = 0; i < n; i++) {
      PyObject* item = entries[i].f.step == STEP_NONE ? record(&entries[i]) : failure_object(&entries[i].f);
      if (!item) {
        Py_CLEAR(out);
        break;
      }
      PyList_SET_ITEM(out, i, item);
    }
  }
  for (int i = 0; i < n; i++) release_entry(&entries[i]);
  PyMem_RawFree(entries);
  return out;
}

/* What post composes a message of. */
typedef struct post_texts {
  const char *from, *from_number, *to, *to_number, *subject;
  Py_ssize_t from_length, from_number_length, to_length, to_number_length, subject_length;
} post_texts;

static int add_text(message* m, uint16_t type, const char* s, Py_ssize_t length, failure* f) {
  int16_t r = length > UINT16_MAX ? (int16_t)ZFX_HFIELD_TOO_LONG : zfx_addhfield(m, type, (uint16_t)length, s);
  if (r == ZFX_HFIELD_OK) return 0;
  set_failure(f, STEP_COMPOSE, "zfx_addhfield", r, 0);
  return -1;
}

/* Composes the header fields, the body's data field and the index keys.
 * The number texts are left out when empty. */
static int compose(message* m, const post_texts* p, uint32_t body_length, int mail, uint32_t index_time,
                   failure* f) {
  zfx_newmsg(m, index_time);
  if (add_text(m, HF_FROM, p->from, p->from_length, f) != 0) return -1;
  if (p->from_number_length && add_text(m, HF_FROM_NUMBER, p->from_number, p->from_number_length, f) != 0) return -1;
  if (add_text(m, HF_TO, p->to, p->to_length, f) != 0) return -1;
  if (p->to_number_length && add_text(m, HF_TO_NUMBER, p->to_number, p->to_number_length, f) != 0) return -1;
  if (add_text(m, HF_SUBJECT, p->subject, p->subject_length, f) != 0) return -1;
  if (body_length > 0) {
    int16_t d = zfx_adddfield(m, BODY_FIELD, body_length);
    if (d != ZFX_DFIELD_OK) {
      set_failure(f, STEP_COMPOSE, "zfx_adddfield", d, 0);
      return -1;
    }
  }
  /* The keys are formed from the texts as a rebuild forms them. */
  m->from = (char*)p->from;
  m->to = (char*)p->to;
  m->subject = (char*)p->subject;
  m->from_number = p->from_number_length ? (char*)p->from_number : NULL;
  m->to_number = p->to_number_length ? (char*)p->to_number : NULL;
  zfx_indexkeys(m, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
  m->from = m->to = m->subject = m->from_number = m->to_number = NULL;
  return 0;
}

/* Takes the body's data blocks and writes the body there; the status lock is
 * held. Sets header.data_offset. */
static int store_body(message* m, const base_status* st, const Py_buffer* body, int16_t wait, failure* f) {
  if (body->len == 0) return 0;
  uint32_t length = (uint32_t)body->len;
  int32_t at;
  const char* operation;
  if (st->attributes & STATUS_APPEND_ONLY) {
    operation = "zfx_tailofdata";
    at = zfx_tailofdata();
  } else {
    if (hold_map(ZFX_DATA_MAP, wait, f) != 0) return -1;
    operation = "zfx_allocdata";
    at = zfx_allocdata(length, 1);
    if (zfx_close_da() != ZFX_CLOSE_OK) {
      operation = "zfx_close_da";
      at = ZFX_NO_OFFSET;
    }
  }
  if (at == ZFX_NO_OFFSET) {
    set_failure(f, STEP_STORE, operation, ZFX_NO_OFFSET, 0);
    return -1;
  }
  m->header.data_offset = (uint32_t)at;
  int16_t w = zfx_writedata(m, 0, 0, body->buf, length);
  if (w != ZFX_DATA_OK) {
    set_failure(f, STEP_STORE, "zfx_writedata", w, 0);
    return -1;
  }
  return 0;
}

PyDoc_STRVAR(post_doc,
             "post(sender, sender_number, recipient, recipient_number, subject, body, mail,\n"
             "     time, wait) -> int\n\n"
             "Adds a message as zfxutil post does and returns its number. The texts are\n"
             "bytes without zero bytes (empty numbers are left out); the body is any\n"
             "bytes-like object; mail keys the index entry by the user numbers.");

static PyObject* py_post(PyObject* self, PyObject* args) {
  post_texts p;
  Py_buffer body;
  int mail, wait;
  unsigned long index_time;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#y#y#y#y#y*pki", &p.from, &p.from_length, &p.from_number, &p.from_number_length,
                        &p.to, &p.to_length, &p.to_number, &p.to_number_length, &p.subject, &p.subject_length, &body,
                        &mail, &index_time, &wait))
    return NULL;
  if (check_wait(wait) != 0 || index_time > UINT32_MAX) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "time must fit 32 bits");
    PyBuffer_Release(&body);
    return NULL;
  }
  if ((unsigned long long)body.len > UINT32_MAX) {
    PyBuffer_Release(&body);
    return PyErr_Format(PyExc_ValueError, "a body holds less than 4 GiB");
  }
  failure f = {0};
  message m;
  memset(&m, 0, sizeof m);
  uint32_t number = 0;
  PyThreadState* t = enter();
  base_status st;
  if (!base_open) {
    f.step = STEP_NOT_OPEN;
  } else if (compose(&m, &p, (uint32_t)body.len, mail, (uint32_t)index_time, &f) == 0 &&
             lock_status((int16_t)wait, &st, &f) == 0 && store_body(&m, &st, &body, (int16_t)wait, &f) == 0) {
    uint16_t storage = (st.attributes & STATUS_APPEND_ONLY) ? STORE_APPEND_ONLY : STORE_FIRST_FIT;
    double since = seconds();
    int16_t added = zfx_addmsg(&m, &st, storage, (int16_t)wait);
    if (added == ZFX_ADD_OK) {
      number = m.header.number;
    } else if (storage != STORE_APPEND_ONLY && m.header.number == 0 && added == ZFX_EXCLUSIVE_IN_USE) {
      /* Not yet numbered, so the code is zfx_open_ha's, not zfx_putmsg's. */
      set_failure(&f, STEP_HEADER_MAP, "zfx_addmsg", added, since);
    } else {
      set_failure(&f, STEP_ADD, "zfx_addmsg", added, 0);
      f.number = m.header.number; /* 0 unless the status counts the message */
    }
  }
  if (base_open) give_back();
  zfx_releasemsg(&m);
  leave(t);
  PyBuffer_Release(&body);
  if (f.step != STEP_NONE) return raise_failure(&f);
  return PyLong_FromUnsignedLong(number);
}

/* Whether the header map marks the message's first header block used; the
 * header map is open. */
static int storage_held(const message* m, const base_status* st) {
  uint8_t used = 0;
  uint64_t at = (uint64_t)((m->index.header_offset - st->headers_start) / HEADER_BLOCK_LEN) * ZFX_HEADER_MAP_ENTRY_LEN;
  return zfx_readfile(ZFX_HEADER_MAP, at, &used, sizeof used, NULL) == ZFX_FILE_OK && used != 0;
}

/* Marks message `number` deleted and, with `free_storage`, gives its storage
 * back; the status lock is held, and both maps are open for free_storage.
 * Sets *changed when something was written. */
static int delete_message(uint32_t number, int free_storage, const base_status* st, int16_t wait, int* changed,
                          failure* f) {
  message m;
  memset(&m, 0, sizeof m);
  m.header.number = number;
  f->number = number;
  int16_t r = zfx_findidx(&m);
  if (r != ZFX_FIND_OK) {
    set_failure(f, STEP_NOT_FOUND, "zfx_findidx", r, 0);
    return -1;
  }
  f->offset = m.index.header_offset;
  double since = seconds();
  r = zfx_lockmsghdr(&m, wait);
  if (r != ZFX_LOCK_OK) {
    set_failure(f, STEP_HEADER_LOCK, "zfx_lockmsghdr", r, since);
    return -1;
  }
  r = zfx_getmsghdr(&m);
  if (r != ZFX_READ_OK || m.header.number != number) {
    zfx_unlockmsghdr(&m);
    if (r != ZFX_READ_OK) set_failure(f, STEP_HEADER, "zfx_getmsghdr", r, 0);
    else set_failure(f, STEP_OTHER_HEADER, NULL, m.header.number, 0);
    zfx_releasemsg(&m);
    return -1;
  }
  int already = (m.header.attr & MSG_DELETED) && (m.index.attr & MSG_DELETED);
  if (!already) {
    m.header.attr |= MSG_DELETED;
    m.index.attr |= MSG_DELETED;
    r = zfx_putmsg(&m);
    if (r != ZFX_WRITE_OK) {
      zfx_unlockmsghdr(&m);
      zfx_releasemsg(&m);
      set_failure(f, STEP_MARK, "zfx_putmsg", r, 0);
      return -1;
    }
    *changed = 1;
  }
  zfx_unlockmsghdr(&m);
  /* Storage already given back is never given back twice: other messages
   * may hold those blocks by now. */
  if (free_storage && (!already || storage_held(&m, st))) {
    int16_t freed = zfx_freestorage(&m, st);
    int written = zfx_close_da() == ZFX_CLOSE_OK;
    written = zfx_close_ha() == ZFX_CLOSE_OK && written;
    *changed = 1;
    if (freed != ZFX_FREE_OK || !written) {
      zfx_releasemsg(&m);
      if (freed != ZFX_FREE_OK) set_failure(f, STEP_FREE, "zfx_freestorage", freed, 0);
      else set_failure(f, STEP_FREE, "zfx_close_da", ZFX_CLOSE_UNWRITTEN, 0);
      return -1;
    }
  }
  zfx_releasemsg(&m);
  /* On the disk before it is reported: a deletion that a power cut undid
   * would bring the message back at the next rebuild. */
  if (*changed && zfx_sync() != ZFX_SYNC_OK) {
    set_failure(f, STEP_SYNC, "zfx_sync", ZFX_SYNC_FAILED, 0);
    return -1;
  }
  return 0;
}

PyDoc_STRVAR(delete_doc,
             "delete(number: int, free: bool, wait: int) -> bool\n\n"
             "Marks the message deleted in its header and index entry (and with free\n"
             "gives its blocks back to the maps) as zfxutil delete does, then puts the\n"
             "change on the disk. Whether anything was changed.");

static PyObject* py_delete(PyObject* self, PyObject* args) {
  unsigned long number;
  int free_storage, wait;
  (void)self;
  if (!PyArg_ParseTuple(args, "kpi", &number, &free_storage, &wait) || check_wait(wait) != 0) return NULL;
  if (check_number(number) != 0) return NULL;
  failure f = {0};
  int changed = 0;
  PyThreadState* t = enter();
  base_status st;
  if (!base_open) {
    f.step = STEP_NOT_OPEN;
  } else if (lock_status((int16_t)wait, &st, &f) == 0) {
    int maps = free_storage && !(st.attributes & STATUS_APPEND_ONLY);
    /* The maps first: when another program holds one, nothing is changed. */
    if (!maps || (hold_map(ZFX_DATA_MAP, (int16_t)wait, &f) == 0 && hold_map(ZFX_HEADER_MAP, (int16_t)wait, &f) == 0))
      delete_message((uint32_t)number, maps, &st, (int16_t)wait, &changed, &f);
    give_back();
  }
  leave(t);
  if (f.step != STEP_NONE) return raise_failure(&f);
  return PyBool_FromLong(changed);
}

/* create's look at the base it replaces: refuses one that holds messages
 * unless forced, and makes sure that nobody allocates from its maps. */
static int look_at_old_base(int force, int16_t wait, failure* f) {
  uint64_t header_length = 0, data_length = 0, index_length = 0;
  zfx_filelen(ZFX_HEADER_FILE, &header_length);
  zfx_filelen(ZFX_DATA_FILE, &data_length);
  zfx_filelen(ZFX_INDEX_FILE, &index_length);
  if (header_length < ZFX_STATUS_REGION_LEN) {
    if ((data_length > 0 || index_length > 0) && !force) {
      set_failure(f, STEP_HOLDS_MESSAGES, NULL, 0, 0);
      return -1;
    }
    return 0;
  }
  base_status st;
  if (lock_status(wait, &st, f) != 0) return -1;
  int holds = st.message_count > 0 || header_length > st.headers_start || data_length > 0 || index_length > 0;
  if (holds && !force) {
    set_failure(f, STEP_HOLDS_MESSAGES, NULL, st.message_count, 0);
    return -1;
  }
  if (!(st.attributes & STATUS_APPEND_ONLY)) {
    if (hold_map(ZFX_DATA_MAP, wait, f) != 0 || hold_map(ZFX_HEADER_MAP, wait, f) != 0) return -1;
    zfx_close_da();
    zfx_close_ha();
  }
  return 0;
}

PyDoc_STRVAR(create_doc,
             "create(name: bytes, append_only: bool, force: bool, wait: int) -> None\n\n"
             "Makes the base an empty one as zfxutil create does (a base that holds\n"
             "messages only when forced). No base may be open.");

static PyObject* py_create(PyObject* self, PyObject* args) {
  const char* name;
  Py_ssize_t length;
  int append_only, force, wait;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#ppi", &name, &length, &append_only, &force, &wait)) return NULL;
  if (set_base_name(name, length) != 0 || check_wait(wait) != 0) return NULL;
  failure f = {0};
  PyThreadState* t = enter();
  if (base_open) {
    f.step = STEP_ALREADY_OPEN;
  } else {
    memset(zfx_file, 0, sizeof zfx_file);
    memcpy(zfx_file, name, (size_t)length);
    double since = seconds();
    int16_t r = zfx_open((int16_t)wait);
    if (r != ZFX_OPEN_OK) {
      set_failure(&f, STEP_OPEN, "zfx_open", r, since);
    } else {
      if (look_at_old_base(force, (int16_t)wait, &f) == 0) {
        since = seconds();
        r = zfx_initbase(0, 0, 0, append_only ? STATUS_APPEND_ONLY : 0, (int16_t)wait);
        if (r != ZFX_INIT_OK) set_failure(&f, STEP_CREATE, "zfx_initbase", r, since);
      }
      give_back();
      zfx_close();
    }
  }
  leave(t);
  if (f.step != STEP_NONE) return raise_failure(&f);
  Py_RETURN_NONE;
}

/* ---------------------------------------------------------------------------
 * The module */

/* The names of the codes that the operations above report, by operation:
 * zfx_addmsg passes on the codes of zfx_open_ha and zfx_putmsg too. */
typedef struct code_name {
  const char* operation;
  int code;
  const char* name;
} code_name;
#define CODE(operation, name) {operation, name, #name}
static const code_name CODE_NAMES[] = {
    CODE("zfx_open", ZFX_OPEN_NO_DATA_FILE),
    CODE("zfx_open", ZFX_OPEN_NO_HEADER_FILE),
    CODE("zfx_open", ZFX_OPEN_NO_INDEX_FILE),
    CODE("zfx_open", ZFX_OPEN_LOCKED),
    CODE("zfx_open", ZFX_OPEN_NOT_A_BASE),
    CODE("zfx_open", ZFX_OPEN_TOO_OLD),
    CODE("zfx_lockzfxhdr", ZFX_LOCK_TIMEOUT),
    CODE("zfx_lockmsghdr", ZFX_LOCK_TIMEOUT),
    CODE("zfx_getstatus", ZFX_STATUS_FAILED),
    CODE("zfx_findidx", ZFX_FIND_NONE),
    CODE("zfx_getmsghdr", ZFX_READ_SHORT),
    CODE("zfx_getmsghdr", ZFX_READ_NOT_A_HEADER),
    CODE("zfx_getmsghdr", ZFX_READ_NO_MEMORY),
    CODE("zfx_getmsghdr", ZFX_READ_DATA_FIELD_CUT),
    CODE("zfx_getmsghdr", ZFX_READ_FIELD_CUT),
    CODE("zfx_getmsghdr", ZFX_READ_FIELD_DATA_CUT),
    CODE("zfx_getmsghdr", ZFX_READ_NO_TEXTS),
    CODE("zfx_getmsghdr", ZFX_READ_DATA_FIELDS_CUT),
    CODE("zfx_getmsghdr", ZFX_READ_TOO_OLD),
    CODE("zfx_readdata", ZFX_DATA_NO_FIELD),
    CODE("zfx_readdata", ZFX_DATA_OUTSIDE),
    CODE("zfx_readdata", ZFX_DATA_FAILED),
    CODE("zfx_writedata", ZFX_DATA_NO_FIELD),
    CODE("zfx_writedata", ZFX_DATA_OUTSIDE),
    CODE("zfx_writedata", ZFX_DATA_FAILED),
    CODE("zfx_open_da", ZFX_EXCLUSIVE_FAILED),
    CODE("zfx_open_da", ZFX_EXCLUSIVE_IN_USE),
    CODE("zfx_open_da", ZFX_EXCLUSIVE_NO_STREAM),
    CODE("zfx_open_ha", ZFX_EXCLUSIVE_FAILED),
    CODE("zfx_open_ha", ZFX_EXCLUSIVE_IN_USE),
    CODE("zfx_open_ha", ZFX_EXCLUSIVE_NO_STREAM),
    CODE("zfx_close_da", ZFX_CLOSE_UNWRITTEN),
    CODE("zfx_allocdata", ZFX_NO_OFFSET),
    CODE("zfx_tailofdata", ZFX_NO_OFFSET),
    CODE("zfx_addhfield", ZFX_HFIELD_NO_MEMORY),
    CODE("zfx_addhfield", ZFX_HFIELD_NO_MEMORY_SLOTS),
    CODE("zfx_addhfield", ZFX_HFIELD_TOO_LONG),
    CODE("zfx_addhfield", ZFX_HFIELD_NO_MEMORY_BUFFER),
    CODE("zfx_adddfield", ZFX_DFIELD_NO_MEMORY),
    CODE("zfx_adddfield", ZFX_DFIELD_TOO_LONG),
    CODE("zfx_addmsg", ZFX_ADD_LOCKED),
    CODE("zfx_addmsg", ZFX_ADD_NO_STATUS),
    CODE("zfx_addmsg", ZFX_ADD_STATUS_UNWRITTEN),
    CODE("zfx_addmsg", ZFX_ADD_TOO_LONG),
    CODE("zfx_addmsg", ZFX_ADD_UNREADABLE),
    CODE("zfx_addmsg", ZFX_ADD_BODY_NOT_ON_DISK),
    CODE("zfx_addmsg", ZFX_ADD_NOT_ON_DISK),
    CODE("zfx_addmsg", ZFX_ADD_NO_SPACE),
    CODE("zfx_addmsg", ZFX_EXCLUSIVE_FAILED),
    CODE("zfx_addmsg", ZFX_EXCLUSIVE_IN_USE),
    CODE("zfx_addmsg", ZFX_EXCLUSIVE_NO_STREAM),
    CODE("zfx_addmsg", ZFX_WRITE_SEEK),
    CODE("zfx_addmsg", ZFX_WRITE_FIXED_PART),
    CODE("zfx_addmsg", ZFX_WRITE_DATA_FIELD),
    CODE("zfx_addmsg", ZFX_WRITE_FIELD),
    CODE("zfx_addmsg", ZFX_WRITE_FIELD_DATA),
    CODE("zfx_addmsg", ZFX_WRITE_FILL),
    CODE("zfx_addmsg", ZFX_WRITE_INDEX),
    CODE("zfx_putmsg", ZFX_WRITE_SEEK),
    CODE("zfx_putmsg", ZFX_WRITE_FIXED_PART),
    CODE("zfx_putmsg", ZFX_WRITE_DATA_FIELD),
    CODE("zfx_putmsg", ZFX_WRITE_FIELD),
    CODE("zfx_putmsg", ZFX_WRITE_FIELD_DATA),
    CODE("zfx_putmsg", ZFX_WRITE_FILL),
    CODE("zfx_putmsg", ZFX_WRITE_INDEX),
    CODE("zfx_freestorage", ZFX_FREE_SEEK),
    CODE("zfx_freestorage", ZFX_FREE_READ),
    CODE("zfx_freestorage", ZFX_FREE_SEEK_BACK),
    CODE("zfx_freestorage", ZFX_FREE_WRITE),
    CODE("zfx_sync", ZFX_SYNC_FAILED),
    CODE("zfx_initbase", ZFX_INIT_LOCKED),
    CODE("zfx_initbase", ZFX_INIT_FAILED),
};

/* CODE_NAMES as {operation: {code: "NAME" or "NAME or OTHER"}}. */
static PyObject* code_names(void) {
  PyObject* out = PyDict_New();
  for (size_t i = 0; out && i < sizeof CODE_NAMES / sizeof CODE_NAMES[0]; i++) {
    const code_name* c = &CODE_NAMES[i];
    PyObject* codes = PyDict_GetItemString(out, c->operation); /* borrowed */
    if (!codes) {
      codes = PyDict_New();
      if (!codes || PyDict_SetItemString(out, c->operation, codes) != 0) {
        Py_XDECREF(codes);
        Py_CLEAR(out);
        break;
      }
      Py_DECREF(codes);
    }
    PyObject* key = PyLong_FromLong(c->code);
    PyObject* before = key ? PyDict_GetItem(codes, key) : NULL; /* borrowed */
    PyObject* name = before ? PyUnicode_FromFormat("%U or %s", before, c->name) : PyUnicode_FromString(c->name);
    if (!key || !name || PyDict_SetItem(codes, key, name) != 0) Py_CLEAR(out);
    Py_XDECREF(key);
    Py_XDECREF(name);
  }
  return out;
}

static PyMethodDef METHODS[] = {
    {"lookup", py_lookup, METH_VARARGS, lookup_doc},
    {"open", py_open, METH_VARARGS, open_doc},
    {"close", py_close, METH_NOARGS, close_doc},
    {"status", py_status, METH_VARARGS, status_doc},
    {"read", py_read, METH_VARARGS, read_doc},
    {"read_batch", py_read_batch, METH_VARARGS, read_batch_doc},
    {"post", py_post, METH_VARARGS, post_doc},
    {"delete", py_delete, METH_VARARGS, delete_doc},
    {"create", py_create, METH_VARARGS, create_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "zfx._zfx", "The message base library's operations, each done whole.", -1, METHODS,
    NULL, NULL, NULL, NULL,
};

#define ADD_INT(module, name) PyModule_AddIntConstant(module, #name, (long)(name))

static int add_constants(PyObject* m) {
  int failed = 0;
  /* What failed */
  failed |= ADD_INT(m, STEP_ALREADY_OPEN) | ADD_INT(m, STEP_NOT_OPEN) | ADD_INT(m, STEP_OPEN) |
            ADD_INT(m, STEP_STATUS_LOCK) | ADD_INT(m, STEP_STATUS) | ADD_INT(m, STEP_NOT_FOUND) |
            ADD_INT(m, STEP_HEADER_LOCK) | ADD_INT(m, STEP_HEADER) | ADD_INT(m, STEP_OTHER_HEADER) |
            ADD_INT(m, STEP_BODY) | ADD_INT(m, STEP_NO_MEMORY) | ADD_INT(m, STEP_DATA_MAP) |
            ADD_INT(m, STEP_HEADER_MAP) | ADD_INT(m, STEP_COMPOSE) | ADD_INT(m, STEP_STORE) | ADD_INT(m, STEP_ADD) |
            ADD_INT(m, STEP_MARK) | ADD_INT(m, STEP_FREE) | ADD_INT(m, STEP_SYNC) | ADD_INT(m, STEP_HOLDS_MESSAGES) |
            ADD_INT(m, STEP_CREATE);
  /* The library's constants and the codes that the Python layer tells apart */
  failed |= ADD_INT(m, MSG_DELETED) | ADD_INT(m, STATUS_APPEND_ONLY) | ADD_INT(m, ZFX_NAME_MAX) |
            ADD_INT(m, ZFX_HEADER_MAX) | ADD_INT(m, ZFX_OLDEST_VERSION) | ADD_INT(m, ZFX_STATUS_REGION_LEN) |
            ADD_INT(m, ZFX_MSG_HEADER_LEN) | ADD_INT(m, ZFX_HEADER_FILE) | ADD_INT(m, ZFX_DATA_FILE) |
            ADD_INT(m, ZFX_INDEX_FILE) | ADD_INT(m, ZFX_DATA_MAP) | ADD_INT(m, ZFX_HEADER_MAP) |
            ADD_INT(m, ZFX_HISTORY_FILE) | ADD_INT(m, ZFX_LOOKUP_FOUND) | ADD_INT(m, ZFX_LOOKUP_MISSING) |
            ADD_INT(m, ZFX_LOOKUP_AMBIGUOUS) | ADD_INT(m, ZFX_LOOKUP_TOO_LONG);
  failed |= ADD_INT(m, ZFX_OPEN_NO_DATA_FILE) | ADD_INT(m, ZFX_OPEN_NO_HEADER_FILE) |
            ADD_INT(m, ZFX_OPEN_NO_INDEX_FILE) | ADD_INT(m, ZFX_OPEN_LOCKED) | ADD_INT(m, ZFX_OPEN_NOT_A_BASE) |
            ADD_INT(m, ZFX_OPEN_TOO_OLD) | ADD_INT(m, ZFX_LOCK_TIMEOUT) | ADD_INT(m, ZFX_EXCLUSIVE_IN_USE) |
            ADD_INT(m, ZFX_HFIELD_TOO_LONG) | ADD_INT(m, ZFX_DFIELD_TOO_LONG) | ADD_INT(m, ZFX_DATA_OUTSIDE) |
            ADD_INT(m, ZFX_ADD_NOT_ON_DISK) | ADD_INT(m, ZFX_INIT_LOCKED);
  if (failed) return -1;

  PyObject* extensions = PyTuple_New(ZFX_FILE_KINDS);
  for (int i = 0; extensions && i < ZFX_FILE_KINDS; i++) {
    PyObject* e = PyUnicode_FromString(zfx_fileext(i));
    if (!e) Py_CLEAR(extensions);
    else PyTuple_SET_ITEM(extensions, i, e);
  }
  if (!extensions || PyModule_AddObject(m, "FILE_EXTENSIONS", extensions) != 0) {
    Py_XDECREF(extensions);
    return -1;
  }
  PyObject* names = code_names();
  if (!names || PyModule_AddObject(m, "CODE_NAMES", names) != 0) {
    Py_XDECREF(names);
    return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit__zfx(void) {
  PyObject* m = PyModule_Create(&MODULE);
  if (!m) return NULL;
  if (!library_lock && !(library_lock = PyThread_allocate_lock())) {
    Py_DECREF(m);
    return PyErr_NoMemory();
  }
  if (!Failure) {
    Failure = PyErr_NewExceptionWithDoc("zfx._zfx.Failure",
                                        "A failed step: (step, operation, code, waited, number, offset).", NULL, NULL);
    if (!Failure) {
      Py_DECREF(m);
      return NULL;
    }
  }
  Py_INCREF(Failure); /* PyModule_AddObject takes this reference; the module keeps its own */
  if (PyModule_AddObject(m, "Failure", Failure) != 0) {
    Py_DECREF(Failure);
    Py_DECREF(m);
    return NULL;
  }
  if (add_constants(m) != 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
