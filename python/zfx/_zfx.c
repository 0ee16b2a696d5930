/* _zfx.c: the zfx package's extension module, over the library's handles.
 *
 * A Handle is one open base, a zfx_base of its own; each of its methods is
 * one whole operation of the library (zfx_base_status, zfx_read, zfx_post,
 * zfx_delete), and a Cursor's next_batch is a run of zfx_cursor_next. The
 * library takes the locks and does every step; zfx/__init__.py gives these
 * their Python API. They take and return plain values (bytes, ints,
 * tuples).
 *
 * The library serves each handle from one thread at a time, and different
 * handles from different threads at once. So every call on a Handle (its
 * cursors' included) holds the handle's own lock, and gives up the GIL
 * while it runs (a lock may be retried for the handle's wait), so that the
 * process's other threads go on meanwhile, on other bases too. Work
 * without the GIL touches no Python object: it fills plain records, which
 * are turned into Python values once the GIL is back.
 *
 * An operation that fails raises _zfx.Failure, whose arguments are the
 * handle's failure record (zfx_last_failure) and what the call knew:
 * (text, operation, code, code_name, step, step_code, step_code_name, file,
 * os_error, os_text, path, waited, number). text is zfx_failure_text's
 * line; operation and step are operation names (zfx_op_name; step None
 * when no inner step failed), the codes with their names (zfx_code_name);
 * file the file kind concerned (None when none), os_error and os_text the
 * system's reason (0 and None when none), path the file's name (None);
 * waited the seconds the call took (for a lock, the time waited); number
 * the message concerned, or 0. An open or a create that fails leaves no
 * handle, so its Failure holds the code alone.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zfx.h"

/* Messages read by one call of Cursor.next_batch, at most. */
#define BATCH_MAX 64

/* The exception class raised for library failures. It stays null until PyInit__zfx makes it; this
   static reference then keeps it alive for the functions that raise it, apart from the module's
   own reference. */
static PyObject* Failure;
/* Declared ahead of its initialiser because new_handle and handle_cursor need the type objects,
   while the initialisers name method tables that in turn name functions defined later. */
static PyTypeObject HandleType;
static PyTypeObject CursorType;

/* Between enter and leave a method must test base before using it, since another thread may have
   closed the handle while this one waited. The encoding is written once, in new_handle, so it can
   be read after the lock has been given back. */
typedef struct Handle {
  PyObject_HEAD
  zfx_base* base;           /* null once closed; changed under lock */
  PyThread_type_lock lock;  /* held by the call that uses base */
  char encoding[64];        /* of the texts */
} Handle;

/* The cursor's own pointer is guarded by its handle's lock; it has none of its own. The walk is
   usable only while both this cursor and the handle's base are non-null, which cursor_next_batch
   tests together. */
typedef struct Cursor {
  PyObject_HEAD
  Handle* handle;      /* a reference: the cursor walks its base */
  zfx_cursor* cursor;  /* null once closed */
  PyTypeObject* made;  /* a reference: the tuple type each record is made as */
} Cursor;

/* What a failed call hands to Failure: the failure record, copied while
 * the handle's lock was held. */
typedef struct failure {
  zfx_failure record;
  /* In seconds, from the time the caller noted. Most methods note it before enter, so a wait for
     another thread's call on the same handle is counted too. */
  double waited;
  /* 0 when the failure concerns the whole base and not one message. */
  uint32_t number;
} failure;

/* ---------------------------------------------------------------------------
 * Taking turns at a handle */

static PyThreadState* enter(Handle* h) {
  PyThreadState* t = PyEval_SaveThread();
  PyThread_acquire_lock(h->lock, WAIT_LOCK);
  return t;
}

/* Ends the stretch begun by enter, with the thread state enter returned. After it another thread
   may use or close the base at once, so whatever the caller still needs from it must have been
   copied before. */
static void leave(Handle* h, PyThreadState* t) {
  PyThread_release_lock(h->lock);
  PyEval_RestoreThread(t);
}

/* The monotonic clock does not jump when the system's time is set, so the difference of two
   readings is a real duration. For example, 2 s and 500000000 ns give 2.5. */
static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Notes the handle's failure record; the handle's lock is held. */
static void note_failure(Handle* h, failure* f, double since, uint32_t number) {
  /* Copied as a whole struct: after leave another thread can start an operation on this handle or
     close it, and a kept pointer would then no longer describe this failure. */
  f->record = *zfx_last_failure(h->base);
  f->waited = seconds() - since;
  f->number = number;
}

/* An open or a create that failed: it left no handle, and the thread keeps
 * its record (zfx_last_failure(NULL)); taken in the thread that failed. */
static void open_failure(failure* f, double since) {
  /* Clears number as well, so a failed open or create reports message 0. */
  memset(f, 0, sizeof *f);
  f->record = *zfx_last_failure(NULL);
  f->waited = seconds() - since;
}

/* ---------------------------------------------------------------------------
 * Python values; the GIL is held */

static PyObject* none(void) { Py_RETURN_NONE; }

/* Gives a new reference in both cases, so the result can be handed to the N format of
   Py_BuildValue. An absent name and an empty one both become None. */
static PyObject* name_or_none(const char* name) {
  if (!name || !name[0]) return none();
  return PyUnicode_FromString(name);
}

/* Builds the exception instance without raising it, or returns NULL with a Python error set.
   raise_failure raises the result, while post_many and next_batch return it as a value beside the
   work that did succeed. It needs the GIL, so it works from the copied record after leave. */
static PyObject* failure_object(const failure* f) {
  const zfx_failure* r = &f->record;
  char text[512];
  zfx_failure_text(r, text, sizeof text);
  int has_step = r->step != ZFX_OP_NONE;
  PyObject* step_code = has_step ? PyLong_FromLong(r->step_code) : none();
  PyObject* file = r->file >= 0 ? PyLong_FromLong(r->file) : none();
  /* These two are made ahead of the tuple and are owned here until Py_BuildValue takes them, so a
     failure of either must release the other. */
  if (!step_code || !file) {
    Py_XDECREF(step_code);
    Py_XDECREF(file);
    return NULL;
  }
  /* The N items hand their references over to the tuple, so none is released here afterwards. The
     order of the items is the interface of Failure: Python code picks them out of the exception's
     arguments by position. */
  PyObject* args = Py_BuildValue("(sNiNNNNNiNNdk)", text, name_or_none(zfx_op_name(r->operation)), (int)r->code,
                                 name_or_none(zfx_code_name(r->operation, r->code)),
                                 has_step ? name_or_none(zfx_op_name(r->step)) : none(), step_code,
                                 has_step ? name_or_none(zfx_code_name(r->step, r->step_code)) : none(),
                                 file, (int)r->os_error, name_or_none(r->os_text), name_or_none(r->path), f->waited,
                                 (unsigned long)f->number);
  if (!args) return NULL;
  /* A tuple passed as the argument list is spread, so the exception's args are the thirteen values
     themselves and not one nested tuple. */
  PyObject* out = PyObject_CallObject(Failure, args);
  Py_DECREF(args);
  return out;
}

/* Returns NULL in every case, so a method can write "return raise_failure(&f)". When the instance
   cannot be built, the error met while building it is left set instead. */
static PyObject* raise_failure(const failure* f) {
  PyObject* e = failure_object(f);
  if (e) {
    PyErr_SetObject(Failure, e);
    Py_DECREF(e);
  }
  return NULL;
}

/* A null text becomes None, an empty one an empty string. With surrogateescape a byte the encoding
   cannot decode does not raise: 0xE9 in an ASCII text becomes U+DCE9, and encoding with the same
   handler gives 0xE9 back. */
static PyObject* text(const char* s, const char* encoding) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_Decode(s, (Py_ssize_t)strlen(s), encoding, "surrogateescape");
}

/* The record of a message read, in the order of zfx.Message's fields:
 * (number, sender, recipient, subject, time, flags, body, sender_number,
 * recipient_number, position, offset). A deleted message whose header
 * block a later post took is given from its index entry alone: empty
 * texts and body, the entry's time and flags. */
static PyObject* record(const zfx_msg* msg, const char* encoding) {
  const message* m = &msg->record;
  /* The header read belongs to another message when its number differs from the index entry's. An
     entry numbered 7 whose header says 12 is therefore reported as 7, and nothing from the header
     of 12 is used. */
  if (m->header.number != m->index.number) {
    return Py_BuildValue("(kssskiy#OOkk)", (unsigned long)m->index.number, "", "", "", (unsigned long)m->index.time,
                         (int)m->index.attr, "", (Py_ssize_t)0, Py_None, Py_None, (unsigned long)m->index_position,
                         (unsigned long)m->index.header_offset);
  }
  /* The null body must be replaced: PyBytes_FromStringAndSize takes a null pointer as a request
     for an object with unfilled contents. The length is passed apart, so a body may hold zero
     bytes. */
  PyObject* body = PyBytes_FromStringAndSize(msg->body ? (const char*)msg->body : "", (Py_ssize_t)msg->body_length);
  if (!body) return NULL;
  /* Here number, time and flags come from the header, whereas the branch above takes them from the
     index entry. Position and offset come from the index side in both, and both tuples have eleven
     items in the same order, as the made type expects. */
  return Py_BuildValue("(kNNNkiNNNkk)", (unsigned long)m->header.number, text(m->from, encoding),
                       text(m->to, encoding), text(m->subject, encoding), (unsigned long)m->header.index_time,
                       (int)m->header.attr, body, text(m->from_number, encoding), text(m->to_number, encoding),
                       (unsigned long)m->index_position, (unsigned long)m->index.header_offset);
}

/* The record of a message read as an instance of `made`, a subtype of tuple
 * without instance dictionaries (zfx.Message), made as tuple.__new__(made,
 * record) makes it, so that a walk hands out each message without a call
 * back into Python for it. */
static PyObject* record_made(PyTypeObject* made, const zfx_msg* msg, const char* encoding) {
  PyObject* items = record(msg, encoding);
  if (!items) return NULL;
  /* tuple's constructor takes one argument, the sequence to copy from, so the record is wrapped in
     a tuple of one. */
  PyObject* args = PyTuple_Pack(1, items);
  Py_DECREF(items);
  if (!args) return NULL;
  /* Calling tuple's own tp_new skips any __new__ or __init__ that made defines, and nothing here
     checks the number of items against the type's fields. handle_cursor has already made sure that
     made is a subtype of tuple. */
  PyObject* o = PyTuple_Type.tp_new(made, args, NULL);
  Py_DECREF(args);
  return o;
}

static PyObject* closed_base(void) {
  PyErr_SetString(PyExc_ValueError, "operation on a closed base");
  return NULL;
}

/* The numbers are parsed with the k format, which wraps instead of raising. Where long has 64
   bits, -1 arrives as 18446744073709551615 and is refused here; without the upper bound the later
   cast to uint32_t would turn it into message 4294967295. */
static int check_number(unsigned long number) {
  if (number == 0 || number > UINT32_MAX) {
    PyErr_Format(PyExc_ValueError, "no message has the number %lu", number);
    return -1;
  }
  return 0;
}

/* ---------------------------------------------------------------------------
 * Opening and creating */

/* The options of an open or a create; -1 with an exception set when the
 * arguments are out of range. */
static int options(zfx_options* o, int wait, const char* encoding, const char* name, Py_ssize_t length) {
  /* A zero byte inside the name makes strlen stop short of the length Python gave. Without this
     test "a\0b" would reach the library as "a" and could open a different base. */
  if (length == 0 || length > (Py_ssize_t)ZFX_NAME_MAX || (Py_ssize_t)strlen(name) != length) {
    PyErr_Format(PyExc_ValueError, "a base name is 1 to %d bytes without zero bytes", (int)ZFX_NAME_MAX);
    return -1;
  }
  /* The library's retry time is an int16_t, so a larger value would change in the cast below. */
  if (wait < 0 || wait > INT16_MAX) {
    PyErr_SetString(PyExc_ValueError, "wait must be 0 to 32767 seconds");
    return -1;
  }
  /* The bound that the strcpy in new_handle relies on: at most 63 bytes and the terminator fit the
     field. Only the length is checked here; whether Python knows the encoding shows when a text is
     decoded. */
  if (strlen(encoding) >= sizeof ((Handle*)NULL)->encoding) {
    PyErr_Format(PyExc_ValueError, "no such encoding: %s", encoding);
    return -1;
  }
  /* Defaults first, then the changes; py_create sets force and attributes after this call for the
     same reason. */
  zfx_options_default(o);
  o->retry_time = (int16_t)wait;
  return 0;
}

/* Takes over the open base: from here on it is closed either by the handle's deallocation or, when
   no handle could be made, right here. The caller must not close it again. */
static PyObject* new_handle(zfx_base* base, const char* encoding) {
  Handle* h = PyObject_New(Handle, &HandleType);
  if (!h) {
    zfx_base_close(base);
    return NULL;
  }
  /* PyObject_New leaves the fields unfilled. All three are set before the test of the lock,
     because the Py_DECREF below runs handle_dealloc, which closes base and looks at lock. */
  h->base = base;
  h->lock = PyThread_allocate_lock();
  strcpy(h->encoding, encoding);
  if (!h->lock) {
    Py_DECREF(h);
    return PyErr_NoMemory();
  }
  return (PyObject*)h;
}

/* Opens or creates; the GIL is given up meanwhile. */
static PyObject* open_handle(int create, const char* name, const zfx_options* o, const char* encoding) {
  zfx_base* base = NULL;
  failure f;
  double since = seconds();
  int16_t r;
  /* No handle exists yet, so there is no lock to take and no other thread can reach this base;
     giving up the GIL is enough. */
  Py_BEGIN_ALLOW_THREADS
  r = create ? zfx_base_create(name, o, &base) : zfx_base_open(name, o, &base);
  /* Must stay inside this block, directly after the failed call: the record is kept per thread,
     and later library work in this thread could replace it. */
  if (r != ZFX_OK) open_failure(&f, since);
  Py_END_ALLOW_THREADS
  if (r != ZFX_OK) return raise_failure(&f);
  return new_handle(base, encoding);
}

PyDoc_STRVAR(open_doc,
             "open(name: bytes, wait: int, encoding: str) -> Handle\n\n"
             "Opens the base (zfx_base_open, nothing created) with the retry time\n"
             "`wait`; its texts are decoded with the encoding.");

static PyObject* py_open(PyObject* self, PyObject* args) {
  const char* name;
  Py_ssize_t length;
  int wait;
  const char* encoding;
  zfx_options o;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#is", &name, &length, &wait, &encoding)) return NULL;
  if (options(&o, wait, encoding, name, length) != 0) return NULL;
  return open_handle(0, name, &o, encoding);
}

PyDoc_STRVAR(create_doc,
             "create(name: bytes, append_only: bool, force: bool, wait: int, encoding: str) -> Handle\n\n"
             "Creates an empty base and opens it (zfx_base_create): one that is there\n"
             "already is made empty only when forced.");

static PyObject* py_create(PyObject* self, PyObject* args) {
  const char* name;
  Py_ssize_t length;
  int append_only, force, wait;
  const char* encoding;
  zfx_options o;
  (void)self;
  if (!PyArg_ParseTuple(args, "y#ppis", &name, &length, &append_only, &force, &wait, &encoding)) return NULL;
  if (options(&o, wait, encoding, name, length) != 0) return NULL;
  /* force is 0 or 1 from the p format. It is set only here, so py_open passes whatever
     zfx_options_default left. */
  o.force = force;
  o.attributes = append_only ? STATUS_APPEND_ONLY : 0;
  return open_handle(1, name, &o, encoding);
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
  /* The upper limit also keeps the sum below within 32 bits: 65536 + 4096 = 69632 at most. */
  if ((Py_ssize_t)strlen(name) != length || length > 65536)
    return PyErr_Format(PyExc_ValueError, "a file name is at most 65536 bytes without zero bytes");
  uint32_t cap = (uint32_t)length + 4096; /* room for every component found in other letters */
  /* The raw allocator is one that may be used without the GIL, and the block is filled while the
     GIL is given up. */
  char* path = PyMem_RawMalloc(cap);
  if (!path) return PyErr_NoMemory();
  int16_t r;
  Py_BEGIN_ALLOW_THREADS
  r = zfx_lookup(name, path, cap);
  Py_END_ALLOW_THREADS
  PyObject* out = Py_BuildValue("(iy)", (int)r, r == ZFX_LOOKUP_TOO_LONG ? "" : path);
  PyMem_RawFree(path);
  return out;
}

/* ---------------------------------------------------------------------------
 * A handle's operations */

PyDoc_STRVAR(close_doc, "close() -> None\n\nCloses the handle (zfx_base_close); a closed one stays closed.");

static PyObject* handle_close(Handle* h, PyObject* unused) {
  (void)unused;
  PyThreadState* t = enter(h);
  zfx_base_close(h->base);
  /* Set to null before the lock is given back, so a call already waiting in enter finds the handle
     closed and raises ValueError instead of using a freed base. The close itself waits for a
     running operation to end. */
  h->base = NULL;
  leave(h, t);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(set_wait_doc,
             "set_wait(wait: int) -> None\n\n"
             "How long the handle's later operations retry a lock (zfx_base_retry).");

static PyObject* handle_set_wait(Handle* h, PyObject* args) {
  int wait;
  if (!PyArg_ParseTuple(args, "i", &wait)) return NULL;
  PyThreadState* t = enter(h);
  zfx_base_retry(h->base, (int16_t)wait);
  leave(h, t);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(status_doc,
             "status() -> tuple\n\n"
             "The status under the status lock (zfx_base_status): (last_number,\n"
             "message_count, headers_start, setting_a, setting_b, setting_c, attributes).");

static PyObject* handle_status(Handle* h, PyObject* unused) {
  (void)unused;
  base_status st;
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_base_status(h->base, &st);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  /* Remembered under the lock: once leave has run, h->base may be changed by a close in another
     thread and would no longer tell what this call found. */
  int open = h->base != NULL;
  leave(h, t);
  if (!open) return closed_base();
  if (r != ZFX_OK) return raise_failure(&f);
  return Py_BuildValue("(kkkkkii)", (unsigned long)st.last_number, (unsigned long)st.message_count,
                       (unsigned long)st.headers_start, (unsigned long)st.setting_a, (unsigned long)st.setting_b,
                       (int)st.setting_c, (int)st.attributes);
}

PyDoc_STRVAR(read_doc,
             "read(number: int) -> tuple\n\n"
             "Message `number`, header and body (zfx_read); the record as zfx.Message\n"
             "has it.");

static PyObject* handle_read(Handle* h, PyObject* args) {
  unsigned long number;
  if (!PyArg_ParseTuple(args, "k", &number) || check_number(number) != 0) return NULL;
  zfx_msg m;
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_read(h->base, (uint32_t)number, &m);
    if (r != ZFX_OK) note_failure(h, &f, since, (uint32_t)number);
  }
  int open = h->base != NULL;
  leave(h, t);
  /* r is still ZFX_OK when the base was closed, so this test has to come first; otherwise the
     record below would be read although nothing filled it. The other methods keep the same order. */
  if (!open) return closed_base();
  if (r != ZFX_OK) return raise_failure(&f);
  /* The values are copied into Python objects with the GIL held and without the handle's lock, as
     m belongs to this call. It is released whether or not the conversion succeeded. */
  PyObject* out = record(&m, h->encoding);
  zfx_msg_release(&m);
  return out;
}

/* The fields of one message from a tuple (sender, sender_number,
 * recipient, recipient_number, subject, body, time): 0, or -1 with an
 * exception set. *body is held (PyBuffer_Release it) on success. */
static int post_fields(PyObject* item, zfx_post_fields* p, Py_buffer* body) {
  const char *from, *from_number, *to, *to_number, *subject;
  unsigned long index_time;
  if (!PyTuple_Check(item)) {
    PyErr_SetString(PyExc_TypeError, "a message is a tuple");
    return -1;
  }
  /* The text pointers reach into the bytes objects of the tuple and nothing is copied, so those
     objects must outlive the posting. The y format refuses texts with zero bytes. When a later
     item fails to parse, PyArg_ParseTuple releases the body buffer itself. */
  if (!PyArg_ParseTuple(item, "yyyyyy*k", &from, &from_number, &to, &to_number, &subject, body, &index_time))
    return -1;
  /* The buffer is already held at this point, so this way out has to release it. A body of exactly
     4294967295 bytes is refused too, so the length stored is at most 4294967294. */
  if (index_time > UINT32_MAX || (unsigned long long)body->len >= UINT32_MAX) {
    PyBuffer_Release(body);
    PyErr_Format(PyExc_ValueError, "time must fit 32 bits and a body holds less than 4 GiB");
    return -1;
  }
  /* Fields not set below stay zero or null. */
  memset(p, 0, sizeof *p);
  p->from = from;
  p->to = to;
  p->subject = subject;
  /* An empty bytes object stands for "no number" on the Python side; the library gets null for it. */
  p->from_number = from_number[0] ? from_number : NULL;
  p->to_number = to_number[0] ? to_number : NULL;
  /* Points into the caller's object, without a copy. The held buffer keeps that memory in place; a
     bytearray, for one, cannot be resized until it is released. */
  p->body = body->buf;
  p->body_length = (uint32_t)body->len;
  p->index_time = (uint32_t)index_time;
  return 0;
}

PyDoc_STRVAR(post_doc,
             "post(message, mail) -> int\n\n"
             "Posts a message (zfx_post, the key mode set for it with zfx_base_keys)\n"
             "and returns its number. message is a tuple (sender, sender_number,\n"
             "recipient, recipient_number, subject, body, time): the texts are bytes\n"
             "without zero bytes (empty numbers are left out), the body any bytes-like\n"
             "object, time 0 the time of posting; mail keys the index entry by the\n"
             "user numbers.");

static PyObject* handle_post(Handle* h, PyObject* args) {
  PyObject* item;
  int mail;
  if (!PyArg_ParseTuple(args, "Op", &item, &mail)) return NULL;
  zfx_post_fields fields;
  Py_buffer body;
  if (post_fields(item, &fields, &body) != 0) return NULL;
  uint32_t number = 0;
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    /* The key mode belongs to the handle and not to the single post. It is set anew inside the
       same locked stretch, so a post from another thread with the other mode cannot come between
       the two calls. */
    zfx_base_keys(h->base, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
    r = zfx_post(h->base, &fields, &number);
    if (r != ZFX_OK) note_failure(h, &f, since, number);
  }
  int open = h->base != NULL;
  leave(h, t);
  /* Needs the GIL, hence after leave, and comes before the returns below so that the buffer is
     released on success, on failure and on a closed base alike. */
  PyBuffer_Release(&body);
  if (!open) return closed_base();
  if (r != ZFX_OK) return raise_failure(&f);
  return PyLong_FromUnsignedLong(number);
}

PyDoc_STRVAR(post_many_doc,
             "post_many(messages, mail) -> (numbers, failure)\n\n"
             "Posts a batch (zfx_post_many): messages is a list of post's message\n"
             "tuples. numbers holds each message's number, 0 for one\n"
             "that is not in the base; failure is None, or the Failure that ended the\n"
             "batch (not raised: the numbers say which messages went in).");

static PyObject* handle_post_many(Handle* h, PyObject* args) {
  PyObject* list;
  int mail;
  if (!PyArg_ParseTuple(args, "O!p", &PyList_Type, &list, &mail)) return NULL;
  Py_ssize_t n = PyList_GET_SIZE(list);
  /* At least one element is asked for, so an empty list gives real pointers too and null means out
     of memory. The zeroed numbers are what stands for messages that never got one. */
  zfx_post_fields* fields = PyMem_Calloc(n ? (size_t)n : 1, sizeof *fields);
  Py_buffer* bodies = PyMem_Calloc(n ? (size_t)n : 1, sizeof *bodies);
  uint32_t* numbers = PyMem_Calloc(n ? (size_t)n : 1, sizeof *numbers);
  PyObject* out = NULL;
  /* Counts the messages whose body buffer is held. The clean-up releases just these: if the third
     of five tuples is malformed, parsed is 2, and bodies 0 and 1 are released. */
  Py_ssize_t parsed = 0;
  if (!fields || !bodies || !numbers) {
    PyErr_NoMemory();
    goto done;
  }
  /* The whole list is parsed before the first message is posted, so a malformed tuple anywhere
     raises with the base unchanged. */
  for (; parsed < n; parsed++) {
    if (post_fields(PyList_GET_ITEM(list, parsed), &fields[parsed], &bodies[parsed]) != 0) goto done;
  }
  {
    failure f;
    int16_t r = ZFX_OK;
    double since = seconds();
    PyThreadState* t = enter(h);
    if (h->base) {
      zfx_base_keys(h->base, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
      r = zfx_post_many(h->base, fields, (size_t)n, numbers, NULL);
      /* The number is 0 since a batch has no single message to name; the numbers array tells which
         ones went in. */
      if (r != ZFX_OK) note_failure(h, &f, since, 0);
    }
    int open = h->base != NULL;
    leave(h, t);
    if (!open) {
      closed_base();
      goto done;
    }
    PyObject* got = PyList_New(n);
    if (!got) goto done;
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(got, i, PyLong_FromUnsignedLong(numbers[i]));
    /* A library failure does not raise here. Raising would lose the numbers of the messages
       already posted, so the caller gets both and must look at the second item. */
    PyObject* why = r == ZFX_OK ? none() : failure_object(&f);
    if (!why) {
      Py_DECREF(got);
      goto done;
    }
    out = Py_BuildValue("(NN)", got, why);
  }
/* Reached on success and failure alike; out is still NULL on the failing paths, with an exception
   set. The buffers are released before the array that holds them is freed. */
done:
  for (Py_ssize_t i = 0; i < parsed; i++) PyBuffer_Release(&bodies[i]);
  PyMem_Free(fields);
  PyMem_Free(bodies);
  PyMem_Free(numbers);
  return out;
}

PyDoc_STRVAR(delete_doc,
             "delete(number: int, free: bool) -> bool\n\n"
             "Deletes the message (zfx_delete; with free its blocks go back to the\n"
             "maps). Whether anything was changed: False when it was deleted (and\n"
             "freed) before.");

static PyObject* handle_delete(Handle* h, PyObject* args) {
  unsigned long number;
  int free_storage;
  if (!PyArg_ParseTuple(args, "kp", &number, &free_storage) || check_number(number) != 0) return NULL;
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_delete(h->base, (uint32_t)number, free_storage);
    /* ZFX_E_DELETED is an answer and not a failure: it becomes False below, so deleting a message
       twice does not raise. */
    if (r != ZFX_OK && r != ZFX_E_DELETED) note_failure(h, &f, since, (uint32_t)number);
  }
  int open = h->base != NULL;
  leave(h, t);
  if (!open) return closed_base();
  if (r != ZFX_OK && r != ZFX_E_DELETED) return raise_failure(&f);
  return PyBool_FromLong(r == ZFX_OK);
}

/* ---------------------------------------------------------------------------
 * The whole operations on a base: audit and pack */

static PyObject* status_tuple(const base_status* st) {
  return Py_BuildValue("(kkkkkII)", (unsigned long)st->last_number, (unsigned long)st->message_count,
                       (unsigned long)st->headers_start, (unsigned long)st->setting_a, (unsigned long)st->setting_b,
                       (unsigned)st->setting_c, (unsigned)st->attributes);
}

/* Copies one finding into Python values, so the tuple stays valid after zfx_check_release. The
   problem and repairable items are the integers 0 or 1, not bools. */
static PyObject* finding_tuple(const zfx_finding* g) {
  const char* name = zfx_finding_name(g->kind);
  /* A negative file kind means no file is concerned; the z format turns the null pointer into
     None. */
  const char* ext = g->file >= 0 ? zfx_fileext(g->file) : NULL;
  /* The marker for "no index entry" is kept from the Python side, where it would look like an
     ordinary position. */
  PyObject* entry = g->entry == ZFX_NO_ENTRY ? none() : PyLong_FromUnsignedLong(g->entry);
  if (!entry) return NULL;
  return Py_BuildValue("(isziiNkKkks)", (int)g->kind, name ? name : "", ext, g->problem != 0, g->repairable != 0,
                       entry, (unsigned long)g->number, (unsigned long long)g->offset, (unsigned long)g->block,
                       (unsigned long)g->blocks, g->text ? g->text : "");
}

PyDoc_STRVAR(check_doc,
             "check(keys: int) -> tuple\n\n"
             "Audits the base (zfx_check, nothing written): (status, entries, live,\n"
             "deleted, problems, repairable, findings), each finding a tuple (kind,\n"
             "name, file, problem, repairable, entry, number, offset, block, blocks,\n"
             "text). keys: ZFX_KEYS_FOUND, ZFX_KEYS_OF_BOARD or ZFX_KEYS_OF_MAIL.");

static PyObject* handle_check(Handle* h, PyObject* args) {
  int keys;
  if (!PyArg_ParseTuple(args, "i", &keys)) return NULL;
  zfx_check_options o;
  memset(&o, 0, sizeof o);
  o.keys = keys;
  zfx_check_report report;
  memset(&report, 0, sizeof report);
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_check(h->base, &o, &report);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  int open = h->base != NULL;
  leave(h, t);
  if (!open) return closed_base();
  if (r != ZFX_OK) return raise_failure(&f);
  PyObject* findings = PyList_New(0);
  /* PyList_Append takes a reference of its own, so the loop drops its reference after adding. A
     failure clears findings, which ends the loop through its condition and leaves the error set. */
  for (uint32_t i = 0; findings && i < report.finding_count; i++) {
    PyObject* g = finding_tuple(&report.findings[i]);
    if (!g || PyList_Append(findings, g) != 0) Py_CLEAR(findings);
    Py_XDECREF(g);
  }
  PyObject* status = findings ? status_tuple(&report.status) : NULL;
  PyObject* out = status ? Py_BuildValue("(NkkkkkN)", status, (unsigned long)report.entries,
                                         (unsigned long)report.live, (unsigned long)report.deleted,
                                         (unsigned long)report.problems, (unsigned long)report.repairable, findings)
                         : NULL;
  if (!out) Py_XDECREF(findings);
  /* The findings were needed until here; the tuples hold copies of their texts. */
  zfx_check_release(&report);
  return out;
}

/* The number map a pack or a rebuild writes: "old new", then a line per
 * message kept in the order of the new numbers, on the disk before it is
 * used. 0, or -1 when it could not be written whole. */
static int write_number_map(const char* path, const uint32_t* old_numbers, uint32_t count) {
  FILE* out = fopen(path, "wb");
  if (!out) return -1;
  int ok = fputs("old new\n", out) >= 0;
  for (uint32_t i = 0; ok && i < count; i++)
    ok = fprintf(out, "%lu %lu\n", (unsigned long)old_numbers[i], (unsigned long)i + 1) > 0;
  /* The call stands on the left of && in these three lines so that it runs even after an earlier
     error; fclose in particular must run or the stream would leak. The order matters: fflush moves
     stdio's buffer to the system, and fsync can put on the disk only what the system has. */
  ok = fflush(out) == 0 && ok;
  ok = fsync(fileno(out)) == 0 && ok;
  /* An error reported as late as the close still counts as a map not written. */
  ok = fclose(out) == 0 && ok;
  return ok ? 0 : -1;
}

typedef struct pack_context {
  const char* number_map;  /* null: no map */
  int map_failed;
} pack_context;

/* Called by zfx_pack within handle_pack's locked stretch, so it may neither touch Python objects
   nor use the handle. A non-zero return asks the pack to stop; map_failed tells handle_pack
   afterwards that the map was the reason. */
static int pack_numbers(void* context, const uint32_t* old_numbers, uint32_t count) {
  pack_context* c = (pack_context*)context;
  if (!c->number_map) return 0;
  c->map_failed = write_number_map(c->number_map, old_numbers, count) != 0;
  return c->map_failed;
}

/* Makes a dict from file extension to length, with an entry for each kind whose bit is set in
   files. With files equal to 5, kinds 0 and 2 are entered and the other sizes are left out. */
static PyObject* lengths(const uint64_t* sizes, uint32_t files) {
  PyObject* d = PyDict_New();
  for (int k = 0; d && k < ZFX_FILE_KINDS; k++) {
    if (!(files & (1u << k))) continue;
    PyObject* v = PyLong_FromUnsignedLongLong(sizes[k]);
    /* The dict takes its own reference to the value, so the one made above is dropped on both
       paths. Clearing d ends the loop and returns NULL. */
    if (!v || PyDict_SetItemString(d, zfx_fileext(k), v) != 0) Py_CLEAR(d);
    Py_XDECREF(v);
  }
  return d;
}

PyDoc_STRVAR(pack_doc,
             "pack(keys: int, number_map: str or None) -> tuple\n\n"
             "Packs the base (zfx_pack, the base alone meanwhile): (kept, deleted,\n"
             "unreadable, recovered, key_mode, before, after), the lengths of the files\n"
             "replaced by extension. With number_map, the old and new numbers go to that\n"
             "file, on the disk before the switch.");

static PyObject* handle_pack(Handle* h, PyObject* args) {
  int keys;
  const char* map = NULL;
  Py_ssize_t map_length = 0;
  if (!PyArg_ParseTuple(args, "iz#", &keys, &map, &map_length)) return NULL;
  /* Lives on this stack frame, which is enough because the callback runs inside zfx_pack. The path
     points into the argument tuple, which the caller of this method keeps alive. */
  pack_context context = {map, 0};
  zfx_pack_options o;
  memset(&o, 0, sizeof o);
  o.keys = keys;
  /* Installed even without a map path; pack_numbers then returns 0 and the pack goes on. */
  o.number_map = pack_numbers;
  o.context = &context;
  zfx_pack_result result;
  memset(&result, 0, sizeof result);
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_pack(h->base, &o, &result);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  int open = h->base != NULL;
  leave(h, t);
  if (!open) return closed_base();
  /* Tested before the general failure, so that a map that could not be written raises OSError with
     its path and not a Failure that says only that the pack was stopped. */
  if (r == ZFX_E_STOPPED && context.map_failed) {
    PyErr_Format(PyExc_OSError, "the number map %s could not be written; nothing was packed", map);
    return NULL;
  }
  if (r != ZFX_OK) return raise_failure(&f);
  return Py_BuildValue("(kkkiiNN)", (unsigned long)result.kept, (unsigned long)result.deleted,
                       (unsigned long)result.unreadable, (int)result.recovered, (int)result.key_mode,
                       lengths(result.before, result.files), lengths(result.after, result.files));
}

/* ---------------------------------------------------------------------------
 * The rebuild and the purge */

/* The numbers a rebuild hands on, gathered as they come. */
typedef struct number_pairs {
  uint32_t* old_numbers;  /* old_numbers[i]: the old number of the message numbered i + 1 now */
  uint32_t count;
  uint32_t room;
  /* Once set it stays set, even if a later growth succeeds, as a number is missing by then and the
     positions no longer match. finish_map refuses to write such a list. */
  int failed;
} number_pairs;

/* Called during the rebuild without the GIL, hence realloc and not Python's object allocators. It
   returns nothing and so cannot stop the run; running out of memory is only noted. If old numbers
   3 and 7 are kept, entries 0 and 1 hold 3 and 7, for new numbers 1 and 2. */
static void keep_pair(void* context, uint32_t old_number, uint32_t new_number) {
  number_pairs* p = (number_pairs*)context;
  (void)new_number;  /* they come in the order of the new numbers, from 1 */
  if (p->count == p->room) {
    /* Room goes 1024, 2048, 4096 and so on, so the copying stays in proportion to the number of
       messages. */
    uint32_t room = p->room ? p->room * 2 : 1024;
    uint32_t* grown = (uint32_t*)realloc(p->old_numbers, sizeof(uint32_t) * room);
    /* Held in a separate variable: when realloc fails the old block is still valid, and finish_map
       has to free it. */
    if (!grown) {
      p->failed = 1;
      return;
    }
    p->old_numbers = grown;
    p->room = room;
  }
  p->old_numbers[p->count++] = old_number;
}

static PyObject* rebuild_tuple(const zfx_rebuild_result* r) {
  return Py_BuildValue("(kkkk)", (unsigned long)r->indexed, (unsigned long)r->deleted, (unsigned long)r->unreadable,
                       (unsigned long)r->unwritten);
}

/* The number map after the run, when asked for and the run handed the
 * numbers on; NULL with an exception when it could not be written. */
static int finish_map(const char* path, number_pairs* pairs, int handed) {
  int r = 0;
  /* Unlike a pack's map, this one is written after the run is over, so an error here does not undo
     the rebuild. It returns -1 with OSError set. A count of 0 still writes the heading line. */
  if (path && handed && (pairs->failed || write_number_map(path, pairs->old_numbers, pairs->count) != 0)) {
    PyErr_Format(PyExc_OSError, "the number map %s could not be written", path);
    r = -1;
  }
  /* Done whatever the outcome, so the callers must call finish_map exactly once, also when no map
     was asked for, the base was closed or the run failed. */
  free(pairs->old_numbers);
  return r;
}

PyDoc_STRVAR(rebuild_doc,
             "rebuild(mail: bool, keep_order: bool, number_map: str or None) -> tuple\n\n"
             "Rebuilds the base (zfx_rebuild): (indexed, deleted, unreadable, unwritten).\n"
             "With number_map, the old and new numbers go to that file.");

static PyObject* handle_rebuild(Handle* h, PyObject* args) {
  int mail, keep_order;
  const char* map = NULL;
  Py_ssize_t map_length = 0;
  if (!PyArg_ParseTuple(args, "ppz#", &mail, &keep_order, &map, &map_length)) return NULL;
  /* Collected even when no map path was given; finish_map then just frees it. */
  number_pairs pairs = {NULL, 0, 0, 0};
  zfx_rebuild_options o;
  memset(&o, 0, sizeof o);
  o.keep_order = keep_order;
  o.kept = keep_pair;
  o.context = &pairs;
  zfx_rebuild_result result;
  memset(&result, 0, sizeof result);
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    zfx_base_keys(h->base, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
    r = zfx_rebuild(h->base, &o, &result);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  int open = h->base != NULL;
  leave(h, t);
  /* ZFX_E_INCOMPLETE counts as handed on: the map is written for it, although the call still
     raises the Failure below. It comes before the returns so that the gathered numbers are freed
     on all of them. */
  int mapped = finish_map(map, &pairs, r == ZFX_OK || r == ZFX_E_INCOMPLETE);
  if (!open) return closed_base();
  if (r != ZFX_OK) return raise_failure(&f);
  if (mapped != 0) return NULL;
  return rebuild_tuple(&result);
}

PyDoc_STRVAR(purge_doc,
             "purge(before: int or None, keep_last: int or None, dry_run: bool, mail: bool,\n"
             "      keep_order: bool, number_map: str or None) -> tuple\n\n"
             "Purges old messages and rebuilds (zfx_purge): (live, matched, purged, stayed,\n"
             "rebuild tuple, [numbers that went or would go]).");

typedef struct purge_context {
  uint32_t* numbers;
  uint32_t count;
  uint32_t room;
  int failed;
} purge_context;

/* Called by zfx_purge for a message it dealt with, without the GIL and under the handle's lock, so
   it works on plain memory like keep_pair. The header is ignored; the number comes from the index
   entry. */
static void purged_one(void* context, const index_entry* entry, const message* header, int16_t code) {
  purge_context* p = (purge_context*)context;
  (void)header;
  /* A message for which the purge reports another code is left out of the list of numbers. */
  if (code != ZFX_OK) return;
  if (p->count == p->room) {
    /* Starts smaller than the rebuild's list: 256, then 512, 1024 and so on. */
    uint32_t room = p->room ? p->room * 2 : 256;
    uint32_t* grown = (uint32_t*)realloc(p->numbers, sizeof(uint32_t) * room);
    if (!grown) {
      p->failed = 1;
      return;
    }
    p->numbers = grown;
    p->room = room;
  }
  p->numbers[p->count++] = entry->number;
}

static PyObject* handle_purge(Handle* h, PyObject* args) {
  PyObject* before;
  PyObject* keep_last;
  int dry_run, mail, keep_order;
  const char* map = NULL;
  Py_ssize_t map_length = 0;
  if (!PyArg_ParseTuple(args, "OOpppz#", &before, &keep_last, &dry_run, &mail, &keep_order, &map, &map_length))
    return NULL;
  zfx_purge_options o;
  memset(&o, 0, sizeof o);
  if (before != Py_None) {
    /* The flag tells a limit of 0 from no limit at all: purge(before=0) sets by_time, None leaves
       it unset. The same holds for by_count below. */
    o.by_time = 1;
    o.before = (uint32_t)PyLong_AsUnsignedLong(before);
  }
  if (keep_last != Py_None) {
    o.by_count = 1;
    o.keep_last = (uint32_t)PyLong_AsUnsignedLong(keep_last);
  }
  /* One test serves both conversions. PyLong_AsUnsignedLong reports an error by a value that can
     also be a real number, so the pending exception is what has to be asked. */
  if (PyErr_Occurred()) return NULL;
  o.dry_run = dry_run;
  /* Two separate lists are gathered: gone takes the messages purged, pairs the old numbers of
     those kept by the rebuild that follows. */
  purge_context gone = {NULL, 0, 0, 0};
  o.each = purged_one;
  o.context = &gone;
  number_pairs pairs = {NULL, 0, 0, 0};
  o.rebuild.keep_order = keep_order;
  o.rebuild.kept = keep_pair;
  o.rebuild.context = &pairs;
  zfx_purge_result result;
  memset(&result, 0, sizeof result);
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    zfx_base_keys(h->base, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD);
    r = zfx_purge(h->base, &o, &result);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  int open = h->base != NULL;
  leave(h, t);
  /* A dry run writes no map, whatever path was given, as nothing has been renumbered. The call is
     made all the same, since it frees the pairs. */
  int mapped = finish_map(map, &pairs, !dry_run && (r == ZFX_OK || r == ZFX_E_INCOMPLETE));
  PyObject* numbers = PyList_New(0);
  for (uint32_t i = 0; numbers && i < gone.count; i++) {
    PyObject* n = PyLong_FromUnsignedLong(gone.numbers[i]);
    if (!n || PyList_Append(numbers, n) != 0) Py_CLEAR(numbers);
    Py_XDECREF(n);
  }
  /* The C list is no longer needed once it has been turned into Python integers, and freeing it
     here covers the returns below. */
  free(gone.numbers);
  if (!open) {
    Py_XDECREF(numbers);
    return closed_base();
  }
  if (r != ZFX_OK || mapped != 0 || !numbers) {
    Py_XDECREF(numbers);
    /* When the library's run succeeded, NULL passes on the exception already set by finish_map or
       by the building of the list. */
    return r != ZFX_OK ? raise_failure(&f) : NULL;
  }
  return Py_BuildValue("(kkkkNN)", (unsigned long)result.live, (unsigned long)result.matched,
                       (unsigned long)result.purged, (unsigned long)result.stayed, rebuild_tuple(&result.rebuild),
                       numbers);
}

PyDoc_STRVAR(cursor_doc,
             "cursor(live: bool, made: type) -> Cursor\n\n"
             "A walk over the index with bodies (zfx_cursor_open, ZFX_CURSOR_BODIES);\n"
             "live passes over deleted messages (ZFX_CURSOR_LIVE). Each record comes\n"
             "as an instance of made, a tuple type without instance dictionaries\n"
             "(zfx.Message).");

static PyObject* handle_cursor(Handle* h, PyObject* args) {
  int live;
  PyTypeObject* made;
  if (!PyArg_ParseTuple(args, "pO!", &live, &PyType_Type, &made)) return NULL;
  /* record_made fills such instances through tuple's tp_new and nothing else, which is why a type
     that is no tuple, or that has room for an instance dictionary, is refused before a cursor is
     made. */
  if (!PyType_IsSubtype(made, &PyTuple_Type) || made->tp_dictoffset != 0) {
    PyErr_SetString(PyExc_TypeError, "records are made as a tuple type without instance dictionaries");
    return NULL;
  }
  Cursor* c = PyObject_New(Cursor, &CursorType);
  if (!c) return NULL;
  /* All fields are filled before the first way out that drops c, because cursor_dealloc uses all
     three. The reference to the handle keeps it from being deallocated while the walk lives,
     though an explicit close() can still close its base. */
  Py_INCREF(h);
  c->handle = h;
  c->cursor = NULL;
  Py_INCREF(made);
  c->made = made;
  failure f;
  int16_t r = ZFX_OK;
  double since = seconds();
  PyThreadState* t = enter(h);
  if (h->base) {
    r = zfx_cursor_open(h->base, ZFX_CURSOR_BODIES | (live ? ZFX_CURSOR_LIVE : 0), &c->cursor);
    if (r != ZFX_OK) note_failure(h, &f, since, 0);
  }
  int open = h->base != NULL;
  leave(h, t);
  if (!open || r != ZFX_OK) {
    Py_DECREF(c);
    /* The Py_DECREF above has already dropped the cursor's references; f is a copy on the stack
       and open a plain int, so both are still good here. */
    return open ? raise_failure(&f) : closed_base();
  }
  return (PyObject*)c;
}

static void handle_dealloc(Handle* h) {
  /* The last reference: no call is running. */
  zfx_base_close(h->base);
  /* Null when new_handle could not allocate it and dropped the half-made handle. */
  if (h->lock) PyThread_free_lock(h->lock);
  PyObject_Free(h);
}

static PyMethodDef HANDLE_METHODS[] = {
    {"close", (PyCFunction)handle_close, METH_NOARGS, close_doc},
    {"status", (PyCFunction)handle_status, METH_NOARGS, status_doc},
    {"set_wait", (PyCFunction)handle_set_wait, METH_VARARGS, set_wait_doc},
    {"read", (PyCFunction)handle_read, METH_VARARGS, read_doc},
    {"post", (PyCFunction)handle_post, METH_VARARGS, post_doc},
    {"post_many", (PyCFunction)handle_post_many, METH_VARARGS, post_many_doc},
    {"delete", (PyCFunction)handle_delete, METH_VARARGS, delete_doc},
    {"cursor", (PyCFunction)handle_cursor, METH_VARARGS, cursor_doc},
    {"check", (PyCFunction)handle_check, METH_VARARGS, check_doc},
    {"pack", (PyCFunction)handle_pack, METH_VARARGS, pack_doc},
    {"rebuild", (PyCFunction)handle_rebuild, METH_VARARGS, rebuild_doc},
    {"purge", (PyCFunction)handle_purge, METH_VARARGS, purge_doc},
    {NULL, NULL, 0, NULL},
};

/* No tp_new is given, and a static type based directly on object does not inherit one, so Python
   code cannot create a Handle by calling the type; new_handle is the one place that makes them.
   The garbage collector flag is not needed, as a Handle refers to no Python object. */
static PyTypeObject HandleType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zfx._zfx.Handle",
    .tp_basicsize = sizeof(Handle),
    .tp_dealloc = (destructor)handle_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "An open base: one zfx_base, used by one thread at a time (open() and create() make one).",
    .tp_methods = HANDLE_METHODS,
};

/* ---------------------------------------------------------------------------
 * A cursor */

PyDoc_STRVAR(next_batch_doc,
             "next_batch() -> (records: list, failure: Failure or None, ended: bool)\n\n"
             "Up to 64 messages from zfx_cursor_next, in index order: their records\n"
             "(made as the cursor's type),\n"
             "then the Failure that stopped the batch (None when none did), and whether\n"
             "the walk reached its end (ZFX_END). An entry that could not be read\n"
             "(ZFX_E_UNREADABLE) is passed by the next call; ZFX_E_CHANGED (the base\n"
             "was rebuilt or packed) comes again at every later call.");

static PyObject* cursor_next_batch(Cursor* c, PyObject* unused) {
  (void)unused;
  Handle* h = c->handle;
  /* A plain array on the stack, filled without the GIL and turned into Python values after leave.
     n counts the messages read, so entries 0 to n - 1 hold something to release. */
  zfx_msg batch[BATCH_MAX];
  int n = 0, ended = 0, failed = 0;
  failure f;
  double since;
  PyThreadState* t = enter(h);
  /* Both may have been closed while this call waited in enter. The answer holds for the whole
     batch because the lock is kept throughout. */
  int open = h->base != NULL && c->cursor != NULL;
  /* The end is noticed only by asking for one message more. With 128 messages the calls return 64,
     64 and then an empty list with ended True; with 130 the third call returns 2 and ended True. */
  while (open && n < BATCH_MAX) {
    since = seconds(); /* the time waited is the failed call's */
    int16_t r = zfx_cursor_next(c->cursor, &batch[n]);
    if (r == ZFX_OK) {
      n++;
      continue;
    }
    if (r == ZFX_END) {
      ended = 1;
    } else {
      /* The entry concerned, when the cursor got as far as it. */
      note_failure(h, &f, since, batch[n].record.index.number);
      failed = 1;
      /* batch[n] is not counted in n, so the loop over the good messages below would not release
         it. */
      zfx_msg_release(&batch[n]);
    }
    break;
  }
  leave(h, t);
  if (!open) return closed_base();
  PyObject* records = PyList_New(n);
  /* Goes through all n messages even after a conversion failed, because each still has to be
     released. Once records is null no more Python objects are made, and the first error stays set. */
  for (int i = 0; i < n; i++) {
    PyObject* item = records ? record_made(c->made, &batch[i], h->encoding) : NULL;
    if (!item) Py_CLEAR(records);
    else PyList_SET_ITEM(records, i, item);
    zfx_msg_release(&batch[i]);
  }
  if (!records) return NULL;
  /* Returned and not raised, so that the messages read before the failure still reach the caller. */
  PyObject* stopped = failed ? failure_object(&f) : none();
  if (!stopped) {
    Py_DECREF(records);
    return NULL;
  }
  /* The O format adds a reference to True or False, while N hands over the two owned ones. */
  return Py_BuildValue("(NNO)", records, stopped, ended ? Py_True : Py_False);
}

PyDoc_STRVAR(cursor_close_doc, "close() -> None\n\nEnds the walk (zfx_cursor_close).");

static PyObject* cursor_close(Cursor* c, PyObject* unused) {
  (void)unused;
  PyThreadState* t = enter(c->handle);
  zfx_cursor_close(c->cursor);
  /* Later next_batch calls see the null pointer and raise ValueError. The handle stays open and
     can make further cursors. */
  c->cursor = NULL;
  leave(c->handle, t);
  Py_RETURN_NONE;
}

static void cursor_dealloc(Cursor* c) {
  /* The last reference: no call is running on the cursor. */
  zfx_cursor_close(c->cursor);
  /* After the cursor has been closed: this may be the last reference to the handle, and dropping
     it would close the base the cursor walks. */
  Py_DECREF(c->handle);
  Py_DECREF(c->made);
  PyObject_Free(c);
}

static PyMethodDef CURSOR_METHODS[] = {
    {"next_batch", (PyCFunction)cursor_next_batch, METH_NOARGS, next_batch_doc},
    {"close", (PyCFunction)cursor_close, METH_NOARGS, cursor_close_doc},
    {NULL, NULL, 0, NULL},
};

/* Without a tp_new here as well, so a Cursor comes only from Handle.cursor, which sets its three
   fields. */
static PyTypeObject CursorType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zfx._zfx.Cursor",
    .tp_basicsize = sizeof(Cursor),
    .tp_dealloc = (destructor)cursor_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A walk over a handle's index (Handle.cursor makes one).",
    .tp_methods = CURSOR_METHODS,
};

/* ---------------------------------------------------------------------------
 * The module */

static PyMethodDef METHODS[] = {
    {"open", py_open, METH_VARARGS, open_doc},
    {"create", py_create, METH_VARARGS, create_doc},
    {"lookup", py_lookup, METH_VARARGS, lookup_doc},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in static variables, here Failure and the
   two types, and so does not support separate copies in sub-interpreters. */
static struct PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT, "zfx._zfx", "The message base library's handles and their whole operations.", -1, METHODS,
    NULL, NULL, NULL, NULL,
};

/* The # operand is not macro-expanded, so the Python name is the spelling used in the call,
   whether the constant is a macro or an enumerator. Gives 0, or -1 with an exception set. */
#define ADD_INT(module, name) PyModule_AddIntConstant(module, #name, (long)(name))

static int add_constants(PyObject* m) {
  int failed = 0;
  /* Results are joined with |, so a single -1 leaves failed non-zero and one test after the last
     group is enough. */
  failed |= ADD_INT(m, MSG_DELETED) | ADD_INT(m, STATUS_APPEND_ONLY) | ADD_INT(m, ZFX_NAME_MAX) |
            ADD_INT(m, ZFX_HEADER_FILE) | ADD_INT(m, ZFX_DATA_FILE) | ADD_INT(m, ZFX_INDEX_FILE) |
            ADD_INT(m, ZFX_DATA_MAP) | ADD_INT(m, ZFX_HEADER_MAP) | ADD_INT(m, ZFX_HISTORY_FILE) |
            ADD_INT(m, ZFX_LOOKUP_FOUND) | ADD_INT(m, ZFX_LOOKUP_MISSING) | ADD_INT(m, ZFX_LOOKUP_AMBIGUOUS) |
            ADD_INT(m, ZFX_LOOKUP_TOO_LONG);
  /* The handle's codes, which the Python layer maps to its exceptions */
  failed |= ADD_INT(m, ZFX_E_ARGUMENT) | ADD_INT(m, ZFX_E_NAME) | ADD_INT(m, ZFX_E_NO_BASE) | ADD_INT(m, ZFX_E_EXISTS) |
            ADD_INT(m, ZFX_E_NOT_A_BASE) | ADD_INT(m, ZFX_E_TOO_OLD) | ADD_INT(m, ZFX_E_SWITCH_PENDING) |
            ADD_INT(m, ZFX_E_LOCKED) | ADD_INT(m, ZFX_E_IN_USE) | ADD_INT(m, ZFX_E_READ_ONLY) | ADD_INT(m, ZFX_E_IO) |
            ADD_INT(m, ZFX_E_NOT_ON_DISK) | ADD_INT(m, ZFX_E_NO_MEMORY) | ADD_INT(m, ZFX_E_NO_MESSAGE) |
            ADD_INT(m, ZFX_E_UNREADABLE) | ADD_INT(m, ZFX_E_INVALID) | ADD_INT(m, ZFX_E_TOO_LONG) |
            ADD_INT(m, ZFX_E_NO_SPACE) | ADD_INT(m, ZFX_E_CHANGED) | ADD_INT(m, ZFX_E_DELETED) |
            ADD_INT(m, ZFX_E_DAMAGED) | ADD_INT(m, ZFX_E_DATA_PAST_END) | ADD_INT(m, ZFX_E_KEYS_MIXED) |
            ADD_INT(m, ZFX_E_TOO_BIG) | ADD_INT(m, ZFX_E_STOPPED) | ADD_INT(m, ZFX_E_INCOMPLETE);
  failed |= ADD_INT(m, ZFX_KEYS_FOUND) | ADD_INT(m, ZFX_KEYS_OF_BOARD) | ADD_INT(m, ZFX_KEYS_OF_MAIL);
  if (failed) return -1;

  /* Indexed by file kind, so the file number in a Failure picks its extension straight from this
     tuple. */
  PyObject* extensions = PyTuple_New(ZFX_FILE_KINDS);
  for (int i = 0; extensions && i < ZFX_FILE_KINDS; i++) {
    PyObject* e = PyUnicode_FromString(zfx_fileext(i));
    if (!e) Py_CLEAR(extensions);
    else PyTuple_SET_ITEM(extensions, i, e);
  }
  /* PyModule_AddObject takes the reference only when it succeeds, so on failure it is still owned
     here and has to be dropped. */
  if (!extensions || PyModule_AddObject(m, "FILE_EXTENSIONS", extensions) != 0) {
    Py_XDECREF(extensions);
    return -1;
  }
  return 0;
}

/* Adds a static type to the module. PyType_Ready must come first, as it fills in the inherited
   slots. The extra reference is the one that PyModule_AddObject takes over on success. */
static int add_type(PyObject* m, PyTypeObject* type, const char* name) {
  if (PyType_Ready(type) != 0) return -1;
  Py_INCREF(type);
  if (PyModule_AddObject(m, name, (PyObject*)type) != 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

PyMODINIT_FUNC PyInit__zfx(void) {
  PyObject* m = PyModule_Create(&MODULE);
  if (!m) return NULL;
  /* Made once for the process: a second initialisation reuses the class, so an except clause
     written against the first one still catches what is raised later. */
  if (!Failure) {
    Failure = PyErr_NewExceptionWithDoc(
        "zfx._zfx.Failure",
        "A failed operation: (text, operation, code, code_name, step, step_code, step_code_name, file, "
        "os_error, os_text, path, waited, number).",
        NULL, NULL);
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
  /* Stops at the first step that fails, with its exception set; dropping the module then releases
     what had been added to it. Failure stays in its static variable for a later attempt. */
  if (add_type(m, &HandleType, "Handle") != 0 || add_type(m, &CursorType, "Cursor") != 0 || add_constants(m) != 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
